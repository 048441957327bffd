// The module rail: its geometry, the selection and the busy video item, clicks, and the
// hover label's delay.

#include "ShellTestSupport.h"
#include "workspace/VideoWorkspaceModel.h"

#include "design/Typography.h"
#include "design/widgets/Hairline.h"
#include "shell/ModuleRail.h"
#include "shell/RootView.h"
#include "tests/design/WidgetProbe.h"

#include <QAccessible>
#include <QElapsedTimer>

using namespace vm;
using namespace vm::test;

namespace {

using S = WorkspaceSection;

} // namespace

TEST(ModuleRail, ItemsSitFortyThreeApartWithTheRuleBetweenTheGroupsInARailFiftySixWide)
{
    ModelRig rig;
    RootView root(*rig.model, AppearancePreference::shared());
    root.resize(1280, 840);
    root.show();
    QApplication::processEvents();
    ModuleRail *rail = root.rail();
    EXPECT_EQ(rail->geometry(), QRect(0, 0, 56, 840));
    const std::vector<S> order{S::studio,    S::qwen,     S::fast,    S::imageEdit, S::video,
                               S::promptLab, S::brandKit, S::gallery, S::models};
    // Items are 40 high with 3 between them, hence steps of 43. The second group breaks the step:
    // promptLab ends at 224 + 40 = 264, then come 10 of space, the rule at 274 and 10 more, so
    // brandKit starts at 285.
    const std::vector<int> tops{9, 52, 95, 138, 181, 224, 285, 328, 371};
    const QStringList symbols{
        "wand.and.sparkles", "wand.and.stars", "bolt",          "paintbrush.pointed",
        "film.stack",        "text.append",    "swatchpalette", "photo.on.rectangle.angled",
        "shippingbox"};
    // With 8 on either side, an item 40 wide fills the rail's 56. The three lists run in parallel,
    // so a new section needs an entry at the same position in each.
    for (std::size_t i = 0; i < order.size(); ++i) {
        RailItem *item = rail->item(order[i]);
        EXPECT_EQ(item->geometry(), QRect(8, tops[i], 40, 40)) << i;
        EXPECT_EQ(item->property("symbol").toString(), symbols[int(i)]);
        EXPECT_EQ(item->accessibleName(), title(order[i]));
    }
    EXPECT_EQ(ModuleRail::ruleTop(), 274);
    EXPECT_EQ(title(S::gallery), "History");

    // The rule, the plate and the mark, probed in pixels.
    const QImage image = rail->grab().toImage();
    // pixelColor counts device pixels, so these coordinates match the widget's own at a scale
    // factor of 1.
    EXPECT_EQ(image.pixelColor(28, 274), Palette::color(ColorRole::line));
    EXPECT_EQ(image.pixelColor(28, 273), Palette::color(ColorRole::chrome));
    // This point lies 2 right and 3 down from the item's corner at (8, 9), on the plate rather
    // than the symbol. The qwen probe is the same point one step of 43 lower.
    EXPECT_EQ(image.pixelColor(10, 12), Palette::color(ColorRole::raised)); // studio's plate
    EXPECT_EQ(image.pixelColor(10, 55), Palette::color(ColorRole::chrome)); // qwen: no plate
    // Row 29 is the vertical centre of the first item, 9 + 20. The mark is one pixel wide inside
    // the rail, so column 1 already has the rail's own colour.
    EXPECT_EQ(image.pixelColor(0, 29), Palette::color(ColorRole::ink));     // the mark's inner half
    EXPECT_EQ(image.pixelColor(1, 29), Palette::color(ColorRole::chrome));
    EXPECT_EQ(image.pixelColor(0, 72), Palette::color(ColorRole::chrome)); // none on qwen
    // The hairline right of the rail.
    const QImage whole = root.grab().toImage();
    EXPECT_EQ(whole.pixelColor(56, 500), Palette::color(ColorRole::line));
}

TEST(ModuleRail, ClickingEveryItemSelectsItsSectionAndTheVideoItemIsAmberOnlyWhileRenderingElsewhere)
{
    ModelRig rig;
    RootView root(*rig.model, AppearancePreference::shared());
    root.resize(1280, 840);
    root.show();
    // Each click is followed by a look at every item, so one that stays selected after another is
    // clicked fails as surely as one that doesn't respond.
    for (S section : allWorkspaceSections()) {
        QTest::mouseClick(root.rail()->item(section), Qt::LeftButton);
        EXPECT_EQ(rig.model->sessionModel().selection(), section);
        for (S other : allWorkspaceSections())
            EXPECT_EQ(root.rail()->item(other)->isSelected(), other == section);
    }
    // Amber needs the first argument false and the other two true. A selected item keeps the ink
    // colour even while busy, and either of the last two flags alone leaves the icon muted.
    EXPECT_EQ(RailItem::iconRole(false, true, true), ColorRole::amber);
    EXPECT_EQ(RailItem::iconRole(true, true, true), ColorRole::ink);
    EXPECT_EQ(RailItem::iconRole(false, true, false), ColorRole::inkMuted);
    EXPECT_EQ(RailItem::iconRole(false, false, true), ColorRole::inkMuted);
    // The state is written straight into the model with no process behind it. The rail has to take
    // it up at once, since no event loop runs before the check.
    rig.model->video().setVideoState(VideoWorkState::generating(QStringLiteral("Preparing"), 0.01));
    EXPECT_TRUE(root.rail()->videoBusy());
}

TEST(ModuleRail, TheTitleShowsOnlyAfterARestOfThreeHundredEightyMillisecondsAndHidesAtOnce)
{
    ModelRig rig;
    RootView root(*rig.model, AppearancePreference::shared());
    root.resize(1280, 840);
    root.show();
    ModuleRail *rail = root.rail();

    // A sweep over items, shorter than the delay on each, shows nothing.
    QElapsedTimer clock;
    // The clock starts before the first hover, and the wait that matters starts later, at the last
    // one. The measured time can therefore only be longer than that wait, which keeps the lower
    // bound valid on a slow machine.
    clock.start();
    // hoverChanged is called directly, so the result doesn't depend on where the real pointer is.
    // Leaving an item has to drop its pending wait; otherwise studio or qwen could come up before
    // fast.
    rail->hoverChanged(true, S::studio);
    rail->hoverChanged(false, S::studio);
    rail->hoverChanged(true, S::qwen);
    rail->hoverChanged(false, S::qwen);
    rail->hoverChanged(true, S::fast);
    // Wait for the label rather than for a fixed time, and measure when it came.
    ASSERT_TRUE(waitUntil([&] { return rail->hovered().has_value(); }));
    // The 5 ms of slack allow for a timer that fires slightly early. There is no upper bound,
    // because a busy machine may deliver it late.
    EXPECT_GE(clock.elapsed(), ModuleRail::hoverDelayMilliseconds - 5);
    EXPECT_EQ(rail->hovered(), S::fast);
    RailHoverLabel *label = rail->label();
    ASSERT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), "Fast DiT");
    // Qt clips a child to its parent, so a label inside the rail would be cut off at 56. As a
    // child of the root it can lie over the workspace, and being transparent to the mouse it
    // doesn't take the pointer from what is beneath.
    EXPECT_EQ(label->parentWidget(), &root);
    EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The frame starts 8 right of the rail and is centred on the item; nothing clips it.
    const QPoint frame = label->pos() + QPoint(RailHoverLabel::shadowMargin, RailHoverLabel::shadowMargin);
    // The label's position includes the shadow margin, which is added back above to get the
    // visible frame. Its x of 56 is 8 past the item's right edge at 8 + 40 = 48.
    EXPECT_EQ(frame.x(), 56);
    // 95 is the top of the fast item and 20 half its height, so the frame's centre belongs at 115.
    EXPECT_EQ(frame.y() + label->frameSize().height() / 2, 95 + 20);
    const QFontMetrics metrics(Typography::system(11, QFont::Medium));
    EXPECT_GE(label->frameSize().width(), metrics.horizontalAdvance("Fast DiT") + 20);
    const QImage image = root.grab().toImage();
    EXPECT_EQ(image.pixelColor(frame + QPoint(2, 2)), Palette::color(ColorRole::raised));
    EXPECT_TRUE(test::near(image.pixelColor(frame + QPoint(label->frameSize().width() / 2, 0)),
                           Palette::color(ColorRole::line)));

    rail->hoverChanged(false, S::fast);
    EXPECT_FALSE(rail->hovered());
    EXPECT_FALSE(label->isVisible());
    // Pending events get a chance to run, so a leftover one that brings the label back would show
    // up in the second check.
    drainEvents();
    EXPECT_FALSE(label->isVisible());
}

TEST(ModuleRail, AWaitThatEndsAfterTheRailIsGoneDoesNothing)
{
    // The rail has no parent, so the delete below is the one thing that ends it, and it happens
    // while the wait is still pending.
    auto *gone = new ModuleRail;
    gone->hoverChanged(true, S::models);
    delete gone;
    // A second rail's wait, started later, ends after the first one's would have.
    ModuleRail witness;
    // Both waits have the same length, so once the witness reports its item the deleted rail's
    // wait is past due too. A callback that still used the deleted rail would have run by then.
    witness.hoverChanged(true, S::gallery);
    ASSERT_TRUE(waitUntil([&] { return witness.hovered().has_value(); }));
    EXPECT_EQ(witness.hovered(), S::gallery);
}

TEST(ModuleRail, RestingThePointerOnAnItemShowsItsLabelAndMovingOffHidesIt)
{
    ModelRig rig;
    RootView root(*rig.model, AppearancePreference::shared());
    root.resize(1280, 840);
    root.show();
    // Here the pointer events go through the window instead of hoverChanged, so the window has to
    // be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    ModuleRail *rail = root.rail();
    // 9 + 3 * 43 + 20 = 158 is the centre of the fourth item, whose top is 138.
    QTest::mouseMove(&root, QPoint(28, 9 + 3 * 43 + 20)); // Image Edit
    ASSERT_TRUE(waitUntil([&] { return rail->hovered().has_value(); }));
    EXPECT_EQ(rail->label()->text(), "Image Edit");
    // This point is over the workspace, well outside the rail's width of 56. The leave travels
    // through the event loop, hence the wait for the label to go.
    QTest::mouseMove(&root, QPoint(600, 400));
    EXPECT_TRUE(waitUntil([&] { return !rail->label()->isVisible(); }));
    EXPECT_FALSE(rail->pointerIn());
}

TEST(ModuleRail, TheKeyboardReachesTheRailAsOneStopAndItsArrowsAndReturnOpenEverySection)
{
    WindowRig w;
    ASSERT_TRUE(w.showAndActivate());
    ModuleRail *rail = w.window->rootView()->rail();
    // Tab from wherever the window put focus until the rail has it: one stop, not nine.
    for (int i = 0; i < 20 && !rail->hasFocus(); ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w.window.get(),
                        Qt::Key_Tab);
    // The loop gives up after 20 Tabs, so a rail that can't be reached fails here instead of
    // hanging the test.
    ASSERT_TRUE(rail->hasFocus());
    // The items refuse focus and the rail holds it for them, tracking the current one itself in
    // keyboardCurrent. An item that accepted Tab would add a stop.
    for (S section : allWorkspaceSections())
        EXPECT_EQ(rail->item(section)->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(rail->keyboardCurrent(), S::studio);

    // Down walks the rail in its order, Return opens; the last item stays put at the end.
    const auto &sections = allWorkspaceSections();
    for (std::size_t i = 1; i < sections.size(); ++i) {
        QTest::keyClick(rail, Qt::Key_Down);
        EXPECT_EQ(rail->keyboardCurrent(), sections[i]);
        // In the first round the keyboard is on qwen while studio is still open; Return then
        // brings the two together. Each round relies on the previous one having opened its
        // section.
        EXPECT_EQ(w.model().sessionModel().selection(), sections[i - 1]) << "arrows only move";
        QTest::keyClick(rail, Qt::Key_Return);
        EXPECT_EQ(w.model().sessionModel().selection(), sections[i]);
        EXPECT_TRUE(rail->hasFocus());
    }
    // The keyboard is on the last item here, so a further Down must neither wrap to studio nor
    // leave the rail.
    QTest::keyClick(rail, Qt::Key_Down);
    EXPECT_EQ(rail->keyboardCurrent(), S::models);
    QTest::keyClick(rail, Qt::Key_Home);
    QTest::keyClick(rail, Qt::Key_Space);
    EXPECT_EQ(w.model().sessionModel().selection(), S::studio);
    // End goes to models and Up back to gallery. Key_Enter is the keypad's key, which Qt reports
    // separately from Key_Return, so the rail has to handle both.
    QTest::keyClick(rail, Qt::Key_End);
    QTest::keyClick(rail, Qt::Key_Up);
    QTest::keyClick(rail, Qt::Key_Enter);
    EXPECT_EQ(w.model().sessionModel().selection(), S::gallery);
}

TEST(ModuleRail, AssistiveTechnologiesSeeAListWhoseOpenItemIsSelectedAndTheKeyboardItemFocused)
{
    WindowRig w;
    ASSERT_TRUE(w.showAndActivate());
    ModuleRail *rail = w.window->rootView()->rail();
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(rail);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(list->text(QAccessible::Name), "Sections");

    // The keyboard item follows the selection to video, and Down then moves it to promptLab. With
    // the two on different items, the loop can tell the selected state from the focused one.
    w.model().sessionModel().setSelection(S::video);
    rail->setFocus(Qt::TabFocusReason);
    QTest::keyClick(rail, Qt::Key_Down);
    for (S section : allWorkspaceSections()) {
        QAccessibleInterface *item = QAccessible::queryAccessibleInterface(rail->item(section));
        ASSERT_TRUE(item);
        EXPECT_EQ(item->role(), QAccessible::ListItem);
        EXPECT_EQ(item->text(QAccessible::Name), title(section));
        EXPECT_TRUE(item->state().selectable);
        EXPECT_EQ(bool(item->state().selected), section == S::video) << rawValue(section).toStdString();
        EXPECT_EQ(bool(item->state().focused), section == S::promptLab) << rawValue(section).toStdString();
    }
    // Pressing an item through its accessible action opens it, as a click does.
    QAccessibleInterface *models = QAccessible::queryAccessibleInterface(rail->item(S::models));
    // The interface is queried from the item and driven without a mouse or key event, the way a
    // screen reader would do it.
    models->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(w.model().sessionModel().selection(), S::models);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(rail->item(S::models))->state().selected);

    // The keyboard item followed the selection, and carries the focus ring only while the
    // rail has focus.
    EXPECT_EQ(rail->keyboardCurrent(), S::models);
    EXPECT_TRUE(rail->showsFocusRing());
    // The focused picture has to be taken before clearFocus. The two grabs differ by the ring,
    // which the last check looks for at the left edge, halfway down the 40 high item, within a
    // tolerance of 40.
    const QImage focused = rail->item(S::models)->grab().toImage();
    rail->clearFocus();
    const QImage unfocused = rail->item(S::models)->grab().toImage();
    EXPECT_NE(focused, unfocused);
    EXPECT_TRUE(near(focused.pixelColor(0, 20), Palette::color(ColorRole::ink), 40));
}

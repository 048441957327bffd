// The module rail: its geometry, the selection and the busy video item, clicks, and the
// hover label's delay.

#include "ShellTestSupport.h"
#include "workspace/VideoWorkspaceModel.h"

#include "design/Typography.h"
#include "design/widgets/Hairline.h"
#include "shell/ModuleRail.h"
#include "shell/RootView.h"
#include "tests/design/WidgetProbe.h"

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
    const std::vector<int> tops{9, 52, 95, 138, 181, 224, 285, 328, 371};
    const QStringList symbols{
        "wand.and.sparkles", "wand.and.stars", "bolt",          "paintbrush.pointed",
        "film.stack",        "text.append",    "swatchpalette", "photo.on.rectangle.angled",
        "shippingbox"};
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
    EXPECT_EQ(image.pixelColor(28, 274), Palette::color(ColorRole::line));
    EXPECT_EQ(image.pixelColor(28, 273), Palette::color(ColorRole::chrome));
    EXPECT_EQ(image.pixelColor(10, 12), Palette::color(ColorRole::raised)); // studio's plate
    EXPECT_EQ(image.pixelColor(10, 55), Palette::color(ColorRole::chrome)); // qwen: no plate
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
    for (S section : allWorkspaceSections()) {
        QTest::mouseClick(root.rail()->item(section), Qt::LeftButton);
        EXPECT_EQ(rig.model->selection(), section);
        for (S other : allWorkspaceSections())
            EXPECT_EQ(root.rail()->item(other)->isSelected(), other == section);
    }
    EXPECT_EQ(RailItem::iconRole(false, true, true), ColorRole::amber);
    EXPECT_EQ(RailItem::iconRole(true, true, true), ColorRole::ink);
    EXPECT_EQ(RailItem::iconRole(false, true, false), ColorRole::inkMuted);
    EXPECT_EQ(RailItem::iconRole(false, false, true), ColorRole::inkMuted);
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
    clock.start();
    rail->hoverChanged(true, S::studio);
    rail->hoverChanged(false, S::studio);
    rail->hoverChanged(true, S::qwen);
    rail->hoverChanged(false, S::qwen);
    rail->hoverChanged(true, S::fast);
    // Wait for the label rather than for a fixed time, and measure when it came.
    ASSERT_TRUE(waitUntil([&] { return rail->hovered().has_value(); }));
    EXPECT_GE(clock.elapsed(), ModuleRail::hoverDelayMilliseconds - 5);
    EXPECT_EQ(rail->hovered(), S::fast);
    RailHoverLabel *label = rail->label();
    ASSERT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), "Fast DiT");
    EXPECT_EQ(label->parentWidget(), &root);
    EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The frame starts 8 right of the rail and is centred on the item; nothing clips it.
    const QPoint frame = label->pos() + QPoint(RailHoverLabel::shadowMargin, RailHoverLabel::shadowMargin);
    EXPECT_EQ(frame.x(), 56);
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
    drainEvents();
    EXPECT_FALSE(label->isVisible());
}

TEST(ModuleRail, AWaitThatEndsAfterTheRailIsGoneDoesNothing)
{
    auto *gone = new ModuleRail;
    gone->hoverChanged(true, S::models);
    delete gone;
    // A second rail's wait, started later, ends after the first one's would have.
    ModuleRail witness;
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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    ModuleRail *rail = root.rail();
    QTest::mouseMove(&root, QPoint(28, 9 + 3 * 43 + 20)); // Image Edit
    ASSERT_TRUE(waitUntil([&] { return rail->hovered().has_value(); }));
    EXPECT_EQ(rail->label()->text(), "Image Edit");
    QTest::mouseMove(&root, QPoint(600, 400));
    EXPECT_TRUE(waitUntil([&] { return !rail->label()->isVisible(); }));
    EXPECT_FALSE(rail->pointerIn());
}

// The menu bar: its tree, titles and shortcuts, enabled states that follow the models without
// the menu being opened, and the one owner of Ctrl+Return.

#include "ShellTestSupport.h"
#include "workspace/VideoWorkspaceModel.h"

#include "shell/MenuCommands.h"
#include "shell/RootView.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

using namespace vm;
using namespace vm::test;

namespace {

struct Item {
    QString text;
    QString shortcut; // portable text of the key sequence
};

// Flattens a menu into comparable rows. Separators become "---" with no shortcut, so their places
// are checked along with the items.
std::vector<Item> itemsOf(QMenu *menu)
{
    std::vector<Item> items;
    for (QAction *action : menu->actions())
        items.push_back({action->isSeparator() ? QStringLiteral("---") : action->text(),
                         action->shortcut().toString(QKeySequence::PortableText)});
    return items;
}

} // namespace

TEST(MenuCommands, TheMenuBarHoldsVellumarkFileGoAndAppearanceWithTheirItemsAndShortcuts)
{
    WindowRig w;
    QMenuBar *bar = w.window->menuBar();
    QStringList titles;
    QList<QKeySequence> altKeys;
    for (QAction *action : bar->actions()) {
        // The text still holds its ampersand, from which QKeySequence::mnemonic() takes the Alt
        // key: "&File" gives Alt+F.
        titles << action->text();
        altKeys << QKeySequence::mnemonic(action->text());
    }
    // Each title opens with its Alt key, drawn underlined while Alt is held.
    EXPECT_EQ(titles, (QStringList{"&Vellumark", "&File", "&Go", "&Appearance"}));
    EXPECT_EQ(altKeys,
              (QList<QKeySequence>{QKeySequence(Qt::ALT | Qt::Key_V), QKeySequence(Qt::ALT | Qt::Key_F),
                                   QKeySequence(Qt::ALT | Qt::Key_G), QKeySequence(Qt::ALT | Qt::Key_A)}));

    MenuCommands &commands = *w.window->commands();
    const std::vector<std::pair<QString, QString>> application{{"About Vellumark", ""},
                                                               {"Check for Updates…", ""},
                                                               {"---", ""},
                                                               {"Settings…", "Ctrl+,"},
                                                               {"---", ""},
                                                               {"Quit Vellumark", "Ctrl+Q"}};
    const std::vector<std::pair<QString, QString>> file{{"Generate Image", "Ctrl+Return"},
                                                        {"Cancel Generation", "Ctrl+."},
                                                        {"---", ""},
                                                        {"Export Image…", "Ctrl+S"}};
    const std::vector<std::pair<QString, QString>> go{
        {"Studio", "Ctrl+1"},     {"Qwen", "Ctrl+2"},    {"Fast DiT", "Ctrl+3"},
        {"Image Edit", "Ctrl+4"}, {"Video", "Ctrl+5"},   {"Prompt Lab", "Ctrl+6"},
        {"Brand Kit", "Ctrl+7"},  {"History", "Ctrl+8"}, {"Models", "Ctrl+9"}};
    const std::vector<std::pair<QString, QString>> appearance{{"System", ""}, {"Light", ""}, {"Dark", ""}};
    for (auto [menu, expected] :
         {std::pair{commands.applicationMenu(), application}, std::pair{commands.fileMenu(), file},
          std::pair{commands.goMenu(), go}, std::pair{commands.appearanceMenu(), appearance}}) {
        const std::vector<Item> items = itemsOf(menu);
        // Has to stop the test on a mismatch, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(items.size(), expected.size()) << menu->title().toStdString();
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].text, expected[i].first);
            EXPECT_EQ(items[i].shortcut, expected[i].second) << expected[i].first.toStdString();
        }
    }
    // No Save items: Ctrl+S belongs to Export alone.
    for (QAction *action : w.window->findChildren<QAction *>())
        EXPECT_FALSE(action->text().startsWith("Save")) << action->text().toStdString();
}

// Changes the models directly and reads the actions straight afterwards. No menu is shown in
// between, so the actions cannot depend on being refreshed when one opens.
TEST(MenuCommands, EnabledStatesAndTitlesFollowTheModelWithoutTheMenuBeingOpened)
{
    WindowRig w;
    Session &model = w.model();
    MenuCommands &commands = *w.window->commands();
    EXPECT_FALSE(commands.generateAction()->isEnabled());
    EXPECT_FALSE(commands.cancelAction()->isEnabled());
    EXPECT_FALSE(commands.exportAction()->isEnabled());

    model.studio().setPrompt(QStringLiteral("a red castle"));
    EXPECT_EQ(commands.generateAction()->isEnabled(), model.studio().canGenerate());
    // The comparison above would also hold if both sides were false; this line settles that a
    // prompt is enough to enable Generate here.
    EXPECT_TRUE(commands.generateAction()->isEnabled());
    // These bytes are no real PNG: Export depends on image data being present, not on its being
    // readable.
    model.studio().setCurrentImageData(QByteArray("png"));
    EXPECT_TRUE(commands.exportAction()->isEnabled());

    model.sessionModel().setSelection(WorkspaceSection::video);
    EXPECT_EQ(commands.generateAction()->text(), "Generate Video");
    EXPECT_EQ(commands.exportAction()->text(), "Export Video…");
    // The Studio's image is still set, yet Export is off, because in this section it looks at the
    // video output.
    EXPECT_FALSE(commands.exportAction()->isEnabled());
    // The clip is not created by this test; having an output URL is enough to enable Export.
    model.video().setVideoOutputURL(QUrl::fromLocalFile(w.rig.root.filePath("clip.mp4")));
    EXPECT_TRUE(commands.exportAction()->isEnabled());

    model.sessionModel().setSelection(WorkspaceSection::qwen);
    EXPECT_EQ(commands.generateAction()->text(), "Generate Image");
    // The Studio's prompt and image are both still there, so it is the open section that turns
    // these items off.
    EXPECT_FALSE(commands.generateAction()->isEnabled());
    EXPECT_FALSE(commands.exportAction()->isEnabled());

    // A Studio run in any section enables Cancel; so does a video render.
    model.studio().setWorkState(WorkState::loading(0.5));
    EXPECT_TRUE(commands.cancelAction()->isEnabled());
    model.studio().setWorkState(WorkState::idle());
    EXPECT_FALSE(commands.cancelAction()->isEnabled());
    // The state is set by hand, with no render behind it, while the Qwen section is still open.
    model.video().setVideoState(VideoWorkState::generating(QStringLiteral("Preparing"), 0.01));
    EXPECT_TRUE(commands.cancelAction()->isEnabled());
}

// Both the menu's shortcut and the focused text field could take Ctrl+Return. The run count shows
// that one owner acted once, and the unchanged text shows that the field did not.
TEST(MenuCommands, CtrlReturnInTheStudioStartsExactlyOneRunAndTypesNoNewline)
{
    WindowRig w;
    ASSERT_TRUE(w.showAndActivate());
    auto *prompt = w.window->findChild<QPlainTextEdit *>(QStringLiteral("standIn.prompt"));
    ASSERT_TRUE(prompt);
    prompt->setFocus();
    QTest::keyClicks(prompt, QStringLiteral("a red castle"));
    ASSERT_EQ(w.model().studio().prompt(), "a red castle");
    ASSERT_TRUE(w.window->commands()->generateAction()->isEnabled());

    QTest::keyClick(prompt, Qt::Key_Return, Qt::ControlModifier);
    // Both conditions are needed: the model is also not busy before the run starts, so that alone
    // could end the wait too early.
    ASSERT_TRUE(waitUntil(
        [&] { return w.rig.engine->generateCalls.load() > 0 && !w.model().studio().isStudioBusy(); }));
    // Gives a second run from the same key press the chance to appear before the calls are
    // counted.
    drainEvents();
    EXPECT_EQ(w.rig.engine->generateCalls.load(), 1);
    EXPECT_EQ(prompt->toPlainText(), "a red castle");
    EXPECT_EQ(w.model().studio().prompt(), "a red castle");
    EXPECT_EQ(w.model().sessionModel().history().size(), 1u);
}

TEST(MenuCommands, CtrlReturnInTheQwenSectionReachesOnlyItsOwnRunShortcut)
{
    WindowRig w;
    // With a prompt set, the Studio could run. Its silence below therefore comes from the open
    // section, not from missing input.
    w.model().studio().setPrompt(QStringLiteral("a red castle"));
    w.model().sessionModel().setSelection(WorkspaceSection::qwen);
    ASSERT_TRUE(w.showAndActivate());
    QTest::keyClick(w.window.get(), Qt::Key_Return, Qt::ControlModifier);
    // There is no event to wait for when nothing should happen, so pending events are worked off
    // before the zero counts are read.
    drainEvents();
    EXPECT_EQ(w.screens.qwenRuns, 1);
    EXPECT_EQ(w.rig.engine->generateCalls.load(), 0);
    EXPECT_EQ(w.rig.engine->prepareCalls.load(), 0);
}

TEST(MenuCommands, CancelStopsARunningStudioRunFromAnySectionAndExportAsksForGenerationPng)
{
    WindowRig w;
    Session &model = w.model();
    model.studio().setPrompt(QStringLiteral("a red castle"));
    // Set before the run starts, so that the engine stops at a known point and the cancel is sure
    // to meet a run still in progress.
    w.rig.engine->holdBeforeStep(2);
    model.studio().generate();
    ASSERT_TRUE(waitUntil([&] { return w.rig.engine->waiting.load(); }));
    model.sessionModel().setSelection(WorkspaceSection::gallery);
    MenuCommands &commands = *w.window->commands();
    ASSERT_TRUE(commands.cancelAction()->isEnabled());
    // The hold is not released until later, so the cancelled run has to end while the engine is
    // still being held.
    commands.cancelAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !model.studio().isStudioBusy(); }));
    EXPECT_FALSE(model.studio().currentImageData());
    EXPECT_FALSE(commands.cancelAction()->isEnabled());

    model.sessionModel().setSelection(WorkspaceSection::studio);
    // Lifts the hold, or the second run would stop at the same point and never give an image.
    w.rig.engine->release();
    model.studio().generate();
    // The cancelled run left no image, so having one shows that this second run got through.
    ASSERT_TRUE(waitUntil([&] { return model.studio().hasImage() && !model.studio().isStudioBusy(); }));
    const QString target = w.rig.root.filePath("exported.png");
    w.rig.dialogs->answers.push_back(target);
    commands.exportAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(target); }));
    ASSERT_EQ(w.rig.dialogs->asked.size(), 1u);
    EXPECT_EQ(w.rig.dialogs->asked.front().proposedName, "Generation.png");
}

TEST(MenuCommands, AppearanceItemsAreExclusiveAndSetTheStoredMode)
{
    WindowRig w;
    AppearancePreference &preference = AppearancePreference::shared();
    // The preference is shared by the whole process, so the mode found here is put back at the end
    // for the tests that follow.
    const AppAppearance before = preference.mode();
    MenuCommands &commands = *w.window->commands();
    for (AppAppearance mode : {AppAppearance::dark, AppAppearance::light, AppAppearance::system}) {
        // Uses the mode's number as the item's place, so the enum and the menu must keep the same
        // order: System 0, Light 1, Dark 2.
        QAction *item = commands.appearanceMenu()->actions()[int(mode)];
        item->trigger();
        EXPECT_EQ(preference.mode(), mode);
        int checked = 0;
        for (QAction *action : commands.appearanceMenu()->actions())
            checked += action->isChecked();
        // Counting the checked items shows that the earlier choice was cleared, which looking at
        // the new item alone would not.
        EXPECT_EQ(checked, 1);
        EXPECT_TRUE(item->isChecked());
    }
    preference.setMode(before);
}

TEST(MenuCommands, CheckForUpdatesAsksTheUpdaterAndSettingsAndQuitReachTheApplication)
{
    WindowRig w;
    MenuCommands &commands = *w.window->commands();
    // Items are picked by position, and separators count: 0 About, 1 Check for Updates, 3
    // Settings, 5 Quit. A new item in this menu shifts these numbers.
    commands.applicationMenu()->actions()[1]->trigger();
    EXPECT_EQ(w.updater.checks, 1);
    // Asking for a check from the menu does not start the updater as a side effect.
    EXPECT_FALSE(w.updater.started);
    commands.applicationMenu()->actions()[0]->trigger();
    commands.applicationMenu()->actions()[3]->trigger();
    commands.applicationMenu()->actions()[5]->trigger();
    EXPECT_EQ(w.aboutOpened, 1);
    EXPECT_EQ(w.settingsOpened, 1);
    EXPECT_EQ(w.quits, 1);
}

TEST(MenuCommands, CtrlOneToNineOpenTheNineSectionsInRailOrderAndGoChecksTheOpenOne)
{
    WindowRig w;
    ASSERT_TRUE(w.showAndActivate());
    const auto &sections = allWorkspaceSections();
    // Backwards, so that every shortcut changes the selection.
    for (int i = int(sections.size()) - 1; i >= 0; --i) {
        // Digit keys follow one another in Qt's key codes, so i = 8 gives Key_9 and the ninth
        // section, and i = 0 gives Key_1 and the first.
        QTest::keyClick(w.window.get(), Qt::Key(Qt::Key_1 + i), Qt::ControlModifier);
        EXPECT_EQ(w.model().sessionModel().selection(), sections[std::size_t(i)]) << i;
        int checked = 0;
        for (QAction *item : w.window->commands()->goMenu()->actions())
            if (item->isChecked()) {
                ++checked;
                EXPECT_EQ(item->text(), title(sections[std::size_t(i)]));
            }
        // Exactly one item may be checked: none would miss the new section, and two would mean the
        // previous one was not cleared.
        EXPECT_EQ(checked, 1);
    }
    // Choosing the open section again keeps it open and checked.
    QTest::keyClick(w.window.get(), Qt::Key_1, Qt::ControlModifier);
    // A checkable item on its own would switch off when chosen again. The repeated press shows
    // that the open section's item stays checked.
    QTest::keyClick(w.window.get(), Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(w.model().sessionModel().selection(), WorkspaceSection::studio);
    EXPECT_TRUE(w.window->commands()->goMenu()->actions().front()->isChecked());
}

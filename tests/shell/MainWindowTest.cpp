// The main window with the application's real screens: what the window as a whole shows as the
// user moves through the workspaces.

#include "ShellTestSupport.h"

#include "shell/MainWindow.h"
#include "shell/ModuleRail.h"
#include "shell/RootView.h"
#include "tests/screens/studio/ScreenWorld.h"

using namespace vm;
using namespace vm::test;

namespace {

using S = WorkspaceSection;

// The window is built from references to the world and the updater. It is declared last, so it is
// destroyed before them.
struct RealWindow {
    ScreenWorld world;
    CountingUpdater updater;
    std::unique_ptr<MainWindow> window;

    RealWindow()
    {
        window = std::make_unique<MainWindow>(world.root(), AppearancePreference::shared(), updater,
                                              MainWindow::Actions{[] {}, [] {}, [] {}});
    }

    // Clicks the rail's item instead of setting the model, so the title is tested along the path a
    // user takes.
    void select(S section) { QTest::mouseClick(window->rootView()->rail()->item(section), Qt::LeftButton); }
};

} // namespace

TEST(MainWindow, EveryScreenPutsItsOwnTitleOnTheWindowWhileItIsShown)
{
    RealWindow w;
    w.window->show();
    EXPECT_EQ(w.window->windowTitle(), "Studio");
    // Studio stands last because the window opens on it; in this order each click changes the
    // section.
    const std::vector<std::pair<S, QString>> titles{
        {S::qwen, "Qwen Image 2.1"}, {S::fast, "Fast DiT"},        {S::imageEdit, "AI Image Edit"},
        {S::video, "Video"},         {S::promptLab, "Prompt Lab"}, {S::brandKit, "Brand Kit"},
        {S::gallery, "History"},     {S::models, "Models"},        {S::studio, "Studio"},
    };
    for (const auto &[section, title] : titles) {
        w.select(section);
        // Stops if the click did not change the section, since the title check would then be about
        // the wrong screen.
        ASSERT_EQ(w.world.root().sessionModel().selection(), section);
        EXPECT_EQ(w.window->windowTitle(), title) << rawValue(section).toStdString();
    }
}

// Every screen worked with the keyboard alone: Tab reaches each control in reading order, and
// each shows focus, has a name a screen reader reads and answers Return or Space.

#include "tests/design/KeyboardWalk.h"
#include "design/InstrumentStyle.h"
#include "shell/WorkspaceScreens.h"
#include "tests/screens/studio/ScreenWorld.h"

#include <QVBoxLayout>

using namespace vm;
using namespace vm::test;

namespace {

// In the application's own style, which draws the design's ring on standard controls too.
class KeyboardWalkTest : public ::testing::TestWithParam<WorkspaceSection> {
protected:
    void SetUp() override { QApplication::setStyle(new InstrumentStyle); }
    void TearDown() override { QApplication::setStyle(QStringLiteral("Fusion")); }
};

} // namespace

TEST_P(KeyboardWalkTest, EveryControlIsReachedInReadingOrderShowsFocusHasANameAndAnswersTheKeyboard)
{
    ScreenWorld world;
    QWidget window;
    window.resize(1280, 840);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget *screen = makeWorkspaceScreen(GetParam(), world.root(), &window);
    layout->addWidget(screen);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QApplication::processEvents();

    const KeyboardWalk walk = walkByKeyboard(*screen);
    EXPECT_GE(walk.stops.size(), 2u);
    EXPECT_TRUE(walk.faults.isEmpty()) << walk.faults.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(EveryScreen, KeyboardWalkTest, ::testing::ValuesIn(allWorkspaceSections()),
                         [](const ::testing::TestParamInfo<WorkspaceSection> &info) {
                             return rawValue(info.param).toStdString();
                         });

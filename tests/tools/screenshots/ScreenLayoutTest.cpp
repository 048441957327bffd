// Every view of the screenshot tool in every state it registers, light and dark, walked by the
// layout check: views on their own at their own size, screens and the window at the window's
// minimum and default sizes.

#include "design/Appearance.h"
#include "tools/screenshots/LayoutCheck.h"
#include "tools/screenshots/Shot.h"

#include <QLabel>
#include <QSet>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

using namespace vm;
using namespace vm::screenshots;

namespace {

// Text views whose design shortens a text that does not fit, by object name. Every other
// text shows whole.
const QSet<QString> mayShorten = {
    // A console title's subtitle stays on one line and is cut off at the end.
    QStringLiteral("console.subtitle"),
    // A failed work state's message: at most two lines, the rest cut off with an ellipsis.
    QStringLiteral("workStatus.message"),
    // The status bar's fields stay on one line and are shortened in the middle.
    QStringLiteral("statusBar.field0"),
    QStringLiteral("statusBar.field1"),
    QStringLiteral("statusBar.field2"),
    QStringLiteral("statusBar.field3"),
};

// States that still show a fault somebody is mending, with the fault; each must still fail,
// so that it is taken off this list once mended.
const std::map<QString, QString> knownFaults = {};

std::vector<std::string> shotNames()
{
    std::vector<std::string> names;
    for (const Shot &shot : allShots())
        names.push_back(shot.name.toStdString());
    return names;
}

Shot shotNamed(const QString &name)
{
    for (Shot &shot : allShots())
        if (shot.name == name)
            return shot;
    return {};
}

// The sizes a view is laid out at: its own, or the window's minimum and default.
std::vector<QSize> sizesFor(const Shot &shot)
{
    if (shot.placement == Placement::alone)
        return {QSize()};
    return {placedSize(shot.placement, windowMinimumSize()), placedSize(shot.placement, windowDefaultSize())};
}

class ScreenLayout : public testing::TestWithParam<std::string> {};

} // namespace

TEST_P(ScreenLayout, ShowsEveryWidgetWholeInLightAndDarkAtEverySize)
{
    const Shot shot = shotNamed(QString::fromStdString(GetParam()));
    ASSERT_TRUE(shot.make);
    QStringList found;
    for (auto [mode, scheme] :
         {std::pair{AppAppearance::light, "light"}, std::pair{AppAppearance::dark, "dark"}}) {
        AppearanceController::shared().apply(mode);
        for (const QSize size : sizesFor(shot)) {
            const std::unique_ptr<QWidget> view = present(shot, size, false);
            const QString at =
                QStringLiteral("%1 %2×%3").arg(QLatin1String(scheme)).arg(view->width()).arg(view->height());
            // A view whose layout asks for more than the window gives makes the window grow.
            if (size.isValid() && view->size() != size)
                found << QStringLiteral("[%1] needs more than %2×%3")
                             .arg(at)
                             .arg(size.width())
                             .arg(size.height());
            for (const LayoutFault &fault : layoutFaults(*view, mayShorten))
                found << QStringLiteral("[%1] %2").arg(at, fault.describe());
        }
    }
    if (const auto known = knownFaults.find(shot.name); known != knownFaults.end()) {
        EXPECT_FALSE(found.isEmpty())
            << "no longer shows " << known->second.toStdString() << ": take it off the known faults";
        return;
    }
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(EveryShot, ScreenLayout, testing::ValuesIn(shotNames()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(ScreenLayoutPlacement, AScreenGetsTheWindowLessTheRail)
{
    // The window's own view, laid out at the window's sizes, gives its workspace what the
    // check gives a screen.
    std::optional<Shot> window;
    for (Shot &shot : allShots())
        if (shot.placement == Placement::window && !window)
            window = shot;
    ASSERT_TRUE(window);
    for (const QSize size : {windowMinimumSize(), windowDefaultSize()}) {
        const std::unique_ptr<QWidget> view = present(*window, size, false);
        const auto *workspace = view->findChild<QWidget *>(QStringLiteral("root.detail"));
        ASSERT_NE(workspace, nullptr);
        EXPECT_EQ(workspace->size(), placedSize(Placement::screen, size));
    }
}

// The Qwen card's turbo engine note wraps onto two lines in the program's own style: it takes the
// height of those lines, not the taller guess of its size hint, which left wide gaps around it.
TEST(ScreenLayoutPlacement, TheTurboEngineNoteIsAsTallAsItsLines)
{
    const Shot shot = shotNamed(QStringLiteral("models-images-fresh"));
    ASSERT_TRUE(shot.make);
    const std::unique_ptr<QWidget> view = present(shot, {}, false);
    const auto *note = view->findChild<QLabel *>(QStringLiteral("qwenCard.turbo.engineNote"));
    ASSERT_NE(note, nullptr);
    ASSERT_TRUE(note->isVisibleTo(view.get()));
    const int lines = note->heightForWidth(note->width());
    EXPECT_GE(note->height(), lines);
    EXPECT_LE(note->height(), lines + 1) << note->height() << " px for " << lines << " px of lines";
}

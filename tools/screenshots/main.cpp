// screenshots: draws every view of the design system (and every screen, as they are added)
// in the light and the dark scheme into PNG files, so the interface can be looked at on a
// machine without a desktop.
//
//   screenshots OUTPUT_FOLDER [NAME ...]
//
// writes OUTPUT_FOLDER/<name>-light.png and <name>-dark.png for every shot, or only for
// the named ones. Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "design/Appearance.h"
#include "tools/screenshots/Shot.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>

using namespace vm;
using namespace vm::screenshots;

int main(int argc, char **argv)
{
    QTemporaryDir runtime;
    prepareShotEnvironment(runtime.path());
    QApplication app(argc, argv);
    if (!applyProgramLook())
        std::fprintf(stderr,
                     "screenshots: Inter, JetBrains Mono or the icon font is missing; using fallbacks\n");

    const QStringList arguments = QApplication::arguments();
    if (arguments.size() < 2 || arguments[1].startsWith('-')) {
        std::fprintf(stderr, "usage: screenshots OUTPUT_FOLDER [NAME ...]\n");
        return 2;
    }
    const QDir output(arguments[1]);
    if (!QDir().mkpath(output.path())) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", qPrintable(output.path()));
        return 1;
    }
    const QStringList only = arguments.mid(2);

    std::vector<Shot> shots = allShots();
    QStringList names;
    for (const Shot &shot : shots)
        names << shot.name;
    QStringList unknown;
    for (const QString &name : only)
        if (!names.contains(name))
            unknown << name;
    if (!unknown.isEmpty()) {
        std::fprintf(stderr, "screenshots: no view named %s; the views are:\n",
                     qPrintable(unknown.join(", ")));
        for (const QString &name : names)
            std::fprintf(stderr, "  %s\n", qPrintable(name));
        return 2;
    }
    int written = 0;
    for (auto [mode, suffix] :
         {std::pair{AppAppearance::light, "light"}, std::pair{AppAppearance::dark, "dark"}}) {
        AppearanceController::shared().apply(mode);
        for (const Shot &shot : shots) {
            if (!only.isEmpty() && !only.contains(shot.name))
                continue;
            const QString file = output.filePath(QStringLiteral("%1-%2.png").arg(shot.name, suffix));
            if (!present(shot)->grab().toImage().save(file)) {
                std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(file));
                return 1;
            }
            ++written;
        }
    }
    std::printf("screenshots: %d pictures in %s\n", written, qPrintable(output.absolutePath()));
    return written > 0 ? 0 : 1;
}

#include "design/Animations.h"
#include "design/Typography.h"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// The main() of widget suites: one QApplication in the Fusion style with the design's fonts,
// with its own runtime and settings folders and every animation standing still. It runs
// offscreen unless QT_QPA_PLATFORM names a platform or an X display is set (xvfb-run), so the
// same binary also runs on a real X server.
int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir runtime;
    QTemporaryDir settings;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    // Keeps the updater from starting, as it does under the platform's test runner.
    qputenv("XCTestConfigurationFilePath", "1");
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());

    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    vm::Typography::registerFonts();
    vm::Animations::setEnabled(false);

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

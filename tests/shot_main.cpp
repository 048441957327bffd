#include "design/Animations.h"
#include "tools/screenshots/Shot.h"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// The main() of the suites that show the screenshot tool's views: the program's own style and
// fonts (a view is measured as the program shows it), offscreen, with its own runtime and
// settings folders and every animation standing still.
int main(int argc, char **argv)
{
    QTemporaryDir runtime;
    QTemporaryDir settings;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    vm::screenshots::prepareShotEnvironment(runtime.path());
    // Keeps the updater from starting, as it does under the platform's test runner.
    qputenv("XCTestConfigurationFilePath", "1");
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());

    QApplication app(argc, argv);
    vm::screenshots::applyProgramLook();
    vm::Animations::setEnabled(false);

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

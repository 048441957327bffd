/*
 * Answers an update check with a note and fetches nothing; checks are counted whether or not the
 * updater was started.
 */
#include "shell/Updater.h"

#include <QApplication>
#include <QMessageBox>

namespace vm {

bool updaterShouldStart()
{
    return !qEnvironmentVariableIsSet("XCTestConfigurationFilePath");
}

PackageUpdater::PackageUpdater(bool startUpdater)
{
    if (startUpdater)
        start();
}

void PackageUpdater::checkForUpdates()
{
    ++m_checks;
    // The box lives on the heap because show() returns at once; WA_DeleteOnClose then frees it.
    // Each call opens a new box, even while an earlier one is open.
    auto *box = new QMessageBox(
        QMessageBox::Information, QApplication::translate("Updater", "Check for Updates"),
        QApplication::translate("Updater", "Vellumark is updated by the package manager that "
                                           "installed it. Use your system's software updates to "
                                           "get the newest version."),
        QMessageBox::Ok, QApplication::activeWindow());
    box->setObjectName(QStringLiteral("updater.note"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

} // namespace vm

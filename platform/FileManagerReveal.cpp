/*
 * Asks the desktop's file manager over D-Bus to show a file, and opens the file's folder when that
 * cannot be done. The short overload hands the long one the session bus and the desktop's own
 * opener. Without a bus the folder opens at once; otherwise the answer to the asynchronous call
 * decides.
 */
#include "platform/FileManagerReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>

namespace vm {

namespace {

// Long enough for a file manager that D-Bus activation has to start first.
constexpr int showItemsTimeoutMs = 10000;

} // namespace

void revealInFileManager(const QString &path)
{
    revealInFileManager(path, QDBusConnection::sessionBus().name(),
                        [](const QUrl &folder) { QDesktopServices::openUrl(folder); });
}

void revealInFileManager(const QString &path, const QString &busConnection, FolderOpener openFolder)
{
    const QDBusConnection bus(busConnection);
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    if (!bus.isConnected()) {
        openFolder(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded)}
         << QString(); // no start-up notification id
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, showItemsTimeoutMs));
    // The watcher is still emitting finished when the lambda runs, so it goes through deleteLater.
    // The lambda holds its own folder and opener, as the function has returned by then.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder, openFolder = std::move(openFolder)] {
                         watcher->deleteLater();
                         if (watcher->isError())
                             openFolder(folder);
                     });
}

} // namespace vm

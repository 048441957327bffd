#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace vm {

// Opens a folder in the desktop's own way (the default: QDesktopServices).
using FolderOpener = std::function<void(const QUrl &folder)>;

// Shows a file selected in the desktop's file manager, through the file managers' common
// D-Bus interface (org.freedesktop.FileManager1.ShowItems on the session bus). Where no file
// manager answers it, the file's folder is opened instead. Returns at once: the call goes out
// asynchronously on the calling thread, which must run an event loop (the GUI thread).
void revealInFileManager(const QString &path);
// The same over the D-Bus connection of that name (QDBusConnection's connection names; tests
// use a bus of their own), opening folders with `openFolder`.
void revealInFileManager(const QString &path, const QString &busConnection, FolderOpener openFolder);

} // namespace vm

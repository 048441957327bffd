#pragma once

#include <QString>

namespace vm {

// Every folder the application reads or writes, decided once at start-up. Tests build
// one under a temporary root so that nothing touches the real home folder.
struct Paths {
    QString applicationSupport; // $XDG_DATA_HOME/Vellumark
    QString configuration;      // $XDG_CONFIG_HOME/Vellumark
    QString documents;
    QString desktop;
    QString home;
    QString temporary; // private per-user folder, see privateTemporaryFolder()

    // The folders of a running desktop session.
    static Paths fromEnvironment();
    // Everything below one root folder: root/support, root/config, root/Documents, root/Desktop,
    // root/home, root/tmp.
    static Paths underRoot(const QString &root);

    QString imageHistoryFolder() const;  // Application Support/History
    QString videoHistoryFolder() const;  // Application Support/VideoHistory
    QString aiFolder() const;            // ~/AI
    QString videoOutputFolder() const;   // ~/AI/videos/Vellumark
    QString hubDownloadFolder() const;   // Documents/huggingface/models
    // The one INI file of the user defaults, where QSettings keeps organisation "Vellumark":
    // configuration/Vellumark.ini.
    QString settingsFile() const;
};

// Creates (if needed) and returns a folder only this user can enter: mode 0700, owned by
// the user, not a symlink. Returns an empty string when no such folder can be had.
QString ensurePrivateFolder(const QString &path);

} // namespace vm

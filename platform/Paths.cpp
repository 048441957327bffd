/*
 * Works out the application's folders as plain strings, from the environment or below one given
 * root, and derives the more specific folders from those base fields. Computing a path creates
 * nothing on disk. ensurePrivateFolder() is the step that does, and its caller has to check for an
 * empty result.
 */
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace vm {

namespace {

QString joined(const QString &base, const QString &relative)
{
    return QDir(base).filePath(relative);
}

} // namespace

Paths Paths::fromEnvironment()
{
    Paths paths;
    paths.home = QDir::homePath();
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // An unset, empty or relative value falls back to the default below home: with home /home/u,
    // the value "data" is ignored and the result is /home/u/.local/share/Vellumark.
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome))
        dataHome = joined(paths.home, ".local/share");
    paths.applicationSupport = joined(dataHome, "Vellumark");
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || !QDir::isAbsolutePath(configHome))
        configHome = joined(paths.home, ".config");
    paths.configuration = joined(configHome, "Vellumark");
    paths.documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    paths.desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);

    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString base = !runtime.isEmpty() && QDir::isAbsolutePath(runtime)
                       ? runtime
                       : QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    paths.temporary = joined(base, "Vellumark-tmp");
    return paths;
}

Paths Paths::underRoot(const QString &root)
{
    Paths paths;
    paths.applicationSupport = joined(root, "support/Vellumark");
    paths.configuration = joined(root, "config/Vellumark");
    paths.documents = joined(root, "Documents");
    paths.desktop = joined(root, "Desktop");
    paths.home = joined(root, "home");
    paths.temporary = joined(root, "tmp");
    return paths;
}

QString Paths::imageHistoryFolder() const { return joined(applicationSupport, "History"); }
QString Paths::videoHistoryFolder() const { return joined(applicationSupport, "VideoHistory"); }
QString Paths::aiFolder() const { return joined(home, "AI"); }
QString Paths::videoOutputFolder() const { return joined(home, "AI/videos/Vellumark"); }
QString Paths::hubDownloadFolder() const { return joined(documents, "huggingface/models"); }
QString Paths::settingsFile() const { return joined(configuration, "Vellumark.ini"); }

QString ensurePrivateFolder(const QString &path)
{
    if (path.isEmpty())
        return {};
    const QByteArray native = QFile::encodeName(path);
    // Missing parents get default permissions; only the last folder is made with 0700. The result
    // is not needed, since mkdir() fails in turn when the parent is absent.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // EEXIST is not yet a failure: whatever already has this name is examined below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat info {};
    // lstat() does not follow a final symlink, so a link to a folder fails the S_ISDIR test.
    if (::lstat(native.constData(), &info) != 0)
        return {};
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return {};
    // An existing folder with mode 0755, for instance, is tightened to 0700, or refused when that
    // fails.
    if ((info.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return {};
    return path;
}

} // namespace vm

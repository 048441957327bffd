/*
 * Measures disk use and free space from file system metadata. Free space is asked of the nearest
 * folder that exists, so a destination not yet created can be measured; disk use is summed over a
 * folder tree. An unreadable volume is an error, while one without a figure gives an empty
 * optional.
 */
#include "platform/FreeSpace.h"
#include <QCoreApplication>

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <sys/stat.h>

#include <filesystem>

namespace vm {

QString FreeSpaceError::message() const
{
    return QCoreApplication::translate("vm::FreeSpace",
                                       "The free space on the disk that holds %1 could not be read.")
        .arg(QDir::toNativeSeparators(path));
}

std::int64_t bytesOnDisk(const QString &folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path root = folder.toStdString();
    // A link to a folder does not count as a folder here, so it gives 0.
    if (!fs::is_directory(fs::symlink_status(root, error)))
        return 0;
    std::int64_t total = 0;
    const auto count = [&total](const fs::path &path) {
        // st_blocks counts units of 512 bytes: 8 blocks add 4096. An entry that lstat cannot read
        // adds nothing.
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0)
            total += std::int64_t(status.st_blocks) * 512;
    };
    count(root);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error))
        count(it->path());
    return total;
}

QString nearestExistingFolder(const QString &path)
{
    if (path.isEmpty())
        return {};
    QString current = QDir::cleanPath(QDir(path).absolutePath());
    while (true) {
        const QFileInfo info(current);
        if (info.exists() && info.isDir())
            return current;
        // The root is its own parent, which ends the climb.
        const QString parent = info.dir().absolutePath();
        if (parent == current)
            return current;
        current = parent;
    }
}

Expected<std::optional<std::int64_t>, FreeSpaceError>
VolumeFreeSpaceProvider::availableBytes(const QString &folder) const
{
    const QString measured = nearestExistingFolder(folder);
    QStorageInfo volume(measured);
    if (measured.isEmpty() || !volume.isValid())
        return unexpected(FreeSpaceError{folder});
    const qint64 available = volume.bytesAvailable();
    if (available < 0)
        return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{available};
}

} // namespace vm

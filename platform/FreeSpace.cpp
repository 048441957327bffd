#include "platform/FreeSpace.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

namespace vm {

QString FreeSpaceError::message() const
{
    return QStringLiteral("The free space on the disk that holds %1 could not be read.")
        .arg(QDir::toNativeSeparators(path));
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

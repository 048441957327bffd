/*
 * Saves image bytes to a path picked in a panel and turns a failed write into one readable
 * sentence. The optional result carries only a failure, so an empty one stands for a finished
 * write as well as for a cancelled panel.
 */
#include "workspace/ImageExport.h"

#include "platform/FileDialogs.h"
#include "platform/Json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace vm {

std::optional<QString> exportImageFile(FileDialogs *dialogs, const QByteArray &image,
                                       const QString &proposedName)
{
    if (!dialogs)
        return std::nullopt;
    const std::optional<QString> destination = dialogs->saveFile({FileKind::png}, proposedName);
    if (!destination || destination->isEmpty())
        return std::nullopt;
    if (const auto written = writeFileAtomically(*destination, image); !written)
        return exportFailureSentence(*destination, written.error());
    return std::nullopt;
}

QString exportFailureSentence(const QString &path, const QString &reason)
{
    const QFileInfo file(path);
    const QFileInfo folder(file.absolutePath());
    QString cause = reason;
    // The folder is looked at after the write has failed, and what is found there replaces the
    // system's reason, which stays only for an existing, writable folder.
    if (!folder.isDir())
        cause = QCoreApplication::translate("ImageExport", "there is no such folder");
    else if (!folder.isWritable())
        cause = QCoreApplication::translate("ImageExport", "you do not have permission to write in it");
    // All three texts go in with one arg() call, so a file name containing "%2" is not substituted
    // again.
    return QCoreApplication::translate(
               "ImageExport",
               "\u201C%1\u201D could not be saved in \u201C%2\u201D: %3. Choose a folder you can "
               "write to and export again.")
        .arg(file.fileName(), QDir::toNativeSeparators(folder.filePath()), cause);
}

} // namespace vm

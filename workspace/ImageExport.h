#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vm {

class FileDialogs;

// The export every image workspace offers: a save panel for a PNG proposing `proposedName`,
// then the image's bytes written unchanged, whole or not at all (an existing file, even the
// image's own file in the history, stays whole when the write fails). Nothing happens without
// panels or when the panel is cancelled. Returns the failed write's sentence for the alert
// (exportFailureSentence).
std::optional<QString> exportImageFile(FileDialogs *dialogs, const QByteArray &image,
                                       const QString &proposedName);

// What a failed export says: the file, the folder, why the write failed (the folder is missing,
// cannot be written to, or the system's `reason`) and what to do, as one sentence.
QString exportFailureSentence(const QString &path, const QString &reason);

} // namespace vm

#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace vm {

// Which files a dialog offers. Kinds rather than filter strings, so that models stay free of
// widget conventions and tests can check what was asked.
enum class FileKind { png, jpeg, heic, tiff, webp, mpeg4, quickTime, json };

// The open and save panels the models ask the user through. The application installs the
// Qt implementation (modal QFileDialog, on the GUI thread); tests install a fake that answers
// from a script. Every call blocks until the user answers and returns nothing when the
// dialog is cancelled or gives no location.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;

    // A save panel that may create folders, offers only `kinds` and proposes `proposedName`.
    virtual std::optional<QString> saveFile(const QList<FileKind> &kinds, const QString &proposedName) = 0;
    // An open panel for one file of the given kinds.
    virtual std::optional<QString> openFile(const QList<FileKind> &kinds) = 0;
    // An open panel for several files, in the order the panel gives them.
    virtual std::optional<QStringList> openFiles(const QList<FileKind> &kinds) = 0;
    // An open panel that chooses one folder (it may create one), with the given button title.
    virtual std::optional<QString> chooseFolder(const QString &buttonTitle) = 0;
};

} // namespace vm

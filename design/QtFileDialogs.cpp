/*
 * Asks the user for files or folders through modal panels and remembers where each choice was
 * made. Each request builds a QFileDialog on the stack, sets its filters and start folder from the
 * requested kinds, and blocks in run() until the user answers. A cancelled panel gives no value
 * and leaves the remembered folders alone; an accepted one updates them, so the next panel of the
 * same group opens there. That memory lives in m_folders and is lost with the object.
 */
#include "design/QtFileDialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace vm {

namespace {

// The first pattern has a second use: saveFile() cuts its default suffix from it, so it should be
// the preferred extension in the form "*.ext".
struct KindFilter {
    const char *title;
    QStringList patterns;
};

KindFilter filterOf(FileKind kind)
{
    switch (kind) {
    case FileKind::png:
        return {"PNG image", {"*.png"}};
    case FileKind::jpeg:
        return {"JPEG image", {"*.jpg", "*.jpeg"}};
    case FileKind::heic:
        return {"HEIC image", {"*.heic", "*.heif"}};
    case FileKind::tiff:
        return {"TIFF image", {"*.tif", "*.tiff"}};
    case FileKind::webp:
        return {"WebP image", {"*.webp"}};
    case FileKind::mpeg4:
        return {"MPEG-4 movie", {"*.mp4", "*.m4v"}};
    case FileKind::quickTime:
        return {"QuickTime movie", {"*.mov"}};
    case FileKind::json:
        return {"JSON document", {"*.json"}};
    }
    return {"File", {"*"}};
}

// Shows the panel and blocks until it closes. A returned list is never empty, which openFiles()
// relies on when it takes the first entry.
std::optional<QStringList> run(QFileDialog &dialog)
{
    const int answer = dialog.exec();
    // The window the panel was opened over takes the keyboard back: where no window manager
    // hands it back, a keyboard user would be left typing into nothing.
    if (QWidget *owner = dialog.parentWidget()) {
        // The focus is handed back before the answer is looked at, so it also happens after a
        // cancel. A panel without a parent skips this step.
        dialog.hide();
        owner->window()->activateWindow();
    }
    if (answer != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen;
}

// Reduces the answer of a single-choice panel to one path; an empty path counts as no choice.
std::optional<QString> first(const std::optional<QStringList> &chosen)
{
    if (!chosen || chosen->isEmpty() || chosen->first().isEmpty())
        return std::nullopt;
    return chosen->first();
}

} // namespace

QString nameFilter(FileKind kind)
{
    const KindFilter filter = filterOf(kind);
    return QStringLiteral("%1 (%2)").arg(QLatin1String(filter.title), filter.patterns.join(u' '));
}

QStringList nameFilters(const QList<FileKind> &kinds)
{
    QStringList filters;
    // For png and jpeg the list becomes "All supported files (*.png *.jpg *.jpeg)", "PNG image
    // (*.png)" and "JPEG image (*.jpg *.jpeg)". With one kind the combined entry would only repeat
    // it, and with no kinds the list stays empty.
    if (kinds.size() > 1) {
        QStringList all;
        for (FileKind kind : kinds)
            all += filterOf(kind).patterns;
        filters << QCoreApplication::translate("vm::QtFileDialogs", "All supported files (%1)")
                       .arg(all.join(u' '));
    }
    for (FileKind kind : kinds)
        filters << nameFilter(kind);
    return filters;
}

StartFolders::Defaults StartFolders::desktopFolders()
{
    const auto folder = [](QStandardPaths::StandardLocation location) {
        return QStandardPaths::writableLocation(location);
    };
    // The order must match the fields of Defaults: pictures, videos, documents, home.
    return {folder(QStandardPaths::PicturesLocation), folder(QStandardPaths::MoviesLocation),
            folder(QStandardPaths::DocumentsLocation), QDir::homePath()};
}

StartFolders::Group StartFolders::groupOf(const QList<FileKind> &kinds)
{
    // True when every kind belongs to the group. The empty list is excluded explicitly, because
    // all_of accepts it and a folder panel, which passes no kinds, would then count as images. A
    // mix such as png with mpeg4 fits neither group and ends up in `other`.
    const auto is = [&](std::initializer_list<FileKind> group) {
        return !kinds.isEmpty() && std::all_of(kinds.begin(), kinds.end(), [&](FileKind kind) {
            return std::find(group.begin(), group.end(), kind) != group.end();
        });
    };
    if (is({FileKind::png, FileKind::jpeg, FileKind::heic, FileKind::tiff, FileKind::webp}))
        return Group::images;
    if (is({FileKind::mpeg4, FileKind::quickTime}))
        return Group::videos;
    return Group::other;
}

QString StartFolders::startFolder(const QList<FileKind> &kinds) const
{
    const Group group = groupOf(kinds);
    const QString last = m_last.value(int(group));
    const QString desktop = group == Group::images   ? m_defaults.pictures
                            : group == Group::videos ? m_defaults.videos
                                                     : m_defaults.documents;
    // The remembered folder goes first. Either candidate is passed over when it is empty or no
    // longer a directory, for example after it was deleted during the session; home is returned
    // unchecked as the last resort.
    for (const QString &folder : {last, desktop}) {
        if (!folder.isEmpty() && QFileInfo(folder).isDir())
            return folder;
    }
    return m_defaults.home;
}

void StartFolders::remember(const QList<FileKind> &kinds, const QString &path, bool isFolder)
{
    if (path.isEmpty())
        return;
    // A file is stored as its directory, so "/data/a.png" leaves "/data". A folder is kept whole,
    // since absolutePath() would drop its last part and the next panel would open one level too
    // high.
    m_last.insert(int(groupOf(kinds)), isFolder ? path : QFileInfo(path).absolutePath());
}

QWidget *QtFileDialogs::parent() const
{
    // The QPointer turns null when its widget is destroyed, so later panels fall back to the
    // active window instead of using a dangling parent.
    return m_parent ? m_parent.data() : QApplication::activeWindow();
}

std::optional<QString> QtFileDialogs::saveFile(const QList<FileKind> &kinds, const QString &proposedName)
{
    QFileDialog dialog(parent());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(nameFilters(kinds));
    // Completes a name typed without an extension, using the first kind: "*.jpg" without its first
    // two characters gives "jpg".
    if (!kinds.isEmpty())
        dialog.setDefaultSuffix(filterOf(kinds.first()).patterns.first().mid(2));
    dialog.setDirectory(m_folders.startFolder(kinds));
    dialog.selectFile(proposedName);
    const std::optional<QString> chosen = first(run(dialog));
    if (chosen)
        m_folders.remember(kinds, *chosen);
    return chosen;
}

std::optional<QString> QtFileDialogs::openFile(const QList<FileKind> &kinds)
{
    QFileDialog dialog(parent());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(nameFilters(kinds));
    dialog.setDirectory(m_folders.startFolder(kinds));
    const std::optional<QString> chosen = first(run(dialog));
    if (chosen)
        m_folders.remember(kinds, *chosen);
    return chosen;
}

std::optional<QStringList> QtFileDialogs::openFiles(const QList<FileKind> &kinds)
{
    QFileDialog dialog(parent());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilters(nameFilters(kinds));
    dialog.setDirectory(m_folders.startFolder(kinds));
    const std::optional<QStringList> chosen = run(dialog);
    if (chosen)
        m_folders.remember(kinds, chosen->first());
    return chosen;
}

std::optional<QString> QtFileDialogs::chooseFolder(const QString &buttonTitle)
{
    QFileDialog dialog(parent());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, buttonTitle);
    // No kinds means the group `other`, so folder panels share their remembered folder with JSON
    // documents and mixed selections.
    dialog.setDirectory(m_folders.startFolder({}));
    const std::optional<QString> chosen = first(run(dialog));
    if (chosen)
        m_folders.remember({}, *chosen, true);
    return chosen;
}

} // namespace vm

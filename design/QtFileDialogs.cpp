#include "design/QtFileDialogs.h"

#include <QApplication>
#include <QFileDialog>

namespace vm {

namespace {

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

std::optional<QStringList> run(QFileDialog &dialog)
{
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen;
}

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
    if (kinds.size() > 1) {
        QStringList all;
        for (FileKind kind : kinds)
            all += filterOf(kind).patterns;
        filters << QStringLiteral("All supported files (%1)").arg(all.join(u' '));
    }
    for (FileKind kind : kinds)
        filters << nameFilter(kind);
    return filters;
}

QWidget *QtFileDialogs::parent() const
{
    return m_parent ? m_parent.data() : QApplication::activeWindow();
}

std::optional<QString> QtFileDialogs::saveFile(const QList<FileKind> &kinds, const QString &proposedName)
{
    QFileDialog dialog(parent());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(nameFilters(kinds));
    if (!kinds.isEmpty())
        dialog.setDefaultSuffix(filterOf(kinds.first()).patterns.first().mid(2));
    dialog.selectFile(proposedName);
    return first(run(dialog));
}

std::optional<QString> QtFileDialogs::openFile(const QList<FileKind> &kinds)
{
    QFileDialog dialog(parent());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(nameFilters(kinds));
    return first(run(dialog));
}

std::optional<QStringList> QtFileDialogs::openFiles(const QList<FileKind> &kinds)
{
    QFileDialog dialog(parent());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilters(nameFilters(kinds));
    return run(dialog);
}

std::optional<QString> QtFileDialogs::chooseFolder(const QString &buttonTitle)
{
    QFileDialog dialog(parent());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, buttonTitle);
    return first(run(dialog));
}

} // namespace vm

#pragma once

// The application's open and save panels: modal QFileDialogs on the GUI thread, behind the
// FileDialogs interface the workspace models ask through.

#include "platform/FileDialogs.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace vm {

// The name filter of one kind of file, "PNG image (*.png)".
QString nameFilter(FileKind kind);
// The filters a panel offers: with several kinds, first one filter that accepts all of them.
QStringList nameFilters(const QList<FileKind> &kinds);

class QtFileDialogs final : public FileDialogs {
public:
    // Panels are modal to `parent`, or to the active window when there is none.
    explicit QtFileDialogs(QWidget *parent = nullptr) : m_parent(parent) {}

    std::optional<QString> saveFile(const QList<FileKind> &kinds, const QString &proposedName) override;
    std::optional<QString> openFile(const QList<FileKind> &kinds) override;
    std::optional<QStringList> openFiles(const QList<FileKind> &kinds) override;
    std::optional<QString> chooseFolder(const QString &buttonTitle) override;

private:
    QWidget *parent() const;

    QPointer<QWidget> m_parent;
};

} // namespace vm

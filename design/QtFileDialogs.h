#pragma once

// The application's open and save panels: modal QFileDialogs on the GUI thread, behind the
// FileDialogs interface the workspace models ask through.

#include "platform/FileDialogs.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace vm {

// The name filter of one kind of file, "PNG image (*.png)".
QString nameFilter(FileKind kind);
// The filters a panel offers: with several kinds, first one filter that accepts all of them.
QStringList nameFilters(const QList<FileKind> &kinds);

// Which folder a panel starts in: the last folder the user went to for the same kind of file
// in this session, else the desktop's folder for that kind (Pictures for images, Videos for
// videos, Documents for the rest), else the home folder.
class StartFolders {
public:
    struct Defaults {
        QString pictures;
        QString videos;
        QString documents;
        QString home;
    };
    // The desktop's folders.
    static Defaults desktopFolders();

    explicit StartFolders(Defaults defaults = desktopFolders()) : m_defaults(std::move(defaults)) {}

    QString startFolder(const QList<FileKind> &kinds) const;
    // The user chose `path` (a file, or with `isFolder` a folder) in a panel for `kinds`.
    void remember(const QList<FileKind> &kinds, const QString &path, bool isFolder = false);

private:
    enum class Group { images, videos, other };
    static Group groupOf(const QList<FileKind> &kinds);

    Defaults m_defaults;
    QHash<int, QString> m_last;
};

class QtFileDialogs final : public FileDialogs {
public:
    // Panels are modal to `parent`, or to the active window when there is none.
    explicit QtFileDialogs(QWidget *parent = nullptr, StartFolders folders = StartFolders())
        : m_parent(parent), m_folders(std::move(folders))
    {
    }

    std::optional<QString> saveFile(const QList<FileKind> &kinds, const QString &proposedName) override;
    std::optional<QString> openFile(const QList<FileKind> &kinds) override;
    std::optional<QStringList> openFiles(const QList<FileKind> &kinds) override;
    std::optional<QString> chooseFolder(const QString &buttonTitle) override;

private:
    QWidget *parent() const;

    QPointer<QWidget> m_parent;
    StartFolders m_folders;
};

} // namespace vm

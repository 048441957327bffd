/*
 * Shows the selected video model on a button whose menu lists the catalogue's models. refresh()
 * works out the content from the catalogue, the selection, the physical memory and the downloaded
 * models, and stores it in m_content, from which rebuildMenu() makes the actions. A pick runs
 * choose(), which changes the workspace and may start a download; those changes come back through
 * the observer to refresh().
 */
#include "screens/video/VideoModelMenu.h"

#include "design/Icons.h"
#include "design/Typography.h"
#include "design/widgets/IconView.h"
#include "screens/video/VideoLibraryBridge.h"
#include "video/VideoCatalogue.h"
#include "workspace/SessionModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>

#include <algorithm>

namespace vm {

VideoModelMenu::VideoModelMenu(const VideoScreenModels &models, QWidget *parent)
    : QWidget(parent), m_models(models), m_button(new QPushButton),
      m_mark(new IconView(QStringLiteral("arrow.down.circle"), 13, ColorRole::amber)), m_menu(new QMenu(this))
{
    setObjectName(QStringLiteral("video.modelMenu"));
    m_button->setObjectName(QStringLiteral("video.modelMenu.button"));
    m_mark->setObjectName(QStringLiteral("video.modelMenu.mark"));
    m_menu->setObjectName(QStringLiteral("video.modelMenu.menu"));
    m_button->setFlat(true);
    m_button->setFont(Typography::system(13));
    m_button->setMenu(m_menu);
    // Sized to its content: the name is never cut.
    m_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(m_button);
    row->addWidget(m_mark);

    // Rebuilt when opened too, so the lists are the library's of that moment.
    connect(m_menu, &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
    // The observer is set before the first refresh(). m_models is a copy, but it holds references
    // and a pointer, so the models themselves must outlive this widget.
    videolibrary::observe(m_models, this, [this] { refresh(); });
    refresh();
}

void VideoModelMenu::refresh()
{
    videoview::ModelMenuContent content = videoview::modelMenu(
        videoModelCatalogue(), m_models.video.selectedVideoModel(),
        m_models.video.hardwareProfile().physicalMemoryBytes, videolibrary::downloadedIDs(m_models));
    m_button->setText(content.label);
    m_button->setAccessibleName(content.label);
    m_mark->setVisible(content.labelMarked);
    // The flag matters on the first call: content that equals the default m_content would
    // otherwise return here and leave the menu without its "No models downloaded yet" line. Later,
    // equal content leaves the existing actions alone.
    if (m_menuBuilt && content == m_content)
        return;
    // The move comes after the last use of the local content and before rebuildMenu(), which reads
    // m_content.
    m_content = std::move(content);
    rebuildMenu();
}

void VideoModelMenu::rebuildMenu()
{
    m_menuBuilt = true;
    // Clearing deletes the actions the menu owns, and their connections with them, so repeated
    // rebuilds do not pile up rows.
    m_menu->clear();
    // A heading is an ordinary action made bold and disabled, so it cannot be picked.
    const auto header = [this](const QString &title) {
        QAction *action = m_menu->addAction(title);
        action->setEnabled(false);
        QFont font = m_menu->font();
        font.setBold(true);
        action->setFont(font);
        return action;
    };
    const QColor ink = Palette::color(ColorRole::ink);
    if (m_content.installed.empty()) {
        m_menu->addAction(tr("No models downloaded yet"))->setEnabled(false);
    } else {
        header(tr("Installed"));
        for (const videoview::ModelMenuRow &row : m_content.installed) {
            QAction *action = m_menu->addAction(row.text);
            action->setData(row.id);
            if (row.checked)
                action->setIcon(Icons::icon(QStringLiteral("checkmark"), 14, ink));
            // The id is captured by value, because the row belongs to m_content, which a later
            // refresh() replaces while the action still exists.
            connect(action, &QAction::triggered, this, [this, id = row.id] { choose(id); });
        }
    }
    if (!m_content.available.empty()) {
        m_menu->addSeparator();
        header(tr("Available \u2014 not downloaded"));
        for (const videoview::ModelMenuRow &row : m_content.available) {
            QAction *action =
                m_menu->addAction(Icons::icon(QStringLiteral("arrow.down.circle"), 14, ink), row.text);
            action->setData(row.id);
            connect(action, &QAction::triggered, this, [this, id = row.id] { choose(id); });
        }
    }
    if (m_content.footer) {
        m_menu->addSeparator();
        m_menu->addAction(*m_content.footer)->setEnabled(false);
    }
}

void VideoModelMenu::choose(const QString &id)
{
    // An id the catalogue does not know changes nothing.
    const VideoModel *chosen = catalogueVideoModel(id);
    if (!chosen)
        return;
    const VideoModel entry = *chosen;
    // This must be settled before selectVideoModel(), since the change can lead back to refresh()
    // and replace m_content. An id listed under neither heading counts as not to be fetched and is
    // only selected.
    const bool fetch = std::ranges::any_of(m_content.available,
                                           [&](const videoview::ModelMenuRow &row) { return row.id == id; });
    m_models.video.selectVideoModel(entry);
    if (!fetch)
        return;
    // The selection stays even when the library refuses the download.
    videolibrary::download(m_models, entry);
    if (m_models.session.selection() != WorkspaceSection::models)
        m_models.session.openVideoModels();
}

} // namespace vm

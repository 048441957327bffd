/*
 * Builds the History screen and keeps its header, search field and stacked body in step with the
 * session. User input and the session's change signals all end in refresh(), which filters the
 * current media type's list, picks one of three body pages and hands the items to the grid. The
 * grid reports opening and deleting by index into those items, and the view turns the index back
 * into a record for the session. Deleting goes through a confirmation first, with one alert open
 * at a time.
 */
#include "screens/gallery/GalleryView.h"

#include "core/WorkspaceSection.h"
#include "design/Appearance.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/DeleteConfirmation.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/TextViews.h"
#include "screens/gallery/HistoryGrid.h"
#include "screens/gallery/MediaTypePicker.h"
#include "workspace/HistoryListModels.h"
#include "workspace/SessionModel.h"
#include "workspace/ThumbnailService.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vm {

using namespace gallery;

namespace {

// The empty state of one media type: what is missing, where it is made, and a way there.
class EmptyGalleryView : public QWidget {
public:
    // The labels and the button start without text; show() fills them in, so it has to run before
    // this page is seen.
    EmptyGalleryView(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("history.empty"));
        m_stencil = new Stencil(QString(), 12, ColorRole::inkFaint, this);
        m_stencil->setObjectName(QStringLiteral("history.empty.title"));
        m_text = new TextView(QString(), Typography::system(13), ColorRole::inkMuted, this);
        m_text->setObjectName(QStringLiteral("history.empty.text"));
        m_button = new QPushButton(this);
        m_button->setObjectName(QStringLiteral("history.empty.open"));
        m_button->setFlat(true);
        m_button->setCursor(Qt::PointingHandCursor);
        m_button->setFont(Typography::system(13, QFont::Medium));
        auto *column = new QVBoxLayout(this);
        column->setSpacing(16);
        column->addStretch(1);
        column->addWidget(m_stencil, 0, Qt::AlignHCenter);
        column->addWidget(m_text, 0, Qt::AlignHCenter);
        column->addWidget(m_button, 0, Qt::AlignHCenter);
        column->addStretch(1);
    }
    // Sets the texts only. It hides QWidget::show() for callers that hold this type, and does not
    // make the widget visible; the stacked widget does that.
    void show(HistoryMediaType type)
    {
        const bool images = type == HistoryMediaType::images;
        m_stencil->setText(images ? QCoreApplication::translate("vm::GalleryView", "NO IMAGES")
                                  : QCoreApplication::translate("vm::GalleryView", "NO VIDEOS"));
        m_text->setText(images ? QCoreApplication::translate("vm::GalleryView",
                                                             "Images you generate in Studio appear here.")
                               : QCoreApplication::translate("vm::GalleryView",
                                                             "Videos you generate in Video appear here."));
        m_button->setText(images ? QCoreApplication::translate("vm::GalleryView", "Open Studio")
                                 : QCoreApplication::translate("vm::GalleryView", "Open Video"));
    }
    QPushButton *button() const { return m_button; }

private:
    Stencil *m_stencil;
    TextView *m_text;
    QPushButton *m_button;
};

// Starts from the field's own palette and replaces three colours. They are fixed at the time of
// the call, so this has to run again whenever the colour scheme changes.
void stylePlainField(QLineEdit *field)
{
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, Palette::color(ColorRole::ink));
    palette.setColor(QPalette::PlaceholderText, Palette::color(ColorRole::inkFaint));
    field->setPalette(palette);
}

} // namespace

GalleryView::GalleryView(SessionModel &session, QWidget *parent)
    : GalleryView(session, ThumbnailService::shared(), parent)
{
}

// Both references are stored, so the session and the thumbnail service must outlive the view.
GalleryView::GalleryView(SessionModel &session, ThumbnailService &thumbnails, QWidget *parent)
    : QWidget(parent), m_session(session), m_thumbnails(thumbnails)
{
    setObjectName(QStringLiteral("history"));
    setWindowTitle(tr("History"));

    auto *header = new ConsoleHeader(this);
    header->setObjectName(QStringLiteral("history.header"));
    // The count of 0 is a placeholder until refresh() runs at the end of the constructor.
    m_title = new ConsoleTitle(QCoreApplication::translate("vm::GalleryView", "HISTORY"), recordCountText(0));
    m_title->setObjectName(QStringLiteral("history.title"));
    header->addItem(m_title);
    header->addItem(new ConsoleHeaderDivider);
    // The box exists to give the picker 12 px on either side, and its fixed horizontal policy
    // keeps it from stretching in the header.
    auto *pickerBox = new QWidget;
    pickerBox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto *pickerRow = new QHBoxLayout(pickerBox);
    pickerRow->setContentsMargins(12, 0, 12, 0);
    m_picker = new MediaTypePicker(pickerBox);
    pickerRow->addWidget(m_picker);
    header->addItem(pickerBox);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("history.search"));
    m_search->setPlaceholderText(QCoreApplication::translate("vm::GalleryView", "Search prompts"));
    m_search->setAccessibleName(QCoreApplication::translate("vm::GalleryView", "Search prompts"));
    m_search->setFrame(false);
    m_search->setFont(Typography::monospaced(12));
    m_search->setMaximumWidth(220);
    m_search->setMinimumWidth(160);
    m_search->setAttribute(Qt::WA_MacShowFocusRect, false);
    stylePlainField(m_search);
    header->addItem(m_search);
    header->addFlexibleSpace(12);

    auto *empty = new EmptyGalleryView(this);
    // Kept as a plain QWidget because the class is local to this source; refresh() casts it back.
    m_empty = empty;
    m_noMatches = new QWidget(this);
    m_noMatches->setObjectName(QStringLiteral("history.noMatches"));
    auto *noMatchesColumn = new QVBoxLayout(m_noMatches);
    noMatchesColumn->addStretch(1);
    noMatchesColumn->addWidget(
        new Stencil(QCoreApplication::translate("vm::GalleryView", "NO MATCHES"), 12, ColorRole::inkFaint), 0,
        Qt::AlignHCenter);
    noMatchesColumn->addStretch(1);
    m_grid = new HistoryGrid(m_thumbnails, this);
    m_body = new QStackedWidget(this);
    m_body->addWidget(m_empty);
    m_body->addWidget(m_noMatches);
    m_body->addWidget(m_grid);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    column->addWidget(new Hairline(Qt::Horizontal, ColorRole::line, this));
    column->addWidget(m_body, 1);

    connect(m_picker, &MediaTypePicker::picked, this, [this](HistoryMediaType type) { setMediaType(type); });
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) { setSearchText(text); });
    // The media type is read when the button is clicked, so one connection serves both types. The
    // selection is left alone if that section is already the current one.
    connect(empty->button(), &QPushButton::clicked, this, [this] {
        const WorkspaceSection target =
            m_mediaType == HistoryMediaType::images ? WorkspaceSection::studio : WorkspaceSection::video;
        if (m_session.selection() != target)
            m_session.setSelection(target);
    });
    connect(m_grid, &HistoryGrid::openRequested, this, [this](int index) { openItem(index); });
    connect(m_grid, &HistoryGrid::deleteRequested, this, [this](int index) { deleteItem(index); });
    // The lists belong to the session, so a record added or removed there reaches the screen
    // through these two signals.
    connect(&m_session.imageHistoryModel(), &ImageHistoryModel::changed, this, [this] { refresh(); });
    connect(&m_session.videoHistoryModel(), &VideoHistoryModel::changed, this, [this] { refresh(); });
    connect(&AppearanceController::shared(), &AppearanceController::schemeChanged, this,
            [this] { stylePlainField(m_search); });

    // Must come before refresh(): it changes the media type and the picker directly, without
    // redrawing the list. It runs only here, so a later change in the lists never switches the
    // type by itself.
    showVideosIfNoImages();
    refresh();
}

void GalleryView::setMediaType(HistoryMediaType type)
{
    if (type == m_mediaType)
        return;
    // Stored before the picker is updated, so if the picker reports the same type back, that call
    // returns at the check above.
    m_mediaType = type;
    m_picker->setValue(type);
    refresh();
    // The scroll position belonged to the other type's list, so the new one starts at the top.
    m_grid->verticalScrollBar()->setValue(0);
}

void GalleryView::setSearchText(const QString &text)
{
    if (text == m_searchText)
        return;
    // Stored before the field is touched, because setText emits textChanged at once and comes back
    // into this method. That nested call finds the text equal and returns, which leaves one
    // refresh per change.
    m_searchText = text;
    // When the change came from typing, the field already holds the text. Setting it again would
    // move the cursor to the end in the middle of an edit.
    if (m_search->text() != text)
        m_search->setText(text);
    refresh();
}

std::vector<GenerationRecord> GalleryView::filteredRecords() const
{
    // The qualified name is needed, as the plain one would find this member function instead of
    // the free one.
    return gallery::filteredRecords(m_session.history(), m_searchText);
}

std::vector<VideoGenerationRecord> GalleryView::filteredVideoRecords() const
{
    return gallery::filteredVideoRecords(m_session.videoHistory(), m_searchText);
}

void GalleryView::showVideosIfNoImages()
{
    // Images stay the choice when both lists are empty or both have records.
    if (m_session.history().empty() && !m_session.videoHistory().empty()) {
        m_mediaType = HistoryMediaType::videos;
        m_picker->setValue(m_mediaType);
    }
}

// Rebuilds the item list from scratch and fills exactly one of image and video in each item, which
// openItem and deleteItem rely on.
void GalleryView::refresh()
{
    std::vector<HistoryItem> items;
    // Tells a list with no records from a search that matched nothing, since both leave `items`
    // empty.
    bool wholeListEmpty = false;
    if (m_mediaType == HistoryMediaType::images) {
        wholeListEmpty = m_session.history().empty();
        const QDir folder(m_session.historyDirectory());
        // The loop runs over a filtered copy, so moving records out of it does not touch the
        // session's history.
        for (GenerationRecord &record : filteredRecords()) {
            // A name that would leave the history folder has no picture to show.
            const QString path =
                isPlainFileName(record.imageFilename) ? folder.filePath(record.imageFilename) : QString();
            items.push_back({std::move(record), std::nullopt, path});
        }
    } else {
        wholeListEmpty = m_session.videoHistory().empty();
        for (VideoGenerationRecord &record : filteredVideoRecords()) {
            // Copied before the record is moved into the item, because the move would leave the
            // record's own path unspecified.
            const QString path = record.videoPath;
            items.push_back({std::nullopt, std::move(record), path});
        }
    }
    // Counts the records that pass the search, not the whole history.
    m_title->setSubtitle(recordCountText(int(items.size())));
    // A static_cast, because the class has no Q_OBJECT macro and qobject_cast could not tell it
    // apart. The texts are set on each refresh, whichever page ends up showing.
    static_cast<EmptyGalleryView *>(m_empty)->show(m_mediaType);
    // The whole list is tested first, so an empty history shows the way to the workspace even
    // while a search is typed.
    if (wholeListEmpty)
        m_body->setCurrentWidget(m_empty);
    else if (items.empty())
        m_body->setCurrentWidget(m_noMatches);
    else
        m_body->setCurrentWidget(m_grid);
    // Done for an empty result too, so the grid does not hold on to items from the previous list
    // or search.
    m_grid->setItems(std::move(items));
}

void GalleryView::openItem(int index)
{
    const auto &items = m_grid->items();
    // An index outside the current items is ignored.
    if (index < 0 || index >= int(items.size()))
        return;
    // A copy, not a reference: if opening the record leads to a refresh, setItems replaces the
    // grid's items while this one is still in use.
    const HistoryItem item = items[std::size_t(index)];
    if (item.image)
        m_session.openRecord(*item.image);
    else
        m_session.openVideoRecord(*item.video);
}

void GalleryView::deleteItem(int index)
{
    const auto &items = m_grid->items();
    if (index < 0 || index >= int(items.size()))
        return;
    const HistoryItem &item = items[std::size_t(index)];
    if (item.image)
        requestDelete(*item.image);
    else
        requestVideoDelete(*item.video);
}

void GalleryView::requestDelete(const GenerationRecord &record)
{
    // Any open alert is closed before the new record is stored, so two never show together, and a
    // reset run during that close comes before the new value is set.
    if (QMessageBox *open = deleteAlert())
        open->close();
    m_pendingDeletion = record;
    // The confirm callback holds its own copy of the record, so it still deletes the right one if
    // the grid's items have been replaced while the alert was open.
    openDeleteConfirmation(
        this, QStringLiteral("history.deleteAlert"),
        {imageDeleteTitle(), imageDeleteMessage(record), tr("Delete")},
        [this, record] { m_session.deleteRecord(record); }, [this] { m_pendingDeletion.reset(); });
}

void GalleryView::requestVideoDelete(const VideoGenerationRecord &record)
{
    // Both kinds of alert share one object name, so this also closes an image alert that is still
    // open.
    if (QMessageBox *open = deleteAlert())
        open->close();
    m_pendingVideoDeletion = record;
    openDeleteConfirmation(
        this, QStringLiteral("history.deleteAlert"),
        {videoDeleteTitle(), videoDeleteMessage(record), tr("Delete")},
        [this, record] { m_session.deleteVideoRecord(record); }, [this] { m_pendingVideoDeletion.reset(); });
}

QMessageBox *GalleryView::deleteAlert() const
{
    // Finds the alert among this view's children by its name. A closed box can remain a child for
    // a while, so only a visible one counts.
    for (QMessageBox *box : findChildren<QMessageBox *>(QStringLiteral("history.deleteAlert")))
        if (box->isVisible())
            return box;
    return nullptr;
}

void GalleryView::paintEvent(QPaintEvent *)
{
    // The colour is looked up on each paint, so a repaint after a scheme change picks up the new
    // one.
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
}

} // namespace vm

#pragma once

// The History screen: the images and the videos the user has made, a search over their
// prompts, and for each one "Open" (back into the workspace that made it) and delete (after a
// confirmation). The screen keeps only view state; the lists and every action are the root
// model's.

#include "core/GenerationRecord.h"
#include "core/VideoTypes.h"
#include "screens/gallery/GalleryLogic.h"

#include <QWidget>

#include <optional>

class QLineEdit;
class QMessageBox;
class QStackedWidget;

namespace vm {

class ConsoleTitle;
class SessionModel;
class ThumbnailService;

namespace gallery {
class HistoryGrid;
class MediaTypePicker;
} // namespace gallery

class GalleryView : public QWidget {
    Q_OBJECT

public:
    // Uses the application's thumbnail service.
    explicit GalleryView(SessionModel &session, QWidget *parent = nullptr);
    GalleryView(SessionModel &session, ThumbnailService &thumbnails, QWidget *parent = nullptr);

    gallery::HistoryMediaType mediaType() const { return m_mediaType; }
    void setMediaType(gallery::HistoryMediaType type);
    const QString &searchText() const { return m_searchText; }
    void setSearchText(const QString &text);

    std::vector<GenerationRecord> filteredRecords() const;
    std::vector<VideoGenerationRecord> filteredVideoRecords() const;

    void requestDelete(const GenerationRecord &record);
    void requestVideoDelete(const VideoGenerationRecord &record);

    gallery::HistoryGrid *grid() const { return m_grid; }
    // The delete alert on screen, if any.
    QMessageBox *deleteAlert() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void showVideosIfNoImages();
    void refresh();
    void openItem(int index);
    void deleteItem(int index);

    SessionModel &m_session;
    ThumbnailService &m_thumbnails;
    gallery::HistoryMediaType m_mediaType = gallery::HistoryMediaType::images;
    QString m_searchText;
    std::optional<GenerationRecord> m_pendingDeletion;
    std::optional<VideoGenerationRecord> m_pendingVideoDeletion;

    ConsoleTitle *m_title;
    gallery::MediaTypePicker *m_picker;
    QLineEdit *m_search;
    QStackedWidget *m_body;
    QWidget *m_empty;
    QWidget *m_noMatches;
    gallery::HistoryGrid *m_grid;
};

} // namespace vm

#pragma once

// The History screen's grid of cards. Cards are drawn, not made of widgets, so a history of
// thousands opens at once: only the cards in view are painted, and only they (with a margin
// of one screen above and below) load and keep their thumbnails. A thumbnail is decoded
// scaled, off the GUI thread, by the shared thumbnail service; one that cannot be made (a file
// that is gone, or a name that would leave the history folder) keeps its spinner.

#include "core/GenerationRecord.h"
#include "core/VideoTypes.h"

#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMenu;
class QTimer;

namespace vm {

class ThumbnailService;

namespace gallery {

// One card: an image record with the path of its picture, or a video record.
struct HistoryItem {
    std::optional<GenerationRecord> image;
    std::optional<VideoGenerationRecord> video;
    QString picturePath; // empty: no picture can be shown (its spinner keeps turning)

    const QString &id() const { return image ? image->id : video->id; }
    const QString &prompt() const { return image ? image->prompt : video->prompt; }
};

class HistoryGridCanvas;

class HistoryGrid : public QScrollArea {
    Q_OBJECT

public:
    static constexpr int inset = 24;
    static constexpr int rowSpacing = 14;
    static constexpr int cardPadding = 12;
    static constexpr int itemSpacing = 8;

    explicit HistoryGrid(ThumbnailService &thumbnails, QWidget *parent = nullptr);
    ~HistoryGrid() override;

    void setItems(std::vector<HistoryItem> items);
    const std::vector<HistoryItem> &items() const;

    // Where a card lies in the canvas, its open button and its delete button; for tests.
    QRect cardRect(int index) const;
    QRect openButtonRect(int index) const;
    QRect deleteButtonRect(int index) const;
    QWidget *canvas() const;

    // The thumbnails the grid holds now and the bytes they take.
    int heldThumbnailCount() const;
    qint64 heldThumbnailBytes() const;
    // Cards whose thumbnail is on its way.
    int loadingThumbnailCount() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

signals:
    void openRequested(int index);
    void deleteRequested(int index);

private:
    HistoryGridCanvas *m_canvas;
};

} // namespace gallery
} // namespace vm

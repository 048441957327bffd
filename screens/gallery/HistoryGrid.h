#pragma once

// The History screen's grid of cards: a list view in icon mode over the shown records, whose
// delegate paints each card. The view gives what a person needs without a mouse: focus, a
// current card the arrow keys move, Return to open it, Delete to ask to delete it, the Menu
// key for its menu, and a list of named items for screen readers. Only the cards in view are
// painted, and only they (with a margin of one screen above and below) load and keep their
// thumbnails. A thumbnail is decoded scaled, off the GUI thread, by the shared thumbnail
// service; one that cannot be made (a file that is gone, no regular file, a name that would
// leave the history folder, a picture over the decoder's limit) reads "No preview" instead of
// a spinner that would never stop.

#include "core/GenerationRecord.h"
#include "core/VideoTypes.h"

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vm {

class ThumbnailService;

namespace gallery {

// One card: an image record with the path of its picture, or a video record.
struct HistoryItem {
    std::optional<GenerationRecord> image;
    std::optional<VideoGenerationRecord> video;
    QString picturePath; // empty: no picture can be shown ("No preview")

    const QString &id() const { return image ? image->id : video->id; }
    const QString &prompt() const { return image ? image->prompt : video->prompt; }
};

// The shown records as a list model: the prompt as the display text, the card's lines as its
// accessible description. A new list that only drops records removes their rows, so the view
// keeps its current card (the next one) after a deletion.
class HistoryItemModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    const std::vector<HistoryItem> &items() const { return m_items; }
    void setItems(std::vector<HistoryItem> items);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    std::vector<HistoryItem> m_items;
};

class HistoryCardDelegate;

class HistoryGrid : public QListView {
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

    // Where a card lies in the view, its open button and its delete button; for tests.
    QRect cardRect(int index) const;
    QRect openButtonRect(int index) const;
    QRect deleteButtonRect(int index) const;
    QWidget *canvas() const;

    // The thumbnails the grid holds now and the bytes they take.
    int heldThumbnailCount() const;
    qint64 heldThumbnailBytes() const;
    // Cards whose thumbnail is on its way.
    int loadingThumbnailCount() const;
    // Whether the card shows "No preview": its picture could not be made.
    bool showsNoPreview(int index) const;
    static QString noPreviewText();

    // What the delegate paints with: the width of a card now, and a card's picture (null
    // while it loads).
    int columnWidth() const { return m_columnWidth; }
    int columnCount() const { return m_columnCount; }
    QImage picture(const QString &id) const;
    // The card's thumbnail is settled: a picture, or "No preview".
    bool isSettled(const QString &id) const;
    int cardHeightOf(int row) const;
    // What a card writes, cut into the lines it shows at the column's width: laid out when the
    // card is first painted, and kept until the list or the width changes.
    struct CardTexts {
        QStringList prompt;
        QStringList date;
        QStringList size;
        QStringList qwen;
    };
    const CardTexts &cardTexts(int row) const;
    int spinnerAngle() const { return m_angle; }

signals:
    void openRequested(int index);
    void deleteRequested(int index);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Thumb {
        std::shared_ptr<QObject> requester;
        QString path;
        QImage picture;
        // No picture can be made (no file, not a regular file, too large, not decodable).
        bool unavailable = false;
    };

    void placeColumns();
    void measureCards();
    void refreshThumbnails();
    void request(int row, Thumb &thumb);
    void deliver(const QString &id, const QImage &image);
    void release(Thumb &thumb);
    QSize pictureSize(int row) const;
    QRect thumbnailRect(int row) const;
    void showMenu(int row, QPoint globalPosition);
    int rowOfID(const QString &id) const;
    // The rows of the model whose cells may reach into `area` (viewport coordinates), as
    // [first, end): whole lines of the grid.
    std::pair<int, int> rowsWithin(const QRect &area) const;

    ThumbnailService &m_service;
    HistoryItemModel *m_model;
    HistoryCardDelegate *m_delegate;
    QHash<QString, Thumb> m_thumbs;
    QTimer m_spinner{this};
    int m_angle = 0;
    std::vector<int> m_cardHeights;            // per row of the model: its card's height
    mutable QHash<QString, CardTexts> m_texts; // per record shown: its card's lines
    int m_columnWidth = 220;
    int m_columnCount = 1;
    int m_pressed = -1;
    bool m_pressedOnTrash = false;
};

} // namespace gallery
} // namespace vm

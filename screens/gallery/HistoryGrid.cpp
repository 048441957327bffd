/*
 * Shows a history of images and videos as a scrolling grid of cards: a list model holds the
 * records, a delegate paints them, and the view keeps geometry, pictures and input. New records
 * enter through HistoryGrid::setItems, which updates the model and then sets columns, card heights
 * and cell layout in that order, since each step reads the one before. Pictures are requested for
 * cards near the viewport and come back by record id, so the list may change meanwhile. Painting
 * and hit tests share cardLayout, which keeps buttons where they are drawn. Opening and deleting
 * leave the grid as signals with a row.
 */
#include "screens/gallery/HistoryGrid.h"

#include "design/FocusRing.h"
#include "design/Icons.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "screens/gallery/GalleryLogic.h"
#include "workspace/ThumbnailService.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace vm::gallery {

namespace {

// cardHeight, cardTexts and paintCard all take the prompt's font from here. If one of them used
// another, the wrapped lines would no longer fit the space reserved for them.
QFont promptFont()
{
    return Typography::system(13, QFont::Medium);
}
QFont actionFont()
{
    return Typography::system(12);
}

constexpr int trashSize = 14;
constexpr int spinnerSize = 18;

// The text cut to at most `limit` lines at `width`, the last one shown ending in "…" when
// the text goes on.
QStringList wrappedLines(const QString &text, const QFont &font, qreal width, int limit)
{
    // One character is replaced by one character, so the positions the layout reports also index
    // flat, and line breaks in the text do not use up the few lines allowed.
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width has to be set before textLength is read, since it decides how many characters
        // the line takes.
        line.setLineWidth(width);
        // The last allowed line takes the whole remaining text and elides it, which leaves text
        // that fits unchanged. With a limit of 2 the first line is wrapped, and the second,
        // reached when lines holds 1, gets everything left.
        if (lines.size() == limit - 1) {
            const QString rest = flat.mid(line.textStart());
            lines << QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
            break;
        }
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

// The picture scaled to cover `size` and cut to it, centred.
QImage coverScaled(const QImage &image, QSize size)
{
    if (image.isNull() || size.isEmpty())
        return {};
    // Expanding fills both sides and overshoots one of them. A 400x200 picture for a 100x100 frame
    // becomes 200x100, and the cut then starts at x = 50.
    QImage scaled = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QPoint origin((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2);
    return scaled.copy(QRect(origin, size)).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// An item must hold an image or a video: the video is read whenever the image is absent. createdAt
// relies on the same rule.
QString sizeLine(const HistoryItem &item)
{
    return item.image ? imageSizeText(*item.image) : videoSizeText(*item.video);
}

Timestamp createdAt(const HistoryItem &item)
{
    return item.image ? item.image->createdAt : item.video->createdAt;
}

// The geometry of one card's parts, from its rectangle.
struct CardLayout {
    // All the rectangles share the coordinates of the card passed to cardLayout, which are the
    // viewport's for both painting and hit tests.
    QRect card;
    QRect thumbnail;
    // Where the label is drawn. A click elsewhere on the card, outside the trash area, opens the
    // item too.
    QRect open;
    QRect trash;
    qreal textTop = 0; // the prompt's first line
};

// A video keeps its own shape, so a content width of 200 at an aspect of 2 gives a height of 100.
// An image gets a square frame, and coverScaled cuts off what does not fit.
int thumbnailHeight(const HistoryItem &item, int contentWidth)
{
    if (item.video)
        return int(std::round(contentWidth / videoAspect(*item.video)));
    return contentWidth;
}

// Tall enough for both the icon's button and the label, whichever needs more in the current font.
int actionHeight()
{
    return std::max(trashSize + 4, int(std::ceil(QFontMetricsF(actionFont()).height())));
}

// The size line wraps rather than hide the end of a long seed.
int sizeLineCount(const HistoryItem &item, int contentWidth)
{
    // Font, width and limit are those cardTexts uses for the size line, so the height reserved
    // matches the lines painted.
    return int(wrappedLines(sizeLine(item), Typography::readout(10), contentWidth, 2).size());
}

// Adds up the parts in the order paintCard draws them, with the same fonts, gaps and rounding. A
// part added or resized in one place needs the same change in the other, or the text runs into the
// action row.
int cardHeight(const HistoryItem &item, int columnWidth)
{
    const int content = columnWidth - 2 * HistoryGrid::cardPadding;
    const QFontMetricsF prompt(promptFont());
    const QFontMetricsF readout(Typography::readout(10));
    const QFontMetricsF caption(Typography::caption());
    int height = HistoryGrid::cardPadding + thumbnailHeight(item, content);
    // Two prompt lines are reserved even for a short prompt, so the date does not move up when the
    // prompt takes one line.
    height += HistoryGrid::itemSpacing + int(std::ceil(2 * prompt.lineSpacing()));
    height += HistoryGrid::itemSpacing + int(std::ceil(readout.height()));
    height += HistoryGrid::itemSpacing + sizeLineCount(item, content) * int(std::ceil(readout.height()));
    if (item.image && item.image->qwenMetadata)
        height += HistoryGrid::itemSpacing + int(std::ceil(caption.height()));
    height += HistoryGrid::itemSpacing + actionHeight() + HistoryGrid::cardPadding;
    return height;
}

CardLayout cardLayout(const HistoryItem &item, QRect card)
{
    CardLayout layout;
    layout.card = card;
    const int content = card.width() - 2 * HistoryGrid::cardPadding;
    layout.thumbnail = {card.x() + HistoryGrid::cardPadding, card.y() + HistoryGrid::cardPadding, content,
                        thumbnailHeight(item, content)};
    // The action row hangs from the card's bottom rather than following the text. Cards are
    // stretched to the tallest of their row, and the spare height falls above the buttons, which
    // therefore line up across the row. The + 1 is there because QRect::bottom is the last pixel
    // inside: 299 for a card at 0 with height 300.
    const QRect row(card.x() + HistoryGrid::cardPadding,
                    card.bottom() + 1 - HistoryGrid::cardPadding - actionHeight(), content, actionHeight());
    const int openWidth =
        int(std::ceil(QFontMetricsF(actionFont())
                          .horizontalAdvance(QCoreApplication::translate("vm::HistoryGrid", "Open"))));
    layout.open = {row.x(), row.y(), openWidth + 8, row.height()};
    layout.trash = {row.right() + 1 - trashSize - 4, row.y(), trashSize + 4, row.height()};
    layout.textTop = layout.thumbnail.bottom() + 1 + HistoryGrid::itemSpacing;
    return layout;
}

} // namespace

// ---- HistoryItemModel ---------------------------------------------------------------------

void HistoryItemModel::setItems(std::vector<HistoryItem> items)
{
    // Only records gone, the rest in the same order: remove their rows one by one.
    std::vector<int> gone;
    // Walks the old list while kept points at the next new record to be found. Going from A B C D
    // to A C, A and C match, rows 1 and 3 are noted as gone, and kept ends at 2, the size of the
    // new list.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (kept < items.size() && items[kept].id() == m_items[i].id())
            ++kept;
        else
            gone.push_back(int(i));
    }
    // When kept reaches the end, every new record was found in the old order. An added or moved
    // record stops it short and leads to the reset below, as does a list from which nothing is
    // gone.
    if (kept == items.size() && !gone.empty()) {
        // Neighbours go together: a search that keeps one card in eight is a few removals.
        for (auto it = gone.rbegin(); it != gone.rend();) {
            // Runs from the back, so that an erase does not shift the rows still to be removed.
            // With rows 2, 3, 4 and 7 gone, 7 goes first and then 2 to 4 as one block.
            const int last = *it;
            int first = last;
            while (++it != gone.rend() && *it == first - 1)
                first = *it;
            beginRemoveRows({}, first, last);
            m_items.erase(m_items.begin() + first, m_items.begin() + last + 1);
            endRemoveRows();
        }
        // The remaining records may carry new values (a picture path, a renamed prompt).
        m_items = std::move(items);
        // An empty list has no last row to name, and its removals were already announced.
        if (!m_items.empty())
            emit dataChanged(index(0), index(int(m_items.size()) - 1));
        return;
    }
    // A reset makes the view lose its current index, which HistoryGrid::setItems then restores
    // from the record's id.
    beginResetModel();
    m_items = std::move(items);
    endResetModel();
}

int HistoryItemModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is itself a card, and cards have no children.
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant HistoryItemModel::data(const QModelIndex &index, int role) const
{
    // Turns away invalid and out-of-range indexes before the row is used as a subscript.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const HistoryItem &item = m_items[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return item.prompt();
    case Qt::AccessibleDescriptionRole: {
        QStringList parts;
        // The picture of a video card is read as what it is.
        if (item.video)
            parts << tr("Video preview");
        parts << dateText(createdAt(item)) << sizeLine(item);
        if (item.image && item.image->qwenMetadata)
            parts << qwenLine(*item.image);
        return parts.join(QStringLiteral(", "));
    }
    default:
        return {};
    }
}

// ---- HistoryCardDelegate ------------------------------------------------------------------

// Paints one card in its cell. A cell is the card and the gaps that follow it (14 to the right
// and below), plus the grid's inset above the first row and below the last.
class HistoryCardDelegate : public QStyledItemDelegate {
public:
    explicit HistoryCardDelegate(HistoryGrid *grid) : QStyledItemDelegate(grid), m_grid(grid) {}

    // The card's rectangle inside a cell of the grid.
    QRect cardRect(const QRect &cell, int row) const
    {
        // In the first line the inset lies inside the cell, above the card, so the card starts
        // lower than its cell. sizeHint adds the same inset to the height.
        const int top = row < m_grid->columnCount() ? HistoryGrid::inset : 0;
        return {cell.x(), cell.y() + top, m_grid->columnWidth(), rowCardHeight(row)};
    }

    int rowCardHeight(int row) const { return m_grid->cardHeightOf(row); }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const int row = index.row();
        const int columns = m_grid->columnCount();
        const int count = int(m_grid->items().size());
        int height = rowCardHeight(row) + HistoryGrid::rowSpacing;
        if (row < columns)
            height += HistoryGrid::inset;
        // The division finds the first row of the last line: with 8 cards in 3 columns, 7 / 3 * 3
        // is 6, so rows 6 and 7 qualify. Their gap below is replaced by the inset, and a grid of
        // one line comes to inset, card, inset. The column count must be at least 1.
        if (row >= (count - 1) / columns * columns)
            height += HistoryGrid::inset - HistoryGrid::rowSpacing;
        return {m_grid->columnWidth() + int(columnSpacing), height};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const HistoryItem &item = m_grid->items()[std::size_t(index.row())];
        const CardLayout layout = cardLayout(item, cardRect(option.rect, index.row()));
        // The view paints its cells with one painter, so pen, font and hints must not leak into
        // the next card.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        paintCard(*painter, item, m_grid->cardTexts(index.row()), layout);
        // No selection look: the card the keyboard is on carries the focus ring.
        if ((option.state & QStyle::State_HasFocus) && m_grid->hasFocus())
            FocusRing::paint(*painter, QRectF(layout.card), 0);
        painter->restore();
    }

private:
    void paintCard(QPainter &painter, const HistoryItem &item, const HistoryGrid::CardTexts &texts,
                   const CardLayout &layout) const
    {
        const QRect card = layout.card;
        painter.fillRect(card, Palette::color(ColorRole::panel));
        painter.setPen(QPen(Palette::color(ColorRole::line), 1));
        painter.setBrush(Qt::NoBrush);
        // The half pixel puts the one-pixel pen on pixel centres inside the card. On whole
        // coordinates antialiasing would smear it over two pixels.
        painter.drawRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5));

        const QRect thumb = layout.thumbnail;
        painter.fillRect(thumb, Palette::color(ColorRole::well));
        const QImage picture = m_grid->picture(item.id());
        // Three states follow: a picture is drawn, a settled card without one says so in words,
        // and any other card shows the spinner.
        const bool noPreview = picture.isNull() && m_grid->isSettled(item.id());
        if (!picture.isNull()) {
            // The picture is sized in device pixels while the frame is in logical ones, so drawing
            // it into the rectangle keeps full sharpness on dense screens.
            painter.drawImage(QRectF(thumb), picture);
        } else if (noPreview) {
            painter.setFont(Typography::caption());
            painter.setPen(Palette::color(ColorRole::inkSecondary));
            painter.drawText(thumb, Qt::AlignCenter, HistoryGrid::noPreviewText());
        } else {
            const QRectF ring = QRectF(thumb.center() - QPointF(spinnerSize / 2.0, spinnerSize / 2.0),
                                       QSizeF(spinnerSize, spinnerSize))
                                    .adjusted(1, 1, -1, -1);
            painter.setPen(QPen(Palette::color(ColorRole::inkSecondary), 2, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arcs in sixteenths of a degree, counterclockwise, hence the factor and the
            // minus sign that makes the ring turn clockwise. Three quarters of the circle are
            // drawn.
            painter.drawArc(ring, -m_grid->spinnerAngle() * 16, 270 * 16);
        }
        // The play symbol also stands over a picture still loading, but not over the words shown
        // when there is none, as both are centred in the frame.
        if (item.video && !noPreview) {
            QColor white(Qt::white);
            white.setAlphaF(0.85f);
            Icons::paint(painter, QStringLiteral("play.circle"), QRectF(thumb), 28, white);
        }
        painter.setPen(QPen(Palette::color(ColorRole::line), 1));
        painter.setBrush(Qt::NoBrush);
        // Drawn after the picture, which would otherwise cover the frame's line.
        painter.drawRect(QRectF(thumb).adjusted(0.5, 0.5, -0.5, -0.5));

        const int x = thumb.x();
        qreal y = layout.textTop;
        const QFont prompt = promptFont();
        const QFontMetricsF promptMetrics(prompt);
        painter.setFont(prompt);
        painter.setPen(Palette::color(ColorRole::ink));
        qreal lineY = y;
        for (const QString &line : texts.prompt) {
            // drawText takes the baseline at this point, so the ascent is added to the top of the
            // line.
            painter.drawText(QPointF(x, lineY + promptMetrics.ascent()), line);
            lineY += promptMetrics.lineSpacing();
        }
        // Moves on by two full lines however many were drawn, the same amount cardHeight reserved.
        // The loop above advances its own lineY for this reason.
        y += std::ceil(2 * promptMetrics.lineSpacing()) + HistoryGrid::itemSpacing;

        // Captures y by reference: each call starts where the last one ended and leaves one gap
        // below its lines, so the order of the calls is the order on the card.
        auto drawLines = [&](const QStringList &lines, const QFont &font, ColorRole role) {
            const QFontMetricsF metrics(font);
            painter.setFont(font);
            painter.setPen(Palette::color(role));
            for (const QString &line : lines) {
                painter.drawText(QPointF(x, y + metrics.ascent()), line);
                y += std::ceil(metrics.height());
            }
            y += HistoryGrid::itemSpacing;
        };
        const QFont readout = Typography::readout(10);
        drawLines(texts.date, readout, ColorRole::inkMuted);
        drawLines(texts.size, readout, ColorRole::inkFaint);
        if (item.image && item.image->qwenMetadata)
            drawLines(texts.qwen, Typography::caption(), ColorRole::inkSecondary);

        painter.setFont(actionFont());
        painter.setPen(Palette::color(ColorRole::inkSecondary));
        painter.drawText(layout.open, Qt::AlignLeft | Qt::AlignVCenter, tr("Open"));
        Icons::paint(painter, QStringLiteral("trash"), QRectF(layout.trash), trashSize,
                     Palette::color(ColorRole::red));
    }

    HistoryGrid *m_grid;
};

// ---- HistoryGrid --------------------------------------------------------------------------

HistoryGrid::HistoryGrid(ThumbnailService &thumbnails, QWidget *parent)
    : QListView(parent), m_service(thumbnails), m_model(new HistoryItemModel(this)),
      m_delegate(new HistoryCardDelegate(this))
{
    setObjectName(QStringLiteral("history.grid"));
    setAccessibleName(tr("History"));
    setViewMode(QListView::IconMode);
    // Icon mode by default lets items be moved about freely; the static movement and the disabled
    // dragging keep each card in its cell.
    setMovement(QListView::Static);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    // Cell heights differ, as the first and last lines carry the inset and each line is as tall as
    // its tallest card. Uniform sizes would let the view apply one cell's size to all.
    setUniformItemSizes(false);
    // The gaps are part of the cells that sizeHint returns, so spacing from the view would come on
    // top and break the count of columns.
    setSpacing(0);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionRectVisible(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setObjectName(QStringLiteral("history.grid.canvas"));
    // The paper behind the cards is painted with the scheme of the moment; the margins that
    // centre the grid show the screen's paper.
    viewport()->setAutoFillBackground(false);
    setModel(m_model);
    setItemDelegate(m_delegate);
    verticalScrollBar()->setSingleStep(40);

    m_spinner.setObjectName(QStringLiteral("history.spinner"));
    m_spinner.setInterval(80);
    // Each tick turns the ring by 30 degrees, a full turn in 12 ticks or 960 ms, and repaints just
    // the visible frames still waiting. The timer stops itself when none is left, and
    // refreshThumbnails starts it again.
    connect(&m_spinner, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        bool waiting = false;
        const QRect shown = viewport()->rect();
        const auto [first, end] = rowsWithin(shown);
        for (int row = first; row < end; ++row) {
            const QRect thumb = thumbnailRect(row);
            if (!thumb.intersects(shown) || isSettled(m_model->items()[std::size_t(row)].id()))
                continue;
            waiting = true;
            viewport()->update(thumb);
        }
        if (!waiting)
            m_spinner.stop();
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { refreshThumbnails(); });
}

HistoryGrid::~HistoryGrid()
{
    // Pending requests are cancelled while the requesters that identify them still exist.
    for (Thumb &thumb : m_thumbs)
        release(thumb);
}

void HistoryGrid::setItems(std::vector<HistoryItem> items)
{
    // Pictures of cards that stay are kept; the others are let go.
    QHash<QString, QString> paths;
    for (const HistoryItem &item : items)
        paths.insert(item.id(), item.picturePath);
    for (auto it = m_thumbs.begin(); it != m_thumbs.end();) {
        const auto found = paths.constFind(it.key());
        // An entry stays if its record is still listed with the same file. A card without a path
        // has an empty one stored, so when it gains a path the entry goes, and with it the mark
        // that no preview can be had.
        if (found != paths.constEnd() && *found == it->path) {
            ++it;
            continue;
        }
        release(*it);
        it = m_thumbs.erase(it);
    }
    // The id is noted before the model changes, since the row may then belong to another record or
    // the index may be gone.
    const QString current =
        currentIndex().isValid() ? m_model->items()[std::size_t(currentIndex().row())].id() : QString();
    // A record may return with the same id but a new prompt, so texts cut for the old list cannot
    // be reused.
    m_texts.clear();
    m_model->setItems(std::move(items));
    placeColumns();
    // placeColumns measures only when the columns or margins changed, while new records need new
    // heights in any case. The layout that follows reads these heights through sizeHint, and
    // refreshThumbnails needs its finished cell positions.
    measureCards();
    doItemsLayout();
    // The keyboard stays on the card it was on, or on the first.
    const int row = rowOfID(current);
    // After plain removals the view usually still has a current card and is left alone. After a
    // reset the old record is looked up again; if it is gone, the row is -1, which is raised to 0.
    if (m_model->rowCount() > 0 && !currentIndex().isValid())
        setCurrentIndex(m_model->index(std::max(row, 0)));
    refreshThumbnails();
}

const std::vector<HistoryItem> &HistoryGrid::items() const
{
    return m_model->items();
}

// The result is in viewport coordinates and shifts as the grid scrolls, so it should not be kept.
// The index must be an existing row.
QRect HistoryGrid::cardRect(int index) const
{
    const QModelIndex at = m_model->index(index);
    return m_delegate->cardRect(visualRect(at), index);
}

QRect HistoryGrid::openButtonRect(int index) const
{
    return cardLayout(items().at(std::size_t(index)), cardRect(index)).open;
}

QRect HistoryGrid::deleteButtonRect(int index) const
{
    return cardLayout(items().at(std::size_t(index)), cardRect(index)).trash;
}

QRect HistoryGrid::thumbnailRect(int row) const
{
    return cardLayout(items()[std::size_t(row)], cardRect(row)).thumbnail;
}

QWidget *HistoryGrid::canvas() const
{
    return viewport();
}

QImage HistoryGrid::picture(const QString &id) const
{
    const auto found = m_thumbs.constFind(id);
    return found == m_thumbs.constEnd() ? QImage() : found->picture;
}

int HistoryGrid::heldThumbnailCount() const
{
    int count = 0;
    for (const Thumb &thumb : m_thumbs)
        count += thumb.picture.isNull() ? 0 : 1;
    return count;
}

qint64 HistoryGrid::heldThumbnailBytes() const
{
    qint64 bytes = 0;
    for (const Thumb &thumb : m_thumbs)
        bytes += thumb.picture.sizeInBytes();
    return bytes;
}

// Settled means that a picture is there or that none can be had. An id without an entry, such as a
// card far from the view, is not settled.
bool HistoryGrid::isSettled(const QString &id) const
{
    const auto found = m_thumbs.constFind(id);
    return found != m_thumbs.constEnd() && (!found->picture.isNull() || found->unavailable);
}

bool HistoryGrid::showsNoPreview(int index) const
{
    if (index < 0 || index >= m_model->rowCount())
        return false;
    const QString &id = m_model->items()[std::size_t(index)].id();
    return picture(id).isNull() && isSettled(id);
}

QString HistoryGrid::noPreviewText()
{
    return tr("No preview");
}

int HistoryGrid::loadingThumbnailCount() const
{
    int count = 0;
    // A requester stays in place after its picture has arrived, so its presence alone does not
    // mean loading; the service has to be asked.
    for (const Thumb &thumb : m_thumbs)
        count += thumb.requester && m_service.isLoading(thumb.requester.get()) ? 1 : 0;
    return count;
}

int HistoryGrid::rowOfID(const QString &id) const
{
    const auto &list = items();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id() == id)
            return int(i);
    return -1;
}

// The columns share the width: as many as fit at least 220 wide, 14 apart, each at most 320,
// the grid centred with at least 24 on either side. The viewport's margins centre it; the
// cells carry the gaps, so the viewport holds exactly the columns' cells.
void HistoryGrid::placeColumns()
{
    // Adding the margins back gives the full width whatever an earlier call set, so repeated calls
    // reach the same result instead of shrinking the grid.
    const QMargins margins = viewportMargins();
    const int total = viewport()->width() + margins.left() + margins.right();
    const GridColumns columns = gridColumns(std::max(0, total - 2 * inset));
    // Whole pixels per column; the lost fractions go to the margins. With a total of 1000, an
    // inset of 24, gaps of 14 and 4 columns of 227.5, the width is 227 and the grid 950. The left
    // margin is 25, the viewport 965 and the right margin 10.
    const int columnWidth = int(std::floor(columns.width));
    const int gridWidth = columns.count * columnWidth + (columns.count - 1) * int(columnSpacing);
    const int left = std::max(inset, (total - gridWidth) / 2);
    // One spare pixel: a row ends where the next cell would pass the viewport's last pixel.
    const int cells = gridWidth + int(columnSpacing) + 1;
    const int right = std::max(0, total - left - cells);
    const bool changed = columnWidth != m_columnWidth || columns.count != m_columnCount ||
                         margins != QMargins(left, 0, right, 0);
    // The fields are stored before the margins are set, because new margins resize the viewport
    // and can lead back here through resizeEvent. That inner call then finds nothing changed and
    // ends.
    m_columnWidth = columnWidth;
    m_columnCount = columns.count;
    if (margins != QMargins(left, 0, right, 0))
        setViewportMargins(left, 0, right, 0);
    if (changed) {
        // The cached texts were wrapped for the old column width. The cell layout is put off
        // rather than run here, as this may be in the middle of a resize; setItems and showEvent
        // run it themselves.
        m_texts.clear();
        measureCards();
        scheduleDelayedItemsLayout();
    }
}

// Every card of a row is as tall as the row's tallest; measured once per list and width, as
// the layout and every scroll ask for it.
void HistoryGrid::measureCards()
{
    const auto &list = items();
    m_cardHeights.assign(list.size(), 0);
    for (std::size_t first = 0; first < list.size(); first += std::size_t(m_columnCount)) {
        // The last line may be short and is measured over the cards it has. Heights of 300, 320
        // and 310 in one line all become 320.
        const std::size_t end = std::min(list.size(), first + std::size_t(m_columnCount));
        int height = 0;
        for (std::size_t i = first; i < end; ++i)
            height = std::max(height, cardHeight(list[i], m_columnWidth));
        std::fill(m_cardHeights.begin() + std::ptrdiff_t(first), m_cardHeights.begin() + std::ptrdiff_t(end),
                  height);
    }
}

int HistoryGrid::cardHeightOf(int row) const
{
    // The view may ask for a row while the model already has new records and the heights are not
    // yet measured, so an unknown row yields 0 instead of a read past the end.
    return row >= 0 && row < int(m_cardHeights.size()) ? m_cardHeights[std::size_t(row)] : 0;
}

const HistoryGrid::CardTexts &HistoryGrid::cardTexts(int row) const
{
    const HistoryItem &item = items()[std::size_t(row)];
    // Wrapping is done once per card and kept by id until setItems or a change of columns clears
    // the cache. The returned reference lasts only until the next insertion or clearing, so use it
    // at once.
    const auto found = m_texts.constFind(item.id());
    if (found != m_texts.constEnd())
        return *found;
    const int width = m_columnWidth - 2 * cardPadding;
    const QFont readout = Typography::readout(10);
    CardTexts texts;
    texts.prompt = wrappedLines(item.prompt(), promptFont(), width, 2);
    texts.date = wrappedLines(dateText(createdAt(item)), readout, width, 1);
    texts.size = wrappedLines(sizeLine(item), readout, width, 2);
    if (item.image && item.image->qwenMetadata)
        texts.qwen = wrappedLines(qwenLine(*item.image), Typography::caption(), width, 1);
    return *m_texts.insert(item.id(), std::move(texts));
}

// The cells lie in lines of columnCount(), each line below the one before: a search over the
// lines' first cells finds those that reach into `area`, whatever the length of the history.
std::pair<int, int> HistoryGrid::rowsWithin(const QRect &area) const
{
    const int count = m_model->rowCount();
    const int columns = std::max(1, m_columnCount);
    // Rounded up, so a partly filled line counts: 8 cards in 3 columns make 3 lines. An empty
    // history makes none, and the result is then 0 and 0.
    const int lines = (count + columns - 1) / columns;
    // The first cell stands for its whole line, since cells of one line share their top and
    // height. This holds as long as measureCards levels each line.
    auto lineRect = [&](int line) { return visualRect(m_model->index(line * columns)); };
    // The first line whose cells end below the area's top, and the first after it that starts
    // below the area's bottom.
    int low = 0;
    int high = lines;
    while (low < high) {
        const int middle = (low + high) / 2;
        if (lineRect(middle).bottom() < area.top())
            low = middle + 1;
        else
            high = middle;
    }
    const int firstLine = low;
    // The second search starts from the line just found, as the end cannot lie before it.
    high = lines;
    while (low < high) {
        const int middle = (low + high) / 2;
        if (lineRect(middle).top() <= area.bottom())
            low = middle + 1;
        else
            high = middle;
    }
    // A half-open range of rows, cut to the number of cards. With 8 cards in 3 columns and an area
    // touching the last two lines, it is 3 to 8, not 9. If no line reaches the area, both values
    // are equal.
    return {std::min(count, firstLine * columns), std::min(count, low * columns)};
}

void HistoryGrid::paintEvent(QPaintEvent *event)
{
    // The temporary painter ends with this statement, before the base class opens its own on the
    // same viewport; two may not be active on it at once.
    QPainter(viewport()).fillRect(event->rect(), Palette::color(ColorRole::paper));
    QListView::paintEvent(event);
}

void HistoryGrid::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    placeColumns();
    refreshThumbnails();
}

void HistoryGrid::showEvent(QShowEvent *event)
{
    QListView::showEvent(event);
    placeColumns();
    // Thumbnails were skipped while the grid was hidden, so they are caught up here, and choosing
    // them needs final cell positions rather than a layout still pending.
    doItemsLayout();
    refreshThumbnails();
}

void HistoryGrid::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    // Comes after the base call, which moves the contents; before it the cells would still report
    // their old positions.
    refreshThumbnails();
}

QSize HistoryGrid::pictureSize(int row) const
{
    // In device pixels: a frame 200 wide at a ratio of 1.5 needs a picture 300 wide.
    return (QSizeF(thumbnailRect(row).size()) * devicePixelRatioF()).toSize();
}

// Loads the pictures of the cards in view and a screen around, and lets the others go.
void HistoryGrid::refreshThumbnails()
{
    // Nothing is loaded for a grid that is not on screen yet: its size is not final.
    if (!isVisible())
        return;
    const QRect shown = viewport()->rect();
    // One viewport height more above and below: for a viewport 800 high the window runs from -800
    // to 1600, so nearby cards can be ready before they scroll in.
    const QRect window = shown.adjusted(0, -shown.height(), 0, shown.height());
    QHash<QString, bool> wanted;
    bool waiting = false;
    const auto &list = items();
    const auto [first, end] = rowsWithin(window);
    for (int row = first; row < end; ++row) {
        const QRect card = cardRect(row);
        // rowsWithin goes by cells, which include gaps and insets, so a cell may reach into the
        // window while its card does not.
        if (!card.intersects(window))
            continue;
        const HistoryItem &item = list[std::size_t(row)];
        wanted.insert(item.id(), true);
        auto found = m_thumbs.find(item.id());
        if (found == m_thumbs.end())
            found = m_thumbs.insert(item.id(), Thumb{});
        Thumb &thumb = *found;
        const QSize size = pictureSize(row);
        // The frame changes with the column width or the screen's pixel ratio. The picture is cut
        // down only if it is large enough on both sides; one short side is enough to ask for the
        // file again.
        if (!thumb.picture.isNull() && thumb.picture.size() != size) {
            // A smaller card reuses its picture; a larger one decodes the file again rather
            // than show an enlarged, blurred copy meanwhile kept on screen.
            if (thumb.picture.width() >= size.width() && thumb.picture.height() >= size.height())
                thumb.picture = coverScaled(thumb.picture, size);
            else if (!item.picturePath.isEmpty())
                request(row, thumb);
        }
        thumb.unavailable = thumb.unavailable || item.picturePath.isEmpty();
        // A requester marks a card already asked for, so scrolling does not ask again, and a file
        // that failed is not tried on every pass.
        if (!thumb.requester && thumb.picture.isNull() && !thumb.unavailable)
            request(row, thumb);
        // Cards waiting outside the visible part do not start the spinner, as nobody would see it
        // turn.
        if (thumb.picture.isNull() && !thumb.unavailable && card.intersects(shown))
            waiting = true;
    }
    // Entries outside the window lose their pending request and their picture, so memory follows
    // the size of the view and not the length of the history.
    for (auto it = m_thumbs.begin(); it != m_thumbs.end();) {
        if (wanted.contains(it.key())) {
            ++it;
            continue;
        }
        release(*it);
        it = m_thumbs.erase(it);
    }
    // Starting a running timer would restart its interval, and steady scrolling could then hold
    // back every tick.
    if (waiting && !m_spinner.isActive())
        m_spinner.start();
}

void HistoryGrid::request(int row, Thumb &thumb)
{
    const HistoryItem &item = items()[std::size_t(row)];
    // Cancels an earlier request for this card but leaves its picture, which stays on screen until
    // the new one arrives.
    release(thumb);
    thumb.requester = std::make_shared<QObject>();
    thumb.path = item.picturePath;
    // Twice the frame, so the cut to the card's shape never enlarges the picture.
    const QSize bound = pictureSize(row) * 2;
    // The answer may come after rows have moved or the grid is gone, so the callback carries the
    // id and a guarded pointer instead of a row and this.
    const QString id = item.id();
    QPointer<HistoryGrid> self(this);
    m_service.request(thumb.requester.get(), item.picturePath,
                      item.video ? ThumbnailKind::video : ThumbnailKind::image, bound,
                      [self, id](const QImage &image) {
                          if (self)
                              self->deliver(id, image);
                      });
}

// The record may have been removed or scrolled away since the request, in which case the picture
// is dropped. The cut uses the frame's present size, not the one at the time of the request. A
// failed load marks the card only if it has no earlier picture to go on showing.
void HistoryGrid::deliver(const QString &id, const QImage &image)
{
    const int row = rowOfID(id);
    auto found = m_thumbs.find(id);
    if (row < 0 || found == m_thumbs.end())
        return;
    // A picture that cannot be made now never will: the card says so instead of spinning.
    if (image.isNull())
        found->unavailable = found->picture.isNull();
    else
        found->picture = coverScaled(image, pictureSize(row));
    viewport()->update(thumbnailRect(row));
}

void HistoryGrid::release(Thumb &thumb)
{
    // The requester must still exist when the request is cancelled, so it is reset afterwards. A
    // card that never asked is left as it is.
    if (thumb.requester)
        m_service.cancel(thumb.requester.get());
    thumb.requester.reset();
}

void HistoryGrid::focusInEvent(QFocusEvent *event)
{
    // Tab lands on a card, never on nothing.
    if (!currentIndex().isValid() && m_model->rowCount() > 0)
        setCurrentIndex(m_model->index(0));
    QListView::focusInEvent(event);
}

void HistoryGrid::keyPressEvent(QKeyEvent *event)
{
    const QModelIndex current = currentIndex();
    if (current.isValid()) {
        // Keys handled here return without reaching the base class, which would give Enter and
        // Space meanings of its own. The rest, such as the arrows, fall through to it for moving
        // between cards.
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            emit openRequested(current.row());
            return;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            emit deleteRequested(current.row());
            return;
        case Qt::Key_Menu:
            showMenu(current.row(), viewport()->mapToGlobal(cardRect(current.row()).center()));
            return;
        default:
            break;
        }
    }
    QListView::keyPressEvent(event);
}

void HistoryGrid::mousePressEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    const QModelIndex at = indexAt(point);
    // A cell includes the gap beside and below its card, so a valid index is not enough to say the
    // card was hit.
    const bool onCard = at.isValid() && cardRect(at.row()).contains(point);
    // Remembers the row for the release, or -1 for another button or a press outside the cards.
    // The base class is not called, so its own selection and drag handling stay out of the click.
    m_pressed = event->button() == Qt::LeftButton && onCard ? at.row() : -1;
    m_pressedOnTrash = m_pressed >= 0 && deleteButtonRect(m_pressed).contains(point);
    if (onCard)
        setCurrentIndex(at);
}

void HistoryGrid::mouseReleaseEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    const QModelIndex at = indexAt(point);
    // Cleared before any of the returns below, so a press counts for one release at most. A stored
    // -1 never equals a valid row.
    const int pressed = std::exchange(m_pressed, -1);
    if (event->button() != Qt::LeftButton || !at.isValid() || at.row() != pressed ||
        !cardRect(at.row()).contains(point))
        return;
    const bool onTrash = deleteButtonRect(at.row()).contains(point);
    // Press and release must agree about the trash area. Pressing on it and sliding off does
    // nothing, and so does pressing elsewhere on the card and ending on it, which prevents an
    // accidental delete.
    if (onTrash != m_pressedOnTrash)
        return;
    if (onTrash)
        emit deleteRequested(at.row());
    else
        emit openRequested(at.row());
}

void HistoryGrid::mouseDoubleClickEvent(QMouseEvent *event)
{
    // A second click is a click again, not an edit.
    mousePressEvent(event);
}

void HistoryGrid::contextMenuEvent(QContextMenuEvent *event)
{
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // The Menu key's press may already have opened it.
        const auto *open = findChild<QMenu *>(QStringLiteral("history.card.menu"));
        if (currentIndex().isValid() && !(open && open->isVisible()))
            showMenu(currentIndex().row(), viewport()->mapToGlobal(cardRect(currentIndex().row()).center()));
        return;
    }
    // An item view's context menu event comes in the viewport's coordinates.
    const QPoint point = event->pos();
    const QModelIndex at = indexAt(point);
    if (!at.isValid() || !cardRect(at.row()).contains(point))
        return;
    setCurrentIndex(at);
    showMenu(at.row(), event->globalPos());
}

void HistoryGrid::showMenu(int row, QPoint globalPosition)
{
    // popup returns at once and the list may change while the menu is open. The actions therefore
    // hold the id and look up its row when chosen, and do nothing if the record is gone.
    const QString id = items()[std::size_t(row)].id();
    auto *menu = new QMenu(viewport());
    menu->setObjectName(QStringLiteral("history.card.menu"));
    // The menu frees itself when closed; otherwise each opening would leave one more child on the
    // viewport.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<HistoryGrid> self(this);
    menu->addAction(tr("Open"), this, [self, id] {
        if (self && self->rowOfID(id) >= 0)
            emit self->openRequested(self->rowOfID(id));
    });
    menu->addSeparator();
    menu->addAction(tr("Delete"), this, [self, id] {
        if (self && self->rowOfID(id) >= 0)
            emit self->deleteRequested(self->rowOfID(id));
    });
    menu->popup(globalPosition);
}

bool HistoryGrid::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex at = indexAt(help->pos());
        if (at.isValid() && deleteButtonRect(at.row()).contains(help->pos())) {
            const bool video = items()[std::size_t(at.row())].video.has_value();
            // Passing the button's rectangle makes the tip disappear once the pointer leaves it,
            // although the pointer is still over the same card.
            QToolTip::showText(help->globalPos(),
                               video ? tr("Delete this video") : tr("Delete this generation"), viewport(),
                               deleteButtonRect(at.row()));
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QListView::viewportEvent(event);
}

} // namespace vm::gallery

#include "screens/gallery/HistoryGrid.h"

#include "design/Icons.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "screens/gallery/GalleryLogic.h"
#include "workspace/ThumbnailService.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace vm::gallery {

namespace {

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
        line.setLineWidth(width);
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
    QImage scaled = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QPoint origin((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2);
    return scaled.copy(QRect(origin, size)).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

class HistoryGridCanvas : public QWidget {
public:
    HistoryGridCanvas(ThumbnailService &service, HistoryGrid *grid)
        : QWidget(grid), m_service(service), m_grid(grid), m_spinner(this)
    {
        setObjectName(QStringLiteral("history.grid.canvas"));
        setAttribute(Qt::WA_OpaquePaintEvent);
        m_spinner.setInterval(80);
        QObject::connect(&m_spinner, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            bool waiting = false;
            const QRect shown = shownRect();
            for (std::size_t i = 0; i < m_items.size(); ++i) {
                if (!m_cards[i].intersects(shown) || hasPicture(i))
                    continue;
                waiting = true;
                update(spinnerRect(i));
            }
            if (!waiting)
                m_spinner.stop();
        });
    }
    ~HistoryGridCanvas() override { dropAll(); }

    std::vector<HistoryItem> m_items;

    void setItems(std::vector<HistoryItem> items)
    {
        // Pictures of cards that stay are kept; the others are let go.
        QHash<QString, bool> kept;
        for (const HistoryItem &item : items)
            kept.insert(item.id(), true);
        for (auto it = m_thumbs.begin(); it != m_thumbs.end();) {
            if (kept.contains(it.key()) && pathOf(items, it.key()) == it->path) {
                ++it;
                continue;
            }
            release(*it);
            it = m_thumbs.erase(it);
        }
        m_items = std::move(items);
        relayout(m_width, true);
    }

    void relayout(int width, bool force = false)
    {
        if (width == m_width && !force)
            return;
        m_width = width;
        const GridColumns columns = gridColumns(std::max(0, width - 2 * HistoryGrid::inset));
        m_columnWidth = int(std::floor(columns.width));
        const int gridWidth = columns.count * m_columnWidth + (columns.count - 1) * int(columnSpacing);
        const int left = std::max(HistoryGrid::inset, (width - gridWidth) / 2);
        m_cards.assign(m_items.size(), QRect());
        int top = HistoryGrid::inset;
        for (std::size_t row = 0; row < m_items.size(); row += std::size_t(columns.count)) {
            const std::size_t end = std::min(m_items.size(), row + std::size_t(columns.count));
            int height = 0;
            for (std::size_t i = row; i < end; ++i)
                height = std::max(height, cardHeight(m_items[i]));
            for (std::size_t i = row; i < end; ++i) {
                const int column = int(i - row);
                m_cards[i] =
                    QRect(left + column * (m_columnWidth + int(columnSpacing)), top, m_columnWidth, height);
            }
            top += height + HistoryGrid::rowSpacing;
        }
        const int height = m_items.empty() ? 0 : top - HistoryGrid::rowSpacing + HistoryGrid::inset;
        resize(width, height);
        update();
        refreshThumbnails();
    }

    // Loads the pictures of the cards in view and a screen around, and lets the others go.
    void refreshThumbnails()
    {
        // Nothing is loaded for a grid that is not on screen yet: its size is not final.
        if (!m_grid->isVisible())
            return;
        const QRect shown = shownRect();
        const QRect window = shown.adjusted(0, -shown.height(), 0, shown.height());
        QHash<QString, bool> wanted;
        bool waiting = false;
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            if (!m_cards[i].intersects(window))
                continue;
            const HistoryItem &item = m_items[i];
            wanted.insert(item.id(), true);
            auto found = m_thumbs.find(item.id());
            if (found == m_thumbs.end())
                found = m_thumbs.insert(item.id(), Thumb{});
            Thumb &thumb = *found;
            const QSize size = pictureSize(i);
            if (!thumb.picture.isNull() && thumb.picture.size() != size) {
                // A smaller card reuses its picture; a larger one decodes the file again
                // rather than show an enlarged, blurred copy meanwhile kept on screen.
                if (thumb.picture.width() >= size.width() && thumb.picture.height() >= size.height())
                    thumb.picture = coverScaled(thumb.picture, size);
                else if (!item.picturePath.isEmpty())
                    request(i, thumb);
            }
            if (!thumb.requester && thumb.picture.isNull() && !item.picturePath.isEmpty())
                request(i, thumb);
            if (thumb.picture.isNull() && m_cards[i].intersects(shown))
                waiting = true;
        }
        for (auto it = m_thumbs.begin(); it != m_thumbs.end();) {
            if (wanted.contains(it.key())) {
                ++it;
                continue;
            }
            release(*it);
            it = m_thumbs.erase(it);
        }
        if (waiting && !m_spinner.isActive())
            m_spinner.start();
    }

    int cardHeight(const HistoryItem &item) const
    {
        const int content = m_columnWidth - 2 * HistoryGrid::cardPadding;
        const QFontMetricsF prompt(promptFont());
        const QFontMetricsF readout(Typography::readout(10));
        const QFontMetricsF caption(Typography::caption());
        int height = HistoryGrid::cardPadding + thumbnailHeight(item, content);
        height += HistoryGrid::itemSpacing + int(std::ceil(2 * prompt.lineSpacing()));
        height += 2 * (HistoryGrid::itemSpacing + int(std::ceil(readout.height())));
        if (item.image && item.image->qwenMetadata)
            height += HistoryGrid::itemSpacing + int(std::ceil(caption.height()));
        height += HistoryGrid::itemSpacing + actionHeight() + HistoryGrid::cardPadding;
        return height;
    }
    static int thumbnailHeight(const HistoryItem &item, int contentWidth)
    {
        if (item.video)
            return int(std::round(contentWidth / videoAspect(*item.video)));
        return contentWidth;
    }
    static int actionHeight()
    {
        return std::max(trashSize + 4, int(std::ceil(QFontMetricsF(actionFont()).height())));
    }

    QRect thumbnailRect(std::size_t index) const
    {
        const QRect card = m_cards[index];
        const int content = card.width() - 2 * HistoryGrid::cardPadding;
        return {card.x() + HistoryGrid::cardPadding, card.y() + HistoryGrid::cardPadding, content,
                thumbnailHeight(m_items[index], content)};
    }
    QSize pictureSize(std::size_t index) const
    {
        return (QSizeF(thumbnailRect(index).size()) * devicePixelRatioF()).toSize();
    }
    QRect spinnerRect(std::size_t index) const
    {
        const QRect thumb = thumbnailRect(index);
        return QRect(0, 0, spinnerSize + 4, spinnerSize + 4).translated(thumb.center() - QPoint(11, 11));
    }
    QRect actionRow(std::size_t index) const
    {
        const QRect card = m_cards[index];
        return {card.x() + HistoryGrid::cardPadding,
                card.bottom() + 1 - HistoryGrid::cardPadding - actionHeight(),
                card.width() - 2 * HistoryGrid::cardPadding, actionHeight()};
    }
    QRect openRect(std::size_t index) const
    {
        const QRect row = actionRow(index);
        const int width =
            int(std::ceil(QFontMetricsF(actionFont()).horizontalAdvance(QStringLiteral("Open"))));
        return {row.x(), row.y(), width + 8, row.height()};
    }
    QRect trashRect(std::size_t index) const
    {
        const QRect row = actionRow(index);
        return {row.right() + 1 - trashSize - 4, row.y(), trashSize + 4, row.height()};
    }

    int indexAt(QPoint point) const
    {
        for (std::size_t i = 0; i < m_cards.size(); ++i)
            if (m_cards[i].contains(point))
                return int(i);
        return -1;
    }
    int indexOfID(const QString &id) const
    {
        for (std::size_t i = 0; i < m_items.size(); ++i)
            if (m_items[i].id() == id)
                return int(i);
        return -1;
    }

    int heldCount() const
    {
        int count = 0;
        for (const Thumb &thumb : m_thumbs)
            count += thumb.picture.isNull() ? 0 : 1;
        return count;
    }
    qint64 heldBytes() const
    {
        qint64 bytes = 0;
        for (const Thumb &thumb : m_thumbs)
            bytes += thumb.picture.sizeInBytes();
        return bytes;
    }
    int loadingCount() const
    {
        int count = 0;
        for (const Thumb &thumb : m_thumbs)
            count += thumb.requester && m_service.isLoading(thumb.requester.get()) ? 1 : 0;
        return count;
    }

    std::vector<QRect> m_cards;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        painter.fillRect(event->rect(), Palette::color(ColorRole::paper));
        painter.setRenderHint(QPainter::Antialiasing);
        for (std::size_t i = 0; i < m_items.size(); ++i)
            if (m_cards[i].intersects(event->rect()))
                paintCard(painter, i);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        m_pressed = event->button() == Qt::LeftButton ? indexAt(event->position().toPoint()) : -1;
        m_pressedOnTrash =
            m_pressed >= 0 && trashRect(std::size_t(m_pressed)).contains(event->position().toPoint());
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        const QPoint point = event->position().toPoint();
        const int index = indexAt(point);
        const int pressed = std::exchange(m_pressed, -1);
        if (event->button() != Qt::LeftButton || index < 0 || index != pressed)
            return;
        const bool onTrash = trashRect(std::size_t(index)).contains(point);
        if (onTrash != m_pressedOnTrash)
            return;
        if (onTrash)
            emit m_grid->deleteRequested(index);
        else
            emit m_grid->openRequested(index);
    }
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        const int index = indexAt(event->pos());
        if (index < 0)
            return;
        const QString id = m_items[std::size_t(index)].id();
        auto *menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("history.card.menu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<HistoryGridCanvas> self(this);
        menu->addAction(QStringLiteral("Open"), this, [self, id] {
            if (self && self->indexOfID(id) >= 0)
                emit self->m_grid->openRequested(self->indexOfID(id));
        });
        menu->addSeparator();
        menu->addAction(QStringLiteral("Delete"), this, [self, id] {
            if (self && self->indexOfID(id) >= 0)
                emit self->m_grid->deleteRequested(self->indexOfID(id));
        });
        menu->popup(event->globalPos());
    }
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::ToolTip) {
            auto *help = static_cast<QHelpEvent *>(event);
            const int index = indexAt(help->pos());
            if (index >= 0 && trashRect(std::size_t(index)).contains(help->pos())) {
                const bool video = m_items[std::size_t(index)].video.has_value();
                QToolTip::showText(help->globalPos(),
                                   video ? QStringLiteral("Delete this video")
                                         : QStringLiteral("Delete this generation"),
                                   this, trashRect(std::size_t(index)));
            } else {
                QToolTip::hideText();
            }
            return true;
        }
        return QWidget::event(event);
    }

private:
    struct Thumb {
        std::shared_ptr<QObject> requester;
        QString path;
        QImage picture;
    };

    static QString pathOf(const std::vector<HistoryItem> &items, const QString &id)
    {
        for (const HistoryItem &item : items)
            if (item.id() == id)
                return item.picturePath;
        return {};
    }

    QRect shownRect() const
    {
        const int top = m_grid->verticalScrollBar()->value();
        return {0, top, width(), m_grid->viewport()->height()};
    }
    bool hasPicture(std::size_t index) const
    {
        const auto found = m_thumbs.constFind(m_items[index].id());
        return found != m_thumbs.constEnd() && !found->picture.isNull();
    }

    void request(std::size_t index, Thumb &thumb)
    {
        const HistoryItem &item = m_items[index];
        release(thumb);
        thumb.requester = std::make_shared<QObject>();
        thumb.path = item.picturePath;
        // Twice the frame, so the cut to the card's shape never enlarges the picture.
        const QSize bound = pictureSize(index) * 2;
        const QString id = item.id();
        QPointer<HistoryGridCanvas> self(this);
        m_service.request(thumb.requester.get(), item.picturePath,
                          item.video ? ThumbnailKind::video : ThumbnailKind::image, bound,
                          [self, id](const QImage &image) {
                              if (self)
                                  self->deliver(id, image);
                          });
    }
    void deliver(const QString &id, const QImage &image)
    {
        const int index = indexOfID(id);
        auto found = m_thumbs.find(id);
        if (index < 0 || found == m_thumbs.end() || image.isNull())
            return;
        found->picture = coverScaled(image, pictureSize(std::size_t(index)));
        update(thumbnailRect(std::size_t(index)));
    }
    void release(Thumb &thumb)
    {
        if (thumb.requester)
            m_service.cancel(thumb.requester.get());
        thumb.requester.reset();
    }
    void dropAll()
    {
        for (Thumb &thumb : m_thumbs)
            release(thumb);
        m_thumbs.clear();
    }

    void paintCard(QPainter &painter, std::size_t index)
    {
        const HistoryItem &item = m_items[index];
        const QRect card = m_cards[index];
        painter.fillRect(card, Palette::color(ColorRole::panel));
        painter.setPen(QPen(Palette::color(ColorRole::line), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5));

        const QRect thumb = thumbnailRect(index);
        painter.fillRect(thumb, Palette::color(ColorRole::well));
        const auto found = m_thumbs.constFind(item.id());
        if (found != m_thumbs.constEnd() && !found->picture.isNull()) {
            painter.drawImage(QRectF(thumb), found->picture);
        } else {
            const QRectF ring = QRectF(spinnerRect(index)).adjusted(3, 3, -3, -3);
            QColor color = Palette::color(ColorRole::inkSecondary);
            painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
            painter.drawArc(ring, -m_angle * 16, 270 * 16);
        }
        if (item.video) {
            QColor white(Qt::white);
            white.setAlphaF(0.85f);
            Icons::paint(painter, QStringLiteral("play.circle"), QRectF(thumb), 28, white);
        }
        painter.setPen(QPen(Palette::color(ColorRole::line), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(thumb).adjusted(0.5, 0.5, -0.5, -0.5));

        const int x = thumb.x();
        const int width = thumb.width();
        qreal y = thumb.bottom() + 1 + HistoryGrid::itemSpacing;
        const QFont prompt = promptFont();
        const QFontMetricsF promptMetrics(prompt);
        painter.setFont(prompt);
        painter.setPen(Palette::color(ColorRole::ink));
        qreal lineY = y;
        for (const QString &line : wrappedLines(item.prompt(), prompt, width, 2)) {
            painter.drawText(QPointF(x, lineY + promptMetrics.ascent()), line);
            lineY += promptMetrics.lineSpacing();
        }
        y += std::ceil(2 * promptMetrics.lineSpacing()) + HistoryGrid::itemSpacing;

        const QFont readout = Typography::readout(10);
        const QFontMetricsF readoutMetrics(readout);
        auto drawLine = [&](const QString &text, const QFont &font, ColorRole role) {
            const QFontMetricsF metrics(font);
            painter.setFont(font);
            painter.setPen(Palette::color(role));
            painter.drawText(QPointF(x, y + metrics.ascent()),
                             metrics.elidedText(text, Qt::ElideRight, width));
            y += std::ceil(metrics.height()) + HistoryGrid::itemSpacing;
        };
        const Timestamp created = item.image ? item.image->createdAt : item.video->createdAt;
        drawLine(dateText(created), readout, ColorRole::inkMuted);
        drawLine(item.image ? imageSizeText(*item.image) : videoSizeText(*item.video), readout,
                 ColorRole::inkFaint);
        if (item.image && item.image->qwenMetadata)
            drawLine(qwenLine(*item.image), Typography::caption(), ColorRole::inkSecondary);

        const QRect open = openRect(index);
        painter.setFont(actionFont());
        painter.setPen(Palette::color(ColorRole::inkSecondary));
        painter.drawText(open, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Open"));
        Icons::paint(painter, QStringLiteral("trash"), QRectF(trashRect(index)), trashSize,
                     Palette::color(ColorRole::red));
    }

    ThumbnailService &m_service;
    HistoryGrid *m_grid;
    QHash<QString, Thumb> m_thumbs;
    QTimer m_spinner;
    int m_angle = 0;
    int m_width = -1;
    int m_columnWidth = int(minimumColumn);
    int m_pressed = -1;
    bool m_pressedOnTrash = false;
};

HistoryGrid::HistoryGrid(ThumbnailService &thumbnails, QWidget *parent)
    : QScrollArea(parent), m_canvas(new HistoryGridCanvas(thumbnails, this))
{
    setObjectName(QStringLiteral("history.grid"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(false);
    setWidget(m_canvas);
    viewport()->setAutoFillBackground(false);
    viewport()->installEventFilter(this);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { m_canvas->refreshThumbnails(); });
}

HistoryGrid::~HistoryGrid() = default;

void HistoryGrid::setItems(std::vector<HistoryItem> items)
{
    m_canvas->relayout(viewport()->width());
    m_canvas->setItems(std::move(items));
}

const std::vector<HistoryItem> &HistoryGrid::items() const
{
    return m_canvas->m_items;
}

QRect HistoryGrid::cardRect(int index) const
{
    return m_canvas->m_cards.at(std::size_t(index));
}

QRect HistoryGrid::openButtonRect(int index) const
{
    cardRect(index);
    return m_canvas->openRect(std::size_t(index));
}

QRect HistoryGrid::deleteButtonRect(int index) const
{
    cardRect(index);
    return m_canvas->trashRect(std::size_t(index));
}

QWidget *HistoryGrid::canvas() const
{
    return m_canvas;
}

int HistoryGrid::heldThumbnailCount() const
{
    return m_canvas->heldCount();
}

qint64 HistoryGrid::heldThumbnailBytes() const
{
    return m_canvas->heldBytes();
}

int HistoryGrid::loadingThumbnailCount() const
{
    return m_canvas->loadingCount();
}

void HistoryGrid::showEvent(QShowEvent *event)
{
    QScrollArea::showEvent(event);
    m_canvas->refreshThumbnails();
}

bool HistoryGrid::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == viewport() && event->type() == QEvent::Resize)
        m_canvas->relayout(viewport()->width());
    return QScrollArea::eventFilter(watched, event);
}

} // namespace vm::gallery

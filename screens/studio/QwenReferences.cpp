/*
 * Shows the attached reference images as a row of thumbnails, with a count, an add button and two
 * warnings. The strip owns no list of its own: setReferences brings the widgets in line with the
 * list it is given, and clicks leave as addRequested or removeRequested for the receiver to act
 * on. Each thumbnail asks the shared ThumbnailService for its picture and paints a plain square
 * until one arrives. The counting rules come from QwenLogic, so the button, the count and the
 * limit warning follow the same limit.
 */
#include "screens/studio/QwenReferences.h"

#include "design/FocusRing.h"
#include "design/Icons.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/IconView.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/QwenLogic.h"
#include "workspace/ThumbnailService.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace vm::qwen {

namespace {

// A symbol that takes clicks, drawn two-tone: no bezel, no hover.
class RemoveButton : public QAbstractButton {
public:
    RemoveButton()
    {
        setCursor(Qt::PointingHandCursor);
        setToolTip(QObject::tr("Remove reference"));
        setAccessibleName(QObject::tr("Remove reference"));
        setFixedSize(15, 15);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setOpacity(isDown() ? 0.7 : 1.0);
        Icons::paint(painter, QStringLiteral("xmark.circle.fill"), rect(), 13, Palette::color(ColorRole::ink),
                     Palette::color(ColorRole::paper));
        // The radius is half of the 15 px side, which makes the focus ring a circle around the
        // round symbol.
        FocusRing::paintIfFocused(painter, *this, QRectF(rect()), 7.5);
    }
};

} // namespace

ReferenceThumb::ReferenceThumb(const QString &path, QWidget *parent)
    : QWidget(parent), m_remove(new RemoveButton)
{
    m_remove->setParent(this);
    m_remove->setObjectName(QStringLiteral("remove"));
    // The path is read at the time of the click, so a thumbnail that has since been given another
    // file reports the current one. The signal carries a path and no position: two equal entries
    // send the same value.
    connect(m_remove, &QAbstractButton::clicked, this, [this] { emit removeRequested(m_path); });
    setPath(path);
}

ReferenceThumb::~ReferenceThumb()
{
    // The callback given to the service uses this object, so a request still pending is withdrawn
    // before the object goes away.
    ThumbnailService::shared().cancel(this);
}

QSize ReferenceThumb::sizeHint() const
{
    // Room above and to the right for the remove button that overhangs the square by 4 px.
    return {side + 4 + 3, side + 4 + 3};
}

// Does nothing when the same file is already loading or loaded. After a load that brought no
// image, both conditions are false, so setting the same path again tries once more.
void ReferenceThumb::setPath(const QString &path)
{
    if (path == m_path && (m_loading || !m_image.isNull()))
        return;
    m_path = path;
    m_image = QImage();
    setAccessibleName(tr("Reference image %1").arg(QFileInfo(path).fileName()));
    // The width is taken from sizeHint because the first call comes from the constructor, before a
    // layout has given the widget its size.
    m_remove->move(sizeHint().width() - m_remove->width(), 0);
    update();
    load();
}

void ReferenceThumb::load()
{
    // Set before the request, so that the flag ends up false even if the callback runs during the
    // call.
    m_loading = true;
    // Twice the square at the screen's density, with room for pictures up to three times as
    // wide as high to still cover it.
    const int pixels = int(std::ceil(side * 2 * devicePixelRatioF())) * 3;
    ThumbnailService::shared().request(this, m_path, ThumbnailKind::image, QSize(pixels, pixels),
                                       [this](const QImage &image) {
                                           m_loading = false;
                                           m_image = image;
                                           update();
                                           // Sent for a null image too: it tells that loading
                                           // ended, not that it succeeded.
                                           emit loadEnded();
                                       });
}

void ReferenceThumb::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF square(0, 4 + 3, side, side);
    if (m_image.isNull()) {
        painter.fillRect(square, Palette::color(ColorRole::well));
    } else {
        // Fill the square, cropping the overflow.
        const QSizeF image = m_image.size();
        // The larger ratio makes the shorter side fill the square. For a 300×100 picture in a 60
        // px square the ratios are 0.2 and 0.6; 0.6 wins, the visible part is 100×100, and it
        // starts at x = 100, the middle of the picture.
        const double scale = std::max(square.width() / image.width(), square.height() / image.height());
        const QSizeF shown(square.width() / scale, square.height() / scale);
        const QRectF source(
            QPointF((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2), shown);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(square, m_image, source);
    }
    painter.setPen(QPen(Palette::color(ColorRole::line), 1));
    // Half a pixel inward puts the 1 px line on whole pixels and keeps it inside the square.
    painter.drawRect(square.adjusted(0.5, 0.5, -0.5, -0.5));
}

AddReferenceButton::AddReferenceButton(QWidget *parent) : QAbstractButton(parent)
{
    setText(tr("Add reference\u2026"));
    setAccessibleName(text());
    setCursor(Qt::PointingHandCursor);
    // The width follows the column, so the 200 in sizeHint is only a preference, while the height
    // stays at 26.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize AddReferenceButton::sizeHint() const
{
    return {200, 26};
}

void AddReferenceButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Disabled is tested first, so a disabled button is always drawn at 0.45.
    painter.setOpacity(isEnabled() ? (isDown() ? 0.7 : 1.0) : 0.45);
    QPen dashed(Palette::color(ColorRole::line), 1);
    dashed.setDashPattern({4, 3});
    painter.setPen(dashed);
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    const QFont font = Typography::system(11.5);
    const qreal textWidth = QFontMetricsF(font).horizontalAdvance(text());
    const qreal iconSize = 11.5;
    const qreal total = iconSize + 5 + textWidth;
    // Icon, gap and text are centred as one group. With a text width of 80 the total is 96.5, so
    // in a 200 px button the icon starts at 51.75 and the text at 68.25.
    const qreal x = (width() - total) / 2;
    const QColor color = Palette::color(ColorRole::inkSecondary);
    Icons::paint(painter, QStringLiteral("plus"), QRectF(x, 0, iconSize, height()), iconSize, color);
    painter.setFont(font);
    painter.setPen(color);
    // The 2 extra pixels keep rounding of the measured width from cutting off the last letter.
    painter.drawText(QRectF(x + iconSize + 5, 0, textWidth + 2, height()),
                     int(Qt::AlignLeft | Qt::AlignVCenter), text());
    FocusRing::paintIfFocused(painter, *this, QRectF(rect()), 0);
}

// The note is returned without a parent, so the caller owns it until it is added to a layout or
// given a parent. textView may be null; otherwise it receives the label, whose parent is the note
// once the layout has taken it in. An empty symbol leaves the icon out.
QWidget *makeNote(const QString &symbol, const QString &text, ColorRole role, TextView **textView)
{
    auto *note = new QWidget;
    auto *row = new QHBoxLayout(note);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    // Aligned to the top, the icon stays beside the first line when the text wraps.
    if (!symbol.isEmpty())
        row->addWidget(new IconView(symbol, Typography::captionSize, role), 0, Qt::AlignTop);
    auto *label = new TextView(text, Typography::caption(), role);
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("text"));
    row->addWidget(label, 1);
    if (textView)
        *textView = label;
    return note;
}

namespace {

// The thumbnails' row shows no scroll bars; a vertical wheel (the only one most mice have)
// moves it sideways, and at either end leaves the wheel to the column around it.
class SidewaysScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        const QPoint pixels = event->pixelDelta();
        const QPoint angle = event->angleDelta();
        // Sideways movement, or an event with no movement at all, keeps the standard handling;
        // only a purely vertical one is turned.
        if (angle.x() != 0 || pixels.x() != 0 || (angle.y() == 0 && pixels.y() == 0)) {
            QScrollArea::wheelEvent(event);
            return;
        }
        QScrollBar *bar = horizontalScrollBar();
        // Pixel deltas are used as they come. Otherwise one notch of 120 with a single step of 20
        // and 3 lines gives 120 × 20 × 3 / 120 = 60 px; multiplying before dividing keeps
        // fractions of a notch from being lost early.
        const int step = !pixels.isNull()
                             ? pixels.y()
                             : angle.y() * bar->singleStep() * QApplication::wheelScrollLines() / 120;
        const int before = bar->value();
        // Turning the wheel down gives a negative step, which raises the value and moves the row
        // to the right. The bar clamps the value at its ends, so an unchanged value means there
        // was no room to move, and the event is left unaccepted.
        bar->setValue(before - step);
        event->setAccepted(bar->value() != before);
    }
};

} // namespace

ReferenceStrip::ReferenceStrip(QWidget *parent)
    : QWidget(parent), m_count(new Readout(QString(), 9.5, ColorRole::inkFaint)),
      m_visionWarning(makeNote(QStringLiteral("eye"),
                               tr("Image editing needs the vision weights \u2014 download them in Models."),
                               ColorRole::amber)),
      m_thumbsArea(new SidewaysScrollArea), m_thumbsRow(nullptr), m_add(new AddReferenceButton),
      m_limitWarning(nullptr)
{
    m_count->setObjectName(QStringLiteral("qwen.refs.count"));
    m_visionWarning->setObjectName(QStringLiteral("qwen.refs.visionWarning"));
    m_thumbsArea->setObjectName(QStringLiteral("qwen.refs.thumbs"));
    m_add->setObjectName(QStringLiteral("qwen.refs.add"));

    auto *header = new QHBoxLayout;
    header->setSpacing(0);
    header->addWidget(new Stencil(QCoreApplication::translate("vm::QwenReferences", "REFERENCE IMAGES"), 10,
                                  ColorRole::inkMuted));
    header->addStretch(1);
    header->addWidget(m_count);

    auto *thumbs = new QWidget;
    thumbs->setAutoFillBackground(false);
    m_thumbsRow = new QHBoxLayout(thumbs);
    m_thumbsRow->setContentsMargins(0, 0, 0, 0);
    m_thumbsRow->setSpacing(8 - 7); // the thumbs bring 7 px of room for their remove buttons
    // The stretch stays last and holds the thumbnails to the left; setReferences inserts in front
    // of it.
    m_thumbsRow->addStretch(1);
    m_thumbsArea->setWidget(thumbs);
    m_thumbsArea->setWidgetResizable(true);
    m_thumbsArea->setFrameShape(QFrame::NoFrame);
    m_thumbsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_thumbsArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_thumbsArea->viewport()->setAutoFillBackground(false);
    // The same height as a thumbnail's size hint, so nothing is cut off although both scroll bars
    // are off.
    m_thumbsArea->setFixedHeight(ReferenceThumb::side + 7);

    QWidget *limit =
        makeNote(QString(), tr("Turbo supports up to 3 references. Remove extra images or select Base."),
                 ColorRole::amber, &m_limitWarning);
    limit->setObjectName(QStringLiteral("qwen.refs.limitWarning"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addLayout(header);
    column->addWidget(m_visionWarning);
    column->addWidget(m_thumbsArea);
    column->addWidget(m_add);
    column->addWidget(limit);

    connect(m_add, &QAbstractButton::clicked, this, &ReferenceStrip::addRequested);
}

// Can be called again with any list. Going from a, b, c to b, c deletes the last thumbnail and
// gives the first two new paths, so both load again, while an unchanged position keeps its
// picture.
void ReferenceStrip::setReferences(const QStringList &references, int limit, bool visionWeights)
{
    m_count->setText(referenceCount(references.size(), limit));
    m_visionWarning->setVisible(!visionWeights);
    // Thumbs are kept by position, so equal entries never confuse them; a thumb whose entry
    // changed loads its new file and drops the old one's late result.
    while (m_thumbs.size() > std::size_t(references.size())) {
        delete m_thumbs.back();
        m_thumbs.pop_back();
    }
    for (qsizetype i = 0; i < references.size(); ++i) {
        if (std::size_t(i) < m_thumbs.size()) {
            m_thumbs[std::size_t(i)]->setPath(references[i]);
            continue;
        }
        auto *thumb = new ReferenceThumb(references[i]);
        thumb->setObjectName(QStringLiteral("qwen.refs.thumb%1").arg(i));
        connect(thumb, &ReferenceThumb::removeRequested, this, &ReferenceStrip::removeRequested);
        // At this point i equals the number of thumbnails already in the row, so the new one lands
        // after them and before the stretch.
        m_thumbsRow->insertWidget(int(i), thumb);
        m_thumbs.push_back(thumb);
    }
    // An empty row is hidden, so that it takes no height in the column.
    m_thumbsArea->setVisible(!references.isEmpty());
    m_add->setEnabled(canAddReference(visionWeights, references.size(), limit));
    // m_limitWarning is only the label; its parent is the whole note, and hiding that removes the
    // note's space from the column too.
    m_limitWarning->parentWidget()->setVisible(isOverReferenceLimit(references.size(), limit));
}

} // namespace vm::qwen

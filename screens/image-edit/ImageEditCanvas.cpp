/*
 * Shows the image being edited, or an invitation to open one, and passes drops and button clicks
 * on to the editor. State comes back by one path: the editor's changed signal runs refresh, which
 * reads everything anew and hands the image, the busy flag and the status to EditPicture.
 * EditPicture paints from what it was last given, with a timer that turns its spinner while busy.
 * The editor is held by reference and must outlive the canvas.
 */
#include "screens/image-edit/ImageEditCanvas.h"

#include "design/Animations.h"
#include "design/Typography.h"
#include "design/widgets/IconView.h"
#include "design/widgets/RoleSurface.h"
#include "design/widgets/TextView.h"
#include "screens/image-edit/ImageEditLogic.h"
#include "screens/image-edit/ImageEditWidgets.h"
#include "workspace/GenerativeImageEditor.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vm {

namespace {

constexpr qreal cornerRadius = 3;

// The bar under the picture: chrome with a border-coloured line along its top.
class MetadataBar : public RoleSurface {
public:
    MetadataBar() : RoleSurface(ColorRole::chrome) {}

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // The base paints first, since its fill would otherwise cover the line.
        RoleSurface::paintEvent(event);
        QPainter(this).fillRect(QRect(0, 0, width(), 1), Palette::color(ColorRole::border));
    }
};

} // namespace

EditPicture::EditPicture(QWidget *parent) : QWidget(parent), m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("imageEdit.picture"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Twelve steps of 80 ms turn the spinner once in 960 ms.
    m_timer->setInterval(80);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_spin = (m_spin + 1) % 12;
        update();
    });
}

void EditPicture::present(const QImage &image, bool busy, const QString &status)
{
    m_image = image;
    m_busy = busy;
    m_status = status;
    // With animations off the timer stays stopped and the veil shows a still spinner. m_spin is
    // not reset, so a later run goes on from the last position.
    if (busy && Animations::enabled())
        m_timer->start();
    else
        m_timer->stop();
    update();
}

// Fits the image into the widget less 140 px of width and 150 px of height, keeps its proportions
// and centres it; a small image is enlarged. In a 900 x 700 widget the frame is 760 x 550, so a
// 1600 x 900 image becomes 760 x 427.5 at (70, 136.25). The frame never goes below 160 x 160, so
// in a very small widget the picture may reach past the edges. A null image gives an empty
// rectangle.
QRectF EditPicture::pictureRect() const
{
    if (m_image.isNull())
        return {};
    const QSizeF frame(std::max(width() - 140.0, 160.0), std::max(height() - 150.0, 160.0));
    const QSizeF fitted = QSizeF(m_image.size()).scaled(frame, Qt::KeepAspectRatio);
    return {(width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
            fitted.height()};
}

void EditPicture::paintVeil(QPainter &painter, const QRectF &target)
{
    // The veil is black in either scheme, so what lies on it is white in either scheme.
    painter.fillRect(target, QColor(0, 0, 0, int(255 * 0.45)));
    const QFont font = Typography::subheadline();
    const qreal textHeight = QFontMetricsF(font).height();
    const qreal spinner = 28;
    // Spinner, 12 px gap and text line are centred as one block: with a text height of 16 the
    // block is 56 px high and starts 28 px above the centre.
    const qreal top = target.center().y() - (spinner + 12 + textHeight) / 2;
    const QPointF centre(target.center().x(), top + spinner / 2);
    for (int i = 0; i < 12; ++i) {
        QColor spoke(Qt::white);
        // Spoke m_spin is the brightest at alpha 1.0, the one behind it has 0.9375, and so on down
        // to 0.3125 for the one just ahead, which makes a trailing tail. Adding 12 keeps the
        // remainder from going negative: with m_spin 0, spoke 11 gives 1, not -11.
        spoke.setAlphaF(1.0 - 0.75 * ((m_spin - i + 12) % 12) / 12.0);
        painter.setPen(QPen(spoke, 2.5, Qt::SolidLine, Qt::RoundCap));
        // Each spoke is the same upright stroke turned about the centre by 30 degrees times its
        // index; save and restore keep the turns from adding up.
        painter.save();
        painter.translate(centre);
        painter.rotate(30.0 * i);
        painter.drawLine(QPointF(0, -spinner * 0.22), QPointF(0, -spinner * 0.45));
        painter.restore();
    }
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QRectF line(target.left() + 8, top + spinner + 12, target.width() - 16, textHeight);
    painter.drawText(line, Qt::AlignHCenter | Qt::AlignVCenter,
                     QFontMetricsF(font).elidedText(m_status, Qt::ElideRight, line.width()));
}

void EditPicture::paintEvent(QPaintEvent *)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF target = pictureRect();
    // A soft shadow 12 px below, fading out over 26 px.
    for (int ring = 13; ring >= 1; --ring) {
        // Thirteen faint rectangles lie over one another, the largest first. Ring 13 is 26 px
        // wider than the picture in all and has alpha 1; ring 1 is 2 px wider and has alpha 15.
        // The overlaps add up, so the shade deepens towards the picture.
        const qreal spread = ring * 2.0;
        QColor shade(0, 0, 0, int(255 * 0.5 * 0.12 * (14 - ring) / 13.0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(shade);
        painter.drawRoundedRect(
            target.translated(0, 12).adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2),
            cornerRadius + spread / 2, cornerRadius + spread / 2);
    }
    QPainterPath clip;
    clip.addRoundedRect(target, cornerRadius, cornerRadius);
    // The clip rounds the corners of both the image and the veil. It is lifted before the outline
    // is drawn, so that the outline's smooth edge is not cut by it.
    painter.save();
    painter.setClipPath(clip);
    painter.drawImage(target, m_image);
    if (m_busy)
        paintVeil(painter, target);
    painter.restore();
    painter.setPen(QPen(Palette::color(ColorRole::imageEdge), 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the 1 px pen on whole pixels just inside the picture's edge.
    painter.drawRoundedRect(target.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
}

ImageEditCanvas::ImageEditCanvas(GenerativeImageEditor &editor, QWidget *parent)
    : CanvasBackdrop(parent), m_editor(editor), m_picture(new EditPicture)
{
    setObjectName(QStringLiteral("imageEdit.canvas"));
    setAcceptDrops(true);
    setMinimumWidth(420);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    // The picture was made without a parent, and the layout gives it to the canvas. It and the
    // empty state both stretch, and refresh shows one of them at a time, so the visible one fills
    // the space.
    stack->addWidget(m_picture, 1);

    m_empty = new QWidget;
    m_empty->setObjectName(QStringLiteral("imageEdit.empty"));
    auto *empty = new QVBoxLayout(m_empty);
    empty->setSpacing(14);
    empty->addStretch(1);
    empty->addWidget(new IconView(QStringLiteral("photo"), 30, ColorRole::inkFaint), 0, Qt::AlignHCenter);
    auto *hint = new TextView(
        QCoreApplication::translate("vm::ImageEditCanvas", "Drop an image here, or open one to edit."),
        Typography::subheadline(), ColorRole::inkMuted);
    empty->addWidget(hint, 0, Qt::AlignHCenter);
    auto *open = new QPushButton(QCoreApplication::translate("vm::ImageEditCanvas", "Open Image…"));
    open->setObjectName(QStringLiteral("imageEdit.empty.open"));
    open->setMinimumHeight(30);
    connect(open, &QPushButton::clicked, this, [this] { m_editor.openImage(); });
    empty->addWidget(open, 0, Qt::AlignHCenter);
    empty->addStretch(1);
    stack->addWidget(m_empty, 1);

    m_bar = new MetadataBar;
    m_bar->setObjectName(QStringLiteral("imageEdit.metadata"));
    auto *row = new QHBoxLayout(m_bar);
    row->setContentsMargins(16, 9, 16, 9);
    row->setSpacing(0);
    m_file = new MetadataField(QCoreApplication::translate("vm::ImageEditCanvas", "FILE"));
    m_file->setObjectName(QStringLiteral("imageEdit.metadata.file"));
    m_state = new MetadataField(QCoreApplication::translate("vm::ImageEditCanvas", "STATE"));
    m_state->setObjectName(QStringLiteral("imageEdit.metadata.state"));
    row->addWidget(m_file, 0);
    row->addSpacing(14);
    auto *rule = new RoleSurface(ColorRole::border);
    rule->setFixedSize(1, 20);
    row->addWidget(rule);
    row->addSpacing(14);
    row->addWidget(m_state);
    row->addStretch(1);
    row->addSpacing(12);
    m_original = new QPushButton(QCoreApplication::translate("vm::ImageEditCanvas", "Original"));
    m_original->setObjectName(QStringLiteral("imageEdit.metadata.original"));
    m_original->setCheckable(true);
    connect(m_original, &QPushButton::toggled, this, [this](bool on) { m_editor.setCompareOriginal(on); });
    m_export = new QPushButton(QCoreApplication::translate("vm::ImageEditCanvas", "Export…"));
    m_export->setObjectName(QStringLiteral("imageEdit.metadata.export"));
    connect(m_export, &QPushButton::clicked, this, [this] { m_editor.exportEdit(); });
    row->addWidget(m_original);
    row->addSpacing(8);
    row->addWidget(m_export);
    stack->addWidget(m_bar);
    connect(&m_editor, &GenerativeImageEditor::changed, this, &ImageEditCanvas::refresh);
    // The first fill comes last, because refresh uses the widgets made above without checking
    // them.
    refresh();
}

void ImageEditCanvas::refresh()
{
    const QImage image = m_editor.displayedImage();
    const bool hasImage = !image.isNull();
    m_picture->setVisible(hasImage);
    m_empty->setVisible(!hasImage);
    m_bar->setVisible(hasImage);
    // Also called with a null image, so that an earlier picture is not kept after the editor has
    // none.
    m_picture->present(image, m_editor.state().isBusy(), m_editor.statusText());
    m_file->setValue(fileFieldText(m_editor.fileName()));
    const bool hasOutput = m_editor.hasOutput();
    m_state->setValue(stateFieldText(hasOutput));
    m_original->setVisible(hasOutput);
    m_export->setVisible(hasOutput);
    // The button follows the editor even while hidden. The blocker keeps this setChecked from
    // emitting toggled, which would send the value straight back to the editor.
    if (m_original->isChecked() != m_editor.compareOriginal()) {
        const QSignalBlocker blocker(m_original);
        m_original->setChecked(m_editor.compareOriginal());
    }
}

void ImageEditCanvas::dragEnterEvent(QDragEnterEvent *event)
{
    // Any drag that carries URLs is welcomed here; whether the first one can be loaded is settled
    // at the drop.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ImageEditCanvas::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ImageEditCanvas::dropEvent(QDropEvent *event)
{
    // Success only when this drop's first file is on its way to becoming the source; anything
    // else leaves the loaded picture and says the drop failed.
    const QList<QUrl> urls = event->mimeData()->urls();
    // The empty check must come first, as first() may not be called on an empty list. Further
    // files in the same drop are not used.
    if (!urls.isEmpty() && m_editor.loadImage(urls.first())) {
        event->acceptProposedAction();
        return;
    }
    event->ignore();
}

} // namespace vm

/*
 * Shows the result of a render and keeps its parts in place. VideoCanvas observes the workspace
 * model; a change runs refresh(), which passes the model's state to the artboard, caption,
 * progress panel and metadata bar and ends in relayout(), where they get their positions.
 * Artboard, caption and panel are children of the Stage, which paints the shadows of the artboard
 * and the panel on the backdrop, so moving those two also means repainting the Stage. The bar is a
 * child of the canvas itself.
 */
#include "screens/video/VideoCanvas.h"

#include "design/Icons.h"
#include "design/Palette.h"
#include "design/widgets/ActivitySpinner.h"
#include "design/widgets/ArtboardCaption.h"
#include "design/widgets/CanvasBackdrop.h"
#include "screens/video/PersistentVideoPlayer.h"
#include "screens/video/VideoLibraryBridge.h"
#include "screens/video/VideoMetadataBar.h"
#include "screens/video/VideoStatus.h"
#include "screens/video/VideoViewLogic.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vm {

namespace {

constexpr qreal artboardRadius = 3;
constexpr int panelInset = 22;
constexpr int statusWidth = 250;

// A soft shadow of a rounded rectangle, close to a Gaussian blur of the shape: nested layers
// from `blur` px inside the edge to 1.5 × `blur` outside, whose alphas compound to `opacity`
// deep inside, half of it at the edge, and fade to nothing outside.
void paintShadow(QPainter &painter, const QRectF &shape, qreal radius, qreal blur, qreal offsetY,
                 qreal opacity)
{
    // `blur` counts as two standard deviations, so the outermost layer, at 1.5 × `blur`, lies
    // three away. For a blur of 26 and an opacity of 0.5 the coverage there is about 0.003, too
    // little to show as a step where the shadow ends.
    const qreal sigma = blur / 2;
    const auto coverage = [&](qreal distance) {
        const qreal falloff = 0.5 * std::exp(-distance * distance / (2 * sigma * sigma));
        return opacity * (distance >= 0 ? falloff : 1 - falloff);
    };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF moved = shape.translated(0, offsetY);
    qreal outside = 0; // the coverage already laid down by the larger layers
    // Goes from the largest layer to the smallest, so each one lies inside those already painted
    // and `outside` holds for its whole area. Once a layer has shrunk to nothing the later ones
    // would too, which ends the loop for small shapes.
    for (int distance = int(std::ceil(blur * 1.5)); distance >= -int(blur); --distance) {
        const QRectF layer = moved.adjusted(-distance, -distance, distance, distance);
        if (layer.width() <= 0 || layer.height() <= 0)
            break;
        const qreal wanted = coverage(distance);
        // Alpha a over a coverage c gives c + (1 - c) × a; this solves for the a that reaches
        // `wanted`. With 0.20 laid down and 0.25 wanted, a is 1 - 0.75 / 0.80 = 0.0625, or 16 of
        // 255. The test for 1 avoids a division by zero.
        const qreal alpha = outside >= 1 ? 0 : 1 - (1 - wanted) / (1 - outside);
        outside = wanted;
        if (alpha <= 0)
            continue;
        painter.setBrush(QColor(0, 0, 0, std::clamp(int(std::lround(alpha * 255)), 0, 255)));
        // Corners grow and shrink with the layer to keep the outlines parallel. Far inside the sum
        // turns negative, as in 3 - 26, and is held at 0.
        const qreal corner = std::max(radius + distance, 0.0);
        painter.drawRoundedRect(layer, corner, corner);
    }
    painter.restore();
}

} // namespace

// The card of a running render: a spinner over the run status.
class VideoCanvas::Panel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Palette::color(ColorRole::border), 1));
        painter.setBrush(Palette::color(ColorRole::panel));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

// The backdrop with the shadows of the artboard and of the progress panel on it.
class VideoCanvas::Stage : public CanvasBackdrop {
public:
    explicit Stage(VideoCanvas *canvas) : CanvasBackdrop(canvas), m_canvas(canvas) {}

protected:
    // Children paint after their parent, so the shadows end up beneath the artboard and the panel.
    // Their geometry() is already in the Stage's coordinates.
    void paintEvent(QPaintEvent *event) override
    {
        CanvasBackdrop::paintEvent(event);
        QPainter painter(this);
        if (m_canvas->m_artboard->hasVideo())
            paintShadow(painter, m_canvas->m_artboard->geometry(), artboardRadius, 26, 12, 0.5);
        if (m_canvas->m_panel->isVisible())
            paintShadow(painter, m_canvas->m_panel->geometry(), 10, 24, 10, 0.35);
    }

private:
    VideoCanvas *m_canvas;
};

VideoArtboard::VideoArtboard(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("video.artboard"));
}

// hasVideo() is the pointer itself, so it has to return to null with the deletion: both event
// handlers and the Stage's shadow test it. Switching between player and placeholder needs
// update(), because the artboard's own drawing depends on it; another URL in the same player does
// not.
void VideoArtboard::setVideo(const QUrl &url)
{
    if (url.isEmpty()) {
        // Leaving the artboard stops the sound with the player.
        delete m_player;
        m_player = nullptr;
        update();
        return;
    }
    if (!m_player) {
        m_player = new PersistentVideoPlayer(this);
        // One pixel stays free on each side for the edge drawn in paintEvent(), which the player
        // would otherwise cover.
        m_player->setGeometry(rect().adjusted(1, 1, -1, -1));
        m_player->show();
        update();
    }
    m_player->setUrl(url);
}

void VideoArtboard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_player)
        m_player->setGeometry(rect().adjusted(1, 1, -1, -1));
}

void VideoArtboard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor ink = Palette::color(ColorRole::ink);
    if (!m_player) {
        QColor fill = ink;
        fill.setAlphaF(0.02);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(shape, artboardRadius, artboardRadius);
        QColor symbol = ink;
        symbol.setAlphaF(0.22);
        Icons::paint(painter, QStringLiteral("play.rectangle"), rect(), 26, symbol);
    }
    QPen edge(Palette::color(ColorRole::imageEdge), 1);
    // Dash lengths count in pen widths: at width 1, 5 px drawn and 4 px open.
    if (!m_player)
        edge.setDashPattern({5, 4});
    painter.setPen(edge);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(shape, artboardRadius, artboardRadius);
}

// Members are initialised in the order the header declares them, so m_stage must stay ahead of the
// widgets that take it as parent. The status has no parent until the panel's layout adopts it. The
// bar is made after the Stage under the same parent and so stacks above it, although the Stage
// fills the whole canvas.
VideoCanvas::VideoCanvas(VideoWorkspaceModel &model, QWidget *parent)
    : QWidget(parent), m_model(model), m_stage(new Stage(this)), m_artboard(new VideoArtboard(m_stage)),
      m_caption(new ArtboardCaption(0, 0, false, m_stage)), m_panel(new Panel(m_stage)),
      m_status(new VideoStatus), m_bar(new VideoMetadataBar(model, this))
{
    setObjectName(QStringLiteral("video.canvas"));
    m_panel->setObjectName(QStringLiteral("video.canvas.progress"));
    m_status->setObjectName(QStringLiteral("video.canvas.status"));
    m_caption->setObjectName(QStringLiteral("video.canvas.caption"));
    auto *column = new QVBoxLayout(m_panel);
    column->setContentsMargins(panelInset, panelInset, panelInset, panelInset);
    column->setSpacing(14);
    column->addWidget(new ActivitySpinner(32, ColorRole::inkSecondary), 0, Qt::AlignHCenter);
    m_status->setFixedWidth(statusWidth);
    column->addWidget(m_status, 0, Qt::AlignHCenter);
    videolibrary::observe(m_model, this, [this] { refresh(); });
    refresh();
}

QWidget *VideoCanvas::progressPanel() const
{
    return m_panel;
}

// Visibility is settled before relayout(), which reads it to decide what takes up space. The
// status gets new inputs only while a render runs.
void VideoCanvas::refresh()
{
    const std::optional<QUrl> &output = m_model.videoOutputURL();
    const bool hasVideo = output.has_value();
    m_artboard->setVideo(output.value_or(QUrl()));
    m_caption->setCanvas(m_model.videoWidth(), m_model.videoHeight(), hasVideo);
    const bool generating = m_model.videoState().isBusy();
    m_panel->setVisible(generating);
    if (generating)
        m_status->setInputs(m_model.videoState(), m_model.videoReadiness(),
                            m_model.videoGenerationStartedAt());
    m_bar->setVisible(hasVideo);
    m_bar->refresh();
    relayout();
}

void VideoCanvas::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void VideoCanvas::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The panel's text is measured again once shown; its size follows.
    relayout();
}

void VideoCanvas::relayout()
{
    // Whether the bar and the panel are shown, not whether they are visible now: a video that
    // arrives while another section is shown must find them laid out when this screen returns.
    const int barHeight = !m_bar->isHidden() ? m_bar->sizeHint().height() : 0;
    m_stage->setGeometry(rect());
    if (!m_bar->isHidden())
        m_bar->setGeometry(0, height() - barHeight, width(), barHeight);
    const QSizeF area(width(), height() - barHeight);
    const QSizeF board = videoview::artboardSize(area, m_model.videoWidth(), m_model.videoHeight());
    const QSize caption = m_caption->sizeHint();
    // Board, gap and caption are centred as one block above the bar. In an area 600 high, a board
    // of 400 and a caption of 20 make 432, so the board starts at 84 and the caption at 496, with
    // 84 left below.
    const qreal stackHeight = board.height() + 12 + caption.height();
    const qreal top = (area.height() - stackHeight) / 2;
    const QRect boardRect(int(std::round((area.width() - board.width()) / 2)), int(std::round(top)),
                          int(std::round(board.width())), int(std::round(board.height())));
    m_artboard->setGeometry(boardRect);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1 before the gap: 483 + 1
    // + 12 = 496 in the example above.
    m_caption->setGeometry((width() - caption.width()) / 2, boardRect.bottom() + 1 + 12, caption.width(),
                           caption.height());
    if (!m_panel->isHidden()) {
        const QSize panel = m_panel->sizeHint();
        m_panel->setGeometry(int(area.width() - panel.width()) / 2, int(area.height() - panel.height()) / 2,
                             panel.width(), panel.height());
        m_panel->raise();
    }
    // The shadows reach beyond the widgets that cast them, so the Stage is repainted at the new
    // positions.
    m_stage->update();
}

} // namespace vm

/*
 * Builds the video screen from a header and a splitter, and ties the header to the models. Model
 * notifications run refresh(), which updates the subtitle and enables the two output buttons;
 * their clicks go straight to the video model. The controls and the canvas receive the models
 * themselves, so nothing is passed between them here. Showing and hiding the screen starts and
 * stops the telemetry that feeds the header strip.
 */
#include "screens/video/VideoStudioView.h"

#include "core/Telemetry.h"
#include "design/Palette.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/InstrumentTelemetryStrip.h"
#include "screens/video/VideoCanvas.h"
#include "screens/video/VideoControls.h"
#include "screens/video/VideoLibraryBridge.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QCoreApplication>
#include <QHideEvent>
#include <QPainter>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

namespace vm {

VideoStudioView::VideoStudioView(const VideoScreenModels &models, QWidget *parent)
    : QWidget(parent), m_models(models), m_telemetry(new Telemetry(this)),
      m_title(new ConsoleTitle(QCoreApplication::translate("vm::VideoStudioView", "VIDEO"),
                               models.video.selectedVideoModel().name)),
      m_desktop(new ConsoleHeaderButton(tr("DESKTOP"), QStringLiteral("square.and.arrow.down"))),
      m_export(new ConsoleHeaderButton(tr("EXPORT"), QStringLiteral("square.and.arrow.up"))),
      m_split(new QSplitter(Qt::Horizontal)), m_controls(new VideoControls(models)),
      m_canvas(new VideoCanvas(models.video))
{
    setObjectName(QStringLiteral("video.screen"));
    setWindowTitle(tr("Video"));
    m_title->setObjectName(QStringLiteral("video.header.title"));
    m_desktop->setObjectName(QStringLiteral("video.header.desktop"));
    m_export->setObjectName(QStringLiteral("video.header.export"));
    m_split->setObjectName(QStringLiteral("video.split"));

    auto *header = new ConsoleHeader;
    header->setObjectName(QStringLiteral("video.header"));
    header->addItem(m_title);
    header->addItem(new ConsoleHeaderDivider);
    header->addItem(new InstrumentTelemetryStrip(m_telemetry));
    header->addFlexibleSpace(12);
    header->addItem(new ConsoleHeaderDivider);
    header->addItem(m_desktop);
    header->addItem(new ConsoleHeaderDivider);
    header->addItem(m_export);

    // These limits bound what the splitter handle can do: the settings column stays between 340
    // and 420 pixels, and the canvas keeps at least 420.
    m_controls->setMinimumWidth(controlsMinimumWidth);
    m_controls->setMaximumWidth(controlsMaximumWidth);
    m_canvas->setMinimumWidth(canvasMinimumWidth);
    m_split->addWidget(m_controls);
    m_split->addWidget(m_canvas);
    // Without this, dragging the handle past a pane's minimum width would collapse the pane to
    // nothing.
    m_split->setChildrenCollapsible(false);
    m_split->setHandleWidth(1);
    // With factors 0 and 1, width gained when the window grows goes to the canvas, and the
    // settings column keeps its size.
    m_split->setStretchFactor(0, 0);
    m_split->setStretchFactor(1, 1);
    // The large second number stands for the rest of the width: the splitter fits both sizes to
    // the space it really has, within the limits set above.
    m_split->setSizes({controlsIdealWidth, 10000});

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    column->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    column->addWidget(m_split, 1);

    connect(m_desktop, &ConsoleHeaderButton::clicked, this, [this] { m_models.video.saveVideoToDesktop(); });
    connect(m_export, &ConsoleHeaderButton::clicked, this, [this] { m_models.video.exportVideo(); });
    videolibrary::observe(m_models, this, [this] { refresh(); });
    // Sets the buttons' first state, since they would otherwise stay enabled before a video
    // exists.
    refresh();
}

// The telemetry is a child of this widget, so it is still alive here; the base class destructor
// deletes it afterwards.
VideoStudioView::~VideoStudioView()
{
    // The screen may go without being hidden first.
    m_telemetry->stop();
}

void VideoStudioView::refresh()
{
    m_title->setSubtitle(m_models.video.selectedVideoModel().name);
    // Both follow the output alone: a render in progress leaves the previous video's actions on.
    const bool hasVideo = m_models.video.videoOutputURL().has_value();
    m_desktop->setEnabled(hasVideo);
    m_export->setEnabled(hasVideo);
}

// Spontaneous events come from the window system, for example when a minimised window is restored.
// They are passed over here and in hideEvent(), so sampling carries on while the window is
// minimised.
void VideoStudioView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        m_telemetry->start();
}

void VideoStudioView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        m_telemetry->stop();
}

void VideoStudioView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
}

} // namespace vm

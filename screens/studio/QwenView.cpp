/*
 * Builds the Qwen workspace screen and fills it from one snapshot of its inputs. A change signal
 * from the Qwen model, its library or the session's renders runs refresh(), which reads a new
 * snapshot with readInputs() and passes it to apply(). That sets the header and hands the same
 * snapshot to the column and the viewport, so the parts can't show different moments. The code
 * here writes to the model through the export button and the alert's callback. Telemetry follows
 * showing and hiding, not the model.
 */
#include "screens/studio/QwenView.h"

#include "core/Telemetry.h"
#include "design/widgets/AlertPresenter.h"
#include "design/widgets/BusyOverlay.h"
#include "design/widgets/CanvasArea.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/DenoiseStrip.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/InstrumentTelemetryStrip.h"
#include "design/widgets/StateChip.h"
#include "design/widgets/StatusBar.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/ModelWatch.h"
#include "screens/studio/QwenColumn.h"
#include "screens/studio/StudioScreenFrame.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/SessionModel.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

namespace vm {

namespace qwen {

Viewport::Viewport(QWidget *parent)
    : QWidget(parent), m_canvas(new CanvasArea), m_overlay(new BusyOverlay), m_strip(new DenoiseStrip),
      m_status(new StatusBar)
{
    m_canvas->setObjectName(QStringLiteral("qwen.canvas"));
    m_overlay->setObjectName(QStringLiteral("qwen.overlay"));
    m_strip->setObjectName(QStringLiteral("qwen.denoise"));
    m_status->setObjectName(QStringLiteral("qwen.statusBar"));
    m_canvas->setAccessibleName(tr("Generated image"));
    m_canvas->setOverlay(m_overlay);
    studio::layOutViewport(this, m_canvas, m_strip, m_status);
}

// Shows one snapshot. Nothing is carried over from the previous call except the decoded image held
// in m_image and, while idle, the content of the hidden overlay.
void Viewport::apply(const QwenInputs &in)
{
    const QImage &image = m_image.update(in.imageData);
    // One side serves as width and height, so the placeholder names a square; captionSize() gets
    // the same pair beside the image.
    const std::int64_t side = profileSide(in.profile, in.physicalMemoryBytes);
    m_canvas->setImage(image);
    // Without a decoded image the checkerboard stays off even when alpha is reported, and an unset
    // alpha counts as opaque here. The caption gets the optional itself, so it can still tell
    // unset from false.
    m_canvas->setCheckerboard(!image.isNull() && in.resultHasAlpha.value_or(false));
    m_canvas->setPlaceholderText(studio::sizeText(side, side));
    const QSize captioned = studio::captionSize(image, side, side);
    m_canvas->setCaption(canvasCaption(captioned.width(), captioned.height(), in.resultHasAlpha));
    const bool busy = isBusy(in.state);
    m_overlay->setVisible(busy);
    if (busy)
        m_overlay->setContent(qwen::overlay(in.state));
    m_strip->setContent(Denoise::content(denoiseSteps(in), in.stepDurations));
    m_status->setFields(statusFields(in));
}

} // namespace qwen

// Members are initialised in the order the header declares them. m_column is built from m_qwen, so
// m_qwen must stay declared before it. The header strings name the context vm::QwenView outright,
// because tr() would look them up under this class's own name.
QwenStudioView::QwenStudioView(QwenStudioModel &qwen, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_session(session), m_qwen(qwen), m_telemetry(new Telemetry(this)),
      m_title(new ConsoleTitle(QCoreApplication::translate("vm::QwenView", "QWEN 2.1"),
                               QCoreApplication::translate("vm::QwenView", "Qwen/Qwen-Image-2.1"))),
      m_chip(new StateChip), m_variant(new Readout(QString(), 10.5, ColorRole::inkSecondary)),
      m_export(new ConsoleHeaderButton(QCoreApplication::translate("vm::QwenView", "EXPORT"),
                                       QStringLiteral("square.and.arrow.up"))),
      m_column(new qwen::ParameterColumn(m_qwen)), m_viewport(new qwen::Viewport)
{
    setObjectName(QStringLiteral("qwen"));
    setWindowTitle(tr("Qwen Image 2.1"));
    m_title->setObjectName(QStringLiteral("qwen.header.title"));
    m_chip->setObjectName(QStringLiteral("qwen.header.chip"));
    m_variant->setObjectName(QStringLiteral("qwen.header.variant"));
    m_export->setObjectName(QStringLiteral("qwen.header.export"));

    auto *variantBox = new QWidget;
    auto *variantRow = new QHBoxLayout(variantBox);
    variantRow->setContentsMargins(8, 0, 8, 0);
    variantRow->addWidget(m_variant, 0, Qt::AlignVCenter);

    auto *header = new ConsoleHeader;
    header->setObjectName(QStringLiteral("qwen.header"));
    header->addItem(m_title);
    header->addItem(new ConsoleHeaderDivider);
    header->addItem(m_chip);
    header->addItem(new ConsoleHeaderDivider);
    header->addItem(variantBox);
    header->addItem(new ConsoleHeaderDivider);
    auto *strip = new InstrumentTelemetryStrip(m_telemetry);
    strip->setObjectName(QStringLiteral("qwen.header.telemetry"));
    header->addItem(strip);
    header->addFlexibleSpace(12);
    header->addItem(new ConsoleHeaderDivider);
    header->addItem(m_export);

    studio::frameStudioScreen(this, header, m_column, m_viewport);

    connect(m_export, &QAbstractButton::clicked, this, [this] { m_qwen.exportImage(); });
    // The alert reads the model through these callbacks instead of the snapshot. It must exist
    // before the first refresh(), which dereferences m_alert.
    m_alert = new AlertPresenter(
        this, {[this] { return m_qwen.isPresentingError(); }, [this] { return m_qwen.errorMessage(); },
               [this](bool presenting) { m_qwen.setIsPresentingError(presenting); }});
    watchModel(&m_qwen, this, [this] { refresh(); });
    watchModel(&m_qwen.library(), this, [this] { refresh(); });
    // The run gate also reads the other workspaces' renders.
    connect(&m_session, &SessionModel::rendersChanged, this, [this] { refresh(); });
    refresh();
}

QwenStudioView::~QwenStudioView() = default;

// Replaces whatever apply() was last given from outside. The alert comes second and asks the model
// directly, so inputs passed straight to apply() don't open or close it.
void QwenStudioView::refresh()
{
    apply(qwen::readInputs(m_session, m_qwen));
    m_alert->refresh();
}

QDialog *QwenStudioView::alert() const
{
    return m_alert->dialog();
}

// Keeps a copy so that inputs() reports what is on screen. EXPORT depends on image data being
// present, not on the run state, so a result still held during a run can be exported.
void QwenStudioView::apply(const qwen::QwenInputs &in)
{
    m_inputs = in;
    const studio::ChipLook chip = qwen::chip(in.state, in.isReady);
    m_chip->setState(chip.label, chip.lamp);
    m_variant->setText(qwen::headerVariant(in.selectedVariant));
    m_export->setEnabled(in.imageData.has_value());
    m_column->apply(in);
    m_viewport->apply(in);
}

// Spontaneous events come from the window system, for example when the window is minimised or
// restored. Both handlers skip them, so telemetry keeps running through a minimise and stops when
// the application itself hides the screen.
void QwenStudioView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    m_telemetry->start();
}

void QwenStudioView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The isRunning() test covers a hide that arrives when telemetry was not started or has
    // already been stopped.
    if (!event->spontaneous() && m_telemetry->isRunning())
        m_telemetry->stop();
}

void QwenStudioView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
}

} // namespace vm

/*
 * Builds the Fast DiT screen and keeps its header in step with the model. The constructor lays out
 * header, parameter column and viewport, then ties signals of the model and its two libraries to
 * one refresh, which reads the values anew instead of taking them from the signal. Errors reach
 * the alert through callbacks into the model, and EXPORT calls the model directly. The telemetry
 * exists before the header strip that uses it, and the show and hide events start and stop it.
 */
#include "screens/studio/FastImageStudioView.h"

#include "core/Telemetry.h"
#include "design/widgets/AlertPresenter.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/InstrumentTelemetryStrip.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/FastImageParameterColumn.h"
#include "screens/studio/FastImageStudioLogic.h"
#include "screens/studio/FastImageViewport.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/SessionModel.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace vm {

namespace {

// The colour is looked up at each paint, so a repaint is enough to show a changed palette.
class Paper : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
    }
};

} // namespace

FastImageStudioView::FastImageStudioView(FastImageStudioModel &fast, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_model(fast), m_telemetry(new Telemetry(this))
{
    setObjectName(QStringLiteral("fast"));
    setWindowTitle(tr("Fast DiT"));
    auto *background = new Paper(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(background);
    auto *stack = new QVBoxLayout(background);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(makeHeader());
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::line, background));
    auto *row = new QHBoxLayout;
    row->setSpacing(0);
    m_column = new FastImageParameterColumn(fast, session, background);
    row->addWidget(m_column);
    row->addWidget(new Hairline(Qt::Vertical, ColorRole::line, background));
    m_viewport = new FastImageViewport(fast, session, background);
    row->addWidget(m_viewport, 1);
    stack->addLayout(row, 1);

    // The presenter asks for the flag and the message through the first two callbacks, and the
    // last one hands a changed flag back to the model.
    m_alert = new AlertPresenter(
        this, {[this] { return m_model.isPresentingError(); }, [this] { return m_model.errorMessage(); },
               [this](bool presenting) { m_model.setIsPresentingError(presenting); }});
    const auto update = [this] { refresh(); };
    connect(&m_model, &WorkerStudioModel::stateChanged, this, update);
    connect(&m_model, &WorkerStudioModel::currentImageDataChanged, this, update);
    connect(&m_model, &FastImageStudioModel::selectedModelChanged, this, update);
    // refresh reads isInstalled() as well, so changes in either library must reach it too, or
    // READY and NOT READY could go stale.
    connect(&m_model.library(), &FastImageLibrary::statesChanged, this, update);
    connect(&m_model.engineLibrary(), &QwenImageLibrary::engineStatusChanged, this, update);
    connect(&m_model, &WorkerStudioModel::isPresentingErrorChanged, m_alert, &AlertPresenter::refresh);
    // Must come after the set-up above: refresh uses the title, state text, export button and
    // alert, which all have to exist by now.
    refresh();
}

FastImageStudioView::~FastImageStudioView()
{
    // A view destroyed while still shown does not get its own hideEvent, because ~QWidget runs
    // after this class's part is gone. The telemetry is a child, so it is still alive here.
    m_telemetry->stop();
}

QWidget *FastImageStudioView::makeHeader()
{
    auto *header = new ConsoleHeader;
    m_title = new ConsoleTitle(tr("FAST DiT"), fastSubtitle(m_model.selectedModel()));
    m_title->setObjectName(QStringLiteral("fast.header.title"));
    header->addItem(m_title);
    header->addItem(new ConsoleHeaderDivider);
    m_state = new Readout(QString(), 10.5, ColorRole::inkSecondary);
    m_state->setObjectName(QStringLiteral("fast.header.state"));
    header->addItem(padded(m_state, QMargins(14, 0, 14, 0)));
    header->addItem(new ConsoleHeaderDivider);
    auto *licence = new Readout(tr("APACHE-2.0"), 10.5, ColorRole::green);
    licence->setObjectName(QStringLiteral("fast.header.licence"));
    header->addItem(padded(licence, QMargins(8, 0, 8, 0)));
    header->addItem(new ConsoleHeaderDivider);
    header->addItem(new InstrumentTelemetryStrip(m_telemetry));
    header->addFlexibleSpace(12);
    header->addItem(new ConsoleHeaderDivider);
    m_export = new ConsoleHeaderButton(tr("EXPORT"), QStringLiteral("square.and.arrow.up"));
    m_export->setObjectName(QStringLiteral("fast.header.export"));
    connect(m_export, &QAbstractButton::clicked, this, [this] { m_model.exportImage(); });
    header->addItem(m_export);
    return header;
}

void FastImageStudioView::refresh()
{
    m_title->setSubtitle(fastSubtitle(m_model.selectedModel()));
    m_state->setText(fastStateText(m_model.state(), m_model.isInstalled()));
    m_export->setEnabled(m_model.hasImage());
    m_alert->refresh();
}

QDialog *FastImageStudioView::alert() const
{
    return m_alert->dialog();
}

void FastImageStudioView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, as when a minimised window is restored.
    // Skipping them here and in hideEvent keeps start and stop paired and spares a rescan.
    if (event->spontaneous())
        return;
    m_telemetry->start();
    m_model.library().refresh();
    m_alert->refresh();
}

void FastImageStudioView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        m_telemetry->stop();
}

} // namespace vm

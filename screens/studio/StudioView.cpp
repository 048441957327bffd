/*
 * Assembles the Studio workspace from a header, the parameter column and the viewport, and runs
 * the header's telemetry while the screen is shown. The constructor builds the parts, hands them
 * to frameStudioScreen and connects the model; from then on each changed signal leads to
 * refresh(), which updates only the header. The viewport follows the model through its own
 * connection. Show and hide events start and stop the telemetry.
 */
#include "screens/studio/StudioView.h"

#include "core/Telemetry.h"
#include "design/Palette.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/InstrumentTelemetryStrip.h"
#include "design/widgets/StateChip.h"
#include "screens/studio/StudioColumn.h"
#include "screens/studio/StudioLogic.h"
#include "screens/studio/StudioScreenFrame.h"
#include "screens/studio/StudioViewport.h"
#include "workspace/StudioModel.h"

#include <QCoreApplication>
#include <QPainter>
#include <QShowEvent>

namespace vm {

// Both models are held by reference further down, so they must outlive the view. The telemetry
// object is a child of the view and is deleted with it.
StudioView::StudioView(StudioModel &studio, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_root(studio), m_telemetry(new Telemetry(this)),
      m_title(new ConsoleTitle(QCoreApplication::translate("vm::StudioView", "STUDIO"), QString())),
      m_chip(new StateChip),
      m_export(new ConsoleHeaderButton(QCoreApplication::translate("vm::StudioView", "EXPORT"),
                                       QStringLiteral("square.and.arrow.up"))),
      m_column(new studio::ParameterColumn(studio, session)),
      m_viewport(new studio::Viewport(studio, session))
{
    setObjectName(QStringLiteral("studio"));
    setWindowTitle(tr("Studio"));
    m_title->setObjectName(QStringLiteral("studio.header.title"));
    m_chip->setObjectName(QStringLiteral("studio.header.chip"));
    m_export->setObjectName(QStringLiteral("studio.header.export"));

    auto *header = new ConsoleHeader;
    header->setObjectName(QStringLiteral("studio.header"));
    header->addItem(m_title);
    header->addItem(new ConsoleHeaderDivider);
    header->addItem(m_chip);
    header->addItem(new ConsoleHeaderDivider);
    auto *strip = new InstrumentTelemetryStrip(m_telemetry);
    strip->setObjectName(QStringLiteral("studio.header.telemetry"));
    header->addItem(strip);
    header->addFlexibleSpace(12);
    header->addItem(new ConsoleHeaderDivider);
    header->addItem(m_export);

    studio::frameStudioScreen(this, header, m_column, m_viewport);

    connect(m_export, &QAbstractButton::clicked, this, [this] { m_root.exportImage(); });
    connect(&m_root, &StudioModel::changed, this, [this] { refresh(); });
    // The signal reports only later changes, so the first state has to be read here.
    refresh();
}

StudioView::~StudioView() = default;

void StudioView::refresh()
{
    m_title->setSubtitle(repositoryID(m_root.selectedPreset()));
    const studio::ChipLook chip = studio::chip(m_root.workState());
    m_chip->setState(chip.label, chip.lamp);
    // EXPORT can be clicked only while the model has an image, so the click handler makes no check
    // of its own.
    m_export->setEnabled(m_root.hasImage());
}

void StudioView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. hideEvent ignores them as well, so sampling runs on through minimising and must
    // not be started a second time here.
    if (event->spontaneous())
        return;
    m_telemetry->start();
}

void StudioView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A hide can arrive when sampling is not running, so that is checked before stopping.
    if (!event->spontaneous() && m_telemetry->isRunning())
        m_telemetry->stop();
}

void StudioView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
}

} // namespace vm

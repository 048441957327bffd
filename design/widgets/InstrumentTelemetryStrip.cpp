/*
 * Turns a Telemetry object's readings into the texts, fractions and colours of three meters. Each
 * readingsChanged signal leads to refresh, which has telemetryStripReadings convert the numbers
 * and then pushes the result into the meters. The conversion is a free function without widgets,
 * so it can be used on its own.
 */
#include "design/widgets/InstrumentTelemetryStrip.h"

#include "design/Format.h"
#include "design/widgets/Meters.h"

#include <QCoreApplication>
#include <QHBoxLayout>

namespace vm {

// The steps count towards thermalTotal, so critical lights all four segments.
std::pair<std::int64_t, ColorRole> thermalSteps(ThermalState state)
{
    switch (state) {
    case ThermalState::nominal:
        return {1, ColorRole::inkSecondary};
    case ThermalState::fair:
        return {2, ColorRole::inkSecondary};
    case ThermalState::serious:
        return {3, ColorRole::amber};
    case ThermalState::critical:
        return {4, ColorRole::red};
    }
    // Reached only by a value outside the four enumerators, which is then shown like nominal. The
    // switch has no default, so a compiler can warn when an enumerator is added.
    return {1, ColorRole::inkSecondary};
}

TelemetryStripReadings telemetryStripReadings(const Telemetry &telemetry)
{
    TelemetryStripReadings readings;
    readings.activeFraction = telemetry.activeFraction();
    readings.activeText = Format::memory(telemetry.activeBytes(), telemetry.limitBytes());
    // Unpacks the pair straight into two fields, so the step and its colour come from the same
    // state.
    std::tie(readings.thermalStep, readings.thermalTint) = thermalSteps(telemetry.thermal());
    readings.thermalText = telemetry.thermalLabel();
    readings.peakFraction = telemetry.peakFraction();
    readings.peakText = Format::memory(telemetry.peakBytes(), telemetry.limitBytes());
    return readings;
}

// The meters start without a parent and are adopted by this widget when the row layout adds them.
// With a null telemetry nothing is connected and they keep their starting values: empty memory
// bars and one lit thermal segment.
InstrumentTelemetryStrip::InstrumentTelemetryStrip(Telemetry *telemetry, QWidget *parent)
    : QWidget(parent), m_telemetry(telemetry),
      m_vram(new InstrumentMeter(QCoreApplication::translate("vm::InstrumentTelemetryStrip", "MEMORY"), 0, {},
                                 ColorRole::inkSecondary)),
      m_thermal(new StepMeter(QCoreApplication::translate("vm::InstrumentTelemetryStrip", "THERMAL"), 1,
                              thermalTotal, {}, ColorRole::inkSecondary)),
      m_peak(new InstrumentMeter(QCoreApplication::translate("vm::InstrumentTelemetryStrip", "PEAK"), 0, {},
                                 ColorRole::inkSecondary))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(20);
    row->addWidget(m_vram, 0, Qt::AlignVCenter);
    row->addWidget(m_thermal, 0, Qt::AlignVCenter);
    row->addWidget(m_peak, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (m_telemetry)
        connect(m_telemetry, &Telemetry::readingsChanged, this, &InstrumentTelemetryStrip::refresh);
    // The signal reports changes only, so the present readings have to be fetched once here.
    refresh();
}

void InstrumentTelemetryStrip::refresh()
{
    // m_telemetry is a QPointer and turns null when the telemetry is destroyed; the meters then
    // keep the last figures.
    if (!m_telemetry)
        return;
    const TelemetryStripReadings readings = telemetryStripReadings(*m_telemetry);
    // The memory tints stay fixed however full the bar is; among the three meters only the thermal
    // one changes colour.
    m_vram->setReading(readings.activeFraction, readings.activeText, ColorRole::inkSecondary);
    m_thermal->setReading(readings.thermalStep, thermalTotal, readings.thermalText, readings.thermalTint);
    m_peak->setReading(readings.peakFraction, readings.peakText, ColorRole::inkSecondary);
    // The figures are the process's resident memory, as the system monitor counts it.
    const std::int64_t limit = m_telemetry->limitBytes();
    // Without a positive limit there is no total to name, so the tooltips leave that part out.
    if (limit > 0) {
        const QString memory = Format::memoryGigabytes(limit);
        m_vram->setToolTip(tr("Memory this program holds now, of this computer's %1 GB").arg(memory));
        m_peak->setToolTip(
            tr("The most memory this program has held since it started, of this computer's %1 GB")
                .arg(memory));
    } else {
        m_vram->setToolTip(tr("Memory this program holds now"));
        m_peak->setToolTip(tr("The most memory this program has held since it started"));
    }
}

} // namespace vm

#pragma once

#include "core/Telemetry.h"
#include "design/Palette.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>

namespace vm {

class InstrumentMeter;
class StepMeter;

// What the strip shows for one set of readings.
struct TelemetryStripReadings {
    double activeFraction = 0;
    QString activeText;
    std::int64_t thermalStep = 1;
    ColorRole thermalTint = ColorRole::inkSecondary;
    QString thermalText;
    double peakFraction = 0;
    QString peakText;
    bool operator==(const TelemetryStripReadings &) const = default;
};

TelemetryStripReadings telemetryStripReadings(const Telemetry &telemetry);

// The segments lit and the colour for a thermal state: nominal 1, fair 2 (both inkSecondary),
// serious 3 in amber, critical 4 in red.
std::pair<std::int64_t, ColorRole> thermalSteps(ThermalState state);

// The memory and thermal readings of a screen's Telemetry as three meters, 20 px apart and
// inset 16 px at the sides: MEMORY (the memory the program holds against the computer's),
// THERMAL (four segments and the hottest temperature or the state) and PEAK. The memory meters'
// tooltips say what they count. It only reads the telemetry: the
// screen owns, starts and stops it. Redrawn after every sampling pass that changed anything.
class InstrumentTelemetryStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int thermalTotal = 4;

    explicit InstrumentTelemetryStrip(Telemetry *telemetry, QWidget *parent = nullptr);

    InstrumentMeter *vramMeter() const { return m_vram; }
    StepMeter *thermalMeter() const { return m_thermal; }
    InstrumentMeter *peakMeter() const { return m_peak; }

private:
    void refresh();

    QPointer<Telemetry> m_telemetry;
    InstrumentMeter *m_vram;
    StepMeter *m_thermal;
    InstrumentMeter *m_peak;
};

} // namespace vm

#pragma once

#include "platform/ThermalSensors.h"
#include "platform/ThermalState.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QTimer;

namespace vm {

// The memory readings the instruments show, in bytes.
struct MemoryReadings {
    std::int64_t active = 0; // held now
    std::int64_t cache = 0;  // held in the array layer's buffer cache for reuse
    std::int64_t peak = 0;   // highest `active` since the process started
    std::int64_t limit = 0;  // what `active` is measured against
    bool operator==(const MemoryReadings &) const = default;
};

using MemoryReadingSource = std::function<MemoryReadings()>;

// What this process holds, as the system counts it: its resident memory now (active) and at
// its highest (peak), against this computer's memory (limit). The array layer's own counters
// leave out the mapped weights files, their kept copies and everything outside the arrays, so
// they would read far below what the process holds.
MemoryReadings processMemoryReadings();

// The resident memory now and at its highest ("VmRSS" and "VmHWM") of /proc/<pid>/status text;
// 0 for a figure the text lacks.
std::pair<std::int64_t, std::int64_t> residentBytesFromStatus(const QByteArray &status);

// The live instrument readings of a studio screen: the process's memory, the thermal
// state and the hottest sensor. Lives on the GUI thread; the owning screen starts it when
// shown and stops it when hidden. Every field is written only when its value changes, so
// an unchanged reading emits nothing and redraws nothing.
class Telemetry : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 activeBytes READ activeBytes NOTIFY activeBytesChanged)
    Q_PROPERTY(qint64 cacheBytes READ cacheBytes NOTIFY cacheBytesChanged)
    Q_PROPERTY(qint64 peakBytes READ peakBytes NOTIFY peakBytesChanged)
    Q_PROPERTY(qint64 limitBytes READ limitBytes NOTIFY limitBytesChanged)
    Q_PROPERTY(vm::ThermalState thermal READ thermal NOTIFY thermalChanged)
    Q_PROPERTY(std::optional<double> celsius READ celsius NOTIFY celsiusChanged)
    Q_PROPERTY(std::optional<QString> hottestSensor READ hottestSensor NOTIFY hottestSensorChanged)
    Q_PROPERTY(double activeFraction READ activeFraction NOTIFY activeFractionChanged)
    Q_PROPERTY(double peakFraction READ peakFraction NOTIFY peakFractionChanged)
    Q_PROPERTY(QString thermalLabel READ thermalLabel NOTIFY thermalLabelChanged)
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)

public:
    // Where the readings come from; an empty member takes the running system's source.
    struct Sources {
        MemoryReadingSource memory;                               // processMemoryReadings
        std::shared_ptr<const ThermalStateProvider> thermalState; // systemThermalStateProvider()
        std::shared_ptr<const ThermalSensors> sensors;            // the sensors under /sys
    };

    static constexpr std::chrono::milliseconds defaultInterval{1000};

    explicit Telemetry(QObject *parent = nullptr);
    explicit Telemetry(Sources sources, QObject *parent = nullptr);
    ~Telemetry() override;

    qint64 activeBytes() const { return m_memory.active; }
    qint64 cacheBytes() const { return m_memory.cache; }
    qint64 peakBytes() const { return m_memory.peak; }
    qint64 limitBytes() const { return m_memory.limit; }
    ThermalState thermal() const { return m_thermal; }
    std::optional<double> celsius() const { return m_celsius; }
    std::optional<QString> hottestSensor() const { return m_hottestSensor; }

    // activeBytes over limitBytes, at most 1; 0 without a limit.
    double activeFraction() const;
    double peakFraction() const;
    // The hottest temperature as "47 °C", or the thermal state in capitals before any was read.
    QString thermalLabel() const;

    bool isRunning() const { return m_timer != nullptr; }
    // The pause between passes; one second unless changed (tests shorten it).
    void setInterval(std::chrono::milliseconds interval);

    // Samples once at once, then once per interval; does nothing while already running.
    void start();
    // Ends the sampling; the readings stay as they are.
    void stop();
    // One pass over the counters and sensors.
    void sample();

signals:
    void activeBytesChanged();
    void cacheBytesChanged();
    void peakBytesChanged();
    void limitBytesChanged();
    void thermalChanged();
    void celsiusChanged();
    void hottestSensorChanged();
    void activeFractionChanged();
    void peakFractionChanged();
    void thermalLabelChanged();
    void runningChanged();
    // Once after a pass that changed anything, for views that redraw the whole strip.
    void readingsChanged();
    // After a pass that changed anything and after a start or stop: any property changed.
    void changed();

private:
    Sources m_sources;
    MemoryReadings m_memory;
    ThermalState m_thermal = ThermalState::nominal;
    std::optional<double> m_celsius;
    std::optional<QString> m_hottestSensor;
    std::chrono::milliseconds m_interval = defaultInterval;
    QTimer *m_timer = nullptr;
};

// The state in the words of the instrument strip: "NOMINAL", "FAIR", "SERIOUS", "CRITICAL".
QString thermalStateWord(ThermalState state);

} // namespace vm

#pragma once

#include "platform/ThermalState.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace vm {

// The machine's temperature sensors as the kernel publishes them in sysfs: every hwmon
// temperature input (class/hwmon/*/temp*_input) followed by every thermal zone
// (class/thermal/thermal_zone*/temp). Each pass reads the files afresh, so sensors that
// come and go are followed; a machine without readable sensors simply has none.
// Stateless apart from the root folder, so it may be used from any thread.
class ThermalSensors {
public:
    struct Reading {
        QString name;
        double celsius = 0;
        bool operator==(const Reading &) const = default;
    };

    // The temperatures at which the sensor's own hardware or firmware calls for attention:
    // fans (fair), throttling or the high alarm (serious), shutdown or the critical alarm.
    struct Thresholds {
        std::optional<double> fair;
        std::optional<double> serious;
        std::optional<double> critical;
        bool operator==(const Thresholds &) const = default;
    };

    struct Sensor {
        Reading reading;
        Thresholds thresholds;
        bool operator==(const Sensor &) const = default;
    };

    // Readings below this and above the next one are taken for a sensor error.
    static constexpr double lowestPlausibleCelsius = 1;
    static constexpr double highestPlausibleCelsius = 130;
    // Without a threshold of its own for "fair", a sensor counts as fair this close below
    // its next threshold.
    static constexpr double fairMarginCelsius = 10;

    // sysfsRoot is the folder that holds class/hwmon and class/thermal ("/sys" on a running
    // system; tests point it at a tree of their own).
    explicit ThermalSensors(QString sysfsRoot = QStringLiteral("/sys"));

    const QString &sysfsRoot() const { return m_root; }

    // Every plausible sensor with its thresholds, hwmon first, each group in index order.
    std::vector<Sensor> sensors() const;
    // The current temperatures, possibly none.
    std::vector<Reading> readings() const;
    // The hottest sensor; among equal temperatures the first listed.
    std::optional<Reading> hottestReading() const;
    // The hottest sensor judged against its own thresholds; nominal when nothing is readable.
    ThermalState thermalState() const;

    // One sensor's state at a temperature.
    static ThermalState stateFor(double celsius, const Thresholds &thresholds);

private:
    QString m_root;
};

// The thermal state of the sensors under one sysfs root.
class SensorThermalStateProvider final : public ThermalStateProvider {
public:
    explicit SensorThermalStateProvider(QString sysfsRoot = QStringLiteral("/sys"))
        : m_sensors(std::move(sysfsRoot))
    {
    }
    ThermalState thermalState() const override { return m_sensors.thermalState(); }

private:
    ThermalSensors m_sensors;
};

// The provider of the running system (sensors under /sys), shared by everything that asks.
std::shared_ptr<const ThermalStateProvider> systemThermalStateProvider();

} // namespace vm

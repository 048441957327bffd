/*
 * Keeps a set of memory and temperature readings up to date and signals what changed. Each pass of
 * sample() reads the three sources, stores the differing fields with a signal for each, then
 * compares the values derived from them and ends with one summary signal. The constructor fills in
 * missing sources, so sample() can call them unchecked. start() and stop() create and delete the
 * timer that repeats the pass, and its existence is the running state.
 */
#include "core/Telemetry.h"
#include <QCoreApplication>

#include "core/HardwareProfile.h"
#include "tensor/Memory.h"

#include <QFile>
#include <QList>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace vm {

std::pair<std::int64_t, std::int64_t> residentBytesFromStatus(const QByteArray &status)
{
    const auto field = [&](QByteArrayView name) -> std::int64_t {
        for (const QByteArray &line : status.split('\n')) {
            if (!line.startsWith(name))
                continue;
            // "VmRSS:\t  123456 kB"
            const QList<QByteArray> parts = line.mid(name.size()).simplified().split(' ');
            bool ok = false;
            const std::int64_t kib = parts.value(0).toLongLong(&ok);
            // The example line gives 123456 * 1024 = 126418944 bytes. A missing number, a negative
            // one or another unit gives 0, as value() returns an empty text past the end of the
            // list.
            return ok && kib >= 0 && parts.value(1) == "kB" ? kib * 1024 : 0;
        }
        return 0;
    };
    return {field("VmRSS:"), field("VmHWM:")};
}

MemoryReadings processMemoryReadings()
{
    QFile file(QStringLiteral("/proc/self/status"));
    // /proc files report size 0, so read to the end rather than by size.
    const QByteArray status = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const auto [resident, highest] = residentBytesFromStatus(status);
    // The larger of the two keeps the peak from falling below the active figure, even when the
    // text has no "VmHWM:" line and highest is 0.
    return {resident, tensor::cacheMemory(), std::max(resident, highest),
            MacHardwareProfile::current().physicalMemoryBytes};
}

QString thermalStateWord(ThermalState state)
{
    switch (state) {
    case ThermalState::nominal:
        return QCoreApplication::translate("vm::Telemetry", "NOMINAL");
    case ThermalState::fair:
        return QCoreApplication::translate("vm::Telemetry", "FAIR");
    case ThermalState::serious:
        return QCoreApplication::translate("vm::Telemetry", "SERIOUS");
    case ThermalState::critical:
        return QCoreApplication::translate("vm::Telemetry", "CRITICAL");
    }
    return QCoreApplication::translate("vm::Telemetry", "UNKNOWN");
}

namespace {

double fraction(std::int64_t part, std::int64_t limit)
{
    // Guards the division while no limit is known, as before the first pass. Otherwise 6 of 8
    // gives 0.75, and 12 of 8 is held at 1.
    if (limit < 1)
        return 0;
    return std::min(double(part) / double(limit), 1.0);
}

} // namespace

Telemetry::Telemetry(QObject *parent) : Telemetry(Sources{}, parent)
{
}

Telemetry::Telemetry(Sources sources, QObject *parent) : QObject(parent), m_sources(std::move(sources))
{
    // Calling an empty std::function would throw, and the other two sources are dereferenced
    // without a check in sample().
    if (!m_sources.memory)
        m_sources.memory = processMemoryReadings;
    if (!m_sources.thermalState)
        m_sources.thermalState = systemThermalStateProvider();
    if (!m_sources.sensors)
        m_sources.sensors = std::make_shared<const ThermalSensors>();
    connect(this, &Telemetry::readingsChanged, this, &Telemetry::changed);
    connect(this, &Telemetry::runningChanged, this, &Telemetry::changed);
}

Telemetry::~Telemetry() = default;

double Telemetry::activeFraction() const
{
    return fraction(m_memory.active, m_memory.limit);
}

double Telemetry::peakFraction() const
{
    return fraction(m_memory.peak, m_memory.limit);
}

QString Telemetry::thermalLabel() const
{
    if (m_celsius) {
        char text[64];
        // Rounds to whole degrees, so 46.6 shows as 47.
        std::snprintf(text, sizeof text, "%.0f \u00B0C", *m_celsius);
        return QString::fromUtf8(text);
    }
    return thermalStateWord(m_thermal);
}

void Telemetry::setInterval(std::chrono::milliseconds interval)
{
    m_interval = interval;
    if (m_timer)
        m_timer->setInterval(m_interval);
}

void Telemetry::start()
{
    if (m_timer)
        return;
    // The first pass runs before the timer exists, so listeners to its signals still see
    // isRunning() as false.
    sample();
    // The timer is a child: it ends with the telemetry and never samples a dead object.
    m_timer = new QTimer(this);
    m_timer->setInterval(m_interval);
    connect(m_timer, &QTimer::timeout, this, &Telemetry::sample);
    m_timer->start();
    emit runningChanged();
}

void Telemetry::stop()
{
    if (!m_timer)
        return;
    m_timer->stop();
    delete m_timer;
    // Cleared before the signal, so that a listener reading isRunning() gets false and a later
    // start() makes a new timer.
    m_timer = nullptr;
    emit runningChanged();
}

void Telemetry::sample()
{
    const MemoryReadings memory = m_sources.memory();
    const ThermalState thermal = m_sources.thermalState->thermalState();
    const std::optional<ThermalSensors::Reading> hottest = m_sources.sensors->hottestReading();

    // The derived values are computed from the fields, so they must be taken before update()
    // overwrites any of them.
    const double activeFractionBefore = activeFraction();
    const double peakFractionBefore = peakFraction();
    const QString labelBefore = thermalLabel();
    bool changed = false;

    auto update = [&](auto &field, const auto &value, void (Telemetry::*signal)()) {
        if (field == value)
            return;
        // Stored before the signal, so a listener reads the new value. Fields updated further down
        // still hold their old values at that moment.
        field = value;
        changed = true;
        emit(this->*signal)();
    };
    update(m_memory.active, memory.active, &Telemetry::activeBytesChanged);
    update(m_memory.cache, memory.cache, &Telemetry::cacheBytesChanged);
    update(m_memory.peak, memory.peak, &Telemetry::peakBytesChanged);
    update(m_memory.limit, memory.limit, &Telemetry::limitBytesChanged);
    update(m_thermal, thermal, &Telemetry::thermalChanged);
    // Without a reading the last known temperature stays on screen.
    if (hottest) {
        update(m_celsius, std::optional<double>(hottest->celsius), &Telemetry::celsiusChanged);
        update(m_hottestSensor, std::optional<QString>(hottest->name), &Telemetry::hottestSensorChanged);
    }

    if (!changed)
        return;
    // A changed field need not change what is derived from it: going from 46.6 to 47.2 degrees
    // signals the temperature but leaves the label at 47, and a peak already above the limit stays
    // at 1. A new limit alone can move both fractions.
    if (activeFraction() != activeFractionBefore)
        emit activeFractionChanged();
    if (peakFraction() != peakFractionBefore)
        emit peakFractionChanged();
    if (thermalLabel() != labelBefore)
        emit thermalLabelChanged();
    emit readingsChanged();
}

} // namespace vm

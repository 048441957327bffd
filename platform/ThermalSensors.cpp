/*
 * Reads temperatures and alarm limits from a sysfs tree and turns them into one of four thermal
 * states. sensors() walks the hwmon chips and then the thermal zones, with a helper for each that
 * appends what it can read. readings() drops the limits; hottestReading() and thermalState() pick
 * the hottest entry, and stateFor() compares a temperature with its sensor's limits. Nothing is
 * cached, and a value that is absent or unusable leaves out its sensor or limit instead of raising
 * an error.
 */
#include "platform/ThermalSensors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace vm {

namespace {

// Gives nothing for a file that cannot be opened, is empty or fails on read, since read() returns
// no bytes then. Trimming takes off the final newline.
std::optional<QByteArray> readAttribute(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Attributes are a few bytes; a sensor that fails to answer reports an error on read.
    const QByteArray bytes = file.read(4096);
    if (bytes.isEmpty())
        return std::nullopt;
    return bytes.trimmed();
}

QString readText(const QString &path)
{
    const auto bytes = readAttribute(path);
    return bytes ? QString::fromUtf8(*bytes).trimmed() : QString();
}

// sysfs temperatures are integers in thousandths of a degree Celsius.
std::optional<double> readMillidegrees(const QString &path)
{
    const auto bytes = readAttribute(path);
    if (!bytes)
        return std::nullopt;
    bool ok = false;
    // "45500" gives 45.5; text that is not a whole number gives nothing.
    const qlonglong value = bytes->toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return double(value) / 1000.0;
}

bool plausible(double celsius)
{
    // Both bounds are excluded, so exactly 1 or 130 counts as an error.
    return celsius > ThermalSensors::lowestPlausibleCelsius &&
           celsius < ThermalSensors::highestPlausibleCelsius;
}

// A threshold of zero or below means the driver does not set one.
std::optional<double> readThreshold(const QString &path)
{
    const auto value = readMillidegrees(path);
    if (!value || !(*value > 0))
        return std::nullopt;
    return value;
}

// The lowest value wins because a state begins at its first trip point: 95 followed by 85 leaves
// 85.
void keepLowest(std::optional<double> &slot, double value)
{
    if (!slot || value < *slot)
        slot = value;
}

// Entries "<prefix><number><suffix>" of a folder, ordered by number.
std::vector<std::pair<int, QString>> numberedEntries(const QDir &dir, const QString &prefix,
                                                     const QString &suffix, QDir::Filters filters)
{
    std::vector<std::pair<int, QString>> entries;
    const QStringList names = dir.entryList({prefix + QLatin1Char('*') + suffix}, filters | QDir::System);
    for (const QString &name : names) {
        bool ok = false;
        // For "temp10_input" with prefix "temp" and suffix "_input", 12 - 4 - 6 = 2 characters
        // remain: "10". Names without a number in that place are skipped.
        const int number =
            QStringView(name).mid(prefix.size(), name.size() - prefix.size() - suffix.size()).toInt(&ok);
        if (ok && number >= 0)
            entries.emplace_back(number, name);
    }
    // Sorted by number, temp2 comes before temp10; sorted by name it would come after.
    std::sort(entries.begin(), entries.end());
    return entries;
}

void appendHwmonSensors(const QDir &device, std::vector<ThermalSensors::Sensor> &out)
{
    // Older drivers keep their attributes in the device folder rather than the hwmon one.
    QDir dir = device;
    auto inputs = numberedEntries(dir, QStringLiteral("temp"), QStringLiteral("_input"), QDir::Files);
    if (inputs.empty() && dir.exists(QStringLiteral("device"))) {
        // `dir` moves along with the inputs, so labels and limits are read from the folder the
        // temperatures came from.
        dir = QDir(device.filePath(QStringLiteral("device")));
        inputs = numberedEntries(dir, QStringLiteral("temp"), QStringLiteral("_input"), QDir::Files);
    }
    if (inputs.empty())
        return;
    QString chipName = readText(dir.filePath(QStringLiteral("name")));
    if (chipName.isEmpty())
        chipName = readText(device.filePath(QStringLiteral("name")));

    for (const auto &[index, file] : inputs) {
        const auto celsius = readMillidegrees(dir.filePath(file));
        // One bad input is passed over without costing the chip its other sensors.
        if (!celsius || !plausible(*celsius))
            continue;
        const QString stem = QStringLiteral("temp%1_").arg(index);
        ThermalSensors::Sensor sensor;
        sensor.reading.celsius = *celsius;
        sensor.reading.name = readText(dir.filePath(stem + QStringLiteral("label")));
        if (sensor.reading.name.isEmpty())
            sensor.reading.name = chipName;
        if (sensor.reading.name.isEmpty())
            sensor.reading.name = QStringLiteral("sensor");
        // These inputs get no `fair` limit; stateFor() derives one from the limits set here.
        sensor.thresholds.serious = readThreshold(dir.filePath(stem + QStringLiteral("max")));
        sensor.thresholds.critical = readThreshold(dir.filePath(stem + QStringLiteral("crit")));
        out.push_back(std::move(sensor));
    }
}

// Adds at most one sensor per zone, with limits gathered from trip points that may repeat a type.
void appendThermalZone(const QDir &zone, std::vector<ThermalSensors::Sensor> &out)
{
    const auto celsius = readMillidegrees(zone.filePath(QStringLiteral("temp")));
    if (!celsius || !plausible(*celsius))
        return;
    ThermalSensors::Sensor sensor;
    sensor.reading.celsius = *celsius;
    sensor.reading.name = readText(zone.filePath(QStringLiteral("type")));
    if (sensor.reading.name.isEmpty())
        sensor.reading.name = QStringLiteral("sensor");

    // Trip points: "active" starts fans, "passive" starts throttling, "hot" warns and
    // "critical" shuts the machine down.
    for (const auto &[index, file] :
         numberedEntries(zone, QStringLiteral("trip_point_"), QStringLiteral("_temp"), QDir::Files)) {
        const auto temperature = readThreshold(zone.filePath(file));
        if (!temperature)
            continue;
        const QString type = readText(zone.filePath(QStringLiteral("trip_point_%1_type").arg(index)));
        // A trip point of another type, or whose type cannot be read, sets no limit.
        if (type == QLatin1String("critical"))
            keepLowest(sensor.thresholds.critical, *temperature);
        else if (type == QLatin1String("hot") || type == QLatin1String("passive"))
            keepLowest(sensor.thresholds.serious, *temperature);
        else if (type == QLatin1String("active"))
            keepLowest(sensor.thresholds.fair, *temperature);
    }
    out.push_back(std::move(sensor));
}

} // namespace

ThermalSensors::ThermalSensors(QString sysfsRoot) : m_root(std::move(sysfsRoot))
{
}

// Chips come before zones, each group by number. hottest() keeps the first of equals, so this
// order decides ties. A missing folder lists no entries and adds nothing.
std::vector<ThermalSensors::Sensor> ThermalSensors::sensors() const
{
    std::vector<Sensor> result;
    const QDir hwmon(QDir(m_root).filePath(QStringLiteral("class/hwmon")));
    for (const auto &[index, name] :
         numberedEntries(hwmon, QStringLiteral("hwmon"), QString(), QDir::Dirs | QDir::NoDotAndDotDot))
        appendHwmonSensors(QDir(hwmon.filePath(name)), result);

    const QDir thermal(QDir(m_root).filePath(QStringLiteral("class/thermal")));
    for (const auto &[index, name] : numberedEntries(thermal, QStringLiteral("thermal_zone"), QString(),
                                                     QDir::Dirs | QDir::NoDotAndDotDot))
        appendThermalZone(QDir(thermal.filePath(name)), result);
    return result;
}

std::vector<ThermalSensors::Reading> ThermalSensors::readings() const
{
    std::vector<Reading> result;
    // The loop keeps the returned vector alive to its end, so readings can be moved out of the
    // elements.
    for (Sensor &sensor : sensors())
        result.push_back(std::move(sensor.reading));
    return result;
}

namespace {

// Returns a pointer into `items`, or null when it is empty, so callers hold the vector in a
// variable while they use the result.
template <typename Item, typename Celsius>
const Item *hottest(const std::vector<Item> &items, Celsius celsius)
{
    const Item *best = nullptr;
    for (const Item &item : items)
        if (!best || celsius(item) > celsius(*best)) // strictly hotter: the first of equals stays
            best = &item;
    return best;
}

} // namespace

std::optional<ThermalSensors::Reading> ThermalSensors::hottestReading() const
{
    const auto all = readings();
    const Reading *best = hottest(all, [](const Reading &r) { return r.celsius; });
    if (!best)
        return std::nullopt;
    return *best;
}

// Temperature and limits come from the same sensor, so one chip's reading is never judged by
// another's limits.
ThermalState ThermalSensors::thermalState() const
{
    const auto all = sensors();
    const Sensor *best = hottest(all, [](const Sensor &s) { return s.reading.celsius; });
    if (!best)
        return ThermalState::nominal;
    return stateFor(best->reading.celsius, best->thresholds);
}

// Checks from the highest state down, so the first limit reached decides. With serious 85,
// critical 100 and no fair limit, fair begins at 85 - 10 = 75: 74 is nominal, 75 fair, 85 serious
// and 100 critical. Without limits the answer is nominal at every temperature.
ThermalState ThermalSensors::stateFor(double celsius, const Thresholds &thresholds)
{
    if (thresholds.critical && celsius >= *thresholds.critical)
        return ThermalState::critical;
    if (thresholds.serious && celsius >= *thresholds.serious)
        return ThermalState::serious;
    std::optional<double> fairAt = thresholds.fair;
    if (!fairAt) {
        // With only a critical limit, say 105, fair begins at 95 and the serious step does not
        // occur.
        const std::optional<double> next = thresholds.serious ? thresholds.serious : thresholds.critical;
        if (next)
            fairAt = *next - fairMarginCelsius;
    }
    if (fairAt && celsius >= *fairAt)
        return ThermalState::fair;
    return ThermalState::nominal;
}

// One const object is shared by all callers; each query still reads the sensors afresh.
std::shared_ptr<const ThermalStateProvider> systemThermalStateProvider()
{
    static const auto provider = std::make_shared<const SensorThermalStateProvider>();
    return provider;
}

} // namespace vm

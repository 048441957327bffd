#include "design/Format.h"

#include <QDir>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace vm::Format {

namespace {
constexpr double gib = double(std::int64_t(1) << 30);
}

QString percent(double fraction)
{
    const QLocale locale;
    const double hundredths = std::isfinite(fraction) ? std::clamp(fraction * 100, -1e15, 1e15) : 0;
    return locale.toString(std::llround(hundredths)) + locale.percent();
}

QString byteCount(std::int64_t bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

std::optional<QString> byteRate(double bytesPerSecond)
{
    // 2^63 itself does not fit; every double below it does.
    if (!std::isfinite(bytesPerSecond) || std::abs(bytesPerSecond) >= 9223372036854775808.0)
        return std::nullopt;
    return byteCount(std::int64_t(bytesPerSecond)) + QStringLiteral("/s");
}

QString memory(std::int64_t bytes, std::int64_t limitBytes)
{
    // QString::asprintf ignores the C locale that QApplication sets, so the decimal point stays.
    if (limitBytes < 1)
        return QString::asprintf("%.2f GB", double(bytes) / gib);
    return QString::asprintf("%.2f/%.1f", double(bytes) / gib, double(limitBytes) / gib);
}

QString tildePath(const QString &path)
{
    const QString home = QDir::homePath();
    if (home.isEmpty() || home == QLatin1String("/"))
        return path;
    if (path == home)
        return QStringLiteral("~");
    if (path.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

} // namespace vm::Format

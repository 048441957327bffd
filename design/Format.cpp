#include "design/Format.h"

#include <QLocale>

#include <unicode/unum.h>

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
    const long long whole = std::llround(hundredths);
    // Qt knows the percent sign but not where a locale puts it ("25 %" in French and German,
    // "%25" in Turkish); the locale's own percent pattern does.
    UErrorCode status = U_ZERO_ERROR;
    const QByteArray name = locale.name().toLatin1();
    UNumberFormat *format = unum_open(UNUM_PERCENT, nullptr, 0, name.constData(), nullptr, &status);
    if (U_SUCCESS(status)) {
        UChar buffer[64];
        const int32_t length = unum_formatDouble(format, double(whole) / 100, buffer, 64, nullptr, &status);
        unum_close(format);
        if (U_SUCCESS(status) && length <= 64)
            return QString(reinterpret_cast<const QChar *>(buffer), length);
    }
    return locale.toString(whole) + locale.percent();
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

} // namespace vm::Format

#include "design/Format.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QTextBoundaryFinder>

#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/unum.h>

#include <algorithm>
#include <cmath>

namespace vm::Format {

namespace {
constexpr double gib = double(std::int64_t(1) << 30);
}

qlonglong characterCount(const QString &text)
{
    qlonglong count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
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

namespace {

// The locale's own best pattern for the year, abbreviated month, day, hour and minute (its order,
// words and 12 or 24 hours), as a formatter; null when the locale has none. Opening one reads
// the locale's data and takes milliseconds, and a list of cards asks for dates on every paint:
// each thread keeps the last one it opened, for as long as the locale stays the same.
UDateFormat *dateFormatter(const QByteArray &locale)
{
    struct Cached {
        QByteArray locale;
        UDateFormat *format = nullptr;
        bool opened = false;
        ~Cached()
        {
            if (format)
                udat_close(format);
        }
    };
    thread_local Cached cached;
    if (cached.opened && cached.locale == locale)
        return cached.format;
    if (cached.format)
        udat_close(cached.format);
    cached.locale = locale;
    cached.format = nullptr;
    cached.opened = true;

    static const std::u16string skeleton = u"yMMMdjmm";
    UErrorCode status = U_ZERO_ERROR;
    UDateTimePatternGenerator *generator = udatpg_open(locale.constData(), &status);
    UChar pattern[128];
    int32_t patternLength = 0;
    if (U_SUCCESS(status))
        patternLength = udatpg_getBestPattern(generator, skeleton.data(), int32_t(skeleton.size()), pattern,
                                              128, &status);
    udatpg_close(generator);
    if (U_SUCCESS(status) && patternLength <= 128) {
        UDateFormat *format = udat_open(UDAT_PATTERN, UDAT_PATTERN, locale.constData(), nullptr, 0, pattern,
                                        patternLength, &status);
        if (U_SUCCESS(status))
            cached.format = format;
        else if (format)
            udat_close(format);
    }
    return cached.format;
}

} // namespace

QString dateTime(std::int64_t millisecondsSinceEpoch)
{
    const QLocale locale;
    if (UDateFormat *format = dateFormatter(locale.name().toLatin1())) {
        UErrorCode status = U_ZERO_ERROR;
        UChar buffer[128];
        const int32_t length =
            udat_format(format, UDate(millisecondsSinceEpoch), buffer, 128, nullptr, &status);
        if (U_SUCCESS(status) && length <= 128)
            return QString(reinterpret_cast<const QChar *>(buffer), length);
    }
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch).toLocalTime();
    return locale.toString(local, QLocale::ShortFormat);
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

namespace {
// Tenths of a GiB, cut toward zero.
std::int64_t gibTenths(std::int64_t bytes)
{
    return std::int64_t(std::floor(double(std::max<std::int64_t>(bytes, 0)) / gib * 10));
}
} // namespace

QString memory(std::int64_t bytes, std::int64_t limitBytes)
{
    // QString::asprintf ignores the C locale that QApplication sets, so the decimal point stays.
    if (limitBytes < 1)
        return QString::asprintf("%.2f GB", double(bytes) / gib);
    return QString::asprintf("%.2f/%.1f", double(bytes) / gib, double(gibTenths(limitBytes)) / 10);
}

QString memoryGigabytes(std::int64_t bytes)
{
    const std::int64_t tenths = gibTenths(bytes);
    const QLocale locale;
    if (tenths % 10 == 0)
        return locale.toString(tenths / 10);
    return locale.toString(double(tenths) / 10, 'f', 1);
}

QString downloadSize(std::int64_t bytes)
{
    if (bytes < gib / 10)
        return QString::asprintf("%.1f MB", double(bytes) / double(std::int64_t(1) << 20));
    return QString::asprintf("%.1f GB", double(bytes) / gib);
}

QString formatElapsed(double seconds)
{
    // Beyond what a signed 64-bit count holds the value has no sensible reading; such a
    // duration never occurs, so it reads like an unknown one.
    const bool representable = std::isfinite(seconds) && std::abs(seconds) < 9223372036854775808.0;
    const std::int64_t truncated = representable ? std::int64_t(seconds) : 0;
    const std::int64_t n = std::max<std::int64_t>(truncated, 0);
    const long long h = n / 3600, m = (n % 3600) / 60, s = n % 60;
    if (n < 3600)
        return QString::asprintf("%02lld:%02lld", m, s);
    return QString::asprintf("%lld:%02lld:%02lld", h, m, s);
}

QString abbreviatingWithTilde(const QString &path, const QString &home)
{
    QString base = QDir::cleanPath(home.isEmpty() ? QDir::homePath() : home);
    if (base.isEmpty() || base == QStringLiteral("/"))
        return path;
    const QString cleaned = QDir::cleanPath(path);
    if (cleaned == base)
        return QStringLiteral("~");
    if (cleaned.startsWith(base + u'/'))
        return u'~' + cleaned.mid(base.size());
    return path;
}

} // namespace vm::Format

/*
 * Turns JSON values and UTC times into text and back, and replaces whole files on disk. Dates are
 * written and read in one fixed 20-character form, so a parsed date formats back to the same text,
 * while formatting a time drops its fraction of a second. The parsers answer bad input with
 * nullopt and the file writer with a reason, but the two dump functions throw on a string that is
 * not valid UTF-8.
 */
#include "platform/Json.h"

#include <QSaveFile>

#include <cstdio>
#include <ctime>

namespace vm {

std::string prettyJson(const Json &value)
{
    return value.dump(2);
}
std::string compactJson(const Json &value)
{
    return value.dump();
}

std::string escapeSlashes(const std::string &json)
{
    std::string out;
    out.reserve(json.size() + json.size() / 16);
    bool inString = false;
    bool escaped = false;
    for (char c : json) {
        // A slash straight after a backslash only clears `escaped`, so "a/b" becomes "a\/b" and a
        // second pass leaves that unchanged. The same flag keeps \" from ending the string early.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            } else if (c == '/') {
                out += '\\';
            }
        } else if (c == '"') {
            inString = true;
        }
        out += c;
    }
    return out;
}

Timestamp floorToSecond(Timestamp time)
{
    // Rounds towards the past even before 1970: -0.5 s becomes -1 s, where a plain cast would give
    // 0.
    return std::chrono::floor<std::chrono::seconds>(time);
}

std::string formatIsoDate(Timestamp time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(floorToSecond(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

std::optional<Timestamp> parseIsoDate(std::string_view text)
{
    // Exactly 20 characters: YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20)
        return std::nullopt;
    auto digits = [&](size_t at, size_t count, int &out) {
        out = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' ||
        !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second) || text[19] != 'Z')
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                              std::chrono::day(unsigned(day))};
    // ok() knows month lengths and leap years, so 2023-02-29 is refused; a leap second (60) is
    // too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // In whole seconds the sum cannot overflow; the time point (nanoseconds on this system)
    // holds only about 1677 to 2262, and a date beyond that would wrap round.
    const seconds since = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second);
    // Both limits are rounded inwards to whole seconds, so the cast below cannot overflow.
    if (since < ceil<seconds>(Timestamp::min().time_since_epoch()) ||
        since > floor<seconds>(Timestamp::max().time_since_epoch()))
        return std::nullopt;
    return Timestamp(duration_cast<Timestamp::duration>(since));
}

std::optional<Json> parseJson(const QByteArray &bytes)
{
    // The last argument turns exceptions off; a syntax error yields a discarded value instead.
    Json value = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

Expected<Ok, QString> writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return unexpected(file.errorString());
    if (file.write(bytes) != bytes.size()) {
        // Taken before cancelWriting(), while it still describes the failed write.
        const QString reason = file.errorString();
        file.cancelWriting();
        return unexpected(reason);
    }
    if (!file.commit())
        return unexpected(file.errorString());
    return Ok{};
}

} // namespace vm

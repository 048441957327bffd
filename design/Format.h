#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace vm::Format {

// How the instruments write their numbers. Instrument figures (memory, steps) never follow
// the user's locale; percentages and byte counts do.

// A fraction as a whole percentage in the user's locale, its percent sign where the locale
// puts it: 0.25 → "25%" in English, "25 %" in French, "%25" in Turkish. Not clamped.
QString percent(double fraction);

// A byte count in decimal units in the user's locale ("1.2 MB", "999 bytes").
QString byteCount(std::int64_t bytes);

// A download rate as a byte count per second ("1.2 MB/s"); none for a rate that is not a
// finite number of bytes a 64-bit count can hold.
std::optional<QString> byteRate(double bytesPerSecond);

// Bytes in GiB (the unit is written "GB"): "3.00 GB" without a limit (limit below 1),
// else the reading and the limit as "6.00/24.0", the limit cut to the figure
// memoryGigabytes() gives.
QString memory(std::int64_t bytes, std::int64_t limitBytes);

// A moment in the user's locale and time zone with the year, the abbreviated month, the day,
// the hour (with the locale's day-period marker where it uses one) and the minute:
// "Mar 5, 2025, 3:07 PM" in American English, "5. März 2025, 15:07" in German.
QString dateTime(std::int64_t millisecondsSinceEpoch);

// A download's size on a model card, in units of 2^30 written "GB" with one decimal ("6.2 GB"),
// or of 2^20 written "MB" under a tenth of that ("30.6 MB"), so that a small file never reads
// "0.0 GB". Never localised.
QString downloadSize(std::int64_t bytes);

// How many characters a user sees in `text`: grapheme clusters, so an accented letter written
// with a combining mark, or an emoji with its skin tone or joined family, counts as one.
qlonglong characterCount(const QString &text);

// This computer's memory in GiB as every text writes it, cut (never rounded up) to one decimal
// and without a trailing ".0": 24 GiB → "24", 24,682,076 KiB → "23.5", one byte under 16 GiB →
// "15.9". The figure never claims memory the computer lacks.
QString memoryGigabytes(std::int64_t bytes);

// Elapsed seconds as "mm:ss" under an hour and "h:mm:ss" from an hour on; the seconds are
// truncated toward zero, negatives (and values that are not finite) read "00:00".
QString formatElapsed(double seconds);

// A path as the user reads it: the home folder written "~" ("~/AI/videos"), any other path
// unchanged. `home` defaults to the user's home folder.
QString abbreviatingWithTilde(const QString &path, const QString &home = QString());

} // namespace vm::Format

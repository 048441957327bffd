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

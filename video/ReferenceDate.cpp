#include "video/ReferenceDate.h"

#include <cmath>

namespace vm {

namespace {

// 2001-01-01T00:00:00Z.
const Timestamp referenceDate{std::chrono::seconds(978307200)};
// Comfortably inside what a system-clock time point of nanoseconds holds (about ±292 years).
constexpr double largestOffsetSeconds = 9.0e9;

} // namespace

double secondsSinceReferenceDate(Timestamp time)
{
    // Subtract first, in whole clock ticks, so the fraction survives the conversion.
    return std::chrono::duration<double>(time - referenceDate).count();
}

std::optional<Timestamp> timestampFromReferenceSeconds(double seconds)
{
    if (!std::isfinite(seconds) || std::abs(seconds) > largestOffsetSeconds)
        return std::nullopt;
    return referenceDate + std::chrono::round<Timestamp::duration>(std::chrono::duration<double>(seconds));
}

} // namespace vm

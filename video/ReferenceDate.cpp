#include "video/ReferenceDate.h"

#include <cmath>

namespace vm {

namespace {

// 2001-01-01T00:00:00Z.
const Timestamp referenceDate{std::chrono::seconds(978307200)};

// The offsets from the reference date that a time point holds and that read back (the difference
// to the reference date is a time point's duration too), a second inside their ends so that
// rounding to the clock's ticks cannot step past them. With nanosecond ticks the latest is in 2262.
double seconds(Timestamp::duration span)
{
    return std::chrono::duration<double>(span).count();
}
const double latestOffsetSeconds =
    seconds(Timestamp::max().time_since_epoch()) - seconds(referenceDate.time_since_epoch()) - 1.0;
const double earliestOffsetSeconds = seconds(Timestamp::min().time_since_epoch()) + 1.0;

} // namespace

double secondsSinceReferenceDate(Timestamp time)
{
    // Subtract first, in whole clock ticks, so the fraction survives the conversion.
    return std::chrono::duration<double>(time - referenceDate).count();
}

std::optional<Timestamp> timestampFromReferenceSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds > latestOffsetSeconds || seconds < earliestOffsetSeconds)
        return std::nullopt;
    return referenceDate + std::chrono::round<Timestamp::duration>(std::chrono::duration<double>(seconds));
}

} // namespace vm

#pragma once

#include "platform/Json.h"

#include <optional>

namespace vm {

// Dates in the compact receipts and verification records are JSON numbers of seconds
// since 2001-01-01T00:00:00Z, possibly with a fraction.
double secondsSinceReferenceDate(Timestamp time);
// Nullopt for a number that is not finite or lies outside what a Timestamp can hold.
std::optional<Timestamp> timestampFromReferenceSeconds(double seconds);

} // namespace vm

#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace vm {

// Removes every leading and trailing Unicode whitespace or newline character; inner
// characters stay as they are.
QString trimmedText(QStringView text);

// A decimal seed: an optional single sign, then one or more ASCII digits and nothing
// else, at most 18446744073709551615. "+" goes with any value, "-" only with zeros.
// The text is taken as given (callers trim first). Nothing when it is not a seed.
std::optional<std::uint64_t> parseDecimalSeed(QStringView text);

// 64 bits from the system's cryptographically secure source: any seed can come out.
std::uint64_t secureRandomSeed();

// A uniformly random seed from 0 up to but not including 2^63, from the same source: the
// worker roads keep their seeds in that range.
std::uint64_t randomSeedBelow2To63();

} // namespace vm

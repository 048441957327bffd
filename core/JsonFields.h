#pragma once

// Strict readers for the members of stored JSON records: a member counts only when it is
// present with exactly the JSON type the format names (an integer written as a string or
// with a fraction does not).

#include "platform/Json.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vm::jsonfields {

// The member, or nullptr when it is missing or null (null reads as absent, as the
// record format's optional members do).
const Json *member(const Json &object, std::string_view key);

std::optional<QString> string(const Json &object, std::string_view key);
std::optional<std::int64_t> int64(const Json &object, std::string_view key);
std::optional<std::uint64_t> uint64(const Json &object, std::string_view key);
// A finite number: infinities and NaN read as absent.
std::optional<double> number(const Json &object, std::string_view key);
std::optional<bool> boolean(const Json &object, std::string_view key);
std::optional<Timestamp> isoDate(const Json &object, std::string_view key);

// A 32-bit float as the JSON number with the fewest digits that reads back as the same
// float, so 7.5f and 0.1f are written as 7.5 and 0.1.
Json shortestFloat(float value);

} // namespace vm::jsonfields

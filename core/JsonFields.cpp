/*
 * Reads typed members out of a JSON object, giving nothing instead of throwing when a member is
 * absent, null or of the wrong type. The typed readers go through member() and test the type
 * before they fetch the value, because the library throws on a mismatch. shortestFloat serves the
 * other direction, preparing a float to be written.
 */
#include "core/JsonFields.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace vm::jsonfields {

// The pointer leads into object, so it holds only while object lives and is not changed.
const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

std::optional<QString> string(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get_ref<const std::string &>());
}

std::optional<std::int64_t> int64(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    // The unsigned test comes first because is_number_integer() is also true for unsigned values;
    // without it 9223372036854775808, one above the limit, would be converted instead of refused.
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(unsignedValue);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> uint64(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    // A non-negative integer set from code may be stored as signed, so it is accepted here; -1 is
    // not.
    if (value->is_number_integer()) {
        const auto signedValue = value->get<std::int64_t>();
        if (signedValue < 0)
            return std::nullopt;
        return std::uint64_t(signedValue);
    }
    return std::nullopt;
}

std::optional<double> number(const Json &object, std::string_view key)
{
    // Whole numbers pass too, so a stored 30 reads as 30.0.
    const Json *value = member(object, key);
    if (!value || !value->is_number())
        return std::nullopt;
    // A literal too large for a double parses as infinity, which no record can write back.
    const double number = value->get<double>();
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

std::optional<bool> boolean(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

std::optional<Timestamp> isoDate(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return parseIsoDate(value->get_ref<const std::string &>());
}

// Widening 0.1f directly would give about 0.10000000149; going through its shortest text "0.1"
// gives the double nearest to 0.1.
Json shortestFloat(float value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (result.ec != std::errc())
        return double(value);
    // Starts as the plain widening, which stays in place if the parse fails.
    double widened = value;
    std::from_chars(buffer, result.ptr, widened); // locale-independent, unlike strtod
    return widened;
}

} // namespace vm::jsonfields

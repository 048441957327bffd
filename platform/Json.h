#pragma once

#include "platform/Expected.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

using Json = nlohmann::json; // std::map objects: keys always come out sorted
using Timestamp = std::chrono::system_clock::time_point;

// Sorted keys, two-space indentation, as the history records are written.
std::string prettyJson(const Json &value);
// Sorted keys, no whitespace.
std::string compactJson(const Json &value);
// Writes "/" as "\/" inside strings, as the records written by earlier versions do.
std::string escapeSlashes(const std::string &json);

// Strict "YYYY-MM-DDTHH:MM:SSZ": no fractional seconds, no offsets, UTC only. A date the
// time point cannot hold reads as nothing.
std::string formatIsoDate(Timestamp time);
std::optional<Timestamp> parseIsoDate(std::string_view text);
Timestamp floorToSecond(Timestamp time);

// Parses text, returning nullopt for anything that is not JSON.
std::optional<Json> parseJson(const QByteArray &bytes);

// Writes the whole file through a temporary file in the same folder and a rename, so a
// reader never sees half of it. Returns the reason on failure.
Expected<Ok, QString> writeFileAtomically(const QString &path, const QByteArray &bytes);

} // namespace vm

#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vm {

// The whole content of a regular file (a link to one counts) of at most maxBytes, or nothing.
// Anything else standing under the name (a FIFO, a device, a folder, a socket) is refused
// without blocking and without reading, so a folder of records cannot hang or flood its reader.
std::optional<QByteArray> readRegularFile(const QString &path, std::int64_t maxBytes);

// Whether the name leads to a regular file (following links) whose size is known.
bool isRegularFile(const QString &path);

// Whether the name leads to a regular file (following links) that this user may run.
bool isExecutableFile(const QString &path);

// A path in the file system's own encoding, for std::filesystem.
std::filesystem::path nativePath(const QString &path);

} // namespace vm

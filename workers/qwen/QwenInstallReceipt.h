#pragma once

#include "platform/Expected.h"
#include "platform/Json.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>

namespace vm {

// The JSON receipt written beside installed worker weights: what it covers ("variant": a Qwen
// variant's raw value, "turbo-v0.2.1-r128", "extra-<file name>", or a Fast DiT model), the exact
// size of each file, the hub revision of each repository the files came from, when it was written
// and, where known, each file's SHA-256. An item counts as installed only while its receipt
// matches the catalogue and the files on disk.
struct QwenInstallReceipt {
    QString variant;
    std::map<QString, std::int64_t> files;
    std::map<QString, QString> commits;
    Timestamp installedAt;
    std::optional<std::map<QString, QString>> checksums;

    // The checksum recorded for a file, or none.
    std::optional<QString> checksum(const QString &filename) const;

    bool operator==(const QwenInstallReceipt &) const = default;
};

// "installedAt" is written to the whole second; "checksums" only when present.
Json toJson(const QwenInstallReceipt &receipt);
// Nothing for a value that lacks a required key, has a value of the wrong type, or a date
// in any form other than "YYYY-MM-DDTHH:MM:SSZ".
std::optional<QwenInstallReceipt> qwenInstallReceiptFromJson(const Json &json);

// The receipt in the file, or nothing when it is missing, unreadable or not a receipt.
std::optional<QwenInstallReceipt> readQwenInstallReceipt(const QString &path);

enum class ReceiptLayout { pretty, compact };
// Writes the receipt whole and atomically; the reason on failure.
Expected<Ok, QString> writeQwenInstallReceipt(const QString &path, const QwenInstallReceipt &receipt,
                                              ReceiptLayout layout);

} // namespace vm

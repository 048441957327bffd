#pragma once

#include "platform/Json.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace vm {

// What the video model library is doing: a long operation running, the last one failed, or
// nothing.
struct LibraryOperationState {
    enum class Kind { working, failed, idle };

    Kind kind = Kind::idle;
    QString label;                  // working: "Installing …" or "Downloading …"
    std::optional<double> progress; // working: 0 to 1, none until known
    QString latestLine;             // working: the last line the running command wrote, when it
                                    // gives no progress figure (an engine install)
    QString message;                // failed: the sentence shown

    static LibraryOperationState working(QString label, std::optional<double> progress = std::nullopt,
                                         QString latestLine = {})
    {
        return {Kind::working, std::move(label), progress, std::move(latestLine), {}};
    }
    static LibraryOperationState failed(QString message)
    {
        return {Kind::failed, {}, {}, {}, std::move(message)};
    }
    static LibraryOperationState idle() { return {}; }

    bool isWorking() const { return kind == Kind::working; }

    // Same case and equal payloads of that case.
    bool operator==(const LibraryOperationState &other) const;
};

// Why a library operation failed.
struct LibraryError {
    enum class Kind {
        commandFailed, // a step failed; the message is the sentence (for a command, its output's tail)
        uvMissing,     // no package manager to build the engines' environments with
        cancelled,     // the operation was stopped before its command could start
    };

    Kind kind = Kind::commandFailed;
    QString message; // commandFailed only

    static LibraryError commandFailed(QString message) { return {Kind::commandFailed, std::move(message)}; }
    static LibraryError uvMissing() { return {Kind::uvMissing, {}}; }
    static LibraryError cancelled() { return {Kind::cancelled, {}}; }

    bool operator==(const LibraryError &) const = default;
};

// The user-facing sentence of a library error.
QString description(const LibraryError &error);

// The receipt beside a downloaded model's weights: which model, at which commit, and when.
// Its presence with the current pinned revision is what makes the weights count as installed.
struct ModelInstallReceipt {
    QString modelID;
    QString revision;
    Timestamp installedAt;

    bool operator==(const ModelInstallReceipt &) const = default;
};

// Compact JSON with the keys "modelID", "revision" and "installedAt" (seconds since 2001).
QByteArray encodeReceipt(const ModelInstallReceipt &receipt);
// Every key is required, with a value of its type; other keys are ignored.
std::optional<ModelInstallReceipt> decodeReceipt(const QByteArray &bytes);

} // namespace vm

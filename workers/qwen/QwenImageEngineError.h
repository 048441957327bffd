#pragma once

#include <QString>

#include <cstdint>
#include <utility>
#include <variant>

namespace vm {

// The failures of the worker road (engine, downloader, weight libraries, the Qwen and Fast DiT
// studios), each with the sentence the user reads. `detail` is the case's text payload (for
// `modelCorrupted` the file name); the GB figures belong to the two space and memory cases.
struct QwenImageEngineError {
    enum class Kind {
        engineIncompatible,
        modelCorrupted,
        insufficientDiskSpace,
        insufficientMemory,
        downloadFailed,
        generationFailed,
        workerCrashed,
        engineNotInstalled,
        modelNotDownloaded,
        unsupportedConfiguration,
        decodingFailed,
        outOfMemory,
        emptyOutput,
        cancelled,
    };
    Kind kind = Kind::cancelled;
    QString detail;
    std::int64_t requiredGB = 0;
    std::int64_t availableGB = 0;

    static QwenImageEngineError engineIncompatible(QString detail)
    {
        return withDetail(Kind::engineIncompatible, std::move(detail));
    }
    static QwenImageEngineError modelCorrupted(QString filename)
    {
        return withDetail(Kind::modelCorrupted, std::move(filename));
    }
    static QwenImageEngineError insufficientDiskSpace(std::int64_t requiredGB, std::int64_t availableGB)
    {
        return {Kind::insufficientDiskSpace, {}, requiredGB, availableGB};
    }
    static QwenImageEngineError insufficientMemory(std::int64_t requiredGB, std::int64_t availableGB)
    {
        return {Kind::insufficientMemory, {}, requiredGB, availableGB};
    }
    static QwenImageEngineError downloadFailed(QString detail)
    {
        return withDetail(Kind::downloadFailed, std::move(detail));
    }
    static QwenImageEngineError generationFailed(QString detail)
    {
        return withDetail(Kind::generationFailed, std::move(detail));
    }
    static QwenImageEngineError workerCrashed(QString detail)
    {
        return withDetail(Kind::workerCrashed, std::move(detail));
    }
    // A case without payload.
    static QwenImageEngineError of(Kind kind) { return {kind, {}, 0, 0}; }

    QString message() const;
    // Same case with equal payloads; the factories leave the other cases' payloads empty.
    bool operator==(const QwenImageEngineError &) const = default;

private:
    static QwenImageEngineError withDetail(Kind kind, QString text) { return {kind, std::move(text), 0, 0}; }
};

QString message(const QwenImageEngineError &error);

// The calling task was cancelled (its stop token fired, or the downloader was cancelled), as
// opposed to the engine's own `cancelled` case, which a terminated worker gives.
struct QwenTaskCancelled {
    QString message() const;
    bool operator==(const QwenTaskCancelled &) const = default;
};

// A file-system or process-launch failure, passed on in the system's own words, or a refusal
// whose sentence is complete as it stands.
struct QwenSystemError {
    QString description;
    QString message() const { return description; }
    bool operator==(const QwenSystemError &) const = default;
};

// Everything an operation of the worker road can fail with.
using QwenFailure = std::variant<QwenImageEngineError, QwenTaskCancelled, QwenSystemError>;

QString message(const QwenFailure &failure);
bool isTaskCancelled(const QwenFailure &failure);
// The road's own error, or null for a cancellation or a system error.
const QwenImageEngineError *engineError(const QwenFailure &failure);

} // namespace vm

#pragma once

#include "core/PromptAgeGuardError.h"

#include <QString>

#include <variant>

namespace vm {

// The video engine's own failures, each with the sentence the user reads.
struct VideoGenerationError {
    enum class Kind {
        generationFailed, // the program failed; `detail` is the tail of its output
        installationMissing,
        weightsMissing,
        unsupportedMode,
        inputRequired,
    };
    Kind kind = Kind::generationFailed;
    QString detail; // generationFailed only

    static VideoGenerationError generationFailed(QString detail)
    {
        return {Kind::generationFailed, std::move(detail)};
    }
    static VideoGenerationError of(Kind kind) { return {kind, {}}; }

    QString message() const;
    bool operator==(const VideoGenerationError &) const = default;
};

// The job was cancelled: the caller's stop token fired, or a cancel() came before the
// engine program could start. The video workspace shows no alert for it.
struct VideoGenerationCancelled {
    QString message() const;
    bool operator==(const VideoGenerationCancelled &) const = default;
};

// A file-system or process-launch failure, in the system's own words.
struct VideoSystemError {
    QString description;
    QString message() const { return description; }
    bool operator==(const VideoSystemError &) const = default;
};

// Everything a video job can fail with.
using VideoEngineFailure =
    std::variant<VideoGenerationError, PromptAgeGuardError, VideoGenerationCancelled, VideoSystemError>;

QString message(const VideoEngineFailure &failure);
bool isCancellation(const VideoEngineFailure &failure);

} // namespace vm

#pragma once

#include "core/ModelPreset.h"
#include "platform/Expected.h"

#include <QString>
#include <QUrl>

#include <cstdint>

namespace vm {

// Why an edit request cannot run: values the pipeline cannot work with, refused before any work.
enum class ImageEditRequestError {
    invalidStrength,    // not a number from 0 to 1
    invalidSteps,       // outside 1…1000 steps
    invalidMaximumEdge, // outside 64…2048 pixels
};

QString message(ImageEditRequestError error);

// One edit job for the image editing engine.
struct ImageEditRequest {
    QUrl sourceURL; // file URL of the picture to edit
    QString prompt;
    QString negativePrompt;
    float strength = 0;     // share of the schedule run again on the re-noised source
    std::int64_t steps = 0; // the full schedule length
    float guidance = 0;
    std::uint64_t seed = 0;
    std::int64_t maximumEdge = 0; // the source is scaled so that its long side is this many pixels
    ModelPreset preset = ModelPreset::sdxlTurbo;

    // The edge bounds: below 64 nothing is left once the sides are rounded down to multiples of
    // 64, and beyond 2048 the autoencoder's attention outgrows memory.
    static constexpr std::int64_t smallestMaximumEdge = 64;
    static constexpr std::int64_t largestMaximumEdge = 2048;
    // More steps than the schedule's 1000 training steps cannot be told apart.
    static constexpr std::int64_t largestSteps = 1000;

    // Strength finite and within 0…1, steps and maximum edge within their bounds.
    Status<ImageEditRequestError> validate() const;

    // The number of steps the edit reports: strength × steps in 32-bit floats, whole part, at least 1.
    std::int64_t reportedTotalSteps() const;

    bool operator==(const ImageEditRequest &) const = default;
};

} // namespace vm

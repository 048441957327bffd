#pragma once

#include "core/ModelPreset.h"
#include "core/RequestValidationError.h"
#include "platform/Expected.h"

#include <QString>

#include <cstdint>

namespace vm {

// A Studio request checked and made numeric: what the engine generates from and what
// the image history records.
struct ValidatedGenerationRequest {
    QString prompt;         // trimmed
    QString negativePrompt; // trimmed
    std::int64_t steps = 0; // 1 to 100
    float guidance = 0;     // 0 to 20
    std::uint64_t seed = 0; // parsed, or random when the seed field was blank
    std::int64_t width = 0; // multiple of 64 from 256 to 1024
    std::int64_t height = 0;
    ModelPreset preset = ModelPreset::stableDiffusion14;

    bool operator==(const ValidatedGenerationRequest &) const = default;
};

// The Studio's inputs as the user left them.
struct GenerationRequest {
    QString prompt;
    QString negativePrompt;
    std::int64_t steps = 0;
    float guidance = 0;
    QString seedText; // blank asks for a random seed
    std::int64_t width = 0;
    std::int64_t height = 0;

    // Checks the inputs for `preset`, stopping at the first problem, in this order: the
    // prompt, steps, guidance, width and height, the seed, and last the age guard.
    Expected<ValidatedGenerationRequest, RequestValidationFailure> validated(ModelPreset preset) const;

    bool operator==(const GenerationRequest &) const = default;
};

} // namespace vm

#pragma once

#include "core/PromptAgeGuardError.h"

#include <QString>

#include <variant>

namespace vm {

// Why a request's inputs were refused before any work started. The Qwen and Fast DiT
// validations report their failures with these cases too.
enum class RequestValidationError {
    emptyPrompt,
    invalidSteps,
    invalidGuidance,
    invalidDimensions,
    invalidSeed
};

QString message(RequestValidationError error);

// The step and canvas limits a road checks, so that its refusals state its own limits rather
// than the Studio's.
struct RequestLimits {
    int maximumSteps = 100;
    int sideMultiple = 64;
    int minimumSide = 256;
    int maximumSide = 1024;
    bool operator==(const RequestLimits &) const = default;
};

// The sentence for `error` stating `limits`; with the Studio's limits it is message(error).
QString message(RequestValidationError error, const RequestLimits &limits);

// What a request validation can fail with: a refused input, or a prompt the age guard refuses.
using RequestValidationFailure = std::variant<RequestValidationError, PromptAgeGuardError>;

QString message(const RequestValidationFailure &failure);

} // namespace vm

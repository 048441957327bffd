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

// What a request validation can fail with: a refused input, or a prompt the age guard refuses.
using RequestValidationFailure = std::variant<RequestValidationError, PromptAgeGuardError>;

QString message(const RequestValidationFailure &failure);

} // namespace vm

/*
 * Turns the Studio's raw inputs into a validated request, or returns the first problem found. Text
 * is trimmed before it is tested, and the trimmed form is what the result holds. The result is
 * built only after all checks pass.
 */
#include "core/GenerationRequest.h"

#include "core/PromptAgeGuard.h"
#include "core/SeedText.h"

#include <optional>

namespace vm {

namespace {

// Uses the default RequestLimits, not the Fast DiT ones, so the largest side here is 1024.
bool isCanvasSide(std::int64_t pixels)
{
    constexpr RequestLimits limits;
    return pixels >= limits.minimumSide && pixels <= limits.maximumSide && pixels % limits.sideMultiple == 0;
}

} // namespace

Expected<ValidatedGenerationRequest, RequestValidationFailure>
GenerationRequest::validated(ModelPreset preset) const
{
    QString trimmedPrompt = trimmedText(prompt);
    if (trimmedPrompt.isEmpty())
        return unexpected(RequestValidationError::emptyPrompt);
    if (steps < 1 || steps > RequestLimits{}.maximumSteps)
        return unexpected(RequestValidationError::invalidSteps);
    // Written so that NaN fails; both bounds are allowed and -0 passes.
    if (!(guidance >= 0.0f && guidance <= 20.0f))
        return unexpected(RequestValidationError::invalidGuidance);
    if (!isCanvasSide(width) || !isCanvasSide(height))
        return unexpected(RequestValidationError::invalidDimensions);

    // A blank field and an unreadable one differ: blank leaves the seed unset for a random draw
    // below, while text that does not parse is an error.
    const QString trimmedSeed = trimmedText(seedText);
    std::optional<std::uint64_t> seed;
    if (!trimmedSeed.isEmpty()) {
        seed = parseDecimalSeed(trimmedSeed);
        if (!seed)
            return unexpected(RequestValidationError::invalidSeed);
    }

    if (PromptAgeGuard::matchedPattern(trimmedPrompt))
        return unexpected(PromptAgeGuardError::underageDescribed);

    return ValidatedGenerationRequest{
        .prompt = std::move(trimmedPrompt),
        .negativePrompt = trimmedText(negativePrompt),
        .steps = steps,
        .guidance = guidance,
        .seed = seed ? *seed : secureRandomSeed(),
        .width = width,
        .height = height,
        .preset = preset,
    };
}

} // namespace vm

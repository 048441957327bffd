/*
 * Settles one render's values before it starts and condenses them into a record afterwards. A
 * request is checked and turned into a validated one, or into a failure that can word itself. The
 * schedule function and the metadata builder then work from that validated request, so the steps
 * and guidance fixed here for the turbo modes have to agree with the sigma lists chosen here. The
 * functions keep no state between calls.
 */
#include "workers/qwen/QwenImageTypes.h"
#include <QCoreApplication>

#include "core/PromptAgeGuard.h"
#include "core/SeedText.h"

#include <type_traits>

namespace vm {

int maximumReferenceImages(QwenGenerationMode mode)
{
    // Only turbo has the small limit; qwenTurbo shares the 10 of base.
    return mode == QwenGenerationMode::turbo ? 3 : 10;
}

QString QwenRequestFailure::message() const
{
    // A validation error needs the limits to word its sentence, while the other alternatives take
    // the error alone. The branch has to be resolved at compile time, because each call compiles
    // only for its own types. The vm:: prefix is needed too: inside this member, a plain message
    // would find the member itself and hide the free overloads.
    return std::visit(
        [](const auto &error) {
            if constexpr (std::is_same_v<std::decay_t<decltype(error)>, RequestValidationError>)
                return vm::message(error, qwenImageRequestLimits);
            else
                return vm::message(error);
        },
        reason);
}

QString message(const QwenRequestFailure &failure)
{
    return failure.message();
}

namespace {

bool isQwenCanvasSide(std::int64_t pixels)
{
    // With a multiple of 32, 1024 passes (32 × 32), 1000 fails on the remainder, and both bounds,
    // 256 and 2816, are accepted.
    return pixels >= qwenImageRequestLimits.minimumSide && pixels <= qwenImageRequestLimits.maximumSide &&
           pixels % qwenImageRequestLimits.sideMultiple == 0;
}

Unexpected<QwenRequestFailure> refused(RequestValidationError error)
{
    return unexpected(QwenRequestFailure{error});
}

} // namespace

Expected<ValidatedQwenImageRequest, QwenRequestFailure> QwenImageGenerationRequest::validated() const
{
    // The later prompt checks and the validated request use this trimmed copy, not the raw field.
    QString trimmedPrompt = trimmedText(prompt);
    if (trimmedPrompt.isEmpty())
        return refused(RequestValidationError::emptyPrompt);
    if (steps < 1 || steps > qwenImageRequestLimits.maximumSteps)
        return refused(RequestValidationError::invalidSteps);
    // Written so that NaN fails.
    if (!(guidance >= 0.0f && guidance <= 20.0f))
        return refused(RequestValidationError::invalidGuidance);
    if (!isQwenCanvasSide(width) || !isQwenCanvasSide(height))
        return refused(RequestValidationError::invalidDimensions);
    // A fourth path is refused in turbo and an eleventh in the other modes. This is reported as an
    // engine error, not a validation error, so the variant holds a different alternative.
    if (referenceImagePaths.size() > maximumReferenceImages(mode))
        return unexpected(QwenRequestFailure{
            QwenImageEngineError::of(QwenImageEngineError::Kind::unsupportedConfiguration)});
    // Turbo adds its own adapter tag; a second one from the prompt would fight it.
    if (mode == QwenGenerationMode::turbo &&
        trimmedPrompt.contains(QStringLiteral("<lora:"), Qt::CaseInsensitive))
        return unexpected(
            QwenRequestFailure{QwenImageEngineError::generationFailed(QCoreApplication::translate(
                "vm::QwenImageTypes",
                "Turbo manages its own adapter. Remove custom LoRA tags from the prompt."))});
    if (PromptAgeGuard::matchedPattern(trimmedPrompt))
        return unexpected(QwenRequestFailure{PromptAgeGuardError::underageDescribed});

    // Reached only after every check has passed, so a refused request draws no random seed. A
    // given seed of 0 is kept, since presence is tested and not the value. The prompt is moved out
    // here and must not be read from trimmedPrompt afterwards.
    ValidatedQwenImageRequest validated{
        .prompt = std::move(trimmedPrompt),
        .negativePrompt = {},
        .width = width,
        .height = height,
        .steps = steps,
        .guidance = guidance,
        .seed = seed ? *seed : randomSeedBelow2To63(),
        .referenceImagePaths = referenceImagePaths,
        .transparentBackground = transparentBackground,
        .mode = mode,
        .fastDecode = fastDecode && referenceImagePaths.isEmpty(),
    };
    // The mode has the last word. A qwenTurbo request for 40 steps at guidance 4 becomes 8 steps
    // at guidance 1, and its negative prompt is dropped because only base copies it. The step
    // counts belong with sigmaSchedule: 8 steps go with 9 sigmas and 6 with 7, one more value than
    // steps, so change them together.
    switch (mode) {
    case QwenGenerationMode::base:
        validated.negativePrompt = trimmedText(negativePrompt);
        break;
    case QwenGenerationMode::qwenTurbo:
        validated.steps = 8;
        validated.guidance = 1.0f;
        break;
    case QwenGenerationMode::turbo:
        validated.steps = 6;
        validated.guidance = 1.0f;
        break;
    }
    return validated;
}

bool QwenGenerationState::isBusy() const
{
    // There is no default label, so compilers can warn when a new kind is not sorted into either
    // group. The return after the switch only serves values outside the enumeration.
    switch (kind) {
    case Kind::generating:
    case Kind::preparing:
    case Kind::encodingPrompt:
    case Kind::decoding:
    case Kind::saving:
        return true;
    case Kind::failed:
    case Kind::idle:
    case Kind::completed:
    case Kind::cancelled:
        return false;
    }
    return false;
}

std::optional<std::vector<double>> sigmaSchedule(QwenGenerationMode mode, std::int64_t width,
                                                 std::int64_t height)
{
    // Base gives no value at all, which is distinct from an empty list. The canvas matters only to
    // turbo; the qwenTurbo list is the same for every size.
    switch (mode) {
    case QwenGenerationMode::base:
        return std::nullopt;
    case QwenGenerationMode::qwenTurbo:
        return qwenTurboSigmas();
    case QwenGenerationMode::turbo:
        return turboLoRASigmas(width, height);
    }
    return std::nullopt;
}

QwenGenerationMetadata makeQwenGenerationMetadata(const ValidatedQwenImageRequest &request,
                                                  const QwenImageGenerationResult &result,
                                                  const std::optional<QString> &engineCommit,
                                                  const QwenWeightCatalogue &catalogue)
{
    QwenGenerationMetadata metadata;
    metadata.mode = request.mode;
    metadata.variant = result.variant;
    metadata.engineCommit = engineCommit;
    // Derived again from the validated request, not taken from the result, so it is the same list
    // that sigmaSchedule gives for that mode and canvas.
    metadata.sigmas = sigmaSchedule(request.mode, request.width, request.height);
    metadata.elapsedSeconds = result.elapsed;
    metadata.transparentBackground = request.transparentBackground;
    metadata.fastDecode = request.fastDecode;
    std::optional<QwenImageFile> adapter;
    // In qwenTurbo the adapter fields describe the full transformer of the variant that rendered,
    // in turbo the separate adapter file. Base leaves both unset. Rows of the standard catalogue
    // carry no digest, so with it only the revision is filled.
    if (request.mode == QwenGenerationMode::qwenTurbo)
        adapter = catalogue.qwenTurboFile(result.variant);
    else if (request.mode == QwenGenerationMode::turbo)
        adapter = catalogue.turboAdapterFile();
    if (adapter) {
        metadata.adapterRevision = adapter->revision;
        metadata.adapterSHA256 = adapter->sha256;
    }
    return metadata;
}

} // namespace vm

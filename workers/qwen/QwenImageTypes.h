#pragma once

// The value types of one Qwen Image 2.1 render: the request as the studio collects it, the
// validated request the engine receives, the engine's result and the studios' state.

#include "core/PromptAgeGuardError.h"
#include "core/QwenGenerationMetadata.h"
#include "core/QwenModes.h"
#include "core/RequestValidationError.h"
#include "platform/Expected.h"
#include "workers/qwen/QwenImageEngineError.h"
#include "workers/qwen/QwenWeightCatalogue.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace vm {

// The Qwen road's limits: 1 to 100 steps, sides multiples of 32 from 256 to 2816.
inline constexpr RequestLimits qwenImageRequestLimits{100, 32, 256, 2816};

// Reference images a mode accepts: 3 in turbo, 10 otherwise.
int maximumReferenceImages(QwenGenerationMode mode);

// Why a Qwen job was refused; its sentence states the Qwen limits.
struct QwenRequestFailure {
    std::variant<RequestValidationError, QwenImageEngineError, PromptAgeGuardError> reason;

    QString message() const;
    bool operator==(const QwenRequestFailure &) const = default;
};

QString message(const QwenRequestFailure &failure);

// One job after validation: trimmed texts, the mode's fixed steps and guidance in the turbo
// modes, a seed that is always present.
struct ValidatedQwenImageRequest {
    QString prompt;
    QString negativePrompt; // empty in the turbo modes
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t steps = 0;
    float guidance = 0;
    std::uint64_t seed = 0;
    QStringList referenceImagePaths;
    bool transparentBackground = false;
    QwenGenerationMode mode = QwenGenerationMode::base;
    bool fastDecode = false; // only when asked for and there are no reference images

    bool operator==(const ValidatedQwenImageRequest &) const = default;
};

// One job as collected from the Qwen studio's fields.
struct QwenImageGenerationRequest {
    QString prompt;
    QString negativePrompt;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t steps = 0;
    float guidance = 0;
    std::optional<std::uint64_t> seed; // absent: a random seed below 2^63
    QStringList referenceImagePaths;   // in the order added
    bool transparentBackground = false;
    QwenGenerationMode mode = QwenGenerationMode::base;
    bool fastDecode = false;

    // Checks, stopping at the first failure: a prompt that is not blank after trimming, steps 1
    // to 100, guidance 0 to 20, sides multiples of 32 from 256 to 2816, the mode's number of
    // reference images, no LoRA tag in turbo mode, and last the age guard. Steps and guidance
    // are checked as requested even in the turbo modes that then replace them.
    Expected<ValidatedQwenImageRequest, QwenRequestFailure> validated() const;

    bool operator==(const QwenImageGenerationRequest &) const = default;
};

// What the engine returns for one render.
struct QwenImageGenerationResult {
    QByteArray imageData; // PNG
    std::uint64_t seed = 0;
    double elapsed = 0; // seconds
    std::int64_t width = 0;
    std::int64_t height = 0;
    QwenImageVariant variant = QwenImageVariant::q4K;
    bool hasAlphaChannel = false;

    bool operator==(const QwenImageGenerationResult &) const = default;
};

// The state of the Qwen studio and of the Fast DiT studio.
struct QwenGenerationState {
    enum class Kind {
        generating,
        failed,
        idle,
        preparing,
        encodingPrompt,
        decoding,
        saving,
        completed,
        cancelled
    };
    Kind kind = Kind::idle;
    std::int64_t step = 0;  // generating
    std::int64_t total = 0; // generating
    QString message;        // failed

    static QwenGenerationState generating(std::int64_t step, std::int64_t total)
    {
        return {Kind::generating, step, total, {}};
    }
    static QwenGenerationState failed(QString message) { return {Kind::failed, 0, 0, std::move(message)}; }
    static QwenGenerationState of(Kind kind) { return {kind, 0, 0, {}}; }

    // Preparing, encoding the prompt, generating, decoding or saving: the studio's own run gate
    // and the other workspaces' one-render-at-a-time check both read this.
    bool isBusy() const;

    bool operator==(const QwenGenerationState &) const = default;
};

// The sigma schedule a mode hands the worker: the 9 fixed values in qwenTurbo, the 7 of the
// canvas in turbo, none in base.
std::optional<std::vector<double>> sigmaSchedule(QwenGenerationMode mode, std::int64_t width,
                                                 std::int64_t height);

// The engine details a Qwen studio stores in the record of a render: the request's mode and
// flags, the variant that rendered, the worker's commit when it is known, and in the turbo
// modes the adapter's pinned revision, its catalogue digest and the sigma schedule.
QwenGenerationMetadata
makeQwenGenerationMetadata(const ValidatedQwenImageRequest &request, const QwenImageGenerationResult &result,
                           const std::optional<QString> &engineCommit,
                           const QwenWeightCatalogue &catalogue = QwenWeightCatalogue::standard());

} // namespace vm

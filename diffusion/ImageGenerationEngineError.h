#pragma once

#include "core/PromptAgeGuardError.h"
#include "diffusion/FreeSpace.h"
#include "diffusion/ImageEditRequest.h"
#include "diffusion/nebulith/Generators.h"
#include "diffusion/nebulith/Image.h"
#include "diffusion/nebulith/ModelContainer.h"

#include <QString>

#include <cstdint>
#include <variant>

namespace vm {

// The in-process engines' own failure kinds, each with the sentence the user reads.
struct ImageGenerationEngineError {
    enum class Kind {
        insufficientStorage,
        downloadFailed,
        modelLoadFailed,
        unsupportedHardware,
        thermalPressure,
        modelNotPrepared,
        cancelled,
        emptyOutput,
        imageEncodingFailed,
    };
    Kind kind = Kind::cancelled;
    std::int64_t requiredGB = 0;  // insufficientStorage
    std::int64_t availableGB = 0; // insufficientStorage
    QString detail;               // downloadFailed, modelLoadFailed

    static ImageGenerationEngineError insufficientStorage(std::int64_t requiredGB, std::int64_t availableGB)
    {
        return {Kind::insufficientStorage, requiredGB, availableGB, {}};
    }
    static ImageGenerationEngineError downloadFailed(QString message)
    {
        return {Kind::downloadFailed, 0, 0, std::move(message)};
    }
    static ImageGenerationEngineError modelLoadFailed(QString message)
    {
        return {Kind::modelLoadFailed, 0, 0, std::move(message)};
    }
    static ImageGenerationEngineError of(Kind kind) { return {kind, 0, 0, {}}; }

    QString message() const;
    // Same case with equal payloads; the factories leave the other cases' payloads empty.
    bool operator==(const ImageGenerationEngineError &) const = default;
};

// The caller's stop token fired during an operation (a cancelled task), as opposed to the
// engine's own `cancelled`, which a cancel or unload of the engine causes.
struct TaskCancelled {
    QString message() const;
    bool operator==(const TaskCancelled &) const = default;
};

// Everything an engine operation can fail with: the engines' own errors, the age guard, a refused
// edit request, the model container, the pipeline (loading or running), the source image of an
// edit, the free-space query and the caller's cancellation.
using ImageEngineFailure =
    std::variant<ImageGenerationEngineError, PromptAgeGuardError, ImageEditRequestError,
                 nebulith::ModelContainerError, nebulith::PipelineError, nebulith::ImageError, FreeSpaceError,
                 TaskCancelled>;

QString message(const ImageEngineFailure &failure);

// The engine's own error, or null for any other failure.
const ImageGenerationEngineError *engineError(const ImageEngineFailure &failure);
bool isEngineError(const ImageEngineFailure &failure, ImageGenerationEngineError::Kind kind);

} // namespace vm

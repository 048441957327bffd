#pragma once

#include "core/ModelPreset.h"
#include "diffusion/ImageEditRequest.h"
#include "diffusion/ImageGenerationEngine.h"

#include <QByteArray>

#include <stop_token>

namespace vm {

// How the image editor holds its editing engine, so that it can run on a stand-in. Operations
// block: call them off the GUI thread, one at a time. A stop token is the caller's own
// cancellation (a cancelled task); cancel() is the engine's, callable from any thread, and ends
// a running preparation or edit with the engine's `cancelled` at its next step.
class ImageEditingEngine {
public:
    virtual ~ImageEditingEngine() = default;

    // Makes an SDXL-class preset ready: downloads its repository when files are missing, then loads it.
    virtual Status<ImageEngineFailure> prepare(ModelPreset preset, const PrepareProgressHandler &progress,
                                               std::stop_token stop = {}) = 0;
    // Edits the request's source with the prepared preset; the tagged PNG data of the result.
    virtual Expected<QByteArray, ImageEngineFailure>
    edit(const ImageEditRequest &request, const StepProgressHandler &progress, std::stop_token stop = {}) = 0;
    // Stops a running preparation or edit; the loaded model stays.
    virtual void cancel() = 0;
};

} // namespace vm

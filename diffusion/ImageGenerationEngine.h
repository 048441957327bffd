#pragma once

#include "core/GenerationRequest.h"
#include "core/ModelPreset.h"
#include "core/PrepareProgress.h"
#include "diffusion/ImageGenerationEngineError.h"
#include "platform/Expected.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <stop_token>

namespace vm {

// Receives each preparation report. Called on the preparing thread (download reports on the hub
// client's reporting thread, which is the same here), so the receiver moves the value to its own
// thread; it must return at once and never fail.
using PrepareProgressHandler = std::function<void(const PrepareProgress &progress)>;

// Receives (step, total) after each denoising step, on the thread that runs the model container's
// work; the same rules as for preparation reports.
using StepProgressHandler = std::function<void(std::int64_t step, std::int64_t total)>;

// How the Studio holds its image engine. Operations block: call them off the GUI thread. A stop
// token is the caller's own cancellation (a cancelled task); cancel() and unload() are the
// engine's, and end a running generation with `cancelled`.
class ImageGenerationEngine {
public:
    virtual ~ImageGenerationEngine() = default;

    // Makes the preset ready: downloads its repository when files are missing, then loads it.
    virtual Status<ImageEngineFailure> prepare(ModelPreset preset, const PrepareProgressHandler &progress,
                                               std::stop_token stop = {}) = 0;
    // Renders the request with the prepared preset; the PNG data of the image.
    virtual Expected<QByteArray, ImageEngineFailure> generate(const ValidatedGenerationRequest &request,
                                                              const StepProgressHandler &progress,
                                                              std::stop_token stop = {}) = 0;
    // Stops a running generation or preparation, releases the loaded model and forgets the
    // prepared preset. Never fails.
    virtual void unload() = 0;
    // Stops a running generation or preparation and releases nothing.
    virtual void cancel() = 0;
};

} // namespace vm

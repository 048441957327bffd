#pragma once

#include "core/VideoTypes.h"
#include "platform/Expected.h"
#include "video/VideoGenerationError.h"

#include <QString>

#include <functional>
#include <stop_token>

namespace vm {

// Receives a stage text and a fraction from 0 to 1. Called from the engine's threads (the
// job's and the output reader's), one call at a time and never after generate() returned;
// the receiver hands each report to the thread it needs and returns at once.
using VideoProgressHandler = std::function<void(const QString &stage, double fraction)>;

// How the root model holds its video engine. generate() blocks: call it off the GUI
// thread. The stop token is the caller's own cancellation; cancel() is the engine's.
class VideoGenerationEngine {
public:
    virtual ~VideoGenerationEngine() = default;

    // Renders one video job into an MP4 file.
    virtual Expected<VideoGenerationResult, VideoEngineFailure>
    generate(const VideoGenerationRequest &request, const VideoProgressHandler &progress,
             std::stop_token stop = {}) = 0;
    // Stops the running job, if any; callable from any thread.
    virtual void cancel() = 0;
};

} // namespace vm

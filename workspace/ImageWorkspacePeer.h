#pragma once

#include "core/GenerationRecord.h"
#include "workers/qwen/QwenImageTypes.h"

#include <functional>

namespace vm {

// What the root model needs of the Qwen and Fast DiT workspace models: their render state,
// for the one-render-at-a-time rule, and the two callbacks it installs once, at
// construction. Called on the GUI thread only.
class ImageWorkspacePeer {
public:
    virtual ~ImageWorkspacePeer() = default;

    virtual QwenGenerationState generationState() const = 0;
    // Called on the GUI thread with each record the workspace has written into the history.
    virtual void setOnRecordSaved(std::function<void(const GenerationRecord &record)> callback) = 0;
    // Asked before the workspace starts a render; true refuses the render.
    virtual void setOtherGenerationIsBusy(std::function<bool()> check) = 0;
};

} // namespace vm

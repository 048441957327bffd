#pragma once

#include "core/GenerationRecord.h"
#include "workers/qwen/QwenImageTypes.h"
#include "workspace/ScenePhase.h"

#include <QObject>

#include <functional>

namespace vm {

// What the session needs of the Qwen and Fast DiT workspace models: their render state,
// for the one-render-at-a-time rule, the two callbacks it installs once at construction, and
// the window's scene phase. generationStateChanged() fires after every real change of the
// state. Called on the GUI thread only.
class ImageWorkspacePeer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~ImageWorkspacePeer() override = default;

    virtual QwenGenerationState generationState() const = 0;
    // Called on the GUI thread with each record the workspace has written into the history.
    virtual void setOnRecordSaved(std::function<void(const GenerationRecord &record)> callback) = 0;
    // Asked before the workspace starts a render; true refuses the render.
    virtual void setOtherGenerationIsBusy(std::function<bool()> check) = 0;
    // In background, a busy workspace stops its render.
    virtual void handleScenePhase(ScenePhase phase) = 0;
    // The answer of the busy check may have changed: a workspace that shows a run gate built
    // on it looks at it again.
    virtual void otherGenerationBusyChanged() {}

signals:
    void generationStateChanged();
};

} // namespace vm

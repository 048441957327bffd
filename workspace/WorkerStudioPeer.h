/*
 * Adapts a WorkerStudioModel to the ImageWorkspacePeer interface: calls and callbacks pass
 * straight to the model, its state changes are relayed back, and no generation state is cached
 * here.
 */
#pragma once

#include "workspace/ImageWorkspacePeer.h"
#include "workspace/WorkerStudioModel.h"

namespace vm {

// A Qwen or Fast DiT workspace model as the session sees it.
class WorkerStudioPeer final : public ImageWorkspacePeer {
    Q_OBJECT

public:
    explicit WorkerStudioPeer(WorkerStudioModel &model) : m_model(model)
    {
        // Qt drops this connection when either object is destroyed.
        connect(&model, &WorkerStudioModel::stateChanged, this, &ImageWorkspacePeer::generationStateChanged);
    }

    QwenGenerationState generationState() const override { return m_model.state(); }
    void setOnRecordSaved(std::function<void(const GenerationRecord &record)> callback) override
    {
        m_model.setOnRecordSaved(std::move(callback));
    }
    void setOtherGenerationIsBusy(std::function<bool()> check) override
    {
        m_model.setOtherGenerationIsBusy(std::move(check));
    }
    void handleScenePhase(ScenePhase phase) override { m_model.handleScenePhase(phase); }
    void otherGenerationBusyChanged() override { m_model.otherGenerationBusyChanged(); }

private:
    // Not owned, so the model must outlive any call made through this peer.
    WorkerStudioModel &m_model;
};

} // namespace vm

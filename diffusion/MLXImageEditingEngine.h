#pragma once

#include "core/HardwareProfile.h"
#include "core/ModelRuntimePlan.h"
#include "diffusion/EngineSupport.h"
#include "diffusion/ImageEditRequest.h"
#include "diffusion/ImageEngineOptions.h"
#include "diffusion/ImageGenerationEngine.h"
#include "diffusion/nebulith/ModelContainer.h"

#include <mutex>
#include <optional>

namespace vm {

// The in-process image editing engine: re-noises a source picture to a strength and denoises it
// again with an SDXL-class preset, giving a tagged PNG. The twin of the text-to-image engine
// (same preparation road, same decoding, container released after every edit), without unload:
// the model goes with the engine.
class MLXImageEditingEngine final {
public:
    explicit MLXImageEditingEngine(MacHardwareProfile hardwareProfile, ImageEngineOptions options = {});

    // Only SDXL-class presets; any other fails at once with modelLoadFailed.
    Status<ImageEngineFailure> prepare(ModelPreset preset, const PrepareProgressHandler &progress,
                                       std::stop_token stop = {});
    // Reports (step, max(1, ⌊strength × steps⌋)) after each step.
    Expected<QByteArray, ImageEngineFailure>
    edit(const ImageEditRequest &request, const StepProgressHandler &progress, std::stop_token stop = {});
    // Stops a running edit (or preparation) at its next step; releases nothing.
    void cancel();

    const MacHardwareProfile &hardwareProfile() const { return m_hardwareProfile; }
    std::optional<ModelPreset> preparedPreset() const;
    bool holdsContainer() const;

    // The sentence behind "The model could not be loaded: " for a preset that cannot edit.
    static QString requiresSDXLMessage();

private:
    nebulith::PipelineSource pipelineSource() const { return {m_options.hub, m_options.pipelineFactory}; }

    const MacHardwareProfile m_hardwareProfile;
    const ImageEngineOptions m_options;

    mutable std::mutex m_lock;
    std::shared_ptr<nebulith::ImageToImageContainer> m_container;
    std::optional<ModelPreset> m_preparedPreset;
    std::optional<nebulith::StableDiffusionConfiguration> m_configuration;
    std::optional<nebulith::LoadConfiguration> m_loadConfiguration;
    std::optional<ModelRuntimePlan> m_runtimePlan;
    engine_detail::OperationCancellation m_cancellation;
};

} // namespace vm

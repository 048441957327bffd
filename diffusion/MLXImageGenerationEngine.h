#pragma once

#include "core/HardwareProfile.h"
#include "core/ModelRuntimePlan.h"
#include "diffusion/EngineSupport.h"
#include "diffusion/ImageEngineOptions.h"
#include "diffusion/ImageGenerationEngine.h"
#include "diffusion/nebulith/ModelContainer.h"

#include <mutex>
#include <optional>

namespace vm {

// The in-process text-to-image engine: prepares a preset (download when files are missing, then
// load), renders validated Studio requests into tagged PNGs, and unloads. It keeps the prepared
// preset, its configuration and plan, but releases the model container after every run; the next
// run rebuilds it from the stored configuration.
//
// Thread-safe; operations block and may overlap: the state lock is never held across a download,
// a model load or a run, which is how unload() reaches a running generate or prepare.
class MLXImageGenerationEngine final : public ImageGenerationEngine {
public:
    explicit MLXImageGenerationEngine(MacHardwareProfile hardwareProfile, ImageEngineOptions options = {});

    Status<ImageEngineFailure> prepare(ModelPreset preset, const PrepareProgressHandler &progress,
                                       std::stop_token stop = {}) override;
    Expected<QByteArray, ImageEngineFailure> generate(const ValidatedGenerationRequest &request,
                                                      const StepProgressHandler &progress,
                                                      std::stop_token stop = {}) override;
    void unload() override;
    // Sets the current cancellation only; the prepared model stays.
    void cancel() override;

    const MacHardwareProfile &hardwareProfile() const { return m_hardwareProfile; }
    std::optional<ModelPreset> preparedPreset() const;
    // Whether a loaded model is held now (it is released after every run).
    bool holdsContainer() const;

private:
    nebulith::PipelineSource pipelineSource() const { return {m_options.hub, m_options.pipelineFactory}; }
    // Call with m_lock held.
    engine_detail::OperationCancellation freshCancellation();

    const MacHardwareProfile m_hardwareProfile;
    const ImageEngineOptions m_options;

    mutable std::mutex m_lock;
    std::shared_ptr<nebulith::TextToImageContainer> m_container;
    std::optional<ModelPreset> m_preparedPreset;
    std::optional<nebulith::StableDiffusionConfiguration> m_configuration;
    std::optional<nebulith::LoadConfiguration> m_loadConfiguration;
    std::optional<ModelRuntimePlan> m_runtimePlan;
    engine_detail::OperationCancellation m_cancellation;
};

} // namespace vm

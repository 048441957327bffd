#pragma once

#include "core/HardwareProfile.h"
#include "diffusion/ImageEditRequest.h"
#include "diffusion/ImageEditingEngine.h"
#include "diffusion/ImageEngineOptions.h"
#include "diffusion/ImageGenerationEngine.h"
#include "diffusion/PreparedModel.h"

#include <optional>

namespace vm {

// The in-process image editing engine: re-noises a source picture to a strength and denoises it
// again with an SDXL-class preset, giving a tagged PNG. The twin of the text-to-image engine
// (same preparation road, same decoding, container released after every edit), without unload:
// the model goes with the engine.
class MLXImageEditingEngine final : public ImageEditingEngine {
public:
    explicit MLXImageEditingEngine(MacHardwareProfile hardwareProfile, ImageEngineOptions options = {});

    // Only SDXL-class presets; any other fails at once with modelLoadFailed.
    Status<ImageEngineFailure> prepare(ModelPreset preset, const PrepareProgressHandler &progress,
                                       std::stop_token stop = {}) override;
    // Reports (step, max(1, ⌊strength × steps⌋)) after each step.
    Expected<QByteArray, ImageEngineFailure> edit(const ImageEditRequest &request,
                                                  const StepProgressHandler &progress,
                                                  std::stop_token stop = {}) override;
    // Stops a running edit (or preparation) at its next step; releases nothing.
    void cancel() override;

    const MacHardwareProfile &hardwareProfile() const { return m_hardwareProfile; }
    std::optional<ModelPreset> preparedPreset() const;
    bool holdsContainer() const;

    // The sentence behind "The model could not be loaded: " for a preset that cannot edit.
    static QString requiresSDXLMessage();

private:
    const MacHardwareProfile m_hardwareProfile;
    const ImageEngineOptions m_options;
    engine_detail::PreparedModel<nebulith::ImageToImageGenerator> m_model{m_hardwareProfile, m_options};
};

} // namespace vm

#pragma once

#include "core/HardwareProfile.h"
#include "diffusion/ImageEngineOptions.h"
#include "diffusion/ImageGenerationEngine.h"
#include "diffusion/PreparedModel.h"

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
    const MacHardwareProfile m_hardwareProfile;
    const ImageEngineOptions m_options;
    engine_detail::PreparedModel<nebulith::TextToImageGenerator> m_model{m_hardwareProfile, m_options};
};

} // namespace vm

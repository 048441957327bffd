/*
 * Renders a request by denoising latents in a first stage and decoding them to PNG in a second,
 * both run by the container's performTwoStage. prepare() leaves the settings in m_model;
 * generate() rebuilds the container from them when an earlier run released it. After unload() a
 * new prepare() is needed before the next generate(). The shared state sits behind m_model's lock,
 * so cancel() and unload() may come from other threads.
 */
#include "diffusion/MLXImageGenerationEngine.h"

#include "core/PromptAgeGuard.h"
#include "tensor/Memory.h"

namespace vm {

using Kind = ImageGenerationEngineError::Kind;

MLXImageGenerationEngine::MLXImageGenerationEngine(MacHardwareProfile hardwareProfile,
                                                   ImageEngineOptions options)
    : m_hardwareProfile(std::move(hardwareProfile)), m_options(options.withDefaults())
{
}

Status<ImageEngineFailure> MLXImageGenerationEngine::prepare(ModelPreset preset,
                                                             const PrepareProgressHandler &progress,
                                                             std::stop_token stop)
{
    // The empty variant takes the defaults: old settings go at once, a download failure names the
    // repository, and a load failure becomes modelLoadFailed.
    return engine_detail::atEngineBoundary(nebulith::PipelineStage::loading, "preparing the model",
                                           [&] { return m_model.prepare(preset, progress, stop, {}); });
}

Expected<QByteArray, ImageEngineFailure>
MLXImageGenerationEngine::generate(const ValidatedGenerationRequest &request,
                                   const StepProgressHandler &progress, std::stop_token stop)
{
    return engine_detail::atEngineBoundary(
        nebulith::PipelineStage::running, "generating an image",
        [&]() -> Expected<QByteArray, ImageEngineFailure> {
            // This decides only which error wins: a missing preparation is reported before a
            // refused prompt or heat. The settings found are not kept, as they may change before
            // startRunFor.
            if (!m_model.settingsFor(request.preset))
                return unexpected(ImageGenerationEngineError::of(Kind::modelNotPrepared));

            if (auto guard = PromptAgeGuard::check(request.prompt); !guard)
                return unexpected(guard.error());

            // Read anew for each request and before the run starts, so a refusal loads no model
            // and leaves the current cancellation alone.
            const ThermalState thermal = m_options.thermalState->thermalState();
            if (thermal == ThermalState::serious || thermal == ThermalState::critical)
                return unexpected(ImageGenerationEngineError::of(Kind::thermalPressure));

            // The settings and the run are taken under one lock: an unload() since the check above
            // leaves nothing prepared, and one after it cancels this run.
            auto started = m_model.startRunFor(request.preset);
            if (!started)
                return unexpected(ImageGenerationEngineError::of(Kind::modelNotPrepared));
            const engine_detail::PreparedSettings &settings = started->first;
            const nebulith::StableDiffusionConfiguration &configuration = settings.configuration;
            auto &run = started->second;
            // A second generate() after one prepare() usually loads the model here, since the
            // first released it.
            if (auto ready = m_model.ensureContainer(run, settings); !ready)
                return unexpected(ready.error());

            auto denoise = [&](nebulith::TextToImageGenerator &generator)
                -> Expected<engine_detail::DenoisedLatents, ImageEngineFailure> {
                return engine_detail::guardedPipelineWork(
                    [&]() -> Expected<engine_detail::DenoisedLatents, ImageEngineFailure> {
                        // Fields not overwritten below keep the preset's own defaults.
                        nebulith::EvaluateParameters parameters = configuration.defaultParameters();
                        parameters.cfgWeight = request.guidance;
                        parameters.steps = request.steps;
                        // Height first, in eighths: 1024 high by 768 wide gives {128, 96}.
                        parameters.latentSize = {request.height / 8, request.width / 8};
                        parameters.seed = request.seed;
                        parameters.prompt = request.prompt.toStdString();
                        parameters.negativePrompt = request.negativePrompt.toStdString();
                        auto iterator = generator.generateLatents(parameters);
                        if (!iterator)
                            return unexpected(iterator.error());
                        return engine_detail::runDenoisingLoop(*iterator.value(), generator.detachedDecoder(),
                                                               *run.cancellation.flag, stop, request.steps,
                                                               progress);
                    });
            };
            auto png = run.container->performTwoStage(denoise, engine_detail::decodeDenoised);
            // Also reached when png holds a failure, so a failed render does not keep its model.
            m_model.releaseAfterRun(run);
            return png;
        });
}

void MLXImageGenerationEngine::unload()
{
    // The model must go first: memory it frees can land in the cache, which the next call empties.
    // A run still in progress holds its own reference and frees the model later.
    m_model.unload();
    tensor::clearCache();
}

void MLXImageGenerationEngine::cancel()
{
    m_model.cancel();
}

std::optional<ModelPreset> MLXImageGenerationEngine::preparedPreset() const
{
    // Empty from the start of a fresh preparation until it succeeds.
    return m_model.preparedPreset();
}

bool MLXImageGenerationEngine::holdsContainer() const
{
    return m_model.holdsContainer();
}

} // namespace vm

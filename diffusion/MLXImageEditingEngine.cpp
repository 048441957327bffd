/*
 * Carries an edit from request to PNG: the request is checked, settings and a run are taken from
 * m_model, and the model is rebuilt if the run found none. Denoising and decoding then follow as
 * the two stages of performTwoStage. prepare() must have succeeded for the same preset, or edit()
 * ends with modelNotPrepared. State kept between calls lives in m_model behind its own lock, so
 * cancel() can reach an edit() blocking another thread.
 */
#include "diffusion/MLXImageEditingEngine.h"
#include <QCoreApplication>

#include "core/PromptAgeGuard.h"
#include "diffusion/nebulith/Image.h"
#include "diffusion/nebulith/PresetSettings.h"
#include "tensor/Ops.h"

namespace vm {

using Kind = ImageGenerationEngineError::Kind;

// m_model keeps references to both members set here, so they must stay declared before it.
// withDefaults() comes first because preparation dereferences the downloader and free-space
// options.
MLXImageEditingEngine::MLXImageEditingEngine(MacHardwareProfile hardwareProfile, ImageEngineOptions options)
    : m_hardwareProfile(std::move(hardwareProfile)), m_options(options.withDefaults())
{
}

QString MLXImageEditingEngine::requiresSDXLMessage()
{
    // Translations are looked up by context and source text together, so changing either loses the
    // existing ones.
    return QCoreApplication::translate("vm::MLXImageEditingEngine", "Image editing requires an SDXL model.");
}

Status<ImageEngineFailure> MLXImageEditingEngine::prepare(ModelPreset preset,
                                                          const PrepareProgressHandler &progress,
                                                          std::stop_token stop)
{
    // Refused before m_model is touched, so an earlier preparation stays usable.
    if (!isSDXLClass(preset))
        return unexpected(ImageGenerationEngineError::modelLoadFailed(requiresSDXLMessage()));
    return engine_detail::atEngineBoundary(nebulith::PipelineStage::loading, "preparing the model", [&] {
        return m_model.prepare(preset, progress, stop,
                               {.dropSettingsAtStart = false,
                                .downloadFailureNamesRepository = false,
                                .loadFailureAsModelLoadFailed = false});
    });
}

Expected<QByteArray, ImageEngineFailure> MLXImageEditingEngine::edit(const ImageEditRequest &request,
                                                                     const StepProgressHandler &progress,
                                                                     std::stop_token stop)
{
    return engine_detail::atEngineBoundary(
        nebulith::PipelineStage::running, "editing an image",
        [&]() -> Expected<QByteArray, ImageEngineFailure> {
            // Both checks precede startRunFor, which replaces the current cancellation; a refused
            // request therefore leaves a running operation cancellable.
            if (auto guard = PromptAgeGuard::check(request.prompt); !guard)
                return unexpected(guard.error());
            if (auto valid = request.validate(); !valid)
                return unexpected(valid.error());

            auto started = m_model.startRunFor(request.preset);
            if (!started)
                return unexpected(ImageGenerationEngineError::of(Kind::modelNotPrepared));
            const engine_detail::PreparedSettings &settings = started->first;
            const nebulith::StableDiffusionConfiguration &configuration = settings.configuration;
            auto &run = started->second;
            // On failure run.container is still null, so this return has nothing to release.
            if (auto ready = m_model.ensureContainer(run, settings); !ready)
                return unexpected(ready.error());

            // Strength shortens the run, so progress counts against this total: strength 0.5 with
            // 20 steps gives 10.
            const std::int64_t total = request.reportedTotalSteps();
            auto editRun = [&](nebulith::ImageToImageGenerator &generator)
                -> Expected<engine_detail::DenoisedLatents, ImageEngineFailure> {
                return engine_detail::guardedPipelineWork(
                    [&]() -> Expected<engine_detail::DenoisedLatents, ImageEngineFailure> {
                        const QString path =
                            request.sourceURL.isLocalFile() ? request.sourceURL.toLocalFile() : QString();
                        auto source = nebulith::Image::fromFile(path, static_cast<int>(request.maximumEdge));
                        if (!source)
                            return unexpected(source.error());
                        const tensor::Array &pixels = source.value().data();

                        nebulith::EvaluateParameters parameters = configuration.defaultParameters();
                        parameters.prompt = request.prompt.toStdString();
                        parameters.negativePrompt = request.negativePrompt.toStdString();
                        parameters.cfgWeight = request.guidance;
                        parameters.steps = request.steps;
                        parameters.seed = request.seed;
                        // Height comes first, at an eighth of the pixel size: 768 high by 512 wide
                        // gives {96, 64}.
                        parameters.latentSize = {pixels.dim(0) / 8, pixels.dim(1) / 8};

                        // Bytes into the autoencoder's range −1…1, the inverse of the decoding's mapping.
                        const tensor::Array image =
                            tensor::astype(pixels, tensor::Dtype::Float32) / 255.0 * 2.0 - 1.0;
                        auto iterator = generator.generateLatents(image, parameters, request.strength);
                        if (!iterator)
                            return unexpected(iterator.error());
                        // The flag carries cancel(), the token the caller's own stop. The decoder
                        // travels with the latents, which is all decodeDenoised needs.
                        return engine_detail::runDenoisingLoop(*iterator.value(), generator.detachedDecoder(),
                                                               *run.cancellation.flag, stop, total, progress);
                    });
            };
            auto png = run.container->performTwoStage(editRun, engine_detail::decodeDenoised);
            // Failures arrive as values in png, so a failed edit also gives its model back.
            m_model.releaseAfterRun(run);
            return png;
        });
}

void MLXImageEditingEngine::cancel()
{
    m_model.cancel();
}

std::optional<ModelPreset> MLXImageEditingEngine::preparedPreset() const
{
    // Still set after an edit, which releases only the container.
    return m_model.preparedPreset();
}

bool MLXImageEditingEngine::holdsContainer() const
{
    return m_model.holdsContainer();
}

} // namespace vm

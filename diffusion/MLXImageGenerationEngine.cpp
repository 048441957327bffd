#include "diffusion/MLXImageGenerationEngine.h"

#include "core/PromptAgeGuard.h"
#include "diffusion/LatentDecoding.h"
#include "diffusion/nebulith/PresetSettings.h"
#include "tensor/Memory.h"

namespace vm {

using Kind = ImageGenerationEngineError::Kind;
using engine_detail::report;

MLXImageGenerationEngine::MLXImageGenerationEngine(MacHardwareProfile hardwareProfile,
                                                   ImageEngineOptions options)
    : m_hardwareProfile(std::move(hardwareProfile)), m_options(options.withDefaults())
{
}

engine_detail::OperationCancellation MLXImageGenerationEngine::freshCancellation()
{
    m_cancellation = {};
    return m_cancellation;
}

Status<ImageEngineFailure> MLXImageGenerationEngine::prepare(ModelPreset preset,
                                                             const PrepareProgressHandler &progress,
                                                             std::stop_token stop)
{
    engine_detail::OperationCancellation cancellation;
    bool alreadyLoaded = false;
    {
        std::lock_guard lock(m_lock);
        cancellation = freshCancellation();
        alreadyLoaded = m_preparedPreset == preset && m_container;
        if (!alreadyLoaded) {
            m_container.reset();
            m_preparedPreset.reset();
            m_configuration.reset();
            m_loadConfiguration.reset();
            m_runtimePlan.reset();
        }
    }
    if (alreadyLoaded) {
        report(progress, PrepareProgress::loading(1.0));
        return Ok{};
    }

    const auto configuration = nebulith::makeConfiguration(preset, m_options.clock);
    const HubClient localHub(m_options.hub);
    if (!m_options.downloader->isDownloadComplete(configuration, localHub)) {
        auto space = engine_detail::checkFreeSpace(
            preset, engine_detail::repositoryFolder(localHub, configuration), *m_options.freeSpace);
        if (!space)
            return space;
    }

    report(progress, PrepareProgress::downloading(0.0));
    {
        // unload() reaches a download under way through the operation's stop source.
        const engine_detail::LinkedStop downloadStop(stop, cancellation.stop);
        const HubClient downloadHub(m_options.hub);
        auto downloaded = m_options.downloader->download(
            configuration, downloadHub, engine_detail::downloadReporter(progress), downloadStop.token());
        if (!downloaded) {
            if (isCancellation(downloaded.error()))
                return unexpected(ImageGenerationEngineError::of(Kind::cancelled));
            return unexpected(ImageGenerationEngineError::downloadFailed(
                QString::fromStdString(configuration.id) + QStringLiteral(": ") +
                nebulith::message(downloaded.error())));
        }
    }
    if (stop.stop_requested())
        return unexpected(TaskCancelled{});
    if (cancellation.isCancelled())
        return unexpected(ImageGenerationEngineError::of(Kind::cancelled));

    report(progress, PrepareProgress::loading(0.05));
    const ModelRuntimePlan plan = ModelRuntimePlan::forPreset(preset, m_hardwareProfile);
    engine_detail::applyRuntimePlan(plan);
    const nebulith::LoadConfiguration loadConfiguration{true, plan.quantizeWeights};

    auto created = engine_detail::runInSeparateTask([&] {
        return nebulith::createTextToImageGenerator(configuration, loadConfiguration, pipelineSource());
    });
    if (!created)
        return unexpected(ImageGenerationEngineError::modelLoadFailed(nebulith::message(created.error())));
    std::shared_ptr<nebulith::TextToImageContainer> container = std::move(created).value();
    container->setConserveMemory(plan.conserveMemory);

    {
        std::lock_guard lock(m_lock);
        if (stop.stop_requested())
            return unexpected(TaskCancelled{});
        // An unload or cancel during the load: nothing is stored.
        if (cancellation.isCancelled())
            return unexpected(ImageGenerationEngineError::of(Kind::cancelled));
        m_configuration = configuration;
        m_loadConfiguration = loadConfiguration;
        m_runtimePlan = plan;
        m_preparedPreset = preset;
        m_container = std::move(container);
    }
    report(progress, PrepareProgress::loading(1.0));
    return Ok{};
}

Expected<QByteArray, ImageEngineFailure>
MLXImageGenerationEngine::generate(const ValidatedGenerationRequest &request,
                                   const StepProgressHandler &progress, std::stop_token stop)
{
    nebulith::StableDiffusionConfiguration configuration;
    nebulith::LoadConfiguration loadConfiguration;
    ModelRuntimePlan plan;
    {
        std::lock_guard lock(m_lock);
        if (m_preparedPreset != request.preset || !m_configuration || !m_loadConfiguration || !m_runtimePlan)
            return unexpected(ImageGenerationEngineError::of(Kind::modelNotPrepared));
        configuration = *m_configuration;
        loadConfiguration = *m_loadConfiguration;
        plan = *m_runtimePlan;
    }

    if (auto guard = PromptAgeGuard::check(request.prompt); !guard)
        return unexpected(guard.error());

    const ThermalState thermal = m_options.thermalState->thermalState();
    if (thermal == ThermalState::serious || thermal == ThermalState::critical)
        return unexpected(ImageGenerationEngineError::of(Kind::thermalPressure));

    engine_detail::OperationCancellation cancellation;
    std::shared_ptr<nebulith::TextToImageContainer> container;
    {
        std::lock_guard lock(m_lock);
        cancellation = freshCancellation();
        container = m_container;
    }
    if (!container) {
        auto created =
            nebulith::createTextToImageGenerator(configuration, loadConfiguration, pipelineSource());
        if (!created)
            return unexpected(engine_detail::toFailure(created.error()));
        container = std::move(created).value();
        container->setConserveMemory(plan.conserveMemory);
        std::lock_guard lock(m_lock);
        m_container = container;
    }

    auto denoise = [&](nebulith::TextToImageGenerator &generator)
        -> Expected<engine_detail::DenoisedLatents, ImageEngineFailure> {
        return engine_detail::guardedPipelineWork(
            [&]() -> Expected<engine_detail::DenoisedLatents, ImageEngineFailure> {
                nebulith::EvaluateParameters parameters = configuration.defaultParameters();
                parameters.cfgWeight = request.guidance;
                parameters.steps = request.steps;
                parameters.latentSize = {request.height / 8, request.width / 8};
                parameters.seed = request.seed;
                parameters.prompt = request.prompt.toStdString();
                parameters.negativePrompt = request.negativePrompt.toStdString();
                auto iterator = generator.generateLatents(parameters);
                if (!iterator)
                    return unexpected(iterator.error());
                return engine_detail::runDenoisingLoop(*iterator.value(), generator.detachedDecoder(),
                                                       *cancellation.flag, stop, request.steps, progress);
            });
    };
    auto decode = [](engine_detail::DenoisedLatents denoised) {
        return decodeLatentsToPNG(denoised.decoder, denoised.latents);
    };
    auto png = container->performTwoStage(denoise, decode);

    {
        // Released after every run, whatever its outcome; a model stored meanwhile by another
        // prepare is not this run's to release.
        std::lock_guard lock(m_lock);
        if (m_container == container)
            m_container.reset();
    }
    container.reset();
    return png;
}

void MLXImageGenerationEngine::unload()
{
    {
        std::lock_guard lock(m_lock);
        m_cancellation.cancel();
        m_container.reset();
        m_preparedPreset.reset();
        m_configuration.reset();
        m_loadConfiguration.reset();
        m_runtimePlan.reset();
    }
    tensor::clearCache();
}

void MLXImageGenerationEngine::cancel()
{
    std::lock_guard lock(m_lock);
    m_cancellation.cancel();
}

std::optional<ModelPreset> MLXImageGenerationEngine::preparedPreset() const
{
    std::lock_guard lock(m_lock);
    return m_preparedPreset;
}

bool MLXImageGenerationEngine::holdsContainer() const
{
    std::lock_guard lock(m_lock);
    return m_container != nullptr;
}

} // namespace vm

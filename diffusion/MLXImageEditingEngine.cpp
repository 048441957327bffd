#include "diffusion/MLXImageEditingEngine.h"

#include "core/PromptAgeGuard.h"
#include "diffusion/LatentDecoding.h"
#include "diffusion/nebulith/Image.h"
#include "diffusion/nebulith/PresetSettings.h"
#include "tensor/Ops.h"

namespace vm {

using Kind = ImageGenerationEngineError::Kind;
using engine_detail::report;

MLXImageEditingEngine::MLXImageEditingEngine(MacHardwareProfile hardwareProfile, ImageEngineOptions options)
    : m_hardwareProfile(std::move(hardwareProfile)), m_options(options.withDefaults())
{
}

QString MLXImageEditingEngine::requiresSDXLMessage()
{
    return QStringLiteral("Image editing requires an SDXL model.");
}

Status<ImageEngineFailure> MLXImageEditingEngine::prepare(ModelPreset preset,
                                                          const PrepareProgressHandler &progress,
                                                          std::stop_token stop)
{
    if (!isSDXLClass(preset))
        return unexpected(ImageGenerationEngineError::modelLoadFailed(requiresSDXLMessage()));

    engine_detail::OperationCancellation cancellation;
    bool alreadyLoaded = false;
    {
        std::lock_guard lock(m_lock);
        m_cancellation = {};
        cancellation = m_cancellation;
        alreadyLoaded = m_preparedPreset == preset && m_container;
        if (!alreadyLoaded) {
            // The configuration, load settings and plan of an earlier success stay until the
            // next success replaces them.
            m_container.reset();
            m_preparedPreset.reset();
        }
    }
    if (alreadyLoaded) {
        report(progress, PrepareProgress::loading(1.0));
        return Ok{};
    }

    const auto configuration = nebulith::makeConfiguration(preset, m_options.clock);
    // Like the text-to-image engine, a download that would not fit is refused before it starts.
    const HubClient localHub(m_options.hub);
    if (!m_options.downloader->isDownloadComplete(configuration, localHub)) {
        auto space = engine_detail::checkFreeSpace(
            preset, engine_detail::repositoryFolder(localHub, configuration), *m_options.freeSpace);
        if (!space)
            return space;
    }

    report(progress, PrepareProgress::downloading(0.0));
    {
        const engine_detail::LinkedStop downloadStop(stop, cancellation.stop);
        const HubClient downloadHub(m_options.hub);
        auto downloaded = m_options.downloader->download(
            configuration, downloadHub, engine_detail::downloadReporter(progress), downloadStop.token());
        if (!downloaded) {
            if (isCancellation(downloaded.error()))
                return unexpected(ImageGenerationEngineError::of(Kind::cancelled));
            return unexpected(
                ImageGenerationEngineError::downloadFailed(nebulith::message(downloaded.error())));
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
        return nebulith::createImageToImageGenerator(configuration, loadConfiguration, pipelineSource());
    });
    if (!created)
        return unexpected(engine_detail::toFailure(created.error()));
    std::shared_ptr<nebulith::ImageToImageContainer> container = std::move(created).value();
    container->setConserveMemory(plan.conserveMemory);

    {
        std::lock_guard lock(m_lock);
        if (stop.stop_requested())
            return unexpected(TaskCancelled{});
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

Expected<QByteArray, ImageEngineFailure> MLXImageEditingEngine::edit(const ImageEditRequest &request,
                                                                     const StepProgressHandler &progress,
                                                                     std::stop_token stop)
{
    if (auto guard = PromptAgeGuard::check(request.prompt); !guard)
        return unexpected(guard.error());
    if (auto valid = request.validate(); !valid)
        return unexpected(valid.error());

    nebulith::StableDiffusionConfiguration configuration;
    nebulith::LoadConfiguration loadConfiguration;
    ModelRuntimePlan plan;
    engine_detail::OperationCancellation cancellation;
    std::shared_ptr<nebulith::ImageToImageContainer> container;
    {
        std::lock_guard lock(m_lock);
        if (m_preparedPreset != request.preset || !m_configuration || !m_loadConfiguration || !m_runtimePlan)
            return unexpected(ImageGenerationEngineError::of(Kind::modelNotPrepared));
        configuration = *m_configuration;
        loadConfiguration = *m_loadConfiguration;
        plan = *m_runtimePlan;
        m_cancellation = {};
        cancellation = m_cancellation;
        container = m_container;
    }
    if (!container) {
        auto created =
            nebulith::createImageToImageGenerator(configuration, loadConfiguration, pipelineSource());
        if (!created)
            return unexpected(engine_detail::toFailure(created.error()));
        container = std::move(created).value();
        container->setConserveMemory(plan.conserveMemory);
        std::lock_guard lock(m_lock);
        m_container = container;
    }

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
                parameters.latentSize = {pixels.dim(0) / 8, pixels.dim(1) / 8};

                // Bytes into the autoencoder's range −1…1, the inverse of the decoding's mapping.
                const tensor::Array image =
                    tensor::astype(pixels, tensor::Dtype::Float32) / 255.0 * 2.0 - 1.0;
                auto iterator = generator.generateLatents(image, parameters, request.strength);
                if (!iterator)
                    return unexpected(iterator.error());
                return engine_detail::runDenoisingLoop(*iterator.value(), generator.detachedDecoder(),
                                                       *cancellation.flag, stop, total, progress);
            });
    };
    auto decode = [](engine_detail::DenoisedLatents denoised) {
        return decodeLatentsToPNG(denoised.decoder, denoised.latents);
    };
    auto png = container->performTwoStage(editRun, decode);

    {
        std::lock_guard lock(m_lock);
        if (m_container == container)
            m_container.reset();
    }
    container.reset();
    return png;
}

void MLXImageEditingEngine::cancel()
{
    std::lock_guard lock(m_lock);
    m_cancellation.cancel();
}

std::optional<ModelPreset> MLXImageEditingEngine::preparedPreset() const
{
    std::lock_guard lock(m_lock);
    return m_preparedPreset;
}

bool MLXImageEditingEngine::holdsContainer() const
{
    std::lock_guard lock(m_lock);
    return m_container != nullptr;
}

} // namespace vm

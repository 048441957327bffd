#pragma once

#include "core/HardwareProfile.h"
#include "core/ModelRuntimePlan.h"
#include "diffusion/EngineSupport.h"
#include "diffusion/ImageEngineOptions.h"
#include "diffusion/LatentDecoding.h"
#include "diffusion/nebulith/ModelContainer.h"
#include "diffusion/nebulith/PresetSettings.h"
#include "tensor/DerivedWeights.h"
#include "tensor/Memory.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vm::engine_detail {

// What a successful preparation leaves for the runs.
struct PreparedSettings {
    nebulith::StableDiffusionConfiguration configuration;
    nebulith::LoadConfiguration loadConfiguration;
    ModelRuntimePlan plan;
};

// The second stage of every run: the denoised latents to a tagged PNG.
inline Expected<QByteArray, ImageEngineFailure> decodeDenoised(DenoisedLatents denoised)
{
    return decodeLatentsToPNG(denoised.decoder, denoised.latents);
}

// Where the two engines' preparation roads part.
struct PrepareVariant {
    // A new preparation drops the settings of an earlier success at once; otherwise they stay
    // until the next success replaces them.
    bool dropSettingsAtStart = true;
    // A failed download's message starts with the repository id and ": ".
    bool downloadFailureNamesRepository = true;
    // A failed load becomes modelLoadFailed with the error's message; otherwise the error's own
    // failure case.
    bool loadFailureAsModelLoadFailed = true;
};

// The state an in-process engine keeps between operations (the prepared preset, its settings,
// the loaded model and the current operation's cancellation) and the preparation road and run
// bookkeeping both engines share.
//
// Thread-safe: the lock is never held across a download, a model load or a run.
template <class Generator> class PreparedModel {
public:
    using Container = nebulith::ModelContainer<Generator>;

    struct Run {
        OperationCancellation cancellation;
        std::shared_ptr<Container> container;
    };

    PreparedModel(const MacHardwareProfile &hardwareProfile, const ImageEngineOptions &options)
        : m_hardwareProfile(hardwareProfile), m_options(options)
    {
    }

    // Downloads the preset's repository when files are missing (refusing a download that would
    // not fit), loads the model on a task of its own and stores it, unless the preparation is
    // cancelled meanwhile. A preset loaded already is reported as loaded at once.
    Status<ImageEngineFailure> prepare(ModelPreset preset, const PrepareProgressHandler &progress,
                                       std::stop_token stop, const PrepareVariant &variant);

    // The stored settings when `preset` is the prepared one.
    std::optional<PreparedSettings> settingsFor(ModelPreset preset) const
    {
        std::lock_guard lock(m_lock);
        return settingsForLocked(preset);
    }
    // A fresh cancellation for a run, and the model held now (possibly none).
    Run startRun()
    {
        std::lock_guard lock(m_lock);
        return startRunLocked();
    }
    // settingsFor() and startRun() in one step.
    std::optional<std::pair<PreparedSettings, Run>> startRunFor(ModelPreset preset)
    {
        std::lock_guard lock(m_lock);
        auto settings = settingsForLocked(preset);
        if (!settings)
            return std::nullopt;
        return std::pair{std::move(*settings), startRunLocked()};
    }
    // Rebuilds the model of a run that found none (it was released after the previous run).
    Status<ImageEngineFailure> ensureContainer(Run &run, const PreparedSettings &settings)
    {
        if (run.container)
            return Ok{};
        auto created =
            Container::create(settings.configuration, settings.loadConfiguration, pipelineSource());
        if (!created)
            return unexpected(toFailure(created.error()));
        run.container = std::move(created).value();
        run.container->setConserveMemory(settings.plan.conserveMemory);
        std::lock_guard lock(m_lock);
        m_container = run.container;
        return Ok{};
    }
    // Released after every run, whatever its outcome; a model stored meanwhile by another
    // prepare is not this run's to release. The weights' reordered copies go with the model at
    // once (otherwise the next run's load would map them a second time beside the old ones), and
    // the memory the run freed stays lent for the next one, its pages handed back to the kernel.
    void releaseAfterRun(Run &run)
    {
        {
            std::lock_guard lock(m_lock);
            if (m_container == run.container)
                m_container.reset();
        }
        run.container.reset();
        tensor::dropDerivedOfFreedWeights();
        tensor::handBackLentMemory();
    }

    void cancel()
    {
        std::lock_guard lock(m_lock);
        m_cancellation.cancel();
    }
    // Cancels the current operation and forgets everything prepared.
    void unload()
    {
        {
            std::lock_guard lock(m_lock);
            m_cancellation.cancel();
            m_container.reset();
            m_preparedPreset.reset();
            m_settings.reset();
        }
        // A run still holding the model releases it, and its copies, as it ends.
        tensor::dropDerivedOfFreedWeights();
    }
    std::optional<ModelPreset> preparedPreset() const
    {
        std::lock_guard lock(m_lock);
        return m_preparedPreset;
    }
    bool holdsContainer() const
    {
        std::lock_guard lock(m_lock);
        return m_container != nullptr;
    }

private:
    nebulith::PipelineSource pipelineSource() const { return {m_options.hub, m_options.pipelineFactory}; }
    std::optional<PreparedSettings> settingsForLocked(ModelPreset preset) const
    {
        if (m_preparedPreset != preset)
            return std::nullopt;
        return m_settings;
    }
    Run startRunLocked()
    {
        m_cancellation = {};
        return Run{m_cancellation, m_container};
    }

    const MacHardwareProfile &m_hardwareProfile;
    const ImageEngineOptions &m_options;

    mutable std::mutex m_lock;
    std::shared_ptr<Container> m_container;
    std::optional<ModelPreset> m_preparedPreset;
    std::optional<PreparedSettings> m_settings;
    OperationCancellation m_cancellation;
};

template <class Generator>
Status<ImageEngineFailure>
PreparedModel<Generator>::prepare(ModelPreset preset, const PrepareProgressHandler &progress,
                                  std::stop_token stop, const PrepareVariant &variant)
{
    using Kind = ImageGenerationEngineError::Kind;

    OperationCancellation cancellation;
    bool alreadyLoaded = false;
    {
        std::lock_guard lock(m_lock);
        m_cancellation = {};
        cancellation = m_cancellation;
        alreadyLoaded = m_preparedPreset == preset && m_container;
        if (!alreadyLoaded) {
            m_container.reset();
            m_preparedPreset.reset();
            if (variant.dropSettingsAtStart)
                m_settings.reset();
        }
    }
    if (alreadyLoaded) {
        report(progress, PrepareProgress::loading(1.0));
        return Ok{};
    }

    const auto configuration = nebulith::makeConfiguration(preset, m_options.clock);
    // A download that would not fit is refused before it starts.
    const HubClient localHub(m_options.hub);
    if (!m_options.downloader->isDownloadComplete(configuration, localHub)) {
        auto space = checkFreeSpace(preset, repositoryFolder(localHub, configuration), *m_options.freeSpace);
        if (!space)
            return space;
    }

    report(progress, PrepareProgress::downloading(0.0));
    {
        // cancel() and unload() reach a download under way through the operation's stop source.
        const LinkedStop downloadStop(stop, cancellation.stop);
        const HubClient downloadHub(m_options.hub);
        std::optional<QString> failure;
        try {
            auto downloaded = m_options.downloader->download(
                configuration, downloadHub, downloadReporter(progress), downloadStop.token());
            if (!downloaded) {
                if (isCancellation(downloaded.error()))
                    return unexpected(ImageGenerationEngineError::of(Kind::cancelled));
                failure = nebulith::message(downloaded.error());
            }
        } catch (...) {
            failure = downloadExceptionText(std::current_exception());
        }
        if (failure) {
            if (variant.downloadFailureNamesRepository)
                failure->prepend(QString::fromStdString(configuration.id) + QStringLiteral(": "));
            return unexpected(ImageGenerationEngineError::downloadFailed(*failure));
        }
    }
    if (stop.stop_requested())
        return unexpected(TaskCancelled{});
    if (cancellation.isCancelled())
        return unexpected(ImageGenerationEngineError::of(Kind::cancelled));

    report(progress, PrepareProgress::loading(0.05));
    const ModelRuntimePlan plan = ModelRuntimePlan::forPreset(preset, m_hardwareProfile);
    applyRuntimePlan(plan);
    const nebulith::LoadConfiguration loadConfiguration{true, plan.quantizeWeights,
                                                        holdsOneWeightCopy(preset, m_hardwareProfile)};

    auto created = runInSeparateTask(
        [&] { return Container::create(configuration, loadConfiguration, pipelineSource()); });
    if (!created) {
        if (variant.loadFailureAsModelLoadFailed)
            return unexpected(
                ImageGenerationEngineError::modelLoadFailed(nebulith::message(created.error())));
        return unexpected(toFailure(created.error()));
    }
    std::shared_ptr<Container> container = std::move(created).value();
    container->setConserveMemory(plan.conserveMemory);

    {
        std::lock_guard lock(m_lock);
        if (stop.stop_requested())
            return unexpected(TaskCancelled{});
        // A cancel or unload during the load: nothing is stored.
        if (cancellation.isCancelled())
            return unexpected(ImageGenerationEngineError::of(Kind::cancelled));
        m_settings = PreparedSettings{configuration, loadConfiguration, plan};
        m_preparedPreset = preset;
        m_container = std::move(container);
    }
    report(progress, PrepareProgress::loading(1.0));
    return Ok{};
}

} // namespace vm::engine_detail

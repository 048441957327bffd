#pragma once

// Stand-ins for the outside of the in-process engines: a pipeline whose steps draw from the array
// layer's global random state like the real ones (so seeds reproduce), a factory that counts its
// builds, a scripted repository download, and fixed free-space and thermal answers.

#include "diffusion/FreeSpace.h"
#include "diffusion/ImageEngineOptions.h"
#include "diffusion/ModelDownloader.h"
#include "diffusion/nebulith/Generators.h"
#include "diffusion/nebulith/ModelContainer.h"
#include "platform/ThermalState.h"
#include "tensor/Ops.h"
#include "tensor/Random.h"

#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

namespace vm::test {

// What every pipeline built by one factory shares with the test.
struct PipelineLog {
    std::mutex lock;
    std::vector<nebulith::EvaluateParameters> parameters;
    std::vector<float> strengths;
    std::vector<tensor::Array> images; // image-to-image inputs
    std::vector<nebulith::LoadConfiguration> loads;
    int builds = 0;
    std::atomic<int> alivePipelines{0};
    std::atomic<int> stepsRun{0};
    // Whether a pipeline was still alive when the decoder ran, per decode.
    std::vector<bool> pipelineAliveAtDecode;

    // Behaviour of later runs. A run holds after step `holdAfterStep` (0: never) until resumed,
    // so that a test can cancel it at a known step without waiting on a clock.
    int holdAfterStep = 0;
    bool emptyIterator = false;
    bool throwInStep = false;
    bool outOfMemoryInStep = false;
    bool throwOnLoad = false; // the loader throws instead of returning an error
    std::optional<nebulith::PipelineError> loadFailure;
    bool textOnly = false; // a Stable Diffusion 1.x pipeline

    // A load that waits until released (for cancellation during a load).
    bool holdLoads = false;
    std::condition_variable loadReleased;
    bool loadsReleased = false;
    std::atomic<int> loadsWaiting{0};

    void releaseLoads()
    {
        std::lock_guard guard(lock);
        loadsReleased = true;
        loadReleased.notify_all();
    }

    // A held run: the step signals, then waits for resume().
    std::condition_variable holdChanged;
    bool holding = false;
    bool resumed = false;
    void waitUntilHeld()
    {
        std::unique_lock guard(lock);
        holdChanged.wait(guard, [&] { return holding; });
    }
    void resume()
    {
        std::lock_guard guard(lock);
        resumed = true;
        holdChanged.notify_all();
    }
    void holdHere()
    {
        std::unique_lock guard(lock);
        holding = true;
        holdChanged.notify_all();
        holdChanged.wait(guard, [&] { return resumed; });
    }
};

class FakeIterator final : public nebulith::DenoiseIterator {
public:
    FakeIterator(std::shared_ptr<void> pipeline, std::shared_ptr<PipelineLog> log, tensor::Array start,
                 std::int64_t steps)
        : m_pipeline(std::move(pipeline)), m_log(std::move(log)), m_latents(std::move(start)), m_steps(steps)
    {
    }

    std::optional<tensor::Array> next() override
    {
        if (m_index >= m_steps)
            return std::nullopt;
        ++m_index;
        if (m_log->throwInStep)
            throw tensor::Error("matmul: (1, 8) and (4, 4) do not fit");
        if (m_log->outOfMemoryInStep)
            throw std::bad_alloc();
        // Like an ancestral step: fresh noise from the global state at every step.
        m_latents = m_latents * 0.8 + tensor::random::normal(m_latents.shape()) * 0.2;
        ++m_log->stepsRun;
        if (m_index == m_log->holdAfterStep)
            m_log->holdHere();
        return m_latents;
    }
    std::int64_t stepCount() const override { return m_steps; }

private:
    std::shared_ptr<void> m_pipeline; // an iterator keeps its pipeline alive, as the real one does
    std::shared_ptr<PipelineLog> m_log;
    tensor::Array m_latents;
    std::int64_t m_steps;
    std::int64_t m_index = 0;
};

// Latents (1, h, w, 4) to a (1, 8h, 8w, 3) picture in 0…1 holding nothing of the pipeline.
inline nebulith::DetachedDecoder fakeDecoder(std::shared_ptr<PipelineLog> log)
{
    return [log](const tensor::Array &latents) {
        {
            std::lock_guard guard(log->lock);
            log->pipelineAliveAtDecode.push_back(log->alivePipelines.load() > 0);
        }
        tensor::Array rgb = tensor::sliceAxis(latents, 3, 0, 3);
        rgb = tensor::repeat(tensor::repeat(rgb, 8, 1), 8, 2);
        return tensor::sigmoid(rgb);
    };
}

class FakeTextPipeline : public virtual nebulith::TextToImageGenerator,
                         public std::enable_shared_from_this<FakeTextPipeline> {
public:
    explicit FakeTextPipeline(std::shared_ptr<PipelineLog> log) : m_log(std::move(log))
    {
        ++m_log->alivePipelines;
    }
    ~FakeTextPipeline() override { --m_log->alivePipelines; }

    void ensureLoaded() override {}
    nebulith::DetachedDecoder detachedDecoder() const override { return fakeDecoder(m_log); }
    tensor::Array decode(const tensor::Array &latents) const override { return fakeDecoder(m_log)(latents); }

    Expected<std::unique_ptr<nebulith::DenoiseIterator>, nebulith::PipelineError>
    generateLatents(const nebulith::EvaluateParameters &parameters) override
    {
        {
            std::lock_guard guard(m_log->lock);
            m_log->parameters.push_back(parameters);
        }
        tensor::random::seed(parameters.seed);
        const tensor::Shape shape{parameters.imageCount, parameters.latentSize.at(0),
                                  parameters.latentSize.at(1), 4};
        return iterator(tensor::random::normal(shape), parameters.steps);
    }

protected:
    std::unique_ptr<nebulith::DenoiseIterator> iterator(tensor::Array start, std::int64_t steps)
    {
        return std::make_unique<FakeIterator>(shared_from_this(), m_log, std::move(start),
                                              m_log->emptyIterator ? 0 : steps);
    }
    std::shared_ptr<PipelineLog> m_log;
};

class FakeSDXLPipeline final : public FakeTextPipeline, public nebulith::ImageToImageGenerator {
public:
    using FakeTextPipeline::FakeTextPipeline;
    using FakeTextPipeline::generateLatents;

    Expected<std::unique_ptr<nebulith::DenoiseIterator>, nebulith::PipelineError>
    generateLatents(const tensor::Array &image, const nebulith::EvaluateParameters &parameters,
                    float strength) override
    {
        {
            std::lock_guard guard(m_log->lock);
            m_log->parameters.push_back(parameters);
            m_log->strengths.push_back(strength);
            m_log->images.push_back(image);
        }
        tensor::random::seed(parameters.seed);
        const tensor::Shape shape{1, image.dim(0) / 8, image.dim(1) / 8, 4};
        const auto steps = static_cast<std::int64_t>(strength * static_cast<float>(parameters.steps));
        return iterator(tensor::random::normal(shape), steps);
    }
};

inline nebulith::PipelineFactory fakeFactory(std::shared_ptr<PipelineLog> log)
{
    return [log](const HubClient &, const nebulith::StableDiffusionConfiguration &,
                 const nebulith::LoadConfiguration &load)
               -> Expected<std::shared_ptr<nebulith::ImageGenerator>, nebulith::PipelineError> {
        std::unique_lock guard(log->lock);
        log->loads.push_back(load);
        ++log->builds;
        if (log->holdLoads) {
            ++log->loadsWaiting;
            log->loadsWaiting.notify_all();
            log->loadReleased.wait(guard, [&] { return log->loadsReleased; });
        }
        if (log->throwOnLoad)
            throw std::runtime_error(
                "safetensors: header of unet/diffusion_pytorch_model.safetensors at 0x7f3a");
        if (log->loadFailure)
            return unexpected(*log->loadFailure);
        if (log->textOnly)
            return std::shared_ptr<nebulith::ImageGenerator>(std::make_shared<FakeTextPipeline>(log));
        return std::shared_ptr<nebulith::ImageGenerator>(std::make_shared<FakeSDXLPipeline>(log));
    };
}

// A repository that is complete or not, and a download that reports what it is told to.
class FakeDownloader final : public ModelDownloader {
public:
    mutable std::atomic<int> completenessChecks{0};
    mutable std::atomic<int> downloads{0};
    std::atomic<bool> complete{true};
    std::vector<HubProgress> reports; // sent by a download of an incomplete repository
    std::optional<nebulith::DownloadFailure> failure;
    bool waitForStop = false; // the download runs until its stop token fires
    bool throwing = false;    // the network layer throws in the middle of the download
    mutable std::atomic<bool> downloadStarted{false};

    bool isDownloadComplete(const nebulith::StableDiffusionConfiguration &, const HubClient &) const override
    {
        ++completenessChecks;
        return complete.load();
    }

    Status<nebulith::DownloadFailure> download(const nebulith::StableDiffusionConfiguration &,
                                               const HubClient &, const HubProgressHandler &progress,
                                               std::stop_token stop) const override
    {
        ++downloads;
        downloadStarted = true;
        downloadStarted.notify_all();
        if (waitForStop) {
            std::mutex mutex;
            std::unique_lock guard(mutex);
            std::condition_variable_any().wait(guard, stop, [] { return false; });
            return unexpected(nebulith::DownloadFailure(nebulith::DownloadCancelled{}));
        }
        if (throwing)
            throw std::runtime_error("QNetworkReplyHttpImpl: socket 17 reset by peer");
        if (failure)
            return unexpected(*failure);
        if (complete.load()) {
            progress(HubProgress{1.0, 1, 1, std::nullopt});
            return Ok{};
        }
        for (const auto &report : reports)
            progress(report);
        return Ok{};
    }
};

class FakeFreeSpace final : public FreeSpaceProvider {
public:
    explicit FakeFreeSpace(std::optional<std::int64_t> bytes) : m_bytes(bytes) {}
    std::optional<FreeSpaceError> failure;
    mutable std::vector<QString> folders;

    Expected<std::optional<std::int64_t>, FreeSpaceError> availableBytes(const QString &folder) const override
    {
        folders.push_back(folder);
        if (failure)
            return unexpected(*failure);
        return m_bytes;
    }

private:
    std::optional<std::int64_t> m_bytes;
};

class CountingThermalState final : public ThermalStateProvider {
public:
    explicit CountingThermalState(ThermalState state = ThermalState::nominal) : m_state(state) {}
    mutable std::atomic<int> reads{0};
    std::atomic<ThermalState> m_state;
    std::function<void()> onRead; // runs inside each read, to act between an engine's steps

    ThermalState thermalState() const override
    {
        ++reads;
        if (onRead)
            onRead();
        return m_state.load();
    }
};

inline MacHardwareProfile profileWithMemory(std::int64_t gibibytes)
{
    return MacHardwareProfile{QStringLiteral("Test CPU"), gibibytes << 30, 0};
}

// Everything an engine test wires: the fakes and options pointing the hub at a temporary folder.
struct EngineRig {
    QTemporaryDir root;
    std::shared_ptr<PipelineLog> log = std::make_shared<PipelineLog>();
    std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
    std::shared_ptr<FakeFreeSpace> freeSpace = std::make_shared<FakeFreeSpace>(std::int64_t{1} << 40);
    std::shared_ptr<CountingThermalState> thermal = std::make_shared<CountingThermalState>();

    ImageEngineOptions options() const
    {
        ImageEngineOptions options;
        options.hub.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9"));
        options.hub.downloadRoot = root.path() + QStringLiteral("/Documents/huggingface/models");
        options.downloader = downloader;
        options.pipelineFactory = fakeFactory(log);
        options.freeSpace = freeSpace;
        options.thermalState = thermal;
        return options;
    }
};

} // namespace vm::test

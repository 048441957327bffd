#include "workspace/StudioModel.h"

#include "core/HistoryStore.h"
#include "core/PromptAgeGuard.h"
#include "core/VideoHistoryStore.h"
#include "diffusion/ImageGenerationEngine.h"
#include "diffusion/MLXImageGenerationEngine.h"
#include "platform/Async.h"
#include "platform/FileDialogs.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"
#include "video/LocalVideoGenerationEngine.h"
#include "video/VideoCatalogue.h"
#include "video/VideoGenerationLimits.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/ModelLibraryAccess.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/VideoLibraryAccess.h"
#include "workspace/VideoWorkspaceRules.h"
#include "workspace/WorkerStudioPeer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QSaveFile>

#include <algorithm>
#include <array>
#include <chrono>

namespace vm {

namespace {

// The stores' and engines' error values each know their sentence.
template <typename Error> QString describe(const Error &error)
{
    return message(error);
}

bool isRunCancellation(const ImageEngineFailure &failure)
{
    return std::holds_alternative<TaskCancelled>(failure) ||
           isEngineError(failure, ImageGenerationEngineError::Kind::cancelled);
}

// The system's sentence for a file that is not there.
QString missingFileDescription()
{
    QFile missing(QStringLiteral("/nonexistent/\x01"));
    missing.open(QIODevice::ReadOnly);
    return missing.errorString();
}

std::optional<QUrl> chosenFile(const std::optional<QString> &path)
{
    if (!path || path->isEmpty())
        return std::nullopt;
    return QUrl::fromLocalFile(*path);
}

using ImageSaveResult = decltype(std::declval<HistoryStore &>().save(QByteArray(), HistoryStore::Request()));
using ImageRemoveResult = decltype(std::declval<HistoryStore &>().remove(GenerationRecord()));
using VideoSaveResult =
    decltype(std::declval<VideoHistoryStore &>().save(VideoGenerationRequest(), VideoGenerationResult()));
using VideoRemoveResult = decltype(std::declval<VideoHistoryStore &>().deleteRecord(VideoGenerationRecord()));

} // namespace

StudioModel::StudioModel(std::shared_ptr<HistoryStore> historyStore, MacHardwareProfile hardwareProfile,
                         Dependencies dependencies, QObject *parent)
    : QObject(parent)
{
    // The video fields start on the first catalogue entry's balanced settings, its defaults.
    const VideoModel &first = videoModelCatalogue().front();
    m_selectedVideoModel = first;
    m_videoWidth = first.defaults.width;
    m_videoHeight = first.defaults.height;
    m_videoFrames = first.defaults.frames;
    m_videoFPS = first.defaults.fps;
    m_videoSteps = first.defaults.steps;
    m_videoGuidance = first.defaults.guidance;

    m_paths = dependencies.paths.home.isEmpty() ? Paths::fromEnvironment() : dependencies.paths;
    m_clock = dependencies.clock ? std::move(dependencies.clock)
                                 : Clock([] { return std::chrono::system_clock::now(); });
    m_videoHistoryStore = dependencies.videoHistoryStore ? std::move(dependencies.videoHistoryStore)
                                                         : std::make_shared<VideoHistoryStore>(m_paths);
    m_videoService = dependencies.videoService ? std::move(dependencies.videoService)
                                               : std::make_shared<LocalVideoGenerationEngine>(m_paths);
    m_settings = dependencies.settings ? std::move(dependencies.settings)
                                       : std::make_shared<Settings>(m_paths.settingsFile());
    m_secrets = dependencies.secrets ? std::move(dependencies.secrets) : std::make_shared<KeychainSecretStore>();
    if (dependencies.videoLibrary) {
        m_videoLibrary = std::move(dependencies.videoLibrary);
    } else {
        // The library restores its folder and scans it as it is made.
        VideoModelLibrary::Options options;
        options.paths = m_paths;
        options.settings = m_settings.get();
        options.secrets = m_secrets;
        auto access = std::make_shared<ModelLibraryAccess>(std::move(options));
        m_videoModelLibrary = &access->library();
        m_videoLibrary = std::move(access);
    }
    m_engine = dependencies.engine ? std::move(dependencies.engine)
                                   : std::make_shared<MLXImageGenerationEngine>(hardwareProfile);
    m_historyStore = std::move(historyStore);
    m_historyDirectory = HistoryStore::defaultDirectory(m_paths);
    m_hardwareProfile = std::move(hardwareProfile);
    m_fileDialogs = std::move(dependencies.fileDialogs);
    const WorkerStudioModel::Services services{m_historyStore, m_hardwareProfile, m_paths, m_settings,
                                               m_fileDialogs,  m_clock,           nullptr};
    if (dependencies.qwen) {
        m_qwen = std::move(dependencies.qwen);
    } else {
        m_qwenModel = std::make_unique<QwenStudioModel>(services);
        m_qwen = std::make_unique<WorkerStudioPeer>(*m_qwenModel);
    }
    if (dependencies.fast) {
        m_fast = std::move(dependencies.fast);
    } else if (m_qwenModel) {
        m_fastModel = std::make_unique<FastImageStudioModel>(m_qwenModel->library(), services);
        m_fast = std::make_unique<WorkerStudioPeer>(*m_fastModel);
    }
    m_revealFile = std::move(dependencies.revealFile);

    const QPointer<StudioModel> self(this);
    for (ImageWorkspacePeer *peer : {m_qwen.get(), m_fast.get()}) {
        if (peer)
            peer->setOnRecordSaved([self](const GenerationRecord &record) {
                if (self)
                    self->insertSavedRecord(record);
            });
    }
    if (m_qwen)
        m_qwen->setOtherGenerationIsBusy([self] { return self && self->isBusyForQwen(); });
    if (m_fast)
        m_fast->setOtherGenerationIsBusy([self] { return self && self->isBusyForFast(); });

    const std::int64_t canvas = m_hardwareProfile.memoryTier() > 0 ? 1024 : 512;
    setWidth(canvas);
    setHeight(canvas);
}

StudioModel::StudioModel(std::shared_ptr<HistoryStore> historyStore, MacHardwareProfile hardwareProfile)
    : StudioModel(std::move(historyStore), std::move(hardwareProfile), Dependencies())
{
}

StudioModel::~StudioModel()
{
    // Quitting must not leave an engine rendering or a child process running: stop both
    // workspaces' work, let the engines remove partial output, and wait for them to return.
    if (m_workTask)
        m_workTask->stop.request_stop();
    m_engine->cancel();
    if (m_videoTask)
        m_videoTask->stop.request_stop();
    m_videoService->cancel();
    for (QFuture<void> &future : m_background)
        future.waitForFinished();
}

template <typename Future> void StudioModel::track(const Future &future)
{
    std::erase_if(m_background, [](const QFuture<void> &running) { return running.isFinished(); });
    m_background.push_back(QFuture<void>(future));
}

void StudioModel::showError(const QString &message)
{
    setErrorMessage(message);
    setIsPresentingError(true);
}

bool StudioModel::isPeerBusy(const ImageWorkspacePeer *peer) const
{
    return peer && peer->generationState().isBusy();
}

bool StudioModel::isStudioBusy() const
{
    // A run or preparation counts from the moment it is asked for, so that a second request
    // in the same turn of the event loop cannot start a second one.
    const bool taskUnderWay = m_workTask && !m_workTask->finished && m_workTask->kind != Task::Kind::unload;
    return m_workState.isBusy() || taskUnderWay;
}

bool StudioModel::isBusyForQwen() const
{
    return isStudioBusy() || isVideoBusy() || isPeerBusy(m_fast.get());
}

bool StudioModel::isBusyForFast() const
{
    return isStudioBusy() || isVideoBusy() || isPeerBusy(m_qwen.get());
}

bool StudioModel::isCurrentWork(const std::shared_ptr<Task> &task) const
{
    return task && m_workTask == task && !task->finished;
}

bool StudioModel::isCurrentVideo(const std::shared_ptr<Task> &task) const
{
    return task && m_videoTask == task && !task->finished;
}

// ---- Start-up load ----

QFuture<void> StudioModel::loadHistory()
{
    m_videoLibrary->refresh();

    struct Loaded {
        std::optional<std::vector<GenerationRecord>> images;
        std::optional<std::vector<VideoGenerationRecord>> videos;
        std::optional<QString> error;
    };
    auto work = runInBackground([images = m_historyStore, videos = m_videoHistoryStore] {
        Loaded loaded;
        if (auto imported = videos->importLegacyVideos(); !imported) {
            loaded.error = describe(imported.error());
            return loaded;
        }
        auto imageRecords = images->loadRecords();
        if (!imageRecords) {
            loaded.error = describe(imageRecords.error());
            return loaded;
        }
        loaded.images = std::move(imageRecords.value());
        auto videoRecords = videos->loadRecords();
        if (!videoRecords) {
            loaded.error = describe(videoRecords.error());
            return loaded;
        }
        loaded.videos = std::move(videoRecords.value());
        return loaded;
    });
    track(work);
    return work.then(this, [this](const Loaded &loaded) {
        if (loaded.images)
            setHistory(*loaded.images);
        if (loaded.videos)
            setVideoHistory(*loaded.videos);
        if (loaded.error) {
            showError(*loaded.error);
            return;
        }
        if (m_videoLibrary->availability(m_selectedVideoModel) == VideoModelAvailability::installed())
            return;
        for (const VideoModel &model : videoModelCatalogue()) {
            if (m_videoLibrary->availability(model) == VideoModelAvailability::installed()) {
                selectVideoModel(model);
                return;
            }
        }
    });
}

// ---- Studio ----

void StudioModel::applyPresetDefaults(ModelPreset preset)
{
    static constexpr std::array<std::int64_t, 6> secondToSeventh{25, 25, 25, 25, 4, 4};
    const auto index = std::size_t(std::ranges::find(allModelPresets(), preset) - allModelPresets().begin());
    const bool turbo = preset == ModelPreset::sdxlTurbo || preset == ModelPreset::dreamShaperXLTurbo;
    const std::int64_t canvas = isSDXLClass(preset) ? (m_hardwareProfile.memoryTier() > 0 ? 1024 : 512) : 512;
    setSteps(index >= 1 && index <= 6 ? secondToSeventh[index - 1] : 30);
    setGuidance(turbo ? 0.0f : 7.5f);
    setWidth(canvas);
    setHeight(canvas);
}

void StudioModel::selectPreset(ModelPreset preset)
{
    if (preset == m_selectedPreset)
        return;
    cancel();
    setSelectedPreset(preset);
    applyPresetDefaults(preset);
    setWorkState(WorkState::idle());

    auto task = std::make_shared<Task>(Task{Task::Kind::unload, {}, false});
    m_workTask = task;
    auto work = runInBackground([engine = m_engine, stop = task->stop.get_token()] {
        if (!stop.stop_requested())
            engine->unload();
    });
    track(work);
    work.then(this, [task] { task->finished = true; });
}

void StudioModel::preparePreset(ModelPreset preset)
{
    if (isVideoBusy() || isPeerBusy(m_qwen.get()) || isPeerBusy(m_fast.get()))
        return;
    cancel();
    if (preset != m_selectedPreset) {
        setSelectedPreset(preset);
        applyPresetDefaults(preset);
    }

    auto task = std::make_shared<Task>(Task{Task::Kind::preparation, {}, false});
    m_workTask = task;
    struct Outcome {
        bool cancelledBeforePreparing = false;
        Status<ImageEngineFailure> result = Ok{};
    };
    auto work = runInBackground(
        [engine = m_engine, preset, progress = prepareReporter(task), stop = task->stop.get_token()] {
            // Unloaded first so that the preset is always loaded anew.
            engine->unload();
            if (stop.stop_requested())
                return Outcome{true, Ok{}};
            return Outcome{false, engine->prepare(preset, progress, stop)};
        });
    track(work);
    work.then(this, [this, task, preset](const Outcome &outcome) {
        if (!isCurrentWork(task))
            return;
        task->finished = true;
        if (outcome.cancelledBeforePreparing) {
            setWorkState(WorkState::idle());
        } else if (outcome.result) {
            setWorkState(WorkState::ready(preset));
        } else if (std::holds_alternative<TaskCancelled>(outcome.result.error())) {
            setWorkState(WorkState::idle());
        } else {
            // The engine's own `cancelled` here is a stopped download, which the user hears about.
            const QString text = message(outcome.result.error());
            setWorkState(WorkState::failed(text));
            showError(text);
        }
    });
}

std::function<void(const PrepareProgress &)> StudioModel::prepareReporter(const std::shared_ptr<Task> &task)
{
    // Called on the engine's thread: only hands the report to the GUI thread, where a report
    // of a run that is no longer the current one is dropped.
    return [this, task](const PrepareProgress &progress) {
        QMetaObject::invokeMethod(
            this,
            [this, task, progress] {
                if (isCurrentWork(task))
                    setWorkState(progress.toWorkState());
            },
            Qt::QueuedConnection);
    };
}

bool StudioModel::canGenerate() const
{
    return !isStudioBusy() && !isVideoBusy() && !isPeerBusy(m_qwen.get()) && !isPeerBusy(m_fast.get()) &&
           !m_prompt.trimmed().isEmpty() && !PromptAgeGuard::matchedPattern(m_prompt);
}

GenerationRequest StudioModel::makeGenerationRequest() const
{
    return {m_prompt, m_negativePrompt, m_steps, m_guidance, m_seedText, m_width, m_height};
}

void StudioModel::generate()
{
    if (isStudioBusy() || isVideoBusy() || isPeerBusy(m_qwen.get()) || isPeerBusy(m_fast.get()))
        return;
    if (m_workTask)
        m_workTask->stop.request_stop();
    setIsPresentingError(false);
    auto task = std::make_shared<Task>(Task{Task::Kind::run, {}, false});
    m_workTask = task;

    auto validated = makeGenerationRequest().validated(m_selectedPreset);
    if (!validated) {
        finishRun(task, message(validated.error()), false);
        return;
    }
    const ValidatedGenerationRequest request = std::move(validated.value());
    if (m_workState == WorkState::ready(m_selectedPreset)) {
        generateWith(task, request);
        return;
    }
    auto work =
        runInBackground([engine = m_engine, preset = request.preset, progress = prepareReporter(task),
                         stop = task->stop.get_token()] { return engine->prepare(preset, progress, stop); });
    track(work);
    work.then(this, [this, task, request](const Status<ImageEngineFailure> &prepared) {
        if (!isCurrentWork(task))
            return;
        if (!prepared) {
            finishRun(task, message(prepared.error()), isRunCancellation(prepared.error()));
            return;
        }
        setWorkState(WorkState::ready(request.preset));
        generateWith(task, request);
    });
}

void StudioModel::generateWith(const std::shared_ptr<Task> &task, const ValidatedGenerationRequest &request)
{
    setWorkState(WorkState::generating(0, request.steps));
    setStepDurations({});
    setGenerationStartedAt(now());
    // The time of the last reported step, touched on the GUI thread only.
    auto lastStep = std::make_shared<Timestamp>(now());

    StepProgressHandler progress = [this, task, lastStep](std::int64_t step, std::int64_t total) {
        const Timestamp reportedAt = m_clock();
        QMetaObject::invokeMethod(
            this,
            [this, task, lastStep, reportedAt, step, total] {
                if (!isCurrentWork(task))
                    return;
                const std::chrono::duration<double> duration = reportedAt - *lastStep;
                *lastStep = reportedAt;
                std::vector<double> durations = m_stepDurations;
                durations.push_back(duration.count());
                setStepDurations(durations);
                setWorkState(WorkState::generating(step, total));
            },
            Qt::QueuedConnection);
    };
    auto work = runInBackground([engine = m_engine, request, progress, stop = task->stop.get_token()] {
        return engine->generate(request, progress, stop);
    });
    track(work);
    work.then(this, [this, task, request](const Expected<QByteArray, ImageEngineFailure> &generated) {
        if (!isCurrentWork(task))
            return;
        if (!generated) {
            finishRun(task, message(generated.error()), isRunCancellation(generated.error()));
            return;
        }
        if (task->stop.stop_requested()) {
            finishRun(task, {}, true);
            return;
        }
        // Past this check a cancel no longer stops the run: the image is saved and shown.
        const QByteArray png = generated.value();
        auto saving = runInBackground([store = m_historyStore, png, request] {
            return store->save(png, HistoryStore::Request::from(request));
        });
        track(saving);
        saving.then(this, [this, task, png](const ImageSaveResult &saved) {
            const bool stillShown = m_workTask == task || !m_workTask;
            if (!saved) {
                if (isCurrentWork(task))
                    finishRun(task, describe(saved.error()), false);
                return;
            }
            task->finished = true;
            std::vector<GenerationRecord> records = m_history;
            records.insert(records.begin(), saved.value());
            // A newer run or preset change owns the Studio's state; the image still joins
            // the history, where its files are.
            if (stillShown) {
                setCurrentImageData(png);
                setCurrentRecord(saved.value());
            }
            setHistory(records);
            if (stillShown)
                setWorkState(WorkState::ready(m_selectedPreset));
        });
    });
}

void StudioModel::finishRun(const std::shared_ptr<Task> &task, const QString &text, bool cancelled)
{
    task->finished = true;
    if (cancelled) {
        setWorkState(WorkState::idle());
        return;
    }
    setWorkState(WorkState::failed(text));
    showError(text);
}

void StudioModel::cancel()
{
    if (m_workTask) {
        m_workTask->stop.request_stop();
        m_workTask->finished = true;
        m_workTask.reset();
    }
    // Only sets the engine's flag, so it is safe on this thread and takes effect before any
    // later preparation makes a fresh flag.
    m_engine->cancel();
    setWorkState(WorkState::idle());
}

// ---- Image history ----

void StudioModel::openRecord(const GenerationRecord &record)
{
    const QDir folder(m_historyDirectory);
    std::optional<QByteArray> bytes;
    QString failure = missingFileDescription();
    if (isPlainFileName(record.imageFilename)) {
        const QString path = folder.filePath(record.imageFilename);
        const QFileInfo info(path);
        const QString inside = QFileInfo(m_historyDirectory).canonicalFilePath();
        // Resolved through any link, the file must still lie directly in the history folder.
        const QString resolved = info.canonicalFilePath();
        const bool contained =
            !inside.isEmpty() && !resolved.isEmpty() && QFileInfo(resolved).path() == inside;
        QFile file(path);
        if (!contained || !info.isFile())
            failure = missingFileDescription();
        else if (!file.open(QIODevice::ReadOnly))
            failure = file.errorString();
        else if (QByteArray data = file.readAll(); file.error() == QFileDevice::NoError)
            bytes = std::move(data);
        else
            failure = file.errorString();
    }
    if (!bytes) {
        showError(failure);
        return;
    }
    setCurrentImageData(*bytes);
    setCurrentRecord(record);
    setSelection(WorkspaceSection::studio);
}

void StudioModel::deleteRecord(const GenerationRecord &record)
{
    auto work = runInBackground([store = m_historyStore, record] { return store->remove(record); });
    track(work);
    work.then(this, [this, id = record.id](const ImageRemoveResult &removed) {
        if (!removed) {
            showError(describe(removed.error()));
            return;
        }
        std::vector<GenerationRecord> records = m_history;
        std::erase_if(records, [&](const GenerationRecord &entry) { return entry.id == id; });
        setHistory(records);
    });
}

void StudioModel::exportImage()
{
    if (!m_currentImageData || !m_fileDialogs)
        return;
    const auto destination = m_fileDialogs->saveFile({FileKind::png}, QStringLiteral("Generation.png"));
    if (!destination || destination->isEmpty())
        return;
    QSaveFile file(*destination);
    if (!file.open(QIODevice::WriteOnly) || file.write(*m_currentImageData) != m_currentImageData->size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        showError(reason);
        return;
    }
    if (!file.commit())
        showError(file.errorString());
}

void StudioModel::insertSavedRecord(const GenerationRecord &record)
{
    std::vector<GenerationRecord> records = m_history;
    records.insert(records.begin(), record);
    setHistory(records);
}

// ---- Video workspace settings ----

void StudioModel::selectVideoModel(const VideoModel &model)
{
    if (model == m_selectedVideoModel)
        return;
    setSelectedVideoModel(model);
    setVideoExperimentalAccepted(false);
    setSelectedVideoProfileID(QStringLiteral("balanced"));
    const std::vector<VideoGenerationProfile> offered = profiles(model);
    const auto balanced = std::ranges::find(offered, QStringLiteral("balanced"), &VideoGenerationProfile::id);
    if (balanced != offered.end())
        applyVideoProfile(*balanced);
    else if (!offered.empty())
        applyVideoProfile(offered.front());
    if (!model.supports(m_videoMode) && !model.capabilities.empty())
        setVideoMode(model.supports(VideoCapability::textToVideo) ? VideoCapability::textToVideo
                                                                  : *model.capabilities.begin());
}

void StudioModel::selectVideoMode(VideoCapability mode)
{
    if (!m_selectedVideoModel.supports(mode))
        return;
    setVideoMode(mode);
    setVideoExperimentalAccepted(false);
}

void StudioModel::selectVideoProfile(const QString &profileID)
{
    const std::vector<VideoGenerationProfile> offered = profiles(m_selectedVideoModel);
    const auto found = std::ranges::find(offered, profileID, &VideoGenerationProfile::id);
    if (found == offered.end())
        return;
    setSelectedVideoProfileID(profileID);
    setVideoExperimentalAccepted(false);
    applyVideoProfile(*found);
}

void StudioModel::applyVideoProfile(const VideoGenerationProfile &profile)
{
    setVideoWidth(profile.settings.width);
    setVideoHeight(profile.settings.height);
    setVideoFrames(profile.settings.frames);
    setVideoFPS(profile.settings.fps);
    setVideoSteps(profile.settings.steps);
    setVideoGuidance(profile.settings.guidance);
}

void StudioModel::chooseVideoReferenceImage()
{
    if (!m_fileDialogs)
        return;
    const auto chosen =
        m_fileDialogs->openFile({FileKind::png, FileKind::jpeg, FileKind::heic, FileKind::webp});
    if (chosen)
        setVideoReferenceImageURL(chosenFile(chosen));
}

void StudioModel::chooseSourceVideo()
{
    if (!m_fileDialogs)
        return;
    const auto chosen = m_fileDialogs->openFile({FileKind::mpeg4, FileKind::quickTime});
    if (chosen)
        setVideoSourceVideoURL(chosenFile(chosen));
}

VideoCompatibility StudioModel::videoMemoryFit() const
{
    return vm::videoMemoryFit({m_selectedVideoModel, m_selectedVideoProfileID, m_videoMode, m_videoWidth,
                               m_videoHeight, m_videoFrames, m_hardwareProfile.physicalMemoryBytes});
}

VideoReadiness StudioModel::videoReadiness() const
{
    if (isVideoBusy())
        return VideoReadiness::busy();
    if (isStudioBusy() || isPeerBusy(m_qwen.get()) || isPeerBusy(m_fast.get()))
        return VideoReadiness::imageGenerationBusy();
    if (m_videoPrompt.trimmed().isEmpty())
        return VideoReadiness::promptRequired();
    if (PromptAgeGuard::matchedPattern(m_videoPrompt))
        return VideoReadiness::underagePrompt();
    const VideoCompatibility fit = videoMemoryFit();
    if (fit == VideoCompatibility::unsupported)
        return VideoReadiness::unsupported(QStringLiteral("This profile needs at least %1 GB unified memory")
                                               .arg(m_selectedVideoModel.minimumMemoryGB));
    if (fit == VideoCompatibility::experimental && !m_videoExperimentalAccepted)
        return VideoReadiness::experimentalAcknowledgementRequired();
    const VideoModelAvailability availability = m_videoLibrary->availability(m_selectedVideoModel);
    if (!(availability == VideoModelAvailability::installed()))
        return VideoReadiness::modelUnavailable(availability);
    if (!m_videoLibrary->installedRuntimes().contains(m_selectedVideoModel.runtime))
        return VideoReadiness::engineRequired(displayName(m_selectedVideoModel.runtime));
    if (m_videoMode == VideoCapability::imageToVideo && !m_videoReferenceImageURL)
        return VideoReadiness::imageRequired();
    if (m_videoMode == VideoCapability::videoToVideo && !m_videoSourceVideoURL)
        return VideoReadiness::videoRequired();
    return VideoReadiness::ready();
}

// ---- Video road ----

void StudioModel::generateVideo()
{
    if (!(videoReadiness() == VideoReadiness::ready()))
        return;
    const auto modelURL = m_videoLibrary->modelURL(m_selectedVideoModel);
    if (!modelURL) {
        showError(VideoGenerationError::of(VideoGenerationError::Kind::weightsMissing).message());
        return;
    }
    VideoGenerationRequest request;
    request.model = m_selectedVideoModel;
    request.mode = m_videoMode;
    request.prompt = m_videoPrompt.trimmed();
    request.width = m_videoWidth;
    request.height = m_videoHeight;
    request.frames = m_videoFrames;
    request.fps = m_videoFPS;
    request.steps = m_videoSteps;
    request.guidance = m_videoGuidance;
    request.seed = videoSeed(m_videoSeedText);
    request.enhancePrompt = m_videoEnhancePrompt;
    if (m_videoMode == VideoCapability::imageToVideo)
        request.sourceURL = m_videoReferenceImageURL;
    else if (m_videoMode == VideoCapability::videoToVideo)
        request.sourceURL = m_videoSourceVideoURL;
    request.modelURL = *modelURL;
    request.runtimeDirectory = m_videoLibrary->runtimeDirectory(m_selectedVideoModel);

    auto task = std::make_shared<Task>(Task{Task::Kind::video, {}, false});
    m_videoTask = task;
    // Set before any work starts, so that a second call in the same turn finds a render
    // running and starts nothing.
    setVideoGenerationStartedAt(now());
    setVideoState(VideoWorkState::generating(QStringLiteral("Preparing"), 0.01));

    VideoProgressHandler progress = [this, task](const QString &stage, double fraction) {
        QMetaObject::invokeMethod(
            this,
            [this, task, stage, fraction] {
                if (isCurrentVideo(task) && m_videoState.isBusy())
                    setVideoState(VideoWorkState::generating(stage, fraction));
            },
            Qt::QueuedConnection);
    };
    auto work = runInBackground([engine = m_videoService, request, progress, stop = task->stop.get_token()] {
        return engine->generate(request, progress, stop);
    });
    track(work);
    work.then(this,
              [this, task, request](const Expected<VideoGenerationResult, VideoEngineFailure> &rendered) {
                  if (!rendered) {
                      finishVideo(task, message(rendered.error()), isCancellation(rendered.error()));
                      return;
                  }
                  if (task->stop.stop_requested()) {
                      // A stopped render's video is not recorded, so it must not stay behind to be
                      // imported as an untracked video at the next start.
                      QFile::remove(rendered.value().url.toLocalFile());
                      finishVideo(task, {}, true);
                      return;
                  }
                  saveVideo(task, request, rendered.value());
              });
}

void StudioModel::saveVideo(const std::shared_ptr<Task> &task, const VideoGenerationRequest &request,
                            const VideoGenerationResult &result)
{
    auto work = runInBackground(
        [store = m_videoHistoryStore, request, result] { return store->save(request, result); });
    track(work);
    work.then(this, [this, task, request, result](const VideoSaveResult &saved) {
        if (!saved) {
            finishVideo(task, describe(saved.error()), false);
            return;
        }
        // The video and its record exist whatever happened meanwhile, so the history lists
        // it; only a render that is still the current one shows it.
        const bool current = isCurrentVideo(task);
        task->finished = true;
        if (current)
            setVideoSeedText(QString::number(result.resolvedSeed));
        std::vector<VideoGenerationRecord> records = m_videoHistory;
        records.insert(records.begin(), saved.value());
        setVideoHistory(records);
        m_videoLibrary->recordVerification(request.model);
        if (current) {
            setVideoOutputURL(result.url);
            setVideoState(VideoWorkState::ready());
            setVideoGenerationStartedAt(std::nullopt);
        }
    });
}

void StudioModel::finishVideo(const std::shared_ptr<Task> &task, const QString &text, bool cancelled)
{
    // A render that was stopped or replaced leaves the workspace to whoever owns it now.
    if (!isCurrentVideo(task))
        return;
    task->finished = true;
    setVideoGenerationStartedAt(std::nullopt);
    if (cancelled) {
        setVideoState(VideoWorkState::idle());
        return;
    }
    setVideoState(VideoWorkState::failed(text));
    showError(text);
}

void StudioModel::cancelVideo()
{
    m_videoService->cancel();
    if (m_videoTask) {
        m_videoTask->stop.request_stop();
        m_videoTask->finished = true;
        m_videoTask.reset();
    }
    setVideoState(VideoWorkState::idle());
    setVideoGenerationStartedAt(std::nullopt);
}

void StudioModel::copyVideoInBackground(std::function<Status<QString>()> copy,
                                        std::function<void()> onSuccess)
{
    auto work = runInBackground(std::move(copy));
    track(work);
    work.then(this, [this, onSuccess = std::move(onSuccess)](const Status<QString> &copied) {
        if (!copied)
            showError(copied.error());
        else if (onSuccess)
            onSuccess();
    });
}

void StudioModel::exportVideo()
{
    if (!m_videoOutputURL || !m_fileDialogs)
        return;
    const QString source = m_videoOutputURL->toLocalFile();
    const auto destination = m_fileDialogs->saveFile({FileKind::mpeg4}, QFileInfo(source).fileName());
    if (!destination || destination->isEmpty())
        return;
    copyVideoInBackground([source, target = *destination] { return copyFileReplacing(source, target); }, {});
}

void StudioModel::saveVideoToDesktop()
{
    if (!m_videoOutputURL)
        return;
    const QString source = m_videoOutputURL->toLocalFile();
    const QString target = freeCopyPath(m_paths.desktop, QFileInfo(source).fileName(),
                                        [](const QString &path) { return QFileInfo::exists(path); });
    copyVideoInBackground([source, target] { return copyFileToNewPath(source, target); },
                          [this, target] {
                              if (m_revealFile)
                                  m_revealFile(target);
                          });
}

void StudioModel::openVideoRecord(const VideoGenerationRecord &record)
{
    setVideoOutputURL(QUrl::fromLocalFile(record.videoPath));
    if (const VideoModel *model = catalogueVideoModel(record.modelID))
        selectVideoModel(*model);
    setVideoPrompt(record.prompt);
    setVideoSeedText(QString::number(record.seed));
    setVideoMode(record.mode);
    setVideoWidth(record.width);
    setVideoHeight(record.height);
    setVideoFrames(record.frames);
    setVideoFPS(record.fps);
    setVideoSteps(record.steps);
    setVideoGuidance(record.guidance);
    setSelection(WorkspaceSection::video);
}

void StudioModel::deleteVideoRecord(const VideoGenerationRecord &record)
{
    auto work =
        runInBackground([store = m_videoHistoryStore, record] { return store->deleteRecord(record); });
    track(work);
    work.then(this, [this, id = record.id](const VideoRemoveResult &removed) {
        if (!removed) {
            showError(describe(removed.error()));
            return;
        }
        std::vector<VideoGenerationRecord> records = m_videoHistory;
        std::erase_if(records, [&](const VideoGenerationRecord &entry) { return entry.id == id; });
        setVideoHistory(records);
    });
}

} // namespace vm

#pragma once

// Fakes and a rig the session's tests share: a scripted image engine, the Qwen and Fast DiT
// workspaces as plain states, a video library answering from a table, scripted file panels,
// and a session on a temporary folder tree.

#include "core/HistoryStore.h"
#include "core/VideoHistoryStore.h"
#include "diffusion/ImageGenerationEngine.h"
#include "platform/FileDialogs.h"
#include "platform/Paths.h"
#include "shell/Session.h"
#include "tests/support/TestFiles.h"
#include "tests/support/Waiting.h"
#include "video/LocalVideoGenerationEngine.h"
#include "workspace/HistoryListModels.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoLibraryAccess.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace vm::test {

// Runs queued GUI-thread work without waiting for anything in particular.
inline void drainEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// What the history records of a Studio image, for records written straight into the store.
inline HistoryStore::Request imageRequest(const QString &prompt, std::uint64_t seed)
{
    HistoryStore::Request request;
    request.prompt = prompt;
    request.seed = seed;
    request.steps = 4;
    request.width = 512;
    request.height = 512;
    request.modelRepositoryID = QStringLiteral("stabilityai/sdxl-turbo");
    return request;
}

inline MacHardwareProfile machine(std::int64_t gibibytes)
{
    return MacHardwareProfile{QStringLiteral("Test CPU"), gibibytes << 30, 0};
}

// An image engine whose preparation reports loading and whose run reports each step and
// returns bytes made of the seed, so that equal seeds give equal images. A run can be held
// before a chosen step until the test releases it or a cancel arrives.
class FakeImageEngine final : public ImageGenerationEngine {
public:
    std::atomic<int> prepareCalls{0};
    std::atomic<int> generateCalls{0};
    std::atomic<int> unloadCalls{0};
    std::atomic<int> cancelCalls{0};
    std::atomic<bool> waiting{false};
    std::optional<ImageEngineFailure> prepareFailure; // set before the run
    // A held run that is cancelled still reports the step it was holding, as a report already
    // on its way when the cancel came would.
    std::atomic<bool> lateReportOnCancel{false};

    // Hold the next runs before evaluating this step (1-based).
    void holdBeforeStep(int step)
    {
        std::lock_guard guard(m_lock);
        m_holdBefore = step;
        m_released = false;
    }
    void release()
    {
        std::lock_guard guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

    Status<ImageEngineFailure> prepare(ModelPreset preset, const PrepareProgressHandler &progress,
                                       std::stop_token stop) override
    {
        ++prepareCalls;
        if (prepareFailure)
            return unexpected(*prepareFailure);
        {
            std::lock_guard guard(m_lock);
            m_cancelled = false;
            if (m_prepared == preset) {
                progress(PrepareProgress::loading(1.0));
                return Ok{};
            }
        }
        progress(PrepareProgress::loading(0.05));
        if (stop.stop_requested())
            return unexpected(TaskCancelled{});
        progress(PrepareProgress::loading(1.0));
        std::lock_guard guard(m_lock);
        m_prepared = preset;
        return Ok{};
    }

    Expected<QByteArray, ImageEngineFailure> generate(const ValidatedGenerationRequest &request,
                                                      const StepProgressHandler &progress,
                                                      std::stop_token stop) override
    {
        ++generateCalls;
        {
            std::lock_guard guard(m_lock);
            if (m_prepared != request.preset)
                return unexpected(
                    ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::modelNotPrepared));
            m_cancelled = false;
        }
        std::stop_callback wake(stop, [this] { m_changed.notify_all(); });
        for (std::int64_t step = 1; step <= request.steps; ++step) {
            std::unique_lock lock(m_lock);
            if (step == m_holdBefore && !m_released) {
                waiting = true;
                m_changed.wait(lock, [&] { return m_released || m_cancelled || stop.stop_requested(); });
                waiting = false;
            }
            if (m_cancelled || stop.stop_requested()) {
                lock.unlock();
                if (lateReportOnCancel)
                    progress(step, request.steps);
                return unexpected(
                    ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::cancelled));
            }
            lock.unlock();
            progress(step, request.steps);
        }
        return QByteArray("PNG of seed ") + QByteArray::number(qulonglong(request.seed));
    }

    void unload() override
    {
        ++unloadCalls;
        std::lock_guard guard(m_lock);
        m_cancelled = true;
        m_prepared.reset();
        m_changed.notify_all();
    }

    void cancel() override
    {
        ++cancelCalls;
        std::lock_guard guard(m_lock);
        m_cancelled = true;
        m_changed.notify_all();
    }

    std::optional<ModelPreset> prepared()
    {
        std::lock_guard guard(m_lock);
        return m_prepared;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::optional<ModelPreset> m_prepared;
    int m_holdBefore = 0;
    bool m_released = false;
    bool m_cancelled = false;
};

// A Qwen or Fast DiT workspace reduced to its state, the two callbacks it is given and the
// scene phases it was told.
class FakePeer final : public ImageWorkspacePeer {
public:
    QwenGenerationState state;
    std::function<void(const GenerationRecord &)> onRecordSaved;
    std::function<bool()> otherGenerationIsBusy;
    std::vector<ScenePhase> phases;

    void setState(const QwenGenerationState &value)
    {
        if (state == value)
            return;
        state = value;
        emit generationStateChanged();
    }
    QwenGenerationState generationState() const override { return state; }
    void handleScenePhase(ScenePhase phase) override { phases.push_back(phase); }
    int otherBusyNotices = 0;
    void otherGenerationBusyChanged() override { ++otherBusyNotices; }
    void setOnRecordSaved(std::function<void(const GenerationRecord &)> callback) override
    {
        onRecordSaved = std::move(callback);
    }
    void setOtherGenerationIsBusy(std::function<bool()> check) override
    {
        otherGenerationIsBusy = std::move(check);
    }
};

// A video library that answers from what the test sets.
class FakeVideoLibrary final : public VideoLibraryAccess {
public:
    std::map<QString, VideoModelAvailability> availabilities; // by model id; absent: not installed
    std::set<VideoRuntime> runtimes;
    std::map<QString, QUrl> weights; // by model id
    QUrl runtimeFolder;
    std::vector<QString> verified;
    int refreshes = 0;

    void install(const VideoModel &model, const QString &folder)
    {
        availabilities[model.id] = VideoModelAvailability::installed();
        weights[model.id] = QUrl::fromLocalFile(folder);
        runtimes.insert(model.runtime);
    }

    void refresh() override { ++refreshes; }
    VideoModelAvailability availability(const VideoModel &model) const override
    {
        const auto found = availabilities.find(model.id);
        return found == availabilities.end() ? VideoModelAvailability::notInstalled() : found->second;
    }
    std::set<VideoRuntime> installedRuntimes() const override { return runtimes; }
    std::optional<QUrl> modelURL(const VideoModel &model) const override
    {
        const auto found = weights.find(model.id);
        return found == weights.end() ? std::nullopt : std::optional<QUrl>(found->second);
    }
    QUrl runtimeDirectory(const VideoModel &) const override { return runtimeFolder; }
    void recordVerification(const VideoModel &model) override { verified.push_back(model.id); }
};

// Panels that answer with the next scripted path (nothing: cancelled) and remember what
// they were asked.
class ScriptedFileDialogs final : public FileDialogs {
public:
    std::vector<std::optional<QString>> answers;
    struct Asked {
        QList<FileKind> kinds;
        QString proposedName;
    };
    std::vector<Asked> asked;

    std::optional<QString> next()
    {
        if (answers.empty())
            return std::nullopt;
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    std::optional<QString> saveFile(const QList<FileKind> &kinds, const QString &proposedName) override
    {
        asked.push_back({kinds, proposedName});
        return next();
    }
    std::optional<QString> openFile(const QList<FileKind> &kinds) override
    {
        asked.push_back({kinds, {}});
        return next();
    }
    std::optional<QStringList> openFiles(const QList<FileKind> &kinds) override
    {
        asked.push_back({kinds, {}});
        auto answer = next();
        return answer ? std::optional<QStringList>(QStringList{*answer}) : std::nullopt;
    }
    std::optional<QString> chooseFolder(const QString &) override { return next(); }
};

// A clock that moves one second on every reading, from any thread.
struct SteppingClock {
    std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
    Timestamp origin = Timestamp(std::chrono::seconds(1800000000));

    StudioModel::Clock clock() const
    {
        return [readings = readings, origin = origin] {
            return origin + std::chrono::seconds(readings->fetch_add(1));
        };
    }
};

// A session on a temporary folder tree, with fakes for everything that is not a store.
struct ModelRig {
    QTemporaryDir root;
    Paths paths = Paths::underRoot(root.path());
    std::shared_ptr<FakeImageEngine> engine = std::make_shared<FakeImageEngine>();
    std::shared_ptr<FakeVideoLibrary> library = std::make_shared<FakeVideoLibrary>();
    std::shared_ptr<ScriptedFileDialogs> dialogs = std::make_shared<ScriptedFileDialogs>();
    std::shared_ptr<HistoryStore> store;
    FakePeer *qwen = nullptr;
    FakePeer *fast = nullptr;
    std::vector<QString> revealed;
    SteppingClock clock;
    std::unique_ptr<Session> model;

    // The video engine is the application's, on this tree; the video road's tests give it
    // their stand-in program.
    explicit ModelRig(MacHardwareProfile profile = machine(16), HistoryStore::Options storeOptions = {})
    {
        store =
            std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths), std::move(storeOptions));
        Session::Dependencies dependencies;
        dependencies.paths = paths;
        dependencies.engine = engine;
        dependencies.videoLibrary = library;
        dependencies.fileDialogs = dialogs;
        dependencies.revealFile = [this](const QString &path) { revealed.push_back(path); };
        dependencies.clock = clock.clock();
        auto qwenPeer = std::make_unique<FakePeer>();
        auto fastPeer = std::make_unique<FakePeer>();
        qwen = qwenPeer.get();
        fast = fastPeer.get();
        dependencies.qwen = std::move(qwenPeer);
        dependencies.fast = std::move(fastPeer);
        model = std::make_unique<Session>(store, profile, std::move(dependencies));
    }

    QString historyFolder() const { return HistoryStore::defaultDirectory(paths); }

    // The application's video engine running the stand-in engine program: the program linked
    // wherever the engine starts one, `video` installed in a weights folder of the rig. The
    // program logs its runs into `logFolder` and follows `scenarioFile`.
    std::shared_ptr<LocalVideoGenerationEngine>
    standInVideoEngine(const VideoModel &video, const QString &logFolder, const QString &scenarioFile)
    {
        QDir().mkpath(logFolder);
        const QString runtime = root.filePath("runtime");
        const QString weights = root.filePath("weights");
        QDir().mkpath(weights);
        LocalVideoGenerationEngine::Options options;
        options.videoOutputFolder = paths.videoOutputFolder();
        options.locations = VideoEngineLocations::underHome(paths.home);
        const QString fake = QStringLiteral(VELLUMARK_TEST_PROGRAMS "/fake_video_engine");
        for (const QString &path :
             {options.locations.ltxProgram(), runtime + "/bin/python", runtime + "/bin/mlxgen"}) {
            QDir().mkpath(QFileInfo(path).path());
            EXPECT_TRUE(QFile::link(fake, path));
        }
        QProcessEnvironment environment;
        environment.insert("FAKE_LOG_DIR", logFolder);
        environment.insert("FAKE_SCENARIO", scenarioFile);
        options.environment = environment;
        options.terminateGrace = std::chrono::milliseconds(300);
        library->install(video, weights);
        library->runtimeFolder = QUrl::fromLocalFile(runtime);
        return std::make_shared<LocalVideoGenerationEngine>(options);
    }

    // A session on the rig's fakes whose video renders run on `videoService`.
    std::unique_ptr<Session> modelWithVideo(std::shared_ptr<VideoGenerationEngine> videoService,
                                            MacHardwareProfile profile = machine(64))
    {
        Session::Dependencies dependencies;
        dependencies.paths = paths;
        dependencies.engine = engine;
        dependencies.videoLibrary = library;
        dependencies.fileDialogs = dialogs;
        dependencies.videoService = std::move(videoService);
        dependencies.revealFile = [this](const QString &path) { revealed.push_back(path); };
        return std::make_unique<Session>(store, profile, std::move(dependencies));
    }
};

} // namespace vm::test

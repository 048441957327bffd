#pragma once

#include "core/GenerationRecord.h"
#include "core/GenerationRequest.h"
#include "core/HardwareProfile.h"
#include "core/ModelPreset.h"
#include "core/PrepareProgress.h"
#include "core/VideoTypes.h"
#include "core/VideoWorkState.h"
#include "core/WorkState.h"
#include "core/WorkspaceSection.h"
#include "platform/Expected.h"
#include "platform/Json.h"
#include "platform/Paths.h"
#include "video/VideoCompatibility.h"
#include "video/VideoReadiness.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace vm {

class FileDialogs;
class HistoryStore;
class ImageGenerationEngine;
class FastImageStudioModel;
class ImageWorkspacePeer;
class QwenStudioModel;
class SecretStore;
class Settings;
class VideoModelLibrary;
class VideoGenerationEngine;
class VideoHistoryStore;
class VideoLibraryAccess;
struct VideoGenerationProfile;

// The root model of the application: the Studio workspace (preset, inputs, state, current
// image and step timings), the image and video histories, the video workspace's inputs and
// state, the alert, and the engines, stores, library and workspace models it owns. Lives
// on the GUI thread; every operation returns at once and long work runs in background
// tasks that report back to the GUI thread. Holds no widgets.
class StudioModel : public QObject {
    Q_OBJECT

public:
    // The observed fields, in declaration order; changed() names the one that changed.
    enum class Field {
        selection,
        selectedPreset,
        prompt,
        negativePrompt,
        steps,
        guidance,
        seedText,
        width,
        height,
        workState,
        stepDurations,
        generationStartedAt,
        currentImageData,
        currentRecord,
        history,
        videoHistory,
        errorMessage,
        isPresentingError,
        videoPrompt,
        selectedVideoModel,
        videoMode,
        videoWidth,
        videoHeight,
        videoFrames,
        videoFPS,
        videoSteps,
        videoGuidance,
        videoSeedText,
        videoEnhancePrompt,
        selectedVideoProfileID,
        videoExperimentalAccepted,
        videoGenerationStartedAt,
        videoReferenceImageURL,
        videoSourceVideoURL,
        videoOutputURL,
        videoState,
    };
    Q_ENUM(Field)

    using Clock = std::function<Timestamp()>;

    // What the root model is built from besides its history store and hardware profile.
    // Every member left empty gets the application's own: engines and stores on `paths`.
    struct Dependencies {
        Paths paths;                                   // default: the session's folders
        std::shared_ptr<ImageGenerationEngine> engine; // default: the in-process engine
        std::shared_ptr<VideoHistoryStore> videoHistoryStore;
        std::shared_ptr<VideoGenerationEngine> videoService; // default: the local video engine
        // The video model library as the root model asks it; by default the application's
        // library, made with `settings` (default: the settings file of `paths`) and `secrets`
        // (default: the system's secret service).
        std::shared_ptr<VideoLibraryAccess> videoLibrary;
        std::shared_ptr<Settings> settings;
        std::shared_ptr<SecretStore> secrets;
        // Stand-ins for the Qwen and Fast DiT workspace models; by default the root model
        // makes both, the Fast DiT one running the Qwen one's worker.
        std::unique_ptr<ImageWorkspacePeer> qwen;
        std::unique_ptr<ImageWorkspacePeer> fast;
        // Open and save panels; without them every panel counts as cancelled.
        std::shared_ptr<FileDialogs> fileDialogs;
        // Shows a file in the desktop's file manager.
        std::function<void(const QString &path)> revealFile;
        Clock clock; // default: the system clock; called from engine threads too
    };

    StudioModel(std::shared_ptr<HistoryStore> historyStore, MacHardwareProfile hardwareProfile,
                Dependencies dependencies, QObject *parent = nullptr);
    // The application's root model: everything but the store and profile is its own.
    StudioModel(std::shared_ptr<HistoryStore> historyStore, MacHardwareProfile hardwareProfile);
    // Stops the Studio's and the video workspace's running work, and with it every engine
    // run and child process, and waits for the background work to return.
    ~StudioModel() override;

    // Observed fields. Setters store the value and announce it only when it changed.
    WorkspaceSection selection() const { return m_selection; }
    void setSelection(WorkspaceSection value) { assign(m_selection, value, Field::selection); }
    ModelPreset selectedPreset() const { return m_selectedPreset; }
    void setSelectedPreset(ModelPreset value) { assign(m_selectedPreset, value, Field::selectedPreset); }
    const QString &prompt() const { return m_prompt; }
    void setPrompt(const QString &value) { assign(m_prompt, value, Field::prompt); }
    const QString &negativePrompt() const { return m_negativePrompt; }
    void setNegativePrompt(const QString &value) { assign(m_negativePrompt, value, Field::negativePrompt); }
    std::int64_t steps() const { return m_steps; }
    void setSteps(std::int64_t value) { assign(m_steps, value, Field::steps); }
    float guidance() const { return m_guidance; }
    void setGuidance(float value) { assign(m_guidance, value, Field::guidance); }
    const QString &seedText() const { return m_seedText; }
    void setSeedText(const QString &value) { assign(m_seedText, value, Field::seedText); }
    std::int64_t width() const { return m_width; }
    void setWidth(std::int64_t value) { assign(m_width, value, Field::width); }
    std::int64_t height() const { return m_height; }
    void setHeight(std::int64_t value) { assign(m_height, value, Field::height); }
    const WorkState &workState() const { return m_workState; }
    void setWorkState(const WorkState &value) { assign(m_workState, value, Field::workState); }
    const std::vector<double> &stepDurations() const { return m_stepDurations; }
    void setStepDurations(const std::vector<double> &value)
    {
        assign(m_stepDurations, value, Field::stepDurations);
    }
    const std::optional<Timestamp> &generationStartedAt() const { return m_generationStartedAt; }
    void setGenerationStartedAt(const std::optional<Timestamp> &value)
    {
        assign(m_generationStartedAt, value, Field::generationStartedAt);
    }
    const std::optional<QByteArray> &currentImageData() const { return m_currentImageData; }
    void setCurrentImageData(const std::optional<QByteArray> &value)
    {
        assign(m_currentImageData, value, Field::currentImageData);
    }
    const std::optional<GenerationRecord> &currentRecord() const { return m_currentRecord; }
    void setCurrentRecord(const std::optional<GenerationRecord> &value)
    {
        assign(m_currentRecord, value, Field::currentRecord);
    }
    const std::vector<GenerationRecord> &history() const { return m_history; }
    void setHistory(const std::vector<GenerationRecord> &value) { assign(m_history, value, Field::history); }
    const std::vector<VideoGenerationRecord> &videoHistory() const { return m_videoHistory; }
    void setVideoHistory(const std::vector<VideoGenerationRecord> &value)
    {
        assign(m_videoHistory, value, Field::videoHistory);
    }
    const QString &errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const QString &value) { assign(m_errorMessage, value, Field::errorMessage); }
    bool isPresentingError() const { return m_isPresentingError; }
    void setIsPresentingError(bool value) { assign(m_isPresentingError, value, Field::isPresentingError); }
    const QString &videoPrompt() const { return m_videoPrompt; }
    void setVideoPrompt(const QString &value) { assign(m_videoPrompt, value, Field::videoPrompt); }
    const VideoModel &selectedVideoModel() const { return m_selectedVideoModel; }
    void setSelectedVideoModel(const VideoModel &value)
    {
        assign(m_selectedVideoModel, value, Field::selectedVideoModel);
    }
    VideoCapability videoMode() const { return m_videoMode; }
    void setVideoMode(VideoCapability value) { assign(m_videoMode, value, Field::videoMode); }
    int videoWidth() const { return m_videoWidth; }
    void setVideoWidth(int value) { assign(m_videoWidth, value, Field::videoWidth); }
    int videoHeight() const { return m_videoHeight; }
    void setVideoHeight(int value) { assign(m_videoHeight, value, Field::videoHeight); }
    int videoFrames() const { return m_videoFrames; }
    void setVideoFrames(int value) { assign(m_videoFrames, value, Field::videoFrames); }
    int videoFPS() const { return m_videoFPS; }
    void setVideoFPS(int value) { assign(m_videoFPS, value, Field::videoFPS); }
    int videoSteps() const { return m_videoSteps; }
    void setVideoSteps(int value) { assign(m_videoSteps, value, Field::videoSteps); }
    double videoGuidance() const { return m_videoGuidance; }
    void setVideoGuidance(double value) { assign(m_videoGuidance, value, Field::videoGuidance); }
    const QString &videoSeedText() const { return m_videoSeedText; }
    void setVideoSeedText(const QString &value) { assign(m_videoSeedText, value, Field::videoSeedText); }
    bool videoEnhancePrompt() const { return m_videoEnhancePrompt; }
    void setVideoEnhancePrompt(bool value) { assign(m_videoEnhancePrompt, value, Field::videoEnhancePrompt); }
    const QString &selectedVideoProfileID() const { return m_selectedVideoProfileID; }
    void setSelectedVideoProfileID(const QString &value)
    {
        assign(m_selectedVideoProfileID, value, Field::selectedVideoProfileID);
    }
    bool videoExperimentalAccepted() const { return m_videoExperimentalAccepted; }
    void setVideoExperimentalAccepted(bool value)
    {
        assign(m_videoExperimentalAccepted, value, Field::videoExperimentalAccepted);
    }
    const std::optional<Timestamp> &videoGenerationStartedAt() const { return m_videoGenerationStartedAt; }
    void setVideoGenerationStartedAt(const std::optional<Timestamp> &value)
    {
        assign(m_videoGenerationStartedAt, value, Field::videoGenerationStartedAt);
    }
    const std::optional<QUrl> &videoReferenceImageURL() const { return m_videoReferenceImageURL; }
    void setVideoReferenceImageURL(const std::optional<QUrl> &value)
    {
        assign(m_videoReferenceImageURL, value, Field::videoReferenceImageURL);
    }
    const std::optional<QUrl> &videoSourceVideoURL() const { return m_videoSourceVideoURL; }
    void setVideoSourceVideoURL(const std::optional<QUrl> &value)
    {
        assign(m_videoSourceVideoURL, value, Field::videoSourceVideoURL);
    }
    const std::optional<QUrl> &videoOutputURL() const { return m_videoOutputURL; }
    void setVideoOutputURL(const std::optional<QUrl> &value)
    {
        assign(m_videoOutputURL, value, Field::videoOutputURL);
    }
    const VideoWorkState &videoState() const { return m_videoState; }
    void setVideoState(const VideoWorkState &value) { assign(m_videoState, value, Field::videoState); }

    // What the model owns.
    ImageGenerationEngine &engine() const { return *m_engine; }
    HistoryStore &historyStore() const { return *m_historyStore; }
    const std::shared_ptr<HistoryStore> &sharedHistoryStore() const { return m_historyStore; }
    VideoHistoryStore &videoHistoryStore() const { return *m_videoHistoryStore; }
    VideoGenerationEngine &videoService() const { return *m_videoService; }
    const QString &historyDirectory() const { return m_historyDirectory; }
    const MacHardwareProfile &hardwareProfile() const { return m_hardwareProfile; }
    VideoLibraryAccess *videoLibrary() const { return m_videoLibrary.get(); }
    // The application's library for the screens; none when another one was handed in.
    VideoModelLibrary *videoModelLibrary() const { return m_videoModelLibrary; }
    ImageWorkspacePeer *qwen() const { return m_qwen.get(); }
    ImageWorkspacePeer *fast() const { return m_fast.get(); }
    // The workspace models for the screens; none when stand-ins were handed in.
    QwenStudioModel *qwenModel() const { return m_qwenModel.get(); }
    FastImageStudioModel *fastModel() const { return m_fastModel.get(); }
    // The open and save panels, for view-owned models such as the image editor; may be null.
    const std::shared_ptr<FileDialogs> &fileDialogs() const { return m_fileDialogs; }
    // The keyring the models keep their keys in (the hub token, the prompt providers' keys).
    const std::shared_ptr<SecretStore> &secretStore() const { return m_secrets; }

    // Start-up: rescans the video library, imports untracked videos, reads the image and the
    // video history, and selects an installed video model when the selected one is not. The
    // first failing step shows its message and ends the load. The future ends with the load.
    QFuture<void> loadHistory();

    // One render at a time: the checks installed into the Qwen and Fast DiT models.
    bool isBusyForQwen() const;
    bool isBusyForFast() const;
    // Preparing, downloading, loading or generating, or a run or preparation under way.
    bool isStudioBusy() const;

    // Studio.
    void applyPresetDefaults(ModelPreset preset);
    void selectPreset(ModelPreset preset);
    void preparePreset(ModelPreset preset);
    bool canGenerate() const;
    void generate();
    void cancel();
    GenerationRequest makeGenerationRequest() const;

    // Image history.
    void openRecord(const GenerationRecord &record);
    void deleteRecord(const GenerationRecord &record);
    void exportImage();
    bool hasImage() const { return m_currentImageData.has_value(); }
    void insertSavedRecord(const GenerationRecord &record);

    // Video workspace settings.
    void selectVideoModel(const VideoModel &model);
    void selectVideoMode(VideoCapability mode);
    void selectVideoProfile(const QString &profileID);
    void applyVideoProfile(const VideoGenerationProfile &profile);
    void chooseVideoReferenceImage();
    void chooseSourceVideo();
    VideoCompatibility videoMemoryFit() const;
    VideoReadiness videoReadiness() const;

    // Video road.
    void generateVideo();
    void cancelVideo();
    void exportVideo();
    void saveVideoToDesktop();
    void openVideoRecord(const VideoGenerationRecord &record);
    void deleteVideoRecord(const VideoGenerationRecord &record);

signals:
    void changed(vm::StudioModel::Field field);

private:
    // The handle of a task the model started: its cancellation and whether it has ended.
    struct Task {
        enum class Kind { run, preparation, unload, video };
        Kind kind;
        std::stop_source stop;
        bool finished = false;
    };

    template <typename T> void assign(T &slot, const T &value, Field field)
    {
        if (slot == value)
            return;
        slot = value;
        emit changed(field);
    }

    Timestamp now() const { return m_clock(); }
    bool isVideoBusy() const { return m_videoState.isBusy(); }
    bool isPeerBusy(const ImageWorkspacePeer *peer) const;
    bool isCurrentWork(const std::shared_ptr<Task> &task) const;
    bool isCurrentVideo(const std::shared_ptr<Task> &task) const;
    void showError(const QString &message);
    template <typename Future> void track(const Future &future);

    // Studio run steps.
    void generateWith(const std::shared_ptr<Task> &task, const ValidatedGenerationRequest &request);
    void finishRun(const std::shared_ptr<Task> &task, const QString &message, bool cancelled);
    std::function<void(const PrepareProgress &)> prepareReporter(const std::shared_ptr<Task> &task);

    // Video road steps.
    void saveVideo(const std::shared_ptr<Task> &task, const VideoGenerationRequest &request,
                   const VideoGenerationResult &result);
    void finishVideo(const std::shared_ptr<Task> &task, const QString &message, bool cancelled);
    void copyVideoInBackground(std::function<Status<QString>()> copy, std::function<void()> onSuccess);

    // Observed fields, in declaration order.
    WorkspaceSection m_selection = WorkspaceSection::studio;
    ModelPreset m_selectedPreset = ModelPreset::sdxlTurbo;
    QString m_prompt;
    QString m_negativePrompt;
    std::int64_t m_steps = 4;
    float m_guidance = 0;
    QString m_seedText;
    std::int64_t m_width = 512;
    std::int64_t m_height = 512;
    WorkState m_workState;
    std::vector<double> m_stepDurations;
    std::optional<Timestamp> m_generationStartedAt;
    std::optional<QByteArray> m_currentImageData;
    std::optional<GenerationRecord> m_currentRecord;
    std::vector<GenerationRecord> m_history;
    std::vector<VideoGenerationRecord> m_videoHistory;
    QString m_errorMessage;
    bool m_isPresentingError = false;
    QString m_videoPrompt;
    VideoModel m_selectedVideoModel;
    VideoCapability m_videoMode = VideoCapability::textToVideo;
    int m_videoWidth = 0;
    int m_videoHeight = 0;
    int m_videoFrames = 0;
    int m_videoFPS = 0;
    int m_videoSteps = 0;
    double m_videoGuidance = 0;
    QString m_videoSeedText;
    bool m_videoEnhancePrompt = true;
    QString m_selectedVideoProfileID = QStringLiteral("balanced");
    bool m_videoExperimentalAccepted = false;
    std::optional<Timestamp> m_videoGenerationStartedAt;
    std::optional<QUrl> m_videoReferenceImageURL;
    std::optional<QUrl> m_videoSourceVideoURL;
    std::optional<QUrl> m_videoOutputURL;
    VideoWorkState m_videoState;

    // Owned objects and task handles, in construction order.
    Paths m_paths;
    Clock m_clock;
    std::shared_ptr<Settings> m_settings; // outlives the library and the workspace models
    std::shared_ptr<VideoHistoryStore> m_videoHistoryStore;
    std::shared_ptr<Task> m_workTask;
    std::shared_ptr<VideoGenerationEngine> m_videoService;
    std::shared_ptr<Task> m_videoTask;
    std::shared_ptr<VideoLibraryAccess> m_videoLibrary;
    VideoModelLibrary *m_videoModelLibrary = nullptr;
    std::shared_ptr<ImageGenerationEngine> m_engine;
    std::shared_ptr<HistoryStore> m_historyStore;
    QString m_historyDirectory;
    MacHardwareProfile m_hardwareProfile;
    // The Fast DiT model runs on the Qwen model's worker library: declared after it, it goes first.
    std::unique_ptr<QwenStudioModel> m_qwenModel;
    std::unique_ptr<FastImageStudioModel> m_fastModel;
    std::unique_ptr<ImageWorkspacePeer> m_qwen;
    std::unique_ptr<ImageWorkspacePeer> m_fast;
    std::shared_ptr<FileDialogs> m_fileDialogs;
    std::shared_ptr<SecretStore> m_secrets;
    std::function<void(const QString &path)> m_revealFile;

    // Background work still running; the destructor waits for it.
    std::vector<QFuture<void>> m_background;
};

} // namespace vm

#pragma once

// StudioModel: the root model of the application. It owns and exposes
//   - the Studio image workspace (preset, inputs, state, current image and step timings),
//     held here;
//   - the video workspace, video();
//   - the image and video histories as list models, imageHistoryModel() and videoHistoryModel();
//   - the Qwen and Fast DiT workspaces, qwenModel() and fastModel() (qwen() and fast() as the
//     one-render-at-a-time rule sees them);
//   - the alert, the selected section, the engines, stores and the video library.
//
// Observing: every field is a property whose NOTIFY signal fires once per real change, followed
// by changed(field). The derived `canGenerate` and `isStudioBusy` notify whenever any of their
// inputs changed, also the Qwen, Fast DiT and video workspaces' render states.
//
// Threading: lives on the GUI thread; every operation returns at once, long work runs in the
// background and reports back to the GUI thread. Holds no widgets.

#include "core/GenerationRecord.h"
#include "core/GenerationRequest.h"
#include "core/HardwareProfile.h"
#include "core/ModelPreset.h"
#include "core/PrepareProgress.h"
#include "core/VideoTypes.h"
#include "core/WorkState.h"
#include "core/WorkspaceSection.h"
#include "platform/Json.h"
#include "platform/MainThreadRelay.h"
#include "platform/Paths.h"
#include "workspace/PendingWork.h"
#include "workspace/ScenePhase.h"

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace vm {

class FileDialogs;
class FastImageStudioModel;
class HistoryStore;
class ImageGenerationEngine;
class ImageHistoryModel;
class ImageWorkspacePeer;
class QwenStudioModel;
class SecretStore;
class Settings;
class VideoGenerationEngine;
class VideoHistoryModel;
class VideoHistoryStore;
class VideoLibraryAccess;
class VideoModelLibrary;
class VideoWorkspaceModel;

class StudioModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(vm::WorkspaceSection selection READ selection WRITE setSelection NOTIFY selectionChanged)
    Q_PROPERTY(vm::ModelPreset selectedPreset READ selectedPreset WRITE setSelectedPreset NOTIFY
                   selectedPresetChanged)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged)
    Q_PROPERTY(
        QString negativePrompt READ negativePrompt WRITE setNegativePrompt NOTIFY negativePromptChanged)
    Q_PROPERTY(std::int64_t steps READ steps WRITE setSteps NOTIFY stepsChanged)
    Q_PROPERTY(float guidance READ guidance WRITE setGuidance NOTIFY guidanceChanged)
    Q_PROPERTY(QString seedText READ seedText WRITE setSeedText NOTIFY seedTextChanged)
    Q_PROPERTY(std::int64_t width READ width WRITE setWidth NOTIFY widthChanged)
    Q_PROPERTY(std::int64_t height READ height WRITE setHeight NOTIFY heightChanged)
    Q_PROPERTY(vm::WorkState workState READ workState WRITE setWorkState NOTIFY workStateChanged)
    Q_PROPERTY(std::vector<double> stepDurations READ stepDurations WRITE setStepDurations NOTIFY
                   stepDurationsChanged)
    Q_PROPERTY(std::optional<vm::Timestamp> generationStartedAt READ generationStartedAt WRITE
                   setGenerationStartedAt NOTIFY generationStartedAtChanged)
    Q_PROPERTY(std::optional<QByteArray> currentImageData READ currentImageData WRITE setCurrentImageData
                   NOTIFY currentImageDataChanged)
    Q_PROPERTY(std::optional<vm::GenerationRecord> currentRecord READ currentRecord WRITE setCurrentRecord
                   NOTIFY currentRecordChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isPresentingError READ isPresentingError WRITE setIsPresentingError NOTIFY
                   isPresentingErrorChanged)
    Q_PROPERTY(bool canGenerate READ canGenerate NOTIFY canGenerateChanged)
    Q_PROPERTY(bool isStudioBusy READ isStudioBusy NOTIFY isStudioBusyChanged)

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
        canGenerate,
        isStudioBusy,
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
        // Keys and tokens `secrets` could not keep, held until the application quits; by
        // default the process's when `secrets` is the system's, else one of this model's own.
        std::shared_ptr<SecretStore> sessionSecrets;
        // Stand-ins for the Qwen and Fast DiT workspace models; by default the root model
        // makes both, the Fast DiT one running the Qwen one's worker.
        std::unique_ptr<ImageWorkspacePeer> qwen;
        std::unique_ptr<ImageWorkspacePeer> fast;
        // Workspace models and a video library made elsewhere (on stand-in workers, folders
        // and secrets, for the screens' tests and shots). They are what qwenModel(),
        // fastModel() and videoModelLibrary() return, and they stand in the one-render rule and
        // the video readiness unless a stand-in above is given for the same place. The Fast
        // DiT model must run on the given Qwen model's library.
        std::shared_ptr<QwenStudioModel> qwenModel;
        std::shared_ptr<FastImageStudioModel> fastModel;
        std::shared_ptr<VideoModelLibrary> videoModelLibrary;
        // Open and save panels; without them every panel counts as cancelled.
        std::shared_ptr<FileDialogs> fileDialogs;
        // Shows a file in the desktop's file manager (default: revealInFileManager).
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
    void setSelection(WorkspaceSection value);
    // Shows the Models screen on its video models (the video screen sends the user there for a
    // model or an engine). The screen built next takes the request; any other way to the
    // screen opens it on the image models.
    void openVideoModels();
    bool takeVideoModelsRequest();
    ModelPreset selectedPreset() const { return m_selectedPreset; }
    void setSelectedPreset(ModelPreset value);
    const QString &prompt() const { return m_prompt; }
    void setPrompt(const QString &value);
    const QString &negativePrompt() const { return m_negativePrompt; }
    void setNegativePrompt(const QString &value);
    std::int64_t steps() const { return m_steps; }
    void setSteps(std::int64_t value);
    float guidance() const { return m_guidance; }
    void setGuidance(float value);
    const QString &seedText() const { return m_seedText; }
    void setSeedText(const QString &value);
    std::int64_t width() const { return m_width; }
    void setWidth(std::int64_t value);
    std::int64_t height() const { return m_height; }
    void setHeight(std::int64_t value);
    const WorkState &workState() const { return m_workState; }
    void setWorkState(const WorkState &value);
    const std::vector<double> &stepDurations() const { return m_stepDurations; }
    void setStepDurations(const std::vector<double> &value);
    const std::optional<Timestamp> &generationStartedAt() const { return m_generationStartedAt; }
    void setGenerationStartedAt(const std::optional<Timestamp> &value);
    const std::optional<QByteArray> &currentImageData() const { return m_currentImageData; }
    // Bytes alone, with no picture decoded for the screen (currentImage() is then null).
    void setCurrentImageData(const std::optional<QByteArray> &value);
    // The current image as the screen shows it: decoded off the GUI thread and scaled to fit
    // displayBound; the bytes stay whole for the export. Set together with the bytes.
    const QImage &currentImage() const { return m_currentImage; }
    void setCurrentImage(const QByteArray &data, const QImage &picture);
    static constexpr QSize displayBound{2560, 2560};
    const std::optional<GenerationRecord> &currentRecord() const { return m_currentRecord; }
    void setCurrentRecord(const std::optional<GenerationRecord> &value);
    const QString &errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const QString &value);
    bool isPresentingError() const { return m_isPresentingError; }
    void setIsPresentingError(bool value);

    // The histories, newest first; the list models notify their views row by row.
    ImageHistoryModel &imageHistoryModel() const { return *m_imageHistory; }
    VideoHistoryModel &videoHistoryModel() const { return *m_videoHistory; }
    const std::vector<GenerationRecord> &history() const;
    void setHistory(const std::vector<GenerationRecord> &value);
    const std::vector<VideoGenerationRecord> &videoHistory() const;
    void setVideoHistory(const std::vector<VideoGenerationRecord> &value);

    // The video workspace.
    VideoWorkspaceModel &video() const { return *m_video; }

    // What the model owns.
    ImageGenerationEngine &engine() const { return *m_engine; }
    HistoryStore &historyStore() const { return *m_historyStore; }
    const std::shared_ptr<HistoryStore> &sharedHistoryStore() const { return m_historyStore; }
    VideoHistoryStore &videoHistoryStore() const { return *m_videoHistoryStore; }
    VideoGenerationEngine &videoService() const { return *m_videoService; }
    const QString &historyDirectory() const { return m_historyDirectory; }
    const MacHardwareProfile &hardwareProfile() const { return m_hardwareProfile; }
    const Paths &paths() const { return m_paths; }
    Settings &settings() const { return *m_settings; }
    VideoLibraryAccess *videoLibrary() const { return m_videoLibrary.get(); }
    // The library for the screens: the application's, or the one handed in; none only when a
    // stand-in access was handed in without a library.
    VideoModelLibrary *videoModelLibrary() const { return m_videoModelLibrary.get(); }
    ImageWorkspacePeer *qwen() const { return m_qwen.get(); }
    ImageWorkspacePeer *fast() const { return m_fast.get(); }
    // The workspace models for the screens: the application's or those handed in; none only
    // when a stand-in peer was handed in without a model.
    QwenStudioModel *qwenModel() const { return m_qwenModel.get(); }
    FastImageStudioModel *fastModel() const { return m_fastModel.get(); }
    // The panels the model asks through; screens use them for their own choices (a folder).
    FileDialogs *fileDialogs() const { return m_fileDialogs.get(); }
    // The same panels, shared, for view-owned models that keep them (the image editor).
    const std::shared_ptr<FileDialogs> &sharedFileDialogs() const { return m_fileDialogs; }
    // The keyring the models keep their keys in (the hub token, the prompt providers' keys).
    const std::shared_ptr<SecretStore> &secretStore() const { return m_secrets; }
    const std::shared_ptr<SecretStore> &sessionSecretStore() const { return m_sessionSecrets; }

    // Start-up: rescans the video library, imports untracked videos, reads the image and the
    // video history, and selects an installed video model when the selected one is not. The
    // first failing step shows its message and ends the load. The future ends with the load.
    QFuture<void> loadHistory();

    // One render at a time: the checks installed into the Qwen and Fast DiT models.
    bool isBusyForQwen() const;
    bool isBusyForFast() const;
    // Preparing, downloading, loading or generating, or a run or preparation under way.
    bool isStudioBusy() const;
    // Any image render under way: the Studio's, the Qwen or the Fast DiT workspace's.
    bool isImageGenerationBusy() const;
    // The workspace other than `asking` whose render holds the processor (the Studio, the video
    // workspace, Qwen or Fast DiT), if any: why `asking` cannot start one now.
    std::optional<WorkspaceSection> renderingElsewhere(WorkspaceSection asking) const;

    // Studio.
    void applyPresetDefaults(ModelPreset preset);
    void selectPreset(ModelPreset preset);
    void preparePreset(ModelPreset preset);
    bool canGenerate() const;
    void generate();
    void cancel();
    GenerationRequest makeGenerationRequest() const;
    // What each in-process preset's repository folder takes on disk, its kept copies of the
    // weights included (the engine writes them beside the files on a first load): nothing for a
    // preset with nothing on disk or before the first measurement. measurePresetsOnDisk()
    // measures again off the GUI thread; presetsOnDiskChanged() follows a changed figure.
    std::optional<std::int64_t> presetBytesOnDisk(ModelPreset preset) const;
    void measurePresetsOnDisk();

    // Image history. Opening reads and decodes the record's picture off the GUI thread, then
    // shows it in the Studio; a picture that cannot be read or decoded is refused with its
    // sentence in the alert, and what was shown stays. A later open supersedes an earlier one.
    void openRecord(const GenerationRecord &record);
    void deleteRecord(const GenerationRecord &record);
    void exportImage();
    bool hasImage() const { return m_currentImageData.has_value(); }
    void insertSavedRecord(const GenerationRecord &record);

    // Video history: opening shows the video in the video workspace and selects it.
    void openVideoRecord(const VideoGenerationRecord &record);
    void deleteVideoRecord(const VideoGenerationRecord &record);

    // The window's scene phase, handed to the workspaces that stop their renders in background.
    void handleScenePhase(ScenePhase phase);

signals:
    // Any property changed (also a history), after its own signal.
    void changed(vm::StudioModel::Field field);

    void selectionChanged();
    void selectedPresetChanged();
    void promptChanged();
    void negativePromptChanged();
    void stepsChanged();
    void guidanceChanged();
    void seedTextChanged();
    void widthChanged();
    void heightChanged();
    void workStateChanged();
    void stepDurationsChanged();
    void generationStartedAtChanged();
    void currentImageDataChanged();
    void currentRecordChanged();
    void errorMessageChanged();
    void isPresentingErrorChanged();
    void canGenerateChanged();
    void isStudioBusyChanged();
    void presetsOnDiskChanged();

private:
    // The handle of a task the model started: its cancellation and whether it has ended.
    struct Task {
        enum class Kind { run, preparation, unload };
        Kind kind;
        std::stop_source stop;
        bool finished = false;
    };

    template <typename T> void assign(T &slot, const T &value, Field field, void (StudioModel::*notify)())
    {
        if (slot == value)
            return;
        slot = value;
        emit(this->*notify)();
        emit changed(field);
        updateDerived();
    }
    // Announces the derived values that differ from their last announced ones, here and in
    // the video workspace.
    void updateDerived();

    Timestamp now() const { return m_clock(); }
    bool isPeerBusy(const ImageWorkspacePeer *peer) const;
    bool isVideoBusy() const;
    bool isCurrentWork(const std::shared_ptr<Task> &task) const;
    std::shared_ptr<Task> startTask(Task::Kind kind);
    void endTask(const std::shared_ptr<Task> &task);
    void showError(const QString &message);

    // Studio run steps.
    void generateWith(const std::shared_ptr<Task> &task, const ValidatedGenerationRequest &request);
    void finishRun(const std::shared_ptr<Task> &task, const QString &message, bool cancelled);
    std::function<void(const PrepareProgress &)> prepareReporter(const std::shared_ptr<Task> &task);

    bool m_videoModelsRequested = false;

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
    QImage m_currentImage;
    std::uint64_t m_lastOpenedRecord = 0;
    std::optional<GenerationRecord> m_currentRecord;
    QString m_errorMessage;
    bool m_isPresentingError = false;
    std::map<ModelPreset, std::int64_t> m_presetsOnDisk;

    // The derived values as last announced.
    bool m_announcedCanGenerate = false;
    bool m_announcedStudioBusy = false;

    // Owned objects and task handles, in construction order.
    Paths m_paths;
    Clock m_clock;
    std::shared_ptr<Settings> m_settings; // outlives the library and the workspace models
    std::unique_ptr<ImageHistoryModel> m_imageHistory;
    std::unique_ptr<VideoHistoryModel> m_videoHistory;
    std::shared_ptr<VideoHistoryStore> m_videoHistoryStore;
    std::shared_ptr<Task> m_workTask;
    std::shared_ptr<VideoGenerationEngine> m_videoService;
    std::shared_ptr<VideoLibraryAccess> m_videoLibrary;
    std::shared_ptr<VideoModelLibrary> m_videoModelLibrary;
    std::shared_ptr<ImageGenerationEngine> m_engine;
    std::shared_ptr<HistoryStore> m_historyStore;
    QString m_historyDirectory;
    MacHardwareProfile m_hardwareProfile;
    std::shared_ptr<FileDialogs> m_fileDialogs;
    // The Fast DiT model runs on the Qwen model's worker library: declared after it, it goes first.
    std::shared_ptr<QwenStudioModel> m_qwenModel;
    std::shared_ptr<FastImageStudioModel> m_fastModel;
    std::unique_ptr<ImageWorkspacePeer> m_qwen;
    std::unique_ptr<ImageWorkspacePeer> m_fast;
    std::shared_ptr<SecretStore> m_secrets;
    std::shared_ptr<SecretStore> m_sessionSecrets;
    std::unique_ptr<VideoWorkspaceModel> m_video;

    // Background work still running; waited for before the objects above go.
    PendingWork m_background;
    // The engine's progress reports come back through it; it detaches first as the model goes.
    RelayAnchor<StudioModel> m_relay{this};
};

} // namespace vm

#pragma once

// VideoWorkspaceModel: the video workspace, a peer of the Studio, Qwen and Fast DiT workspaces. Holds the
// render's inputs (model, mode, profile and its settings, prompt, seed, starting image or source video), the
// render state and its output, and runs renders, saves, exports and the Desktop copy.
//
// Observing: every field is a property whose NOTIFY signal fires once per real change, followed
// by changed(). The derived values `videoReadiness`, `videoMemoryFit`, `canGenerateVideo` and
// `isBusy` notify whenever any of their inputs changed, also inputs held elsewhere: the library
// (its changed() signal) and the image renders (imageGenerationBusyChanged(), called as the session's renders
// change).
//
// Threading: GUI thread only. Renders, saves and copies run in the background and come back as
// queued calls dropped once their render is no longer the current one or the model is gone.
// Destroying the model stops the running render and waits for background work to return.

#include "core/HardwareProfile.h"
#include "core/VideoTypes.h"
#include "core/VideoWorkState.h"
#include "platform/Expected.h"
#include "platform/Json.h"
#include "platform/MainThreadRelay.h"
#include "platform/Paths.h"
#include "video/VideoCompatibility.h"
#include "video/VideoReadiness.h"
#include "workspace/PendingWork.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vm {

class FileDialogs;
class VideoGenerationEngine;
class VideoHistoryModel;
class VideoHistoryStore;
class VideoLibraryAccess;
struct VideoGenerationProfile;

class VideoWorkspaceModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString videoPrompt READ videoPrompt WRITE setVideoPrompt NOTIFY videoPromptChanged)
    Q_PROPERTY(vm::VideoModel selectedVideoModel READ selectedVideoModel WRITE setSelectedVideoModel NOTIFY
                   selectedVideoModelChanged)
    Q_PROPERTY(vm::VideoCapability videoMode READ videoMode WRITE setVideoMode NOTIFY videoModeChanged)
    Q_PROPERTY(int videoWidth READ videoWidth WRITE setVideoWidth NOTIFY videoWidthChanged)
    Q_PROPERTY(int videoHeight READ videoHeight WRITE setVideoHeight NOTIFY videoHeightChanged)
    Q_PROPERTY(int videoFrames READ videoFrames WRITE setVideoFrames NOTIFY videoFramesChanged)
    Q_PROPERTY(int videoFPS READ videoFPS WRITE setVideoFPS NOTIFY videoFPSChanged)
    Q_PROPERTY(int videoSteps READ videoSteps WRITE setVideoSteps NOTIFY videoStepsChanged)
    Q_PROPERTY(double videoGuidance READ videoGuidance WRITE setVideoGuidance NOTIFY videoGuidanceChanged)
    Q_PROPERTY(QString videoSeedText READ videoSeedText WRITE setVideoSeedText NOTIFY videoSeedTextChanged)
    Q_PROPERTY(bool videoEnhancePrompt READ videoEnhancePrompt WRITE setVideoEnhancePrompt NOTIFY
                   videoEnhancePromptChanged)
    Q_PROPERTY(QString selectedVideoProfileID READ selectedVideoProfileID WRITE setSelectedVideoProfileID
                   NOTIFY selectedVideoProfileIDChanged)
    Q_PROPERTY(bool videoExperimentalAccepted READ videoExperimentalAccepted WRITE
                   setVideoExperimentalAccepted NOTIFY videoExperimentalAcceptedChanged)
    Q_PROPERTY(std::optional<vm::Timestamp> videoGenerationStartedAt READ videoGenerationStartedAt NOTIFY
                   videoGenerationStartedAtChanged)
    Q_PROPERTY(std::optional<QUrl> videoReferenceImageURL READ videoReferenceImageURL WRITE
                   setVideoReferenceImageURL NOTIFY videoReferenceImageURLChanged)
    Q_PROPERTY(std::optional<QUrl> videoSourceVideoURL READ videoSourceVideoURL WRITE setVideoSourceVideoURL
                   NOTIFY videoSourceVideoURLChanged)
    Q_PROPERTY(std::optional<QUrl> videoOutputURL READ videoOutputURL WRITE setVideoOutputURL NOTIFY
                   videoOutputURLChanged)
    Q_PROPERTY(vm::VideoWorkState videoState READ videoState WRITE setVideoState NOTIFY videoStateChanged)
    Q_PROPERTY(vm::VideoReadiness videoReadiness READ videoReadiness NOTIFY videoReadinessChanged)
    Q_PROPERTY(vm::VideoCompatibility videoMemoryFit READ videoMemoryFit NOTIFY videoMemoryFitChanged)
    Q_PROPERTY(bool canGenerateVideo READ canGenerateVideo NOTIFY canGenerateVideoChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)

public:
    using Clock = std::function<Timestamp()>;

    // What the workspace works with; the composition root hands it its own.
    struct Services {
        Paths paths; // the video output folder and the Desktop
        MacHardwareProfile hardwareProfile;
        std::shared_ptr<VideoGenerationEngine> engine;
        std::shared_ptr<VideoHistoryStore> historyStore;
        std::shared_ptr<VideoLibraryAccess> library;
        std::shared_ptr<FileDialogs> fileDialogs; // without them every panel counts as cancelled
        std::function<void(const QString &path)> revealFile;
        Clock clock;
        // True while an image render anywhere holds the shared compute.
        std::function<bool()> imageGenerationIsBusy;
    };

    // `history` lists the saved videos; it must outlive the workspace.
    VideoWorkspaceModel(Services services, VideoHistoryModel &history, QObject *parent = nullptr);
    ~VideoWorkspaceModel() override;

    // Fields. Setters store the value and announce it only when it changed.
    const QString &videoPrompt() const { return m_videoPrompt; }
    void setVideoPrompt(const QString &value);
    const VideoModel &selectedVideoModel() const { return m_selectedVideoModel; }
    void setSelectedVideoModel(const VideoModel &value);
    VideoCapability videoMode() const { return m_videoMode; }
    void setVideoMode(VideoCapability value);
    int videoWidth() const { return m_videoWidth; }
    void setVideoWidth(int value);
    int videoHeight() const { return m_videoHeight; }
    void setVideoHeight(int value);
    int videoFrames() const { return m_videoFrames; }
    void setVideoFrames(int value);
    int videoFPS() const { return m_videoFPS; }
    void setVideoFPS(int value);
    int videoSteps() const { return m_videoSteps; }
    void setVideoSteps(int value);
    double videoGuidance() const { return m_videoGuidance; }
    void setVideoGuidance(double value);
    const QString &videoSeedText() const { return m_videoSeedText; }
    void setVideoSeedText(const QString &value);
    bool videoEnhancePrompt() const { return m_videoEnhancePrompt; }
    void setVideoEnhancePrompt(bool value);
    const QString &selectedVideoProfileID() const { return m_selectedVideoProfileID; }
    void setSelectedVideoProfileID(const QString &value);
    bool videoExperimentalAccepted() const { return m_videoExperimentalAccepted; }
    void setVideoExperimentalAccepted(bool value);
    const std::optional<Timestamp> &videoGenerationStartedAt() const { return m_videoGenerationStartedAt; }
    const std::optional<QUrl> &videoReferenceImageURL() const { return m_videoReferenceImageURL; }
    void setVideoReferenceImageURL(const std::optional<QUrl> &value);
    const std::optional<QUrl> &videoSourceVideoURL() const { return m_videoSourceVideoURL; }
    void setVideoSourceVideoURL(const std::optional<QUrl> &value);
    const std::optional<QUrl> &videoOutputURL() const { return m_videoOutputURL; }
    void setVideoOutputURL(const std::optional<QUrl> &value);
    const VideoWorkState &videoState() const { return m_videoState; }
    void setVideoState(const VideoWorkState &value);

    // Derived values.
    VideoCompatibility videoMemoryFit() const;
    VideoReadiness videoReadiness() const;
    bool canGenerateVideo() const { return videoReadiness() == VideoReadiness::ready(); }
    // A render is running.
    bool isBusy() const { return m_videoState.isBusy(); }
    bool hasOutput() const { return m_videoOutputURL.has_value(); }

    VideoLibraryAccess &library() const { return *m_services.library; }
    const MacHardwareProfile &hardwareProfile() const { return m_services.hardwareProfile; }
    VideoGenerationEngine &engine() const { return *m_services.engine; }
    VideoHistoryStore &historyStore() const { return *m_services.historyStore; }

    // Settings. Choosing a model, mode or profile withdraws the experimental acceptance.
    void selectVideoModel(const VideoModel &model);
    void selectVideoMode(VideoCapability mode);
    void selectVideoProfile(const QString &profileID);
    void applyVideoProfile(const VideoGenerationProfile &profile);
    void chooseVideoReferenceImage();
    void chooseSourceVideo();
    // Selects the first installed catalogue model when the selected one is not installed.
    void selectAnInstalledModel();

    // The render and its output.
    void generateVideo();
    void cancelVideo();
    void exportVideo();
    void saveVideoToDesktop();

    // History. Opening shows the record's video with its settings; a record whose video is not
    // a regular file any more is refused with a message, and false.
    bool openVideoRecord(const VideoGenerationRecord &record);

    // The starting image at `url` turned out not to be a picture (it does not decode): unless
    // another one was attached meanwhile, it is taken away and `reason` is reported.
    void refuseReferenceImage(const QUrl &url, const QString &reason);
    void deleteVideoRecord(const VideoGenerationRecord &record);

    // The image renders' busy state changed; the readiness is looked at again.
    void imageGenerationBusyChanged() { updateDerived(); }

signals:
    // Any property changed, after its own signal.
    void changed();
    // A failure the alert shows.
    void errorOccurred(const QString &message);

    void videoPromptChanged();
    void selectedVideoModelChanged();
    void videoModeChanged();
    void videoWidthChanged();
    void videoHeightChanged();
    void videoFramesChanged();
    void videoFPSChanged();
    void videoStepsChanged();
    void videoGuidanceChanged();
    void videoSeedTextChanged();
    void videoEnhancePromptChanged();
    void selectedVideoProfileIDChanged();
    void videoExperimentalAcceptedChanged();
    void videoGenerationStartedAtChanged();
    void videoReferenceImageURLChanged();
    void videoSourceVideoURLChanged();
    void videoOutputURLChanged();
    void videoStateChanged();
    void videoReadinessChanged();
    void videoMemoryFitChanged();
    void canGenerateVideoChanged();
    void isBusyChanged();

private:
    struct Task {
        std::stop_source stop;
        bool finished = false;
    };

    template <typename T> void assign(T &slot, const T &value, void (VideoWorkspaceModel::*notify)())
    {
        if (slot == value)
            return;
        slot = value;
        emit(this->*notify)();
        emit changed();
        updateDerived();
    }
    void setVideoGenerationStartedAt(const std::optional<Timestamp> &value);
    // Announces the derived values that differ from their last announced ones.
    void updateDerived();

    bool isCurrent(const std::shared_ptr<Task> &task) const;
    void saveVideo(const std::shared_ptr<Task> &task, const VideoGenerationRequest &request,
                   const VideoGenerationResult &result);
    void finishVideo(const std::shared_ptr<Task> &task, const QString &message, bool cancelled);
    void copyInBackground(std::function<Status<QString>()> copy, std::function<void()> onSuccess);

    Services m_services;
    VideoHistoryModel &m_history;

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

    // The derived values as last announced.
    VideoReadiness m_announcedReadiness;
    VideoCompatibility m_announcedFit = VideoCompatibility::recommended;
    bool m_announcedCanGenerate = false;
    bool m_announcedBusy = false;

    std::shared_ptr<Task> m_task;
    PendingWork m_background;
    // The engine's progress reports come back through it; it detaches first as the model goes.
    RelayAnchor<VideoWorkspaceModel> m_relay{this};
};

} // namespace vm

#pragma once

// Session: the program's composition root. It builds the services and engines once (the image
// and video engines, the history stores, the settings, the keyrings, the model libraries, the
// file reveal) and from them the application session (SessionModel) and the workspace models,
// Studio, Qwen, Fast DiT and video, each wired to the session: their alerts, histories, the
// one-render-at-a-time rule and the scene phase. Screens are handed the models they show.
//
// Threading: built, used and destroyed on the GUI thread. Destroying it stops every engine run
// and child process the workspaces started and waits for them.

#include "core/HardwareProfile.h"
#include "core/VideoTypes.h"
#include "platform/Paths.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QFuture>
#include <QString>

#include <functional>
#include <memory>

namespace vm {

class FastImageStudioModel;
class FileDialogs;
class HistoryStore;
class ImageGenerationEngine;
class PresetLibrary;
class QwenStudioModel;
class SecretStore;
class Settings;
class VideoGenerationEngine;
class VideoHistoryStore;
class VideoLibraryAccess;
class VideoModelLibrary;

class Session {
public:
    using Clock = std::function<Timestamp()>;

    // What the session is built from besides its history store and hardware profile. Every
    // member left empty gets the application's own: engines and stores on `paths`.
    struct Dependencies {
        Paths paths;                                   // default: the session's folders
        std::shared_ptr<ImageGenerationEngine> engine; // default: the in-process engine
        std::shared_ptr<VideoHistoryStore> videoHistoryStore;
        std::shared_ptr<VideoGenerationEngine> videoService; // default: the local video engine
        // The video model library as the video workspace asks it; by default the application's
        // library, made with `settings` (default: the settings file of `paths`) and `secrets`
        // (default: the system's secret service).
        std::shared_ptr<VideoLibraryAccess> videoLibrary;
        std::shared_ptr<Settings> settings;
        std::shared_ptr<SecretStore> secrets;
        // Keys and tokens `secrets` could not keep, held until the application quits; by
        // default the process's when `secrets` is the system's, else one of this session's own.
        std::shared_ptr<SecretStore> sessionSecrets;
        // Stand-ins for the Qwen and Fast DiT workspace models; by default the session makes
        // both, the Fast DiT one running the Qwen one's worker.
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
        // Shows a file in the desktop's file manager (default: defaultRevealFile()).
        std::function<void(const QString &path)> revealFile;
        Clock clock; // default: the system clock; called from engine threads too
    };

    Session(std::shared_ptr<HistoryStore> historyStore, MacHardwareProfile hardwareProfile,
            Dependencies dependencies);
    // The application's session: everything but the store and profile is its own.
    Session(std::shared_ptr<HistoryStore> historyStore, MacHardwareProfile hardwareProfile);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    // Stops the workspaces' running work, and with it every engine run and child process, and
    // waits for the background work to return.
    ~Session();

    // The program's way to show a file: selected in the desktop's file manager over its D-Bus
    // interface, else its folder opened.
    static std::function<void(const QString &path)> defaultRevealFile();

    // The models the screens are handed.
    SessionModel &sessionModel() const { return *m_sessionModel; }
    StudioModel &studio() const { return *m_studio; }
    // The Studio's presets as the Models screen works them.
    PresetLibrary &presetLibrary() const { return *m_presetLibrary; }
    VideoWorkspaceModel &video() const { return *m_video; }
    // The Qwen and Fast DiT workspace models: the application's or those handed in; none only
    // when a stand-in peer was handed in without a model.
    QwenStudioModel *qwenModel() const { return m_qwenModel.get(); }
    FastImageStudioModel *fastModel() const { return m_fastModel.get(); }
    // The Qwen and Fast DiT workspaces as the one-render rule sees them.
    ImageWorkspacePeer *qwen() const { return m_qwen.get(); }
    ImageWorkspacePeer *fast() const { return m_fast.get(); }
    // The video library for the screens: the application's, or the one handed in; none only
    // when a stand-in access was handed in without a library.
    VideoModelLibrary *videoModelLibrary() const { return m_videoModelLibrary.get(); }
    VideoLibraryAccess *videoLibrary() const { return m_videoLibrary.get(); }

    // What the session built.
    ImageGenerationEngine &engine() const { return *m_engine; }
    VideoHistoryStore &videoHistoryStore() const { return *m_videoHistoryStore; }
    VideoGenerationEngine &videoService() const { return *m_videoService; }

    // Start-up: rescans the video library, imports untracked videos, reads the image and the
    // video history, and selects an installed video model when the selected one is not. The
    // first failing step shows its message and ends the load. The future ends with the load.
    QFuture<void> loadHistory();

private:
    // Owned objects, in construction order; they go in reverse.
    std::shared_ptr<Settings> m_settings; // outlives the library and the workspace models
    std::shared_ptr<VideoHistoryStore> m_videoHistoryStore;
    std::shared_ptr<VideoGenerationEngine> m_videoService;
    std::shared_ptr<SecretStore> m_secrets;
    std::shared_ptr<SecretStore> m_sessionSecrets;
    std::shared_ptr<VideoModelLibrary> m_videoModelLibrary;
    std::shared_ptr<VideoLibraryAccess> m_videoLibrary;
    std::shared_ptr<ImageGenerationEngine> m_engine;
    std::unique_ptr<SessionModel> m_sessionModel;
    // The Fast DiT model runs on the Qwen model's worker library: declared after it, it goes first.
    std::shared_ptr<QwenStudioModel> m_qwenModel;
    std::shared_ptr<FastImageStudioModel> m_fastModel;
    std::unique_ptr<ImageWorkspacePeer> m_qwen;
    std::unique_ptr<ImageWorkspacePeer> m_fast;
    std::unique_ptr<VideoWorkspaceModel> m_video;
    std::unique_ptr<StudioModel> m_studio;
    std::unique_ptr<PresetLibrary> m_presetLibrary;
};

} // namespace vm

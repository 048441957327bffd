#pragma once

// SessionModel: the application session the screens share. It holds
//   - the selected section and the one alert;
//   - the image and video histories as list models, imageHistoryModel() and videoHistoryModel();
//   - the one-render-at-a-time rule: each workspace that renders is registered with addRender(),
//     and every workspace asks renderingElsewhere() before it starts one;
//   - the window's scene phase, handed on through scenePhaseChanged();
//   - the services every screen may read: the hardware profile, the folders, the settings, the
//     open and save panels and the keyrings.
// The workspaces (Studio, Qwen, Fast DiT, video) are its peers, built beside it by the
// application's composition root, which also wires them to it.
//
// Observing: every field is a property whose NOTIFY signal fires once per real change, followed
// by changed(field). rendersChanged() follows any workspace's report that its render began or
// ended (renderStateChanged()).
//
// Threading: lives on the GUI thread; every operation returns at once, store work runs in the
// background and reports back to the GUI thread. Holds no widgets.

#include "core/GenerationRecord.h"
#include "core/HardwareProfile.h"
#include "core/VideoTypes.h"
#include "core/WorkspaceSection.h"
#include "platform/Paths.h"
#include "workspace/PendingWork.h"
#include "workspace/ScenePhase.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vm {

class FileDialogs;
class HistoryStore;
class ImageHistoryModel;
class SecretStore;
class Settings;
class VideoHistoryModel;
class VideoHistoryStore;

class SessionModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(vm::WorkspaceSection selection READ selection WRITE setSelection NOTIFY selectionChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isPresentingError READ isPresentingError WRITE setIsPresentingError NOTIFY
                   isPresentingErrorChanged)

public:
    // The observed fields; changed() names the one that changed.
    enum class Field {
        selection,
        history,
        videoHistory,
        errorMessage,
        isPresentingError,
    };
    Q_ENUM(Field)

    // What the session is built on; the composition root hands in its own.
    struct Services {
        Paths paths;
        MacHardwareProfile hardwareProfile;
        std::shared_ptr<Settings> settings;
        std::shared_ptr<HistoryStore> historyStore;
        std::shared_ptr<VideoHistoryStore> videoHistoryStore;
        std::shared_ptr<FileDialogs> fileDialogs; // without them every panel counts as cancelled
        // The keyring, and the keys and tokens it could not keep, held until the program quits.
        std::shared_ptr<SecretStore> secrets;
        std::shared_ptr<SecretStore> sessionSecrets;
    };

    explicit SessionModel(Services services, QObject *parent = nullptr);
    // Waits for the store work still running.
    ~SessionModel() override;

    // Observed fields. Setters store the value and announce it only when it changed.
    WorkspaceSection selection() const { return m_selection; }
    void setSelection(WorkspaceSection value);
    // Shows the Models screen on its video models (the video screen sends the user there for a
    // model or an engine). The screen built next takes the request; any other way to the
    // screen opens it on the image models.
    void openVideoModels();
    bool takeVideoModelsRequest();
    const QString &errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const QString &value);
    bool isPresentingError() const { return m_isPresentingError; }
    void setIsPresentingError(bool value);
    // Shows `message` in the alert.
    void showError(const QString &message);

    // The histories, newest first; the list models notify their views row by row.
    ImageHistoryModel &imageHistoryModel() const { return *m_imageHistory; }
    VideoHistoryModel &videoHistoryModel() const { return *m_videoHistory; }
    const std::vector<GenerationRecord> &history() const;
    void setHistory(const std::vector<GenerationRecord> &value);
    const std::vector<VideoGenerationRecord> &videoHistory() const;
    void setVideoHistory(const std::vector<VideoGenerationRecord> &value);
    void insertSavedRecord(const GenerationRecord &record);
    // Removes the record's files off the GUI thread, then its row; a failure shows its sentence.
    void deleteRecord(const GenerationRecord &record);

    // Where a history record opens, and how a video record goes: the workspaces' own ways, which
    // the composition root hands in. Without them nothing opens.
    struct HistoryRoutes {
        // Shows the image in its workspace (which selects itself once the picture is read).
        std::function<void(const GenerationRecord &record)> openImage;
        // Shows the video in its workspace; false when it is refused.
        std::function<bool(const VideoGenerationRecord &record)> openVideo;
        std::function<void(const VideoGenerationRecord &record)> deleteVideo;
    };
    void setHistoryRoutes(HistoryRoutes routes);
    void openRecord(const GenerationRecord &record);
    // Opening shows the video in the video workspace and selects it.
    void openVideoRecord(const VideoGenerationRecord &record);
    void deleteVideoRecord(const VideoGenerationRecord &record);

    // Start-up: imports untracked videos, reads the image and the video history; the first
    // failing step shows its message and ends the load. historyLoaded() follows a whole load.
    // The future ends with the load.
    QFuture<void> loadHistory();

    // One render at a time. `isRendering` answers, on the GUI thread, whether the workspace of
    // `section` has a render under way; the workspace calls renderStateChanged() when that may
    // have changed. The order of registration is the order renderingElsewhere() looks in.
    void addRender(WorkspaceSection section, std::function<bool()> isRendering);
    void renderStateChanged();
    bool isRendering(WorkspaceSection section) const;
    // The workspace other than `asking` whose render holds the processor, if any: why `asking`
    // cannot start one now.
    std::optional<WorkspaceSection> renderingElsewhere(WorkspaceSection asking) const;
    // Any image render under way: the Studio's, the Qwen or the Fast DiT workspace's.
    bool isImageGenerationBusy() const;

    // The window's scene phase, handed to the workspaces that stop their renders in background.
    void handleScenePhase(ScenePhase phase);

    // What the session is built on.
    const Paths &paths() const { return m_services.paths; }
    const MacHardwareProfile &hardwareProfile() const { return m_services.hardwareProfile; }
    Settings &settings() const { return *m_services.settings; }
    HistoryStore &historyStore() const { return *m_services.historyStore; }
    const std::shared_ptr<HistoryStore> &sharedHistoryStore() const { return m_services.historyStore; }
    const QString &historyDirectory() const { return m_historyDirectory; }
    // The panels the models ask through; screens use them for their own choices (a folder).
    FileDialogs *fileDialogs() const { return m_services.fileDialogs.get(); }
    // The same panels, shared, for view-owned models that keep them (the image editor).
    const std::shared_ptr<FileDialogs> &sharedFileDialogs() const { return m_services.fileDialogs; }
    // The keyring the models keep their keys in (the hub token, the prompt providers' keys).
    const std::shared_ptr<SecretStore> &secretStore() const { return m_services.secrets; }
    const std::shared_ptr<SecretStore> &sessionSecretStore() const { return m_services.sessionSecrets; }

signals:
    // Any property changed (also a history), after its own signal.
    void changed(vm::SessionModel::Field field);

    void selectionChanged();
    void errorMessageChanged();
    void isPresentingErrorChanged();
    void rendersChanged();
    void scenePhaseChanged(vm::ScenePhase phase);
    void historyLoaded();

private:
    template <typename T> void assign(T &slot, const T &value, Field field, void (SessionModel::*notify)())
    {
        if (slot == value)
            return;
        slot = value;
        emit(this->*notify)();
        emit changed(field);
    }

    Services m_services;
    QString m_historyDirectory;
    WorkspaceSection m_selection = WorkspaceSection::studio;
    bool m_videoModelsRequested = false;
    QString m_errorMessage;
    bool m_isPresentingError = false;
    std::unique_ptr<ImageHistoryModel> m_imageHistory;
    std::unique_ptr<VideoHistoryModel> m_videoHistory;
    std::vector<std::pair<WorkspaceSection, std::function<bool()>>> m_renders;
    HistoryRoutes m_routes;
    // Store work still running; waited for before the objects above go.
    PendingWork m_background;
};

} // namespace vm

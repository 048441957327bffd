#pragma once

#include "core/VideoTypes.h"
#include "platform/Expected.h"
#include "platform/MainThreadRelay.h"
#include "platform/Paths.h"
#include "video/VideoLibraryLocations.h"
#include "video/VideoLibraryTypes.h"
#include "video/VideoModelAvailability.h"
#include "video/VideoVerification.h"

#include <QFuture>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace vm {

class SecretStore;
class Settings;

// The application's one record of what is installed on the video side: the model library
// folder and the catalogue models whose weights it holds, the four engines and the hub
// client, the free space on the library's volume, whether a hub token is stored, and the
// long operation (an engine installation or a weight download) that runs.
//
// Threading: a GUI-thread object. Every member is called on its thread and every change
// signal is emitted there, only when the value really changes. An installation or download
// runs its commands on a thread of its own and hands its results back as queued calls.
//
// One operation at a time: a new one is refused while one is working, and also after a
// cancel until the cancelled operation's thread has ended (taskRunning()), so that its end
// never overwrites a newer operation and two commands never run together. Destroying the
// library stops its running command and waits for that thread.
class VideoModelLibrary final : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<QUrl> rootURL READ rootURL NOTIFY rootURLChanged)
    Q_PROPERTY(vm::LibraryOperationState operation READ operation NOTIFY operationChanged)
    Q_PROPERTY(std::set<QString> downloadedIDs READ downloadedIDs NOTIFY downloadedIDsChanged)
    Q_PROPERTY(bool enginesInstalled READ enginesInstalled NOTIFY enginesInstalledChanged)
    Q_PROPERTY(double availableSpaceGB READ availableSpaceGB NOTIFY availableSpaceGBChanged)
    Q_PROPERTY(
        std::set<vm::VideoRuntime> installedRuntimes READ installedRuntimes NOTIFY installedRuntimesChanged)
    Q_PROPERTY(bool hfInstalled READ hfInstalled NOTIFY hfInstalledChanged)
    Q_PROPERTY(std::optional<vm::VideoRuntime> installingRuntime READ installingRuntime NOTIFY
                   installingRuntimeChanged)
    Q_PROPERTY(bool tokenStored READ tokenStored NOTIFY tokenStoredChanged)
    Q_PROPERTY(bool tokenKeptForSession READ tokenKeptForSession NOTIFY tokenKeptForSessionChanged)
    Q_PROPERTY(bool taskRunning READ taskRunning NOTIFY taskRunningChanged)

public:
    struct Options {
        Paths paths;
        Settings *settings = nullptr;         // the user defaults; outlives the library
        std::shared_ptr<SecretStore> secrets; // holds the hub token
        // A token `secrets` could not keep, until the application quits; default: the process's.
        std::shared_ptr<SecretStore> sessionSecrets;
        // The application's own environment, handed to uv and to the hub client.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Where uv is looked for first, in order; then "uv" on the environment's PATH.
        QStringList uvLocations = {QStringLiteral("/opt/homebrew/bin/uv"),
                                   QStringLiteral("/usr/local/bin/uv")};
        // Free bytes on the volume of a folder; none when it cannot be read.
        std::function<std::optional<qint64>(const QString &folder)> availableBytes;
        std::function<Timestamp()> now = [] { return std::chrono::system_clock::now(); };
        // How long a cancelled command may take to exit before it is killed.
        std::chrono::milliseconds terminateGrace{5000};
    };

    // The Keychain item of the hub token.
    static inline const QString tokenService = QStringLiteral("org.example.Vellumark.huggingface");
    static inline const QString tokenAccount = QStringLiteral("token");
    static inline const QString bookmarkKey = QStringLiteral("VideoModelLibraryBookmark");
    static inline const QString verificationKeyPrefix = QStringLiteral("VideoRenderVerification.");
    // The accept button of the folder chooser the screens show for chooseLibraryFolder().
    static QString chooseFolderPrompt();

    // Restores the library folder, scans it, and starts reading whether a token is stored.
    explicit VideoModelLibrary(Options options, QObject *parent = nullptr);
    ~VideoModelLibrary() override;

    // Observable state.
    std::optional<QUrl> rootURL() const;
    const LibraryOperationState &operation() const { return m_operation; }
    const std::set<QString> &downloadedIDs() const { return m_downloadedIDs; }
    bool enginesInstalled() const { return m_enginesInstalled; }
    double availableSpaceGB() const { return m_availableSpaceGB; }
    const std::set<VideoRuntime> &installedRuntimes() const { return m_installedRuntimes; }
    bool hfInstalled() const { return m_hfInstalled; }
    std::optional<VideoRuntime> installingRuntime() const { return m_installingRuntime; }
    bool tokenStored() const { return m_tokenStored; }
    // A token given this session that the keyring could not keep is in use (it is lost at quit).
    bool tokenKeptForSession() const { return m_tokenKeptForSession; }
    // An installation or download task is alive (it may already have been cancelled).
    bool taskRunning() const { return m_task != nullptr; }
    // The model whose weights download now.
    std::optional<QString> activeModelID() const { return m_activeModelID; }

    const VideoLibraryLocations &locations() const { return m_locations; }

    // The library folder: the saved one (kept even while it is missing, so its models show
    // volumeOffline), else the default folder, created if needed.
    void restoreBookmark();
    // Makes `folder` the library folder and remembers it; an empty text (the user cancelled
    // the chooser) changes nothing.
    void chooseLibraryFolder(const QString &folder);
    // Creates the default folder and makes it the library folder.
    void useDefaultLibraryFolder();
    // Rescans the installed weights and engines and the free space.
    void refresh();

    VideoModelAvailability availability(const VideoModel &model) const;
    // What lies in the model's folder, in units of 2^30 bytes, leaving out ".cache".
    double downloadedGB(const VideoModel &model) const;
    double volumeAvailableGB() const;
    // The folder of the model's usable weights: its library folder with a receipt of the
    // pinned revision, or (default model only) the LTX installation's own weights.
    std::optional<QUrl> modelURL(const VideoModel &model) const;
    QString modelFolder(const VideoModel &model) const; // empty without a library folder
    QUrl runtimeDirectory(VideoRuntime runtime) const;
    bool isRuntimeInstalled(VideoRuntime runtime) const;

    // Stops the running operation; the library is idle at once, and refuses new operations
    // until the stopped one has ended.
    void cancel();
    // Removes a model's weights off the GUI thread; the result arrives on the GUI thread after
    // the library was rescanned. Refused while that model's weights download, and a download
    // of the model is refused while its weights are being removed.
    QFuture<Status<LibraryError>> deleteModel(const VideoModel &model);

    // Stores the trimmed text as the hub token, or removes the token when nothing is left;
    // the secret store is used off the GUI thread. The result arrives on the GUI thread
    // after tokenStored() has been updated; a failed store keeps the old token in the keyring
    // and the new one in use until the application quits (tokenKeptForSession()).
    QFuture<std::optional<LibraryError>> saveToken(const QString &text);
    // Direct access to the token's item. These block on the secret store: never call them
    // on the GUI thread.
    std::optional<QString> readToken() const;
    Status<LibraryError> storeToken(const QString &token) const;
    void deleteToken() const;

    // Sets up the model's engine (and always the hub client) with uv.
    void installEngine(const VideoModel &model);
    // Downloads the model's weights at its pinned revision with the hub client.
    void download(const VideoModel &model);

    VideoVerificationState verificationState(const VideoModel &model) const;
    // Remembers that a render of the model succeeded with its current revision.
    void recordVerification(const VideoModel &model);

signals:
    void rootURLChanged();
    void operationChanged();
    void downloadedIDsChanged();
    void enginesInstalledChanged();
    void availableSpaceGBChanged();
    void installedRuntimesChanged();
    void hfInstalledChanged();
    void installingRuntimeChanged();
    void tokenStoredChanged();
    void tokenKeptForSessionChanged();
    void taskRunningChanged();
    // After any property changed, following its own signal.
    void changed();

private:
    struct Task;

    void setRoot(const QString &folder);
    void setOperation(const LibraryOperationState &operation);
    void setDownloadedIDs(const std::set<QString> &ids);
    void setEnginesInstalled(bool installed);
    void setAvailableSpaceGB(double gigabytes);
    void setInstalledRuntimes(const std::set<VideoRuntime> &runtimes);
    void setHfInstalled(bool installed);
    void setInstallingRuntime(std::optional<VideoRuntime> runtime);
    void setTokenStored(bool stored);
    void setTokenKeptForSession(bool kept);

    bool isBusy() const { return m_operation.isWorking() || m_task; }
    bool libraryReachable() const;
    std::shared_ptr<Task> startTask(std::optional<QString> modelID);
    void finishTask(const std::shared_ptr<Task> &task);
    void reportProgress(std::uint64_t taskID, double fraction);
    void reportLatestLine(std::uint64_t taskID, const QString &line);

    // Bodies of the operations' threads.
    Status<LibraryError> runInstallation(Task &task, const VideoModel &model);
    Status<LibraryError> runDownload(Task &task, const VideoModel &model, const QString &folder,
                                     std::optional<QString> &token);
    Status<LibraryError> setUpEnvironment(Task &task, const QString &uv, const QString &folder,
                                          const QStringList &requirements);
    Status<LibraryError> writeRunnerScripts() const;
    Status<LibraryError> runCommand(Task &task, const QString &program, const QStringList &arguments,
                                    const QProcessEnvironment &environment,
                                    std::function<void(double)> progress = {},
                                    const std::optional<QString> &secret = std::nullopt);
    std::optional<QString> findUv() const;

    const Options m_options;
    const VideoLibraryLocations m_locations;
    Settings *m_settings = nullptr;
    std::unique_ptr<Settings> m_ownedSettings; // when no settings were given
    std::shared_ptr<SecretStore> m_secrets;
    std::shared_ptr<SecretStore> m_sessionSecrets;

    QString m_root; // empty: none
    LibraryOperationState m_operation;
    std::set<QString> m_downloadedIDs;
    bool m_enginesInstalled = false;
    double m_availableSpaceGB = 0;
    std::set<VideoRuntime> m_installedRuntimes;
    bool m_hfInstalled = false;
    std::optional<VideoRuntime> m_installingRuntime;
    bool m_tokenStored = false;
    bool m_tokenKeptForSession = false;
    std::optional<QString> m_activeModelID;
    std::set<QString> m_deletingIDs; // models whose weights are being removed

    std::shared_ptr<Task> m_task; // the running operation, until its thread has ended
    // Carries the operations' progress and results back to the GUI thread.
    RelayAnchor<VideoModelLibrary> m_relay{this};
    std::uint64_t m_lastTaskID = 0;
    std::uint64_t m_tokenSaves = 0; // a start-up read older than a save is stale
};

} // namespace vm

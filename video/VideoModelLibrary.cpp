/*
 * Tracks which video engines and model weights are on disk, and runs the long jobs that change
 * them: engine installation, weight download, model deletion and token storage. Jobs run on
 * threads of their own and hand results back through m_relay or continueOn, where the observable
 * state is updated. refresh() derives the installed state from the disk, so installs, downloads
 * and deletions end with it. An install or download is held in one Task, through which cancel()
 * and the destructor stop its command. A receipt written last into a model's folder marks its
 * download as complete.
 */
#include "video/VideoModelLibrary.h"

#include "platform/Async.h"
#include "platform/BoundedLog.h"
#include "platform/Json.h"
#include "platform/MainThreadRelay.h"
#include "platform/Observable.h"
#include "platform/ProcessRunner.h"
#include "platform/RegularFile.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"
#include "video/VideoCatalogue.h"
#include "video/VideoLibraryCommands.h"
#include "video/VideoRunnerScripts.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>

#include <mutex>

namespace vm {

namespace {

// Binary gigabytes: 53687091200 bytes come out as 50.
constexpr double bytesPerGB = 1024.0 * 1024.0 * 1024.0;
const QString receiptName = QStringLiteral(".installed.json");
// 1048576 bytes, the most that modelURL() asks to read of a receipt.
constexpr qint64 receiptLimitBytes = qint64(1) << 20;
// The one model that can also count as installed without a receipt, through the LTX paths file;
// see modelURL().
const QString defaultModelID = QStringLiteral("fennick/ltx-2.3-mlx-q4");

// The second part has to be relative: QDir::filePath returns an absolute path unchanged and
// ignores the base.
QString joined(const QString &base, const QString &relative)
{
    return QDir(base).filePath(relative);
}

QString folderNotCreated(const QString &folder)
{
    return QCoreApplication::translate("vm::VideoModelLibrary",
                                       "The folder \u201C%1\u201D could not be created.")
        .arg(QDir::toNativeSeparators(folder));
}

// The token item, reached only off the GUI thread. A failed read counts as no token.
std::optional<QString> readTokenFrom(SecretStore &store)
{
    auto read = store.get(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount);
    return read ? *read : std::nullopt;
}

// The token downloads use: one given this session that the keyring could not keep is newer
// than the keyring's.
std::optional<QString> tokenInUse(SecretStore &store, SecretStore &session)
{
    if (auto kept = readTokenFrom(session))
        return kept;
    return readTokenFrom(store);
}

// Replaces the item in one step, so that a failed save leaves the previous token in place; the
// token given then goes on working until the application quits.
Status<LibraryError> storeTokenIn(SecretStore &store, SecretStore &session, const QString &token)
{
    // Once the keyring has taken the token, the session copy is removed. Left behind, it would
    // still be preferred by tokenInUse() and hide the token just saved.
    const auto stored = store.set(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount, token);
    if (!stored) {
        (void)session.set(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount, token);
        return unexpected(LibraryError::commandFailed(
            QCoreApplication::translate("VideoModelLibrary", "Could not save the Hugging Face token in the "
                                                             "keyring: %1. The token is kept until you quit.")
                .arg(keyringFailureReason(stored.error()))));
    }
    (void)session.remove(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount);
    return Ok{};
}

// Both copies have to go, or tokenInUse() would still find the other one. The results are ignored
// here; saveToken() reads both stores back afterwards and shows what is really left.
void deleteTokenFrom(SecretStore &store, SecretStore &session)
{
    (void)session.remove(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount);
    (void)store.remove(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount);
}

// Gives no value when the volume is not ready or reports a negative count, which keeps "unknown"
// apart from a full disk with 0 bytes. volumeAvailableGB() then turns both into 0.
std::optional<qint64> volumeAvailableBytes(const QString &folder)
{
    const QStorageInfo volume(folder);
    if (!volume.isValid() || !volume.isReady())
        return std::nullopt;
    const qint64 bytes = volume.bytesAvailable();
    return bytes >= 0 ? std::optional<qint64>(bytes) : std::nullopt;
}

} // namespace

// One installation or download: the thread that runs its commands, and the command that
// runs now, which cancel() terminates.
struct VideoModelLibrary::Task {
    // Reports queued by the command carry this number, so one left over from an earlier task is
    // not applied to a later one.
    std::uint64_t id = 0;
    // Empty for an engine installation. deleteModel() compares it with the model to be deleted,
    // because cancel() clears m_activeModelID while the thread may still be writing.
    std::optional<QString> modelID; // the model a download fills
    std::mutex lock;
    bool cancelled = false;                // under lock
    std::shared_ptr<ChildProcess> process; // under lock
    QFuture<void> done;                    // the operation's thread of its own

    // The flag stays set for the life of the task, so a stop between two commands of an
    // installation keeps the next one from starting. Flag and process share one lock with
    // runCommand(): either the command sees the flag before it registers its child, or the child
    // is found here and terminated.
    void stop(std::chrono::milliseconds grace)
    {
        std::lock_guard guard(lock);
        cancelled = true;
        if (process)
            process->terminate(grace);
    }
};

QString VideoModelLibrary::chooseFolderPrompt()
{
    return tr("Choose Model Library");
}

// Settings and secret stores not given in the options are replaced by the standard ones before
// anything reads them. Everything but the token flags is known when the constructor returns; those
// follow when the keyring has answered.
VideoModelLibrary::VideoModelLibrary(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_locations(VideoLibraryLocations::from(m_options.paths)), m_settings(m_options.settings),
      m_secrets(m_options.secrets), m_sessionSecrets(m_options.sessionSecrets)
{
    if (!m_settings) {
        m_ownedSettings = Settings::standard();
        m_settings = m_ownedSettings.get();
    }
    if (!m_secrets)
        m_secrets = defaultSecretStore();
    if (!m_sessionSecrets)
        m_sessionSecrets = sessionSecretStore();

    // The folder has to be known before the scan, which looks for receipts and free space under
    // m_root.
    restoreBookmark();
    refresh();
    forwardPropertyNotifications(this);

    // saveToken() raises this count. If it has changed when the answer arrives, the answer may
    // predate the save, and applying it could overwrite the newer flags.
    const std::uint64_t saves = m_tokenSaves;
    // A keyring call may wait for the user to unlock the keyring: a thread of its own.
    continueOn(runOnOwnThread([secrets = m_secrets, session = m_sessionSecrets] {
                   return std::pair(readTokenFrom(*secrets).has_value(), readTokenFrom(*session).has_value());
               }),
               this, [this, saves](std::pair<bool, bool> found) {
                   if (m_tokenSaves != saves)
                       return;
                   setTokenStored(found.first);
                   setTokenKeptForSession(found.second);
               });
}

// The task's thread uses this object's members, so it must have ended before they are destroyed.
// Stopping the command first keeps the wait from lasting as long as a whole download.
VideoModelLibrary::~VideoModelLibrary()
{
    if (m_task) {
        m_task->stop(m_options.terminateGrace);
        m_task->done.waitForFinished();
    }
}

// Observable state

std::optional<QUrl> VideoModelLibrary::rootURL() const
{
    if (m_root.isEmpty())
        return std::nullopt;
    return QUrl::fromLocalFile(m_root);
}

// Like the setters below, it returns early on an equal value, so refresh() can run often without
// needless signals. The member is assigned before the signal, so a slot that reads it back sees
// the new value.
void VideoModelLibrary::setRoot(const QString &folder)
{
    if (m_root == folder)
        return;
    m_root = folder;
    emit rootURLChanged();
}

void VideoModelLibrary::setOperation(const LibraryOperationState &operation)
{
    if (m_operation == operation)
        return;
    m_operation = operation;
    emit operationChanged();
}

void VideoModelLibrary::setDownloadedIDs(const std::set<QString> &ids)
{
    if (m_downloadedIDs == ids)
        return;
    m_downloadedIDs = ids;
    emit downloadedIDsChanged();
}

void VideoModelLibrary::setEnginesInstalled(bool installed)
{
    if (m_enginesInstalled == installed)
        return;
    m_enginesInstalled = installed;
    emit enginesInstalledChanged();
}

void VideoModelLibrary::setAvailableSpaceGB(double gigabytes)
{
    // An exact comparison is enough here, since the same byte count always converts to the same
    // double.
    if (m_availableSpaceGB == gigabytes)
        return;
    m_availableSpaceGB = gigabytes;
    emit availableSpaceGBChanged();
}

void VideoModelLibrary::setInstalledRuntimes(const std::set<VideoRuntime> &runtimes)
{
    if (m_installedRuntimes == runtimes)
        return;
    m_installedRuntimes = runtimes;
    emit installedRuntimesChanged();
}

void VideoModelLibrary::setHfInstalled(bool installed)
{
    if (m_hfInstalled == installed)
        return;
    m_hfInstalled = installed;
    emit hfInstalledChanged();
}

void VideoModelLibrary::setInstallingRuntime(std::optional<VideoRuntime> runtime)
{
    if (m_installingRuntime == runtime)
        return;
    m_installingRuntime = runtime;
    emit installingRuntimeChanged();
}

void VideoModelLibrary::setTokenStored(bool stored)
{
    if (m_tokenStored == stored)
        return;
    m_tokenStored = stored;
    emit tokenStoredChanged();
}

void VideoModelLibrary::setTokenKeptForSession(bool kept)
{
    if (m_tokenKeptForSession == kept)
        return;
    m_tokenKeptForSession = kept;
    emit tokenKeptForSessionChanged();
}

// Folder and scan

void VideoModelLibrary::restoreBookmark()
{
    // The saved folder is its absolute path. A saved folder that is missing now is kept:
    // its drive may be disconnected, and its models then show volumeOffline.
    const QString saved = QString::fromUtf8(m_settings->value(bookmarkKey).toByteArray());
    // A relative path such as "Models/Video" would depend on the working directory, so it is
    // passed over like an empty value and the default folder is used.
    if (!saved.isEmpty() && QDir::isAbsolutePath(saved)) {
        setRoot(QDir::cleanPath(saved));
        return;
    }
    const QString folder = m_locations.defaultLibraryFolder();
    setRoot(folder);
    // An existing folder is no error for mkpath. A failure is not reported here; the library then
    // shows as unreachable through libraryReachable().
    QDir().mkpath(folder);
}

void VideoModelLibrary::chooseLibraryFolder(const QString &folder)
{
    if (folder.isEmpty())
        return;
    // A chosen link is resolved once, here, and the folder it leads to is the one remembered and
    // shown: weights are never placed through a link.
    const QFileInfo info(folder);
    // canonicalFilePath() is empty for a link whose target does not exist; the link's own absolute
    // path is then kept. Either way the result is absolute, which restoreBookmark() requires of a
    // saved folder.
    const QString chosen =
        QDir::cleanPath(info.isSymLink() && !info.canonicalFilePath().isEmpty() ? info.canonicalFilePath()
                                                                                : info.absoluteFilePath());
    // The choice is saved and shown before the folder is created, so it stays selected even when
    // creation fails and the failed state is set.
    m_settings->setValue(bookmarkKey, chosen.toUtf8());
    setRoot(chosen);
    if (!QDir().mkpath(chosen)) {
        setOperation(LibraryOperationState::failed(folderNotCreated(chosen)));
        return;
    }
    refresh();
}

void VideoModelLibrary::useDefaultLibraryFolder()
{
    const QString folder = m_locations.defaultLibraryFolder();
    // Created before setRoot(), the other way round from chooseLibraryFolder(): on failure the
    // current library folder stays as it was.
    if (!QDir().mkpath(folder)) {
        setOperation(LibraryOperationState::failed(folderNotCreated(folder)));
        return;
    }
    setRoot(folder);
    refresh();
}

// Scans the disk again and passes each finding to its setter, so only real changes are signalled.
// It starts no command and leaves the operation state alone, which lets the jobs call it before
// they set their outcome.
void VideoModelLibrary::refresh()
{
    std::set<QString> downloaded;
    for (const VideoModel &model : videoModelCatalogue())
        if (modelURL(model))
            downloaded.insert(model.id);
    setDownloadedIDs(downloaded);

    std::set<VideoRuntime> runtimes;
    for (VideoRuntime runtime : allVideoRuntimes)
        if (m_locations.isRuntimeInstalled(runtime))
            runtimes.insert(runtime);
    setInstalledRuntimes(runtimes);

    setHfInstalled(isExecutableFile(m_locations.hubClientProgram()));
    // Reads the two members set just above, so it has to come after both. It needs the hub client
    // and every runtime: with one runtime missing it is false.
    setEnginesInstalled(m_hfInstalled && m_installedRuntimes.size() == allVideoRuntimes.size());
    setAvailableSpaceGB(volumeAvailableGB());
}

// An unknown amount counts as 0, the same as no library folder. The options may supply their own
// measuring function, which then replaces the volume query.
double VideoModelLibrary::volumeAvailableGB() const
{
    if (m_root.isEmpty())
        return 0;
    const auto bytes =
        m_options.availableBytes ? m_options.availableBytes(m_root) : volumeAvailableBytes(m_root);
    if (!bytes)
        return 0;
    return double(*bytes) / bytesPerGB;
}

QString VideoModelLibrary::modelFolder(const VideoModel &model) const
{
    // Without this test the name would be joined to an empty base and give a path relative to the
    // working directory.
    if (m_root.isEmpty())
        return {};
    return joined(m_root, modelFolderName(model.id));
}

// Measures what is in the model's folder now, complete or not, so that download() can take an
// interrupted download into account. Files of 1073741824 and 536870912 bytes give 1.5.
double VideoModelLibrary::downloadedGB(const VideoModel &model) const
{
    if (m_root.isEmpty())
        return 0;
    const QString folder = modelFolder(model);
    if (!QFileInfo(folder).isDir())
        return 0;
    qint64 bytes = 0;
    // Hidden and system entries have to be asked for, as QDirIterator leaves them out by default.
    // Without the Subdirectories flag only the top level would be counted.
    QDirIterator items(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (items.hasNext()) {
        const QString path = items.next();
        if (path.contains(QStringLiteral("/.cache/")))
            continue;
        const QFileInfo info = items.fileInfo();
        // Regular files only: links are not followed, so nothing is counted twice.
        if (info.isFile() && !info.isSymLink())
            bytes += info.size();
    }
    return double(bytes) / bytesPerGB;
}

// Finds the weights by the receipt in the model's folder first and, for the default model alone,
// by the LTX paths file second. No value means that refresh() does not count the model as
// downloaded.
std::optional<QUrl> VideoModelLibrary::modelURL(const VideoModel &model) const
{
    if (!m_root.isEmpty()) {
        const QString folder = modelFolder(model);
        // A receipt is a few hundred bytes; a FIFO or a device under its name must neither block
        // the library nor flood it.
        if (const auto bytes = readRegularFile(joined(folder, receiptName), receiptLimitBytes)) {
            const auto receipt = decodeReceipt(*bytes);
            // Both must match. After the catalogue pins a new revision, a receipt for the old one
            // no longer counts, and availability() shows the folder as a partial download. A
            // receipt copied from another model's folder fails on modelID.
            if (receipt && receipt->modelID == model.id && receipt->revision == model.pinnedRevision())
                return QUrl::fromLocalFile(folder);
        }
    }
    // Reached when no library folder is set, or when the receipt is absent, unreadable or for
    // another revision. The path in the file must exist, so an entry left after its weights were
    // removed does not count.
    if (model.id == defaultModelID) {
        const auto entries = readLtxPathsFile(m_locations.ltxPathsFile());
        const auto found = entries.find(QStringLiteral("model"));
        if (found != entries.end() && !found->second.isEmpty() && QFileInfo::exists(found->second))
            return QUrl::fromLocalFile(found->second);
    }
    return std::nullopt;
}

QUrl VideoModelLibrary::runtimeDirectory(VideoRuntime runtime) const
{
    return QUrl::fromLocalFile(m_locations.runtimeDirectory(runtime));
}

bool VideoModelLibrary::isRuntimeInstalled(VideoRuntime runtime) const
{
    return m_locations.isRuntimeInstalled(runtime);
}

bool VideoModelLibrary::libraryReachable() const
{
    // isDir() is false for a missing path and for a plain file, so a disconnected drive and a file
    // in the folder's place both count as unreachable.
    return !m_root.isEmpty() && QFileInfo(m_root).isDir();
}

// The order of the tests decides which state wins. A running download comes before everything
// else. An unreachable library hides even a model found through the LTX paths file. A gated model
// without a token but with a folder reports partialDownload, since the folder is tested before the
// token.
VideoModelAvailability VideoModelLibrary::availability(const VideoModel &model) const
{
    if (m_activeModelID == model.id && m_operation.isWorking())
        return VideoModelAvailability::downloading(m_operation.progress);
    if (!libraryReachable())
        return VideoModelAvailability::volumeOffline();
    // This set dates from the last refresh(), while the folder tests around it ask the disk at
    // each call.
    if (m_downloadedIDs.contains(model.id))
        return VideoModelAvailability::installed();
    if (QFileInfo(modelFolder(model)).isDir())
        return VideoModelAvailability::partialDownload();
    if (model.isGated && !m_tokenStored)
        return VideoModelAvailability::gatedAuthorizationRequired();
    return VideoModelAvailability::notInstalled();
}

// Cancel and delete

void VideoModelLibrary::cancel()
{
    // Only asks the command to end and does not wait. m_task stays set until the thread has
    // returned and finishTask() has run, so deleteModel() still refuses the folder in the
    // meantime.
    if (m_task)
        m_task->stop(m_options.terminateGrace);
    m_activeModelID.reset();
    setInstallingRuntime(std::nullopt);
    refresh();
    // Idle is set here, not by the task: its closing call leaves the state alone for a cancelled
    // result. Reports still queued are dropped because the state is no longer working.
    setOperation(LibraryOperationState::idle());
}

// Removes the model's folder on another thread and scans again afterwards. With no library folder,
// or while the same model is already being deleted, it reports success at once and starts nothing.
QFuture<Status<LibraryError>> VideoModelLibrary::deleteModel(const VideoModel &model)
{
    using Result = Status<LibraryError>;
    if (m_root.isEmpty() || m_deletingIDs.contains(model.id))
        return QtFuture::makeReadyFuture(Result(Ok{}));
    // The download's thread may still be writing into the folder, even after a cancel.
    if (m_task && m_task->modelID == model.id)
        return QtFuture::makeReadyFuture(Result(unexpected(LibraryError::commandFailed(
            QCoreApplication::translate("vm::VideoModelLibrary",
                                        "%1 is downloading. Cancel the download before deleting its weights.")
                .arg(model.name)))));
    // Held until the removal has ended, so that download() cannot fill the folder while it is
    // being emptied and a second call does not start a second removal.
    m_deletingIDs.insert(model.id);
    // Tens of gigabytes take a while to remove: a thread of its own.
    auto removed = runOnOwnThread([folder = modelFolder(model)]() -> Result {
        const auto failed = [&folder] {
            return Result(unexpected(LibraryError::commandFailed(
                QCoreApplication::translate("vm::VideoModelLibrary",
                                            "The folder \u201C%1\u201D could not be removed completely.")
                    .arg(QDir::toNativeSeparators(folder)))));
        };
        // A link standing as the model's folder goes alone: removing "its" content would empty
        // the folder it leads to, outside the library.
        if (QFileInfo(folder).isSymLink())
            return QFile::remove(folder) ? Result(Ok{}) : failed();
        // A folder that does not exist is skipped and counts as removed, so deleting a model that
        // was never downloaded succeeds.
        if (QFileInfo(folder).isDir() && !QDir(folder).removeRecursively())
            return failed();
        return Ok{};
    });
    // The id is released on failure too, so the deletion can be tried again. The refresh shows
    // what is left: a folder that remains without its receipt reads as a partial download.
    return continueOn(removed, this, [this, id = model.id](const Result &result) {
        m_deletingIDs.erase(id);
        refresh();
        return result;
    });
}

// Hub token

QFuture<std::optional<LibraryError>> VideoModelLibrary::saveToken(const QString &text)
{
    // Raised before the thread starts, so that the constructor's first look at the keyring is
    // discarded if it answers after this point.
    ++m_tokenSaves;
    const QString token = text.trimmed();
    struct Outcome {
        std::optional<LibraryError> error;
        bool stored = false;
        bool keptForSession = false;
    };
    auto stored = runOnOwnThread([secrets = m_secrets, session = m_sessionSecrets, token] {
        Outcome outcome;
        // Text that is empty after trimming, such as "  ", deletes the token in both places.
        if (token.isEmpty()) {
            deleteTokenFrom(*secrets, *session);
        } else if (auto stored = storeTokenIn(*secrets, *session, token); !stored) {
            outcome.error = stored.error();
        }
        // Read back instead of assumed, because a failed save can leave both flags true: the
        // previous token is still in the keyring and the new one is kept for the session.
        outcome.stored = readTokenFrom(*secrets).has_value();
        outcome.keptForSession = readTokenFrom(*session).has_value();
        return outcome;
    });
    return continueOn(stored, this, [this](const Outcome &outcome) {
        setTokenStored(outcome.stored);
        setTokenKeptForSession(outcome.keptForSession);
        return outcome.error;
    });
}

// Goes to the secret stores directly and can wait on the keyring, so it belongs off the GUI
// thread, as do the two methods below.
std::optional<QString> VideoModelLibrary::readToken() const
{
    return tokenInUse(*m_secrets, *m_sessionSecrets);
}
// Leaves tokenStored and tokenKeptForSession as they are; saveToken() is the path that updates
// them.
Status<LibraryError> VideoModelLibrary::storeToken(const QString &token) const
{
    return storeTokenIn(*m_secrets, *m_sessionSecrets, token);
}
void VideoModelLibrary::deleteToken() const
{
    deleteTokenFrom(*m_secrets, *m_sessionSecrets);
}

// Tasks

std::shared_ptr<VideoModelLibrary::Task> VideoModelLibrary::startTask(std::optional<QString> modelID)
{
    auto task = std::make_shared<Task>();
    // A number is not used twice, which is what lets the report methods tell a late report from a
    // current one.
    task->id = ++m_lastTaskID;
    task->modelID = std::move(modelID);
    // Set before the caller starts the thread, so the first report already finds its task here.
    m_task = task;
    emit taskRunningChanged();
    return task;
}

void VideoModelLibrary::finishTask(const std::shared_ptr<Task> &task)
{
    // The thread's last act was to queue this call, so the wait returns at once.
    task->done.waitForFinished();
    // A task that is no longer the current one must not clear its successor.
    if (m_task == task) {
        m_task.reset();
        emit taskRunningChanged();
    }
}

void VideoModelLibrary::reportProgress(std::uint64_t taskID, double fraction)
{
    // Progress of a task that has ended or been cancelled is dropped.
    if (!m_task || m_task->id != taskID || !m_operation.isWorking())
        return;
    // A new state is built with the old label, since the operation is replaced as a whole and not
    // edited in place.
    setOperation(LibraryOperationState::working(m_operation.label, fraction));
}

void VideoModelLibrary::reportLatestLine(std::uint64_t taskID, const QString &line)
{
    if (!m_task || m_task->id != taskID || !m_operation.isWorking())
        return;
    // Keeps the progress along with the label; left out, it would fall back to none.
    setOperation(LibraryOperationState::working(m_operation.label, m_operation.progress, line));
}

// Runs one command to its end on the task's thread and turns the outcome into a status. With a
// progress callback, the output is searched for percentages; without one, its latest line is
// reported. The secret is removed from whatever output leaves this method.
Status<LibraryError> VideoModelLibrary::runCommand(Task &task, const QString &program,
                                                   const QStringList &arguments,
                                                   const QProcessEnvironment &environment,
                                                   std::function<void(double)> progress,
                                                   const std::optional<QString> &secret)
{
    auto child = std::make_shared<ChildProcess>(ProcessSpec{program, arguments, environment, {}, {}});
    {
        std::lock_guard guard(task.lock);
        if (task.cancelled)
            return unexpected(LibraryError::cancelled());
        // Registered before start(), under the same lock as the check. A stop that comes between
        // here and start() reaches the child, and the launch error of kind cancelled below covers
        // it.
        task.process = child;
    }
    // Run on both ways out after registration, so that a later stop() does not try to terminate a
    // process that has already ended.
    const auto clearProcess = [&] {
        std::lock_guard guard(task.lock);
        task.process.reset();
    };

    // Bounded, so that a command that writes for hours cannot fill the memory; only the end of the
    // output is needed for an error message. The output callback holds this and lines by
    // reference, so both must outlive the command.
    BoundedLog log(libraryLogCapacity);
    LatestOutputLine lines;
    const std::uint64_t taskID = task.id;
    const auto started = child->start([&](const QString &chunk) {
        log.append(chunk);
        // Chunks without a percentage are passed over, which leaves the last figure standing.
        if (progress) {
            if (const auto fraction = parsePercent(chunk))
                progress(*fraction);
        } else if (const auto line = lines.push(chunk)) {
            // Without a figure, the latest line shows that the command is getting on.
            m_relay.relay()->post([this, taskID, line = redactSecrets(*line, secret)](VideoModelLibrary &) {
                reportLatestLine(taskID, line);
            });
        }
    });
    // Nothing ran, so there is no output to quote and the launch error itself gives the message.
    if (!started) {
        clearProcess();
        if (started.error().kind == ProcessLaunchError::Kind::cancelled)
            return unexpected(LibraryError::cancelled());
        return unexpected(LibraryError::commandFailed(started.error().description));
    }
    const ProcessExit exit = child->wait();
    clearProcess();
    // A command that was stopped has not done its work, whatever status it ended with.
    if (exit.succeeded() && !exit.terminateRequested)
        return Ok{};
    // Redacted before the cut: a token the cut ran through would match nothing afterwards.
    QString tail = redactedTail(log.tail(libraryLogCapacity), secret, libraryErrorTailLength);
    // A silent command still needs a sentence. For a program at /usr/bin/uv that ended with status
    // 2 it is "uv ended with status 2."; for one ended by a signal, "uv was stopped."
    if (tail.trimmed().isEmpty())
        tail = exit.signalled
                   ? QCoreApplication::translate("vm::VideoModelLibrary", "%1 was stopped.")
                         .arg(QFileInfo(program).fileName())
                   : QCoreApplication::translate("vm::VideoModelLibrary", "%1 ended with status %2.")
                         .arg(QFileInfo(program).fileName(), QString::number(exit.status));
    return unexpected(LibraryError::commandFailed(tail));
}

// The listed locations come first, in their order, and the search path only after them. No value
// means uv is missing.
std::optional<QString> VideoModelLibrary::findUv() const
{
    for (const QString &location : m_options.uvLocations)
        if (isExecutableFile(location))
            return location;
    // The PATH of the options' environment is used, the same one the commands run with. It must
    // not be passed on empty: given no folders, findExecutable would search the application's own
    // PATH instead.
    const QString searchPath = m_options.environment.value(QStringLiteral("PATH"));
    if (searchPath.isEmpty())
        return std::nullopt;
    const QString found = QStandardPaths::findExecutable(
        QStringLiteral("uv"), searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts));
    return found.isEmpty() ? std::nullopt : std::optional<QString>(found);
}

// Engine installation

void VideoModelLibrary::installEngine(const VideoModel &model)
{
    if (isBusy())
        return;
    // Nothing to install. Going idle also clears the message of an earlier failure.
    if (m_installedRuntimes.contains(model.runtime) && m_hfInstalled) {
        setOperation(LibraryOperationState::idle());
        return;
    }
    // Tells observers which engine is being installed; the closing call and cancel() both clear
    // it.
    setInstallingRuntime(model.runtime);
    setOperation(LibraryOperationState::working(tr("Installing %1").arg(displayName(model.runtime))));

    auto task = startTask(std::nullopt);
    // The lambda holds the task, so it lives as long as its thread even after m_task has moved on.
    // The model is copied because the caller's reference may not last that long.
    task->done = runOnOwnThread([this, task, model] {
        const auto result = runInstallation(*task, model);
        m_relay.relay()->post([this, task, model, result](VideoModelLibrary &) {
            refresh();
            if (result) {
                // An installation whose commands all succeeded but left the engine
                // unusable is not a success.
                if (isRuntimeInstalled(model.runtime) && m_hfInstalled)
                    setOperation(LibraryOperationState::idle());
                else
                    setOperation(LibraryOperationState::failed(
                        QCoreApplication::translate("vm::VideoModelLibrary",
                                                    "The %1 engine did not install correctly.")
                            .arg(displayName(model.runtime))));
            } else if (result.error().kind != LibraryError::Kind::cancelled) {
                // Outputs may hold credentials of the user's environment.
                setOperation(
                    LibraryOperationState::failed(redactSecrets(description(result.error()), std::nullopt)));
            }
            setInstallingRuntime(std::nullopt);
            // Last, so that when taskRunningChanged is sent the scan and the outcome are already
            // in place.
            finishTask(task);
        });
    });
}

// Runs on the task's thread: hub client first, then the engine's environment, its runner scripts
// and a check. The first step that fails ends it, and what earlier steps built stays on disk.
Status<LibraryError> VideoModelLibrary::runInstallation(Task &task, const VideoModel &model)
{
    const auto uv = findUv();
    if (!uv)
        return unexpected(LibraryError::uvMissing());
    if (auto hub = setUpEnvironment(task, *uv, m_locations.hubClientFolder(), hubClientRequirements()); !hub)
        return hub;
    // Shows the hub client as installed right away, so it is known even if the engine's own steps
    // fail. The scan changes observable state, so it is posted and not called from this thread.
    m_relay.relay()->post([this](VideoModelLibrary &) { refresh(); });

    // The LTX environment is the user's own, outside the application's folder. It is only looked
    // for, never built or changed here.
    if (model.runtime == VideoRuntime::ltxMLX) {
        if (!m_locations.isRuntimeInstalled(VideoRuntime::ltxMLX))
            return unexpected(LibraryError::commandFailed(QCoreApplication::translate(
                "vm::VideoModelLibrary",
                "The managed LTX installation is missing. Reinstall LTX-2 MLX before continuing.")));
        return Ok{};
    }

    const QString folder = m_locations.runtimeDirectory(model.runtime);
    if (auto environment = setUpEnvironment(task, *uv, folder, runtimeRequirements(model.runtime));
        !environment)
        return environment;
    // A statement for the engine's own Python, run at the end: a failing exit status fails the
    // installation even though every package was installed. A runtime without a statement is
    // finished here.
    const auto check = runtimeCheckStatement(model.runtime);
    if (!check)
        return Ok{};
    // Needed before the closing refresh, because isRuntimeInstalled() also looks for the runner
    // script of an engine that needs one.
    if (auto scripts = writeRunnerScripts(); !scripts)
        return scripts;
    return runCommand(task, joined(folder, "bin/python"), {QStringLiteral("-c"), *check},
                      m_options.environment);
}

// Creates the virtual environment and then installs the packages into it. The order is fixed,
// since the second command addresses the environment through the bin/python that the first one
// makes. If creating it fails, nothing is installed.
Status<LibraryError> VideoModelLibrary::setUpEnvironment(Task &task, const QString &uv, const QString &folder,
                                                         const QStringList &requirements)
{
    if (!QDir().mkpath(folder))
        return unexpected(LibraryError::commandFailed(folderNotCreated(folder)));
    const auto created = runCommand(
        task, uv, {QStringLiteral("venv"), QStringLiteral("--python"), QStringLiteral("3.12"), folder},
        m_options.environment);
    if (!created)
        return created;
    QStringList install = {QStringLiteral("pip"), QStringLiteral("install"), QStringLiteral("--python"),
                           joined(folder, "bin/python")};
    install += requirements;
    return runCommand(task, uv, install, m_options.environment);
}

// Writes both scripts whichever engine is being set up, so the folder of an engine that is not
// installed may hold its script alone. If the first write fails, the second is not tried. Each
// call replaces the text on disk with the application's current one.
Status<LibraryError> VideoModelLibrary::writeRunnerScripts() const
{
    const auto write = [](const QString &folder, const QString &name,
                          const QString &text) -> Status<LibraryError> {
        if (!QDir().mkpath(folder))
            return unexpected(LibraryError::commandFailed(folderNotCreated(folder)));
        if (auto written = writeFileAtomically(joined(folder, name), text.toUtf8()); !written)
            return unexpected(LibraryError::commandFailed(written.error()));
        return Ok{};
    };
    if (auto diffusers = write(m_locations.runtimeDirectory(VideoRuntime::diffusersMPS),
                               QStringLiteral("video_runner.py"), videoRunnerScript());
        !diffusers)
        return diffusers;
    return write(m_locations.runtimeDirectory(VideoRuntime::lanceMLX), QStringLiteral("lance_runner.py"),
                 lanceRunnerScript());
}

// Weight downloads

void VideoModelLibrary::download(const VideoModel &model)
{
    // A model being deleted is refused, as the removal could take away files just written.
    if (isBusy() || m_deletingIDs.contains(model.id))
        return;
    // The checks below use the free space and the hub client as they are now, not as the last scan
    // found them.
    refresh();
    if (m_root.isEmpty()) {
        // Creates the default folder and scans again. If it cannot be created, the root stays
        // empty and the failed state set there is what the user sees.
        useDefaultLibraryFolder();
        if (m_root.isEmpty())
            return;
    }
    // A link standing as the library or the model's folder (the saved folder replaced since it
    // was chosen, or one planted inside it) would lead the weights somewhere else.
    for (const QString &folder : {m_root, modelFolder(model)})
        if (QFileInfo(folder).isSymLink()) {
            setOperation(LibraryOperationState::failed(
                QCoreApplication::translate(
                    "vm::VideoModelLibrary",
                    "The folder \u201C%1\u201D is a link to another place. Choose the folder it "
                    "leads to as the model library, then download again.")
                    .arg(QDir::toNativeSeparators(folder))));
            return;
        }
    // Weights already in the folder are passed in along with the full size, so that resuming a
    // download is not judged as if it began from nothing.
    const double needed = downloadSpaceNeededGB(model.downloadGB, downloadedGB(model));
    if (const auto refusal = freeSpaceRefusal(needed, m_availableSpaceGB)) {
        setOperation(LibraryOperationState::failed(*refusal));
        return;
    }
    if (!m_hfInstalled) {
        setOperation(LibraryOperationState::failed(QCoreApplication::translate(
            "vm::VideoModelLibrary", "Install the selected model engine before downloading its weights.")));
        return;
    }
    // Set together with the working state: availability() reports downloading only when both hold.
    m_activeModelID = model.id;
    setOperation(LibraryOperationState::working(tr("Downloading %1").arg(model.name)));

    // Taken now and handed to the thread, so that choosing another library folder during the
    // download does not move its target, and m_root is not read from that thread.
    const QString folder = modelFolder(model);
    auto task = startTask(model.id);
    task->done = runOnOwnThread([this, task, model, folder] {
        std::optional<QString> token;
        const auto result = runDownload(*task, model, folder, token);
        std::optional<QString> message;
        // Redacted with the token the download really used, which runDownload() hands back. A
        // cancelled download gets no message, and the closing call then leaves the operation as
        // cancel() set it.
        if (!result && result.error().kind != LibraryError::Kind::cancelled)
            message = downloadErrorMessage(redactSecrets(description(result.error()), token), model);
        m_relay.relay()->post([this, task, message, succeeded = result.hasValue()](VideoModelLibrary &) {
            // Cleared before the scan, so that a slot called during refresh() already gets the
            // folder's real state from availability() and not downloading.
            m_activeModelID.reset();
            refresh();
            if (succeeded)
                setOperation(LibraryOperationState::idle());
            else if (message)
                setOperation(LibraryOperationState::failed(*message));
            finishTask(task);
        });
    });
}

// Runs the hub client and, only if it succeeds, tidies the folder and writes the receipt. It works
// on the task's thread, where waiting for the keyring does not hold up the interface.
Status<LibraryError> VideoModelLibrary::runDownload(Task &task, const VideoModel &model,
                                                    const QString &folder, std::optional<QString> &token)
{
    // Assigned before anything can fail, because the caller needs it to redact the error text.
    token = tokenInUse(*m_secrets, *m_sessionSecrets);
    QProcessEnvironment environment = m_options.environment;
    // Handed over in the environment and not as an argument, since arguments show up in process
    // listings. Without a token the variable is left as the options' environment has it.
    if (token && !token->isEmpty())
        environment.insert(QStringLiteral("HF_TOKEN"), *token);

    const std::uint64_t taskID = task.id;
    const auto progress = [this, taskID](double fraction) {
        // Called from the command's output, so the figure is posted and not applied directly. The
        // id lets reportProgress() drop it if the task is over by then.
        m_relay.relay()->post(
            [this, taskID, fraction](VideoModelLibrary &) { reportProgress(taskID, fraction); });
    };
    if (auto ran = runCommand(task, m_locations.hubClientProgram(), weightDownloadArguments(model, folder),
                              environment, progress, token);
        !ran)
        return ran;

    // Reached only after success: a failed or cancelled command returns above and leaves its
    // .cache folder for the next attempt.
    QDir(joined(folder, ".cache")).removeRecursively();
    const ModelInstallReceipt receipt{model.id, model.pinnedRevision(), m_options.now()};
    // The last step on purpose. On a first download the folder has no receipt until here, so an
    // interruption at an earlier point reads as a partial download and not as installed weights.
    if (auto written = writeFileAtomically(joined(folder, receiptName), encodeReceipt(receipt)); !written)
        return unexpected(LibraryError::commandFailed(written.error()));
    return Ok{};
}

// Render verification

VideoVerificationState VideoModelLibrary::verificationState(const VideoModel &model) const
{
    const QByteArray data = m_settings->value(verificationKeyPrefix + model.id).toByteArray();
    // A record that is absent or cannot be decoded counts as none, and the answer then rests on
    // the engine alone.
    if (const auto record = data.isEmpty() ? std::nullopt : decodeVerificationRecord(data)) {
        // A record made at another revision is kept and shown as stale: verified at one commit, it
        // says nothing certain about the weights of the next.
        if (record->modelRevision == model.pinnedRevision())
            return VideoVerificationState::renderVerified(*record);
        return VideoVerificationState::stale(*record);
    }
    // Uses the set from the last refresh(), so an engine installed since then shows only after
    // another scan.
    return m_installedRuntimes.contains(model.runtime) ? VideoVerificationState::engineVerified()
                                                       : VideoVerificationState::untested();
}

void VideoModelLibrary::recordVerification(const VideoModel &model)
{
    // Holds the pinned revision that verificationState() compares, with the engine version, the
    // model's default size and frame count, and the current time.
    const VideoVerificationRecord record{
        model.pinnedRevision(), engineIdentity(model.runtime).engineVersion,
        videoProfileID(model.defaults.width, model.defaults.height, model.defaults.frames), m_options.now()};
    // One record per model: a new verification replaces the earlier one, including a stale one.
    m_settings->setValue(verificationKeyPrefix + model.id,
                         QByteArray::fromStdString(encodeVerificationRecord(record)));
}

} // namespace vm

/*
 * Keeps the state of the Qwen weight files and of the sd-cli worker on disk, and downloads,
 * deletes and installs them. A file counts as installed when its size fits the catalogue and a
 * receipt beside it agrees; refresh() derives the states from these and then starts an engine
 * check. Downloads, deletions, probes and installs run on threads of their own with copied values,
 * and their results come back to the object, through the bridge or a future's continuation, before
 * any member changes. One download runs at a time, and downloads and deletions keep each other out
 * through m_isDownloading and m_deletions. Changes go through setters that signal only a real
 * difference.
 */
#include "workers/qwen/QwenImageLibrary.h"

#include "platform/Async.h"
#include "platform/Json.h"
#include "platform/MainThreadRelay.h"
#include "platform/Observable.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "platform/Uuid.h"
#include "workers/qwen/QwenFileDownloader.h"
#include "workers/qwen/QwenLibrarySupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace vm {

using namespace weightlib;

namespace {

// Serves both as part of the receipt's file name and as the variant written inside it. After a
// change here an adapter already on disk has no receipt under the new name and shows as partial.
const QString turboReceiptVariant = QStringLiteral("turbo-v0.2.1-r128");

QString sentence(const QwenFailure &failure)
{
    return message(failure);
}

// Removes a file when the scope ends, errors ignored.
class RemoveOnExit {
public:
    explicit RemoveOnExit(QString path) : m_path(std::move(path)) {}
    // After a successful rename the path no longer exists, so the existence check turns the
    // clean-up into a no-op.
    ~RemoveOnExit()
    {
        if (existsOnDisk(m_path))
            QFile::remove(m_path);
    }
    RemoveOnExit(const RemoveOnExit &) = delete;
    RemoveOnExit &operator=(const RemoveOnExit &) = delete;

private:
    QString m_path;
};

} // namespace

// Background jobs hold the bridge by shared_ptr and never the library itself, so a job may outlast
// the library; the destructor detaches the bridge first.
struct QwenImageLibrary::Bridge : MainThreadRelay<QwenImageLibrary> {
    using MainThreadRelay::MainThreadRelay;
};

// One download as the background job runs it: the rows still to fetch, in order, the bytes that
// count as done before the first one, the item's total, and the step that writes the receipt once
// every row is in place (given the commits the hub reported, by repository).
struct QwenImageLibrary::Transfer {
    std::vector<QwenImageFile> pending;
    // Counts only rows that are complete. Bytes of a half-fetched row are not in it, because that
    // row is still in `pending`.
    std::int64_t present = 0;
    std::int64_t total = 0;
    // Runs on the download thread, so it must carry copies of what it needs and not touch the
    // library.
    std::function<Status<QwenFailure>(const std::map<QString, QString> &reportedCommits)> complete;
};

QwenImageLibrary::QwenImageLibrary(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_bridge(std::make_shared<Bridge>(this))
{
    // Each option left empty gets its working default here; one that was given, such as a
    // substitute fetcher or probe, is kept.
    if (!m_options.settings)
        m_options.settings = std::shared_ptr<Settings>(Settings::standard());
    if (m_options.temporaryFolder.isEmpty())
        m_options.temporaryFolder = Paths::fromEnvironment().temporary;
    if (!m_options.freeSpace)
        m_options.freeSpace = std::make_shared<VolumeFreeSpaceProvider>();
    if (!m_options.makeFetcher)
        m_options.makeFetcher = [base = m_options.hubBase] { return makeHubWeightFetcher(base); };
    if (!m_options.verifyFile)
        m_options.verifyFile = &QwenFileDownloader::verifyDownloadedFile;
    // The folder is captured by value because the probe is copied into background jobs that may
    // run after the library is gone.
    if (!m_options.probe)
        m_options.probe = [folder = m_options.temporaryFolder](const QString &executable) {
            return probeEngine(executable, folder, engineProbeTimeLimit);
        };
    // Must follow the defaults above: refresh() uses the settings and the free-space provider at
    // once and hands the probe to a background job.
    refresh();
    forwardPropertyNotifications(this);
}

QwenImageLibrary::~QwenImageLibrary()
{
    // Detached before the cancel, so that a job which ends because of it finds the bridge already
    // cut off from this object. The job keeps its own references to the fetcher and the bridge.
    m_bridge->detach();
    if (m_downloader)
        m_downloader->cancel();
}

QString QwenImageLibrary::defaultBundledEngine()
{
    return findWorker(QProcessEnvironment::systemEnvironment(), QCoreApplication::applicationDirPath());
}

namespace {

// With the application in /opt/app/bin this gives /opt/app/libexec/vellumark/sd-cli; cleanPath
// removes the "..".
QString shippedWorker(const QString &applicationFolder)
{
    return QDir::cleanPath(applicationFolder + QStringLiteral("/../libexec/vellumark/sd-cli"));
}

} // namespace

// Tries the environment variable, then the shipped worker, then PATH. The result is a candidate
// and not a promise: the variable's value is returned unchecked, and the shipped path is returned
// even when nothing is there. Callers must test it with isExecutableFile(), as installEngine()
// does.
QString QwenImageLibrary::findWorker(const QProcessEnvironment &environment, const QString &applicationFolder)
{
    // An explicit choice is never passed over in favour of another worker. A wrong path therefore
    // reaches workerNotFound(), which names it to the user.
    const QString chosen = environment.value(QStringLiteral("VELLUMARK_SD_CLI"));
    if (!chosen.isEmpty())
        return chosen;
    const QString shipped = shippedWorker(applicationFolder);
    if (isExecutableFile(shipped))
        return shipped;
    // A worker the user built or installed on their own.
    const QStringList path = environment.value(QStringLiteral("PATH")).split(u':', Qt::SkipEmptyParts);
    if (const QString found = QStandardPaths::findExecutable(QStringLiteral("sd-cli"), path);
        !found.isEmpty())
        return found;
    return shipped;
}

// Tests the same variable as findWorker(), so the sentence matches the search that failed. Keep
// the two in step when a search location is added or removed.
QString QwenImageLibrary::workerNotFound(const QProcessEnvironment &environment,
                                         const QString &applicationFolder)
{
    const QString chosen = environment.value(QStringLiteral("VELLUMARK_SD_CLI"));
    // Both paths go into one arg() call, which replaces the markers in a single pass; a "%2"
    // inside the chosen path is then not taken for a marker.
    if (!chosen.isEmpty())
        return QCoreApplication::translate(
                   "vm::QwenImageLibrary",
                   "VELLUMARK_SD_CLI names %1, which is not an executable file. Point it at a "
                   "built sd-cli, or unset it so that Vellumark looks in %2 and on PATH, then "
                   "start Vellumark again.")
            .arg(chosen, shippedWorker(applicationFolder));
    return QCoreApplication::translate(
               "vm::QwenImageLibrary",
               "No sd-cli worker was found: VELLUMARK_SD_CLI is not set, %1 is missing, and no "
               "sd-cli is on PATH. Build or install sd-cli (stable-diffusion.cpp), put it on PATH "
               "or name it in VELLUMARK_SD_CLI, then try again.")
        .arg(shippedWorker(applicationFolder));
}

QString QwenImageLibrary::modelFolder() const
{
    return m_options.applicationSupport + QStringLiteral("/Models/Qwen-Image-2.1");
}

QString QwenImageLibrary::enginesFolder() const
{
    return m_options.applicationSupport + QStringLiteral("/Engines/sdcpp");
}

QString QwenImageLibrary::installedEngine() const
{
    return enginesFolder() + QStringLiteral("/bin/sd-cli");
}

bool QwenImageLibrary::hasInstalledEngine() const
{
    return isExecutableFile(installedEngine());
}

// Compares for difference, not for age: any other commit counts as an update. An installed engine
// whose help names no commit is held as "bundled", so it also differs from a known shipped commit.
// Until the shipped commit is learned the answer is false.
bool QwenImageLibrary::engineUpdateAvailable() const
{
    return m_engineStatus.is(QwenEngineStatus::Kind::ready) && m_bundledEngineCommit &&
           *m_bundledEngineCommit != m_engineStatus.commit;
}

// A variant without an entry reads as not downloaded, so callers need not fill the map first.
QwenDownloadState QwenImageLibrary::state(QwenImageVariant variant) const
{
    const auto found = m_variantStates.find(variant);
    return found == m_variantStates.end() ? QwenDownloadState::notDownloaded() : found->second;
}

QwenDownloadState QwenImageLibrary::extraState(const QwenImageFile &file) const
{
    const auto found = m_extraStates.find(file.filename);
    return found == m_extraStates.end() ? QwenDownloadState::notDownloaded() : found->second;
}

QString QwenImageLibrary::localPath(const QwenImageFile &file) const
{
    return modelFolder() + u'/' + file.filename;
}

QString QwenImageLibrary::receiptPath(QwenImageVariant variant) const
{
    return modelFolder() + QStringLiteral("/.receipt-") + QString::fromLatin1(rawValue(variant)) +
           QStringLiteral(".json");
}

// The "extra-" part keeps these names apart from the variant receipts in the same folder: a file
// a.gguf gets .receipt-extra-a.gguf.json.
QString QwenImageLibrary::extraReceiptPath(const QwenImageFile &file) const
{
    return modelFolder() + QStringLiteral("/.receipt-extra-") + file.filename + QStringLiteral(".json");
}

QString QwenImageLibrary::turboReceiptPath() const
{
    return modelFolder() + QStringLiteral("/.receipt-") + turboReceiptVariant + QStringLiteral(".json");
}

// A missing file, a folder and an empty file all give 0. stat() follows symbolic links, so a link
// to a weight file counts with its target's size.
std::int64_t QwenImageLibrary::fileSize(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return static_cast<std::int64_t>(status.st_size);
}

double QwenImageLibrary::currentAvailableSpaceGB() const
{
    return freeSpaceGB(*m_options.freeSpace, modelFolder());
}

// Includes files shared with other variants, so adding up the results of several variants counts
// those more than once.
std::int64_t QwenImageLibrary::bytesOnDisk(QwenImageVariant variant) const
{
    std::int64_t total = 0;
    for (const QwenImageFile &file : catalogue().files(variant))
        total += fileSize(localPath(file));
    return total;
}

// Leaves out every file that another variant's list also holds. With an own file of 100 bytes and
// a shared one of 40 on disk, bytesOnDisk() gives 140 and this gives 100; with just the shared
// file there, it gives 0.
std::int64_t QwenImageLibrary::ownBytesOnDisk(QwenImageVariant variant) const
{
    std::int64_t own = 0;
    for (const QwenImageFile &file : catalogue().files(variant)) {
        const bool shared = std::any_of(allQwenImageVariants.begin(), allQwenImageVariants.end(),
                                        [&](QwenImageVariant other) {
                                            if (other == variant)
                                                return false;
                                            // Held in a local so that begin() and end() surely
                                            // belong to the same list.
                                            const auto files = catalogue().files(other);
                                            return std::find(files.begin(), files.end(), file) != files.end();
                                        });
        if (!shared)
            own += fileSize(localPath(file));
    }
    return own;
}

// Compares the size only, which is quick enough to repeat on each refresh. The installed states
// ask for a receipt as well.
bool QwenImageLibrary::isComplete(const QwenImageFile &file) const
{
    return fileSize(localPath(file)) == file.expectedBytes;
}

// Walks the catalogue's rows, not the receipt's, so additional entries such as the projector do no
// harm. Each row must be listed with the expected size and be on disk at that size; one miss makes
// the variant not installed.
bool QwenImageLibrary::variantReceiptMatches(QwenImageVariant variant) const
{
    const auto receipt = readQwenInstallReceipt(receiptPath(variant));
    if (!receipt)
        return false;
    for (const QwenImageFile &file : catalogue().files(variant)) {
        const auto listed = receipt->files.find(file.filename);
        if (listed == receipt->files.end() || listed->second != file.expectedBytes || !isComplete(file))
            return false;
    }
    return true;
}

// Stricter than the variant check: the recorded commit and checksum must also equal the
// catalogue's. When the catalogue moves to another revision, an adapter of the same size therefore
// stops counting as installed.
bool QwenImageLibrary::turboReceiptMatches() const
{
    const QwenImageFile &adapter = catalogue().turboAdapterFile();
    if (!isComplete(adapter))
        return false;
    const auto receipt = readQwenInstallReceipt(turboReceiptPath());
    if (!receipt)
        return false;
    const auto listed = receipt->files.find(adapter.filename);
    const auto commit = receipt->commits.find(adapter.repositoryID);
    return listed != receipt->files.end() && listed->second == adapter.expectedBytes &&
           commit != receipt->commits.end() && commit->second == adapter.revision &&
           receipt->checksum(adapter.filename) == adapter.sha256;
}

bool QwenImageLibrary::extraReceiptMatches(const QwenImageFile &file) const
{
    // The size is tested first, so the receipt is not read for a file that is missing or
    // incomplete.
    if (!isComplete(file))
        return false;
    // The receipt itself is required: for a row without a digest, "no receipt" and "no digest"
    // would otherwise agree, and a file of the right size would count as installed unchecked.
    const auto receipt = readQwenInstallReceipt(extraReceiptPath(file));
    return receipt && receipt->checksum(file.filename) == file.sha256;
}

// Called once a matching receipt has been ruled out, so even a file of full size becomes partial
// here.
QwenDownloadState QwenImageLibrary::stateFromDisk(std::int64_t bytes) const
{
    return bytes < 1 ? QwenDownloadState::notDownloaded() : QwenDownloadState::partial(bytes);
}

// Rebuilds the states from disk without disturbing what a running job owns. File states and free
// space are settled on return; the engine's status may follow later, because refreshEngine()
// probes in the background.
void QwenImageLibrary::refresh()
{
    std::map<QwenImageVariant, QwenDownloadState> variants;
    for (QwenImageVariant variant : allQwenImageVariants) {
        const QwenDownloadState old = state(variant);
        // A variant is partial only with bytes of its own: the encoder and autoencoder another
        // variant left do not make a never-started variant one to "Resume".
        const QwenDownloadState found = variantReceiptMatches(variant) ? QwenDownloadState::installed()
                                        : ownBytesOnDisk(variant) < 1  ? QwenDownloadState::notDownloaded()
                                                                       : stateFromDisk(bytesOnDisk(variant));
        // A running download keeps its progress, and a failure keeps its sentence until the
        // variant turns out to be installed. Otherwise a refresh would wipe the message before it
        // is read.
        if (old.is(QwenDownloadState::Kind::downloading) ||
            (old.is(QwenDownloadState::Kind::failed) && !found.is(QwenDownloadState::Kind::installed)))
            variants[variant] = old;
        else
            variants[variant] = found;
    }
    setVariantStates(std::move(variants));

    setMmprojInstalled(isComplete(catalogue().mmprojFile()));

    // Here only a running download is kept; a failed state gives way to what the disk shows.
    if (!m_turboState.is(QwenDownloadState::Kind::downloading))
        setTurboState(turboReceiptMatches()
                          ? QwenDownloadState::installed()
                          : stateFromDisk(fileSize(localPath(catalogue().turboAdapterFile()))));

    // Starts from the present map, so an entry for a file that extraFiles() does not list survives
    // the refresh.
    std::map<QString, QwenDownloadState> extras = m_extraStates;
    for (const QwenImageFile &file : extraFiles()) {
        const QwenDownloadState old = extraState(file);
        if (old.is(QwenDownloadState::Kind::downloading))
            continue;
        // A matching receipt overrides an earlier failure; without one the failure stays and the
        // size on disk is not consulted.
        if (extraReceiptMatches(file))
            extras[file.filename] = QwenDownloadState::installed();
        else if (!old.is(QwenDownloadState::Kind::failed))
            extras[file.filename] = stateFromDisk(fileSize(localPath(file)));
    }
    setExtraStates(std::move(extras));

    setAvailableSpaceGB(currentAvailableSpaceGB());
    refreshEngine();
    // Reads back the raw value that recordRenderVerification() stored.
    setVerifiedVariant(
        qwenImageVariantFromRawValue(m_options.settings->string(renderVerificationKey).toStdString()));
}

// Measures anew instead of using the last figure, which may be old, and publishes it. The
// decision, the failure sentence and the displayed space then rest on the same number.
bool QwenImageLibrary::measureSpaceFor(std::int64_t need)
{
    setAvailableSpaceGB(currentAvailableSpaceGB());
    return holds(m_availableSpaceGB, need);
}

// An incomplete file counts with its full expected size, whatever part of it is already there.
// With files of 10 and 4 GB, the second complete, 10 GB is missing before headroom is added.
std::int64_t QwenImageLibrary::requiredFreeBytes(QwenImageVariant variant, bool includingProjector) const
{
    std::int64_t missing = 0;
    for (const QwenImageFile &file : catalogue().files(variant))
        if (!isComplete(file))
            missing += file.expectedBytes;
    if (includingProjector && !m_mmprojInstalled)
        missing += catalogue().mmprojFile().expectedBytes;
    return withHeadroom(missing);
}

// Fetches the variant's incomplete files and writes one receipt for the whole variant. The call is
// ignored while any download or deletion is under way, since both work on the same files. With
// nothing left to fetch it still starts the job, whose last step writes the receipt.
void QwenImageLibrary::download(QwenImageVariant variant, bool includingProjector)
{
    if (state(variant).is(QwenDownloadState::Kind::downloading) || m_isDownloading || m_deletions > 0)
        return;
    const std::int64_t need = requiredFreeBytes(variant, includingProjector);
    if (!measureSpaceFor(need)) {
        setVariantState(variant,
                        QwenDownloadState::failed(insufficientSpaceSentence(need, m_availableSpaceGB)));
        return;
    }

    const QwenImageFile &projector = catalogue().mmprojFile();
    Transfer transfer;
    for (const QwenImageFile &file : catalogue().files(variant))
        if (!isComplete(file))
            transfer.pending.push_back(file);
    const bool fetchesProjector = includingProjector && !m_mmprojInstalled;
    if (fetchesProjector)
        transfer.pending.push_back(projector);
    // The total covers complete files too, so a resumed download does not start at zero. With
    // files of 10 and 4, a requested projector of 1 and just the 10 missing, total is 15 and
    // present is 15 - 10 = 5.
    transfer.total = catalogue().totalBytes(variant) + (includingProjector ? projector.expectedBytes : 0);
    transfer.present = transfer.total;
    for (const QwenImageFile &file : transfer.pending)
        transfer.present -= file.expectedBytes;

    // Lists all the variant's files, fetched now or earlier, because variantReceiptMatches() looks
    // for each of them. The projector is added only when this download brings it.
    std::map<QString, std::int64_t> files;
    for (const QwenImageFile &file : catalogue().files(variant))
        files[file.filename] = file.expectedBytes;
    if (fetchesProjector)
        files[projector.filename] = projector.expectedBytes;
    // The receipt keeps the commits of earlier downloads for the repositories not fetched now.
    const auto previous = readQwenInstallReceipt(receiptPath(variant));
    // The captured commits are a copy that the step updates, hence `mutable`.
    transfer.complete = [path = receiptPath(variant), files, variant,
                         commits = previous ? previous->commits : std::map<QString, QString>{}](
                            const std::map<QString, QString> &reported) mutable -> Status<QwenFailure> {
        // A commit reported by this download replaces the older one for the same repository; the
        // others stay.
        for (const auto &[repository, commit] : reported)
            commits[repository] = commit;
        const QwenInstallReceipt receipt{QString::fromLatin1(rawValue(variant)), files, commits,
                                         floorToSecond(std::chrono::system_clock::now()), std::nullopt};
        const auto written = writeQwenInstallReceipt(path, receipt, ReceiptLayout::pretty);
        if (!written.hasValue())
            return unexpected(QwenFailure{QwenSystemError{written.error()}});
        return Ok{};
    };

    // Guards the division: a total of 0 counts as finished.
    const double fraction = transfer.total > 0
                                ? static_cast<double>(transfer.present) / static_cast<double>(transfer.total)
                                : 1.0;
    // The state must be "downloading" before the job starts, because applyProgress() drops reports
    // for an item in any other state.
    setVariantState(variant,
                    QwenDownloadState::downloading(
                        fraction, transfer.pending.empty() ? QString() : transfer.pending[0].filename,
                        transfer.present, transfer.total));
    start(Item{ItemKind::variant, variant, {}}, std::move(transfer));
}

void QwenImageLibrary::downloadTurboAdapter()
{
    if (m_isDownloading || m_deletions > 0 || m_turboState.is(QwenDownloadState::Kind::installed))
        return;
    const QwenImageFile &adapter = catalogue().turboAdapterFile();
    // The space is measured even though a failure below shows fixed text: its 1.6 GB does not
    // follow the adapter's size in the catalogue, so the two have to be changed together.
    setAvailableSpaceGB(currentAvailableSpaceGB());
    // Compared without dropping the fraction of the measured space.
    if (m_availableSpaceGB * bytesPerGiB < static_cast<double>(adapter.expectedBytes + minimumHeadroom)) {
        setTurboState(QwenDownloadState::failed(QCoreApplication::translate(
            "vm::QwenImageLibrary", "Turbo needs about 1.6 GB free, including download "
                                    "headroom.")));
        return;
    }

    // `present` stays 0, since the adapter is the only row and is fetched whatever its size on
    // disk.
    Transfer transfer;
    transfer.pending = {adapter};
    transfer.total = adapter.expectedBytes;
    transfer.complete = [path = turboReceiptPath(), adapter](const std::map<QString, QString> &) {
        return writeOptionalReceipt(path, turboReceiptVariant, adapter);
    };
    setTurboState(QwenDownloadState::downloading(0, adapter.filename, 0, adapter.expectedBytes));
    start(Item{ItemKind::turboAdapter, {}, {}}, std::move(transfer));
}

// Fetches one extra file together with the companions it needs that are not complete. Progress and
// failure of the whole transfer are shown under `file`, and the receipt covers `file` alone.
void QwenImageLibrary::downloadExtra(const QwenImageFile &file, const std::vector<QwenImageFile> &companions)
{
    Transfer transfer;
    std::vector<QwenImageFile> candidates{file};
    candidates.insert(candidates.end(), companions.begin(), companions.end());
    for (const QwenImageFile &candidate : candidates)
        if (!isComplete(candidate))
            transfer.pending.push_back(candidate);
    // Tested after the pending list is built because it depends on it: an installed file still
    // goes on when one of its companions is missing.
    if (m_isDownloading || m_deletions > 0 ||
        (extraState(file).is(QwenDownloadState::Kind::installed) && transfer.pending.empty()))
        return;

    std::int64_t pendingBytes = 0;
    for (const QwenImageFile &row : transfer.pending)
        pendingBytes += row.expectedBytes;
    // At least 1, so that a transfer with nothing pending does not have a total of 0 as the
    // divisor of its progress.
    transfer.total = pendingBytes < 2 ? 1 : pendingBytes;
    const std::int64_t need = withHeadroom(transfer.total);
    if (!measureSpaceFor(need)) {
        setExtraState(file.filename,
                      QwenDownloadState::failed(insufficientSpaceSentence(need, m_availableSpaceGB)));
        return;
    }

    // Decided now, before the job runs: afterwards a fetched file and one that was there all along
    // look the same by size.
    const bool fileIsPending =
        std::find(transfer.pending.begin(), transfer.pending.end(), file) != transfer.pending.end();
    transfer.complete =
        [path = extraReceiptPath(file), local = localPath(file), file, fileIsPending,
         verify = m_options.verifyFile](const std::map<QString, QString> &) -> Status<QwenFailure> {
        // A file that was already complete gets a receipt only after its digest is checked anew.
        if (!fileIsPending) {
            const auto verified = verify(local, file.expectedBytes, file.sha256);
            if (!verified.hasValue())
                return unexpected(verified.error());
        }
        return writeOptionalReceipt(path, QStringLiteral("extra-") + file.filename, file);
    };
    // Names the first row to be fetched, which may be a companion; with none pending it names the
    // file being checked.
    setExtraState(
        file.filename,
        QwenDownloadState::downloading(
            0, transfer.pending.empty() ? file.filename : transfer.pending[0].filename, 0, transfer.total));
    start(Item{ItemKind::extra, {}, file.filename}, std::move(transfer));
}

// Writes the receipt for a single file, used for the turbo adapter and the extras. It records the
// catalogue's revision, which turboReceiptMatches() compares, and not the commit reported by the
// hub.
Status<QwenFailure> QwenImageLibrary::writeOptionalReceipt(const QString &path, const QString &variant,
                                                           const QwenImageFile &file)
{
    QwenInstallReceipt receipt{variant,
                               {{file.filename, file.expectedBytes}},
                               {{file.repositoryID, file.revision}},
                               floorToSecond(std::chrono::system_clock::now()),
                               std::nullopt};
    // A row without a digest gets a receipt without a checksum. extraReceiptMatches() then
    // compares two empty values and accepts it, provided the receipt exists.
    if (file.sha256)
        receipt.checksums = std::map<QString, QString>{{file.filename, *file.sha256}};
    const auto written = writeQwenInstallReceipt(path, receipt, ReceiptLayout::compact);
    if (!written.hasValue())
        return unexpected(QwenFailure{QwenSystemError{written.error()}});
    return Ok{};
}

// Runs the transfer on its own thread. The caller must have checked m_isDownloading and set the
// item's state; from here until finish() no other download or deletion is accepted.
void QwenImageLibrary::start(const Item &item, Transfer transfer)
{
    setIsDownloading(true);
    std::shared_ptr<QwenWeightFetcher> fetcher = m_options.makeFetcher();
    // The same fetcher is kept here and in the job, so cancelDownload() can reach it while the job
    // is using it.
    m_downloader = fetcher;
    runOnOwnThread([fetcher, bridge = m_bridge, item, folder = modelFolder(),
                    transfer = std::move(transfer)]() mutable {
        // Wrapped in a lambda so that success and each failure leave by one path and finish() is
        // posted in either case. The receipt step runs only after the rows were fetched without an
        // error.
        const auto run = [&]() -> Status<QwenFailure> {
            const auto reported =
                fetchRows(*fetcher, folder, transfer.pending, transfer.present,
                          [bridge, item, total = transfer.total](const QwenImageFile &row, std::int64_t base,
                                                                 std::int64_t written) {
                              // The file name is copied because `row` is a reference handed to the
                              // callback, while the posted function may run after the callback has
                              // returned.
                              bridge->post([=, filename = row.filename](QwenImageLibrary &library) {
                                  library.applyProgress(item, base, total, filename, written);
                              });
                          });
            if (!reported.hasValue())
                return unexpected(reported.error());
            return transfer.complete(*reported);
        };
        const Status<QwenFailure> result = run();
        bridge->post([item, result](QwenImageLibrary &library) { library.finish(item, result); });
    });
}

// `base` is what was done before the current row and `written` the bytes of that row: 5 and 3 of a
// total of 15 show as 8 of 15.
void QwenImageLibrary::applyProgress(const Item &item, std::int64_t base, std::int64_t total,
                                     const QString &filename, std::int64_t written)
{
    // A report that arrives once the item has left the downloading state is dropped, so it cannot
    // bring a finished download back to life.
    if (!itemState(item).is(QwenDownloadState::Kind::downloading))
        return;
    setItemState(item, QwenDownloadState::downloading(downloadFraction(base + written, total), filename,
                                                      base + written, total));
}

void QwenImageLibrary::finish(const Item &item, const Status<QwenFailure> &result)
{
    // Clears the downloading state first, because refresh() leaves an item in that state untouched
    // and would not look at the disk.
    setItemState(item, QwenDownloadState::notDownloaded());
    refresh();
    // Set after refresh(), so the failure replaces the state derived from disk. A cancelled task
    // is not shown as a failure: the item keeps what the disk gives, such as partial.
    if (!result.hasValue() && !isTaskCancelled(result.error()))
        setItemState(item, QwenDownloadState::failed(sentence(result.error())));
    m_downloader.reset();
    setIsDownloading(false);
}

// Only asks the fetcher to stop. The item stays "downloading" and m_isDownloading stays true until
// the job ends and finish() runs.
void QwenImageLibrary::cancelDownload()
{
    if (m_downloader)
        m_downloader->cancel();
}

// Removes the variant's files except those another installed item needs, then its receipt. The
// future carries the first step's result to the caller; while a download runs it is returned
// ready, with a refusal.
QFuture<Status<QwenFailure>> QwenImageLibrary::deleteVariant(QwenImageVariant variant)
{
    if (m_isDownloading)
        return QtFuture::makeReadyFuture(Status<QwenFailure>(unexpected(busyDeleteFailure())));

    const auto contains = [](const std::vector<QwenImageFile> &files, const QwenImageFile &file) {
        return std::find(files.begin(), files.end(), file) != files.end();
    };
    std::vector<QString> paths;
    for (const QwenImageFile &file : catalogue().files(variant)) {
        bool needed = false;
        // A file stays when another variant that is installed lists it; one that is merely partial
        // does not hold it back.
        for (QwenImageVariant other : allQwenImageVariants)
            if (other != variant && state(other).is(QwenDownloadState::Kind::installed) &&
                contains(catalogue().files(other), file))
                needed = true;
        // This loop includes `variant` itself: an installed turbo file of the same variant also
        // relies on the text encoder and autoencoder, so these must outlive the ordinary weights.
        for (QwenImageVariant other : allQwenImageVariants) {
            const QwenImageFile turbo = catalogue().qwenTurboFile(other);
            if (extraState(turbo).is(QwenDownloadState::Kind::installed) &&
                contains({turbo, catalogue().textEncoderFile(other), catalogue().vaeFile()}, file))
                needed = true;
        }
        if (needed)
            continue;
        // The downloader's partial bytes and resume data go too: no figure counts them, and
        // they can be gigabytes.
        paths.insert(paths.end(),
                     {localPath(file), QwenFileDownloader::resumeDataPath(modelFolder(), file.filename),
                      QwenFileDownloader::partialDataPath(modelFolder(), file.filename)});
    }
    // A counter and not a flag, because deletions may overlap; downloads are refused until the
    // last one has reported back.
    ++m_deletions;
    const QFuture<Status<QwenFailure>> removed =
        runOnOwnThread([paths = std::move(paths), receipt = receiptPath(variant)] {
            // The receipt goes last and only when the files went without an error. If all files
            // are kept for other items, removing it is what makes the variant no longer installed.
            auto result = removeAllPresent(paths);
            if (result.hasValue())
                QFile::remove(receipt);
            return result;
        });
    return continueOn(removed, this, [this](const Status<QwenFailure> &result) {
        --m_deletions;
        // Also after a failure: the screen must not keep showing files that are already gone.
        refresh();
        return result;
    });
}

// Removes the file with its own receipt and partial data. Companions fetched along with it stay,
// since other items may use them.
QFuture<Status<QwenFailure>> QwenImageLibrary::deleteExtra(const QwenImageFile &file)
{
    if (m_isDownloading)
        return QtFuture::makeReadyFuture(Status<QwenFailure>(unexpected(busyDeleteFailure())));
    ++m_deletions;
    // The downloader's partial bytes go with its resume data: one is useless without the other.
    const QFuture<Status<QwenFailure>> removed = runOnOwnThread(
        [paths = std::vector<QString>{localPath(file), extraReceiptPath(file),
                                      QwenFileDownloader::resumeDataPath(modelFolder(), file.filename),
                                      QwenFileDownloader::partialDataPath(modelFolder(), file.filename)}] {
            return removeAllPresent(paths);
        });
    return continueOn(removed, this, [this, filename = file.filename](const Status<QwenFailure> &result) {
        --m_deletions;
        // Clears a failed state explicitly, because refresh() keeps failures of extras and the old
        // message would remain after the deletion.
        if (result.hasValue())
            setExtraState(filename, QwenDownloadState::notDownloaded());
        refresh();
        return result;
    });
}

// The turbo file must have its receipt, while the encoder and autoencoder are checked by size
// alone, as the extra's receipt does not list them.
bool QwenImageLibrary::isQwenTurboInstalled(QwenImageVariant variant) const
{
    return extraState(catalogue().qwenTurboFile(variant)).is(QwenDownloadState::Kind::installed) &&
           isComplete(catalogue().textEncoderFile(variant)) && isComplete(catalogue().vaeFile());
}

// Asks the installed worker in the background what it can do. An install in progress is left
// alone, since it sets the status itself when it ends.
void QwenImageLibrary::refreshEngine()
{
    if (m_engineStatus.is(QwenEngineStatus::Kind::installing))
        return;
    // Numbers this check. A later check or an install raises the counter, and a result carrying an
    // older number is thrown away.
    const std::uint64_t generation = ++m_probeGeneration;
    const QString installed = installedEngine();
    if (!isExecutableFile(installed)) {
        setEngineSupportsTurbo(false);
        // Only "ready" turns into "missing"; a failed status stays, so the reason an install did
        // not work remains visible.
        if (m_engineStatus.is(QwenEngineStatus::Kind::ready))
            setEngineStatus(QwenEngineStatus::missing());
        return;
    }
    // The shipped worker is probed only until its commit is known; later checks skip that second
    // run.
    const bool learnShippedCommit = !m_bundledEngineCommit && m_options.bundledEngine;
    runOnOwnThread([probe = m_options.probe, installed, shipped = m_options.bundledEngine.value_or(QString()),
                    learnShippedCommit, bridge = m_bridge, generation] {
        // The probe may take up to its time limit, which is why it runs on this thread and not on
        // the library's.
        const EngineProbe outcome = probe(installed);
        std::optional<QString> shippedCommit;
        if (learnShippedCommit && isExecutableFile(shipped))
            shippedCommit = engineCommit(probe(shipped).help);
        bridge->post([=](QwenImageLibrary &library) {
            // A newer engine check or an install has taken over meanwhile.
            if (generation != library.m_probeGeneration ||
                library.m_engineStatus.is(QwenEngineStatus::Kind::installing))
                return;
            if (shippedCommit)
                library.setBundledEngineCommit(shippedCommit);
            library.setEngineSupportsTurbo(engineCapabilities(outcome.help));
            // A failed probe comes first, then a worker that ran but lacks the needed
            // capabilities. Only one that passes both is ready, with "bundled" standing in when
            // its help names no commit.
            if (outcome.failure)
                library.setEngineStatus(QwenEngineStatus::failed(*outcome.failure));
            else if (engineCapabilities(outcome.help))
                library.setEngineStatus(
                    QwenEngineStatus::ready(engineCommit(outcome.help).value_or(QStringLiteral("bundled"))));
            else
                library.setEngineStatus(QwenEngineStatus::failed(QCoreApplication::translate(
                    "vm::QwenImageLibrary",
                    "This engine has not been verified for Qwen 2.1. Install the engine again from an "
                    "sd-cli that supports Qwen Image 2.1.")));
        });
    });
}

// Copies a worker into the engines folder and reports the outcome through the engine status. Calls
// during a running install are ignored.
void QwenImageLibrary::installEngine()
{
    if (m_engineStatus.is(QwenEngineStatus::Kind::installing))
        return;
    // Makes the result of an engine check already under way outdated, so it cannot overwrite the
    // status of this install.
    ++m_probeGeneration;
    setEngineStatus(QwenEngineStatus::installing(0));
    // With findsWorker set the search is repeated on each call, so a worker the user has put on
    // PATH since the last try is found if the program's environment covers it.
    const QString worker =
        m_options.findsWorker ? defaultBundledEngine() : m_options.bundledEngine.value_or(QString());
    if (worker.isEmpty() || !isExecutableFile(worker)) {
        // Nothing is installed and nothing was found: say where the program looked, not that
        // an engine is incompatible.
        setEngineStatus(QwenEngineStatus::failed(workerNotFound(QProcessEnvironment::systemEnvironment(),
                                                                QCoreApplication::applicationDirPath())));
        return;
    }
    runOnOwnThread([from = worker, to = installedEngine(), probe = m_options.probe, bridge = m_bridge] {
        const Expected<QString, QwenFailure> installed = installWorker(from, to, probe);
        bridge->post([installed](QwenImageLibrary &library) {
            if (!installed.hasValue()) {
                // An earlier installed worker is still in place at this point, because
                // installWorker() replaces it only as its last step.
                library.setEngineStatus(QwenEngineStatus::failed(sentence(installed.error())));
                return;
            }
            library.setEngineSupportsTurbo(engineCapabilities(*installed));
            library.setEngineStatus(
                QwenEngineStatus::ready(engineCommit(*installed).value_or(QStringLiteral("bundled"))));
            // The copied worker takes up space, so the displayed figure is measured again.
            library.setAvailableSpaceGB(library.currentAvailableSpaceGB());
        });
    });
}

// Copies the worker under a temporary name, probes that copy and renames it over the target; any
// failure before the rename leaves the target untouched. It runs off the library's thread and
// works from its arguments alone. On success it returns the help text, from which the caller reads
// commit and capabilities without a second probe.
Expected<QString, QwenFailure>
QwenImageLibrary::installWorker(const QString &from, const QString &to,
                                const std::function<EngineProbe(const QString &)> &probe)
{
    const QString folder = QFileInfo(to).absolutePath();
    if (const auto made = makeFolder(folder); !made.hasValue())
        return unexpected(made.error());
    // Placed in the target's own folder because rename() works only within one file system; the
    // UUID keeps it apart from other staging files.
    const QString staging = folder + QStringLiteral("/.sd-cli-") + newUuidString();
    // Declared before the copy starts, so each early return below removes whatever the copy left
    // behind.
    const RemoveOnExit cleanup(staging);

    QFile source(from);
    if (!source.copy(staging))
        return unexpected(QwenFailure{QwenSystemError{
            QCoreApplication::translate("vm::QwenImageLibrary", "The worker could not be copied: %1")
                .arg(source.errorString())}});
    // The copy takes over the source's permissions; this gives it a fixed mode, writable by its
    // owner and executable by everyone, before it is run.
    if (::chmod(QFile::encodeName(staging).constData(), 0755) != 0)
        return unexpected(QwenFailure{QwenSystemError{
            QCoreApplication::translate("vm::QwenImageLibrary", "The worker could not be made executable: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno)))}});

    // Probes the staged copy and not the source, so the file that was tested is the very one put
    // in place.
    const EngineProbe outcome = probe(staging);
    if (outcome.failure)
        return unexpected(QwenFailure{QwenImageEngineError::engineIncompatible(*outcome.failure)});
    if (!engineCapabilities(outcome.help))
        return unexpected(QwenFailure{QwenImageEngineError::engineIncompatible(QCoreApplication::translate(
            "vm::QwenImageLibrary",
            "This sd-cli lacks Qwen 2.1 support. Build sd-cli from a stable-diffusion.cpp "
            "that supports Qwen Image 2.1, then install the engine again."))});

    // One rename replaces the installed worker, so it is never missing or half-written.
    if (std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(to).constData()) != 0)
        return unexpected(QwenFailure{QwenSystemError{
            QCoreApplication::translate("vm::QwenImageLibrary", "The worker could not be put in place: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno)))}});
    return outcome.help;
}

// Remembers the variant across restarts: refresh() reads this key back. sync() asks for the value
// to be written now instead of at some later time.
void QwenImageLibrary::recordRenderVerification(QwenImageVariant variant)
{
    setVerifiedVariant(variant);
    m_options.settings->setValue(renderVerificationKey, QString::fromLatin1(rawValue(variant)));
    m_options.settings->sync();
}

QwenDownloadState QwenImageLibrary::itemState(const Item &item) const
{
    switch (item.kind) {
    case ItemKind::variant:
        return state(item.variant);
    case ItemKind::turboAdapter:
        return m_turboState;
    case ItemKind::extra: {
        const auto found = m_extraStates.find(item.extraFilename);
        return found == m_extraStates.end() ? QwenDownloadState::notDownloaded() : found->second;
    }
    }
    // Reached only for a kind outside the enumerators, as each case above returns.
    return {};
}

void QwenImageLibrary::setItemState(const Item &item, const QwenDownloadState &state)
{
    switch (item.kind) {
    case ItemKind::variant:
        setVariantState(item.variant, state);
        break;
    case ItemKind::turboAdapter:
        setTurboState(state);
        break;
    case ItemKind::extra:
        setExtraState(item.extraFilename, state);
        break;
    }
}

// The pattern of the setters below: an equal value returns early, so refresh() can call them
// freely without waking listeners, and the member is assigned before the signal, so a handler
// reads the new value.
void QwenImageLibrary::setVariantStates(std::map<QwenImageVariant, QwenDownloadState> states)
{
    if (states == m_variantStates)
        return;
    m_variantStates = std::move(states);
    emit variantStatesChanged();
}

// Changes a copy and passes it on, which leaves the comparison and the signal to
// setVariantStates(). Editing the member directly would make the two maps equal and suppress the
// signal.
void QwenImageLibrary::setVariantState(QwenImageVariant variant, const QwenDownloadState &state)
{
    auto states = m_variantStates;
    states[variant] = state;
    setVariantStates(std::move(states));
}

void QwenImageLibrary::setEngineStatus(const QwenEngineStatus &status)
{
    if (status == m_engineStatus)
        return;
    m_engineStatus = status;
    emit engineStatusChanged();
}

void QwenImageLibrary::setEngineSupportsTurbo(bool supported)
{
    if (supported == m_engineSupportsTurbo)
        return;
    m_engineSupportsTurbo = supported;
    emit engineSupportsTurboChanged();
}

void QwenImageLibrary::setMmprojInstalled(bool installed)
{
    if (installed == m_mmprojInstalled)
        return;
    m_mmprojInstalled = installed;
    emit mmprojInstalledChanged();
}

void QwenImageLibrary::setTurboState(const QwenDownloadState &state)
{
    if (state == m_turboState)
        return;
    m_turboState = state;
    emit turboStateChanged();
}

void QwenImageLibrary::setIsDownloading(bool downloading)
{
    if (downloading == m_isDownloading)
        return;
    m_isDownloading = downloading;
    emit isDownloadingChanged();
}

// An exact comparison of doubles: even a tiny change in free space is signalled.
void QwenImageLibrary::setAvailableSpaceGB(double gigabytes)
{
    if (gigabytes == m_availableSpaceGB)
        return;
    m_availableSpaceGB = gigabytes;
    emit availableSpaceGBChanged();
}

void QwenImageLibrary::setVerifiedVariant(std::optional<QwenImageVariant> variant)
{
    if (variant == m_verifiedVariant)
        return;
    m_verifiedVariant = variant;
    emit verifiedVariantChanged();
}

void QwenImageLibrary::setExtraStates(std::map<QString, QwenDownloadState> states)
{
    if (states == m_extraStates)
        return;
    m_extraStates = std::move(states);
    emit extraStatesChanged();
}

// Works on a copy for the same reason as setVariantState().
void QwenImageLibrary::setExtraState(const QString &filename, const QwenDownloadState &state)
{
    auto states = m_extraStates;
    states[filename] = state;
    setExtraStates(std::move(states));
}

// Once a commit is set, refreshEngine() no longer probes the shipped worker.
void QwenImageLibrary::setBundledEngineCommit(std::optional<QString> commit)
{
    if (commit == m_bundledEngineCommit)
        return;
    m_bundledEngineCommit = std::move(commit);
    emit bundledEngineCommitChanged();
}

} // namespace vm

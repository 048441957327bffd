/*
 * Keeps the download state of each Fast DiT model in step with the files on disk. refresh()
 * derives the states from file sizes and receipts; download() and deleteModel() do their file work
 * on other threads and come back to refresh() when it ends. Worker threads do not touch the
 * members: they get copies of what they need, and a download reports through the bridge to
 * applyProgress() and finish(). The download flag and the count of running deletes keep downloads
 * and deletes from overlapping.
 */
#include "workers/fast/FastImageLibrary.h"

#include "platform/Async.h"
#include "platform/Json.h"
#include "platform/MainThreadRelay.h"
#include "platform/Observable.h"
#include "platform/Paths.h"
#include "workers/qwen/QwenFileDownloader.h"
#include "workers/qwen/QwenImageLibrary.h"
#include "workers/qwen/QwenLibrarySupport.h"

#include <QFile>

#include <algorithm>
#include <vector>

namespace vm {

using namespace weightlib;

// Carries calls from the download thread to the library. The worker shares ownership of it, so it
// may outlive the library, which detaches itself on destruction.
struct FastImageLibrary::Bridge : MainThreadRelay<FastImageLibrary> {
    using MainThreadRelay::MainThreadRelay;
};

FastImageLibrary::FastImageLibrary() : FastImageLibrary(Options{})
{
}

FastImageLibrary::FastImageLibrary(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_bridge(std::make_shared<Bridge>(this))
{
    // The gaps in the options are filled before refresh(), which already needs the folder and the
    // free space provider.
    if (m_options.applicationSupport.isEmpty())
        m_options.applicationSupport = Paths::fromEnvironment().applicationSupport;
    if (!m_options.freeSpace)
        m_options.freeSpace = std::make_shared<VolumeFreeSpaceProvider>();
    if (!m_options.makeFetcher)
        m_options.makeFetcher = [base = m_options.hubBase] { return makeHubWeightFetcher(base); };
    refresh();
    // Connected after the first refresh(), so the initial states do not emit changed().
    forwardPropertyNotifications(this);
}

FastImageLibrary::~FastImageLibrary()
{
    // The bridge lets go of the library before the transfer is told to stop, because the worker
    // still posts its result after a cancel.
    m_bridge->detach();
    if (m_downloader)
        m_downloader->cancel();
}

QString FastImageLibrary::modelFolder() const
{
    return m_options.applicationSupport + QStringLiteral("/Models/FastImage");
}

QString FastImageLibrary::localPath(const QwenImageFile &file) const
{
    return modelFolder() + u'/' + file.filename;
}

QString FastImageLibrary::receiptPath(FastImageModel model) const
{
    return modelFolder() + QStringLiteral("/.receipt-") + QString::fromLatin1(rawValue(model)) +
           QStringLiteral(".json");
}

QwenDownloadState FastImageLibrary::state(FastImageModel model) const
{
    const auto found = m_states.find(model);
    return found == m_states.end() ? QwenDownloadState::notDownloaded() : found->second;
}

double FastImageLibrary::currentAvailableSpaceGB() const
{
    // The volume that will hold the weights, which need not be the home folder's.
    return freeSpaceGB(*m_options.freeSpace, modelFolder());
}

bool FastImageLibrary::isComplete(const QwenImageFile &file) const
{
    return QwenImageLibrary::fileSize(localPath(file)) == file.expectedBytes;
}

bool FastImageLibrary::isInstalledOnDisk(FastImageModel model) const
{
    // Sizes alone are not enough: a full set without a receipt is not installed. The receipt must
    // also list the catalogue's present sizes, so a row whose size changes in the catalogue makes
    // the model count as not installed until it is downloaded again.
    const std::vector<QwenImageFile> files = catalogue().files(model);
    if (!std::all_of(files.begin(), files.end(), [&](const QwenImageFile &file) { return isComplete(file); }))
        return false;
    const auto receipt = readQwenInstallReceipt(receiptPath(model));
    if (!receipt)
        return false;
    return std::all_of(files.begin(), files.end(), [&](const QwenImageFile &file) {
        const auto listed = receipt->files.find(file.filename);
        return listed != receipt->files.end() && listed->second == file.expectedBytes;
    });
}

bool FastImageLibrary::isShared(const QwenImageFile &file, FastImageModel model) const
{
    for (FastImageModel other : allFastImageModels) {
        if (other == model)
            continue;
        // Whole catalogue rows are compared, not just names, whereas deleteModel() goes by file
        // name.
        const std::vector<QwenImageFile> files = catalogue().files(other);
        if (std::find(files.begin(), files.end(), file) != files.end())
            return true;
    }
    return false;
}

void FastImageLibrary::refresh()
{
    std::map<FastImageModel, QwenDownloadState> states;
    for (FastImageModel model : allFastImageModels) {
        const QwenDownloadState old = state(model);
        // A running download keeps its state. Judged by the disk it would turn partial, and
        // applyProgress() would then drop the reports still to come.
        if (old.is(QwenDownloadState::Kind::downloading)) {
            states[model] = old;
            continue;
        }
        if (isInstalledOnDisk(model)) {
            states[model] = QwenDownloadState::installed();
            continue;
        }
        // A failure message survives a refresh until the files prove installed or a new download
        // replaces it.
        if (old.is(QwenDownloadState::Kind::failed)) {
            states[model] = old;
            continue;
        }
        // A model is partial only with bytes of its own: the shared text encoder alone, left by
        // the other model, does not make a never-started model one to "Resume".
        std::int64_t bytes = 0;
        std::int64_t own = 0;
        for (const QwenImageFile &file : catalogue().files(model)) {
            const std::int64_t size = QwenImageLibrary::fileSize(localPath(file));
            bytes += size;
            if (!isShared(file, model))
                own += size;
        }
        // With 4 bytes of its own and a shared file of 100, a model is partial(104); with the
        // shared file alone it is notDownloaded.
        states[model] = own < 1 ? QwenDownloadState::notDownloaded() : QwenDownloadState::partial(bytes);
    }
    setStates(std::move(states));
    setAvailableSpaceGB(currentAvailableSpaceGB());
}

std::int64_t FastImageLibrary::requiredFreeBytes(FastImageModel model) const
{
    std::int64_t missing = 0;
    for (const QwenImageFile &file : catalogue().files(model))
        if (!isComplete(file))
            missing += file.expectedBytes;
    return withHeadroom(missing);
}

std::int64_t FastImageLibrary::requiredFreeGB(FastImageModel model) const
{
    // For example, 8,000,000,000 missing bytes need 9,000,000,000 free, which is 8.38 units of
    // 2^30 and is given as 9.
    return gigabytesRoundedUp(requiredFreeBytes(model));
}

QwenInstallReceipt FastImageLibrary::receiptFor(FastImageModel model) const
{
    // Sizes, revisions and digests come from the catalogue: every file was checked against its
    // row when it was fetched, whatever commit the hub reported.
    QwenInstallReceipt receipt;
    receipt.variant = QString::fromLatin1(rawValue(model));
    std::map<QString, QString> checksums;
    for (const QwenImageFile &file : catalogue().files(model)) {
        receipt.files[file.filename] = file.expectedBytes;
        // Rows from one repository share a single entry, so the last row's revision stands for
        // them all.
        receipt.commits[file.repositoryID] = file.revision;
        if (file.sha256)
            checksums[file.filename] = *file.sha256;
    }
    receipt.checksums = std::move(checksums);
    return receipt;
}

void FastImageLibrary::download(FastImageModel model)
{
    // The flag also covers a download of the other model. A running delete blocks the start
    // because it could remove files that are counted as present below.
    if (m_isDownloading || m_deletions > 0 || state(model).is(QwenDownloadState::Kind::downloading))
        return;

    // Measured anew, since the stored figure dates from the last refresh and other programs use
    // the volume too.
    setAvailableSpaceGB(currentAvailableSpaceGB());
    const std::int64_t need = requiredFreeBytes(model);
    if (!holds(m_availableSpaceGB, need)) {
        setState(model, QwenDownloadState::failed(insufficientSpaceSentence(need, m_availableSpaceGB)));
        return;
    }

    std::vector<QwenImageFile> pending;
    for (const QwenImageFile &file : catalogue().files(model))
        if (!isComplete(file))
            pending.push_back(file);
    const std::int64_t total = catalogue().totalBytes(model);
    // Whole files only: with a total of 10 and pending files of 3 and 2, present is 5 and the bar
    // starts at 0.5.
    std::int64_t present = total;
    for (const QwenImageFile &file : pending)
        present -= file.expectedBytes;

    const double fraction = total > 0 ? static_cast<double>(present) / static_cast<double>(total) : 1.0;
    // Nothing may be pending when only the receipt is missing or out of date. The download then
    // starts with an empty file name and still runs, to write the receipt.
    setState(model, QwenDownloadState::downloading(
                        fraction, pending.empty() ? QString() : pending.front().filename, present, total));
    setIsDownloading(true);
    std::shared_ptr<QwenWeightFetcher> fetcher = m_options.makeFetcher();
    // Kept so that cancelDownload() and the destructor can reach the transfer while the worker
    // uses it; finish() lets it go.
    m_downloader = fetcher;

    // Paths, rows and the receipt are copied here, on the GUI thread, so the worker needs nothing
    // from the library. The lambda is mutable because the install time is filled in at the end.
    runOnOwnThread([fetcher, bridge = m_bridge, model, folder = modelFolder(), pending = std::move(pending),
                    present, total, receiptFile = receiptPath(model), receipt = receiptFor(model)]() mutable {
        const auto run = [&]() -> Status<QwenFailure> {
            const auto fetched = fetchRows(
                *fetcher, folder, pending, present,
                [bridge, model, total](const QwenImageFile &row, std::int64_t base, std::int64_t written) {
                    // The name is copied because this call runs later, when the row it refers to
                    // may be gone.
                    bridge->post([=, filename = row.filename](FastImageLibrary &library) {
                        library.applyProgress(model, base, total, filename, written);
                    });
                });
            if (!fetched.hasValue())
                return unexpected(fetched.error());
            // The receipt comes last, after the rows are fetched, so a failed or cancelled fetch
            // writes none.
            receipt.installedAt = floorToSecond(std::chrono::system_clock::now());
            const auto written = writeQwenInstallReceipt(receiptFile, receipt, ReceiptLayout::pretty);
            if (!written.hasValue())
                return unexpected(QwenFailure{QwenSystemError{written.error()}});
            return Ok{};
        };
        const Status<QwenFailure> result = run();
        // Success, failure and cancel all end in finish(), which is what clears the download flag.
        bridge->post([model, result](FastImageLibrary &library) { library.finish(model, result); });
    });
}

void FastImageLibrary::applyProgress(FastImageModel model, std::int64_t base, std::int64_t total,
                                     const QString &filename, std::int64_t written)
{
    // A report that arrives after the download has ended (cancel, failure, install) is stale.
    if (!state(model).is(QwenDownloadState::Kind::downloading))
        return;
    setState(model, QwenDownloadState::downloading(downloadFraction(base + written, total), filename,
                                                   base + written, total));
}

void FastImageLibrary::finish(FastImageModel model, const Status<QwenFailure> &result)
{
    // refresh() skips a model that is downloading, so the state must leave that case first.
    setState(model, QwenDownloadState::notDownloaded());
    refresh();
    // Set after refresh(), which judges by the disk. A cancel is not an error to show: the model
    // stays as refresh() found it.
    if (!result.hasValue() && !isTaskCancelled(result.error()))
        setState(model, QwenDownloadState::failed(message(result.error())));
    m_downloader.reset();
    // Cleared last, so observers of the flag find the final state already in place.
    setIsDownloading(false);
}

void FastImageLibrary::cancelDownload()
{
    if (m_downloader)
        m_downloader->cancel();
}

QFuture<Status<QwenFailure>> FastImageLibrary::deleteModel(FastImageModel model)
{
    // The user confirmed a delete: say why nothing happened rather than return silently.
    if (m_isDownloading)
        return QtFuture::makeReadyFuture(Status<QwenFailure>(unexpected(busyDeleteRefusal())));

    // Only installed models protect their files. The shared text encoder stays while the other
    // model is installed, but goes when that one is merely partial.
    std::vector<QString> kept;
    for (FastImageModel other : allFastImageModels) {
        if (other == model || !state(other).is(QwenDownloadState::Kind::installed))
            continue;
        for (const QwenImageFile &file : catalogue().files(other))
            kept.push_back(file.filename);
    }
    std::vector<QString> filenames;
    for (const QwenImageFile &file : catalogue().files(model))
        if (std::find(kept.begin(), kept.end(), file.filename) == kept.end())
            filenames.push_back(file.filename);

    // A count and not a flag, because a second delete may start before the first has ended.
    ++m_deletions;
    const QFuture<Status<QwenFailure>> removed =
        runOnOwnThread([receipt = receiptPath(model), folder = modelFolder(),
                        filenames = std::move(filenames)]() -> Status<QwenFailure> {
            // The receipt goes first: if a later removal fails, the model no longer passes as
            // installed. The first failure ends the loop and leaves the remaining files.
            QFile::remove(receipt);
            for (const QString &filename : filenames) {
                if (auto gone = removeIfPresent(folder + QLatin1Char('/') + filename); !gone.hasValue())
                    return gone;
                QwenFileDownloader::removeResumeData(folder, filename);
            }
            return Ok{};
        });
    return continueOn(removed, this, [this](const Status<QwenFailure> &result) {
        // Lowered on failure too, otherwise no download could start again.
        --m_deletions;
        // Also after a failure: the receipt is gone, so the states show what is left.
        refresh();
        return result;
    });
}

void FastImageLibrary::setStates(std::map<FastImageModel, QwenDownloadState> states)
{
    if (states == m_states)
        return;
    m_states = std::move(states);
    emit statesChanged();
}

void FastImageLibrary::setState(FastImageModel model, const QwenDownloadState &state)
{
    // Changes a copy and hands it to setStates(), so that the comparison and the signal stay in
    // one place.
    auto states = m_states;
    states[model] = state;
    setStates(std::move(states));
}

void FastImageLibrary::setIsDownloading(bool downloading)
{
    if (downloading == m_isDownloading)
        return;
    m_isDownloading = downloading;
    emit isDownloadingChanged();
}

void FastImageLibrary::setAvailableSpaceGB(double gigabytes)
{
    if (gigabytes == m_availableSpaceGB)
        return;
    m_availableSpaceGB = gigabytes;
    emit availableSpaceGBChanged();
}

} // namespace vm

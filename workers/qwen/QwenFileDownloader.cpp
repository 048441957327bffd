/*
 * Fetches one model file over HTTP into a partial file beside its destination, verifies it and
 * renames it into place. download() admits one call at a time and hands it to a Session: run()
 * opens or resumes the partial file, Transfer feeds headers and body to the receiver's callbacks,
 * and the end goes to place() on success or to failed() on an error. The offset, the entity tag
 * and the partial file must agree throughout, because together they become the resume data from
 * which a later call continues. Cancelling goes through one stop source that the running transfer
 * watches.
 */
#include "workers/qwen/QwenFileDownloader.h"
#include <QCoreApplication>

#include "platform/Json.h"
#include "platform/RegularFile.h"
#include "platform/Transfer.h"
#include "platform/Uuid.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace vm {

namespace {

using Result = Expected<std::optional<QString>, QwenFailure>;

// Shortest time between two progress reports that are not forced.
constexpr auto progressInterval = std::chrono::milliseconds(100);
QString alreadyRunning()
{
    return QCoreApplication::translate("vm::QwenFileDownloader", "A download is already running.");
}

QString noHttpResponse()
{
    return QCoreApplication::translate("vm::QwenFileDownloader",
                                       "The server did not return an HTTP response.");
}

QString timedOut()
{
    return QCoreApplication::translate("vm::QwenFileDownloader", "The request timed out.");
}

QString systemErrorText(int number)
{
    return QString::fromLocal8Bit(std::strerror(number));
}

QwenFailure downloadFailed(const QString &detail)
{
    return QwenImageEngineError::downloadFailed(detail);
}

// The message the user reads after "<file name>: " for an HTTP status outside 200–299.
QString statusMessage(int status)
{
    switch (status) {
    case 401:
    case 403:
        return QCoreApplication::translate("vm::QwenFileDownloader",
                                           "access denied (HTTP %1) — open the model card and check access")
            .arg(status);
    case 404:
        return QCoreApplication::translate(
            "vm::QwenFileDownloader",
            "the model file was not found (HTTP 404). Report this repository change.");
    case 429:
        return QCoreApplication::translate(
            "vm::QwenFileDownloader", "the server is rate limiting downloads. Wait a few minutes and retry.");
    // Refused and excessive redirects are worded here as well, because failed() sends them through
    // this function.
    default:
        return QCoreApplication::translate("vm::QwenFileDownloader",
                                           "the model server returned HTTP %1. Try again later.")
            .arg(status);
    }
}

// Transfer errors in the words users know from their system's downloads; Qt's own texts name
// internals ("Error transferring … - server replied: …") and are the fallback.
QString transferErrorText(const TransferFailure &failure)
{
    switch (failure.network) {
    case QNetworkReply::RemoteHostClosedError:
        return QCoreApplication::translate("vm::QwenFileDownloader", "The network connection was lost.");
    case QNetworkReply::ConnectionRefusedError:
        return QCoreApplication::translate("vm::QwenFileDownloader", "Could not connect to the server.");
    case QNetworkReply::HostNotFoundError:
        return QCoreApplication::translate("vm::QwenFileDownloader",
                                           "A server with the specified hostname could not be found.");
    case QNetworkReply::TimeoutError:
        return timedOut();
    case QNetworkReply::SslHandshakeFailedError:
        return QCoreApplication::translate(
            "vm::QwenFileDownloader",
            "An SSL error has occurred and a secure connection to the server cannot be made.");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QCoreApplication::translate("vm::QwenFileDownloader",
                                           "The Internet connection appears to be offline.");
    default:
        return failure.detail;
    }
}

// What ".resume-<filename>" holds: the partial bytes are the first `offset` bytes of the file at
// `url` whose entity tag was `etag`.
struct ResumeData {
    // In fully encoded form, as openPartial() compares it with the URL it is about to fetch.
    QString url;
    QByteArray etag;
    qint64 offset = 0;
};

std::optional<ResumeData> readResumeData(const QString &path)
{
    // Another program or a crash may have left anything under the name: a FIFO must not block
    // the download (or its cancel), a device must not flood it.
    const auto bytes = readRegularFile(path, 64 * 1024);
    if (!bytes)
        return std::nullopt;
    const auto json = parseJson(*bytes);
    if (!json || !json->is_object())
        return std::nullopt;
    // All three values must be present with the right type. Their meaning, such as the range of
    // the offset, is checked by openPartial().
    const auto url = json->find("url");
    const auto etag = json->find("etag");
    const auto offset = json->find("offset");
    if (url == json->end() || !url->is_string() || etag == json->end() || !etag->is_string() ||
        offset == json->end() || !offset->is_number_integer())
        return std::nullopt;
    return ResumeData{QString::fromStdString(url->get<std::string>()),
                      QByteArray::fromStdString(etag->get<std::string>()), offset->get<qint64>()};
}

void writeResumeData(const QString &path, const ResumeData &data)
{
    // The result is dropped on purpose: without this file openPartial() starts from zero, so a
    // failed write costs a new fetch but no wrong bytes.
    const Json json = {
        {"url", data.url.toStdString()}, {"etag", data.etag.toStdString()}, {"offset", data.offset}};
    (void)writeFileAtomically(path, QByteArray::fromStdString(compactJson(json)));
}

} // namespace

// One download() call: the partial file, its resume data and the transfer that fills them.
class QwenFileDownloader::Session {
public:
    Session(const Options &options, const QwenImageFile &file, const QString &destination,
            ProgressHandler onProgress, std::stop_token stop)
        : m_limits(options.limits), m_stop(std::move(stop)), m_onProgress(std::move(onProgress)),
          m_destination(destination), m_name(QFileInfo(destination).fileName()),
          m_expectedBytes(file.expectedBytes), m_expectedSHA256(file.sha256)
    {
        const QUrl hubBase = options.hubBase.isEmpty() ? QwenImageFile::hubBaseAddress() : options.hubBase;
        m_url = file.downloadURL(hubBase);
        // Resume data and partial file live in the destination's own folder, so the final renames
        // stay within one directory. They are named after the catalogue's file name, which lets
        // the static removeResumeData() find them without a Session.
        const QString folder = QFileInfo(destination).absolutePath();
        m_resumePath = resumeDataPath(folder, file.filename);
        m_partialPath = partialDataPath(folder, file.filename);
    }

    Result run()
    {
        if (!isHttpUrl(m_url))
            return unexpected(downloadFailed(noHttpResponse()));
        const QString folder = QFileInfo(m_destination).absolutePath();
        if (!QDir().mkpath(folder) || !openPartial()) {
            // When the folder exists, opening the partial file is what failed and the file knows
            // why; otherwise the folder itself could not be made.
            const QString reason =
                QFileInfo(folder).isDir()
                    ? m_partial.errorString()
                    : QCoreApplication::translate("vm::QwenFileDownloader", "its folder cannot be made");
            removeResumeData();
            return unexpected(QwenFailure(QwenSystemError{
                QCoreApplication::translate("vm::QwenFileDownloader", "“%1” could not be written: %2")
                    .arg(QFileInfo(m_partialPath).fileName(), reason)}));
        }

        TransferLimits limits;
        limits.inactivity = m_limits.inactivity;
        limits.overall = m_limits.overall;
        Transfer transfer(limits, m_stop);
        std::optional<QByteArray> finalEtag;
        TransferReceiver receiver;
        // Runs for redirects as well as for the final response, so headers from several servers
        // pass through here.
        receiver.onResponse = [&](const TransferResponse &response) {
            // Only the hub's own origin may supply the digest headers; a mirror must not vouch for
            // the bytes it serves.
            if (sameOrigin(response.url, m_url))
                m_hub.collect(response);
            // The final response's commit; a hub that redirects to a mirror names it on the redirect.
            if (isRedirectStatus(response.status) || (response.status >= 200 && response.status <= 299)) {
                // An empty header leaves the earlier value alone, so a commit named on the
                // redirect survives a mirror that names none.
                if (const QByteArray value = response.header("X-Repo-Commit").trimmed(); !value.isEmpty())
                    m_commit = QString::fromLatin1(value);
                // Overwritten by each such response, so the tag that remains is the one of the
                // server that sends the body, not the redirect's.
                finalEtag = strongEtag(response.header("ETag"));
            }
            return true;
        };
        receiver.onBodyStart = [&](qint64 offset) {
            // The whole file instead of the rest: the remote file changed, or the server does not
            // do ranges. Either way the body starts at byte 0.
            if (offset == 0 && m_offset > 0)
                restartFromZero();
            // Taken over only once the body starts. Until then m_etag still describes the bytes
            // saved earlier, and a transfer that fails before its body must store those with their
            // own tag.
            m_etag = finalEtag;
            return true;
        };
        receiver.onBytes = [&](QByteArrayView chunk) { return receive(chunk); };

        std::optional<TransferResume> resume;
        // Without a tag the server could not tell whether the file has changed, so a rest is asked
        // for only when both values are known.
        if (m_offset > 0 && m_etag)
            resume = TransferResume{m_offset, *m_etag};
        auto transferred = transfer.get(m_url, receiver, resume);
        m_partial.flush();
        if (!transferred)
            return failed(transferred.error());
        return place();
    }

private:
    // Continues from resume data that describes the partial bytes of this very URL; anything else
    // starts an empty partial file.
    bool openPartial()
    {
        m_partial.setFileName(m_partialPath);
        const auto saved = readResumeData(m_resumePath);
        const QFileInfo partialInfo(m_partialPath);
        // The saved offset must lie strictly inside the file, and the partial file must hold at
        // least that many bytes. A regular file is required and a symlink refused, since the open
        // below would write to its target.
        if (saved && saved->url == m_url.toString(QUrl::FullyEncoded) && !saved->etag.isEmpty() &&
            saved->offset > 0 && saved->offset < m_expectedBytes && partialInfo.isFile() &&
            !partialInfo.isSymLink() && partialInfo.size() >= saved->offset) {
            // Bytes beyond the offset are cut off because the resume data does not cover them:
            // with an offset of 1000 and a partial file of 1500 bytes, writing goes on at 1000.
            if (m_partial.open(QIODevice::ReadWrite) && m_partial.resize(saved->offset) &&
                m_partial.seek(saved->offset)) {
                m_offset = saved->offset;
                m_etag = saved->etag;
                return true;
            }
            m_partial.close();
        }
        // Reached when nothing could be continued, including a failed open, resize or seek above;
        // both leftovers go before the new start.
        QFile::remove(m_resumePath);
        QFile::remove(m_partialPath); // never write through a symlink left in its place
        // NewOnly makes the open fail if something has taken the name again since the removal.
        return m_partial.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::NewOnly);
    }

    bool receive(QByteArrayView chunk)
    {
        // Checked before writing: with 100 bytes expected and 90 present, a chunk of 20 is refused
        // whole.
        if (m_offset + chunk.size() > m_expectedBytes) {
            // Longer than the catalogue's size can never verify; stop before it fills the disk.
            report(m_expectedBytes, true);
            // Returning false only tells the transfer to stop; the reason waits here for failed().
            m_stoppedBy = QwenFailure(QwenImageEngineError::modelCorrupted(m_name));
            return false;
        }
        if (m_partial.write(chunk.constData(), chunk.size()) != chunk.size()) {
            m_stoppedBy = QwenFailure(QwenSystemError{
                QCoreApplication::translate("vm::QwenFileDownloader", "“%1” could not be written: %2")
                    .arg(QFileInfo(m_partialPath).fileName(), m_partial.errorString())});
            return false;
        }
        // Advanced only after a complete write, so the offset never counts bytes the file did not
        // take.
        m_offset += chunk.size();
        // The last byte forces a report, which the interval could otherwise swallow.
        report(m_offset, m_offset == m_expectedBytes);
        return true;
    }

    // Words a transfer that ended early, keeping the partial bytes only where a later download
    // can continue them.
    Result failed(const TransferFailure &failure)
    {
        using Kind = TransferFailure::Kind;
        const QString prefix = m_name + QStringLiteral(": ");
        switch (failure.kind) {
        // The bytes were too many or could not be written, so there is nothing worth continuing.
        case Kind::stoppedByReceiver:
            removeResumeData();
            return unexpected(m_stoppedBy.value_or(QwenFailure(QwenTaskCancelled{})));
        case Kind::cancelled:
            // The user may resume later, so the bytes are kept if the server gave them a tag.
            keepOrRemoveResumeData();
            return unexpected(QwenFailure(QwenTaskCancelled{}));
        case Kind::timedOut:
            keepOrRemoveResumeData();
            return unexpected(downloadFailed(prefix + timedOut()));
        case Kind::network:
            keepOrRemoveResumeData();
            // Qt can report an aborted request as a network error; it counts as a cancel, so no
            // error is shown for it.
            if (failure.network == QNetworkReply::OperationCanceledError)
                return unexpected(QwenFailure(QwenTaskCancelled{}));
            return unexpected(downloadFailed(prefix + transferErrorText(failure)));
        case Kind::noHttpResponse:
            keepOrRemoveResumeData();
            return unexpected(downloadFailed(prefix + noHttpResponse()));
        // The server refused this request, so the next download starts afresh instead of repeating
        // the same resume.
        case Kind::httpStatus:
        case Kind::redirectRefused:
        case Kind::tooManyRedirects:
            removeResumeData();
            return unexpected(downloadFailed(prefix + statusMessage(failure.status)));
        case Kind::unexpectedRange:
            removeResumeData();
            return unexpected(downloadFailed(
                prefix + QCoreApplication::translate("vm::QwenFileDownloader",
                                                     "the model server sent a part of the file that was "
                                                     "not asked for. Try again later.")));
        // A body of the wrong length does not match the catalogue, so it is reported as a
        // corrupted model and discarded.
        case Kind::lengthMismatch:
            removeResumeData();
            return unexpected(QwenFailure(QwenImageEngineError::modelCorrupted(m_name)));
        }
        // Reached only by a kind the switch does not name; it has no case for unknown values, and
        // the transfer's own text serves.
        removeResumeData();
        return unexpected(downloadFailed(prefix + failure.detail));
    }

    void restartFromZero()
    {
        // The old resume data goes first, since its offset and tag no longer describe the bytes
        // about to be written.
        QFile::remove(m_resumePath);
        m_partial.resize(0);
        m_partial.seek(0);
        m_offset = 0;
        // Back to "nothing reported", so the drop to a low figure is shown at once and not held
        // back by the interval.
        m_lastReported = -1;
    }

    void report(qint64 bytes, bool force)
    {
        // A figure already reported is skipped even when forced, so the final call in place() does
        // not repeat the one from receive().
        if (!m_onProgress || bytes == m_lastReported)
            return;
        // The first report passes without waiting, because the clock has not been started before
        // it.
        if (!force && m_lastReported >= 0 && !m_progressClock.hasExpired(progressInterval.count()))
            return;
        m_lastReported = bytes;
        m_progressClock.start();
        m_onProgress(std::min<qint64>(bytes, m_expectedBytes));
    }

    // The partial bytes can be continued only when the server named the version they belong to.
    void keepOrRemoveResumeData()
    {
        // Only flushed bytes may be promised to a later download: an offset beyond what reached
        // the file would fail the size check in openPartial().
        const bool flushed = m_partial.isOpen() && m_partial.flush();
        m_partial.close();
        if (flushed && m_etag && m_offset > 0)
            writeResumeData(m_resumePath, {m_url.toString(QUrl::FullyEncoded), *m_etag, m_offset});
        else
            removeResumeData();
    }

    void removeResumeData()
    {
        // Closed before the removal, so no buffered bytes are written once the names are gone.
        m_partial.close();
        QFile::remove(m_resumePath);
        QFile::remove(m_partialPath);
    }

    // Verifies the complete partial file, then moves it to a staging name and renames that onto
    // the destination, so no unchecked file ever stands under the destination's name.
    Result place()
    {
        report(m_offset, true);
        // Forces the bytes to the disk before the renames; otherwise a crash could leave the final
        // name on a file whose content was never stored.
        if (!m_partial.flush() || ::fsync(m_partial.handle()) != 0) {
            // Saved at once, because the removals that follow may overwrite errno.
            const int error = errno;
            removeResumeData();
            return unexpected(QwenFailure(QwenSystemError{
                QCoreApplication::translate("vm::QwenFileDownloader", "“%1” could not be written: %2")
                    .arg(m_name, systemErrorText(error))}));
        }
        m_partial.close();

        // The catalogue's digest wins, and the hub's header only fills in when the row has none.
        // With neither, the size is the whole check.
        const std::optional<QString> digest = m_expectedSHA256 ? m_expectedSHA256 : m_hub.sha256();
        if (auto verified = verifyDownloadedFile(m_partialPath, m_expectedBytes, digest); !verified) {
            // The check names the file it read, which is the ".partial-" one, so a corruption
            // error is made again with the name the user knows.
            const auto *engine = engineError(verified.error());
            removeResumeData();
            if (engine && engine->kind == QwenImageEngineError::Kind::modelCorrupted)
                return unexpected(QwenFailure(QwenImageEngineError::modelCorrupted(m_name)));
            return unexpected(verified.error());
        }

        const QString staging = QDir(QFileInfo(m_destination).absolutePath())
                                    .filePath(QStringLiteral(".download-") + newUuidString());
        // Two steps, partial to staging and staging to destination. rename() replaces an existing
        // destination in one step, so readers see either the old file or the complete new one.
        for (const auto &[from, to] :
             {std::pair{m_partialPath, staging}, std::pair{staging, m_destination}}) {
            if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
                continue;
            // A rename that fails ends the transfer: the staged copy and the resume data go with it.
            const int error = errno != 0 ? errno : EIO;
            QFile::remove(staging);
            removeResumeData();
            return unexpected(QwenFailure(
                QwenSystemError{QCoreApplication::translate("vm::QwenFileDownloader",
                                                            "“%1” could not be moved into place: %2")
                                    .arg(m_name, systemErrorText(error))}));
        }
        // The partial file has been renamed by now, so this mainly removes a ".resume-" file left
        // from an earlier attempt.
        removeResumeData();
        // Stays nullopt when no response named a commit; the download still counts as a success.
        return m_commit;
    }

    Limits m_limits;
    std::stop_token m_stop;
    ProgressHandler m_onProgress;
    // Restarted at each report, so it measures the time since the last one.
    QElapsedTimer m_progressClock;

    QUrl m_url;
    QString m_destination;
    QString m_name; // the destination's file name, as errors name it
    QString m_resumePath;
    QString m_partialPath;
    qint64 m_expectedBytes = 0;
    std::optional<QString> m_expectedSHA256;
    HubDigestHeaders m_hub; // the hub's own SHA-256 of an LFS file, when it names one
    std::optional<QString> m_commit;
    std::optional<QwenFailure> m_stoppedBy; // why the body was refused

    QFile m_partial;
    qint64 m_offset = 0; // bytes in the partial file
    // Version tag of the bytes in the partial file. Without one they cannot be continued and are
    // removed when the transfer ends early.
    std::optional<QByteArray> m_etag;
    // Bytes last reported; -1 before the first report, so that 0 bytes can be reported too.
    qint64 m_lastReported = -1;
};

QwenFileDownloader::QwenFileDownloader() : QwenFileDownloader(Options{})
{
}

QwenFileDownloader::QwenFileDownloader(Options options) : m_options(std::move(options))
{
}

QwenFileDownloader::~QwenFileDownloader() = default;

Expected<std::optional<QString>, QwenFailure> QwenFileDownloader::download(const QwenImageFile &file,
                                                                           const QString &destination,
                                                                           ProgressHandler onProgress,
                                                                           std::stop_token stop)
{
    // Registered first, so that a stop requested already arrives before the start and nothing
    // is requested.
    std::stop_callback onStop(stop, [this] { cancel(); });
    // A stop request cannot be withdrawn, so once cancelled this object refuses later downloads as
    // well; a new attempt needs a new downloader.
    if (m_cancel.stop_requested())
        return unexpected(QwenFailure(QwenTaskCancelled{}));
    // exchange() tests and sets in one step, so of two simultaneous calls only one goes on. The
    // loser must not clear the flag, which belongs to the other.
    if (m_running.exchange(true))
        return unexpected(downloadFailed(alreadyRunning()));
    // The session watches the downloader's own token. The callback above feeds the caller's stop
    // into it, so cancel() and the caller's token both end the transfer.
    Result result = Session(m_options, file, destination, std::move(onProgress), m_cancel.get_token()).run();
    m_running.store(false);
    return result;
}

void QwenFileDownloader::cancel()
{
    // May be called from another thread while download() blocks; it only asks, and download()
    // returns once the transfer has noticed.
    m_cancel.request_stop();
}

Status<QwenFailure> QwenFileDownloader::verifyDownloadedFile(const QString &path, std::int64_t expectedBytes,
                                                             const std::optional<QString> &expectedSHA256)
{
    const QString name = QFileInfo(path).fileName();
    struct stat facts {};
    if (::stat(QFile::encodeName(path).constData(), &facts) != 0)
        return unexpected(QwenFailure(QwenSystemError{
            QCoreApplication::translate("vm::QwenFileDownloader", "“%1” could not be read: %2")
                .arg(name, systemErrorText(errno))}));
    // The cheap test comes first, so a file of the wrong size is refused without reading and
    // hashing all of it.
    if (std::int64_t(facts.st_size) != expectedBytes)
        return unexpected(QwenFailure(QwenImageEngineError::modelCorrupted(name)));
    // With no digest to compare, a matching size is accepted.
    if (!expectedSHA256)
        return Ok{};

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unexpected(QwenFailure(QwenSystemError{
            QCoreApplication::translate("vm::QwenFileDownloader", "“%1” could not be read: %2")
                .arg(name, file.errorString())}));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hashDescriptor(file.handle(), hash))
        return unexpected(QwenFailure(QwenSystemError{
            QCoreApplication::translate("vm::QwenFileDownloader", "“%1” could not be read: %2")
                .arg(name, systemErrorText(errno))}));
    // toHex() gives lowercase digits and the comparison is exact, so the expected digest must be
    // lowercase too.
    const QString digest = QString::fromLatin1(hash.result().toHex());
    if (digest != *expectedSHA256)
        return unexpected(QwenFailure(QwenImageEngineError::modelCorrupted(name)));
    return Ok{};
}

QString QwenFileDownloader::resumeDataPath(const QString &folder, const QString &filename)
{
    return QDir(folder).filePath(QStringLiteral(".resume-") + filename);
}

QString QwenFileDownloader::partialDataPath(const QString &folder, const QString &filename)
{
    return QDir(folder).filePath(QStringLiteral(".partial-") + filename);
}

void QwenFileDownloader::removeResumeData(const QString &folder, const QString &filename)
{
    // Names that do not exist are passed over: QFile::remove() just returns false, so this can be
    // called for files that were never partly fetched.
    QFile::remove(resumeDataPath(folder, filename));
    QFile::remove(partialDataPath(folder, filename));
}

} // namespace vm

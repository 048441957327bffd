#include "workers/qwen/QwenFileDownloader.h"

#include "platform/Json.h"
#include "platform/Uuid.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>

#include <sys/stat.h>
#include <unistd.h>

namespace vm {

namespace {

using Result = Expected<std::optional<QString>, QwenFailure>;

constexpr qint64 hashChunkBytes = qint64(4) << 20;
constexpr int maximumRedirects = 10;
constexpr auto progressInterval = std::chrono::milliseconds(100);
const QString alreadyRunning = QStringLiteral("A download is already running.");
const QString noHttpResponse = QStringLiteral("The server did not return an HTTP response.");
const QString timedOut = QStringLiteral("The request timed out.");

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
        return QStringLiteral("access denied (HTTP %1) — open the model card and check access").arg(status);
    case 404:
        return QStringLiteral("the model file was not found (HTTP 404). Report this repository change.");
    case 429:
        return QStringLiteral("the server is rate limiting downloads. Wait a few minutes and retry.");
    default:
        return QStringLiteral("the model server returned HTTP %1. Try again later.").arg(status);
    }
}

// Transfer errors in the words users know from their system's downloads; Qt's own texts name
// internals ("Error transferring … - server replied: …") and are the fallback.
QString transferErrorText(const QNetworkReply &reply)
{
    switch (reply.error()) {
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("The network connection was lost.");
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Could not connect to the server.");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("A server with the specified hostname could not be found.");
    case QNetworkReply::TimeoutError:
        return timedOut;
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral(
            "An SSL error has occurred and a secure connection to the server cannot be made.");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("The Internet connection appears to be offline.");
    default:
        return reply.errorString();
    }
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int defaultPort(const QUrl &url)
{
    return url.scheme() == u"https" ? 443 : 80;
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort(a)) == b.port(defaultPort(b));
}

bool isHttpUrl(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty() && (url.scheme() == u"https" || url.scheme() == u"http");
}

// A strong entity tag, as If-Range requires; weak ("W/…") or malformed tags cannot resume.
std::optional<QByteArray> strongEtag(const QNetworkReply &reply)
{
    const QByteArray tag = reply.rawHeader("ETag").trimmed();
    if (tag.size() < 2 || !tag.startsWith('"') || !tag.endsWith('"'))
        return std::nullopt;
    return tag;
}

// The SHA-256 a hub names in an LFS file's ETag ("<64 hex>"), lower case.
std::optional<QString> sha256FromEtag(const QByteArray &header)
{
    QString text = QString::fromLatin1(header).trimmed();
    if (text.startsWith(u"W/"))
        text = text.mid(2);
    if (text.size() >= 2 && text.startsWith(u'"') && text.endsWith(u'"'))
        text = text.mid(1, text.size() - 2);
    if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        }))
        return std::nullopt;
    return text.toLower();
}

// The first byte of "Content-Range: bytes <first>-<last>/<total>".
std::optional<qint64> contentRangeStart(const QNetworkReply &reply)
{
    const QByteArray header = reply.rawHeader("Content-Range").trimmed();
    if (!header.startsWith("bytes "))
        return std::nullopt;
    const QByteArray span = header.mid(6);
    const qsizetype dash = span.indexOf('-');
    if (dash <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 first = span.left(dash).toLongLong(&ok);
    if (!ok || first < 0)
        return std::nullopt;
    return first;
}

// What ".resume-<filename>" holds: the partial bytes are the first `offset` bytes of the file at
// `url` whose entity tag was `etag`.
struct ResumeData {
    QString url;
    QByteArray etag;
    qint64 offset = 0;
};

std::optional<ResumeData> readResumeData(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto json = parseJson(file.read(64 * 1024));
    if (!json || !json->is_object())
        return std::nullopt;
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
    const Json json = {
        {"url", data.url.toStdString()}, {"etag", data.etag.toStdString()}, {"offset", data.offset}};
    (void)writeFileAtomically(path, QByteArray::fromStdString(compactJson(json)));
}

} // namespace

// Everything of one downloader that changes lives here, on the downloader's own thread.
class QwenFileDownloader::Worker : public QObject {
public:
    struct Job {
        QwenImageFile file;
        QString destination;
        ProgressHandler onProgress;
        std::shared_ptr<std::promise<Result>> promise;
    };

    Worker(const Options &options) : m_limits(options.limits), m_hubBase(options.hubBase)
    {
        if (m_hubBase.isEmpty())
            m_hubBase = QwenImageFile::hubBaseAddress();
        // Children move to the downloader's thread with the worker.
        m_partial.setParent(this);
        for (QTimer *timer : {&m_overallTimer, &m_inactivityTimer}) {
            timer->setParent(this);
            timer->setSingleShot(true);
        }
        connect(&m_overallTimer, &QTimer::timeout, this, &Worker::timeOut);
        connect(&m_inactivityTimer, &QTimer::timeout, this, &Worker::timeOut);
    }

    void start(Job job)
    {
        if (m_cancelled) {
            job.promise->set_value(unexpected(QwenFailure(QwenTaskCancelled{})));
            return;
        }
        if (m_promise) {
            job.promise->set_value(unexpected(downloadFailed(alreadyRunning)));
            return;
        }
        m_promise = std::move(job.promise);
        m_onProgress = std::move(job.onProgress);
        m_destination = job.destination;
        m_name = QFileInfo(m_destination).fileName();
        const QString folder = QFileInfo(m_destination).absolutePath();
        m_resumePath = resumeDataPath(folder, job.file.filename);
        m_partialPath = partialDataPath(folder, job.file.filename);
        m_expectedBytes = job.file.expectedBytes;
        m_expectedSHA256 = job.file.sha256;
        m_url = job.file.downloadURL(m_hubBase);
        m_etag.reset();
        m_hubSHA256.reset();
        m_commit.reset();
        m_restarted = false;
        m_lastReported = -1;

        if (!isHttpUrl(m_url)) {
            finish(unexpected(downloadFailed(noHttpResponse)));
            return;
        }
        if (!QDir().mkpath(folder) || !openPartial()) {
            const QString reason = QFileInfo(folder).isDir() ? m_partial.errorString()
                                                             : QStringLiteral("its folder cannot be made");
            removeResumeData();
            finish(unexpected(
                QwenFailure(QwenSystemError{QStringLiteral("“%1” could not be written: %2")
                                                .arg(QFileInfo(m_partialPath).fileName(), reason)})));
            return;
        }
        m_session = new QNetworkAccessManager(this);
        if (m_limits.overall.count() < INT_MAX)
            m_overallTimer.start(m_limits.overall);
        send(m_url);
    }

    void cancel()
    {
        m_cancelled = true;
        if (!m_promise)
            return;
        dropReply();
        keepOrRemoveResumeData();
        finish(unexpected(QwenFailure(QwenTaskCancelled{})));
    }

private:
    // Continues from resume data that describes the partial bytes of this very URL; anything else
    // starts an empty partial file.
    bool openPartial()
    {
        m_partial.close();
        m_partial.setFileName(m_partialPath);
        m_offset = 0;
        const auto saved = readResumeData(m_resumePath);
        const QFileInfo partialInfo(m_partialPath);
        if (saved && saved->url == m_url.toString(QUrl::FullyEncoded) && !saved->etag.isEmpty() &&
            saved->offset > 0 && saved->offset < m_expectedBytes && partialInfo.isFile() &&
            !partialInfo.isSymLink() && partialInfo.size() >= saved->offset) {
            if (m_partial.open(QIODevice::ReadWrite) && m_partial.resize(saved->offset) &&
                m_partial.seek(saved->offset)) {
                m_offset = saved->offset;
                m_etag = saved->etag;
                return true;
            }
            m_partial.close();
        }
        QFile::remove(m_resumePath);
        QFile::remove(m_partialPath); // never write through a symlink left in its place
        return m_partial.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::NewOnly);
    }

    void send(const QUrl &url)
    {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        // Identity keeps Qt from inflating bodies: the bytes counted are the file's bytes.
        request.setRawHeader("Accept-Encoding", "identity");
        request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Vellumark"));
        m_requestedOffset = m_offset;
        if (m_offset > 0 && m_etag) {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(m_offset) + '-');
            request.setRawHeader("If-Range", *m_etag);
        }
        m_headersChecked = false;
        m_reply = m_session->get(request);
        QNetworkReply *reply = m_reply;
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { touch(); });
        connect(reply, &QNetworkReply::readyRead, this, [this, reply] { receive(reply); });
        connect(reply, &QNetworkReply::finished, this, [this, reply] { ended(reply); });
        touch();
    }

    void touch()
    {
        if (m_limits.inactivity.count() < INT_MAX)
            m_inactivityTimer.start(m_limits.inactivity);
    }

    // Stops listening to the current reply and lets it go; its later signals reach nothing.
    void dropReply()
    {
        if (!m_reply)
            return;
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        // Deleting a reply closes its connection. An abort() here could run inside the reply's
        // own signal, where Qt may still be setting its error.
        reply->deleteLater();
    }

    int statusOf(const QNetworkReply &reply) const
    {
        return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    // Judges the response head once. Returns false when the transfer was ended or sent again.
    bool checkHead(QNetworkReply &reply)
    {
        m_headersChecked = true;
        const int status = statusOf(reply);
        if (sameOrigin(reply.url(), m_url)) {
            if (!m_hubSHA256 && reply.hasRawHeader("X-Linked-Etag"))
                m_hubSHA256 = sha256FromEtag(reply.rawHeader("X-Linked-Etag"));
            if (!m_hubSHA256 && reply.hasRawHeader("ETag"))
                m_hubSHA256 = sha256FromEtag(reply.rawHeader("ETag"));
        }
        if (isRedirect(status)) {
            takeCommit(reply);
            return true;
        }
        if (status < 200 || status > 299) {
            dropReply();
            removeResumeData();
            finish(unexpected(downloadFailed(m_name + QStringLiteral(": ") + statusMessage(status))));
            return false;
        }
        takeCommit(reply);
        const auto etag = strongEtag(reply);

        if (status == 206) {
            if (contentRangeStart(reply) != m_requestedOffset || (m_requestedOffset > 0 && etag != m_etag)) {
                // Bytes from another place than where the partial file ends, or of another version
                // of the file: splicing them would make a file of the right size with the wrong
                // content.
                dropReply();
                restartFromZero();
                if (m_restarted) {
                    finish(unexpected(downloadFailed(
                        m_name + QStringLiteral(": the model server sent a part of the file that was "
                                                "not asked for. Try again later."))));
                    return false;
                }
                m_restarted = true;
                send(m_url);
                return false;
            }
        } else if (m_offset > 0) {
            // The whole file instead of the rest: the remote file changed, or the server does not
            // do ranges. Either way the body starts at byte 0.
            restartFromZero();
        }
        m_etag = etag;
        return true;
    }

    // The final response's commit; a hub that redirects to a mirror names it on the redirect.
    void takeCommit(const QNetworkReply &reply)
    {
        const QByteArray value = reply.rawHeader("X-Repo-Commit").trimmed();
        if (!value.isEmpty())
            m_commit = QString::fromLatin1(value);
    }

    void restartFromZero()
    {
        QFile::remove(m_resumePath);
        m_partial.resize(0);
        m_partial.seek(0);
        m_offset = 0;
        m_lastReported = -1;
    }

    void receive(QNetworkReply *reply)
    {
        if (reply != m_reply)
            return;
        touch();
        if (!m_headersChecked && statusOf(*reply) != 0 && !checkHead(*reply))
            return;
        if (!m_headersChecked || isRedirect(statusOf(*reply))) {
            reply->readAll();
            return;
        }
        while (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(hashChunkBytes);
            if (chunk.isEmpty())
                break;
            if (m_offset + chunk.size() > m_expectedBytes) {
                // Longer than the catalogue's size can never verify; stop before it fills the disk.
                report(m_expectedBytes, true);
                dropReply();
                removeResumeData();
                finish(unexpected(QwenFailure(QwenImageEngineError::modelCorrupted(m_name))));
                return;
            }
            if (m_partial.write(chunk) != chunk.size()) {
                const QString reason = m_partial.errorString();
                dropReply();
                removeResumeData();
                finish(unexpected(
                    QwenFailure(QwenSystemError{QStringLiteral("“%1” could not be written: %2")
                                                    .arg(QFileInfo(m_partialPath).fileName(), reason)})));
                return;
            }
            m_offset += chunk.size();
            report(m_offset, m_offset == m_expectedBytes);
        }
    }

    void report(qint64 bytes, bool force)
    {
        if (!m_onProgress || bytes == m_lastReported)
            return;
        if (!force && m_lastReported >= 0 && !m_progressClock.hasExpired(progressInterval.count()))
            return;
        m_lastReported = bytes;
        m_progressClock.start();
        m_onProgress(std::min<qint64>(bytes, m_expectedBytes));
    }

    void ended(QNetworkReply *reply)
    {
        if (reply != m_reply)
            return;
        receive(reply);
        if (reply != m_reply)
            return; // the head or the body ended the transfer, or it was sent again
        const int status = statusOf(*reply);
        if (isRedirect(status) && reply->error() == QNetworkReply::NoError) {
            follow(*reply, status);
            return;
        }
        if (reply->error() != QNetworkReply::NoError || status == 0) {
            const QString description = status == 0 && reply->error() == QNetworkReply::NoError
                                            ? noHttpResponse
                                            : transferErrorText(*reply);
            const bool cancelledBySystem = reply->error() == QNetworkReply::OperationCanceledError;
            dropReply();
            transferFailed(cancelledBySystem, m_name + QStringLiteral(": ") + description);
            return;
        }
        dropReply();
        place();
    }

    void follow(const QNetworkReply &reply, int status)
    {
        const QByteArray location = reply.rawHeader("Location");
        const QUrl target = reply.url().resolved(QUrl::fromEncoded(location));
        dropReply();
        if (location.isEmpty() || !isHttpUrl(target) || ++m_redirects > maximumRedirects) {
            removeResumeData();
            finish(unexpected(downloadFailed(m_name + QStringLiteral(": ") + statusMessage(status))));
            return;
        }
        send(target);
    }

    void timeOut()
    {
        if (!m_promise)
            return;
        dropReply();
        transferFailed(false, m_name + QStringLiteral(": ") + timedOut);
    }

    void transferFailed(bool cancelledBySystem, const QString &detail)
    {
        keepOrRemoveResumeData();
        if (m_cancelled || cancelledBySystem)
            finish(unexpected(QwenFailure(QwenTaskCancelled{})));
        else
            finish(unexpected(downloadFailed(detail)));
    }

    // The partial bytes can be continued only when the server named the version they belong to.
    void keepOrRemoveResumeData()
    {
        const bool flushed = m_partial.isOpen() && m_partial.flush();
        m_partial.close();
        if (flushed && m_etag && m_offset > 0)
            writeResumeData(m_resumePath, {m_url.toString(QUrl::FullyEncoded), *m_etag, m_offset});
        else
            removeResumeData();
    }

    void removeResumeData()
    {
        m_partial.close();
        QFile::remove(m_resumePath);
        QFile::remove(m_partialPath);
    }

    // Verifies the complete partial file, then moves it to a staging name and renames that onto
    // the destination, so no unchecked file ever stands under the destination's name.
    void place()
    {
        m_overallTimer.stop();
        m_inactivityTimer.stop();
        report(m_offset, true);
        if (!m_partial.flush() || ::fsync(m_partial.handle()) != 0) {
            const int error = errno;
            removeResumeData();
            finish(unexpected(QwenFailure(QwenSystemError{
                QStringLiteral("“%1” could not be written: %2").arg(m_name, systemErrorText(error))})));
            return;
        }
        m_partial.close();

        const std::optional<QString> digest = m_expectedSHA256 ? m_expectedSHA256 : m_hubSHA256;
        if (auto verified = verifyDownloadedFile(m_partialPath, m_expectedBytes, digest); !verified) {
            const auto *engine = engineError(verified.error());
            removeResumeData();
            if (engine && engine->kind == QwenImageEngineError::Kind::modelCorrupted)
                finish(unexpected(QwenFailure(QwenImageEngineError::modelCorrupted(m_name))));
            else
                finish(unexpected(verified.error()));
            return;
        }

        const QString staging = QDir(QFileInfo(m_destination).absolutePath())
                                    .filePath(QStringLiteral(".download-") + newUuidString());
        // A rename that fails ends the transfer: the staged copy and the resume data go with it.
        const auto moved = [&](const QString &from, const QString &to) {
            if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
                return true;
            const int error = errno != 0 ? errno : EIO;
            QFile::remove(staging);
            removeResumeData();
            finish(unexpected(
                QwenFailure(QwenSystemError{QStringLiteral("“%1” could not be moved into place: %2")
                                                .arg(m_name, systemErrorText(error))})));
            return false;
        };
        if (!moved(m_partialPath, staging) || !moved(staging, m_destination))
            return;
        removeResumeData();
        finish(m_commit);
    }

    // The single way a transfer ends: the waiting call gets its result exactly once.
    void finish(Result result)
    {
        auto promise = std::move(m_promise);
        m_promise.reset();
        m_onProgress = {};
        dropReply();
        m_partial.close();
        m_overallTimer.stop();
        m_inactivityTimer.stop();
        m_redirects = 0;
        if (m_session) {
            m_session->deleteLater();
            m_session = nullptr;
        }
        if (promise)
            promise->set_value(std::move(result));
    }

    Limits m_limits;
    QUrl m_hubBase;
    bool m_cancelled = false;

    std::shared_ptr<std::promise<Result>> m_promise;
    ProgressHandler m_onProgress;
    QNetworkAccessManager *m_session = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer m_overallTimer;
    QTimer m_inactivityTimer;
    QElapsedTimer m_progressClock;

    QUrl m_url;
    QString m_destination;
    QString m_name; // the destination's file name, as errors name it
    QString m_resumePath;
    QString m_partialPath;
    qint64 m_expectedBytes = 0;
    std::optional<QString> m_expectedSHA256;
    std::optional<QString> m_hubSHA256; // the hub's own SHA-256 of an LFS file, when it names one
    std::optional<QString> m_commit;

    QFile m_partial;
    qint64 m_offset = 0;          // bytes in the partial file
    qint64 m_requestedOffset = 0; // where the current request asked the body to start
    std::optional<QByteArray> m_etag;
    bool m_headersChecked = false;
    bool m_restarted = false;
    int m_redirects = 0;
    qint64 m_lastReported = -1;
};

QwenFileDownloader::QwenFileDownloader() : QwenFileDownloader(Options{})
{
}

QwenFileDownloader::QwenFileDownloader(Options options) : m_thread(std::make_unique<QThread>())
{
    m_thread->setObjectName(QStringLiteral("QwenFileDownloader"));
    m_worker = new Worker(options);
    m_worker->moveToThread(m_thread.get());
    m_thread->start();
}

QwenFileDownloader::~QwenFileDownloader()
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->cancel(); }, Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(
        worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

Expected<std::optional<QString>, QwenFailure> QwenFileDownloader::download(const QwenImageFile &file,
                                                                           const QString &destination,
                                                                           ProgressHandler onProgress,
                                                                           std::stop_token stop)
{
    // Registered first, so that a stop requested already arrives before the start and nothing
    // is requested.
    std::stop_callback onStop(stop, [this] { cancel(); });
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, job = Worker::Job{file, destination, std::move(onProgress), std::move(promise)}]() mutable {
            worker->start(std::move(job));
        },
        Qt::QueuedConnection);
    return future.get();
}

void QwenFileDownloader::cancel()
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->cancel(); }, Qt::QueuedConnection);
}

Status<QwenFailure> QwenFileDownloader::verifyDownloadedFile(const QString &path, std::int64_t expectedBytes,
                                                             const std::optional<QString> &expectedSHA256)
{
    const QString name = QFileInfo(path).fileName();
    struct stat facts {};
    if (::stat(QFile::encodeName(path).constData(), &facts) != 0)
        return unexpected(QwenFailure(
            QwenSystemError{QStringLiteral("“%1” could not be read: %2").arg(name, systemErrorText(errno))}));
    if (std::int64_t(facts.st_size) != expectedBytes)
        return unexpected(QwenFailure(QwenImageEngineError::modelCorrupted(name)));
    if (!expectedSHA256)
        return Ok{};

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unexpected(QwenFailure(
            QwenSystemError{QStringLiteral("“%1” could not be read: %2").arg(name, file.errorString())}));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray chunk(hashChunkBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(chunk.data(), chunk.size());
        if (read < 0)
            return unexpected(QwenFailure(
                QwenSystemError{QStringLiteral("“%1” could not be read: %2").arg(name, file.errorString())}));
        if (read == 0)
            break;
        hash.addData(QByteArrayView(chunk.constData(), read));
    }
    if (QString::fromLatin1(hash.result().toHex()) != *expectedSHA256)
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
    QFile::remove(resumeDataPath(folder, filename));
    QFile::remove(partialDataPath(folder, filename));
}

} // namespace vm

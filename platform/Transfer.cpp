/*
 * Downloads a URL over HTTP or HTTPS, blocking the caller in a local event loop, and hands
 * response heads and bytes to a receiver as they come. get() repeats single attempts made by
 * fetch(): a redirect leads to the next URL, a partial answer that does not fit leads to one
 * restart from zero, and other results end the transfer. Two timers and two stop tokens cut it
 * short by aborting the reply, and flags tell fetch() the cause. The free functions at the end
 * judge URLs and headers and hash a file.
 */
#include "platform/Transfer.h"
#include <QCoreApplication>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include <unistd.h>

namespace vm {

namespace {

// 4 MiB: the largest piece the receiver gets at once, and the block size for hashing.
constexpr qint64 chunkBytes = qint64(4) << 20;
// What a reply may hold before the network thread stops reading the socket: without a bound, a
// server faster than the writer and the hash fills memory with the file.
constexpr qint64 readBufferBytes = qint64(4) << 20;
constexpr qsizetype errorBodyBytes = 4096;

int defaultPort(const QUrl &url)
{
    return url.scheme() == u"https" ? 443 : 80;
}

TransferFailure failure(TransferFailure::Kind kind, int status = 0, QString detail = {})
{
    TransferFailure failure;
    failure.kind = kind;
    failure.status = status;
    failure.detail = std::move(detail);
    return failure;
}

// Starting a running timer restarts it, which touch() relies on. A limit of INT_MAX milliseconds
// (nearly 25 days) or more starts no timer and so means no limit.
void armTimer(QTimer &timer, std::chrono::milliseconds limit)
{
    if (limit.count() < INT_MAX)
        timer.start(limit);
}

} // namespace

// The first match wins. A missing header and an empty one both give empty bytes; hasHeader() tells
// them apart.
QByteArray TransferResponse::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers)
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool TransferResponse::hasHeader(QByteArrayView name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto &pair) {
        return QByteArrayView(pair.first).compare(name, Qt::CaseInsensitive) == 0;
    });
}

// The request loop. It lives on the thread that made the Transfer; only requestStop() is called
// from other threads, and it reaches the loop through a queued call.
class Transfer::Loop : public QObject {
public:
    // If a token is already stopped, its callback runs right here during construction, so the
    // members requestStop() uses must be declared before the two callbacks.
    Loop(TransferLimits limits, std::stop_token stop, std::stop_token otherStop)
        : m_limits(limits), m_stop(stop, [this] { requestStop(); }),
          m_otherStop(otherStop, [this] { requestStop(); })
    {
        for (QTimer *timer : {&m_inactivity, &m_overall}) {
            timer->setSingleShot(true);
            connect(timer, &QTimer::timeout, this, [this] { timeOut(); });
        }
    }

    // The flag is never cleared, so after a stop a later get() on this object fetches nothing.
    bool stopRequested() const { return m_stopped.load(); }

    Expected<TransferResponse, TransferFailure> get(const QUrl &start, const TransferReceiver &receiver,
                                                    std::optional<TransferResume> resume)
    {
        if (!isHttpUrl(start))
            return unexpected(failure(TransferFailure::Kind::noHttpResponse));
        // Resuming needs bytes to continue from and an ETag to show that the file is the same;
        // lacking either, the whole file is asked for.
        if (resume && (resume->offset <= 0 || resume->etag.isEmpty()))
            resume.reset();
        // The object serves several calls, so an earlier timeout must not count for this one.
        m_timedOut = false;
        // One limit covers the whole call, with its redirects and restart.
        armTimer(m_overall, m_limits.overall);
        // Stops both timers on every way out, so that neither fires into a later get().
        struct StopTimers {
            Loop *loop;
            ~StopTimers()
            {
                loop->m_overall.stop();
                loop->m_inactivity.stop();
            }
        } stopTimers{this};

        QUrl url = start;
        int redirects = 0;
        bool restarted = false;
        for (;;) {
            if (stopRequested())
                return unexpected(failure(TransferFailure::Kind::cancelled));
            Attempt attempt = fetch(url, receiver, resume);
            // The next request goes without a range and from the first URL. This happens once; a
            // second partial answer that does not fit is a failure, which keeps the loop from
            // going round forever.
            if (attempt.restartFromZero) {
                if (restarted)
                    return unexpected(failure(TransferFailure::Kind::unexpectedRange, 206));
                restarted = true;
                resume.reset();
                url = start;
                continue;
            }
            if (!attempt.outcome)
                return unexpected(std::move(attempt.outcome.error()));
            if (!attempt.redirectTo)
                return std::move(*attempt.outcome);
            const int status = attempt.outcome->status;
            auto target = redirectTarget(url, *attempt.redirectTo);
            if (!target)
                return unexpected(failure(TransferFailure::Kind::redirectRefused, status, target.error()));
            // With a maximum of 5, the fifth redirect is followed and the sixth fails.
            if (++redirects > m_limits.maximumRedirects)
                return unexpected(failure(TransferFailure::Kind::tooManyRedirects, status,
                                          QCoreApplication::translate("vm::Transfer", "too many redirects")));
            url = *target;
        }
    }

private:
    // The result of one request. A restart leaves `outcome` at its default, which looks like a
    // success, so get() has to check restartFromZero first.
    struct Attempt {
        Expected<TransferResponse, TransferFailure> outcome = TransferResponse{};
        std::optional<QByteArray> redirectTo; // the Location of a redirect to follow
        bool restartFromZero = false;
    };
    static Attempt failed(TransferFailure failure)
    {
        Attempt attempt;
        attempt.outcome = unexpected(std::move(failure));
        return attempt;
    }

    // Sends one request and waits for its end. The handlers run inside the local event loop and
    // only note what they saw; the verdict is reached after the loop.
    Attempt fetch(const QUrl &url, const TransferReceiver &receiver,
                  const std::optional<TransferResume> &resume)
    {
        QNetworkRequest request(url);
        // Redirects come back as ordinary responses, so the receiver sees their heads and
        // redirectTarget() checks each hop.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        // Identity keeps Qt from inflating bodies: the bytes counted are the file's bytes.
        request.setRawHeader("Accept-Encoding", "identity");
        request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Vellumark"));
        const qint64 askedOffset = resume ? resume->offset : 0;
        // An offset of 1000 asks for "bytes=1000-". If-Range makes a server that holds another
        // version send the whole file as a 200 instead of a part.
        if (resume) {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(resume->offset) + '-');
            request.setRawHeader("If-Range", resume->etag);
        }

        std::unique_ptr<QNetworkReply> reply(m_nam.get(request));
        reply->setReadBufferSize(readBufferBytes);
        m_reply = reply.get();
        Attempt attempt;
        TransferResponse head;
        bool headSeen = false;
        bool bodyWanted = false; // a 2xx whose bytes go to the receiver
        bool ended = false;      // the receiver or a restart ended this attempt early
        qint64 received = 0;
        QByteArray errorBody;
        // Declared after the reply and the state its handlers use, so it is destroyed first. As
        // the context of the connections it takes them along, and no signal reaches dead locals.
        QEventLoop loop;

        const auto endEarly = [&](Attempt &&result) {
            attempt = std::move(result);
            ended = true;
            loop.quit(); // the reply is let go after the loop, outside its own signals
        };
        // Runs at most once per attempt, as soon as the status is known, for redirects and errors
        // as well.
        const auto judgeHead = [&] {
            headSeen = true;
            head.url = reply->url();
            head.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            for (const auto &pair : reply->rawHeaderPairs())
                head.headers.emplace_back(pair.first, pair.second);
            if (receiver.onResponse && !receiver.onResponse(head))
                return endEarly(failed(failure(TransferFailure::Kind::stoppedByReceiver, head.status)));
            if (head.status < 200 || head.status > 299)
                return;
            // Stays 0 for a 200 even when a resume was asked: the whole file is coming, and
            // onBodyStart(0) tells the receiver so.
            qint64 offset = 0;
            if (head.status == 206) {
                // Bytes from another place than asked, or of another version of the file: spliced
                // on, they would make a file of the right size with the wrong content.
                const auto first = contentRangeStart(head.header("Content-Range"));
                // A missing or unreadable Content-Range compares unequal too, as does a missing or
                // weak ETag on a resume. Asked for 1000, an answer of "bytes 0-999/5000" restarts.
                if (first != askedOffset ||
                    (resume && strongEtag(head.header("ETag")) != std::optional(resume->etag))) {
                    Attempt restart;
                    restart.restartFromZero = true;
                    return endEarly(std::move(restart));
                }
                offset = askedOffset;
            }
            bodyWanted = true;
            if (receiver.onBodyStart && !receiver.onBodyStart(offset))
                endEarly(failed(failure(TransferFailure::Kind::stoppedByReceiver, head.status)));
        };
        // Runs on readyRead and once more after the end, because a response without a body brings
        // no readyRead to judge its head by.
        const auto drain = [&] {
            if (ended)
                return;
            touch();
            if (!headSeen) {
                // Zero means that no HTTP status has arrived yet.
                if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 0)
                    return;
                judgeHead();
                if (ended)
                    return;
            }
            if (!bodyWanted) {
                // Everything is read though only the first 4096 bytes are kept: unread bytes would
                // fill the reply's bounded buffer and stall it.
                const QByteArray bytes = reply->readAll();
                if (errorBody.size() < errorBodyBytes)
                    errorBody += bytes.left(errorBodyBytes - errorBody.size());
                return;
            }
            while (reply->bytesAvailable() > 0) {
                const QByteArray chunk = reply->read(chunkBytes);
                if (chunk.isEmpty())
                    break;
                // Counts the bytes of this attempt only, for the comparison with Content-Length.
                received += chunk.size();
                if (receiver.onBytes && !receiver.onBytes(chunk))
                    return endEarly(failed(failure(TransferFailure::Kind::stoppedByReceiver, head.status)));
            }
        };
        connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [this] { touch(); });
        connect(reply.get(), &QNetworkReply::readyRead, &loop, drain);
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Starts the inactivity limit for the connection phase, before anything has arrived.
        touch();
        // A reply that has already finished would send no further signal to end the loop.
        if (!reply->isFinished())
            loop.exec();
        // From here on a late stop or timeout sets its flag but finds no reply to abort.
        m_reply = nullptr;
        // What a finished reply still holds is read, unless a stop or a limit ended it: then its
        // head must not reach the receiver (a receiver may act on it, e.g. start over from zero).
        if (!ended && !m_timedOut && !stopRequested() && reply->isFinished())
            drain();
        // Still running when the receiver or a restart ended the attempt in mid-body.
        if (!reply->isFinished())
            reply->abort();

        // An abort also leaves an error in the reply, so stop, timeout and early end must be told
        // apart before that error is read. A stop wins over a timeout.
        if (stopRequested())
            return failed(failure(TransferFailure::Kind::cancelled));
        if (m_timedOut)
            return failed(failure(TransferFailure::Kind::timedOut, head.status));
        if (ended)
            return attempt;

        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 0) {
            if (reply->error() == QNetworkReply::NoError)
                return failed(failure(TransferFailure::Kind::noHttpResponse));
            TransferFailure broken = failure(TransferFailure::Kind::network, 0, reply->errorString());
            broken.network = reply->error();
            return failed(broken);
        }
        // Comes before the 2xx check, which would make it a failure. Without a Location header the
        // target is empty and redirectTarget() refuses it.
        if (isRedirectStatus(status)) {
            attempt.outcome = head;
            attempt.redirectTo = reply->rawHeader("Location");
            return attempt;
        }
        // Comes before reply->error(), because Qt also reports an error for statuses such as 404,
        // and that would hide the status and the body.
        if (status < 200 || status > 299) {
            TransferFailure refused = failure(TransferFailure::Kind::httpStatus, status);
            refused.body = errorBody;
            return failed(refused);
        }
        if (reply->error() != QNetworkReply::NoError) {
            TransferFailure broken = failure(TransferFailure::Kind::network, status, reply->errorString());
            broken.network = reply->error();
            return failed(broken);
        }
        // For a 206 the header gives the length of the part: resuming a file of 5000 bytes at
        // 1000, it says 4000, and `received` must be 4000 too. A response without the header
        // passes unchecked.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() != received)
            return failed(
                failure(TransferFailure::Kind::lengthMismatch, status,
                        QStringLiteral("received %1 of %2 bytes").arg(received).arg(length.toLongLong())));
        attempt.outcome = head;
        return attempt;
    }

    void touch() { armTimer(m_inactivity, m_limits.inactivity); }

    // Both timers end here. The abort makes the reply finish, which ends the event loop in
    // fetch().
    void timeOut()
    {
        m_timedOut = true;
        if (m_reply)
            m_reply->abort();
    }

    void requestStop()
    {
        // Set before the abort is queued, so get() also notices a stop that falls between two
        // attempts, when there is no reply to abort.
        m_stopped.store(true);
        // May run on any thread; the reply belongs to the loop's thread.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_reply)
                    m_reply->abort();
            },
            Qt::QueuedConnection);
    }

    TransferLimits m_limits;
    QNetworkAccessManager m_nam;
    // Set only while fetch() waits; timeouts and stops reach the running request through it.
    QPointer<QNetworkReply> m_reply;
    QTimer m_inactivity;
    QTimer m_overall;
    bool m_timedOut = false;
    std::atomic<bool> m_stopped{false};
    // Last: destroyed first, so that no stop callback runs into a half-destroyed loop.
    std::stop_callback<std::function<void()>> m_stop;
    // Either token alone stops the transfer.
    std::stop_callback<std::function<void()>> m_otherStop;
};

// The loop, its timers and its network manager belong to the constructing thread, so get() has to
// be called there.
Transfer::Transfer(TransferLimits limits, std::stop_token stop, std::stop_token otherStop)
    : m_loop(std::make_unique<Loop>(limits, std::move(stop), std::move(otherStop)))
{
}

Transfer::~Transfer() = default;

bool Transfer::stopRequested() const
{
    return m_loop->stopRequested();
}

Expected<TransferResponse, TransferFailure> Transfer::get(const QUrl &url, const TransferReceiver &receiver,
                                                          const std::optional<TransferResume> &resume)
{
    return m_loop->get(url, receiver, resume);
}

Expected<QUrl, QString> redirectTarget(const QUrl &from, const QByteArray &location)
{
    // A relative Location is completed from the current URL: "c" seen from "/a/b" becomes "/a/c".
    const QUrl target = from.resolved(QUrl::fromEncoded(location));
    // An empty Location would resolve to the current URL again, hence the test on the raw text.
    if (location.trimmed().isEmpty() || !isHttpUrl(target))
        return unexpected(QCoreApplication::translate("vm::Transfer", "a redirect without a usable target"));
    // A step up from HTTP to HTTPS is allowed; only the way down is refused.
    if (from.scheme().compare(u"https", Qt::CaseInsensitive) == 0 &&
        target.scheme().compare(u"https", Qt::CaseInsensitive) != 0)
        return unexpected(QCoreApplication::translate("vm::Transfer", "a redirect from HTTPS to plain HTTP"));
    return target;
}

// Other 3xx codes, 304 among them, are not followed and end as httpStatus failures.
bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An exact comparison is enough, as QUrl keeps schemes in lower case.
bool isHttpUrl(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty() && (url.scheme() == u"https" || url.scheme() == u"http");
}

// An unstated port counts as the scheme's default, so an https URL with port 443 written out
// matches one without it.
bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort(a)) == b.port(defaultPort(b));
}

bool isHexDigest(const QString &text, int length)
{
    if (text.size() != length)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

// Drops a weak mark and the quotes, then accepts exactly 64 hex digits; a tag of another form
// gives nothing. Lower case lets results be compared as text.
std::optional<QString> sha256FromEtag(const QByteArray &header)
{
    QString text = QString::fromLatin1(header).trimmed();
    if (text.startsWith(u"W/"))
        text = text.mid(2);
    if (text.size() >= 2 && text.startsWith(u'"') && text.endsWith(u'"'))
        text = text.mid(1, text.size() - 2);
    if (!isHexDigest(text, 64))
        return std::nullopt;
    return text.toLower();
}

// A weak tag begins with W/ and so fails the quote test. The quotes stay on, since the result is
// compared with a resume's ETag, which goes into If-Range as it stands.
std::optional<QByteArray> strongEtag(const QByteArray &header)
{
    const QByteArray tag = header.trimmed();
    if (tag.size() < 2 || !tag.startsWith('"') || !tag.endsWith('"'))
        return std::nullopt;
    return tag;
}

std::optional<qint64> contentRangeStart(const QByteArray &header)
{
    const QByteArray trimmed = header.trimmed();
    if (!trimmed.startsWith("bytes "))
        return std::nullopt;
    const QByteArray span = trimmed.mid(6);
    const qsizetype dash = span.indexOf('-');
    if (dash <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 first = span.left(dash).toLongLong(&ok);
    if (!ok || first < 0)
        return std::nullopt;
    return first;
}

// Over several responses, the first usable value of each field is kept; a header that is present
// but unusable leaves its field open for a later response.
void HubDigestHeaders::collect(const TransferResponse &response)
{
    if (!linkedEtagSha256 && response.hasHeader("X-Linked-Etag"))
        linkedEtagSha256 = sha256FromEtag(response.header("X-Linked-Etag"));
    if (!etagSha256 && response.hasHeader("ETag"))
        etagSha256 = sha256FromEtag(response.header("ETag"));
    if (!linkedSize && response.hasHeader("X-Linked-Size")) {
        bool ok = false;
        const qint64 size = response.header("X-Linked-Size").trimmed().toLongLong(&ok);
        if (ok && size >= 0)
            linkedSize = size;
    }
}

// Hashes from the descriptor's current position to the end and leaves it there. False means a stop
// or a read error, and the hash then covers only part of the data.
bool hashDescriptor(int fd, QCryptographicHash &hash, const std::function<bool()> &stopped)
{
    QByteArray chunk(chunkBytes, Qt::Uninitialized);
    for (;;) {
        if (stopped && stopped())
            return false;
        const ssize_t got = ::read(fd, chunk.data(), size_t(chunk.size()));
        // A signal interrupted the read before it got any data, so it is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        hash.addData(QByteArrayView(chunk.constData(), got));
    }
}

} // namespace vm

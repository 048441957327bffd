#pragma once

// One HTTP transfer layer for every download of weights and hub files, so that all of them share
// one policy:
//   - redirects are followed by hand, at most `maximumRedirects` of them, only to http(s) targets,
//     and never from HTTPS down to plain HTTP;
//   - a transfer that receives nothing for `inactivity`, or has not ended after `overall`
//     (redirects and a restart from zero included), fails as timed out;
//   - a resume asks for "Range: bytes=<offset>-" with "If-Range: <strong ETag>"; a 200 answer
//     starts the body over from zero, a 206 that does not start at the offset or carries another
//     ETag is asked again once from zero;
//   - bodies are asked for in identity encoding, so the bytes counted and hashed are the bytes of
//     the file;
//   - a stop token ends the transfer at once, from any thread.
//
// A `Transfer` blocks its calling thread and runs a local event loop there; call it from a thread
// of its own (or a test's main thread), never from the GUI thread. Receivers are called on that
// thread. One `Transfer` may serve several requests one after another (they share connections).
//
// Besides the request loop, this file holds what both kinds of download check the result with:
// the hub's digest headers and the digest of a file on disk.

#include "platform/Expected.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace vm {

struct TransferLimits {
    // A transfer that receives nothing for this long fails.
    std::chrono::milliseconds inactivity = std::chrono::seconds(120);
    // A transfer that has not ended after this long fails.
    std::chrono::milliseconds overall = std::chrono::hours(6);
    int maximumRedirects = 10;
};

// Why a transfer ended without a complete 2xx body. The clients word it for their users.
struct TransferFailure {
    enum class Kind {
        cancelled,         // a stop token fired
        timedOut,          // the inactivity or the overall limit passed
        network,           // the transport failed; `network` holds Qt's code, `detail` its words
        noHttpResponse,    // not an http(s) URL, or an answer without an HTTP status
        httpStatus,        // a final status outside 200–299; `body` holds its first 4 KiB
        redirectRefused,   // a redirect without a usable target, to another scheme, or HTTPS→HTTP
        tooManyRedirects,  // more than `maximumRedirects`
        unexpectedRange,   // a 206 from another place than asked, again after asking from zero
        stoppedByReceiver, // a receiver returned false; it knows why
        lengthMismatch,    // the body was not as long as its Content-Length
    };
    Kind kind = Kind::network;
    int status = 0; // the HTTP status concerned (the redirect's for redirect failures)
    QNetworkReply::NetworkError network = QNetworkReply::NoError;
    QString detail;
    QByteArray body;
};

// The head of one response of a redirect chain.
struct TransferResponse {
    QUrl url;
    int status = 0;
    std::vector<std::pair<QByteArray, QByteArray>> headers;

    // The first value of a header, its name compared without case; empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
};

// Where an interrupted body stopped and which version of the file it belongs to.
struct TransferResume {
    qint64 offset = 0;
    QByteArray etag; // a strong entity tag, quotes included
};

// What a transfer tells its caller, in order: every response head (redirects included, the final
// one last), then where the body starts (the resume offset, or 0 when it starts over, possibly a
// second time), then the body in chunks. A receiver that returns false ends the transfer with
// `stoppedByReceiver`.
struct TransferReceiver {
    std::function<bool(const TransferResponse &)> onResponse;
    std::function<bool(qint64 offset)> onBodyStart;
    std::function<bool(QByteArrayView bytes)> onBytes;
};

class Transfer {
public:
    explicit Transfer(TransferLimits limits, std::stop_token stop = {}, std::stop_token otherStop = {});
    ~Transfer();
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    bool stopRequested() const;

    // GETs `url`, following redirects, and returns the final response's head once its whole body
    // has reached the receiver.
    Expected<TransferResponse, TransferFailure> get(const QUrl &url, const TransferReceiver &receiver,
                                                    const std::optional<TransferResume> &resume = {});

    class Loop;

private:
    std::unique_ptr<Loop> m_loop;
};

// The redirect policy on its own: the URL a response's Location leads to from `from`, or why it
// is refused (in words fit to follow "a redirect …").
Expected<QUrl, QString> redirectTarget(const QUrl &from, const QByteArray &location);
bool isRedirectStatus(int status);
bool isHttpUrl(const QUrl &url);
bool sameOrigin(const QUrl &a, const QUrl &b);

// An ETag that holds a SHA-256 ("…", W/"…" or bare), in lower case; nothing for any other.
std::optional<QString> sha256FromEtag(const QByteArray &header);
// A strong entity tag, as If-Range requires; weak or malformed tags cannot resume.
std::optional<QByteArray> strongEtag(const QByteArray &header);
// The first byte of "Content-Range: bytes <first>-<last>/<total>".
std::optional<qint64> contentRangeStart(const QByteArray &header);
bool isHexDigest(const QString &text, int length);

// The digest headers the hub itself (not a CDN it redirects to) gives along one redirect chain.
struct HubDigestHeaders {
    std::optional<QString> linkedEtagSha256;
    std::optional<QString> etagSha256;
    std::optional<qint64> linkedSize;

    std::optional<QString> sha256() const { return linkedEtagSha256 ? linkedEtagSha256 : etagSha256; }
    void collect(const TransferResponse &response);
};

// Feeds everything a file descriptor reads from its current position into `hash`, 4 MiB at a
// time; false when it cannot be read or `stopped` answers true between two reads.
bool hashDescriptor(int fd, QCryptographicHash &hash, const std::function<bool()> &stopped = {});

} // namespace vm

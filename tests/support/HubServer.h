#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

class QThread;

namespace vm::test {

// How the server answers one path instead of (or besides) serving the file normally.
struct HubResponseScript {
    int status = 0;                         // answer with this status and a small JSON error body
    QString redirectTo;                     // answer 302 to this path on the server or absolute URL
    qint64 bytesPerSecond = 0;              // throttle the body to about this rate
    std::optional<qint64> dropAfter;        // close the connection after this many body bytes
    qint64 bodyLengthDelta = 0;             // send this many bytes fewer (< 0) or more (> 0, junk) than
                                            // the file; Content-Length matches the bytes sent
    std::optional<qint64> advertisedLength; // Content-Length regardless of the bytes sent
    bool omitContentLength = false;         // body delimited by closing the connection
    bool wrongSha256 = false;               // the SHA-256 ETag headers name other content
    int headerDelayMs = 0;                  // wait this long before answering at all
    std::optional<qint64> stallAfter;       // after this many body bytes send nothing more, but keep
                                            // the connection open (a server that hangs mid-body)
    std::optional<qint64> rangeStart;       // answer a Range request with 206 from this offset
                                            // instead of the one asked for
    int remaining = -1;                     // requests the script still applies to; -1: every one
};

// One request as the server saw it.
struct HubRequest {
    QByteArray method;
    QString path; // decoded URL path, without the query
    QString query;
    QMap<QByteArray, QByteArray> headers; // names in lower case
};

// A model hub on 127.0.0.1 for tests, serving repositories from a folder:
// root/<owner>/<name>/<file path>. Routes:
//   GET|HEAD /<repo>/resolve/<revision>/<path>   the file, with Range (206 + Content-Range) and If-Range
//   GET /api/models/<repo>/revision/<revision>[?blobs=true]   {"id", "sha", "siblings": [{"rfilename", …}]}
//   GET /api/models/<repo>/tree/<revision>[/<folder>][?recursive=true]   [{"type", "path", "size", "oid", …}]
// Files whose names end in an LFS suffix are answered like the hub answers LFS files: ETag and
// X-Linked-Etag hold their SHA-256, X-Linked-Size their size; other files get the git blob id as
// ETag. Any revision resolves to the folder's content unless known revisions are set.
// Each connection serves one request and closes. The server runs on a thread of its own, so a
// test may block on a client in its main thread.
class HubServer {
public:
    explicit HubServer(const QString &root);
    ~HubServer();
    HubServer(const HubServer &) = delete;
    HubServer &operator=(const HubServer &) = delete;

    bool start(); // listens on 127.0.0.1 at a free port
    void stop();  // drops every open connection
    quint16 port() const;
    QUrl url() const; // "http://127.0.0.1:<port>"

    static QString resolvePath(const QString &repo, const QString &revision, const QString &file);
    static QString revisionPath(const QString &repo, const QString &revision);

    void setRepoCommit(const QString &repo, const QString &commit);            // X-Repo-Commit and "sha"
    void setKnownRevisions(const QString &repo, const QStringList &revisions); // others give 404
    void setSendEtags(bool send);
    void setLfsSuffixes(const QStringList &suffixes); // default .safetensors .bin .gguf .ckpt .pt .pth .onnx
    // The size the file list gives for a file, whatever the file's own (the served body is unchanged).
    void setListedSize(const QString &repo, const QString &file, qint64 size);

    // A script for one decoded URL path, or for a file of a repository at every revision.
    void scriptPath(const QString &path, const HubResponseScript &script);
    void scriptFile(const QString &repo, const QString &file, const HubResponseScript &script);
    void clearScripts();

    int requestCount() const;
    int requestCount(const QString &path) const;
    int fileRequestCount(const QString &repo, const QString &file) const; // any revision
    std::vector<HubRequest> requests() const;
    void resetRequests();

    // SHA-256 of a served file, lower-case hex (handy for catalogue rows in tests).
    QString sha256Of(const QString &repo, const QString &file) const;

    struct State;
    class Worker;

private:
    std::shared_ptr<State> m_state;
    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr;
    quint16 m_port = 0;
};

} // namespace vm::test

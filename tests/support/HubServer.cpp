/*
 * Runs a small HTTP server on the loopback address, in a thread of its own, and answers hub-style
 * requests for model repositories from folders under a root directory. The public methods change
 * or read a shared state under one mutex, while a worker on the server thread accepts sockets and
 * gives each its own connection object. A connection parses one request, logs it, picks a route,
 * takes a matching script if there is one, and sends JSON or file bytes shaped by that script.
 * start() must succeed before url() gives a usable address; settings, scripts and the request log
 * live in the shared state, so they can be set earlier and outlast stop().
 */
#include "tests/support/HubServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace vm::test {

namespace {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

// Checked only while the blank line that ends the head is still missing, so it bounds how much a
// connection buffers before giving up with a 400.
constexpr qint64 maximumRequestHead = 64 * 1024;
constexpr qint64 writeChunk = 64 * 1024;
// Without a speed limit, pump() stops queueing once more than this waits in the socket. With 64
// KiB chunks and an empty socket buffer, five chunks (320 KiB) can be queued before it pauses,
// since 256 KiB exactly is not yet over the mark.
constexpr qint64 socketBacklog = 256 * 1024;

// Scripts can ask for any status, so numbers outside the table get a filler phrase and the status
// line still has its three parts.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Repository and file names can both contain slashes, so a newline separates them: "a/b" with "c"
// and "a" with "b/c" stay different keys.
QString fileKey(const QString &repo, const QString &file)
{
    return repo + u'\n' + file;
}

// Size and modification time double as the cache stamp: they tell whether the two hashes still
// belong to the file on disk.
struct Digests {
    qint64 size = 0;
    QDateTime modified;
    QString sha256;
    QString gitOid; // git blob id of the content
};

// Git hashes a header before the content: "blob ", the decimal length and a zero byte. For "abc"
// the input is "blob 3", the zero byte, then "abc".
QString gitBlobId(const QByteArray &content)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData("blob " + QByteArray::number(content.size()) + '\0');
    hash.addData(content);
    return QString::fromLatin1(hash.result().toHex());
}

// The exact bytes matter, line breaks included, because both the listed git id and the listed
// pointer size of an LFS file are computed from this text.
QByteArray lfsPointer(const QString &sha256, qint64 size)
{
    return "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha256.toLatin1() + "\nsize " +
           QByteArray::number(size) + "\n";
}

} // namespace

// Shared by the owner's thread and the server thread. The root is set before the thread exists and
// may be read without the lock; every other field is used with the mutex held.
struct HubServer::State {
    QString root;
    mutable std::mutex mutex;
    // A repository without an entry reports a commit id derived from its name and sends no
    // X-Repo-Commit header.
    std::map<QString, QString> commits;
    // No entry means that any revision is accepted, whereas an entry with an empty list refuses
    // them all.
    std::map<QString, QStringList> knownRevisions;
    bool sendEtags = true;
    // Compared with case, so "model.BIN" does not match ".bin".
    QStringList lfsSuffixes{".safetensors", ".bin", ".gguf", ".ckpt", ".pt", ".pth", ".onnx"};
    // Keyed by the decoded request path without its query; the file scripts below are keyed by
    // fileKey() and so match whatever the revision is.
    std::map<QString, HubResponseScript> pathScripts;
    std::map<QString, HubResponseScript> fileScripts;
    std::vector<HubRequest> requests;
    std::map<QString, Digests> digestCache;
    std::map<QString, qint64> listedSizes; // "<repo>/<file>" -> the size the listing claims
    // Written by start() once the port is known, and needed to turn a scripted local redirect into
    // an absolute address.
    QUrl baseUrl;

    bool isLfs(const QString &file) const
    {
        return std::any_of(lfsSuffixes.begin(), lfsSuffixes.end(),
                           [&](const QString &suffix) { return file.endsWith(suffix); });
    }

    // Called with the mutex held.
    std::optional<Digests> digests(const QString &absolutePath)
    {
        const QFileInfo info(absolutePath);
        if (!info.isFile())
            return std::nullopt;
        auto found = digestCache.find(absolutePath);
        // A cached entry counts only while both size and modification time match what the disk
        // reports; otherwise the file is hashed again and the entry replaced.
        if (found != digestCache.end() && found->second.size == info.size() &&
            found->second.modified == info.lastModified())
            return found->second;
        QFile file(absolutePath);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        QCryptographicHash sha256(QCryptographicHash::Sha256);
        QCryptographicHash sha1(QCryptographicHash::Sha1);
        // The git header holds the length, so it must be hashed before any content. Taking the
        // length from the file info lets both hashes be fed in one pass without loading the whole
        // file.
        sha1.addData("blob " + QByteArray::number(info.size()) + '\0');
        while (!file.atEnd()) {
            // Reads at most 4 MiB at a time, so a 10 MiB file takes reads of 4, 4 and 2 MiB. An
            // empty chunk ends the loop, as a failing read would otherwise repeat forever.
            const QByteArray chunk = file.read(4 << 20);
            if (chunk.isEmpty())
                break;
            sha256.addData(chunk);
            sha1.addData(chunk);
        }
        Digests digests{info.size(), info.lastModified(), QString::fromLatin1(sha256.result().toHex()),
                        QString::fromLatin1(sha1.result().toHex())};
        digestCache[absolutePath] = digests;
        return digests;
    }

    // Needs the mutex held, since it can count down and remove scripts. A path script wins over a
    // file script, and the file script is then left untouched and uncounted.
    std::optional<HubResponseScript> takeScript(const QString &path, const QString &key)
    {
        auto take = [](std::map<QString, HubResponseScript> &scripts,
                       const QString &name) -> std::optional<HubResponseScript> {
            auto found = scripts.find(name);
            if (found == scripts.end())
                return std::nullopt;
            // Copied before the countdown, because erasing the entry destroys the original.
            HubResponseScript script = found->second;
            // With remaining at 2, the first request lowers it to 1 and the second to 0, which
            // removes the script after that use. A script that starts at 0 or below is never
            // counted down and stays until it is replaced or cleared.
            if (found->second.remaining > 0 && --found->second.remaining == 0)
                scripts.erase(found);
            return script;
        };
        if (auto script = take(pathScripts, path))
            return script;
        // The key is empty for the API routes, so file scripts affect downloads alone.
        if (!key.isEmpty())
            return take(fileScripts, key);
        return std::nullopt;
    }
};

// One accepted connection: reads one request, answers it, closes.
class Connection : public QObject {
public:
    Connection(QTcpSocket *socket, std::shared_ptr<HubServer::State> state, QObject *parent)
        : QObject(parent), m_socket(socket), m_state(std::move(state))
    {
        // Accepted sockets start out as children of the server. Taking over the parent ties the
        // socket to this object, so deleting the connection deletes the socket and deleting the
        // server does not.
        m_socket->setParent(this);
        connect(m_socket, &QTcpSocket::readyRead, this, &Connection::readRequest);
        // Each time the socket has passed bytes on, pump() gets a chance to refill its buffer;
        // this is what keeps an unthrottled body moving.
        connect(m_socket, &QTcpSocket::bytesWritten, this, &Connection::pump);
        connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    }

private:
    // Progress of one response body. Positions are counted from the start of the body, and 0 <=
    // contentBytes <= total holds once serveBody() has filled it in.
    struct Body {
        QByteArray memory;
        std::unique_ptr<QFile> file;
        qint64 offset = 0;       // into the file
        qint64 contentBytes = 0; // bytes taken from memory or file, then junk
        qint64 total = 0;        // bytes the body would have
        qint64 limit = 0;        // bytes actually sent before closing
        qint64 sent = 0;
        qint64 bytesPerSecond = 0;
    };

    // Runs whenever data arrives, so a head split over several packets is collected until its
    // closing blank line shows up. Anything after the head is not interpreted.
    void readRequest()
    {
        if (m_answered)
            return;
        m_buffer += m_socket->readAll();
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > maximumRequestHead)
                answerPlain(400, "request head too large");
            return;
        }
        // Set before routing, because a delayed or slow answer leaves the connection open and
        // further incoming data must not start a second answer.
        m_answered = true;
        // Splitting at the line feed leaves a carriage return on each line, which the trimming
        // below removes.
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3) {
            answerPlain(400, "bad request line");
            return;
        }
        HubRequest request;
        request.method = requestLine[0];
        const QByteArray target = requestLine[1];
        const qsizetype question = target.indexOf('?');
        // The query is cut off before decoding, so an encoded question mark stays in the path:
        // "/a%3Fb?x=1" gives path "/a?b" and query "x=1". The query itself stays encoded for
        // QUrlQuery to parse.
        request.path = QUrl::fromPercentEncoding(target.left(question < 0 ? target.size() : question));
        request.query = question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Names are stored in lower case, which is why later lookups use "range" and
            // "if-range". Lines without a colon, or with nothing before it, are skipped.
            if (colon > 0)
                request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        {
            // Logged before routing, so requests refused for their method or path are counted too,
            // while a malformed request line never gets this far.
            std::lock_guard lock(m_state->mutex);
            m_state->requests.push_back(request);
        }
        m_request = request;
        route();
    }

    void route()
    {
        const HubRequest &request = m_request;
        if (request.method != "GET" && request.method != "HEAD") {
            answerPlain(405, "method not allowed");
            return;
        }
        const QStringList parts = request.path.split(u'/');
        // A path with a leading slash splits into an empty first part, which the check steps over.
        // Any other empty, "." or ".." part is refused, and since the path is already decoded,
        // "%2e%2e" is caught as well. A trailing slash also counts as an empty part.
        if (!request.path.startsWith(u'/') ||
            std::any_of(parts.begin() + 1, parts.end(), [](const QString &part) {
                return part.isEmpty() || part == u"." || part == u"..";
            })) {
            answerPlain(400, "bad path");
            return;
        }

        QString repo, revision, file, key;
        enum class Route { file, revision, tree } routeKind = Route::file;
        if (request.path.startsWith(u"/api/models/")) {
            const QString rest = request.path.mid(QStringLiteral("/api/models/").size());
            // "/revision/" is looked for first, so a path containing both markers is taken as a
            // revision request.
            qsizetype at = rest.indexOf(u"/revision/");
            routeKind = Route::revision;
            if (at < 0) {
                at = rest.indexOf(u"/tree/");
                routeKind = Route::tree;
            }
            if (at < 0) {
                answerPlain(404, "no such route");
                return;
            }
            repo = rest.left(at);
            // 10 and 6 are the lengths of "/revision/" and "/tree/". For "org/m/tree/main/sub/x"
            // the marker is at 5, the remainder from 11 is "main/sub/x", and it splits into
            // revision "main" and folder "sub/x".
            const QString after = rest.mid(at + (routeKind == Route::revision ? 10 : 6));
            revision = after.section(u'/', 0, 0);
            file = after.section(u'/', 1);
        } else {
            const qsizetype at = request.path.indexOf(u"/resolve/");
            if (at < 0) {
                answerPlain(404, "no such route");
                return;
            }
            routeKind = Route::file;
            // Starts at 1 to drop the leading slash. In "/org/m/resolve/main/a.bin" the marker is
            // at 6, so the repository is "org/m" and the remainder from 15 is "main/a.bin". A
            // revision is a single path part, because the first slash ends it.
            repo = request.path.mid(1, at - 1);
            const QString after = request.path.mid(at + 9);
            revision = after.section(u'/', 0, 0);
            file = after.section(u'/', 1);
            key = fileKey(repo, file);
        }

        std::optional<HubResponseScript> script;
        {
            std::lock_guard lock(m_state->mutex);
            // The script is copied out under the lock, so clearing or replacing scripts later does
            // not change an answer already under way.
            script = m_state->takeScript(request.path, key);
        }
        m_script = script.value_or(HubResponseScript{});
        // Captures its values by copy because it may run from a timer after route() has returned.
        auto answer = [this, routeKind, repo, revision, file] {
            // Comes before the repository and revision checks, so a scripted status is sent even
            // for a repository that does not exist.
            if (m_script.status != 0) {
                answerError(m_script.status, "scripted failure", "Scripted");
                return;
            }
            const QDir repoFolder(QDir(m_state->root).filePath(repo));
            if (repo.isEmpty() || !repoFolder.exists()) {
                answerError(404, "Repository not found", "RepoNotFound");
                return;
            }
            bool knownRevision = true;
            {
                std::lock_guard lock(m_state->mutex);
                auto known = m_state->knownRevisions.find(repo);
                // The revision only decides whether the request is accepted; all accepted
                // revisions are served from the same folder.
                knownRevision = known == m_state->knownRevisions.end() || known->second.contains(revision);
            }
            if (!knownRevision) {
                answerError(404, "Revision not found", "RevisionNotFound");
                return;
            }
            switch (routeKind) {
            case Route::file:
                serveFile(repo, repoFolder, file);
                break;
            case Route::revision:
                serveRevision(repo, repoFolder);
                break;
            case Route::tree:
                serveTree(repoFolder, file);
                break;
            }
        };
        // A timer keeps the server thread free for other connections during the delay. With this
        // object as its context, the call is dropped if the connection is deleted first.
        if (m_script.headerDelayMs > 0)
            QTimer::singleShot(m_script.headerDelayMs, this, answer);
        else
            answer();
    }

    QStringList filesOf(const QDir &folder) const
    {
        QStringList files;
        QDirIterator it(folder.path(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files += folder.relativeFilePath(it.next());
        // Directory iteration has no guaranteed order, so sorting keeps the listings the same from
        // run to run.
        files.sort();
        return files;
    }

    // Takes the mutex itself, as do the other lookup helpers below. The mutex is not recursive, so
    // none of them may be called with it held.
    QString commitOf(const QString &repo) const
    {
        std::lock_guard lock(m_state->mutex);
        auto found = m_state->commits.find(repo);
        if (found != m_state->commits.end())
            return found->second;
        // SHA-1 of the name gives 40 hex digits, the shape of a commit id, and the same value on
        // every call.
        return QString::fromLatin1(QCryptographicHash::hash(repo.toUtf8(), QCryptographicHash::Sha1).toHex());
    }

    bool hasCommit(const QString &repo) const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->commits.count(repo) > 0;
    }

    // Size, content digest, the git id as the hub lists it, and whether it is an LFS file.
    struct FileFacts {
        qint64 size = 0;
        QString sha256;
        QString oid;
        bool lfs = false;
    };
    std::optional<FileFacts> factsOf(const QDir &repoFolder, const QString &file) const
    {
        // Held while the file is hashed, so the first lookup of a big file makes other users of
        // the state wait; later lookups come from the cache.
        std::lock_guard lock(m_state->mutex);
        const auto digests = m_state->digests(repoFolder.filePath(file));
        if (!digests)
            return std::nullopt;
        FileFacts facts{digests->size, digests->sha256, digests->gitOid, m_state->isLfs(file)};
        // Git stores the small pointer text in place of an LFS file, so the listed id is the hash
        // of that pointer and not of the content.
        if (facts.lfs)
            facts.oid = gitBlobId(lfsPointer(facts.sha256, facts.size));
        return facts;
    }

    // An empty result means no size was claimed and the caller falls back to the real one.
    std::optional<qint64> listedSizeOf(const QString &repo, const QString &file) const
    {
        std::lock_guard lock(m_state->mutex);
        const auto found = m_state->listedSizes.find(repo + u'/' + file);
        if (found == m_state->listedSizes.end())
            return std::nullopt;
        return found->second;
    }

    void serveRevision(const QString &repo, const QDir &repoFolder)
    {
        const QUrlQuery query(m_request.query);
        const QString blobs = query.queryItemValue(QStringLiteral("blobs"));
        const bool withBlobs = blobs == u"true" || blobs == u"1";
        Json siblings = Json::array();
        for (const QString &file : filesOf(repoFolder)) {
            Json sibling = {{"rfilename", file.toStdString()}};
            if (withBlobs) {
                // A file that can no longer be read stays in the listing by name, without size or
                // ids.
                if (const auto facts = factsOf(repoFolder, file)) {
                    // A claimed size replaces both size fields here, while the pointer size and
                    // the hashes still come from the real file.
                    const qint64 size = listedSizeOf(repo, file).value_or(facts->size);
                    sibling["size"] = size;
                    sibling["blobId"] = facts->oid.toStdString();
                    if (facts->lfs)
                        sibling["lfs"] = {{"sha256", facts->sha256.toStdString()},
                                          {"size", size},
                                          {"pointerSize", lfsPointer(facts->sha256, facts->size).size()}};
                }
            }
            siblings.push_back(std::move(sibling));
        }
        const Json body = {{"id", repo.toStdString()},
                           {"modelId", repo.toStdString()},
                           {"sha", commitOf(repo).toStdString()},
                           {"private", false},
                           {"siblings", std::move(siblings)}};
        Headers headers{{"Content-Type", "application/json"}};
        // The body carries a commit id in every case, but the header appears only if a commit was
        // set for the repository.
        if (hasCommit(repo))
            headers.push_back({"X-Repo-Commit", commitOf(repo).toLatin1()});
        serveMemory(200, headers, QByteArray::fromStdString(body.dump()));
    }

    // Directories are worked out from the paths of the files found, so an empty directory is never
    // listed. Sizes here are the real ones, unaffected by setListedSize().
    void serveTree(const QDir &repoFolder, const QString &folder)
    {
        const QUrlQuery query(m_request.query);
        const QString recursiveText = query.queryItemValue(QStringLiteral("recursive"));
        const bool recursive = recursiveText == u"true" || recursiveText == u"1";
        const QString prefix = folder.isEmpty() ? QString() : folder + u'/';
        if (!folder.isEmpty() && !QFileInfo(repoFolder.filePath(folder)).isDir()) {
            answerError(404, "Entry not found", "EntryNotFound");
            return;
        }
        Json entries = Json::array();
        QStringList directories;
        for (const QString &file : filesOf(repoFolder)) {
            if (!file.startsWith(prefix))
                continue;
            const QString rest = file.mid(prefix.size());
            // Without recursion a deeper file only contributes its first directory: for folder "a"
            // and file "a/b/c.txt" the rest is "b/c.txt" and "a/b" is recorded once.
            if (!recursive && rest.contains(u'/')) {
                const QString directory = prefix + rest.section(u'/', 0, 0);
                if (!directories.contains(directory))
                    directories += directory;
                continue;
            }
            // With recursion every level between the folder and the file is recorded: "a/b/c.txt"
            // seen from the top adds "a" and then "a/b".
            if (recursive) {
                QStringList levels = rest.split(u'/');
                levels.removeLast();
                QString directory = folder;
                for (const QString &level : levels) {
                    directory = directory.isEmpty() ? level : directory + u'/' + level;
                    if (!directories.contains(directory))
                        directories += directory;
                }
            }
            const auto facts = factsOf(repoFolder, file);
            if (!facts)
                continue;
            Json entry = {{"type", "file"},
                          {"path", file.toStdString()},
                          {"size", facts->size},
                          {"oid", facts->oid.toStdString()}};
            if (facts->lfs)
                entry["lfs"] = {{"oid", facts->sha256.toStdString()},
                                {"size", facts->size},
                                {"pointerSize", lfsPointer(facts->sha256, facts->size).size()}};
            entries.push_back(std::move(entry));
        }
        // No git tree objects exist here, so hashing the path supplies an id of the right shape
        // that stays the same between calls. Directories follow all the files in the array.
        for (const QString &directory : directories)
            entries.push_back({{"type", "directory"},
                               {"path", directory.toStdString()},
                               {"size", 0},
                               {"oid", gitBlobId(directory.toUtf8()).toStdString()}});
        serveMemory(200, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(entries.dump()));
    }

    // Collects identity headers first, then handles a redirect, then the range, and opens the file
    // last. Nothing is written before the outcome is settled, so each early exit can still send
    // its own status line.
    void serveFile(const QString &repo, const QDir &repoFolder, const QString &file)
    {
        const auto facts = file.isEmpty() ? std::nullopt : factsOf(repoFolder, file);
        if (!facts) {
            answerError(404, "Entry not found", "EntryNotFound");
            return;
        }
        bool sendEtags;
        {
            std::lock_guard lock(m_state->mutex);
            sendEtags = m_state->sendEtags;
        }
        Headers headers;
        QString etagDigest = facts->lfs ? facts->sha256 : facts->oid;
        // Hashing the digest's own text gives 64 hex digits that look right but do not describe
        // the content, and that repeat on each request, so If-Range can still match.
        if (m_script.wrongSha256)
            etagDigest = QString::fromLatin1(
                QCryptographicHash::hash(etagDigest.toLatin1(), QCryptographicHash::Sha256).toHex());
        const QByteArray etag = '"' + etagDigest.toLatin1() + '"';
        if (sendEtags) {
            headers.push_back({"ETag", etag});
            if (facts->lfs) {
                headers.push_back({"X-Linked-Etag", etag});
                headers.push_back({"X-Linked-Size", QByteArray::number(facts->size)});
            }
        }
        if (hasCommit(repo))
            headers.push_back({"X-Repo-Commit", commitOf(repo).toLatin1()});

        // The redirect carries the ETag, size and commit headers gathered above, and it skips all
        // range handling.
        if (!m_script.redirectTo.isEmpty()) {
            QByteArray location = m_script.redirectTo.toUtf8();
            if (location.startsWith('/')) {
                std::lock_guard lock(m_state->mutex);
                // Slashes are left unescaped so the path keeps its parts, while characters such as
                // "?" are encoded and cannot start a query.
                location = m_state->baseUrl.toEncoded() + QUrl::toPercentEncoding(m_script.redirectTo, "/");
            }
            headers.push_back({"Location", location});
            headers.push_back({"Content-Length", "0"});
            writeHead(302, headers);
            m_socket->disconnectFromHost();
            return;
        }

        qint64 start = 0;
        qint64 length = facts->size;
        int status = 200;
        const QByteArray range = m_request.headers.value("range");
        const QByteArray ifRange = m_request.headers.value("if-range");
        // With an If-Range header the range counts only if it equals the current ETag; otherwise
        // the whole file goes out with status 200. When ETags are switched off, no If-Range value
        // can match.
        const bool rangeApplies = !range.isEmpty() && (ifRange.isEmpty() || (sendEtags && ifRange == etag));
        if (rangeApplies) {
            auto parsed = parseRange(range, facts->size);
            if (!parsed) {
                headers.push_back({"Content-Range", "bytes */" + QByteArray::number(facts->size)});
                headers.push_back({"Content-Length", "0"});
                writeHead(416, headers);
                m_socket->disconnectFromHost();
                return;
            }
            start = parsed->first;
            // Both ends are inclusive, hence the extra one: 0 to 99 is 100 bytes.
            length = parsed->second - parsed->first + 1;
            // Answers with a different range than the one asked for, running to the end of the
            // file. For 1000 bytes, "bytes=500-" and a scripted start of 400, the reply is 400-999
            // with 600 bytes, and the header says so. A start outside the file is ignored.
            if (m_script.rangeStart && *m_script.rangeStart >= 0 && *m_script.rangeStart < facts->size) {
                start = *m_script.rangeStart;
                length = facts->size - start;
                parsed->first = start;
                parsed->second = facts->size - 1;
            }
            status = 206;
            headers.push_back({"Content-Range", "bytes " + QByteArray::number(parsed->first) + '-' +
                                                    QByteArray::number(parsed->second) + '/' +
                                                    QByteArray::number(facts->size)});
        }
        headers.push_back({"Accept-Ranges", "bytes"});
        headers.push_back({"Content-Type", "application/octet-stream"});

        m_body.file = std::make_unique<QFile>(repoFolder.filePath(file));
        if (!m_body.file->open(QIODevice::ReadOnly)) {
            answerPlain(500, "cannot read the file");
            return;
        }
        // nextBytes() adds this to the count already sent, so body position 0 is the first byte of
        // the range.
        m_body.offset = start;
        serveBody(status, headers, length);
    }

    // Returns the first and last byte, both inclusive and inside the file. An empty result makes
    // the caller answer 416; that covers lists of ranges and every range of an empty file.
    static std::optional<std::pair<qint64, qint64>> parseRange(const QByteArray &header, qint64 size)
    {
        if (!header.startsWith("bytes=") || header.contains(','))
            return std::nullopt;
        const QByteArray spec = header.mid(6).trimmed();
        const qsizetype dash = spec.indexOf('-');
        if (dash < 0)
            return std::nullopt;
        bool okFirst = false, okLast = false;
        const QByteArray firstText = spec.left(dash), lastText = spec.mid(dash + 1);
        // A missing first number asks for the tail: for 1000 bytes, "-200" gives 800-999 and
        // "-5000" is cut to 0-999.
        if (firstText.isEmpty()) {
            const qint64 suffix = lastText.toLongLong(&okLast);
            if (!okLast || suffix <= 0 || size == 0)
                return std::nullopt;
            return std::pair{std::max<qint64>(0, size - suffix), size - 1};
        }
        const qint64 first = firstText.toLongLong(&okFirst);
        if (!okFirst || first < 0 || first >= size)
            return std::nullopt;
        qint64 last = size - 1;
        if (!lastText.isEmpty()) {
            last = lastText.toLongLong(&okLast);
            if (!okLast || last < first)
                return std::nullopt;
            // An end past the file is cut back: "900-5000" of 1000 bytes becomes 900-999.
            last = std::min(last, size - 1);
        }
        return std::pair{first, last};
    }

    void serveMemory(int status, Headers headers, const QByteArray &content)
    {
        m_body.memory = content;
        serveBody(status, std::move(headers), content.size());
    }

    // Sends the head and then the content (memory or file), shaped by the script.
    void serveBody(int status, Headers headers, qint64 contentLength)
    {
        // For 100 bytes of content, a delta of -20 makes content and total both 80. A delta of +20
        // keeps 100 content bytes and a total of 120, so 20 filler bytes follow. Both are held at
        // zero if the delta is below -100.
        m_body.contentBytes =
            std::max<qint64>(0, contentLength + std::min<qint64>(m_script.bodyLengthDelta, 0));
        m_body.total = contentLength + m_script.bodyLengthDelta;
        m_body.total = std::max<qint64>(m_body.total, 0);
        // Dropping early shortens what is sent but not the Content-Length, so the client sees the
        // connection close before the announced end.
        m_body.limit = m_script.dropAfter ? std::min(*m_script.dropAfter, m_body.total) : m_body.total;
        m_body.bytesPerSecond = m_script.bytesPerSecond;
        // Without the header, the closing of the connection is the only sign that the body is
        // over. An advertised length changes the header alone, not the bytes sent.
        if (!m_script.omitContentLength)
            headers.push_back(
                {"Content-Length", QByteArray::number(m_script.advertisedLength.value_or(m_body.total))});
        writeHead(status, headers);
        if (m_request.method == "HEAD") {
            m_socket->disconnectFromHost();
            return;
        }
        // Until this is set, pump() ignores the bytesWritten signals that the head itself can
        // cause.
        m_streaming = true;
        m_clock.start();
        // A throttled body may have nothing left in the socket to trigger bytesWritten, so a timer
        // wakes pump() every 10 ms as the time budget grows.
        if (m_body.bytesPerSecond > 0) {
            auto *timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, &Connection::pump);
            timer->start(10);
        }
        pump();
    }

    // Returns exactly count bytes in every case, which pump() relies on when it advances its
    // counter. With 100 content bytes, 90 sent and 30 wanted, it gives 10 from the content and 20
    // fillers.
    QByteArray nextBytes(qint64 count)
    {
        QByteArray bytes;
        // Zero or negative once the content is used up; the rest of the body is then filler.
        const qint64 fromContent = std::min(count, m_body.contentBytes - m_body.sent);
        if (fromContent > 0) {
            if (m_body.file) {
                m_body.file->seek(m_body.offset + m_body.sent);
                bytes = m_body.file->read(fromContent);
                // If the file yields less than its measured size, zero bytes fill the gap and
                // later positions stay as announced.
                if (bytes.size() < fromContent)
                    bytes.append(QByteArray(fromContent - bytes.size(), '\0'));
            } else {
                bytes = m_body.memory.mid(m_body.sent, fromContent);
            }
        }
        if (bytes.size() < count)
            bytes.append(QByteArray(count - bytes.size(), 'x'));
        return bytes;
    }

    // Called by serveBody(), by bytesWritten and by the throttle timer, so it keeps its progress
    // in the body and may return at any point to be resumed.
    void pump()
    {
        if (!m_streaming)
            return;
        // At most 16 chunks of 64 KiB, or 1 MiB, go out per call, so one connection cannot keep
        // the shared event loop to itself.
        for (int rounds = 0; rounds < 16; ++rounds) {
            const qint64 left = m_body.limit - m_body.sent;
            if (left <= 0) {
                m_streaming = false;
                m_socket->disconnectFromHost(); // after the buffered bytes are out
                return;
            }
            qint64 chunk = std::min(left, writeChunk);
            // The limit is tested first, so a stall point at or past it has no effect. Otherwise
            // the bytes before the stall point go out, and the connection then stays open until
            // the client leaves or the server shuts down.
            if (m_script.stallAfter) {
                chunk = std::min(chunk, *m_script.stallAfter - m_body.sent);
                if (chunk <= 0)
                    return; // hold the connection open without sending more
            }
            if (m_body.bytesPerSecond > 0) {
                // The budget is measured from the start of the body, so a late tick catches up. At
                // 100000 bytes per second, after 250 ms with 20000 sent, 5000 more may go.
                const qint64 budget = m_body.bytesPerSecond * m_clock.elapsed() / 1000 - m_body.sent;
                chunk = std::min(chunk, budget);
            } else if (m_socket->bytesToWrite() > socketBacklog) {
                return;
            }
            if (chunk <= 0)
                return;
            m_socket->write(nextBytes(chunk));
            // Must follow the write, because nextBytes() uses the old count as its read position.
            m_body.sent += chunk;
        }
    }

    // Every response announces that the connection closes, matching the one request each
    // connection handles. Length headers are up to the caller.
    void writeHead(int status, const Headers &headers)
    {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        for (const auto &[name, value] : headers)
            head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        m_socket->write(head);
    }

    // Writes the body directly instead of through serveBody(), so scripted cuts, stalls and speed
    // limits do not touch error answers.
    void answerError(int status, const char *text, const char *code)
    {
        const QByteArray body = QByteArray::fromStdString(Json{{"error", text}}.dump());
        Headers headers{{"Content-Type", "application/json"}, {"X-Error-Code", code}};
        if (status == 429)
            headers.push_back({"Retry-After", "60"});
        headers.push_back({"Content-Length", QByteArray::number(body.size())});
        writeHead(status, headers);
        if (m_request.method != "HEAD")
            m_socket->write(body);
        m_socket->disconnectFromHost();
    }

    void answerPlain(int status, const QByteArray &text)
    {
        // Needed for the oversized head, where readRequest() has not set the flag yet and more
        // data could trigger another answer.
        m_answered = true;
        writeHead(status,
                  {{"Content-Type", "text/plain"}, {"Content-Length", QByteArray::number(text.size())}});
        m_socket->write(text);
        m_socket->disconnectFromHost();
    }

    QTcpSocket *m_socket;
    std::shared_ptr<HubServer::State> m_state;
    QByteArray m_buffer;
    bool m_answered = false;
    bool m_streaming = false;
    HubRequest m_request;
    HubResponseScript m_script;
    Body m_body;
    QElapsedTimer m_clock;
};

// Lives on the server thread and is the parent of the listening server and of the connections.
class HubServer::Worker : public QObject {
public:
    explicit Worker(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    // Has to run on the server thread, since the server created here must belong to the same
    // thread as its parent. Port 0 lets the system pick a free one, and a return of 0 means
    // listening failed.
    quint16 listen()
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting sockets, so the queue is emptied each time.
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                new Connection(socket, m_state, this);
        });
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        return m_server->serverPort();
    }

    void shutdown()
    {
        // The server goes first so no new connection can arrive. It also leaves connections as the
        // sole direct children: Connection has no Q_OBJECT macro, so the search below cannot tell
        // it from another QObject child.
        delete m_server;
        m_server = nullptr;
        for (Connection *connection : findChildren<Connection *>(Qt::FindDirectChildrenOnly)) {
            if (auto *socket = connection->findChild<QTcpSocket *>())
                socket->abort();
            delete connection;
        }
    }

private:
    std::shared_ptr<State> m_state;
    QTcpServer *m_server = nullptr;
};

HubServer::HubServer(const QString &root) : m_state(std::make_shared<State>())
{
    m_state->root = root;
}

HubServer::~HubServer()
{
    stop();
}

// A repeated call while running changes nothing and returns true. It must not be called from the
// server thread, because the blocking call would wait for itself.
bool HubServer::start()
{
    if (m_thread)
        return m_port != 0;
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("HubServer"));
    // Created without a parent, since Qt refuses to move an object that has one to another thread.
    m_worker = new Worker(m_state);
    m_worker->moveToThread(m_thread.get());
    m_thread->start();
    quint16 port = 0;
    // Blocks until listen() has run, which is why capturing the local port by reference works and
    // the port is known on return.
    QMetaObject::invokeMethod(
        m_worker, [&] { port = m_worker->listen(); }, Qt::BlockingQueuedConnection);
    m_port = port;
    {
        std::lock_guard lock(m_state->mutex);
        // Comes after the port is stored, because url() builds the address from it.
        m_state->baseUrl = url();
    }
    if (m_port == 0) {
        // Takes the idle thread down again, so a later start() can make a fresh attempt.
        stop();
        return false;
    }
    return true;
}

// Does nothing when not running, so the destructor can call it in any case. The shared state is
// kept, and the log can still be read afterwards.
void HubServer::stop()
{
    if (!m_thread)
        return;
    // Sockets and timers belong to the server thread and must be destroyed there, while its event
    // loop still runs.
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->shutdown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    // Deleted after the wait: the thread has ended, so nothing else can be using the worker.
    delete m_worker;
    m_worker = nullptr;
    m_thread.reset();
    m_port = 0;
}

quint16 HubServer::port() const
{
    return m_port;
}

// Before start() and after stop() the port in this address is 0.
QUrl HubServer::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

// Built without percent-encoding, the form in which request paths are stored, so the result can be
// given to scriptPath() and requestCount().
QString HubServer::resolvePath(const QString &repo, const QString &revision, const QString &file)
{
    return u'/' + repo + QStringLiteral("/resolve/") + revision + u'/' + file;
}

QString HubServer::revisionPath(const QString &repo, const QString &revision)
{
    return QStringLiteral("/api/models/") + repo + QStringLiteral("/revision/") + revision;
}

// Also switches on the X-Repo-Commit header for this repository.
void HubServer::setRepoCommit(const QString &repo, const QString &commit)
{
    std::lock_guard lock(m_state->mutex);
    m_state->commits[repo] = commit;
}

void HubServer::setKnownRevisions(const QString &repo, const QStringList &revisions)
{
    std::lock_guard lock(m_state->mutex);
    m_state->knownRevisions[repo] = revisions;
}

void HubServer::setSendEtags(bool send)
{
    std::lock_guard lock(m_state->mutex);
    m_state->sendEtags = send;
}

// Replaces the whole list. Cached digests stay valid, because whether a file is LFS is decided at
// each lookup and not stored with them.
void HubServer::setLfsSuffixes(const QStringList &suffixes)
{
    std::lock_guard lock(m_state->mutex);
    m_state->lfsSuffixes = suffixes;
}

void HubServer::setListedSize(const QString &repo, const QString &file, qint64 size)
{
    std::lock_guard lock(m_state->mutex);
    m_state->listedSizes[repo + u'/' + file] = size;
}

// Replaces any script for the same path, including what was left of its use count. The path is
// compared in decoded form, without a query.
void HubServer::scriptPath(const QString &path, const HubResponseScript &script)
{
    std::lock_guard lock(m_state->mutex);
    m_state->pathScripts[path] = script;
}

void HubServer::scriptFile(const QString &repo, const QString &file, const HubResponseScript &script)
{
    std::lock_guard lock(m_state->mutex);
    m_state->fileScripts[fileKey(repo, file)] = script;
}

void HubServer::clearScripts()
{
    std::lock_guard lock(m_state->mutex);
    m_state->pathScripts.clear();
    m_state->fileScripts.clear();
}

int HubServer::requestCount() const
{
    std::lock_guard lock(m_state->mutex);
    return int(m_state->requests.size());
}

// Compares the whole decoded path and ignores the query, so requests that differ only in their
// query are counted together.
int HubServer::requestCount(const QString &path) const
{
    std::lock_guard lock(m_state->mutex);
    return int(std::count_if(m_state->requests.begin(), m_state->requests.end(),
                             [&](const HubRequest &request) { return request.path == path; }));
}

// Counts downloads of a file under any revision, HEAD requests included. From
// "/org/m/resolve/main/sub/a.bin" the prefix leaves "main/sub/a.bin", and dropping the first part
// leaves "sub/a.bin" to compare.
int HubServer::fileRequestCount(const QString &repo, const QString &file) const
{
    const QString prefix = u'/' + repo + QStringLiteral("/resolve/");
    std::lock_guard lock(m_state->mutex);
    return int(
        std::count_if(m_state->requests.begin(), m_state->requests.end(), [&](const HubRequest &request) {
            return request.path.startsWith(prefix) &&
                   request.path.mid(prefix.size()).section(u'/', 1) == file;
        }));
}

// Returns a copy made under the lock, so the caller can go through it while the server keeps
// logging.
std::vector<HubRequest> HubServer::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

void HubServer::resetRequests()
{
    std::lock_guard lock(m_state->mutex);
    m_state->requests.clear();
}

// Gives the digest of the real content, whatever a script makes the ETag say, and an empty string
// if the file is missing or cannot be opened. It shares the cache with the server.
QString HubServer::sha256Of(const QString &repo, const QString &file) const
{
    std::lock_guard lock(m_state->mutex);
    const auto digests = m_state->digests(QDir(QDir(m_state->root).filePath(repo)).filePath(file));
    return digests ? digests->sha256 : QString();
}

} // namespace vm::test

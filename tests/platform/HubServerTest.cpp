// The loopback hub is shared by many suites; these checks pin the parts of it that the hub
// client does not exercise (ranges, HEAD, the tree route, revisions, one-shot scripts).
#include "tests/support/HubServer.h"
#include "tests/support/Waiting.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using vm::test::HubResponseScript;
using vm::test::HubServer;

namespace {

// A copy of what the tests read from a reply, so that nothing refers to the reply or its manager
// once fetch has returned. A status of 0 means no HTTP status arrived at all.
struct Answer {
    int status = 0;
    QByteArray body;
    // Keys are stored in lower case, so look them up that way whatever spelling the hub sent. Of a
    // repeated header the last value stays.
    QMap<QByteArray, QByteArray> headers;
};

// Spins a local event loop until the reply has finished, which lets a test read as straight-line
// code. Failures are not reported here; they show up as an unexpected status or body in the
// caller's checks.
Answer fetch(const QUrl &url, const QByteArray &method = "GET",
             const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // Without this Qt 6 follows a redirect by itself, and the redirect test would see the answer
    // of the target instead of the 302.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Setting this header by hand also turns off Qt's own decompression, so the body is compared
    // byte for byte as it was sent.
    request.setRawHeader("Accept-Encoding", "identity");
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply *reply = manager.sendCustomRequest(request, method);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        answer.headers.insert(name.toLower(), value);
    delete reply;
    return answer;
}

// For targets a client library would tidy up before sending.
QByteArray rawRequest(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // An empty answer fails the callers' startsWith checks, so a refused connection shows as a
    // test failure.
    if (!socket.waitForConnected(vm::test::kHangMilliseconds))
        return {};
    socket.write(request);
    QByteArray answer;
    // Blocking reads without an event loop: the hub cannot depend on the test thread's loop to
    // answer. The loop ends when the hub closes the connection, or when no data has come for the
    // whole wait. An answer whose connection stayed open would thus cost the full timeout.
    while (socket.waitForReadyRead(vm::test::kHangMilliseconds))
        answer += socket.readAll();
    return answer;
}

// GoogleTest builds a new fixture for each test, so request counts, scripts and known revisions
// set in one test do not reach the next.
class HubServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temporary.isValid());
        // Twenty different characters, so a partial body shows where it was cut: offset 5 is '5',
        // offset 10 is 'a', and the last offset is 19.
        content = QByteArray("0123456789abcdefghij");
        write(QStringLiteral("org/repo/model.safetensors"), content);
        write(QStringLiteral("org/repo/sub/dir/notes.txt"), "notes");
        write(QStringLiteral("org/repo/README.md"), "readme");
        ASSERT_TRUE(server.start());
        EXPECT_EQ(server.url().host(), QStringLiteral("127.0.0.1"));
    }

    // Takes a path below the served folder and creates the parents first. A failed ASSERT leaves
    // just this helper, not the test that called it.
    void write(const QString &relative, const QByteArray &bytes)
    {
        const QString path = temporary.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // A default query is a null string, which leaves the URL without a question mark.
    QUrl at(const QString &path, const QString &query = {}) const
    {
        QUrl url = server.url();
        url.setPath(path);
        url.setQuery(query);
        return url;
    }

    QUrl weights(const QString &revision = QStringLiteral("main")) const
    {
        return at(HubServer::resolvePath(QStringLiteral("org/repo"), revision,
                                         QStringLiteral("model.safetensors")));
    }

    // Must stay declared above the server: the server's initialiser reads this path, and
    // destruction in reverse order stops the server before the folder is deleted.
    QTemporaryDir temporary;
    QByteArray content;
    HubServer server{temporary.path()};
};

TEST_F(HubServerTest, ServesFilesWithLfsHeadersAndCountsRequests)
{
    // Counted over raw sockets first: a client library may resend a request on a busy machine,
    // and the count must be exactly what was sent.
    const QByteArray weightsTarget = weights().path().toUtf8();
    const QByteArray readmeTarget = HubServer::resolvePath(QStringLiteral("org/repo"), QStringLiteral("main"),
                                                           QStringLiteral("README.md"))
                                        .toUtf8();
    EXPECT_TRUE(
        rawRequest(server.port(), "GET " + weightsTarget + " HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(
        rawRequest(server.port(), "GET " + readmeTarget + " HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(
        rawRequest(server.port(), "HEAD " + weightsTarget + " HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
    EXPECT_EQ(server.requestCount(), 3);
    // The weights were asked for with one GET and one HEAD, and both count. The README request
    // makes up the total of three.
    EXPECT_EQ(server.requestCount(weights().path()), 2);
    EXPECT_EQ(server.fileRequestCount(QStringLiteral("org/repo"), QStringLiteral("model.safetensors")), 2);
    // Fatal on purpose, because at(2) on a shorter list would be out of range.
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_EQ(server.requests().at(2).method, "HEAD");

    const Answer answer = fetch(weights());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, content);
    const QByteArray sha = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    // The tag is the hex digest inside double quotes, and the quotes belong to the value.
    EXPECT_EQ(answer.headers.value("x-linked-etag"), '"' + sha + '"');
    EXPECT_EQ(answer.headers.value("x-linked-size"), "20");
    EXPECT_EQ(server.sha256Of(QStringLiteral("org/repo"), QStringLiteral("model.safetensors")),
              QString::fromLatin1(sha));
    // Plain files carry their git id, not a SHA-256.
    const Answer readme = fetch(at(QString::fromUtf8(readmeTarget)));
    // Forty hex digits of a git SHA-1 plus the two quotes make 42.
    EXPECT_EQ(readme.headers.value("etag").size(), 42);
    EXPECT_FALSE(readme.headers.contains("x-linked-etag"));
    EXPECT_EQ(fetch(weights(), "HEAD").body, QByteArray());

    // The same climb is sent once literally and once percent-encoded; %2e%2e decodes to "..", so a
    // check on the undecoded text alone would let the second through. Both have to end in 400,
    // unlike the well-formed path to an absent repository below, which gives 404.
    EXPECT_TRUE(rawRequest(server.port(), "GET /org/repo/resolve/main/../../secret HTTP/1.1\r\n\r\n")
                    .startsWith("HTTP/1.1 400"));
    EXPECT_TRUE(rawRequest(server.port(), "GET /org/repo/resolve/main/%2e%2e/x HTTP/1.1\r\n\r\n")
                    .startsWith("HTTP/1.1 400"));
    EXPECT_EQ(fetch(at(QStringLiteral("/org/missing/resolve/main/x"))).status, 404);
}

TEST_F(HubServerTest, AnswersRangesAndIfRange)
{
    struct Case {
        QByteArray range;
        int status;
        QByteArray body;
        QByteArray contentRange;
    };
    // With 20 bytes the last offset is 19. The suffix form -3 means the last three bytes, 17 to
    // 19, and 15-99 is clamped to 15-19. A start of 20 lies just past the end, so it gets 416, no
    // body, and the size after the asterisk.
    const std::vector<Case> cases{
        {"bytes=5-", 206, content.mid(5), "bytes 5-19/20"},
        {"bytes=2-4", 206, content.mid(2, 3), "bytes 2-4/20"},
        {"bytes=-3", 206, content.right(3), "bytes 17-19/20"},
        {"bytes=15-99", 206, content.mid(15), "bytes 15-19/20"},
        {"bytes=20-", 416, {}, "bytes */20"},
    };
    for (const Case &c : cases) {
        const Answer answer = fetch(weights(), "GET", {{"Range", c.range}});
        EXPECT_EQ(answer.status, c.status) << c.range.constData();
        EXPECT_EQ(answer.body, c.body) << c.range.constData();
        EXPECT_EQ(answer.headers.value("content-range"), c.contentRange) << c.range.constData();
    }
    // Taken with its quotes and sent back unchanged, as If-Range compares the whole tag.
    const QByteArray etag = fetch(weights(), "HEAD").headers.value("etag");
    EXPECT_EQ(fetch(weights(), "GET", {{"Range", "bytes=10-"}, {"If-Range", etag}}).status, 206);
    // A tag that no longer matches must bring the whole file with 200; otherwise a resumed
    // download would join the parts of two different files.
    const Answer changed = fetch(weights(), "GET", {{"Range", "bytes=10-"}, {"If-Range", "\"stale\""}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, content);
}

TEST_F(HubServerTest, ListsRevisionsAndTrees)
{
    server.setRepoCommit(QStringLiteral("org/repo"), QStringLiteral("abc123"));
    const Answer revision =
        fetch(at(HubServer::revisionPath(QStringLiteral("org/repo"), QStringLiteral("main"))));
    ASSERT_EQ(revision.status, 200);
    EXPECT_EQ(revision.headers.value("x-repo-commit"), "abc123");
    const auto json = nlohmann::json::parse(revision.body.toStdString());
    EXPECT_EQ(json["sha"], "abc123");
    // Fatal because the index 2 below needs three entries. They come in byte order, where the
    // capital R of README.md sorts before the lower-case names.
    ASSERT_EQ(json["siblings"].size(), 3u);
    EXPECT_EQ(json["siblings"][2]["rfilename"], "sub/dir/notes.txt");
    EXPECT_FALSE(json["siblings"][0].contains("size"));

    const Answer tree = fetch(at(QStringLiteral("/api/models/org/repo/tree/main")));
    const auto top = nlohmann::json::parse(tree.body.toStdString());
    std::vector<std::string> paths;
    // Type and path are joined into one string so that a single comparison covers kind, name and
    // order.
    for (const auto &entry : top)
        paths.push_back(entry["type"].get<std::string>() + ":" + entry["path"].get<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{"file:README.md", "file:model.safetensors", "directory:sub"}));
    // Recursion starts below "sub", which is not listed itself, yet the paths stay relative to the
    // repository root: "sub/dir", not "dir".
    const auto deep = nlohmann::json::parse(
        fetch(at(QStringLiteral("/api/models/org/repo/tree/main/sub"), QStringLiteral("recursive=true")))
            .body.toStdString());
    paths.clear();
    for (const auto &entry : deep)
        paths.push_back(entry["type"].get<std::string>() + ":" + entry["path"].get<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{"file:sub/dir/notes.txt", "directory:sub/dir"}));
}

TEST_F(HubServerTest, KnownRevisionsAndOneShotScripts)
{
    server.setKnownRevisions(QStringLiteral("org/repo"), {QStringLiteral("main"), QStringLiteral("abc123")});
    EXPECT_EQ(fetch(weights(QStringLiteral("abc123"))).status, 200);
    const Answer unknown = fetch(weights(QStringLiteral("v9")));
    EXPECT_EQ(unknown.status, 404);
    // The header tells an unknown revision apart from other 404 answers, such as the one for a
    // missing repository.
    EXPECT_EQ(unknown.headers.value("x-error-code"), "RevisionNotFound");

    HubResponseScript once;
    once.status = 503;
    // Two answers are used up by the script and the third request is served normally. The script
    // belongs to the file, not to a revision, so the request for abc123 uses up the second one.
    once.remaining = 2;
    server.scriptFile(QStringLiteral("org/repo"), QStringLiteral("model.safetensors"), once);
    EXPECT_EQ(fetch(weights()).status, 503);
    EXPECT_EQ(fetch(weights(QStringLiteral("abc123"))).status, 503);
    EXPECT_EQ(fetch(weights()).status, 200);

    HubResponseScript moved;
    moved.redirectTo = QStringLiteral("/elsewhere/file");
    // Bound to the exact path, here the one with "main" in it.
    server.scriptPath(weights().path(), moved);
    const Answer redirect = fetch(weights());
    EXPECT_EQ(redirect.status, 302);
    // The script gave a path alone; the hub puts its own address in front to make the location
    // absolute.
    EXPECT_EQ(redirect.headers.value("location"), server.url().toEncoded() + "/elsewhere/file");
    // The hash travels with the redirect, so a client can learn it without following.
    EXPECT_TRUE(redirect.headers.contains("x-linked-etag"));
    server.clearScripts();
    EXPECT_EQ(fetch(weights()).status, 200);
}

} // namespace

/*
 * Tests the HTTP transfer layer against local servers: which redirects it follows, how broken
 * transfers are classified, how a download resumes, how it is stopped and how much memory it
 * holds. Most tests share a fixture that serves one random 64 KiB file, and they script the
 * server's replies to provoke a given behaviour. The body reaches the test through receiver
 * callbacks, while the outcome comes back as a response or a typed failure. The last test goes
 * through HubClient to show that the redirect rule also holds one layer up.
 */
#include "platform/Transfer.h"
#include "platform/HubClient.h"
#include "platform/Paths.h"
#include "tests/support/HubServer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TlsRedirectServer.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace vm;
using namespace std::chrono_literals;
using vm::test::HubResponseScript;
using vm::test::HubServer;
using vm::test::TlsRedirectServer;

namespace {

const QString repo = QStringLiteral("org/tiny");
const QString weights = QStringLiteral("model.safetensors");

// Each location is resolved against the address it came from before it is judged. So "c" replaces
// the last path segment, and "//cdn.example/x" takes over https and is allowed. Schemes compare
// without regard to case, and a target without a host is refused.
TEST(TransferRedirectPolicy, FollowsOnlyToHttpTargetsAndNeverDownFromHttps)
{
    const struct {
        const char *from;
        const char *location;
        const char *target; // empty: refused
    } cases[] = {
        {"https://hub.example/a/b", "https://cdn.example/x?y=1", "https://cdn.example/x?y=1"},
        {"https://hub.example/a/b", "/c/d", "https://hub.example/c/d"},
        {"https://hub.example/a/b", "c", "https://hub.example/a/c"},
        {"http://hub.example/a", "https://cdn.example/x", "https://cdn.example/x"},
        {"http://hub.example/a", "http://cdn.example/x", "http://cdn.example/x"},
        {"https://hub.example/a", "http://cdn.example/x", ""},
        {"HTTPS://hub.example/a", "HTTP://cdn.example/x", ""},
        {"https://hub.example/a", "//cdn.example/x", "https://cdn.example/x"},
        {"https://hub.example/a", "ftp://cdn.example/x", ""},
        {"https://hub.example/a", "file:///etc/passwd", ""},
        {"https://hub.example/a", "", ""},
        {"https://hub.example/a", "https://", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " → " + c.location);
        const auto target = redirectTarget(QUrl(QString::fromLatin1(c.from)), QByteArray(c.location));
        if (*c.target == 0) {
            EXPECT_FALSE(target);
            continue;
        }
        ASSERT_TRUE(target) << target.error().toStdString();
        EXPECT_EQ(target->toString(), QString::fromLatin1(c.target));
    }
    EXPECT_EQ(redirectTarget(QUrl("https://hub.example/a"), "http://cdn.example/x").error(),
              QStringLiteral("a redirect from HTTPS to plain HTTP"));
}

class TransferTest : public ::testing::Test {
protected:
    // The file goes to served/org/tiny/model.safetensors, the folder the server was given, before
    // the server starts. Random content makes a body taken from the wrong offset show up in a
    // comparison.
    void SetUp() override
    {
        ASSERT_TRUE(temporary.isValid());
        bytes = test::randomBytes(64 * 1024, 5);
        test::writeFile(temporary.filePath(QStringLiteral("served/") + repo + u'/' + weights), bytes);
        ASSERT_TRUE(server.start());
    }

    QUrl fileUrl() const
    {
        return server.url().resolved(QUrl(HubServer::resolvePath(repo, "main", weights)));
    }

    // Runs one transfer of the file, collecting its body.
    Expected<TransferResponse, TransferFailure> fetch(TransferLimits limits,
                                                      std::optional<TransferResume> resume = {})
    {
        // Both are members, so they are emptied here to keep one fetch from seeing the results of
        // the one before.
        body.clear();
        starts.clear();
        TransferReceiver receiver;
        // A body start drops what was collected so far, and the recorded offset tells a resumed
        // body from a full one. After a resume at 1000, body therefore holds only the bytes from
        // 1000 on, not the whole file.
        receiver.onBodyStart = [this](qint64 offset) {
            starts.push_back(offset);
            body.clear();
            return true;
        };
        receiver.onBytes = [this](QByteArrayView chunk) {
            body += chunk.toByteArray();
            return true;
        };
        Transfer transfer(limits);
        return transfer.get(fileUrl(), receiver, resume);
    }

    // Must stay declared before the server, whose initializer below takes its path from this
    // folder. Members are destroyed in reverse, so the folder also outlives the server.
    QTemporaryDir temporary;
    QByteArray bytes;
    QByteArray body;
    std::vector<qint64> starts;
    HubServer server{temporary.filePath(QStringLiteral("served"))};
};

// The failures every client of the layer words in its own sentences.
TEST_F(TransferTest, EndsEachKindOfBrokenTransferWithItsKind)
{
    using Kind = TransferFailure::Kind;
    TransferLimits limits;
    limits.maximumRedirects = 3;
    const QString self = HubServer::resolvePath(repo, "main", weights);
    const struct {
        const char *name;
        HubResponseScript script;
        Kind kind;
        int status;
    } cases[] = {
        {"redirect loop",
         [&] {
             HubResponseScript s;
             // The file redirects to itself, so following it would never end; the limit of 3 set
             // above stops it.
             s.redirectTo = self;
             return s;
         }(),
         Kind::tooManyRedirects, 302},
        {"redirect to ftp",
         [] {
             HubResponseScript s;
             s.redirectTo = "ftp://127.0.0.1/x";
             return s;
         }(),
         Kind::redirectRefused, 302},
        {"stalled body",
         [] {
             HubResponseScript s;
             // The headers and the first 1024 bytes arrive, so the timeout still carries status
             // 200.
             s.stallAfter = 1024;
             return s;
         }(),
         Kind::timedOut, 200},
        {"status",
         [] {
             HubResponseScript s;
             s.status = 404;
             return s;
         }(),
         Kind::httpStatus, 404},
        {"short body",
         [] {
             HubResponseScript s;
             // The file has 64 KiB, so the connection ends 6 KiB before the advertised length and
             // the body must not pass as complete.
             s.advertisedLength = 70 * 1024;
             return s;
         }(),
         Kind::network, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.scriptFile(repo, weights, c.script);
        // Only the stalled body waits out the inactivity limit; the other cases keep a long one,
        // so that a loaded machine cannot turn their failure into a timeout.
        limits.inactivity = c.kind == Kind::timedOut ? 300ms : 30s;
        const auto result = fetch(limits);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().detail.toStdString();
        // A network failure is judged by its kind alone; the 0 in its row is never compared.
        if (c.kind != Kind::network) {
            EXPECT_EQ(result.error().status, c.status);
        }
        server.clearScripts();
    }
}

TEST_F(TransferTest, AResumeContinuesOnlyTheSameVersionFromTheSameByte)
{
    // The quotes belong to the entity tag and have to be part of the value sent back. That this
    // matches the server's own tag shows in the 206 below.
    const QByteArray etag = '"' + test::sha256Hex(bytes).toLatin1() + '"';
    // The server continues: the body starts at the offset.
    auto result = fetch({}, TransferResume{1000, etag});
    ASSERT_TRUE(result) << result.error().detail.toStdString();
    EXPECT_EQ(result->status, 206);
    EXPECT_EQ(starts, std::vector<qint64>{1000});
    EXPECT_EQ(body, bytes.mid(1000));

    // Another version: If-Range fails and the whole file comes from zero.
    result = fetch({}, TransferResume{1000, "\"another-version\""});
    ASSERT_TRUE(result);
    EXPECT_EQ(starts, std::vector<qint64>{0});
    EXPECT_EQ(body, bytes);

    // A 206 from another byte is asked again without a range, once.
    HubResponseScript shifted;
    // The request asks for byte 1000 and the scripted reply starts at 10; appending that to the
    // first 1000 bytes would corrupt the file. The script serves one reply, so the second request
    // gets the ordinary answer.
    shifted.rangeStart = 10;
    shifted.remaining = 1;
    server.scriptFile(repo, weights, shifted);
    server.resetRequests();
    result = fetch({}, TransferResume{1000, etag});
    ASSERT_TRUE(result);
    EXPECT_EQ(starts, std::vector<qint64>{0});
    EXPECT_EQ(body, bytes);
    // Asserted and not just expected, because the next line indexes the second request.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(server.requests()[1].headers.contains("range"));
}

TEST_F(TransferTest, AStopFromAnotherThreadEndsTheTransferAtOnce)
{
    HubResponseScript slow;
    // At this rate the 64 KiB would take about 16 seconds, so the stop comes while the body is
    // still under way.
    slow.bytesPerSecond = 4 * 1024;
    server.scriptFile(repo, weights, slow);
    std::stop_source stop;
    TransferReceiver receiver;
    std::thread stopper;
    receiver.onBytes = [&](QByteArrayView) {
        // Starts the thread on the first chunk only, since assigning to a thread that is still
        // joinable ends the program.
        if (!stopper.joinable())
            stopper = std::thread([&] { stop.request_stop(); });
        // Asks for more data, so that the end can come from the stop token and not from the
        // receiver.
        return true;
    };
    Transfer transfer({}, stop.get_token());
    const auto result = transfer.get(fileUrl(), receiver);
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // joinable thread ends the program.
    stopper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TransferFailure::Kind::cancelled);
    EXPECT_TRUE(transfer.stopRequested());
}

// A server on 127.0.0.1 that answers one GET with `length` bytes made as they are sent, as fast
// as the connection takes them.
class FloodServer {
public:
    // Leaves the port at 0 so the kernel picks a free one, which getsockname then reads back. A
    // failed step returns with m_port still 0, and listening() reports that. The socket already
    // listens when the thread starts, so a client may connect before accept is reached.
    explicit FloodServer(qint64 length) : m_length(length)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FloodServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        // The shutdown above wakes an accept that no client ever answered, which would otherwise
        // block this join. The listener is closed only afterwards, so its descriptor cannot be
        // reused while the thread still works with it.
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/flood").arg(m_port)); }
    bool listening() const { return m_port != 0; }

private:
    void serve()
    {
        const int connection = ::accept(m_listener, nullptr, nullptr);
        if (connection < 0)
            return;
        QByteArray request;
        char byte = 0;
        // Reads single bytes so that it stops right at the blank line ending the request head, or
        // when the client closes.
        while (!request.endsWith("\r\n\r\n") && ::recv(connection, &byte, 1, 0) == 1)
            request += byte;
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(m_length) +
                                "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a client that has hung up into a failed send; without it SIGPIPE
        // would end the whole test process.
        bool open = ::send(connection, head.constData(), size_t(head.size()), MSG_NOSIGNAL) == head.size();
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 sent = 0; open && sent < m_length;) {
            // Writes the block anew on each round, filled with the number of MiB sent so far;
            // memset keeps the low byte, so the pattern repeats after 256 blocks.
            std::memset(block.data(), int(sent >> 20), size_t(block.size()));
            const qint64 part = std::min<qint64>(block.size(), m_length - sent);
            // A send may take only part of the block, so this goes on from where the last one
            // stopped. A result of 0 or less clears open and ends both loops, and the max keeps a
            // -1 from moving done backwards.
            for (qint64 done = 0; open && done < part;) {
                const ssize_t wrote =
                    ::send(connection, block.constData() + done, size_t(part - done), MSG_NOSIGNAL);
                open = wrote > 0;
                done += std::max<ssize_t>(wrote, 0);
            }
            sent += part;
        }
        ::close(connection);
    }

    qint64 m_length;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// Returns the number from one line of the process status, or -1 if the file or the field is
// missing. The field includes its colon: for "VmRSS:" a line "VmRSS:   1234 kB" gives 1234.
std::int64_t statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').front().toLongLong();
    return -1;
}

// A server faster than the receiver must not fill memory with the body: the reply holds a few
// megabytes and the network waits for the receiver.
TEST(TransferMemory, AFastServerAndASlowReceiverKeepMemoryFlat)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed chunks in its quarantine";
#endif
    // 512 MiB is eight times the growth allowed at the end, so a body held in memory cannot slip
    // under the limit.
    constexpr qint64 length = qint64(512) << 20;
    FloodServer server(length);
    ASSERT_TRUE(server.listening());

    // From here the peak counts this transfer alone.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    const bool peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    // QFile buffers the write, so closing is what hands it to the kernel. That has to happen
    // before the baseline is taken, or the peak of an earlier test could count against this one.
    clear.close();
    ASSERT_TRUE(peakReset);
    const std::int64_t before = statusKiB("VmRSS:");

    // About 256 MB/s: far slower than loopback, and the whole body in two seconds.
    qint64 received = 0;
    TransferReceiver receiver;
    receiver.onBytes = [&](QByteArrayView chunk) {
        received += chunk.size();
        // One microsecond for every 256 bytes: a chunk of 64 KiB sleeps 256 microseconds.
        std::this_thread::sleep_for(std::chrono::microseconds(chunk.size() / 256));
        return true;
    };
    Transfer transfer({});
    const auto result = transfer.get(server.url(), receiver);
    ASSERT_TRUE(result) << result.error().detail.toStdString();
    EXPECT_EQ(received, length);
    // Both figures are in KiB, so the peak may rise less than 64 MiB above the baseline.
    EXPECT_LT(statusKiB("VmHWM:") - before, 64 * 1024);
}

// Hub files and weights go through the same layer: a hub on HTTPS that sends the client down to
// plain HTTP is refused, and the HTTP server is never asked.
TEST_F(TransferTest, AHubOnHttpsCannotRedirectItsFilesToPlainHttp)
{
    if (!TlsRedirectServer::tlsAvailable())
        GTEST_SKIP() << "no TLS back end";
    TlsRedirectServer::trustItsCertificate();
    TlsRedirectServer tls(server.url());
    ASSERT_TRUE(tls.start());
    // Clears the count so that the 0 expected below speaks for this snapshot alone.
    server.resetRequests();

    HubClient client(Paths::underRoot(temporary.filePath(QStringLiteral("root"))).hubDownloadFolder(),
                     tls.url());
    const auto listed = client.snapshot(repo, {weights});
    ASSERT_FALSE(listed);
    // HubClient reports the refusal as a bad response but passes on the detail that redirectTarget
    // gave.
    EXPECT_EQ(listed.error().kind, HubError::Kind::badResponse);
    EXPECT_EQ(listed.error().detail, QStringLiteral("a redirect from HTTPS to plain HTTP"));
    // A single request to the TLS server and none to the plain one show that the redirect was
    // neither retried nor followed.
    EXPECT_EQ(tls.requestCount(), 1);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(test::filesUnder(client.downloadRoot()).isEmpty());
}

} // namespace

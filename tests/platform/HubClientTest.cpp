/*
 * Runs HubClient against a local HubServer that serves a temporary folder, and checks what reaches
 * the disk, which error comes back and which requests were sent. SetUp writes three files into the
 * served tree and starts the server, and client() builds a client pointed at it. A test that needs
 * a bad or slow answer scripts it for one file before it calls snapshot, since the script shapes
 * the response to that call. The server's request counters and the list of files on disk then show
 * what was fetched, kept or left behind.
 */
#include "platform/HubClient.h"
#include "platform/Paths.h"
#include "tests/support/HubServer.h"
#include "tests/support/TestFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <semaphore>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace vm;
using vm::test::HubResponseScript;
using vm::test::HubServer;
using vm::test::readFile;
using vm::test::writeFile;

namespace {

using test::randomBytes;
using test::sha256Hex;

const QString repo = QStringLiteral("org/tiny");
const QString weights = QStringLiteral("unet/diffusion_pytorch_model.safetensors");
const QString config = QStringLiteral("unet/config.json");
const QString vocab = QStringLiteral("tokenizer/vocab.json");

class HubClientTest : public ::testing::Test {
protected:
    // A fatal assertion here makes gtest skip the test body, so no test runs without its files or
    // its server.
    void SetUp() override
    {
        ASSERT_TRUE(temporary.isValid());
        served = temporary.filePath(QStringLiteral("served"));
        downloads = Paths::underRoot(temporary.filePath(QStringLiteral("root"))).hubDownloadFolder();
        weightBytes = randomBytes(300 * 1024, 1);
        configBytes = R"({"sample_size": 8})";
        vocabBytes = R"({"a": 0, "b": 1})";
        writeFile(served + u'/' + repo + u'/' + weights, weightBytes);
        writeFile(served + u'/' + repo + u'/' + config, configBytes);
        writeFile(served + u'/' + repo + u'/' + vocab, vocabBytes);
        ASSERT_TRUE(server.start());
    }

    // Builds a new client for each call, so two calls in a test share only the server and the
    // files on disk. A test about the state of one client, such as abort, has to hold it in a
    // variable.
    HubClient client() const { return HubClient(downloads, server.url()); }
    QString localPath(const QString &file) const { return downloads + u'/' + repo + u'/' + file; }

    // Every file under the download root, hidden staging files included.
    QStringList filesOnDisk() const { return vm::test::filesUnder(downloads); }

    QTemporaryDir temporary;
    QString served;
    QString downloads;
    QByteArray weightBytes, configBytes, vocabBytes;
    // SetUp assigns served only after the members are built, so the path is spelled out again
    // here. temporary must stay declared above the server: members are built in order and
    // destroyed in reverse, so the server goes before its folder is removed.
    HubServer server{temporary.filePath(QStringLiteral("served"))};
};

TEST_F(HubClientTest, LocalFolderIsTheDownloadRootPlusTheRepositoryId)
{
    const auto folder = client().localFolder(repo);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, QDir::cleanPath(downloads + QStringLiteral("/org/tiny")));
    EXPECT_TRUE(folder->startsWith(temporary.path()));
    EXPECT_EQ(HubClient(QString(), server.url()).downloadRoot(),
              Paths::fromEnvironment().hubDownloadFolder()); // the default, never written here
}

TEST_F(HubClientTest, RefusesRepositoryIdsThatLeaveTheDownloadRoot)
{
    for (const QString &id :
         {QStringLiteral("../escape"), QStringLiteral("/etc"), QStringLiteral("org//tiny"),
          QStringLiteral("org/tiny/extra"), QString(), QStringLiteral("org/.."), QStringLiteral("./tiny"),
          QStringLiteral("org/ti ny"), QStringLiteral("org\\tiny")}) {
        // The same refusal has to come from all three entry points, localFolder, snapshot and
        // listFiles, since each takes an id straight from its caller.
        const auto folder = client().localFolder(id);
        ASSERT_FALSE(folder) << id.toStdString();
        EXPECT_EQ(folder.error().kind, HubError::Kind::invalidRepositoryId);
        const auto snapshot = client().snapshot(id, {config});
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error().kind, HubError::Kind::invalidRepositoryId);
        EXPECT_FALSE(client().listFiles(id));
    }
    EXPECT_EQ(server.requestCount(), 0);
    // A single name without an owner is a valid id too, and hyphens, underscores and dots are fine
    // inside a name. Only a part that is itself a dot step is refused, as in "org/.." above.
    EXPECT_TRUE(client().localFolder(QStringLiteral("gpt2")));
    EXPECT_TRUE(client().localFolder(QStringLiteral("stabilityai/stable-diffusion-2-1_base.v2")));
}

TEST_F(HubClientTest, RefusesFilePathsThatLeaveTheRepositoryBeforeAnyRequest)
{
    for (const QString &path : {QStringLiteral("../../escape.json"), QStringLiteral("/etc/passwd"),
                                QStringLiteral("unet//config.json"), QStringLiteral("./config.json"),
                                QStringLiteral("unet/../../x"), QStringLiteral("unet/"), QString()}) {
        // The valid config stands first in the list, so a client that checked each path just
        // before fetching it would already have sent requests and written a file. The whole list
        // has to pass before anything starts.
        const auto result = client().snapshot(repo, {config, path});
        ASSERT_FALSE(result) << path.toStdString();
        EXPECT_EQ(result.error().kind, HubError::Kind::invalidPath);
        EXPECT_EQ(result.error().subject, path);
    }
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(filesOnDisk().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(temporary.filePath(QStringLiteral("root/Documents/escape.json"))));
}

TEST_F(HubClientTest, ListsTheRepositoryAtMainWithSizesAndDigests)
{
    const auto names = client().listFiles(repo);
    ASSERT_TRUE(names) << message(names.error()).toStdString();
    // The names come in path order: tokenizer/ before unet/, and config.json before
    // diffusion_pytorch_model. The entries below are picked by these positions, 1 for the config
    // and 2 for the weights.
    EXPECT_EQ(*names, (QStringList{vocab, config, weights}));
    EXPECT_EQ(server.requestCount(HubServer::revisionPath(repo, QStringLiteral("main"))), 1);

    const auto entries = client().listFileEntries(repo);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    const HubFileEntry &lfs = entries->at(2);
    EXPECT_EQ(lfs.path, weights);
    EXPECT_EQ(lfs.size, weightBytes.size());
    EXPECT_EQ(lfs.sha256, sha256Hex(weightBytes));
    const HubFileEntry &plain = entries->at(1);
    EXPECT_EQ(plain.size, configBytes.size());
    // Only the weights carry a SHA-256 in the listing. The config has just its git object id, so
    // its content must be checked by that instead.
    EXPECT_FALSE(plain.sha256);
    EXPECT_TRUE(plain.blobId);
}

TEST_F(HubClientTest, AMissingRepositoryIsAn404ForTheRepository)
{
    const auto names = client().listFiles(QStringLiteral("org/absent"));
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind, HubError::Kind::httpStatus);
    EXPECT_EQ(names.error().status, 404);
    // The listing itself failed, so the subject is the repository id and not a file path.
    EXPECT_EQ(names.error().subject, QStringLiteral("org/absent"));
    EXPECT_EQ(message(names.error()), QStringLiteral("The hub has no org/absent (HTTP 404)."));
}

TEST_F(HubClientTest, SnapshotWritesOnlyTheRequestedPathsWithRisingProgress)
{
    std::vector<HubProgress> reports;
    const auto folder =
        client().snapshot(repo, {weights, config}, [&](const HubProgress &p) { reports.push_back(p); });
    ASSERT_TRUE(folder) << message(folder.error()).toStdString();
    EXPECT_EQ(*folder, *client().localFolder(repo));
    EXPECT_EQ(readFile(localPath(weights)), weightBytes);
    EXPECT_EQ(readFile(localPath(config)), configBytes);
    // The list includes hidden files, so equality also shows that no staging file is left. It is
    // in path order, which puts the config first although the weights were asked for first.
    EXPECT_EQ(filesOnDisk(),
              (QStringList{QStringLiteral("org/tiny/") + config, QStringLiteral("org/tiny/") + weights}));

    ASSERT_GE(reports.size(), 2u);
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].fraction, reports[i - 1].fraction);
    // The first report comes before any bytes count as done.
    EXPECT_EQ(reports.front().fraction, 0.0);
    EXPECT_EQ(reports.back().fraction, 1.0);
    // Units are bytes over all requested files: 307200 for the weights plus 18 for the config make
    // 307218. The vocabulary was not asked for and adds nothing to the total.
    EXPECT_EQ(reports.back().completedUnits, weightBytes.size() + configBytes.size());
    EXPECT_EQ(reports.back().totalUnits, reports.back().completedUnits);
    EXPECT_EQ(server.fileRequestCount(repo, vocab), 0);
    EXPECT_EQ(server.requestCount(HubServer::resolvePath(repo, QStringLiteral("main"), weights)), 1);
}

TEST_F(HubClientTest, ThrottledDownloadReportsItsRate)
{
    HubResponseScript slow;
    slow.bytesPerSecond = 600 * 1024; // the 300 KiB file takes about half a second
    server.scriptFile(repo, weights, slow);
    std::vector<HubProgress> reports;
    QElapsedTimer clock;
    clock.start();
    const auto folder =
        client().snapshot(repo, {weights}, [&](const HubProgress &p) { reports.push_back(p); });
    // Elapsed time is in whole milliseconds and could read 0; the floor of 1 keeps the average
    // below from dividing by zero.
    const double seconds = double(std::max<qint64>(clock.elapsed(), 1)) / 1000;
    ASSERT_TRUE(folder) << message(folder.error()).toStdString();
    EXPECT_EQ(readFile(localPath(weights)), weightBytes);

    std::vector<double> rates;
    std::vector<double> fractions;
    for (const HubProgress &report : reports) {
        // The rate is optional, so reports without one are left out of the rate checks but still
        // count for the fractions.
        if (report.bytesPerSecond)
            rates.push_back(*report.bytesPerSecond);
        fractions.push_back(report.fraction);
    }
    ASSERT_FALSE(rates.empty());
    // The rate follows what arrived, however slowly a busy machine let it arrive: never above
    // the server's throttle by much, and somewhere at least near the average over the download.
    const double average = double(weightBytes.size()) / seconds;
    for (double rate : rates) {
        EXPECT_GT(rate, 0);
        // The bound is about ten times the throttle of 600 KiB/s, which leaves room for bursts
        // when buffered data arrives at once.
        EXPECT_LT(rate, 6 * 1024 * 1024);
    }
    // At the planned half second the average is about 600 KiB/s, so the best rate must pass about
    // 150 KiB/s. On a slower run the average falls and the bound falls with it.
    EXPECT_GT(*std::max_element(rates.begin(), rates.end()), average / 4)
        << "average " << average << " B/s over " << seconds << " s";
    // Reports come while the body arrives, not only at its end.
    EXPECT_GT(std::count_if(fractions.begin(), fractions.end(), [](double f) { return f > 0 && f < 1; }), 1);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
}

TEST_F(HubClientTest, HttpFailuresCarryTheStatusAndLeaveNoFile)
{
    for (int status : {401, 403, 404, 429, 500, 503}) {
        HubResponseScript failure;
        failure.status = status;
        server.scriptFile(repo, weights, failure);
        const auto result = client().snapshot(repo, {weights});
        ASSERT_FALSE(result) << status;
        EXPECT_EQ(result.error().kind, HubError::Kind::httpStatus);
        EXPECT_EQ(result.error().status, status);
        EXPECT_EQ(result.error().subject, weights);
        EXPECT_TRUE(filesOnDisk().isEmpty()) << status;
    }
    // The sentence is checked on an error built by hand, in the field order kind, status, subject,
    // detail, so it needs no request.
    EXPECT_EQ(message(HubError{HubError::Kind::httpStatus, 403, weights, {}}),
              QStringLiteral("The hub refused access to ") + weights +
                  QStringLiteral(" (HTTP 403). Open the model card and check access."));
}

TEST_F(HubClientTest, AFileAbsentAtMainIsA404ForThatFile)
{
    // The config is valid and listed first, so the failure comes in the middle of the snapshot.
    // The subject must name the file that failed, not the repository or the first path.
    const auto result = client().snapshot(repo, {config, QStringLiteral("text_encoder/model.safetensors")});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 404);
    EXPECT_EQ(result.error().subject, QStringLiteral("text_encoder/model.safetensors"));
    // The file fetched before the failure stays: it was complete and checked.
    EXPECT_EQ(filesOnDisk(), QStringList{QStringLiteral("org/tiny/") + config});
}

TEST_F(HubClientTest, BrokenBodiesAreErrorsAndNeverReachTheFinalName)
{
    struct Case {
        const char *name;
        HubResponseScript script;
        // Any one of these kinds is accepted. A connection cut in the middle of a body can show up
        // as a transport error or as a body that is too short, depending on how the end is
        // noticed.
        std::vector<HubError::Kind> kinds;
    };
    HubResponseScript dropped;
    dropped.dropAfter = 100 * 1024;
    HubResponseScript overAnnounced; // says 10 bytes more than it sends, then closes
    overAnnounced.advertisedLength = weightBytes.size() + 10;
    HubResponseScript shortened; // consistent Content-Length, but not the size the hub gave
    shortened.bodyLengthDelta = -1;
    HubResponseScript lengthened;
    lengthened.bodyLengthDelta = 7;
    HubResponseScript wrongDigest;
    // The body has its full length here, so the size check passes and only the digest comparison
    // can refuse it.
    wrongDigest.wrongSha256 = true;
    HubResponseScript droppedWithoutLength;
    // Without a Content-Length, a closed connection is a normal end of the body in HTTP. Only the
    // size from the hub can tell that 1000 bytes are not the 307200 expected, so this case allows
    // no network error.
    droppedWithoutLength.omitContentLength = true;
    droppedWithoutLength.dropAfter = 1000;
    const std::vector<Case> cases{
        {"dropped connection", dropped, {HubError::Kind::network, HubError::Kind::sizeMismatch}},
        {"Content-Length larger than the body",
         overAnnounced,
         {HubError::Kind::network, HubError::Kind::sizeMismatch}},
        {"one byte short", shortened, {HubError::Kind::sizeMismatch}},
        {"junk appended", lengthened, {HubError::Kind::sizeMismatch}},
        {"wrong SHA-256", wrongDigest, {HubError::Kind::checksumMismatch}},
        {"closed early without a length", droppedWithoutLength, {HubError::Kind::sizeMismatch}},
    };
    // These 20 bytes do not match the listed 307200, so the client cannot keep the file and must
    // download. The old copy then shows whether a failed download touches the final name.
    const QByteArray previous = "the previous weights";
    writeFile(localPath(weights), previous);
    for (const Case &c : cases) {
        server.scriptFile(repo, weights, c.script);
        const auto result = client().snapshot(repo, {weights});
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), result.error().kind), c.kinds.end())
            << c.name << ": " << message(result.error()).toStdString();
        EXPECT_EQ(result.error().subject, weights);
        EXPECT_EQ(readFile(localPath(weights)), previous) << c.name;
        // One entry means the old file is still there and no staging file was left beside it.
        EXPECT_EQ(filesOnDisk(), QStringList{QStringLiteral("org/tiny/") + weights}) << c.name;
    }
}

TEST_F(HubClientTest, FollowsRedirectsAndChecksTheHubsDigestNotTheTargets)
{
    // Same origin: the hub's own headers name the weights, so other content behind the redirect is refused.
    HubResponseScript elsewhere;
    // The vocabulary is 16 bytes long and the weights are 307200, so the size gives the wrong
    // target away before any digest matters.
    elsewhere.redirectTo = HubServer::resolvePath(repo, QStringLiteral("main"), vocab);
    server.scriptFile(repo, weights, elsewhere);
    auto result = client().snapshot(repo, {weights});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HubError::Kind::sizeMismatch);
    EXPECT_FALSE(QFileInfo::exists(localPath(weights)));

    // Another origin (a CDN): followed; its own ETag is not the hub's word and is ignored.
    HubServer cdn(served);
    ASSERT_TRUE(cdn.start());
    HubResponseScript cdnEtag;
    cdnEtag.wrongSha256 = true;
    cdn.scriptFile(repo, weights, cdnEtag);
    HubResponseScript toCdn;
    // A full URL to a second server changes the origin, while the bare path used above stays on
    // the hub.
    toCdn.redirectTo = cdn.url().toString() + HubServer::resolvePath(repo, QStringLiteral("main"), weights);
    server.scriptFile(repo, weights, toCdn);
    result = client().snapshot(repo, {weights});
    ASSERT_TRUE(result) << message(result.error()).toStdString();
    EXPECT_EQ(readFile(localPath(weights)), weightBytes);
    EXPECT_EQ(cdn.fileRequestCount(repo, weights), 1);

    // A CDN that serves other bytes of the same length is caught by the hub's SHA-256.
    QFile::remove(localPath(weights));
    QTemporaryDir otherRoot;
    writeFile(otherRoot.path() + u'/' + repo + u'/' + weights, randomBytes(weightBytes.size(), 2));
    HubServer tampered(otherRoot.path());
    ASSERT_TRUE(tampered.start());
    toCdn.redirectTo =
        tampered.url().toString() + HubServer::resolvePath(repo, QStringLiteral("main"), weights);
    server.scriptFile(repo, weights, toCdn);
    // The good copy had to be removed first. Left in place, it would match the listing, and the
    // snapshot would succeed without asking the tampered server.
    result = client().snapshot(repo, {weights});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HubError::Kind::checksumMismatch);
    EXPECT_TRUE(filesOnDisk().isEmpty());
}

TEST_F(HubClientTest, StopTokenEndsASlowDownloadPromptly)
{
    HubResponseScript slow;
    slow.bytesPerSecond = 4 * 1024; // over a minute for the whole file
    server.scriptFile(repo, weights, slow);
    std::stop_source stop;
    std::binary_semaphore weightsArriving(0);
    std::jthread stopper([&] {
        // Stop once the weights are flowing, from another thread, as a user's cancel would.
        weightsArriving.acquire();
        stop.request_stop();
    });
    int reports = 0;
    bool released = false;
    const auto result = client().snapshot(
        repo, {config, weights},
        [&](const HubProgress &p) {
            ++reports;
            // The config comes first and is 18 bytes long, so a count above 18 means that weights
            // are arriving. std::exchange lets the release happen once: a binary semaphore holds
            // at most 1, and releasing it again while full is undefined.
            if (p.completedUnits > configBytes.size() && !std::exchange(released, true))
                weightsArriving.release();
        },
        stop.get_token());
    // If the snapshot ended before any weights were reported, the stopper would still be waiting
    // in acquire and the join below would hang. This release frees it, and the EXPECT that follows
    // reports the failure.
    if (!released)
        weightsArriving.release();
    stopper.join();
    // Had the stop not reached the transfer, it would have run to its end and succeeded.
    EXPECT_TRUE(released);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HubError::Kind::cancelled);
    EXPECT_GT(reports, 0);
    // The config was complete before the stop and stays. The partly received weights leave nothing
    // behind, not even a staging file.
    EXPECT_EQ(filesOnDisk(), QStringList{QStringLiteral("org/tiny/") + config});
}

TEST_F(HubClientTest, AbortFromAnotherThreadEndsTheDownloadAndLaterCalls)
{
    HubResponseScript slow;
    slow.bytesPerSecond = 4 * 1024;
    server.scriptFile(repo, weights, slow);
    // The client is held by name because abort acts on this one object, and the later call must go
    // to the same one. It is declared before the thread that uses it, so it outlives that thread.
    HubClient hub(downloads, server.url());
    std::binary_semaphore arriving(0);
    std::jthread aborter([&] {
        arriving.acquire();
        hub.abort();
    });
    bool released = false;
    auto result = hub.snapshot(repo, {weights}, [&](const HubProgress &p) {
        if (p.completedUnits > 0 && !std::exchange(released, true))
            arriving.release();
    });
    // As with the stop token, this keeps the join from hanging when no progress was ever reported.
    if (!released)
        arriving.release();
    aborter.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HubError::Kind::cancelled);
    EXPECT_TRUE(filesOnDisk().isEmpty());

    // An abort lasts for the life of the client: the next call, for a file with no slow script, is
    // cancelled too and sends nothing.
    const int requestsBefore = server.requestCount();
    result = hub.snapshot(repo, {config});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HubError::Kind::cancelled);
    EXPECT_EQ(server.requestCount(), requestsBefore);
}

TEST_F(HubClientTest, RunsOnAThreadThatQtDidNotStart)
{
    std::optional<Expected<QString, HubError>> result;
    // A std::thread starts without a Qt event loop, so the client has to provide whatever its
    // transfers need. The join comes before the result is read, so no lock is needed.
    std::thread([&] { result.emplace(client().snapshot(repo, {config})); }).join();
    // The first test asks whether the thread stored a result at all, the second whether that
    // result is a folder or an error.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(readFile(localPath(config)), configBytes);
}

TEST_F(HubClientTest, AnAlreadyStoppedTokenSendsNothing)
{
    std::stop_source stop;
    stop.request_stop();
    const auto result = client().snapshot(repo, {config}, {}, stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HubError::Kind::cancelled);
    // Zero requests means the token is looked at even before the repository listing is fetched.
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(HubClientTest, KeepsFilesThatMatchTheListingAndRefetchesChangedOnes)
{
    ASSERT_TRUE(client().snapshot(repo, {weights, config, vocab}));
    // Clears the counts of the first snapshot, so the numbers below belong to the second one
    // alone.
    server.resetRequests();
    // A retrained weight file often keeps its size: same length, other bytes.
    const QByteArray stale = randomBytes(configBytes.size(), 9);
    writeFile(localPath(config), stale);
    std::vector<HubProgress> reports;
    const auto result = client().snapshot(repo, {weights, config, vocab},
                                          [&](const HubProgress &p) { reports.push_back(p); });
    ASSERT_TRUE(result);
    EXPECT_EQ(server.fileRequestCount(repo, weights), 0);
    EXPECT_EQ(server.fileRequestCount(repo, vocab), 0);
    // The stale config has the listed length, so a size check alone would keep it. Comparing
    // content with the listing is what brings this one request.
    EXPECT_EQ(server.fileRequestCount(repo, config), 1);
    EXPECT_EQ(readFile(localPath(config)), configBytes);
    // Kept files count as done, so progress still ends at 1 although only the config was
    // downloaded.
    EXPECT_EQ(reports.back().fraction, 1.0);
}

TEST_F(HubClientTest, EndpointComesFromTheEnvironmentWhenUsable)
{
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing. The isNull test at the end relies on this to restore a set value and leave an unset
    // variable unset.
    const QByteArray saved = qgetenv("HF_ENDPOINT");
    qputenv("HF_ENDPOINT", "http://127.0.0.1:9/");
    EXPECT_EQ(HubClient::endpointFromEnvironment(), QUrl(QStringLiteral("http://127.0.0.1:9/")));
    EXPECT_EQ(HubClient(downloads).endpoint(), QUrl(QStringLiteral("http://127.0.0.1:9/")));
    // These are an empty value, a scheme other than HTTP, text that is no URL and a path without a
    // host. Each falls back to the default endpoint rather than to an error.
    for (const char *unusable : {"", "ftp://example.org", "not a url", "/just/a/path"}) {
        qputenv("HF_ENDPOINT", unusable);
        EXPECT_EQ(HubClient::endpointFromEnvironment(), QUrl(QStringLiteral("https://huggingface.co")))
            << unusable;
    }
    qunsetenv("HF_ENDPOINT");
    EXPECT_EQ(HubClient(downloads).endpoint(), QUrl(QStringLiteral("https://huggingface.co")));
    if (!saved.isNull())
        qputenv("HF_ENDPOINT", saved);
}

TEST_F(HubClientTest, ARefusedConnectionIsANetworkError)
{
    // Nothing listens on port 1; a port freed by stopping a server could be taken by another test.
    const auto result = HubClient(downloads, QUrl(QStringLiteral("http://127.0.0.1:1"))).listFiles(repo);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HubError::Kind::network);
    // The detail becomes part of the user's sentence below, so an empty one would leave a gap
    // after the colon.
    EXPECT_FALSE(result.error().detail.isEmpty());
    // The sentence says what happened, then what the user can do about it.
    EXPECT_EQ(message(result.error()),
              QStringLiteral("The connection to the hub failed while fetching %1: %2. Check the internet "
                             "connection, or set HF_ENDPOINT.")
                  .arg(result.error().subject, result.error().detail));
}

} // namespace

// A small file is not stored through LFS: the hub sends no SHA-256 header for it, so only the
// listing's size and git object id can tell its body is wrong.
TEST_F(HubClientTest, AListedFileReceivedOtherwiseIsNeverPlaced)
{
    // The folder starts empty. Each case that goes through the CDN writes its own body there just
    // before the request.
    QTemporaryDir otherRoot;
    HubServer cdn(otherRoot.path());
    ASSERT_TRUE(cdn.start());
    HubResponseScript toCdn;
    toCdn.redirectTo = cdn.url().toString() + HubServer::resolvePath(repo, QStringLiteral("main"), config);
    HubResponseScript endless; // far more than listed, sent as fast as the connection takes it
    endless.bodyLengthDelta = qint64(64) << 20;

    struct Case {
        const char *name;
        QByteArray cdnBody; // empty: the hub itself answers with the endless script
        HubError::Kind kind;
        QString detail;
    };
    // The config is 18 bytes long, so the short case must read "received 5 of 18 bytes".
    const QString listedSize = QString::number(configBytes.size());
    const std::vector<Case> cases{
        {"other content of the listed length",
         randomBytes(configBytes.size(), 3),
         HubError::Kind::checksumMismatch,
         {}},
        {"five bytes", "12345", HubError::Kind::sizeMismatch, "received 5 of " + listedSize + " bytes"},
        {"64 MiB more", {}, HubError::Kind::sizeMismatch, "more than the " + listedSize + " bytes listed"},
    };
    // This is 19 bytes against the listed 18, so the client cannot keep it and every case really
    // downloads.
    const QByteArray previous = "the previous config";
    writeFile(localPath(config), previous);
    for (const Case &c : cases) {
        // The endless body comes from the hub itself, without a redirect. Its expected detail
        // names only the listed size and no amount received.
        if (c.cdnBody.isEmpty()) {
            server.scriptFile(repo, config, endless);
        } else {
            writeFile(otherRoot.path() + u'/' + repo + u'/' + config, c.cdnBody);
            server.scriptFile(repo, config, toCdn);
        }
        const auto result = client().snapshot(repo, {config});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << message(result.error()).toStdString();
        EXPECT_EQ(result.error().detail, c.detail) << c.name;
        EXPECT_EQ(readFile(localPath(config)), previous) << c.name;
        EXPECT_EQ(filesOnDisk(), QStringList{QStringLiteral("org/tiny/") + config}) << c.name;
    }
}

TEST_F(HubClientTest, ASnapshotRemovesTheStagingFilesOfACrashedRunUnlessAnotherRunsThere)
{
    // One leftover lies at the top of the repository folder and one in a subfolder, so the cleanup
    // has to go down into folders to find both.
    const QStringList stale{QStringLiteral(".download-0A1B"), QStringLiteral("unet/.download-2C3D")};
    for (const QString &name : stale)
        writeFile(localPath(name), "half a file");

    // A snapshot of the same folder running elsewhere holds it shared: its staging files stay.
    {
        // O_DIRECTORY opens the folder itself, which gives flock a descriptor to lock without
        // creating a lock file.
        const int held =
            ::open(QFile::encodeName(downloads + u'/' + repo).constData(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(held, 0);
        // A flock lock belongs to the open file description, not to the process. This handle
        // therefore conflicts with an exclusive lock taken through another open, just as one held
        // by a second program would.
        ASSERT_EQ(::flock(held, LOCK_SH), 0);
        // The snapshot must still succeed while the folder is held shared: only the cleanup is
        // skipped, not the download.
        ASSERT_TRUE(client().snapshot(repo, {vocab}));
        ::close(held);
        EXPECT_TRUE(QFileInfo::exists(localPath(stale[0])));
        EXPECT_TRUE(QFileInfo::exists(localPath(stale[1])));
    }

    const auto result = client().snapshot(repo, {config});
    ASSERT_TRUE(result) << message(result.error()).toStdString();
    // Closing the handle gave up the lock, so this run may clean up. Both leftovers are gone,
    // while the vocabulary from the earlier snapshot stays because it is a finished file.
    EXPECT_EQ(filesOnDisk(),
              (QStringList{QStringLiteral("org/tiny/") + vocab, QStringLiteral("org/tiny/") + config}))
        << filesOnDisk().join(u',').toStdString();
}

TEST_F(HubClientTest, NeverWritesThroughASymlinkedFolderInsideTheRepository)
{
    QTemporaryDir outside;
    // The repository folder has to exist before the link can be placed in it. The config lives
    // under unet/, so a client that followed the link would write config.json into the outside
    // folder.
    ASSERT_TRUE(QDir().mkpath(downloads + u'/' + repo));
    ASSERT_TRUE(QFile::link(outside.path(), localPath(QStringLiteral("unet"))));

    const auto result = client().snapshot(repo, {config});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HubError::Kind::fileSystem);
    EXPECT_EQ(result.error().subject, config);
    // The filter includes hidden entries, so a staging file written through the link would be
    // noticed too.
    EXPECT_TRUE(QDir(outside.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    // A listed copy behind the link is not taken as present either.
    writeFile(outside.path() + QStringLiteral("/config.json"), configBytes);
    // The file behind the link has exactly the listed size and content, so only the link in its
    // path can be the reason for the refusal.
    EXPECT_FALSE(client().snapshot(repo, {config}));
}

TEST_F(HubClientTest, ListedSizesNearTheLimitDoNotWrapTheProgressTotal)
{
    // The 18 bytes of the config plus this size already pass the 64-bit limit by 8, and the
    // vocabulary adds as much again. A plain signed sum would overflow, which is undefined and
    // would typically turn negative.
    const qint64 huge = std::numeric_limits<qint64>::max() - 10;
    server.setListedSize(repo, weights, huge);
    server.setListedSize(repo, vocab, huge);
    std::vector<HubProgress> reports;
    const auto result = client().snapshot(repo, {config, weights, vocab},
                                          [&](const HubProgress &p) { reports.push_back(p); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HubError::Kind::sizeMismatch);
    // The server still sends the real 307200 bytes, far fewer than listed, so the weights fail on
    // size and the vocabulary is never reached.
    EXPECT_EQ(result.error().subject, weights);
    ASSERT_FALSE(reports.empty());
    // The total stops at the largest value instead of wrapping, which keeps each fraction below
    // between 0 and 1.
    EXPECT_EQ(reports.front().totalUnits, std::numeric_limits<qint64>::max());
    for (const HubProgress &report : reports) {
        EXPECT_GE(report.fraction, 0.0);
        EXPECT_LE(report.fraction, 1.0);
    }
    EXPECT_EQ(filesOnDisk(), QStringList{QStringLiteral("org/tiny/") + config});
}

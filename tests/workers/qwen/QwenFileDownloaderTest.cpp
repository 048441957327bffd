/*
 * Runs the downloader against a local HTTP server that serves files from a temporary folder and
 * can be scripted to drop, stall, slow down, redirect or alter its answers. Each test then looks
 * at three things: the returned commit or failure, the files left in the models folder, and the
 * requests the server saw. An interrupted transfer leaves a partial file and a JSON file with its
 * offset, which a later downloader uses to ask for the rest. The download call blocks, so tests
 * that cancel or overlap run it on a second thread and wait for a progress report before they act.
 * Scripts and the request log live in the shared server, so they are cleared between steps.
 */
#include "workers/qwen/QwenFileDownloader.h"

#include "platform/Json.h"
#include "tests/support/HubServer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TlsRedirectServer.h"
#include "tests/support/Waiting.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <sys/stat.h>

using namespace vm;
using namespace std::chrono_literals;
using vm::test::HubRequest;
using vm::test::HubResponseScript;
using vm::test::HubServer;
using vm::test::readFile;
using vm::test::writeFile;

namespace {

using test::randomBytes;
using test::sha256Hex;

const QString repo = QStringLiteral("ollowin/Qwen-Image-2.1-GGUF");
const QString lfsName = QStringLiteral("qwen_image_2.1-Q4_K.gguf"); // the hub names its SHA-256
const QString plainName = QStringLiteral("notes.dat");              // the hub names only a git id
const QString plainRepo = QStringLiteral("org/plain");              // the hub names no commit for it
// Serves both as the commit the hub reports for the repository and as a revision to ask for where
// a test needs another URL for the same file.
const QString commit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

// Gives the detail of an engine error. Any other failure becomes a marked text with its message,
// so a comparison fails readably instead of dereferencing null.
QString detailOf(const QwenFailure &failure)
{
    const QwenImageEngineError *error = engineError(failure);
    return error ? error->detail : QStringLiteral("<not an engine error: %1>").arg(message(failure));
}

// A script changed in one place from the plain answer.
HubResponseScript script(const std::function<void(HubResponseScript &)> &change)
{
    HubResponseScript script;
    change(script);
    return script;
}

// The first limit bounds the whole transfer, the second the silence between bytes. Tests make one
// of them an hour long so that only the other can end the transfer.
QwenFileDownloader::Limits limits(std::chrono::milliseconds overall, std::chrono::milliseconds inactivity)
{
    QwenFileDownloader::Limits limits;
    limits.overall = overall;
    limits.inactivity = inactivity;
    return limits;
}

// A failure that is not an engine error at all, such as a cancelled task, gives false for every
// kind.
bool isEngineError(const QwenFailure &failure, QwenImageEngineError::Kind kind)
{
    const QwenImageEngineError *error = engineError(failure);
    return error && error->kind == kind;
}

// Collects progress reports from the downloader's thread and opens a latch at a threshold.
class ProgressLog {
public:
    // With the default of 1 the latch opens at the first report that counts any byte, which proves
    // that the transfer is running.
    explicit ProgressLog(qint64 latchAt = 1) : m_latchAt(latchAt) {}

    // The returned handler keeps a pointer to this log, so the log must outlive the download. It
    // runs on another thread than the test's, hence the lock.
    QwenFileDownloader::ProgressHandler handler()
    {
        return [this](std::int64_t bytes) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(bytes);
            // Many reports can lie above the threshold, but a promise may be set only once and
            // throws the second time.
            if (bytes >= m_latchAt && !m_opened) {
                m_opened = true;
                m_latch.set_value();
            }
        };
    }
    // Gives false when the threshold is not reached in time. A promise hands out its future once,
    // so this may be called only once for each log.
    bool waitForLatch()
    {
        return m_latch.get_future().wait_for(vm::test::kHang) == std::future_status::ready;
    }
    // Returns a copy made under the lock, so the caller can go through it while further reports
    // come in.
    std::vector<qint64> reports() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    qint64 m_latchAt;
    mutable std::mutex m_mutex;
    std::vector<qint64> m_reports;
    bool m_opened = false;
    std::promise<void> m_latch;
};

class QwenFileDownloaderTest : public ::testing::Test {
protected:
    // Prepares one small file in a repository with a commit and one of 64 KiB in a repository
    // without. Files and commit are in place before the server starts to answer.
    void SetUp() override
    {
        ASSERT_TRUE(temporary.isValid());
        served = temporary.filePath(QStringLiteral("served"));
        models = temporary.filePath(QStringLiteral("models"));
        ASSERT_TRUE(QDir().mkpath(models));
        lfsBytes = randomBytes(1000, 1);
        plainBytes = randomBytes(64 * 1024, 2);
        serve(lfsName, lfsBytes);
        serve(plainName, plainBytes);
        server.setRepoCommit(repo, commit);
        ASSERT_TRUE(server.start());
    }

    // Runs after each test, also after one that stopped at a failed assertion, so the staging rule
    // is checked on each path through the downloader that the tests take.
    void TearDown() override
    {
        // Whatever happened, a staging file never outlives its download.
        for (const QString &name : hiddenFiles())
            EXPECT_FALSE(name.startsWith(QStringLiteral(".download-"))) << name.toStdString();
    }

    // The folder below the served root follows the repository and file name. Calling this again
    // for the same file replaces its content, which is how a changed remote file is made.
    void serve(const QString &file, const QByteArray &bytes)
    {
        writeFile(served + u'/' + repoOf(file) + u'/' + file, bytes);
    }
    // Only the plain file belongs to the plain repository; any other name falls to the main one.
    static QString repoOf(const QString &file) { return file == plainName ? plainRepo : repo; }

    // Builds a catalogue entry. The size and digest are what the test claims and need not match
    // what the server sends, and leaving the digest out means the size is checked, along with the
    // hub's own SHA-256 where it names one.
    QwenImageFile row(const QString &file, qint64 size, std::optional<QString> sha256 = std::nullopt,
                      const QString &revision = QStringLiteral("main")) const
    {
        QwenImageFile row;
        row.repositoryID = repoOf(file);
        row.remotePath = file;
        row.filename = file;
        row.expectedBytes = size;
        row.revision = revision;
        row.sha256 = std::move(sha256);
        return row;
    }

    // Points the downloader at the local server instead of the real hub. Empty limits keep the
    // downloader's defaults.
    QwenFileDownloader::Options options(QwenFileDownloader::Limits limits = {}) const
    {
        return {server.url(), limits};
    }

    QString destination(const QString &file) const { return models + u'/' + file; }
    // The resume data is a pair of files: this one is JSON with the offset, and the partial file
    // holds the bytes received. The offset must equal the partial file's size.
    QString resumePath(const QString &file) const { return QwenFileDownloader::resumeDataPath(models, file); }
    QString partialPath(const QString &file) const
    {
        return QwenFileDownloader::partialDataPath(models, file);
    }

    // QDir::System makes FIFOs and device links appear as well, so leftovers of an unusual type
    // are not overlooked.
    QStringList hiddenFiles() const
    {
        return QDir(models)
            .entryList(QDir::Files | QDir::Hidden | QDir::System)
            .filter(QRegularExpression("^\\."));
    }
    // Includes hidden names, so a comparison with a single file name also proves that no staging,
    // partial or resume file remains.
    QStringList allFiles() const { return QDir(models).entryList(QDir::Files | QDir::Hidden | QDir::System); }

    // Gives -1 when the resume file does not parse or has no offset, so a check for a positive
    // offset fails too.
    qint64 savedOffset(const QString &file) const
    {
        const auto json = parseJson(readFile(resumePath(file)));
        return json && json->contains("offset") ? json->at("offset").get<qint64>() : -1;
    }

    // Matches the end of the path, so requests for any revision, or to a mirror repository, count
    // as well. The slash keeps out files whose longer names merely end the same way.
    std::vector<HubRequest> fileRequests(const QString &file) const
    {
        std::vector<HubRequest> found;
        for (const HubRequest &request : server.requests())
            if (request.path.endsWith(u'/' + file))
                found.push_back(request);
        return found;
    }

    // A transfer of the file that the server breaks off after `bytes`, leaving resume data.
    void interruptAfter(const QString &file, qint64 size, qint64 bytes)
    {
        HubResponseScript drop;
        drop.dropAfter = bytes;
        // The script covers a single request, so the download that follows gets a normal answer.
        drop.remaining = 1;
        server.scriptFile(repoOf(file), file, drop);
        QwenFileDownloader downloader(options());
        const auto result = downloader.download(row(file, size), destination(file));
        // A fatal assertion here leaves only this helper. Callers wrap it in
        // ASSERT_NO_FATAL_FAILURE so that they stop as well.
        ASSERT_FALSE(result);
        ASSERT_EQ(detailOf(result.error()), file + QStringLiteral(": The network connection was lost."));
        ASSERT_EQ(savedOffset(file), bytes);
        ASSERT_EQ(QFileInfo(partialPath(file)).size(), bytes);
        // Forgets the interrupted request, so a test that counts requests sees only its own.
        server.resetRequests();
    }

    // Must be declared before the server, whose initialiser takes its path from this folder.
    QTemporaryDir temporary;
    QString served;
    QString models;
    QByteArray lfsBytes, plainBytes;
    // Built before SetUp runs, when the served path member is still empty, so the path is spelled
    // out here a second time. Both must name the same folder.
    HubServer server{temporary.filePath(QStringLiteral("served"))};
};

// The plain success path, once with a digest and a commit and once with neither, on the same
// downloader to show that a finished call leaves it usable.
TEST_F(QwenFileDownloaderTest, PlacesAVerifiedFileAndReturnsTheRepositoryCommit)
{
    ProgressLog progress;
    QwenFileDownloader downloader(options());
    const auto result = downloader.download(row(lfsName, 1000, sha256Hex(lfsBytes)), destination(lfsName),
                                            progress.handler());
    ASSERT_TRUE(result) << message(result.error()).toStdString();
    EXPECT_EQ(*result, commit);
    EXPECT_EQ(readFile(destination(lfsName)), lfsBytes);
    // The single name shows that the staging file became the destination and that no resume data
    // was written.
    EXPECT_EQ(allFiles(), QStringList{lfsName});
    const auto reports = progress.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 1000);
    // Equal neighbours are allowed, but progress must not go backwards.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

    // The same downloader takes the next file; a row without a digest is checked by its size, and
    // a repository without a commit header gives none.
    const auto plain = downloader.download(row(plainName, plainBytes.size()), destination(plainName));
    ASSERT_TRUE(plain) << message(plain.error()).toStdString();
    EXPECT_EQ(readFile(destination(plainName)), plainBytes);
    EXPECT_EQ(*plain, std::nullopt);
}

// Each row starts with 400 of 1000 bytes saved, so the empty folder at the end shows that an error
// status discards resume data, unlike a lost connection.
TEST_F(QwenFileDownloaderTest, ErrorStatusesAreToldInTheirSentencesAndDropResumeData)
{
    const struct {
        int status;
        QString detail;
    } cases[] = {
        {401, lfsName + QStringLiteral(": access denied (HTTP 401) — open the model card and check access")},
        {403, lfsName + QStringLiteral(": access denied (HTTP 403) — open the model card and check access")},
        {404, lfsName + QStringLiteral(
                            ": the model file was not found (HTTP 404). Report this repository change.")},
        {429,
         lfsName + QStringLiteral(": the server is rate limiting downloads. Wait a few minutes and retry.")},
        {503, lfsName + QStringLiteral(": the model server returned HTTP 503. Try again later.")},
    };
    for (const auto &[status, detail] : cases) {
        SCOPED_TRACE(status);
        ASSERT_NO_FATAL_FAILURE(interruptAfter(lfsName, 1000, 400));
        HubResponseScript failure;
        failure.status = status;
        server.scriptFile(repo, lfsName, failure);
        QwenFileDownloader downloader(options());
        const auto result = downloader.download(row(lfsName, 1000), destination(lfsName));
        ASSERT_FALSE(result);
        EXPECT_TRUE(isEngineError(result.error(), QwenImageEngineError::Kind::downloadFailed));
        EXPECT_EQ(detailOf(result.error()), detail);
        // The full message is the detail behind a fixed prefix. The detail itself begins with the
        // file name.
        EXPECT_EQ(message(result.error()), QStringLiteral("The download failed: ") + detail);
        EXPECT_TRUE(allFiles().isEmpty()) << allFiles().join(u' ').toStdString();
        // The error script sets no count of requests, so it is taken away before the next row.
        server.clearScripts();
    }
}

// Resuming depends only on what is on disk. With 400 of 1000 bytes saved, one request fetches the
// remaining 600, and the digest is then checked over the joined file.
TEST_F(QwenFileDownloaderTest, AResumedTransferAsksForTheRestAndPlacesTheFile)
{
    ASSERT_NO_FATAL_FAILURE(interruptAfter(lfsName, 1000, 400));
    // The entity tag the server sends for this file is its SHA-256 in quotes. Sent back as
    // If-Range, it makes the server continue only if the file is still the same.
    const QByteArray etag = '"' + sha256Hex(lfsBytes).toLatin1() + '"';

    ProgressLog progress;
    QwenFileDownloader downloader(options()); // a new downloader finds the resume data on disk
    const auto result = downloader.download(row(lfsName, 1000, sha256Hex(lfsBytes)), destination(lfsName),
                                            progress.handler());
    ASSERT_TRUE(result) << message(result.error()).toStdString();
    EXPECT_EQ(readFile(destination(lfsName)), lfsBytes);
    EXPECT_EQ(allFiles(), QStringList{lfsName});

    const auto requests = fileRequests(lfsName);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.value("range"), "bytes=400-");
    EXPECT_EQ(requests[0].headers.value("if-range"), etag);
    const auto reports = progress.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_GT(reports.front(), 400); // the resumed bytes count
    EXPECT_EQ(reports.back(), 1000);
}

// Joining old bytes to new ones is allowed only when both belong to the same file and meet at the
// right place. Both rows begin with a request for bytes 400 onwards and must end with a file that
// was fetched whole.
TEST_F(QwenFileDownloaderTest, ResumptionThatWouldSpliceAnotherFileStartsOverFromZero)
{
    const QByteArray changed = randomBytes(1000, 7);
    // A changed file costs one request, since the 200 answer already carries everything. A wrong
    // start costs two, since the first answer is unusable.
    const struct {
        const char *name;
        std::function<void()> arrange;
        QByteArray expected;
        size_t requests;
        const char *lastRange; // the Range of the request that delivered the file
    } cases[] = {
        // The remote file changed: If-Range fails and the server sends all of it with 200.
        {"changed file", [&] { serve(lfsName, changed); }, changed, 1, "bytes=400-"},
        // A 206 that does not start where the partial file ends is asked again without a range.
        {"wrong start",
         [&] {
             // The server answers once with a range starting at byte 100 instead of 400. The
             // repeated request then gets the ordinary file.
             HubResponseScript shifted;
             shifted.rangeStart = 100;
             shifted.remaining = 1;
             server.scriptFile(repo, lfsName, shifted);
         },
         lfsBytes, 2, ""},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        // Puts the original content back, because the row before may have replaced it.
        serve(lfsName, lfsBytes);
        ASSERT_NO_FATAL_FAILURE(interruptAfter(lfsName, 1000, 400));
        // Comes after the interruption, so the saved bytes and entity tag belong to the state
        // before the change.
        entry.arrange();
        QwenFileDownloader downloader(options());
        const auto result =
            downloader.download(row(lfsName, 1000, sha256Hex(entry.expected)), destination(lfsName));
        ASSERT_TRUE(result) << message(result.error()).toStdString();
        EXPECT_EQ(readFile(destination(lfsName)), entry.expected);
        EXPECT_EQ(allFiles(), QStringList{lfsName});
        const auto requests = fileRequests(lfsName);
        ASSERT_EQ(requests.size(), entry.requests);
        EXPECT_EQ(requests.front().headers.value("range"), "bytes=400-");
        // A request without a Range header gives an empty value, which equals the empty string of
        // the second row.
        EXPECT_EQ(requests.back().headers.value("range"), entry.lastRange);
        // The next row must be judged by a file it placed itself, not by this one.
        QFile::remove(destination(lfsName));
        server.clearScripts();
    }
}

// The saved data belongs to the URL with revision main. Asking for the same file by commit is
// another URL, so the 400 bytes are not used, the request carries no range, and the old resume
// files are gone afterwards.
TEST_F(QwenFileDownloaderTest, ResumeDataOfAnotherUrlIsIgnored)
{
    ASSERT_NO_FATAL_FAILURE(interruptAfter(lfsName, 1000, 400));
    QwenFileDownloader downloader(options());
    const auto result =
        downloader.download(row(lfsName, 1000, sha256Hex(lfsBytes), commit), destination(lfsName));
    ASSERT_TRUE(result) << message(result.error()).toStdString();
    EXPECT_EQ(readFile(destination(lfsName)), lfsBytes);
    const auto requests = fileRequests(lfsName);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].path.contains(commit));
    EXPECT_FALSE(requests[0].headers.contains("range"));
    EXPECT_EQ(allFiles(), QStringList{lfsName});
}

// Verification comes before the new file takes the destination's name, so each mismatch must leave
// the older file untouched and no rejected bytes beside it.
TEST_F(QwenFileDownloaderTest, AFileThatDoesNotVerifyIsCorruptedAndTheOlderFileStays)
{
    // A delta of -1 sends 999 bytes where the row says 1000. The upper-case row holds the right
    // digest in the wrong case: the comparison is exact, so it is refused.
    const struct {
        const char *name;
        HubResponseScript script;
        std::optional<QString> digest;
    } cases[] = {
        {"one byte short", script([](auto &s) { s.bodyLengthDelta = -1; }), std::nullopt},
        {"another digest", {}, sha256Hex("something else")},
        {"upper-case digest", {}, sha256Hex(lfsBytes).toUpper()},
        // Without a catalogue digest the hub's own SHA-256 of the LFS file is checked.
        {"hub digest differs", script([](auto &s) { s.wrongSha256 = true; }), std::nullopt},
    };
    const QByteArray older = "the weights that were here before";
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        writeFile(destination(lfsName), older);
        server.scriptFile(repo, lfsName, entry.script);
        QwenFileDownloader downloader(options());
        const auto result = downloader.download(row(lfsName, 1000, entry.digest), destination(lfsName));
        ASSERT_FALSE(result);
        // Dereferences only an engine error. Any other failure is turned into the cancelled kind,
        // which cannot equal the expected one, so the check fails without a crash.
        EXPECT_EQ(engineError(result.error())
                      ? *engineError(result.error())
                      : QwenImageEngineError::of(QwenImageEngineError::Kind::cancelled),
                  QwenImageEngineError::modelCorrupted(lfsName));
        EXPECT_EQ(readFile(destination(lfsName)), older);
        EXPECT_EQ(allFiles(), QStringList{lfsName});
        server.clearScripts();
    }
}

// The row's size is a hard limit during the transfer and not merely a check at its end.
TEST_F(QwenFileDownloaderTest, ABodyLongerThanTheRowIsAbortedAtOnce)
{
    HubResponseScript longer;
    // The body is 1500 bytes for a row of 1000. Progress must still stop at 1000, so a listener
    // never sees more than the whole.
    longer.bodyLengthDelta = 500;
    server.scriptFile(repo, lfsName, longer);
    ProgressLog progress;
    QwenFileDownloader downloader(options());
    const auto result = downloader.download(row(lfsName, 1000), destination(lfsName), progress.handler());
    ASSERT_FALSE(result);
    EXPECT_EQ(*engineError(result.error()), QwenImageEngineError::modelCorrupted(lfsName));
    const auto reports = progress.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(*std::max_element(reports.begin(), reports.end()), 1000);
    EXPECT_TRUE(allFiles().isEmpty());

    // Endless junk after the file: the transfer ends at the first byte too many, long before the
    // limit that would otherwise end it.
    HubResponseScript endless;
    // About a tebibyte of extra body. The cast comes first because shifting a plain int by 40
    // would be undefined.
    endless.bodyLengthDelta = qint64(1) << 40;
    endless.bytesPerSecond = 256 * 1024;
    server.scriptFile(repo, lfsName, endless);
    // At 256 KiB a second the 1000 real bytes pass almost at once. If the excess went unnoticed,
    // the five second limits would end the transfer with a timeout instead of the corrupted error
    // checked below.
    QwenFileDownloader second(options(limits(5s, 5s)));
    const auto cut = second.download(row(lfsName, 1000), destination(lfsName));
    ASSERT_FALSE(cut);
    EXPECT_EQ(*engineError(cut.error()), QwenImageEngineError::modelCorrupted(lfsName));
    EXPECT_TRUE(allFiles().isEmpty());
}

// Cancelling ends the running call and also closes that downloader to later ones, but the bytes
// received stay on disk for another downloader.
TEST_F(QwenFileDownloaderTest, CancelKeepsResumeDataThatANewDownloaderContinues)
{
    HubResponseScript slow;
    slow.bytesPerSecond = 32 * 1024; // two seconds for the whole file
    server.scriptFile(plainRepo, plainName, slow);
    // Held by pointer so that it can be destroyed before the next downloader takes up the resume
    // data.
    auto downloader = std::make_unique<QwenFileDownloader>(options());
    // The latch opens at 8192 bytes, about a quarter of a second into the transfer, so there is
    // something to keep and much still to come.
    ProgressLog progress(8 * 1024);
    // Carries the result out of the second thread, since the blocking call returns there.
    std::promise<Expected<std::optional<QString>, QwenFailure>> outcome;
    std::thread caller([&] {
        outcome.set_value(downloader->download(row(plainName, plainBytes.size()), destination(plainName),
                                               progress.handler()));
    });
    ASSERT_TRUE(progress.waitForLatch());
    downloader->cancel();
    downloader->cancel(); // a second cancel finishes nothing twice
    auto future = outcome.get_future();
    const auto result = future.get();
    caller.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(isTaskCancelled(result.error()));
    const qint64 offset = savedOffset(plainName);
    // At least the 8192 bytes already reported must have been kept, and fewer than all 65536, or
    // there would be nothing left to resume.
    EXPECT_GE(offset, 8 * 1024);
    EXPECT_LT(offset, plainBytes.size());
    EXPECT_EQ(QFileInfo(partialPath(plainName)).size(), offset);
    EXPECT_FALSE(QFileInfo::exists(destination(plainName)));

    // Cancelled for good: the next call fails at once without asking the server.
    server.resetRequests();
    const auto refused = downloader->download(row(plainName, plainBytes.size()), destination(plainName));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isTaskCancelled(refused.error()));
    EXPECT_EQ(server.requestCount(), 0);
    downloader.reset();

    // Takes away the speed limit, so the rest arrives without the slow pace.
    server.clearScripts();
    QwenFileDownloader next(options());
    const auto resumed = next.download(row(plainName, plainBytes.size()), destination(plainName));
    ASSERT_TRUE(resumed) << message(resumed.error()).toStdString();
    EXPECT_EQ(readFile(destination(plainName)), plainBytes);
    const auto requests = fileRequests(plainName);
    ASSERT_EQ(requests.size(), 1u);
    // The range starts exactly at the saved offset: with 8192 bytes kept it reads bytes=8192- and
    // asks for the remaining 57344.
    EXPECT_EQ(requests[0].headers.value("range"), "bytes=" + QByteArray::number(offset) + '-');
    EXPECT_EQ(allFiles(), QStringList{plainName});
}

// The token is already stopped when the call begins, so it must return as cancelled before any
// request goes out or any file is made.
TEST_F(QwenFileDownloaderTest, AStopRequestCancelsLikeCancel)
{
    std::stop_source stop;
    stop.request_stop();
    QwenFileDownloader downloader(options());
    const auto result = downloader.download(row(lfsName, 1000), destination(lfsName), {}, stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_TRUE(isTaskCancelled(result.error()));
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(allFiles().isEmpty());
}

// One downloader carries one transfer at a time. A second call neither queues nor disturbs the
// first: it returns an error at once.
TEST_F(QwenFileDownloaderTest, ASecondCallWhileOneRunsIsRefusedAndTheFirstGoesOn)
{
    HubResponseScript slow;
    slow.bytesPerSecond = 128 * 1024; // half a second for the whole file
    server.scriptFile(plainRepo, plainName, slow);
    QwenFileDownloader downloader(options());
    ProgressLog progress;
    std::promise<Expected<std::optional<QString>, QwenFailure>> outcome;
    std::thread caller([&] {
        outcome.set_value(downloader.download(row(plainName, plainBytes.size()), destination(plainName),
                                              progress.handler()));
    });
    // Without this the second call could arrive before the first had begun and be the one that is
    // accepted.
    ASSERT_TRUE(progress.waitForLatch());
    const auto second = downloader.download(row(lfsName, 1000), destination(lfsName));
    ASSERT_FALSE(second);
    // The refusal concerns the downloader and not the file, so no file name stands in front of it.
    EXPECT_EQ(detailOf(second.error()), QStringLiteral("A download is already running."));

    auto future = outcome.get_future();
    const auto first = future.get();
    caller.join();
    ASSERT_TRUE(first) << message(first.error()).toStdString();
    EXPECT_EQ(readFile(destination(plainName)), plainBytes);
    // The refused call must not have reached the server at all.
    EXPECT_EQ(fileRequests(lfsName).size(), 0u);
}

// Both limits lead to the same sentence and, like a lost connection, keep what has arrived, so a
// later try can go on from there.
TEST_F(QwenFileDownloaderTest, TheLimitsEndAStalledOrEndlessTransferKeepingResumeData)
{
    // The stalled row falls silent after 4096 bytes and trips the 300 ms inactivity limit. The
    // slow row would need eight seconds for 64 KiB at 8 KiB a second, so 700 ms ends it after
    // roughly 5.6 KiB.
    const struct {
        const char *name;
        HubResponseScript script;
        QwenFileDownloader::Limits limits;
    } cases[] = {
        // Headers and 4 KiB, then silence on an open connection.
        {"stalled", script([](auto &s) { s.stallAfter = 4096; }), limits(1h, 300ms)},
        // Bytes keep coming, but the whole file would take far longer than allowed.
        {"too slow", script([](auto &s) { s.bytesPerSecond = 8 * 1024; }), limits(700ms, 1h)},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        server.scriptFile(plainRepo, plainName, entry.script);
        QwenFileDownloader downloader(options(entry.limits));
        const auto result = downloader.download(row(plainName, plainBytes.size()), destination(plainName));
        ASSERT_FALSE(result);
        EXPECT_EQ(detailOf(result.error()), plainName + QStringLiteral(": The request timed out."));
        EXPECT_GT(savedOffset(plainName), 0);
        EXPECT_EQ(QFileInfo(partialPath(plainName)).size(), savedOffset(plainName));
        // Removes both files of the pair, as the empty folder shows, and so gives the next row a
        // clean start.
        QwenFileDownloader::removeResumeData(models, plainName);
        EXPECT_TRUE(allFiles().isEmpty());
        server.clearScripts();
    }
}

// Without an entity tag there is nothing to send as If-Range, and a later request could not tell
// whether the remote file had changed. The 400 bytes received are therefore dropped rather than
// kept.
TEST_F(QwenFileDownloaderTest, AnInterruptionWithoutAnEntityTagCannotBeResumed)
{
    server.setSendEtags(false);
    HubResponseScript drop;
    drop.dropAfter = 400;
    server.scriptFile(repo, lfsName, drop);
    QwenFileDownloader downloader(options());
    const auto result = downloader.download(row(lfsName, 1000), destination(lfsName));
    ASSERT_FALSE(result);
    EXPECT_EQ(detailOf(result.error()), lfsName + QStringLiteral(": The network connection was lost."));
    EXPECT_TRUE(allFiles().isEmpty());
}

// The hub may hand the download over to another address. The content comes from there, while the
// commit is taken from the hub's own answer.
TEST_F(QwenFileDownloaderTest, FollowsTheHubRedirectKeepingItsCommit)
{
    const QString mirror = QStringLiteral("cdn/mirror");
    // Written directly, because serve would put the file under the main repository instead of the
    // mirror.
    writeFile(served + u'/' + mirror + u'/' + lfsName, lfsBytes);
    HubResponseScript redirect;
    redirect.redirectTo = HubServer::resolvePath(mirror, QStringLiteral("main"), lfsName);
    server.scriptFile(repo, lfsName, redirect);
    QwenFileDownloader downloader(options());
    const auto result = downloader.download(row(lfsName, 1000, sha256Hex(lfsBytes)), destination(lfsName));
    ASSERT_TRUE(result) << message(result.error()).toStdString();
    EXPECT_EQ(*result, commit); // from the hub's redirect: the mirror names no commit
    EXPECT_EQ(readFile(destination(lfsName)), lfsBytes);
    // One request to the hub and one to the mirror; both paths end in the same file name.
    EXPECT_EQ(fileRequests(lfsName).size(), 2u);
}

// A file URL can be opened without any HTTP status, so the downloader has nothing to judge the
// answer by and reports that instead of accepting it.
TEST_F(QwenFileDownloaderTest, AHubBaseThatIsNotHttpGivesNoHttpResponse)
{
    QwenFileDownloader downloader({QUrl(QStringLiteral("file:///tmp/")), {}});
    const auto result = downloader.download(row(lfsName, 1000), destination(lfsName));
    ASSERT_FALSE(result);
    EXPECT_EQ(detailOf(result.error()), QStringLiteral("The server did not return an HTTP response."));
}

// Exercises the check on its own, without a server. The size is always compared, the digest only
// when one is given, and both must match exactly.
TEST(QwenFileVerificationTest, ChecksSizeAndExactDigest)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("weights.gguf"));
    // The size is 5242883 bytes, so the digest has to be carried over from a full 4 MiB read to a
    // shorter one of 1048579 bytes.
    const QByteArray bytes = randomBytes(5 * 1024 * 1024 + 3, 3); // more than one 4 MiB read
    writeFile(path, bytes);
    const QString digest = sha256Hex(bytes);
    const auto corrupted = QwenImageEngineError::modelCorrupted(QStringLiteral("weights.gguf"));

    EXPECT_TRUE(QwenFileDownloader::verifyDownloadedFile(path, bytes.size(), digest));
    EXPECT_TRUE(QwenFileDownloader::verifyDownloadedFile(path, bytes.size(), std::nullopt));
    // One wrong size, one right digest in the wrong case, and the digest of only the first ten
    // bytes.
    const std::pair<qint64, std::optional<QString>> mismatches[] = {
        {bytes.size() - 1, std::nullopt},
        {bytes.size(), digest.toUpper()},
        {bytes.size(), sha256Hex(bytes.left(10))}};
    for (const auto &[size, expected] : mismatches) {
        const auto result = QwenFileDownloader::verifyDownloadedFile(path, size, expected);
        ASSERT_FALSE(result);
        EXPECT_EQ(*engineError(result.error()), corrupted);
    }
    // The expected size is 0, so a missing file taken for an empty one would pass. It must be
    // reported as a system error, which also keeps it apart from a corrupted file.
    const auto missing = QwenFileDownloader::verifyDownloadedFile(
        folder.filePath(QStringLiteral("absent.gguf")), 0, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<QwenSystemError>(missing.error()));
}

} // namespace

namespace {

// Another program or a crash may leave anything under the resume data's name: a FIFO without a
// writer must not hang the download, a device must not flood it; the file is fetched from zero.
TEST_F(QwenFileDownloaderTest, SpecialFilesAsResumeDataAreIgnoredWithoutBlocking)
{
    // Each entry puts a special file at the given path and tells whether that worked, so a failed
    // setup is not mistaken for a passing row.
    const struct {
        const char *name;
        std::function<bool(const QString &)> plant;
    } cases[] = {
        {"fifo",
         [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }},
        {"device link", [](const QString &path) { return QFile::link(QStringLiteral("/dev/zero"), path); }},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        // Leaves a genuine partial file of 400 bytes. Only its JSON companion is replaced below,
        // so bytes are present but no usable offset goes with them.
        ASSERT_NO_FATAL_FAILURE(interruptAfter(lfsName, 1000, 400));
        ASSERT_TRUE(QFile::remove(resumePath(lfsName)));
        ASSERT_TRUE(entry.plant(resumePath(lfsName)));
        QwenFileDownloader downloader(options());
        const auto result =
            downloader.download(row(lfsName, 1000, sha256Hex(lfsBytes)), destination(lfsName));
        ASSERT_TRUE(result) << message(result.error()).toStdString();
        EXPECT_EQ(readFile(destination(lfsName)), lfsBytes);
        const auto requests = fileRequests(lfsName);
        ASSERT_EQ(requests.size(), 1u);
        // No range was asked for, so the leftover partial bytes were not used.
        EXPECT_FALSE(requests[0].headers.contains("range"));
        // The listing includes special files, so this also shows that the planted FIFO or link has
        // been removed.
        EXPECT_EQ(allFiles(), QStringList{lfsName});
        QFile::remove(destination(lfsName));
    }
}

// Weights go through the same transfer layer as hub files: a hub on HTTPS that sends the download
// down to plain HTTP is refused, and nothing is asked of the HTTP server or kept on disk.
TEST_F(QwenFileDownloaderTest, AnHttpsHubCannotRedirectTheWeightsToPlainHttp)
{
    // Without TLS support in this Qt build the HTTPS hub cannot run, so the test is skipped rather
    // than failed.
    if (!test::TlsRedirectServer::tlsAvailable())
        GTEST_SKIP() << "no TLS back end";
    // The certificate has to be accepted first, otherwise the download would already end at the
    // handshake and never reach the redirect.
    test::TlsRedirectServer::trustItsCertificate();
    test::TlsRedirectServer tls(server.url());
    ASSERT_TRUE(tls.start());
    // The count checked at the end must start from zero on the plain HTTP server.
    server.resetRequests();
    QwenFileDownloader downloader({tls.url(), {}});
    const auto result = downloader.download(row(lfsName, 1000, sha256Hex(lfsBytes)), destination(lfsName));
    ASSERT_FALSE(result);
    // The redirect is not followed, so its 302 is treated as the final status and told in the
    // general sentence for HTTP errors.
    EXPECT_EQ(detailOf(result.error()),
              lfsName + QStringLiteral(": the model server returned HTTP 302. Try again later."));
    EXPECT_EQ(tls.requestCount(), 1);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(allFiles().isEmpty());
}

} // namespace

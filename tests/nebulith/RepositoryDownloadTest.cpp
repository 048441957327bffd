/*
 * Exercises the repository download against a local HTTP hub: how it judges files on disk, and
 * what it returns when the network, the repository or the caller gets in the way. Small builders
 * make byte-exact weight files and whole repositories. One fixture feeds such bytes straight to
 * the safetensors check; the other keeps a served tree and a download tree in one temporary
 * folder. A download test fills the served tree, runs download through a fresh client, then looks
 * at the result, the files on disk and the server's request log. Server scripts have to be set
 * before the download they disturb.
 */
#include "diffusion/nebulith/RepositoryDownload.h"
#include "platform/Paths.h"
#include "tests/support/HubServer.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <semaphore>
#include <thread>

using namespace vm;
using namespace vm::nebulith;
using vm::test::HubResponseScript;
using vm::test::HubServer;
using vm::test::readFile;
using vm::test::writeFile;

namespace {

// Joins the three parts of a weight file: an 8-byte length, the header text and filler data. The
// length is a separate argument so that a case can state one that disagrees with the header it
// writes.
QByteArray safetensorsBytes(const std::string &header, qint64 dataBytes, std::uint64_t headerLength)
{
    QByteArray bytes;
    // Lowest byte first, whatever the machine's own byte order: a length of 54 is written as 36 00
    // 00 00 00 00 00 00 in hexadecimal.
    for (int i = 0; i < 8; ++i)
        bytes += char((headerLength >> (8 * i)) & 0xff);
    bytes += QByteArray::fromStdString(header);
    bytes += QByteArray(dataBytes, '\x5a');
    return bytes;
}

// States the header's real size, so a file built this way can be refused only for what the header
// says or for the amount of data after it.
QByteArray safetensorsBytes(const std::string &header, qint64 dataBytes)
{
    return safetensorsBytes(header, dataBytes, header.size());
}

// 54 bytes of header for two 4-byte floats, so dtype, shape and offsets agree. The sound file
// around it has 8 + 54 + 8 = 70 bytes.
const std::string oneTensor = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";

// Stand-in content of one repository file: sound safetensors, small JSON or text.
QByteArray contentFor(const std::string &path, qint64 weightBytes)
{
    // Shape and end offset both come from weightBytes, so with 64 the header claims exactly the 64
    // bytes that follow. Weight files of one size are identical, whatever their path.
    if (path.ends_with(".safetensors")) {
        const std::string header = R"({"__metadata__":{"format":"pt"},"t":{"dtype":"U8","shape":[)" +
                                   std::to_string(weightBytes) + R"(],"data_offsets":[0,)" +
                                   std::to_string(weightBytes) + "]}}";
        return safetensorsBytes(header, weightBytes);
    }
    // The path goes into the text, so two JSON files swapped during a download would not compare
    // equal to the served ones.
    if (path.ends_with(".json"))
        return QByteArray::fromStdString(R"({"path": ")" + path + "\"}");
    return "#version: 0.2\na b\n";
}

// Lays out the paths the configuration names, with folder as the repository's root. Entries of
// leaveOut must be spelled exactly as in the configuration; a misspelt one has no effect and the
// file is written after all.
void writeRepository(const QString &folder, const StableDiffusionConfiguration &configuration,
                     const std::set<std::string> &leaveOut = {}, qint64 weightBytes = 64)
{
    for (const auto &[key, path] : configuration.files)
        if (!leaveOut.count(path))
            writeFile(folder + u'/' + QString::fromStdString(path), contentFor(path, weightBytes));
}

class SafetensorsTest : public ::testing::Test {
protected:
    // Passes the true size of the bytes as the expected size, so a refusal comes from the content
    // and not from a wrong size argument.
    bool sound(const QByteArray &bytes)
    {
        const QString path = temporary.filePath(QStringLiteral("file.safetensors"));
        // The cases share one path, so the previous case's file is cleared away first.
        QFile::remove(path);
        writeFile(path, bytes);
        return isValidSafetensorsFile(path.toStdString(), std::uint64_t(bytes.size()));
    }
    QTemporaryDir temporary;
};

// A sound file is exactly 8 bytes + header + largest end offset long, and its tensor entries are
// objects with two ordered integer offsets. Several faulty cases carry data that fits their
// offsets, such as 8 bytes for [0,4,8] and none for [-1,0], so that the size alone does not give
// them away.
TEST_F(SafetensorsTest, AcceptsExactlyTheSoundLayouts)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        bool sound;
    };
    const std::string twoTensors =
        R"({"__metadata__":{"format":"pt"},"a":{"data_offsets":[0,100]},"b":{"data_offsets":[100,40]}})";
    // In the second case the first tensor ends at 100 and the last at 20, so 100 data bytes are
    // right. The 7-byte case gives its length explicitly because the literal contains zero bytes,
    // where a C string would end. 18446744073709551615 is 2^64 - 1, which would turn into -1 if it
    // were forced into a signed 64-bit number.
    const std::vector<Case> cases{
        {"one tensor", safetensorsBytes(oneTensor, 8), true},
        {"metadata skipped, largest end not the last",
         safetensorsBytes(R"({"__metadata__":{},"a":{"data_offsets":[0,100]},"b":{"data_offsets":[10,20]}})",
                          100),
         true},
        {"empty tensor", safetensorsBytes(R"({"e":{"data_offsets":[0,0]}})", 0), true},
        {"header length 0", safetensorsBytes("", 0), false},
        {"fewer than 8 bytes", QByteArray("\x02\0\0\0\0\0\0", 7), false},
        {"header longer than the file", safetensorsBytes(oneTensor, 0, oneTensor.size() + 100), false},
        {"one byte short", safetensorsBytes(oneTensor, 7), false},
        {"one byte long", safetensorsBytes(oneTensor, 9), false},
        {"only metadata", safetensorsBytes(R"({"__metadata__":{"format":"pt"}})", 0), false},
        {"empty header object", safetensorsBytes("{}", 0), false},
        {"end before start", safetensorsBytes(R"({"w":{"data_offsets":[5,3]}})", 5), false},
        {"negative start", safetensorsBytes(R"({"w":{"data_offsets":[-1,0]}})", 0), false},
        {"three offsets", safetensorsBytes(R"({"w":{"data_offsets":[0,4,8]}})", 8), false},
        {"one offset", safetensorsBytes(R"({"w":{"data_offsets":[8]}})", 8), false},
        {"no data_offsets", safetensorsBytes(R"({"w":{"dtype":"F32","shape":[2]}})", 0), false},
        {"a tensor without data_offsets beside a sound one",
         safetensorsBytes(R"({"a":{"data_offsets":[0,8]},"b":{"dtype":"F32"}})", 8), false},
        {"tensor entry not an object", safetensorsBytes(R"({"w":[0,8]})", 8), false},
        {"offsets as text", safetensorsBytes(R"({"w":{"data_offsets":["0","8"]}})", 8), false},
        {"offsets as fractions", safetensorsBytes(R"({"w":{"data_offsets":[0,8.5]}})", 8), false},
        {"end beyond 64 bits signed",
         safetensorsBytes(R"({"w":{"data_offsets":[0,18446744073709551615]}})", 0), false},
        {"header not JSON", safetensorsBytes("not json at all", 0), false},
        {"header an array", safetensorsBytes(R"([{"data_offsets":[0,8]}])", 8), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sound(c.bytes), c.sound) << c.name;
}

// The limit is inclusive: 16 x 1,048,576 = 16,777,216 bytes pass and one more fails. Both files
// are otherwise sound, so the header length alone decides.
TEST_F(SafetensorsTest, HeaderLengthLimitIsSixteenMebibytes)
{
    // The header is padded with white space, which JSON allows after the object.
    const auto padded = [&](std::uint64_t headerLength) {
        const QString path = temporary.filePath(QStringLiteral("large.safetensors"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Only the 54 bytes of oneTensor follow the length field here; the loop below writes the
        // rest of the header that the field promises.
        file.write(safetensorsBytes(oneTensor, 0, headerLength));
        const QByteArray spaces(1 << 20, ' ');
        // Full mebibyte blocks, then the remainder: for the accepted file 16,777,162 spaces go out
        // as fifteen full blocks and one of 1,048,522 bytes.
        for (qint64 left = qint64(headerLength - oneTensor.size()); left > 0; left -= spaces.size())
            file.write(spaces.constData(), std::min<qint64>(left, spaces.size()));
        // The eight data bytes that the offsets [0,8] claim.
        file.write(QByteArray(8, '\0'));
        // Closing flushes the buffered bytes; without it the size read on the next line could be
        // too small.
        file.close();
        return isValidSafetensorsFile(path.toStdString(), std::uint64_t(QFileInfo(path).size()));
    };
    EXPECT_TRUE(padded(16'777'216));
    EXPECT_FALSE(padded(16'777'217));
}

TEST_F(SafetensorsTest, AFileShorterThanItsStatedSizeIsUnsound)
{
    const QString path = temporary.filePath(QStringLiteral("short.safetensors"));
    const QByteArray bytes = safetensorsBytes(oneTensor, 8);
    // Leaves the length field and the first 12 bytes of the header, while the check is told 70
    // bytes. The stated size alone must not make the file pass.
    writeFile(path, bytes.left(20));
    EXPECT_FALSE(isValidSafetensorsFile(path.toStdString(), std::uint64_t(bytes.size())));
    // A path without a file gives false, not an exception.
    EXPECT_FALSE(isValidSafetensorsFile(temporary.filePath(QStringLiteral("absent")).toStdString(), 100));
}

// The server reads from served and the client writes to downloads. Both trees are keyed by
// repository id, so the same relative path under local and servedFolder names the two copies of
// one file.
class RepositoryDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temporary.isValid());
        served = temporary.filePath(QStringLiteral("served"));
        downloads = Paths::underRoot(temporary.filePath(QStringLiteral("root"))).hubDownloadFolder();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // server that did not start.
        ASSERT_TRUE(server.start());
    }

    // Makes a new client for each call, so a check after a download rests on the files on disk and
    // not on something an earlier client remembered.
    HubClient hub() const { return HubClient(downloads, server.url()); }
    QString local(const StableDiffusionConfiguration &configuration) const
    {
        return downloads + u'/' + QString::fromStdString(configuration.id);
    }
    QString servedFolder(const StableDiffusionConfiguration &configuration) const
    {
        return served + u'/' + QString::fromStdString(configuration.id);
    }

    QStringList filesOnDisk() const { return vm::test::filesUnder(downloads); }

    // Counts fetches of file content only. The request for the file list has no "/resolve/" in its
    // path, which is why requestCount can be 1 while this is 0.
    int fileRequests() const
    {
        int count = 0;
        for (const auto &request : server.requests())
            count += request.path.contains(QStringLiteral("/resolve/"));
        return count;
    }

    // Has to stay above server, whose initializer uses it. Members are destroyed in reverse order,
    // so the folder also outlives the server.
    QTemporaryDir temporary;
    QString served;
    QString downloads;
    HubServer server{temporary.filePath(QStringLiteral("served"))};
    // Names nine files; the file and request counts in the tests below depend on that number.
    const StableDiffusionConfiguration sd = StableDiffusionConfiguration::make(
        "org/sd-tiny", Architecture::stableDiffusion, WeightVariant::standard, 25, 7.5f);
};

// With nothing required, the download takes the same path as a complete folder: one report, and no
// request even for the file list.
TEST_F(RepositoryDownloadTest, AnEmptyFileMapIsComplete)
{
    StableDiffusionConfiguration empty = sd;
    empty.files.clear();
    EXPECT_TRUE(isDownloadComplete(empty, hub()));
    std::vector<HubProgress> reports;
    EXPECT_TRUE(download(empty, hub(), [&](const HubProgress &p) { reports.push_back(p); }));
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(server.requestCount(), 0);
}

// Breaks one file of a complete folder at a time and restores it before the next, so each refusal
// is due to that one defect. The whole judgement is made locally, without a request.
TEST_F(RepositoryDownloadTest, CompletenessNeedsEveryFileNonEmptyRegularAndSound)
{
    writeRepository(local(sd), sd);
    ASSERT_TRUE(isDownloadComplete(sd, hub()));

    struct Defect {
        const char *name;
        std::string path;
        std::function<void(const QString &)> apply;
    };
    const std::vector<Defect> defects{
        {"missing", "tokenizer/merges.txt", [](const QString &p) { QFile::remove(p); }},
        {"zero length", "unet/config.json", [](const QString &p) { writeFile(p, {}); }},
        {"a folder at the path", "vae/config.json",
         [](const QString &p) {
             QFile::remove(p);
             QDir().mkpath(p + QStringLiteral("/inner"));
         }},
        {"truncated weights", "unet/diffusion_pytorch_model.safetensors",
         [](const QString &p) { QFile(p).resize(QFileInfo(p).size() - 1); }},
        {"weights with junk appended", "text_encoder/model.safetensors",
         [](const QString &p) {
             QFile file(p);
             // A fatal assertion in here leaves only the lambda; the loop still goes on to its own
             // check.
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write("x");
         }},
    };
    for (const Defect &defect : defects) {
        const QString path = local(sd) + u'/' + QString::fromStdString(defect.path);
        // Read before the defect is applied, because the defect may empty or delete the file.
        const QByteArray original = readFile(path);
        defect.apply(path);
        EXPECT_FALSE(isDownloadComplete(sd, hub())) << defect.name;
        // Clears the case where a folder took the file's place; the line after it clears the cases
        // where a file is still there. Both are needed before the original can be written back.
        QDir(path).removeRecursively();
        QFile::remove(path);
        writeFile(path, original);
        // Fatal, because after a failed restore the later defects would be refused for the wrong
        // reason.
        ASSERT_TRUE(isDownloadComplete(sd, hub())) << defect.name;
    }
    // Configuration and tokenizer files are not parsed: one byte of anything passes.
    writeFile(local(sd) + QStringLiteral("/scheduler/scheduler_config.json"), "x");
    // The byte 0xff occurs in no valid UTF-8 text, so this passes only if the vocabulary is not
    // decoded.
    writeFile(local(sd) + QStringLiteral("/tokenizer/vocab.json"), "\xff");
    EXPECT_TRUE(isDownloadComplete(sd, hub()));
    EXPECT_EQ(server.requestCount(), 0);
}

// The served tree is empty here, so success can come only from the files already on disk.
TEST_F(RepositoryDownloadTest, ACompleteFolderGivesOneReportAndNoRequest)
{
    writeRepository(local(sd), sd);
    std::vector<HubProgress> reports;
    std::stop_source stopped; // the folder is complete, so even a stopped download succeeds
    stopped.request_stop();
    const auto result = download(
        sd, hub(), [&](const HubProgress &p) { reports.push_back(p); }, stopped.get_token());
    ASSERT_TRUE(result);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (HubProgress{1.0, 1, 1, std::nullopt}));
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(RepositoryDownloadTest, DownloadsTheRequiredFilesAndThenNeedsNothing)
{
    writeRepository(servedFolder(sd), sd, {}, 4096);
    writeFile(servedFolder(sd) + QStringLiteral("/README.md"), "not required");
    // Lies beside a required file but belongs to the other weight variant; fetching it would push
    // the counts below past nine.
    writeFile(servedFolder(sd) + QStringLiteral("/unet/diffusion_pytorch_model.fp16.safetensors"),
              contentFor("x.safetensors", 10));
    std::vector<HubProgress> reports;
    const auto result = download(sd, hub(), [&](const HubProgress &p) { reports.push_back(p); });
    ASSERT_TRUE(result) << message(result.error()).toStdString();
    for (const auto &[key, path] : sd.files) {
        const QString relative = QString::fromStdString(path);
        EXPECT_EQ(readFile(local(sd) + u'/' + relative), readFile(servedFolder(sd) + u'/' + relative))
            << path;
    }
    // Nine and not eleven: the README and the fp16 weights stayed on the server, and no temporary
    // file remains.
    EXPECT_EQ(filesOnDisk().size(), 9);
    ASSERT_FALSE(reports.empty());
    // Neighbouring reports may be equal, so progress may stand still but not go back.
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].fraction, reports[i - 1].fraction);
    EXPECT_EQ(reports.back().fraction, 1.0);
    EXPECT_EQ(fileRequests(), 9);
    EXPECT_EQ(
        server.requestCount(HubServer::revisionPath(QString::fromStdString(sd.id), QStringLiteral("main"))),
        1)
        << "the file list is asked for once";

    // Log and reports are emptied so that the figures below belong to the second run alone.
    server.resetRequests();
    reports.clear();
    ASSERT_TRUE(download(sd, hub(), [&](const HubProgress &p) { reports.push_back(p); }));
    EXPECT_EQ(reports, (std::vector<HubProgress>{{1.0, 1, 1, std::nullopt}}));
    EXPECT_EQ(server.requestCount(), 0);
}

// The remote file list is compared with the required paths before the first fetch, so a repository
// that cannot be used costs one small request and leaves nothing on disk.
TEST_F(RepositoryDownloadTest, SdxlTurboWithoutTheSecondTokenizerAtMainIsRefusedBeforeAnyFetch)
{
    const StableDiffusionConfiguration turbo = StableDiffusionConfiguration::presetSDXLTurbo();
    ASSERT_EQ(turbo.id, "stabilityai/sdxl-turbo");
    writeRepository(servedFolder(turbo), turbo, {"tokenizer_2/vocab.json", "tokenizer_2/merges.txt"});
    const auto result = download(turbo, hub(), {});
    ASSERT_FALSE(result);
    const auto *error = std::get_if<DownloadError>(&result.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error, (DownloadError{DownloadError::Kind::missingFiles,
                                     "stabilityai/sdxl-turbo",
                                     {"tokenizer_2/merges.txt", "tokenizer_2/vocab.json"}}));
    EXPECT_EQ(message(result.error()),
              QStringLiteral("The model repository stabilityai/sdxl-turbo is missing required files: "
                             "tokenizer_2/merges.txt, tokenizer_2/vocab.json. Choose another model or report "
                             "this repository change."));
    // The one request counted on the next line is the one for the file list.
    EXPECT_EQ(fileRequests(), 0);
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(filesOnDisk().isEmpty());
}

// The paths are erased in a different order from the one expected back, which shows that the
// result is sorted.
TEST_F(RepositoryDownloadTest, CheckRemoteFilesListsEveryAbsentPathSorted)
{
    std::set<std::string> names;
    for (const std::string &path : sd.requiredPaths())
        names.insert(path);
    // A remote name that the configuration does not require is no reason to refuse.
    names.insert("model_index.json");
    EXPECT_TRUE(checkRemoteFiles(sd, names));
    names.erase("vae/config.json");
    names.erase("scheduler/scheduler_config.json");
    names.erase("text_encoder/model.safetensors");
    const auto checked = checkRemoteFiles(sd, names);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().missingPaths,
              (std::vector<std::string>{"scheduler/scheduler_config.json", "text_encoder/model.safetensors",
                                        "vae/config.json"}));
    EXPECT_EQ(checked.error().repositoryId, "org/sd-tiny");
}

// The server hands out the shortened file as it stands, so the transfer succeeds and the fault
// shows only in the check afterwards: the header promises 64 data bytes and 61 are there.
TEST_F(RepositoryDownloadTest, AnUnsoundFileAfterTheDownloadIsAnIncompleteRepository)
{
    writeRepository(servedFolder(sd), sd);
    const QString weights = QStringLiteral("/vae/diffusion_pytorch_model.safetensors");
    QFile(servedFolder(sd) + weights).resize(QFileInfo(servedFolder(sd) + weights).size() - 3);
    const auto result = download(sd, hub(), {});
    ASSERT_FALSE(result);
    // The failure can hold other error types too; get_if gives null for those, and the fatal check
    // below stops the test before the pointer is used.
    const auto *error = std::get_if<DownloadError>(&result.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error, (DownloadError{DownloadError::Kind::incompleteRepository, "org/sd-tiny", {}}));
    EXPECT_EQ(message(result.error()),
              QStringLiteral("The download for org/sd-tiny is incomplete. Try Prepare again to resume it."));
    // Nothing is deleted: the damaged file stays until a later download replaces it.
    EXPECT_TRUE(QFileInfo::exists(local(sd) + weights));
}

TEST_F(RepositoryDownloadTest, AnInterruptedDownloadLeavesNoFileUnderItsFinalName)
{
    // With 64 KiB of data, the break after 1000 bytes falls well inside the weights.
    writeRepository(servedFolder(sd), sd, {}, 64 * 1024);
    HubResponseScript dropped;
    dropped.dropAfter = 1000;
    // Used up by one request, so the second download gets the file without the scripts being
    // cleared.
    dropped.remaining = 1;
    server.scriptFile(QString::fromStdString(sd.id),
                      QStringLiteral("vae/diffusion_pytorch_model.safetensors"), dropped);
    auto result = download(sd, hub(), {});
    ASSERT_FALSE(result);
    const auto *error = std::get_if<HubError>(&result.error());
    ASSERT_NE(error, nullptr);
    // A cut connection can surface as a transport error or as a body of the wrong length; the test
    // accepts either.
    EXPECT_TRUE(error->kind == HubError::Kind::network || error->kind == HubError::Kind::sizeMismatch)
        << message(*error).toStdString();
    EXPECT_EQ(error->subject, QStringLiteral("vae/diffusion_pytorch_model.safetensors"));
    EXPECT_FALSE(QFileInfo::exists(local(sd) + QStringLiteral("/vae/diffusion_pytorch_model.safetensors")));
    // The files placed before the interruption were complete; nothing hidden is left behind.
    for (const QString &file : filesOnDisk())
        EXPECT_FALSE(QFileInfo(file).fileName().startsWith(u'.')) << file.toStdString();
    EXPECT_EQ(filesOnDisk().size(), 5); // the five files before the autoencoder weights, in map order
    EXPECT_FALSE(isDownloadComplete(sd, hub()));

    // The next preparation asks for the same snapshot and fetches only what is not yet in place.
    server.resetRequests();
    result = download(sd, hub(), {});
    ASSERT_TRUE(result) << message(result.error()).toStdString();
    // Four fetches: the weights that broke off and the three files that had not been reached.
    EXPECT_EQ(fileRequests(), 9 - 5);
    EXPECT_TRUE(isDownloadComplete(sd, hub()));
}

// Takes three failures in turn: the hub refuses the file list, the caller stops before the start,
// and the caller stops in the middle of a file. Each has to come back as its own kind of failure.
TEST_F(RepositoryDownloadTest, HubErrorsAndCancellationPassThrough)
{
    writeRepository(servedFolder(sd), sd, {}, 64 * 1024);
    HubResponseScript denied;
    denied.status = 401;
    server.scriptPath(HubServer::revisionPath(QString::fromStdString(sd.id), QStringLiteral("main")), denied);
    auto result = download(sd, hub(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              DownloadFailure(HubError{HubError::Kind::httpStatus, 401, QStringLiteral("org/sd-tiny"),
                                       QStringLiteral("scripted failure")}));
    // The stages below need the real file list again.
    server.clearScripts();

    std::stop_source stopped;
    // Unlike in the complete-folder test, files are missing here, so the stop counts and is
    // noticed before the first request.
    stopped.request_stop();
    server.resetRequests();
    result = download(sd, hub(), {}, stopped.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DownloadFailure(DownloadCancelled{}));
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(message(result.error()), QStringLiteral("The download was cancelled."));

    HubResponseScript slow;
    // At this rate the 65,536 data bytes would take 64 seconds, so the stop has ample time to land
    // in mid-transfer.
    slow.bytesPerSecond = 1024;
    server.scriptFile(QString::fromStdString(sd.id),
                      QStringLiteral("unet/diffusion_pytorch_model.safetensors"), slow);
    // Stopped from another thread once the slow file's bytes are flowing.
    std::stop_source stop;
    std::binary_semaphore flowing(0);
    // Declared after stop and flowing, so the thread is joined before either of them is destroyed.
    std::jthread stopper([&] {
        flowing.acquire();
        stop.request_stop();
    });
    bool released = false;
    const QString slowFile = QStringLiteral("unet/diffusion_pytorch_model.safetensors");
    result = download(
        sd, hub(),
        [&](const HubProgress &) {
            // Waits until the server has seen the request for the slow file. The exchange lets
            // only the first such report release: the semaphore holds at most one, and releasing
            // it beyond that is undefined behaviour.
            if (server.fileRequestCount(QString::fromStdString(sd.id), slowFile) > 0 &&
                !std::exchange(released, true))
                flowing.release();
        },
        stop.get_token());
    // If the download ended before the slow file was asked for, the thread would still be waiting
    // and its join would hang the test.
    if (!released)
        flowing.release();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DownloadFailure(DownloadCancelled{}));
    EXPECT_FALSE(QFileInfo::exists(local(sd) + QStringLiteral("/unet/diffusion_pytorch_model.safetensors")));
}

} // namespace

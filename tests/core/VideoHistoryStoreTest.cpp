#include "tests/support/VideoTestFiles.h"

#include "core/VideoHistoryStore.h"
#include "platform/Paths.h"
#include "platform/Uuid.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stop_token>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace vm;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives empty bytes, the same as an empty file, so callers compare
// with content that is not empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders too. A test that needs a folder to be missing must therefore not
// write into it with this helper.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Hashes the whole content in one go, as a reference for the store, which reads files in chunks.
// The digest is lower-case hex.
QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Collects the top-level names alone; keys of nested objects are not looked at.
std::set<std::string> keysOf(const Json &json)
{
    std::set<std::string> keys;
    for (const auto &item : json.items())
        keys.insert(item.key());
    return keys;
}

// A store under a temporary root whose tagger appends a marker to each video it is given.
struct Rig {
    // The members below are built from this one in order, so root must stay first. It is also
    // destroyed last, which removes the files after the store is gone.
    QTemporaryDir root;
    Paths paths = Paths::underRoot(root.path());
    // Counts calls of the tagger. It is atomic because the concurrent test calls save from eight
    // threads.
    std::shared_ptr<std::atomic<int>> tags = std::make_shared<std::atomic<int>>(0);
    // Set before a save to make the tagger give up before it opens the file.
    bool taggerFails = false;
    // The tagger refers to the rig itself through this, so the rig has to stay where it was built
    // for as long as the store is used.
    VideoHistoryStore store{paths.videoHistoryFolder(), paths.videoOutputFolder(),
                            [this](const QString &path) {
                                ++*tags;
                                if (taggerFails)
                                    return false;
                                QFile file(path);
                                // Append mode makes a second call add a second marker, so repeated
                                // tagging would show in the content. Missing one of the six bytes
                                // counts as failure.
                                return file.open(QIODevice::Append) && file.write("TAGGED") == 6;
                            }};

    // Gives a path in the output folder without creating the file or the folder.
    QString video(const QString &name) const { return QDir(paths.videoOutputFolder()).filePath(name); }
    QString recordFile(const QString &id) const
    {
        // The store names a record file after its id, and the tests rely on that to find or plant
        // one.
        return QDir(paths.videoHistoryFolder()).filePath(id + ".json");
    }
    // Lies under the same temporary root but not in the output folder, so the store must leave it
    // alone.
    QString outside(const QString &name) const { return QDir(root.path()).filePath("elsewhere/" + name); }
};

// The seed of 0 differs from the seeds the tests pass with the result, which shows where the
// record takes its seed from. No source picture is set, although the mode is image to video.
VideoGenerationRequest requestFor(const QString &model, int frames)
{
    VideoGenerationRequest request;
    request.model.id = model;
    request.model.runtime = VideoRuntime::mlxGen;
    // Frame counts are brought to a multiple of 8 plus 1: 100 becomes 97 and 5 becomes 9.
    request.model.frameDivisor = 8;
    request.mode = VideoCapability::imageToVideo;
    request.prompt = QStringLiteral("a lighthouse in fog");
    request.width = 768;
    request.height = 512;
    request.frames = frames;
    request.fps = 24;
    request.steps = 30;
    request.guidance = 3.5;
    request.seed = 0;
    request.modelURL = QUrl::fromLocalFile("/models/x");
    request.runtimeDirectory = QUrl::fromLocalFile("/runtime");
    return request;
}

// A record ready to be written, pointing at a video path.
VideoGenerationRecord recordAt(const QString &videoPath, const char *createdAt = "2026-03-01T10:00:00Z")
{
    VideoGenerationRecord record;
    record.schemaVersion = 2;
    // A fresh id each time, so several records for one video land in separate files.
    record.id = newUuidString();
    // The parsed date is used without a check, so callers must pass a valid ISO date.
    record.createdAt = *parseIsoDate(createdAt);
    record.prompt = QStringLiteral("p");
    record.modelID = QStringLiteral("m");
    record.fps = 24;
    record.videoPath = videoPath;
    return record;
}

} // namespace

// Follows one save through all its steps: the returned record, the tagged file, the record loaded
// back and the JSON text on disk.
TEST(VideoHistorySave, WritesTheRecordThatLoadsBackEqual)
{
    Rig rig;
    const QString path = rig.video("render.mp4");
    writeBytes(path, "pretend this is an mp4");

    VideoGenerationRequest request = requestFor("Corvanta/wan2.2-ti2v-5b-diffusers-8bit", 100);
    request.sourceURL = QUrl::fromLocalFile("/pictures/ref.PNG");
    // Records keep whole seconds. A save at 10:00:00.7 is stored as 10:00:00, which would lie
    // before an unrounded start of 10:00:00.3.
    const auto before = floorToSecond(std::chrono::system_clock::now());
    const auto saved = rig.store.save(request, {QUrl::fromLocalFile(path), 4242, 12.5});
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(saved) << message(saved.error()).toStdString();

    const VideoGenerationRecord &record = *saved;
    EXPECT_EQ(record.schemaVersion, 2);
    EXPECT_TRUE(isUuidString(record.id));
    EXPECT_EQ(record.createdAt, floorToSecond(record.createdAt));
    EXPECT_GE(record.createdAt, before);
    EXPECT_LE(record.createdAt, after);
    EXPECT_EQ(record.prompt, "a lighthouse in fog");
    EXPECT_EQ(record.modelID, "Corvanta/wan2.2-ti2v-5b-diffusers-8bit");
    EXPECT_EQ(record.modelRepository, QString("Corvanta/wan2.2-ti2v-5b-diffusers-8bit"));
    // The request sets no revision; it is found through the model id. The uncatalogued model in
    // the next test gets none.
    EXPECT_EQ(record.modelRevision, QString("6875952a110b6bdbcfc00d72b1d89a8e02ab0fc3"));
    EXPECT_EQ(record.engineID, QString("mlxGen"));
    EXPECT_EQ(record.engineVersion, QString("mlx-gen-0.18"));
    EXPECT_EQ(record.mode, VideoCapability::imageToVideo);
    // The seed of the finished job counts, not the 0 in the request.
    EXPECT_EQ(record.seed, 4242);
    // 100 frames become 12 * 8 + 1 = 97, and the profile id below is built from that adjusted
    // count.
    EXPECT_EQ(record.frames, 97);
    EXPECT_EQ(record.profileID, QString("768x512-97"));
    EXPECT_EQ((std::tuple{record.width, record.height, record.fps, record.steps}),
              (std::tuple{768, 512, 24, 30}));
    EXPECT_EQ(record.guidance, 3.5);
    EXPECT_EQ(record.elapsed, 12.5);
    // Comes from the extension of the source path. The test creates no such picture, so the save
    // cannot depend on reading it.
    EXPECT_EQ(record.sourceKind, QString("PNG"));
    EXPECT_EQ(record.videoPath, path);
    // The checksum is that of the tagged file, as it stays on disk.
    EXPECT_EQ(*rig.tags, 1);
    EXPECT_EQ(record.outputSHA256, sha256Of("pretend this is an mp4TAGGED"));

    const auto loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    // Equality covers all fields, so a value that changed on its way through JSON would show here.
    EXPECT_EQ(loaded->front(), record);

    const QByteArray text = readAll(rig.recordFile(record.id));
    // Slashes are written as \/ in the file, so the expected text has to be escaped the same way.
    EXPECT_TRUE(text.contains("\"videoPath\": \"" + path.toUtf8().replace("/", "\\/") + "\""))
        << text.toStdString();
    // An absent value is left out and not written as null. This request fills all 22 keys.
    EXPECT_FALSE(text.contains("null"));
    EXPECT_EQ(keysOf(*parseJson(text)).size(), 22u);
}

// Neither a source picture nor a catalogued model is given here, so their keys must be missing
// from the file and not merely empty.
TEST(VideoHistorySave, LeavesOutWhatTheJobDidNotHave)
{
    Rig rig;
    const QString path = rig.video("plain.mp4");
    writeBytes(path, "x");
    const auto saved =
        rig.store.save(requestFor("owner/uncatalogued", 5), {QUrl::fromLocalFile(path), 1, 1.0});
    ASSERT_TRUE(saved);
    // 5 frames are raised to 1 * 8 + 1 = 9, and the profile id follows.
    EXPECT_EQ(saved->frames, 9);
    const Json json = *parseJson(readAll(rig.recordFile(saved->id)));
    EXPECT_FALSE(json.contains("sourceKind"));
    EXPECT_FALSE(json.contains("modelRevision"));
    EXPECT_EQ(json["profileID"], "768x512-9");
}

TEST(VideoHistorySave, AFailedTagStillSavesWithTheChecksumOfTheUntaggedFile)
{
    Rig rig;
    rig.taggerFails = true;
    const QString path = rig.video("untagged.mp4");
    writeBytes(path, "video bytes");
    const auto saved = rig.store.save(requestFor("m", 9), {QUrl::fromLocalFile(path), 1, 1.0});
    ASSERT_TRUE(saved);
    // The tagger stopped before it opened the file, so the digest is that of the bytes as first
    // written. A failed tag does not fail the save.
    EXPECT_EQ(saved->outputSHA256, sha256Of("video bytes"));
    EXPECT_TRUE(QFileInfo::exists(rig.recordFile(saved->id)));
}

TEST(VideoHistorySave, AVideoThatCannotBeHashedKeepsItsRecordWithoutChecksum)
{
    Rig rig;
    // A folder where the video should be: it exists but cannot be read as a file.
    const QString path = rig.video("odd.mp4");
    // The rig's tagger cannot open a folder for appending either, so tagging and hashing both
    // fail, and the save still succeeds.
    ASSERT_TRUE(QDir().mkpath(path));
    const auto saved = rig.store.save(requestFor("m", 9), {QUrl::fromLocalFile(path), 77, 3.0});
    ASSERT_TRUE(saved) << message(saved.error()).toStdString();
    EXPECT_FALSE(saved->outputSHA256);
    EXPECT_EQ(saved->seed, 77);
    EXPECT_FALSE(parseJson(readAll(rig.recordFile(saved->id)))->contains("outputSHA256"));
    // Kept on disk, and listed only once a regular file stands where its video should be.
    const auto hidden = rig.store.loadRecords();
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->empty());
    ASSERT_TRUE(QDir(path).removeRecursively());
    writeBytes(path, "video bytes");
    const auto loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    // The record comes back just as it was saved: loading does not add a checksum for the file
    // that now stands there.
    EXPECT_EQ(loaded->front(), *saved);
}

TEST(VideoHistorySave, AFolderThatCannotBeCreatedStopsTheSaveBeforeTagging)
{
    Rig rig;
    // A plain file takes the place of a parent of the history folder, so that folder cannot be
    // created.
    writeBytes(rig.paths.applicationSupport, "a file where the folder should be");
    const QString path = rig.video("v.mp4");
    writeBytes(path, "v");
    const auto saved = rig.store.save(requestFor("m", 9), {QUrl::fromLocalFile(path), 1, 1.0});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, VideoHistoryError::Kind::createFolder);
    EXPECT_FALSE(message(saved.error()).isEmpty());
    // The folder is made before the video is touched. In the other order, a failed save would
    // leave a tagged video without a record.
    EXPECT_EQ(*rig.tags, 0);
    EXPECT_EQ(readAll(path), "v");
}

// Eight threads save through one store at the same time, each with its own video, and all eight
// records must be found afterwards.
TEST(VideoHistorySave, ConcurrentSavesAllLand)
{
    Rig rig;
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Failures in the threads are counted in an atomic and checked after the join, since a
            // fatal assertion would end just the function it stands in.
            const QString path = rig.video(QStringLiteral("c%1.mp4").arg(i));
            QDir().mkpath(rig.paths.videoOutputFolder());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write("v") != 1)
                ++failures;
            // Closing writes the buffered byte out, so the file is complete before the tagger and
            // the checksum open it.
            file.close();
            if (!rig.store.save(requestFor("m", 9), {QUrl::fromLocalFile(path), i, 1.0}))
                ++failures;
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    const auto loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded);
    std::set<QString> ids;
    for (const auto &record : *loaded)
        ids.insert(record.id);
    // A set of ids, so two saves that shared an id would make the count fall below eight.
    EXPECT_EQ(ids.size(), 8u);
}

// Loading is read-only: a missing history folder means an empty history, and asking for it does
// not create one.
TEST(VideoHistoryLoad, AMissingFolderGivesNoRecordsAndStaysMissing)
{
    Rig rig;
    const auto loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
    EXPECT_FALSE(QFileInfo::exists(rig.paths.videoHistoryFolder()));
}

TEST(VideoHistoryLoad, SkipsForeignFilesAndHidesRecordsOfMissingVideos)
{
    Rig rig;
    const QString folder = rig.paths.videoHistoryFolder();
    const QString present = rig.video("present.mp4");
    writeBytes(present, "v");

    const VideoGenerationRecord good = recordAt(present);
    const std::string goodText = prettyJson(toJson(good));
    // The good record is stored three times, here, as b.txt and in a hidden .json file, and must
    // come back once. The capital .JSON ending does not count.
    writeBytes(folder + "/a.JSON", QByteArray::fromStdString(goodText));
    writeBytes(folder + "/b.txt", QByteArray::fromStdString(goodText));
    // Valid JSON, but without the path a record needs, so it is skipped and the load still
    // succeeds.
    Json noPath = toJson(recordAt(present));
    noPath.erase("videoPath");
    writeBytes(folder + "/c.json", QByteArray::fromStdString(noPath.dump()));
    writeBytes(folder + "/d.json", "{ not json");
    // The name matches, but this is a folder and so cannot be read as a record.
    ASSERT_TRUE(QDir().mkpath(folder + "/e.json"));
    const VideoGenerationRecord gone = recordAt(rig.video("gone.mp4"));
    writeBytes(rig.recordFile(gone.id), QByteArray::fromStdString(prettyJson(toJson(gone))));
    // Hidden files count: the history reads every file named *.json.
    writeBytes(folder + "/." + good.id + ".json", QByteArray::fromStdString(goodText));
    // A video that is no regular file would hang the player or the thumbnails: hidden too.
    const QString fifo = rig.video("pipe.mp4");
    // No writer ever opens this pipe, so an ordinary open for reading would wait for good.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString device = rig.video("zero.mp4");
    ASSERT_TRUE(QFile::link("/dev/zero", device));
    const QString directory = rig.video("folder.mp4");
    ASSERT_TRUE(QDir().mkpath(directory));
    for (const QString &path : {fifo, device, directory}) {
        const VideoGenerationRecord unreadable = recordAt(path);
        writeBytes(rig.recordFile(unreadable.id), QByteArray::fromStdString(prettyJson(toJson(unreadable))));
        // Checks the rule directly as well, so a failure names the path at fault and not just an
        // unexpected list.
        EXPECT_FALSE(hasVideoFile(unreadable)) << path.toStdString();
    }
    EXPECT_TRUE(hasVideoFile(good));

    const auto loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::vector<VideoGenerationRecord>{good});
    EXPECT_TRUE(QFileInfo::exists(rig.recordFile(gone.id))); // hidden, not deleted
}

// The four records are written out of order and share one video, which shows that the order comes
// from createdAt and that one video may have several records. Expected are 11:00:00, 10:00:01,
// 10:00:00 and last the one from February.
TEST(VideoHistoryLoad, NewestComesFirst)
{
    Rig rig;
    const QString video = rig.video("v.mp4");
    writeBytes(video, "v");
    std::vector<VideoGenerationRecord> records = {
        recordAt(video, "2026-03-01T10:00:00Z"), recordAt(video, "2026-03-01T11:00:00Z"),
        recordAt(video, "2026-02-28T23:59:59Z"), recordAt(video, "2026-03-01T10:00:01Z")};
    for (const auto &record : records) {
        Status<VideoHistoryError> written = Ok{};
        // write() does not create the folder, unlike save(), so it has to exist first.
        QDir().mkpath(rig.paths.videoHistoryFolder());
        written = rig.store.write(record);
        ASSERT_TRUE(written);
    }
    const auto loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (std::vector<VideoGenerationRecord>{records[1], records[3], records[0], records[2]}));
}

TEST(VideoHistoryLoad, AFolderThatCannotBeListedIsAnError)
{
    Rig rig;
    // A file in place of the history folder differs from a missing folder: it gives an error and
    // not an empty list.
    writeBytes(rig.paths.videoHistoryFolder(), "a file, not a folder");
    const auto loaded = rig.store.loadRecords();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, VideoHistoryError::Kind::listFolder);
}

TEST(VideoHistoryWrite, NeedsTheFolderAndARealId)
{
    Rig rig;
    const VideoGenerationRecord record = recordAt("/v.mp4");
    // The folder does not exist yet, so the write fails, and it must not create the folder on the
    // way.
    auto written = rig.store.write(record);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, VideoHistoryError::Kind::writeRecord);
    EXPECT_FALSE(QFileInfo::exists(rig.paths.videoHistoryFolder()));

    QDir().mkpath(rig.paths.videoHistoryFolder());
    VideoGenerationRecord escaping = record;
    // The id becomes part of a file name. One with path steps could lead out of the history
    // folder, so it is refused while encoding, before any file is written.
    escaping.id = QStringLiteral("../../escaped");
    written = rig.store.write(escaping);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, VideoHistoryError::Kind::encodeRecord);
    EXPECT_FALSE(QFileInfo::exists(rig.root.filePath("support/escaped.json")));

    VideoGenerationRecord notANumber = record;
    // JSON has no form for NaN, so such a record cannot be written.
    notANumber.guidance = std::nan("");
    EXPECT_FALSE(rig.store.write(notANumber));

    ASSERT_TRUE(rig.store.write(record));
    VideoGenerationRecord changed = record;
    changed.prompt = QStringLiteral("second");
    // The same id means the same file, so a second write replaces the first.
    ASSERT_TRUE(rig.store.write(changed));
    EXPECT_EQ(videoGenerationRecordFromJson(*parseJson(readAll(rig.recordFile(record.id))))->prompt,
              "second");
}

// Of the five entries in the output folder, one already has a record and two are no video files,
// which leaves two to import. The values of the new records come from the file name, the
// modification time and the video itself.
TEST(VideoHistoryImport, RecordsOnlyUntrackedVideosWithDerivedValues)
{
    Rig rig;
    const QString tracked = rig.video("b_clip.mp4");
    writeBytes(tracked, "already recorded");
    // An empty string from the writer means success. The capital extension must be accepted, and
    // the size, 12 fps and 24 frames are read back from the file below.
    ASSERT_EQ(test::writeTestVideo(rig.video("a.MP4"), 64, 48, 12, 24), QString());
    // The content cannot be probed, yet the file is imported. The start of its name selects
    // another model, and the underscore becomes a space in the prompt.
    writeBytes(rig.video("Sulphur_test.mp4"), "not really a video");
    writeBytes(rig.video("notes.txt"), "words");
    ASSERT_TRUE(QDir().mkpath(rig.video("folder.mp4")));
    // Modification time with a fraction: the record keeps whole seconds.
    {
        QFile file(rig.video("a.MP4"));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::fromString("2025-06-01T08:30:15.750Z", Qt::ISODateWithMs),
                                     QFileDevice::FileModificationTime));
    }
    QDir().mkpath(rig.paths.videoHistoryFolder());
    // The existing record names the tracked video by a path with a redundant step.
    const VideoGenerationRecord existing = recordAt(rig.paths.videoOutputFolder() + "/./b_clip.mp4");
    ASSERT_TRUE(rig.store.write(existing));

    ASSERT_TRUE(rig.store.importLegacyVideos());
    auto loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded);
    // One existing record and two imported ones; the text file and the folder named like a video
    // stay out.
    ASSERT_EQ(loaded->size(), 3u);

    std::map<QString, VideoGenerationRecord> byPrompt;
    for (const auto &record : *loaded)
        byPrompt[record.prompt] = record;
    ASSERT_TRUE(byPrompt.count("a"));
    ASSERT_TRUE(byPrompt.count("Sulphur test"));

    const VideoGenerationRecord &a = byPrompt["a"];
    EXPECT_EQ(a.schemaVersion, 2);
    EXPECT_TRUE(isUuidString(a.id));
    // 08:30:15.750 is cut to 08:30:15, not rounded up.
    EXPECT_EQ(formatIsoDate(a.createdAt), "2025-06-01T08:30:15Z");
    EXPECT_EQ(a.modelID, "fennick/ltx-2.3-mlx-q4");
    EXPECT_EQ(a.modelRepository, QString("fennick/ltx-2.3-mlx-q4"));
    EXPECT_FALSE(a.modelRevision);
    EXPECT_EQ(a.engineID, QString("ltxMLX"));
    EXPECT_EQ(a.engineVersion, QString("ltx-mlx-local"));
    EXPECT_EQ(a.mode, VideoCapability::textToVideo);
    // An imported file does not tell its seed, so -1 is stored. Steps, guidance and elapsed time
    // are 0 for the same reason.
    EXPECT_EQ(a.seed, -1);
    EXPECT_EQ((std::tuple{a.width, a.height, a.frames, a.fps}), (std::tuple{64, 48, 24, 12}));
    EXPECT_EQ(a.profileID, QString("64x48-24"));
    EXPECT_EQ((std::tuple{a.steps, a.guidance, a.elapsed}), (std::tuple{0, 0.0, 0.0}));
    EXPECT_EQ(a.sourceKind, QString("imported"));
    EXPECT_EQ(a.videoPath, rig.video("a.MP4"));
    EXPECT_EQ(a.outputSHA256, sha256Of(readAll(rig.video("a.MP4"))));

    const VideoGenerationRecord &sulphur = byPrompt["Sulphur test"];
    EXPECT_EQ(sulphur.modelID, "Tessaline/sulphur-2-distill-mlx-q4");
    EXPECT_EQ(sulphur.modelRepository, QString("Tessaline/sulphur-2-distill-mlx-q4"));
    // Without a readable video the size and frame count stay 0, while the rate falls back to 24.
    EXPECT_EQ((std::tuple{sulphur.width, sulphur.height, sulphur.frames, sulphur.fps}),
              (std::tuple{0, 0, 0, 24}));
    EXPECT_EQ(sulphur.profileID, QString("0x0-0"));
    EXPECT_EQ(*rig.tags, 0); // importing never changes a video

    // A second import finds everything recorded.
    ASSERT_TRUE(rig.store.importLegacyVideos());
    loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), 3u);
}

// Covers the default output folder and a folder named by the caller; neither exists, and both
// calls succeed.
TEST(VideoHistoryImport, AMissingFolderIsNoErrorAndCreatesNothing)
{
    Rig rig;
    ASSERT_TRUE(rig.store.importLegacyVideos());
    ASSERT_TRUE(rig.store.importLegacyVideos(rig.root.filePath("nowhere")));
    EXPECT_FALSE(QFileInfo::exists(rig.paths.videoHistoryFolder()));
}

TEST(VideoHistoryImport, TakesAGivenFolderAndHonoursAStopRequest)
{
    Rig rig;
    const QString legacy = rig.root.filePath("old-videos");
    writeBytes(legacy + "/one.mp4", "1");
    writeBytes(legacy + "/two.mp4", "2");
    std::stop_source stop;
    // The stop is requested before the call, so no video is recorded. The import still reports
    // success, so a caller cannot tell from the result that it was cut short.
    stop.request_stop();
    ASSERT_TRUE(rig.store.importLegacyVideos(legacy, stop.get_token()));
    EXPECT_TRUE(rig.store.loadRecords()->empty());

    // The same folder without a stop token is imported in full, so the earlier stop left nothing
    // behind that blocks a later run.
    ASSERT_TRUE(rig.store.importLegacyVideos(legacy));
    const auto loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded);
    std::set<QString> paths;
    for (const auto &record : *loaded)
        paths.insert(record.videoPath);
    // The videos are recorded where they lie, not copied or moved to the output folder.
    EXPECT_EQ(paths, (std::set<QString>{legacy + "/one.mp4", legacy + "/two.mp4"}));
}

TEST(VideoHistoryDelete, RemovesTheVideoAndItsRecord)
{
    Rig rig;
    // Covers a plain name, a capital extension and a file in a subfolder; all three lie inside the
    // output folder and may be removed.
    for (const QString name : {"mine.mp4", "upper.MP4", "sub/nested.mp4"}) {
        const QString path = rig.video(name);
        writeBytes(path, "v");
        QDir().mkpath(rig.paths.videoHistoryFolder());
        const VideoGenerationRecord record = recordAt(path);
        ASSERT_TRUE(rig.store.write(record));
        ASSERT_TRUE(rig.store.deleteRecord(record));
        EXPECT_FALSE(QFileInfo::exists(path)) << name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(rig.recordFile(record.id)));
    }
}

// In each case the record goes and the file stays. A video may be removed only if its real
// location is inside the output folder and it is a regular file with a video name.
TEST(VideoHistoryDelete, LeavesEveryFileThatIsNotSafelyAVideoOfTheOutputFolder)
{
    Rig rig;
    QDir().mkpath(rig.paths.videoHistoryFolder());
    const QString outsideVideo = rig.outside("precious.mp4");
    writeBytes(outsideVideo, "keep me");
    const QString outsideFolder = rig.outside("folder");
    writeBytes(outsideFolder + "/inner.mp4", "keep me too");
    writeBytes(rig.video("notes.txt"), "not a video");
    // Both links stand inside the output folder but lead out of it, so a check of the path text
    // alone would accept them.
    ASSERT_TRUE(QFile::link(outsideVideo, rig.video("link.mp4")));
    ASSERT_TRUE(QFile::link(outsideFolder, rig.video("linked")));

    struct Case {
        QString videoPath;
        QString mustStay;
    };
    // In order: a path outside, one that climbs out with .. steps, a link to a file, a file behind
    // a linked folder, a name that is no video, and a relative path.
    const std::vector<Case> cases = {
        {outsideVideo, outsideVideo},
        {rig.paths.videoOutputFolder() + "/../../../elsewhere/precious.mp4", outsideVideo},
        {rig.video("link.mp4"), rig.video("link.mp4")},
        {rig.video("linked/inner.mp4"), outsideFolder + "/inner.mp4"},
        {rig.video("notes.txt"), rig.video("notes.txt")},
        {QStringLiteral("elsewhere/precious.mp4"), outsideVideo},
    };
    for (const Case &c : cases) {
        const VideoGenerationRecord record = recordAt(c.videoPath);
        ASSERT_TRUE(rig.store.write(record));
        EXPECT_FALSE(rig.store.isRemovableVideo(c.videoPath)) << c.videoPath.toStdString();
        // Refusing to remove the video is no error, so the user can still drop the entry from the
        // history.
        ASSERT_TRUE(rig.store.deleteRecord(record));
        EXPECT_FALSE(QFileInfo::exists(rig.recordFile(record.id))) << c.videoPath.toStdString();
        // exists() follows a link and asks about its target, so isSymLink() is needed to see that
        // the link itself is still there.
        EXPECT_TRUE(QFileInfo(c.mustStay).exists() || QFileInfo(c.mustStay).isSymLink())
            << c.videoPath.toStdString();
    }
    // The target is read as well, because a link that survives says nothing about the file behind
    // it.
    EXPECT_EQ(readAll(outsideVideo), "keep me");
    EXPECT_EQ(readAll(outsideFolder + "/inner.mp4"), "keep me too");
    EXPECT_TRUE(QFileInfo(rig.video("link.mp4")).isSymLink());
}

// The store is given the link as its output folder, while a path may use either the link or the
// real folder. Both must count as inside, so both sides have to be resolved before they are
// compared.
TEST(VideoHistoryDelete, WorksWhenTheOutputFolderIsReachedThroughASymlink)
{
    QTemporaryDir root;
    const QString real = root.filePath("disk/videos");
    writeBytes(real + "/clip.mp4", "v");
    ASSERT_TRUE(QFile::link(root.filePath("disk/videos"), root.filePath("videos-link")));
    VideoHistoryStore store(root.filePath("records"), root.filePath("videos-link"),
                            [](const QString &) { return true; });
    EXPECT_TRUE(store.isRemovableVideo(real + "/clip.mp4"));
    EXPECT_TRUE(store.isRemovableVideo(root.filePath("videos-link/clip.mp4")));
    // This record was never written to disk, and its missing file does not make the deletion fail.
    ASSERT_TRUE(store.deleteRecord(recordAt(root.filePath("videos-link/clip.mp4"))));
    EXPECT_FALSE(QFileInfo::exists(real + "/clip.mp4"));
}

TEST(VideoHistoryDelete, AVideoAlreadyGoneStillRemovesTheRecord)
{
    Rig rig;
    QDir().mkpath(rig.paths.videoHistoryFolder());
    const VideoGenerationRecord record = recordAt(rig.video("gone.mp4"));
    // The record names a video that was never created, so the deletion has just the record file to
    // remove.
    ASSERT_TRUE(rig.store.write(record));
    ASSERT_TRUE(rig.store.deleteRecord(record));
    EXPECT_FALSE(QFileInfo::exists(rig.recordFile(record.id)));
    // Nothing left to remove is no error either.
    EXPECT_TRUE(rig.store.deleteRecord(record));
}

TEST(VideoHistoryDelete, ReportsARecordFileThatCannotBeRemoved)
{
    Rig rig;
    const QString video = rig.video("v.mp4");
    writeBytes(video, "v");
    const VideoGenerationRecord record = recordAt(video);
    // The folder stands where the record file should be and is not empty, so it cannot be removed
    // as a file.
    writeBytes(rig.recordFile(record.id) + "/blocker", "a folder in the record file's place");
    const auto removed = rig.store.deleteRecord(record);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, VideoHistoryError::Kind::removeRecord);
    EXPECT_FALSE(QFileInfo::exists(video)); // the video went first
}

TEST(VideoHistoryDelete, AVideoThatCannotBeRemovedKeepsItsRecordAndSaysSo)
{
    // Permissions do not hold back the superuser, so the removal would succeed and the test would
    // prove nothing.
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser removes files from read-only folders";
    Rig rig;
    const QString video = rig.video("kept.mp4");
    writeBytes(video, "v");
    const VideoGenerationRecord record = recordAt(video);
    ASSERT_TRUE(rig.store.write(record));
    const QString folder = QFileInfo(video).path();
    // Removing a file needs write permission on its folder, not on the file. Without it the video
    // stays, although it can still be found.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const auto removed = rig.store.deleteRecord(record);
    // Given back before the assertions, which may end the test early; the temporary folder could
    // not be cleaned up otherwise.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, VideoHistoryError::Kind::removeVideo);
    // The first 26 characters are the fixed part of the message; what follows is left open.
    EXPECT_EQ(message(removed.error()).left(26), QStringLiteral("Could not remove the video"));
    EXPECT_TRUE(QFileInfo::exists(video));
    EXPECT_TRUE(QFileInfo::exists(rig.recordFile(record.id))) << "the record stays with its video";
}

TEST(Sha256OfFile, MatchesTheDigestOfTheWholeContent)
{
    QTemporaryDir dir;
    struct Case {
        QByteArray content;
        const char *expected;
    };
    // Published digests for "abc" and for empty content check the hash without help from Qt. An
    // empty file has a digest and is not an error.
    for (const Case &c : {Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                          Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}) {
        writeBytes(dir.filePath("f"), c.content);
        EXPECT_EQ(sha256HexOfFile(dir.filePath("f")).value(), c.expected);
    }

    // Larger than two read chunks, and not a multiple of one.
    QByteArray big(2 * VideoHistoryStore::hashChunkBytes + 12345, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 7919) >> 5);
    writeBytes(dir.filePath("big"), big);
    // The store reads in chunks and the reference hashes all at once; equal digests show that no
    // chunk is lost, doubled or cut, the short last one included.
    EXPECT_EQ(sha256HexOfFile(dir.filePath("big")).value(), sha256Of(big));

    const auto missing = sha256HexOfFile(dir.filePath("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, VideoHistoryError::Kind::readFile);
}

// The constructor that takes just the paths brings the application's own tagger, so this test runs
// the real box writer on a real video.
TEST(VideoHistorySave, TheApplicationsStoreTagsTheVideoBeforeHashingIt)
{
    QTemporaryDir root;
    const Paths paths = Paths::underRoot(root.path());
    VideoHistoryStore store(paths);
    EXPECT_EQ(store.directory(), paths.videoHistoryFolder());
    const QString path = QDir(paths.videoOutputFolder()).filePath("tagged.mp4");
    QDir().mkpath(paths.videoOutputFolder());
    ASSERT_EQ(test::writeTestVideo(path, 32, 32, 8, 8), QString());
    const qint64 untaggedSize = QFileInfo(path).size();

    const auto saved = store.save(requestFor("m", 9), {QUrl::fromLocalFile(path), 1, 1.0});
    ASSERT_TRUE(saved);
    const QByteArray bytes = readAll(path);
    // The box has 24 bytes in front of its packet, so growth beyond that shows the packet is not
    // empty.
    ASSERT_GT(bytes.size(), untaggedSize + 24);
    const QByteArray box = bytes.mid(untaggedSize);
    EXPECT_EQ(box.mid(4, 4), "uuid");
    EXPECT_EQ(box.mid(8, 16).toHex(), "be7acfcb97a942e89c71999491e3afac");
    // The digest is of the file with its tag. Hashing before tagging would store a digest that no
    // longer matches the file.
    EXPECT_EQ(saved->outputSHA256, sha256Of(bytes));

    // Saving the same video again (a re-save after a crash) does not tag it twice.
    ASSERT_TRUE(store.save(requestFor("m", 9), {QUrl::fromLocalFile(path), 1, 1.0}));
    EXPECT_EQ(readAll(path), bytes);
}

namespace {

// A FIFO blocks an ordinary open until a writer comes; a link to /dev/zero never ends.
void makeSpecialFiles(const QString &folder, const QString &fifoName, const QString &zeroName)
{
    // Both special files need the folder to exist, and nothing else has created it in some of the
    // callers.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(folder).filePath(fifoName)).constData(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(QDir(folder).filePath(zeroName)).constData()), 0);
}

} // namespace

TEST(VideoHistoryLoad, SpecialAndOversizedRecordFilesAreSkippedWithoutBlocking)
{
    Rig rig;
    const QString folder = rig.paths.videoHistoryFolder();
    const QString present = rig.video("present.mp4");
    writeBytes(present, "v");
    const VideoGenerationRecord good = recordAt(present);
    writeBytes(rig.recordFile(good.id), QByteArray::fromStdString(prettyJson(toJson(good))));
    // Both names end in .json, so the load has to check the kind of file before it opens them for
    // reading.
    makeSpecialFiles(folder, "A.json", "B.json");
    Json padded = toJson(recordAt(present));
    // The padding alone is as long as the limit, so the file is larger than allowed. The record is
    // otherwise complete and its video exists, which leaves the size as the reason to skip it.
    padded["padding"] = std::string(VideoHistoryStore::maxRecordBytes, 'x');
    writeBytes(folder + "/large.json", QByteArray::fromStdString(padded.dump()));

    const auto loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded) << message(loaded.error()).toStdString();
    EXPECT_EQ(*loaded, std::vector<VideoGenerationRecord>{good});
}

// One real file lies beside the two special ones, so the import must pass over them and still go
// on to finish its work.
TEST(VideoHistoryImport, SpecialFilesNamedLikeVideosAreNotImported)
{
    Rig rig;
    const QString legacy = rig.root.filePath("old-videos");
    writeBytes(legacy + "/real.mp4", "1");
    makeSpecialFiles(legacy, "fifo.mp4", "zero.mp4");

    ASSERT_TRUE(rig.store.importLegacyVideos(legacy));
    const auto loaded = rig.store.loadRecords();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->front().videoPath, legacy + "/real.mp4");

    // Asked directly, neither the checksum nor the probe reads them.
    for (const char *name : {"/fifo.mp4", "/zero.mp4"}) {
        EXPECT_FALSE(sha256HexOfFile(legacy + name)) << name;
        // The probe has no error result: a file it will not read gives a record with a width of 0.
        EXPECT_EQ(rig.store.makeImportedRecord(legacy + name).width, 0) << name;
    }
}

TEST(VideoHistoryImport, AStopRequestEndsTheProbeAndTheChecksumOfAVideo)
{
    Rig rig;
    const QString path = rig.video("clip.mp4");
    ASSERT_TRUE(QDir().mkpath(rig.paths.videoOutputFolder()));
    ASSERT_EQ(test::writeTestVideo(path, 64, 48, 24, 12), QString());

    // First without a stop, to show that this video can be probed and hashed; the zeros further
    // down are then due to the stop.
    const VideoGenerationRecord whole = rig.store.makeImportedRecord(path);
    EXPECT_EQ(whole.width, 64);
    EXPECT_TRUE(whole.outputSHA256);

    std::stop_source stop;
    stop.request_stop();
    // A stopped call still returns a record, with the size and frames at 0 and no checksum. A
    // caller must check its token before it takes such a record as complete.
    const VideoGenerationRecord cut = rig.store.makeImportedRecord(path, stop.get_token());
    EXPECT_EQ(cut.width, 0);
    EXPECT_EQ(cut.frames, 0);
    EXPECT_FALSE(cut.outputSHA256);
    const auto digest = sha256HexOfFile(path, stop.get_token());
    ASSERT_FALSE(digest);
    // A stop is reported with the same kind as a failed read, so the error kind alone does not
    // tell the two apart.
    EXPECT_EQ(digest.error().kind, VideoHistoryError::Kind::readFile);
}

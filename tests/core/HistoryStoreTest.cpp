/*
 * Checks the store that keeps each generated image beside a JSON record in one folder, using real
 * files in temporary folders. A save writes both files under staged names and then renames them; a
 * load lists readable records newest first and clears up what an interrupted save left; a removal
 * takes away a record's own pair only. Tests drive these steps through a replaced writer or clock,
 * hand-made files, several threads and child processes killed during a save. What counts is both
 * the returned result and the exact list of files left in the folder.
 */
#include "core/HistoryStore.h"

#include "platform/Paths.h"
#include "platform/Uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vm;
using namespace std::chrono_literals;

namespace {

// The eight-byte PNG signature, 17 characters of text and the literal's closing zero make 26
// bytes. The store keeps the bytes as given and does not decode them, so no real picture is
// needed.
const QByteArray kPng("\x89PNG\r\n\x1a\nnot really pixels", 26);

// Carries no id, time or file name, because the store assigns those during the save.
HistoryStore::Request sampleRequest(QString prompt = "a lighthouse at dusk")
{
    HistoryStore::Request request;
    request.prompt = std::move(prompt);
    request.negativePrompt = "fog";
    request.seed = 123456789;
    request.steps = 25;
    request.guidance = 7.5f;
    request.width = 768;
    request.height = 512;
    request.modelRepositoryID = "runwayml/stable-diffusion-v1-5";
    return request;
}

QStringList entries(const QString &folder)
{
    // Hidden entries are included because staged files have names starting with a dot. Sorting by
    // name lets tests compare against a fixed list, and a folder that does not exist gives an
    // empty one.
    QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    return names;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates the parent folders as needed, so a test can write into the history folder before any
    // store has made it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed assertion returns from this helper only; the calling test is marked as failed but
    // runs on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// A record file as another writer (a worker studio) would leave it, with its image.
Json recordJson(const QString &id, const char *createdAt)
{
    // The date is taken as text and not as a time, so a test can pass one that must not decode.
    return Json{{"id", id.toStdString()},
                {"createdAt", createdAt},
                {"prompt", "p"},
                {"negativePrompt", ""},
                {"seed", 1},
                {"steps", 20},
                {"guidance", 4.0},
                {"width", 512},
                {"height", 512},
                {"modelRepositoryID", "Qwen/Qwen-Image-2.1"},
                {"imageFilename", (id + ".png").toStdString()}};
}

// The record file is named by the id but the image by the record's imageFilename, so a test can
// make the two disagree. Pass withImage as false when that name is unusable or leads out of the
// folder.
void writePair(const QString &folder, const Json &record, bool withImage = true)
{
    const QString id = QString::fromStdString(record["id"].get<std::string>());
    writeFile(QDir(folder).filePath(id + ".json"), QByteArray::fromStdString(record.dump(2)));
    if (withImage)
        writeFile(QDir(folder).filePath(QString::fromStdString(record["imageFilename"].get<std::string>())),
                  kPng);
}

QStringList idsOf(const std::vector<GenerationRecord> &records)
{
    QStringList ids;
    for (const auto &record : records)
        ids << record.id;
    return ids;
}

// Members are initialised in the order they are declared, and each needs the one before it: root,
// then paths, then folder. Every test gets its own root, which is deleted with the fixture. The
// history folder itself is not created here, and some tests rely on that.
class HistoryStoreTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    Paths paths = Paths::underRoot(root.path());
    QString folder = HistoryStore::defaultDirectory(paths);
};

} // namespace

TEST_F(HistoryStoreTest, SavedRecordEqualsTheRecordLoadedBackAndNamesBothFilesByItsUuid)
{
    // The 750 ms show that the saved time is cut to its second: the returned record must already
    // hold 10:00:07, or it would differ from the one loaded back.
    const Timestamp now = *parseIsoDate("2026-03-01T10:00:07Z") + 750ms;
    HistoryStore store(folder, {.writer = {}, .clock = [&] { return now; }});
    EXPECT_FALSE(QFileInfo::exists(folder)) << "making the store must not create its folder";

    const auto saved = store.save(kPng, sampleRequest());
    ASSERT_TRUE(saved) << message(saved.error()).toStdString();
    const GenerationRecord &record = *saved;
    EXPECT_TRUE(isUuidString(record.id));
    EXPECT_EQ(record.imageFilename, record.id + ".png");
    EXPECT_EQ(formatIsoDate(record.createdAt), "2026-03-01T10:00:07Z");
    EXPECT_EQ(record.createdAt, floorToSecond(now));
    EXPECT_EQ(record.prompt, "a lighthouse at dusk");
    EXPECT_EQ(record.modelRepositoryID, "runwayml/stable-diffusion-v1-5");
    EXPECT_FALSE(record.qwenMetadata);

    // Exactly two entries, hidden ones included, so no staged file outlives a successful save.
    EXPECT_EQ(entries(folder), QStringList({record.id + ".json", record.id + ".png"}));
    QFile image(QDir(folder).filePath(record.imageFilename));
    ASSERT_TRUE(image.open(QIODevice::ReadOnly));
    EXPECT_EQ(image.readAll(), kPng);
    QFile json(QDir(folder).filePath(record.id + ".json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    EXPECT_EQ(json.readAll(), encodeGenerationRecord(record));

    // A second store on the same folder has nothing in memory from the save, so the record can
    // only come from disk.
    const auto loaded = HistoryStore(folder).loadRecords();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->front(), record);
}

TEST_F(HistoryStoreTest, MissingFolderIsEmptyButAPlainFileInItsPlaceFailsTheListing)
{
    // A history that was never written is a normal state and gives an empty list. Only a folder
    // that exists in some form but cannot be listed is an error.
    const auto empty = HistoryStore(folder).loadRecords();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    writeFile(folder, "not a folder");
    const auto failed = HistoryStore(folder).loadRecords();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HistoryError::Kind::listFolder);
    EXPECT_FALSE(failed.error().reason.isEmpty());
}

TEST_F(HistoryStoreTest, LargestSeedSurvivesSaveAndLoad)
{
    HistoryStore store(folder);
    auto request = sampleRequest();
    request.seed = 18446744073709551615ULL;
    const auto saved = store.save(kPng, request);
    ASSERT_TRUE(saved);
    const auto loaded = store.loadRecords();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->front().seed, 18446744073709551615ULL);
}

TEST_F(HistoryStoreTest, SkipsFilesThatAreNotReadableRecordsAndLeavesThemOnDisk)
{
    const QString good = newUuidString();
    writePair(folder, recordJson(good, "2026-03-01T10:00:00Z"));

    // Files that are not record files at all, each holding an otherwise valid record.
    const QString other = newUuidString();
    // The contents decode and the image they name exists, so neither of these is what keeps the
    // following files out of the list.
    const QByteArray valid = QByteArray::fromStdString(recordJson(other, "2026-03-01T10:00:00Z").dump());
    writeFile(QDir(folder).filePath(other + ".png"), kPng);
    writeFile(QDir(folder).filePath(".hidden.json"), valid);
    writeFile(QDir(folder).filePath("a.JSON"), valid);
    writeFile(QDir(folder).filePath("a.json.bak"), valid);
    writeFile(QDir(folder).filePath("orphan.png"), kPng);
    writeFile(QDir(folder).filePath("broken.json"), "{\"id\":");

    // Records that do not decode.
    Json fractional = recordJson(newUuidString(), "2026-03-01T10:00:00.5Z");
    Json stringSeed = recordJson(newUuidString(), "2026-03-01T10:00:00Z");
    stringSeed["seed"] = "1";
    Json badMode = recordJson(newUuidString(), "2026-03-01T10:00:00Z");
    badMode["qwenMetadata"] = {
        {"mode", "Base"}, {"variant", "q4K"}, {"elapsedSeconds", 1.0}, {"transparentBackground", false}};
    // Each of these gets its image too, which leaves the undecodable record as the reason for
    // skipping it.
    for (const Json &record : {fractional, stringSeed, badMode})
        writePair(folder, record);

    // A record whose image is gone.
    const QString orphan = newUuidString();
    writePair(folder, recordJson(orphan, "2026-03-01T10:00:00Z"), /*withImage=*/false);

    // Records naming an image outside the folder, which exists there.
    writeFile(QDir(folder).filePath("../x.png"), kPng);
    // The first name leads to a file that does exist, so a mere test for existence would accept
    // it. The empty name and the dots would resolve to the folder itself or its parent.
    for (const char *name : {"../x.png", "", ".", ".."}) {
        Json escaping = recordJson(newUuidString(), "2026-03-01T10:00:00Z");
        escaping["imageFilename"] = name;
        writePair(folder, escaping, /*withImage=*/false);
    }

    // Taken before the load to prove that loading deletes none of these files. Its clearing up is
    // for staged leftovers; an unreadable record or a lone image stays.
    const QStringList before = entries(folder);
    const auto loaded = HistoryStore(folder).loadRecords();
    ASSERT_TRUE(loaded) << message(loaded.error()).toStdString();
    EXPECT_EQ(idsOf(*loaded), QStringList({good}));
    EXPECT_EQ(entries(folder), before);
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(orphan + ".json")));
}

TEST_F(HistoryStoreTest, ListsNewestFirstAcrossInProcessAndWorkerRecordsKeepingListingOrderForTies)
{
    // Same-second records keep the folder's listing order, which is by file name.
    const QString tieFirst = "10000000-0000-4000-8000-000000000000";
    const QString tieSecond = "20000000-0000-4000-8000-000000000000";
    const QString oldest = "30000000-0000-4000-8000-000000000000";
    const QString newest = "40000000-0000-4000-8000-000000000000";
    // The second of the tied records is written first, and the ids do not follow the dates, so
    // neither creation order nor name order alone can produce the expected list.
    Json worker = recordJson(tieSecond, "2026-03-01T10:00:05Z");
    worker["qwenMetadata"] = {{"mode", "qwenTurbo"},       {"variant", "q6K"},
                              {"elapsedSeconds", 30.5},    {"transparentBackground", true},
                              {"sigmas", {1.0, 0.5, 0.0}}, {"fastDecode", true}};
    writePair(folder, worker);
    writePair(folder, recordJson(tieFirst, "2026-03-01T10:00:05Z"));
    writePair(folder, recordJson(oldest, "2026-02-28T23:59:59Z"));
    writePair(folder, recordJson(newest, "2026-03-02T00:00:00Z"));

    const auto loaded = HistoryStore(folder).loadRecords();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(idsOf(*loaded), QStringList({newest, tieFirst, tieSecond, oldest}));
    // Index 2 is tieSecond, the record with worker metadata.
    ASSERT_TRUE((*loaded)[2].qwenMetadata);
    EXPECT_EQ((*loaded)[2].qwenMetadata->variant, QwenImageVariant::q6K);
    EXPECT_EQ((*loaded)[2].qwenMetadata->sigmas, (std::vector<double>{1.0, 0.5, 0.0}));
}

TEST_F(HistoryStoreTest, TwoSavesInTheSameSecondShareTheTimeAndAreBothListed)
{
    const Timestamp base = *parseIsoDate("2026-03-01T10:00:07Z");
    // The first call returns 10:00:07.100 and later ones 10:00:07.900. Both are cut to 10:00:07,
    // so the two records tie and differ only by their ids and contents.
    int calls = 0;
    HistoryStore store(folder,
                       {.writer = {}, .clock = [&] { return base + (calls++ == 0 ? 100ms : 900ms); }});
    const auto first = store.save(kPng, sampleRequest("first"));
    const auto second = store.save(kPng, sampleRequest("second"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->createdAt, second->createdAt);
    EXPECT_NE(first->id, second->id);
    const auto loaded = store.loadRecords();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), 2u);
}

TEST_F(HistoryStoreTest, AFailedWriteOfEitherFileLeavesNoFileOfThePair)
{
    for (const QString &failing : {QString(".png"), QString(".json")}) {
        SCOPED_TRACE(failing.toStdString());
        QTemporaryDir scratch;
        // Not created beforehand, so the store makes the folder itself even in the run whose first
        // write fails.
        const QString target = QDir(scratch.path()).filePath("History");
        // Fails for one kind of file, recognised by the end of its path, and writes the other for
        // real. That way one half of the pair can already be on disk when the save has to give up
        // and clear it away.
        HistoryStore::Writer writer = [&](const QString &path, const QByteArray &bytes) -> Status<QString> {
            if (path.endsWith(failing))
                return unexpected(QString("No space left on device"));
            return writeFileAtomically(path, bytes);
        };
        HistoryStore store(target, {.writer = writer, .clock = {}});
        const auto saved = store.save(kPng, sampleRequest());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind, HistoryError::Kind::writeFile);
        // The writer's reason must reach the caller unchanged.
        EXPECT_EQ(saved.error().reason, "No space left on device");
        // The listing includes hidden names, so a staged file left behind would be seen as well.
        EXPECT_TRUE(entries(target).isEmpty()) << entries(target).join(", ").toStdString();
    }
}

TEST_F(HistoryStoreTest, SaveReportsAFolderThatCannotBeCreatedAndWritesNothing)
{
    writeFile(QDir(root.path()).filePath("blocker"), "a file where a folder should go");
    // The parent of this path is a plain file, so the folder cannot be made whatever rights the
    // user has.
    HistoryStore store(QDir(root.path()).filePath("blocker/History"));
    const auto saved = store.save(kPng, sampleRequest());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, HistoryError::Kind::createFolder);
    EXPECT_FALSE(saved.error().reason.isEmpty());
}

TEST_F(HistoryStoreTest, DeleteRemovesThePairAndAFileAlreadyGoneIsNoError)
{
    HistoryStore store(folder);
    const auto kept = store.save(kPng, sampleRequest("kept"));
    const auto removed = store.save(kPng, sampleRequest("removed"));
    ASSERT_TRUE(kept && removed);

    ASSERT_TRUE(store.remove(*removed));
    // The other record's pair must be untouched.
    EXPECT_EQ(entries(folder), QStringList({kept->id + ".json", kept->id + ".png"}));
    EXPECT_TRUE(store.remove(*removed)) << "deleting a record whose files are gone succeeds";

    // With only the image gone, the removal has to go on and take the record file as well.
    QFile::remove(QDir(folder).filePath(kept->imageFilename));
    EXPECT_TRUE(store.remove(*kept));
    EXPECT_TRUE(entries(folder).isEmpty());
}

TEST_F(HistoryStoreTest, DeleteNeverFollowsAnImageNameOutOfTheFolder)
{
    // The check means something only while this is the place that "../x.png" leads to from the
    // history folder. If the default folder moves, this path has to move with it.
    const QString outside = QDir(root.path()).filePath("support/Vellumark/x.png");
    writeFile(outside, kPng);
    Json record = recordJson(newUuidString(), "2026-03-01T10:00:00Z");
    record["imageFilename"] = "../x.png";
    writePair(folder, record, /*withImage=*/false);

    // Decoding does not judge the image name, so a record like this can reach remove, which has to
    // refuse to follow the name itself.
    auto decoded = generationRecordFromJson(record);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(HistoryStore(folder).remove(*decoded));
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(entries(folder).isEmpty()) << "the record file itself is still removed";
}

TEST_F(HistoryStoreTest, AFailedImageRemovalIsReportedAndKeepsTheRecordFile)
{
    HistoryStore store(folder);
    const auto saved = store.save(kPng, sampleRequest());
    ASSERT_TRUE(saved);
    // A non-empty folder standing under the image's name cannot be removed as a file.
    const QString imagePath = QDir(folder).filePath(saved->imageFilename);
    QFile::remove(imagePath);
    // Writing a file "inside" the image's path creates a folder of that name, so the path exists
    // but a plain file removal fails.
    writeFile(QDir(imagePath).filePath("inside"), "x");

    const auto result = store.remove(*saved);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HistoryError::Kind::removeFile);
    EXPECT_EQ(result.error().path, imagePath);
    EXPECT_FALSE(result.error().reason.isEmpty());
    // The record file must stay when its image could not be removed. Otherwise the image would be
    // left with no record to name it, and the deletion could not be tried again.
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(saved->id + ".json")));
}

TEST_F(HistoryStoreTest, SavesFromSeveralThreadsAllLand)
{
    HistoryStore store(folder);
    // Counted by the threads and read after they have joined; it is atomic because several saves
    // may fail at once.
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    // The thread number is captured by value, since the loop changes it while threads run. The
    // rest is captured by reference and outlives the joins below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                if (!store.save(kPng, sampleRequest(QString("prompt %1-%2").arg(t).arg(i))))
                    ++failures;
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    const auto loaded = store.loadRecords();
    ASSERT_TRUE(loaded);
    // Four threads with five saves each make 20 distinct prompts. Counting prompts and not just
    // records shows that no save overwrote or repeated another.
    std::set<QString> prompts;
    for (const auto &record : *loaded)
        prompts.insert(record.prompt);
    EXPECT_EQ(prompts.size(), 20u);
}

TEST_F(HistoryStoreTest, SpecialFilesNamedLikeRecordsAreSkippedWithoutBlocking)
{
    const QString good = newUuidString();
    writePair(folder, recordJson(good, "2026-03-01T10:00:00Z"));
    const QString dir = QDir(folder).absolutePath();
    // A FIFO blocks an ordinary open until a writer comes; /dev/zero never ends.
    ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(dir).filePath("A.json")).constData(), 0600), 0);
    // Following this link and reading to the end would never finish, so the loader has to look at
    // the kind of file or bound what it reads.
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(QDir(dir).filePath("B.json")).constData()), 0);
    ASSERT_TRUE(QDir(dir).mkdir("C.json"));
    // A regular record file over the cap, which would otherwise decode.
    const QString large = newUuidString();
    Json padded = recordJson(large, "2026-03-01T10:00:00Z");
    // The padding alone is as long as the cap, so the other members push the file over it. An
    // unknown member is otherwise ignored, which leaves the size as the reason for skipping.
    padded["padding"] = std::string(HistoryStore::maxRecordBytes, 'x');
    writePair(folder, padded);

    const auto loaded = HistoryStore(folder).loadRecords();
    ASSERT_TRUE(loaded) << message(loaded.error()).toStdString();
    EXPECT_EQ(idsOf(*loaded), QStringList({good}));
}

TEST_F(HistoryStoreTest, ARecordNamingAnythingButItsOwnFilesIsUnreadable)
{
    const QString victim = newUuidString();
    writePair(folder, recordJson(victim, "2026-03-01T10:00:00Z"));

    // Each would have removed the victim's files when deleted.
    Json namesRecord = recordJson(newUuidString(), "2026-03-01T10:00:01Z");
    namesRecord["imageFilename"] = (victim + ".json").toStdString();
    writePair(folder, namesRecord, /*withImage=*/false);
    Json namesImage = recordJson(newUuidString(), "2026-03-01T10:00:02Z");
    namesImage["imageFilename"] = (victim + ".png").toStdString();
    writePair(folder, namesImage, /*withImage=*/false);
    // A record file holding another id.
    const QString other = newUuidString();
    // The file name says one id and the contents another. Accepting it would list the victim
    // twice, and deleting the stray entry would hit the victim's files. Its own image is present,
    // so the mismatch alone must rule it out.
    writeFile(QDir(folder).filePath(other + ".json"),
              QByteArray::fromStdString(recordJson(victim, "2026-03-01T10:00:03Z").dump()));
    writeFile(QDir(folder).filePath(other + ".png"), kPng);
    // The own image in lower case is still the record's own.
    const QString lower = newUuidString();
    Json lowerCase = recordJson(lower, "2026-03-01T10:00:04Z");
    // The image is also written under the lower-case name, so the name has to be compared with the
    // id without regard to case but used as it stands to find the file.
    lowerCase["imageFilename"] = (lower.toLower() + ".png").toStdString();
    writePair(folder, lowerCase);

    HistoryStore store(folder);
    const auto loaded = store.loadRecords();
    ASSERT_TRUE(loaded);
    // Newest first: the lower-case record is from second 4, the victim from second 0.
    EXPECT_EQ(idsOf(*loaded), QStringList({lower, victim}));

    // Deleting a record that names the victim's image leaves the victim whole.
    const auto stray = generationRecordFromJson(namesImage);
    ASSERT_TRUE(stray);
    ASSERT_TRUE(store.remove(*stray));
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(victim + ".png")));
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(victim + ".json")));
}

// The states a save cut short can leave, and what the next load keeps of each.
TEST_F(HistoryStoreTest, LoadRemovesWhatAnInterruptedSaveLeftAndNeverARecordedImage)
{
    struct Row {
        const char *name;
        QStringList staged;   // file names (of the pair) present under their staged names
        QStringList placed;   // file names present under their own names
        QStringList expected; // what stays of both, in listing order
        bool listed;
    };
    const QString id = "50000000-0000-4000-8000-000000000000";
    const QString png = id + ".png", json = id + ".json";
    // A staged record file marks its save as unfinished. In the third row the image already has
    // its final name, yet both go, because the record never got there. Beside a complete pair the
    // staged file is only a leftover, and the pair stays. In the last row a temporary name carries
    // no such mark: it is cleared, but the image is left alone even though it has no record.
    const Row rows[] = {
        {"cut while writing the image", {png}, {}, {}, false},
        {"cut before any rename", {png, json}, {}, {}, false},
        {"cut between the renames", {json}, {png}, {}, false},
        {"a staged record beside a complete pair", {json}, {png, json}, {json, png}, true},
        {"a writer's temporary file of a staged record", {json + ".a1B2c3"}, {png}, {png}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir scratch;
        const QString dir = scratch.path();
        // The staged record is complete and valid, so the rows show that an unfinished save is
        // dropped and not completed by the load.
        const QByteArray record = QByteArray::fromStdString(recordJson(id, "2026-03-01T10:00:00Z").dump());
        for (const QString &name : row.staged)
            writeFile(QDir(dir).filePath(HistoryStore::stagedName(name)),
                      name.endsWith(".png") ? kPng : record);
        for (const QString &name : row.placed)
            writeFile(QDir(dir).filePath(name), name.endsWith(".png") ? kPng : record);

        const auto loaded = HistoryStore(dir).loadRecords();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->size(), row.listed ? 1u : 0u);
        EXPECT_EQ(entries(dir), row.expected);
    }
}

// Kills a child process at arbitrary points of its saves, again and again: after the next
// load every image in the folder has its record and no staged file is left. The child reports
// each save it completes; a kill comes after none, one or two of them, at a random moment of a
// save's length, so some saves complete however slow the machine is.
TEST_F(HistoryStoreTest, SavesKilledAtAnyPointLeaveNoImageWithoutItsRecord)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    // The fixed seed gives the same draws in every run, although the point of the save at which a
    // kill lands still depends on the machine.
    std::mt19937 random(29);
    for (int round = 0; round < 200; ++round) {
        // The child writes to the pipe and the parent reads from it. Each side closes the end it
        // does not use.
        int reports[2];
        ASSERT_EQ(::pipe(reports), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must never leave this block, or a second copy of the test program would run
        // on. It saves in an endless loop until it is killed.
        if (child == 0) {
            ::close(reports[0]);
            // The byte sent after this line tells the parent that the store is ready, so the time
            // the fork takes does not count as part of a save.
            HistoryStore store(folder);
            (void)::write(reports[1], "r", 1);
            for (;;) {
                (void)store.save(kPng, sampleRequest());
                (void)::write(reports[1], "s", 1);
            }
        }
        ::close(reports[1]);
        const int saves = std::uniform_int_distribution<int>(0, 2)(random);
        char byte = 0;
        // Reads one byte more than the number of saves, because the first is the ready signal: for
        // two saves it takes "r", "s", "s". The parent has closed its own writing end, so a child
        // that dies early makes the read return 0 instead of blocking.
        for (int report = 0; report <= saves; ++report)
            ASSERT_EQ(::read(reports[0], &byte, 1), 1);
        // A save takes a few milliseconds.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 6000)(random)));
        ::kill(child, SIGKILL);
        ::close(reports[0]);
        int status = 0;
        // Waiting collects the dead child and makes sure it has stopped writing before the next
        // round or the final load begins.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }

    // One load has to clear up after all 200 rounds, since the children only save and never load.
    const auto loaded = HistoryStore(folder).loadRecords();
    ASSERT_TRUE(loaded);
    std::set<QString> recorded;
    for (const auto &record : *loaded)
        recorded.insert(record.imageFilename);
    for (const QString &name : entries(folder)) {
        // Staged names start with a dot, and no such file may outlast the load.
        EXPECT_FALSE(name.startsWith('.')) << name.toStdString();
        if (name.endsWith(".png")) {
            // Only this direction is checked by name: an image on disk must belong to a listed
            // record. The reverse holds through loading, which skips a record whose image is
            // missing.
            EXPECT_TRUE(recorded.count(name)) << name.toStdString() << " has no record";
        }
    }
    // With an empty folder the loop above would check nothing and still pass. The rounds that wait
    // for a reported save make sure there is something to list.
    EXPECT_FALSE(loaded->empty());
}

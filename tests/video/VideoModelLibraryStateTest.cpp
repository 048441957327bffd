/*
 * Exercises the state a VideoModelLibrary reports: its folder, which models count as installed,
 * the engines found, free space, the stored token and the render records. Each test makes its own
 * LibraryRig, usually prepares files or settings first, and calls open(), which builds a library
 * that scans them. Later changes on disk show through refresh(), through another open(), or at
 * once where the library looks when asked. Every open() destroys the previous library, so an
 * earlier reference must not be used afterwards; such tests go on with rig.library or a new
 * reference. Token saves and deletions finish in the background, so their results are read only
 * after settle() or a wait that runs the event loop.
 */
#include "VideoLibraryRig.h"
#include "tests/support/Waiting.h"

#include <QSignalSpy>

#include <sys/stat.h>

using namespace vm;
using namespace vm::test;

namespace {

// The one model here that can also count as installed through the LTX paths file, without a
// receipt in the library folder.
const QString defaultID = QStringLiteral("fennick/ltx-2.3-mlx-q4");
// Without a stored token this model reports that authorization is required instead of plain "not
// installed".
const QString gatedID = QStringLiteral("fennick/ltx-2.5-mlx-q4");
const QString mlxGenID = QStringLiteral("Corvanta/wan2.2-ti2v-5b-diffusers-8bit");
const QString cogID = QStringLiteral("zai-org/CogVideoX-2b");

using Kind = VideoModelAvailability::Kind;

} // namespace

// Nothing is prepared before open(), so the folder found afterwards was made by the library's own
// start.
TEST(VideoModelLibraryState, StartsInTheDefaultFolderAndCreatesIt)
{
    LibraryRig rig;
    VideoModelLibrary &library = rig.open();

    ASSERT_TRUE(library.rootURL().has_value());
    EXPECT_EQ(library.rootURL()->toLocalFile(), rig.paths.home + "/AI/Video Models");
    EXPECT_TRUE(QFileInfo(rig.libraryFolder()).isDir());
    EXPECT_EQ(library.operation(), LibraryOperationState::idle());
    EXPECT_TRUE(library.downloadedIDs().empty());
    EXPECT_FALSE(library.tokenStored());
    // The rig offers 2000 << 30 bytes, so exactly 2000.0 shows that a GB here is 2^30 bytes.
    EXPECT_DOUBLE_EQ(library.availableSpaceGB(), 2000.0);
}

// The order checked is: unreachable library folder, valid receipt, existing model folder, missing
// token for a gated model, and last "not installed".
TEST(VideoModelLibraryState, AvailabilityTakesTheFirstCaseThatApplies)
{
    LibraryRig rig;
    const VideoModel &installed = catalogueModel(defaultID);
    const VideoModel &partial = catalogueModel(mlxGenID);
    const VideoModel &gated = catalogueModel(gatedID);
    const VideoModel &absent = catalogueModel(cogID);
    // Only the receipt is written, no weight files: the receipt alone decides that a model is
    // installed.
    rig.installWeights(installed);
    // An empty folder without a receipt is already enough for a partial download.
    QDir().mkpath(rig.modelFolder(partial));

    VideoModelLibrary &library = rig.open();
    struct Case {
        const VideoModel *model;
        Kind withoutToken;
        Kind withToken;
    };
    // Only the gated row differs between its two columns; a token must not change the answer for
    // the other three.
    const Case cases[] = {
        {&installed, Kind::installed, Kind::installed},
        {&partial, Kind::partialDownload, Kind::partialDownload},
        {&gated, Kind::gatedAuthorizationRequired, Kind::notInstalled},
        {&absent, Kind::notInstalled, Kind::notInstalled},
    };
    for (const Case &test : cases)
        EXPECT_EQ(library.availability(*test.model).kind, test.withoutToken) << test.model->id.toStdString();

    library.saveToken(QStringLiteral("hf_token"));
    // The save runs on a background pool and its result arrives through the event loop, so
    // tokenStored() may still be false without this.
    LibraryRig::settle();
    ASSERT_TRUE(library.tokenStored());
    for (const Case &test : cases)
        EXPECT_EQ(library.availability(*test.model).kind, test.withToken) << test.model->id.toStdString();

    // A gated model's started folder is a partial download whatever the token.
    QDir().mkpath(rig.modelFolder(gated));
    // No refresh() comes between making the folder and this check, so availability has to look at
    // the disk when it is called.
    EXPECT_EQ(library.availability(gated).kind, Kind::partialDownload);

    // A library folder that cannot be reached hides everything, installed weights included.
    ASSERT_TRUE(QDir(rig.libraryFolder()).removeRecursively());
    // The downloaded set was not rescanned after the removal, so the folder check has to come
    // before the receipt's answer for the first row.
    for (const Case &test : cases)
        EXPECT_EQ(library.availability(*test.model).kind, Kind::volumeOffline)
            << test.model->id.toStdString();
}

// A receipt counts only if it can be decoded, names this model and carries its pinned revision.
// Any other content leaves a partial download, since the model's folder exists in every case.
TEST(VideoModelLibraryState, OnlyAReceiptOfThisModelAtItsPinnedRevisionCounts)
{
    LibraryRig rig;
    const VideoModel &model = catalogueModel(mlxGenID);
    struct Case {
        const char *what;
        QByteArray receipt;
        bool installed;
    };
    // The second and third rows each change one field of the matching receipt, so a failure points
    // to the comparison that went wrong. An empty date, as in the first row, does not matter.
    const Case cases[] = {
        {"matching", encodeReceipt({model.id, model.pinnedRevision(), {}}), true},
        {"older revision", encodeReceipt({model.id, QString(40, QLatin1Char('0')), {}}), false},
        {"another model", encodeReceipt({cogID, model.pinnedRevision(), {}}), false},
        {"not JSON", "not json", false},
        {"missing date", R"({"modelID":"x","revision":"y"})", false},
    };
    for (const Case &test : cases) {
        writeFile(QDir(rig.modelFolder(model)).filePath(".installed.json"), test.receipt);
        // Receipts are scanned at start, so each case needs a new library; the one from the
        // previous round is destroyed here.
        VideoModelLibrary &library = rig.open();
        EXPECT_EQ(library.downloadedIDs().contains(model.id), test.installed) << test.what;
        EXPECT_EQ(library.availability(model).kind, test.installed ? Kind::installed : Kind::partialDownload)
            << test.what;
        EXPECT_EQ(library.modelURL(model).has_value(), test.installed) << test.what;
        // The other cases have no URL, and dereferencing the empty optional would be undefined.
        if (test.installed) {
            EXPECT_EQ(library.modelURL(model)->toLocalFile(), rig.modelFolder(model));
        }
    }
}

// The library reads receipts and the paths file while it starts, on the GUI thread: a FIFO
// without a writer must not hang it, a device link must not flood it.
TEST(VideoModelLibraryState, SpecialFilesAsReceiptsOrPathsFileAreRefusedWithoutBlocking)
{
    LibraryRig rig;
    const VideoModel &model = catalogueModel(mlxGenID);
    const QString receipt = QDir(rig.modelFolder(model)).filePath(".installed.json");
    ASSERT_TRUE(QDir().mkpath(rig.modelFolder(model)));
    // Mode 0600 lets the owner read the FIFO, so a refusal comes from the kind of file and not
    // from its permissions.
    ASSERT_EQ(::mkfifo(QFile::encodeName(receipt).constData(), 0600), 0);
    const QString pathsFile = rig.locations.ltxPathsFile();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(pathsFile).absolutePath()));
    // Reading /dev/zero never reaches an end, so a plain "read all" of the paths file would grow
    // without limit.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), pathsFile));

    VideoModelLibrary &library = rig.open();
    EXPECT_FALSE(library.modelURL(model));
    // The default model is asked about because its URL is the one that could come from the paths
    // file.
    EXPECT_FALSE(library.modelURL(catalogueModel(defaultID)));
    EXPECT_FALSE(library.downloadedIDs().contains(model.id));
    // The refused receipt is treated like an invalid one: the folder is there, so the download
    // counts as partial.
    EXPECT_EQ(library.availability(model).kind, Kind::partialDownload);

    // Swaps the two dangers for the receipt: first a read that would wait, now one that would not
    // end. The open() below destroys the library that the reference above points to.
    ASSERT_TRUE(QFile::remove(receipt));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), receipt));
    EXPECT_FALSE(rig.open().modelURL(model));
}

// The paths file must be a JSON object whose values are all strings, and its "model" entry must
// name an existing folder. The default model then counts as installed, and its URL is that folder
// and not one in the library.
TEST(VideoModelLibraryState, TheDefaultModelMayComeFromTheLtxInstallation)
{
    LibraryRig rig;
    const QString weights = rig.root.filePath("ltx-weights");
    QDir().mkpath(weights);
    const QString pathsFile = rig.locations.ltxPathsFile();
    struct Case {
        const char *what;
        QByteArray file;
        bool installed;
    };
    // In the third row "model" is good, but the number in "steps" makes the whole file unusable.
    // In the first row the "gemma" path does not exist, which does no harm to the model.
    const Case cases[] = {
        {"existing folder", R"({"model":")" + weights.toUtf8() + R"(","gemma":"/nowhere"})", true},
        {"missing folder", R"({"model":"/no/such/folder"})", false},
        {"non-string value", R"({"model":")" + weights.toUtf8() + R"(","steps":8})", false},
        {"not an object", R"([")" + weights.toUtf8() + R"("])", false},
    };
    for (const Case &test : cases) {
        writeFile(pathsFile, test.file);
        VideoModelLibrary &library = rig.open();
        EXPECT_EQ(library.downloadedIDs().contains(defaultID), test.installed) << test.what;
        EXPECT_EQ(library.modelURL(catalogueModel(defaultID)),
                  test.installed ? std::optional<QUrl>(QUrl::fromLocalFile(weights)) : std::nullopt)
            << test.what;
        // Only the default model may use the installation's weights.
        EXPECT_FALSE(library.downloadedIDs().contains(QStringLiteral("fennick/ltx-2.3-mlx-q8")));
    }
    // The library folder's reachability still comes first.
    QDir(rig.libraryFolder()).removeRecursively();
    writeFile(pathsFile, R"({"model":")" + weights.toUtf8() + R"("})");
    // A start with no saved folder would create the default one again. Saving its path makes the
    // library treat it as a chosen folder, which stays missing.
    rig.settings.setValue(VideoModelLibrary::bookmarkKey, rig.libraryFolder().toUtf8());
    // The paths file is valid and its weights exist, so without the folder check coming first this
    // would be "installed".
    EXPECT_EQ(rig.open().availability(catalogueModel(defaultID)).kind, Kind::volumeOffline);
}

// A saved absolute path stays the root even if nothing is there; the models are then offline, and
// neither that folder nor the default one is created.
TEST(VideoModelLibraryState, TheSavedFolderIsKeptWhileItsDriveIsAway)
{
    LibraryRig rig;
    const QString drive = rig.root.filePath("drive/Models");
    // The saved value is the plain path in UTF-8. The folder is never made, which plays the part
    // of an unplugged drive.
    rig.settings.setValue(VideoModelLibrary::bookmarkKey, drive.toUtf8());

    VideoModelLibrary &library = rig.open();
    EXPECT_EQ(library.rootURL()->toLocalFile(), drive);
    EXPECT_FALSE(QFileInfo::exists(drive));
    EXPECT_EQ(library.availability(catalogueModel(cogID)).kind, Kind::volumeOffline);
    EXPECT_FALSE(QFileInfo::exists(rig.libraryFolder())) << "no silent switch to the default folder";

    // Unusable saved data falls back to the default folder.
    rig.settings.setValue(VideoModelLibrary::bookmarkKey, QByteArray("relative/path"));
    // A relative path names no fixed place, so it is dropped and not treated as a drive that is
    // away.
    EXPECT_EQ(rig.open().rootURL()->toLocalFile(), rig.libraryFolder());
}

TEST(VideoModelLibraryState, ChoosingAFolderRemembersItAndRescans)
{
    LibraryRig rig;
    VideoModelLibrary &library = rig.open();
    const QString chosen = rig.root.filePath("elsewhere/Models");
    const VideoModel &model = catalogueModel(cogID);
    // The receipt is in place before the folder is chosen, so finding the model afterwards proves
    // that choosing rescans without a refresh() call.
    writeFile(QDir(chosen).filePath(modelFolderName(model.id) + "/.installed.json"),
              encodeReceipt({model.id, model.pinnedRevision(), {}}));

    library.chooseLibraryFolder(QString());
    EXPECT_EQ(library.rootURL()->toLocalFile(), rig.libraryFolder()) << "a cancelled chooser changes nothing";

    // The spy starts after the cancelled choice, so the single change it counts belongs to the
    // real one.
    QSignalSpy rootChanges(&library, &VideoModelLibrary::rootURLChanged);
    library.chooseLibraryFolder(chosen);
    EXPECT_EQ(rootChanges.count(), 1);
    EXPECT_EQ(library.rootURL()->toLocalFile(), chosen);
    EXPECT_TRUE(library.downloadedIDs().contains(model.id));
    EXPECT_EQ(rig.open().rootURL()->toLocalFile(), chosen) << "remembered for the next start";

    // A folder that cannot be made fails the operation with a sentence.
    writeFile(rig.root.filePath("plain-file"), "x");
    // The open() above replaced the library, so the call goes through the rig's pointer.
    // "plain-file" is a regular file, and no folder can be made beneath it.
    rig.library->chooseLibraryFolder(rig.root.filePath("plain-file/Models"));
    EXPECT_EQ(rig.library->operation().kind, LibraryOperationState::Kind::failed);
    EXPECT_TRUE(rig.library->operation().message.contains("could not be created"));
}

// Each engine is known by its files: Lance and Diffusers need an interpreter and a runner script,
// mlxGen needs only its program. The results are kept between scans, so files added later count
// after refresh().
TEST(VideoModelLibraryState, RefreshFindsEnginesAndTheHubClient)
{
    LibraryRig rig;
    for (VideoRuntime runtime : {VideoRuntime::lanceMLX, VideoRuntime::diffusersMPS})
        makeExecutable(QDir(rig.locations.runtimeDirectory(runtime)).filePath("bin/python"));
    writeFile(QDir(rig.locations.runtimeDirectory(VideoRuntime::lanceMLX)).filePath("lance_runner.py"), "");
    makeExecutable(QDir(rig.locations.runtimeDirectory(VideoRuntime::mlxGen)).filePath("bin/mlxgen"));

    VideoModelLibrary &library = rig.open();
    // Diffusers has its interpreter but not its runner script.
    EXPECT_EQ(library.installedRuntimes(), (std::set{VideoRuntime::lanceMLX, VideoRuntime::mlxGen}));
    EXPECT_FALSE(library.hfInstalled());

    writeFile(QDir(rig.locations.runtimeDirectory(VideoRuntime::diffusersMPS)).filePath("video_runner.py"),
              "");
    rig.installHubClient();
    library.refresh();
    EXPECT_TRUE(library.hfInstalled());
    // Lance, mlxGen and now Diffusers, whose script has just been added.
    EXPECT_EQ(library.installedRuntimes().size(), 3u);
    EXPECT_FALSE(library.enginesInstalled()) << "the user's LTX-2 MLX installation is missing";

    rig.installLtx();
    library.refresh();
    // enginesInstalled() needs the LTX program as well as the three others; it was false with
    // those three alone.
    EXPECT_TRUE(library.enginesInstalled());
}

TEST(VideoModelLibraryState, ChangesAreAnnouncedOnlyWhenValuesChange)
{
    LibraryRig rig;
    VideoModelLibrary &library = rig.open();
    // Takes the signals from the meta-object, so a signal added to the library later is covered
    // too. Starting at methodOffset() leaves out those inherited from its base class.
    const QList<QMetaMethod> signalsOfLibrary = [&] {
        QList<QMetaMethod> list;
        const QMetaObject *meta = library.metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                list << meta->method(i);
        return list;
    }();
    // A QSignalSpy is a QObject and can be neither copied nor moved, so the vector holds pointers.
    // Spy i belongs to signal i, which the failure message below relies on.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (const QMetaMethod &signal : signalsOfLibrary)
        spies.push_back(std::make_unique<QSignalSpy>(&library, signal));

    // All three calls work out the state again, but nothing has changed since open(), so no signal
    // may fire.
    library.refresh();
    library.cancel();
    library.restoreBookmark();
    for (size_t i = 0; i < spies.size(); ++i)
        EXPECT_EQ(spies[i]->count(), 0) << signalsOfLibrary[int(i)].name().toStdString();

    QSignalSpy space(&library, &VideoModelLibrary::availableSpaceGBChanged);
    // The library's free-space function reads this member on each call, so the new value arrives
    // without reopening.
    rig.freeBytes = qint64(10) << 30;
    library.refresh();
    library.refresh();
    // The first refresh goes from 2000 to 10 and announces it; the second finds 10 again and stays
    // silent.
    EXPECT_EQ(space.count(), 1);
    EXPECT_DOUBLE_EQ(library.availableSpaceGB(), 10.0);

    rig.freeBytes.reset(); // unreadable free space counts as none
    library.refresh();
    EXPECT_DOUBLE_EQ(library.availableSpaceGB(), 0.0);
}

TEST(VideoModelLibraryState, DownloadedSizeLeavesOutTheHubCache)
{
    LibraryRig rig;
    const VideoModel &model = catalogueModel(cogID);
    const QString folder = rig.modelFolder(model);
    // 3 MiB that must not count: with nothing else in the folder, the size has to be exactly zero.
    writeFile(folder + "/.cache/huggingface/download/blob", QByteArray(3 << 20, 'c'));
    VideoModelLibrary &library = rig.open();
    EXPECT_DOUBLE_EQ(library.downloadedGB(model), 0.0);

    writeFile(folder + "/transformer/model.safetensors", QByteArray(1 << 20, 'w'));
    writeFile(folder + "/.gitattributes", QByteArray(1 << 20, 'g'));
    // 1 MiB of weights and 1 MiB of .gitattributes make 2 MiB, which is 2/1024 GB. So the cache
    // folder is left out, but not every name that begins with a dot.
    EXPECT_DOUBLE_EQ(library.downloadedGB(model), 2.0 / 1024);
    EXPECT_DOUBLE_EQ(library.downloadedGB(catalogueModel(mlxGenID)), 0.0) << "no folder";
}

TEST(VideoModelLibraryState, CancelWithNothingRunningRescansAndSetsIdle)
{
    LibraryRig rig;
    VideoModelLibrary &library = rig.open();
    rig.freeBytes = 0; // the space check fails the download at once
    // The failure is there as soon as the call returns, so no wait is needed before checking it.
    library.download(catalogueModel(cogID));
    ASSERT_EQ(library.operation().kind, LibraryOperationState::Kind::failed);

    rig.freeBytes = qint64(300) << 30;
    // With no task to stop, cancel() clears the failed state and rescans, which is why the new 300
    // GB show without refresh().
    library.cancel();
    EXPECT_EQ(library.operation(), LibraryOperationState::idle());
    EXPECT_DOUBLE_EQ(library.availableSpaceGB(), 300.0);
}

TEST(VideoModelLibraryState, DeletingWeightsRemovesTheFolderButKeepsTheRenderRecord)
{
    LibraryRig rig;
    const VideoModel &model = catalogueModel(cogID);
    rig.installWeights(model);
    writeFile(rig.modelFolder(model) + "/transformer/model.safetensors", "w");
    VideoModelLibrary &library = rig.open();
    // The record goes into the settings and not into the model's folder, so it can outlive the
    // weights.
    library.recordVerification(model);
    ASSERT_TRUE(library.downloadedIDs().contains(model.id));

    // Deletes and waits while the event loop runs. It is used for the second deletion below; the
    // first is written out to look at the state while the removal is pending.
    const auto deleted = [&] {
        QFuture<Status<LibraryError>> removal = library.deleteModel(model);
        EXPECT_TRUE(QTest::qWaitFor([&] { return removal.isFinished(); }, kHangMilliseconds));
        return removal.result();
    };
    QFuture<Status<LibraryError>> removal = library.deleteModel(model);
    EXPECT_TRUE(library.downloadedIDs().contains(model.id)) << "the GUI thread never waits for the removal";
    // The request is dropped without an error: the operation stays idle and does not turn to
    // failed.
    library.download(model);
    EXPECT_EQ(library.operation(), LibraryOperationState::idle())
        << "no download into a folder being removed";
    ASSERT_TRUE(QTest::qWaitFor([&] { return removal.isFinished(); }, kHangMilliseconds));
    ASSERT_TRUE(removal.result());
    EXPECT_FALSE(QFileInfo::exists(rig.modelFolder(model)));
    // No refresh() is called, so the end of the removal has to update the downloaded set by
    // itself.
    EXPECT_FALSE(library.downloadedIDs().contains(model.id));
    EXPECT_EQ(library.availability(model).kind, Kind::notInstalled);
    EXPECT_TRUE(library.verificationState(model).is<VideoVerificationState::RenderVerified>());
    EXPECT_TRUE(deleted()) << "nothing left to delete is no error";
}

// A link planted as a model's folder is removed alone; the folder it leads to keeps its files.
TEST(VideoModelLibraryState, DeletingALinkedModelFolderRemovesOnlyTheLink)
{
    LibraryRig rig;
    const VideoModel &model = catalogueModel(cogID);
    const QString elsewhere = rig.root.filePath("elsewhere");
    writeFile(elsewhere + "/keep.txt", "the user's own file");
    // The library has not been opened yet, so the parent folder must be made before a link can be
    // placed in it.
    ASSERT_TRUE(QDir().mkpath(rig.libraryFolder()));
    ASSERT_TRUE(QFile::link(elsewhere, rig.modelFolder(model)));
    VideoModelLibrary &library = rig.open();

    QFuture<Status<LibraryError>> removal = library.deleteModel(model);
    ASSERT_TRUE(QTest::qWaitFor([&] { return removal.isFinished(); }, kHangMilliseconds));
    ASSERT_TRUE(removal.result());
    // Checked apart from exists(), which follows links and would also say no for a link left
    // behind with its target gone.
    EXPECT_FALSE(QFileInfo(rig.modelFolder(model)).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(rig.modelFolder(model)));
    EXPECT_EQ(readFile(elsewhere + "/keep.txt"), "the user's own file");
}

TEST(VideoModelLibraryToken, SavingTrimsRemovesAndKeepsTheOldTokenOnFailure)
{
    LibraryRig rig;
    // Stored before open(), which waits for the token read at start-up, so the next check needs no
    // wait of its own.
    ASSERT_TRUE(rig.secrets->set(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount, "hf_old"));
    VideoModelLibrary &library = rig.open();
    EXPECT_TRUE(library.tokenStored()) << "read at start-up";

    // The outer optional says whether the callback has run, the inner one whether saving failed.
    // An inner nullopt is success.
    std::optional<std::optional<LibraryError>> outcome;
    library.saveToken(QStringLiteral("  hf_new\n")).then(&library, [&](std::optional<LibraryError> e) {
        outcome = e;
    });
    // The callback is bound to the library and runs on its thread, so the wait has to process
    // events; blocking here would keep it from arriving.
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, kHangMilliseconds));
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_EQ(rig.secrets->get(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount)->value(),
              "hf_new");

    // Only one call fails, so it is used up by the save, and the keyring can be read again below.
    rig.secrets->failNextCalls({SecretStoreError::Kind::unavailable, "no secret service"}, 1);
    // Without this reset the next wait would end at once with the first save's outcome.
    outcome.reset();
    library.saveToken(QStringLiteral("hf_newer")).then(&library, [&](std::optional<LibraryError> e) {
        outcome = e;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, kHangMilliseconds));
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(description(**outcome),
              "Could not save the Hugging Face token in the keyring: no keyring service is running (GNOME "
              "Keyring or KWallet). The token is kept until you quit.");
    // The keyring keeps the last token that was saved, while the newer one lives only in the
    // library's memory, as the checks below show.
    EXPECT_EQ(rig.secrets->get(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount)->value(),
              "hf_new");
    EXPECT_TRUE(library.tokenStored());
    EXPECT_TRUE(library.tokenKeptForSession());
    EXPECT_EQ(library.readToken(), "hf_newer") << "downloads go on with the token given";

    // Trimming leaves nothing, and saving an empty token means removing it, from the keyring as
    // well as from memory.
    library.saveToken(QStringLiteral(" \t\n "));
    LibraryRig::settle();
    EXPECT_FALSE(library.tokenStored());
    EXPECT_FALSE(library.tokenKeptForSession()) << "removing forgets the session's token too";
    EXPECT_EQ(library.readToken(), std::nullopt);
    EXPECT_EQ(rig.secrets->itemCount(), 0);
    EXPECT_TRUE(rig.settings.keys().filter("hf_").isEmpty());
}

// A readable record decides first: render-verified at the pinned revision, stale at another.
// Without one, an installed engine gives engine-verified, and otherwise the model is untested.
TEST(VideoModelLibraryVerification, StateComesFromTheRecordThenTheEngine)
{
    LibraryRig rig;
    const VideoModel &model = catalogueModel(defaultID);
    const QString key = VideoModelLibrary::verificationKeyPrefix + model.id;
    VideoModelLibrary &library = rig.open();
    EXPECT_EQ(library.verificationState(model), VideoVerificationState::untested());

    rig.installLtx();
    library.refresh();
    EXPECT_EQ(library.verificationState(model), VideoVerificationState::engineVerified());

    // A record that cannot be decoded counts as none, so the state falls back to what the engine
    // gives.
    rig.settings.setValue(key, QByteArray("{corrupt"));
    EXPECT_EQ(library.verificationState(model), VideoVerificationState::engineVerified());

    library.recordVerification(model);
    const auto record = decodeVerificationRecord(rig.settings.value(key).toByteArray());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->profile, "576x320-145") << "always the model's defaults";
    EXPECT_EQ(record->engineVersion, "ltx-mlx-local");
    EXPECT_EQ(record->modelRevision, model.pinnedRevision());
    EXPECT_EQ(library.verificationState(model), VideoVerificationState::renderVerified(*record));

    VideoVerificationRecord older = *record;
    // Only the revision differs from the valid record, so it alone makes the result stale, even
    // with the engine installed.
    older.modelRevision = QString(40, QLatin1Char('a'));
    rig.settings.setValue(key, QByteArray::fromStdString(encodeVerificationRecord(older)));
    EXPECT_EQ(rig.open().verificationState(model), VideoVerificationState::stale(older));

    const VideoModel &lance = catalogueModel(QStringLiteral("mlx-community/Lance-3B-Video-bf16"));
    // The last open() replaced the library, so the rig's pointer is used. The engine version
    // follows the model's runtime, and the record is accepted although this rig has no Lance
    // engine.
    rig.library->recordVerification(lance);
    EXPECT_EQ(rig.library->verificationState(lance)
                  .as<VideoVerificationState::RenderVerified>()
                  ->record.engineVersion,
              "lance-mlx-managed");
}

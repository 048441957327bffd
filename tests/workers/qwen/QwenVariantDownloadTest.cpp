/*
 * Runs the image library through downloads, cancels, failures and deletes against a scripted
 * fetch. A test places files on disk, tells the script which commits to hand out, which file to
 * hold or which fetch to fail, then starts work on the library and waits until it ends. The
 * outcome is read from three places that must agree: the library's state, the script's list of
 * requested files, and the receipt and weights on disk. Variants share files, so what one download
 * or delete may touch depends on what else is installed.
 */
#include "QwenLibraryTestSupport.h"
#include "tests/support/Waiting.h"
#include "workers/qwen/QwenFileDownloader.h"

using namespace vm;
using namespace vm::test;

namespace {

using Kind = QwenDownloadState::Kind;

} // namespace

TEST_F(LibraryFixture, DownloadFetchesTheMissingFilesReportsProgressAndWritesTheReceipt)
{
    const auto library = makeLibrary();
    std::vector<QwenDownloadState> seen;
    // The slot takes nothing from the signal and reads the state back at once, so `seen` holds
    // q4K's states in the order they were announced. The loop at the end depends on that order.
    QObject::connect(library.get(), &QwenImageLibrary::variantStatesChanged,
                     [&] { seen.push_back(library->state(QwenImageVariant::q4K)); });
    // Two of the three files get a commit and the autoencoder gets none, which is why the receipt
    // below lists three files but two commits.
    script->commits[QStringLiteral("qwen_image_2.1-Q4_K.gguf")] = QStringLiteral("c-transformer");
    script->commits[QStringLiteral("Qwen3VL-8B-Instruct-Q4_K_M.gguf")] = QStringLiteral("c-encoder");

    library->download(QwenImageVariant::q4K);
    EXPECT_TRUE(library->isDownloading());
    // Read before the test waits, so this is the state that download() sets itself: the first file
    // is named, nothing is written, and the total already covers the whole set, 4,197,494,816 +
    // 5,027,784,800 + 675,509,688 = 9,900,789,304.
    EXPECT_EQ(
        library->state(QwenImageVariant::q4K),
        QwenDownloadState::downloading(0, QStringLiteral("qwen_image_2.1-Q4_K.gguf"), 0, 9'900'789'304));
    ASSERT_TRUE(waitForDownload(*library));

    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::installed());
    EXPECT_EQ(script->requestedFiles(),
              (std::vector<QString>{"qwen_image_2.1-Q4_K.gguf", "Qwen3VL-8B-Instruct-Q4_K_M.gguf",
                                    "qwen_image_2.1_vae_bf16.safetensors"}));
    const QwenInstallReceipt receipt = receiptAt(library->receiptPath(QwenImageVariant::q4K));
    EXPECT_EQ(receipt.variant, QStringLiteral("q4K"));
    EXPECT_EQ(receipt.files.size(), 3u);
    EXPECT_EQ(receipt.files.at(QStringLiteral("qwen_image_2.1-Q4_K.gguf")), 4'197'494'816);
    // Commits are keyed by repository, while the sizes above are keyed by local file name.
    EXPECT_EQ(receipt.commits, (std::map<QString, QString>{{"ollowin/Qwen-Image-2.1-GGUF", "c-transformer"},
                                                           {"Qwen/Qwen3-VL-8B-Instruct-GGUF", "c-encoder"}}));
    EXPECT_FALSE(receipt.checksums);

    // Progress rose through the files, named each file and never went past the total.
    double last = -1;
    QStringList files;
    // Starting from -1 lets the first fraction, 0, pass. It also guards against an empty record:
    // with no downloading state seen, `last` would stay -1 and the check for 1.0 after the loop
    // would fail.
    for (const QwenDownloadState &state : seen) {
        if (!state.is(Kind::downloading))
            continue;
        EXPECT_GE(state.fraction, last);
        EXPECT_LE(state.bytesWritten, state.totalBytes);
        last = state.fraction;
        // A name is added when it differs from the one before it. A file that came up again after
        // another had started would therefore appear twice and fail the comparison below.
        if (files.isEmpty() || files.back() != state.currentFile)
            files << state.currentFile;
    }
    EXPECT_EQ(last, 1.0);
    EXPECT_EQ(files, (QStringList{"qwen_image_2.1-Q4_K.gguf", "Qwen3VL-8B-Instruct-Q4_K_M.gguf",
                                  "qwen_image_2.1_vae_bf16.safetensors"}));
}

TEST_F(LibraryFixture, ASecondVariantFetchesOnlyItsOwnTransformerAndKeepsOtherCommits)
{
    const auto library = makeLibrary();
    script->commits[QStringLiteral("qwen_image_2.1-Q6_K.gguf")] = QStringLiteral("old");
    script->commits[QStringLiteral("Qwen3VL-8B-Instruct-Q4_K_M.gguf")] = QStringLiteral("encoder-1");
    library->download(QwenImageVariant::q6K);
    ASSERT_TRUE(waitForDownload(*library));
    ASSERT_EQ(library->state(QwenImageVariant::q6K), QwenDownloadState::installed());

    // The transformer is fetched again with a newer commit; the encoder's commit stays.
    QFile::remove(local(catalogue.transformerFile(QwenImageVariant::q6K)));
    // The transformer was removed without the library's help, so the library has to rescan before
    // the next download.
    library->refresh();
    // The script keeps adding to this list; without the reset, the three names of the first
    // download would still be in it.
    script->requested.clear();
    script->commits[QStringLiteral("qwen_image_2.1-Q6_K.gguf")] = QStringLiteral("new");
    library->download(QwenImageVariant::q6K);
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_EQ(script->requestedFiles(), std::vector<QString>{"qwen_image_2.1-Q6_K.gguf"});
    const QwenInstallReceipt receipt = receiptAt(library->receiptPath(QwenImageVariant::q6K));
    // The encoder is not fetched in this run, so "encoder-1" has to be carried over from the
    // earlier receipt. A receipt built just from the latest fetches would lose it.
    EXPECT_EQ(receipt.commits, (std::map<QString, QString>{{"ollowin/Qwen-Image-2.1-GGUF", "new"},
                                                           {"Qwen/Qwen3-VL-8B-Instruct-GGUF", "encoder-1"}}));
    // One file was fetched but three are recorded: the receipt describes the whole variant, not
    // the last run.
    EXPECT_EQ(receipt.files.size(), 3u);

    // q4K after q6K: only the Q4_K transformer is fetched.
    script->requested.clear();
    library->download(QwenImageVariant::q4K);
    ASSERT_TRUE(waitForDownload(*library));
    // The encoder and autoencoder that q6K brought in are the same files on disk that q4K needs.
    EXPECT_EQ(script->requestedFiles(), std::vector<QString>{"qwen_image_2.1-Q4_K.gguf"});
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::installed());
}

TEST_F(LibraryFixture, CompleteFilesWithoutAReceiptBecomeInstalledWithoutAFetch)
{
    placeVariant(QwenImageVariant::q8_0);
    const auto library = makeLibrary();
    library->download(QwenImageVariant::q8_0);
    // Even with nothing to fetch, the variant passes through a downloading state first: fraction
    // 1, no current file, and the written bytes equal to the total. It turns to installed once the
    // run has ended.
    EXPECT_EQ(library->state(QwenImageVariant::q8_0),
              QwenDownloadState::downloading(1.0, QString(), 17'072'184'888, 17'072'184'888));
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_TRUE(script->requestedFiles().empty());
    EXPECT_EQ(library->state(QwenImageVariant::q8_0), QwenDownloadState::installed());
}

TEST_F(LibraryFixture, OnlyOneDownloadRunsAtATime)
{
    script->holdUntilCancelled = QStringLiteral("qwen_image_2.1-Q4_K.gguf");
    const auto library = makeLibrary();
    library->download(QwenImageVariant::q4K);
    // Makes sure that the first fetch is really under way before the competing calls are made.
    ASSERT_TRUE(QTest::qWaitFor([&] { return script->holding.load(); }, kHangMilliseconds));
    library->download(QwenImageVariant::q8_0);
    library->downloadTurboAdapter();
    library->downloadExtra(catalogue.tinyVAEFile(), {});
    // The three calls are dropped without an error and leave the states of their items as they
    // were.
    EXPECT_EQ(library->state(QwenImageVariant::q8_0), QwenDownloadState::notDownloaded());
    EXPECT_EQ(library->turboState(), QwenDownloadState::notDownloaded());
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()), QwenDownloadState::notDownloaded());
    // A refresh leaves the running download's state alone.
    library->refresh();
    EXPECT_EQ(library->state(QwenImageVariant::q4K).kind, Kind::downloading);
    // The held file ends by being cancelled; without this call the wait below would not see the
    // download finish.
    library->cancelDownload();
    ASSERT_TRUE(waitForDownload(*library));
}

TEST_F(LibraryFixture, CancelDuringTheSecondFileKeepsTheFirstAndResumesWithTheRest)
{
    // The autoencoder is last in the fetch order, but as it is already complete, its bytes count
    // from the start of the download.
    placeComplete(catalogue.vaeFile());
    script->holdUntilCancelled = QStringLiteral("Qwen3VL-8B-Instruct-Q4_K_M.gguf");
    const auto library = makeLibrary();
    QSignalSpy downloading(library.get(), &QwenImageLibrary::isDownloadingChanged);
    library->download(QwenImageVariant::q4K);
    ASSERT_TRUE(QTest::qWaitFor([&] { return script->holding.load(); }, kHangMilliseconds));
    // Progress of the held file was applied on top of the file before it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return library->state(QwenImageVariant::q4K).currentFile == script->holdUntilCancelled; },
        kHangMilliseconds));
    // Transformer and autoencoder give 4,873,004,504 bytes; half of the held encoder adds
    // 2,513,892,400, so 7,386,896,904 is expected.
    EXPECT_EQ(library->state(QwenImageVariant::q4K).bytesWritten,
              4'197'494'816 + 675'509'688 + 5'027'784'800 / 2);

    library->cancelDownload();
    ASSERT_TRUE(waitForDownload(*library));
    // One change when the download starts and one when it ends; the cancel adds no further signal.
    EXPECT_EQ(downloading.count(), 2);
    // The partial figure counts complete files. The half of the encoder that was reported as
    // progress drops out again, leaving 4,873,004,504 bytes.
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::partial(4'197'494'816 + 675'509'688));
    EXPECT_FALSE(QFile::exists(library->receiptPath(QwenImageVariant::q4K)));

    // With the hold still set, the second download would stop at the same file.
    script->holdUntilCancelled.clear();
    script->requested.clear();
    library->download(QwenImageVariant::q4K);
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_EQ(script->requestedFiles(), std::vector<QString>{"Qwen3VL-8B-Instruct-Q4_K_M.gguf"});
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::installed());
}

TEST_F(LibraryFixture, ARejectedFetchFailsTheVariantAndKeepsTheFilesBeforeIt)
{
    // Failures are looked up by file name. The encoder is second in the order, so the transformer
    // has already arrived when this error is raised.
    script->failures.emplace(
        QStringLiteral("Qwen3VL-8B-Instruct-Q8_0.gguf"),
        QwenImageEngineError::modelCorrupted(QStringLiteral("Qwen3VL-8B-Instruct-Q8_0.gguf")));
    const auto library = makeLibrary();
    library->download(QwenImageVariant::q8_0);
    ASSERT_TRUE(waitForDownload(*library));
    // The failed state carries the text of the error, curly quotes included, so a change to that
    // wording shows up here.
    EXPECT_EQ(library->state(QwenImageVariant::q8_0),
              QwenDownloadState::failed(
                  QStringLiteral("The downloaded file \u201CQwen3VL-8B-Instruct-Q8_0.gguf\u201D "
                                 "is incomplete or corrupted. Delete the model and download "
                                 "it again.")));
    // The full size is still there: a later failure does not undo files that were finished before
    // it.
    EXPECT_EQ(QwenImageLibrary::fileSize(local(catalogue.transformerFile(QwenImageVariant::q8_0))),
              7'687'155'744);
    EXPECT_FALSE(library->isDownloading());
    // The failure stays across a refresh.
    library->refresh();
    EXPECT_EQ(library->state(QwenImageVariant::q8_0).kind, Kind::failed);
}

TEST_F(LibraryFixture, DeletingAVariantKeepsFilesThatAnotherInstalledItemUses)
{
    const auto library = makeLibrary();
    library->download(QwenImageVariant::q6K);
    ASSERT_TRUE(waitForDownload(*library));
    library->download(QwenImageVariant::q4K);
    ASSERT_TRUE(waitForDownload(*library));

    ASSERT_TRUE(finished(library->deleteVariant(QwenImageVariant::q4K)).hasValue());
    EXPECT_FALSE(QFile::exists(local(catalogue.transformerFile(QwenImageVariant::q4K))));
    EXPECT_FALSE(QFile::exists(library->receiptPath(QwenImageVariant::q4K)));
    // What is left of q4K is what q6K uses: nothing of its own to resume.
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::notDownloaded());
    // The delete took q4K's transformer and receipt but left the encoder and autoencoder, without
    // which q6K would no longer count as installed.
    EXPECT_EQ(library->state(QwenImageVariant::q6K), QwenDownloadState::installed());

    ASSERT_TRUE(finished(library->deleteVariant(QwenImageVariant::q6K)).hasValue());
    EXPECT_EQ(library->state(QwenImageVariant::q6K), QwenDownloadState::notDownloaded());
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::notDownloaded());
}

TEST_F(LibraryFixture, DeletingAVariantKeepsTheCompanionsOfAnInstalledQwenTurboTransformer)
{
    const auto library = makeLibrary();
    library->download(QwenImageVariant::bf16);
    ASSERT_TRUE(waitForDownload(*library));
    library->downloadExtra(catalogue.qwenTurboFile(QwenImageVariant::bf16), {});
    ASSERT_TRUE(waitForDownload(*library));
    // Checked before the delete, so that the same check afterwards shows that the delete changed
    // nothing for this transformer.
    ASSERT_TRUE(library->isQwenTurboInstalled(QwenImageVariant::bf16));

    ASSERT_TRUE(finished(library->deleteVariant(QwenImageVariant::bf16)).hasValue());
    EXPECT_FALSE(QFile::exists(local(catalogue.transformerFile(QwenImageVariant::bf16))));
    // Both variant files are gone from use by the base set, yet the turbo transformer of the same
    // variant still needs this encoder and the autoencoder.
    EXPECT_TRUE(QFile::exists(local(catalogue.textEncoderFile(QwenImageVariant::bf16))));
    EXPECT_TRUE(QFile::exists(local(catalogue.vaeFile())));
    EXPECT_TRUE(library->isQwenTurboInstalled(QwenImageVariant::bf16));
}

// The downloader's partial bytes and resume data of the removed files go with them (they can be
// gigabytes no figure counts); those of the projector, which no delete removes, stay.
TEST_F(LibraryFixture, DeletingWithoutAReceiptRemovesTheFilesAndTheirResumeDataButNeverTheProjector)
{
    placeVariant(QwenImageVariant::q8_0);
    placeComplete(catalogue.mmprojFile());
    const QString transformer = catalogue.transformerFile(QwenImageVariant::q8_0).filename;
    // Both side files are found from the model folder and the local file name, so the test can
    // place them without running a download.
    const QString resume = QwenFileDownloader::resumeDataPath(modelFolder(), transformer);
    const QString partial = QwenFileDownloader::partialDataPath(modelFolder(), transformer);
    const QString projectorResume =
        QwenFileDownloader::resumeDataPath(modelFolder(), catalogue.mmprojFile().filename);
    // The sizes play no part in the checks, which look at whether the files exist.
    makeSparseFile(resume, 10);
    makeSparseFile(partial, 4096);
    makeSparseFile(projectorResume, 10);
    const auto library = makeLibrary();
    ASSERT_TRUE(finished(library->deleteVariant(QwenImageVariant::q8_0)).hasValue());
    for (const QwenImageFile &file : catalogue.files(QwenImageVariant::q8_0))
        EXPECT_FALSE(QFile::exists(local(file))) << file.filename.toStdString();
    EXPECT_TRUE(QFile::exists(local(catalogue.mmprojFile())));
    EXPECT_FALSE(QFile::exists(resume));
    EXPECT_FALSE(QFile::exists(partial));
    EXPECT_TRUE(QFile::exists(projectorResume));
    EXPECT_EQ(library->state(QwenImageVariant::q8_0), QwenDownloadState::notDownloaded());
}

TEST_F(LibraryFixture, DeletingWhileDownloadingIsRefused)
{
    placeVariant(QwenImageVariant::q4K);
    script->holdUntilCancelled = QStringLiteral("taeqi2_1.safetensors");
    const auto library = makeLibrary();
    library->downloadExtra(catalogue.tinyVAEFile(), {});
    // The running download is for an unrelated extra, and the delete is refused all the same: the
    // rule covers the library as a whole, not just the files in use.
    const auto refused = finished(library->deleteVariant(QwenImageVariant::q4K));
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(
        message(refused.error()),
        QStringLiteral("The download failed: Wait for the current download to finish or cancel it before "
                       "deleting weights."));
    EXPECT_TRUE(QFile::exists(local(catalogue.transformerFile(QwenImageVariant::q4K))));
    // Deleting the very file being fetched meets the same refusal, with the same message.
    const auto refusedExtra = finished(library->deleteExtra(catalogue.tinyVAEFile()));
    ASSERT_FALSE(refusedExtra.hasValue());
    EXPECT_EQ(message(refusedExtra.error()), message(refused.error()));
    library->cancelDownload();
    ASSERT_TRUE(waitForDownload(*library));
}

TEST_F(LibraryFixture, AFailedRemovalStillRefreshesTheStates)
{
    const auto library = makeLibrary();
    library->download(QwenImageVariant::q4K);
    ASSERT_TRUE(waitForDownload(*library));
    // The text encoder's name now holds a folder that cannot be removed as a file; the
    // transformer before it goes, the autoencoder after it stays.
    const QString encoder = local(catalogue.textEncoderFile(QwenImageVariant::q4K));
    // The file has to go first, since mkpath cannot make a folder where a file of that name
    // exists. The inner folder keeps the outer one from being empty.
    QFile::remove(encoder);
    QDir().mkpath(encoder + QStringLiteral("/inside"));

    const auto result = finished(library->deleteVariant(QwenImageVariant::q4K));
    ASSERT_FALSE(result.hasValue());
    EXPECT_TRUE(std::holds_alternative<QwenSystemError>(result.error()));
    EXPECT_FALSE(QFile::exists(local(catalogue.transformerFile(QwenImageVariant::q4K))));
    // The receipt outlives the failed delete, yet the state below is not installed: a receipt
    // alone is not enough when files are missing.
    EXPECT_TRUE(QFile::exists(library->receiptPath(QwenImageVariant::q4K)));
    EXPECT_TRUE(QFile::exists(local(catalogue.vaeFile())));
    // Rescanned: no longer installed, and the autoencoder left is shared, nothing of its own.
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::notDownloaded());
}

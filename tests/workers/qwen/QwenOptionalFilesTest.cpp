/*
 * Downloads, rechecks and deletes the optional model files with a scripted downloader, a settable
 * amount of free space and a catalogue with known digests. A test arranges space, script or files
 * on disk, starts a download, and reads the state at once for refusals and first progress, or
 * after waitForDownload() for the outcome. Installed status rests on the file together with a
 * matching receipt, and a change made to the folder behind the library's back is picked up by
 * refresh(). The lists of requested files and the count of verifications tell a fetch from a
 * recheck of bytes already present.
 */
#include "QwenLibraryTestSupport.h"
#include "tests/support/Waiting.h"

#include "workers/qwen/QwenFileDownloader.h"

using namespace vm;
using namespace vm::test;

namespace {

using Kind = QwenDownloadState::Kind;

// 64 characters is the length of a SHA-256 digest in hexadecimal. The two letters differ so that
// one file's digest cannot pass for the other's.
const QString adapterDigest = QString(64, u'd');
const QString tinyDigest = QString(64, u'e');

} // namespace

class OptionalFiles : public LibraryFixture {
protected:
    // Runs before the test body, so the digests are in the catalogue by the time makeLibrary() is
    // called.
    OptionalFiles()
    {
        // Pinned rows with digests, as the receipts of these files record them.
        catalogue.turboAdapter.sha256 = adapterDigest;
        catalogue.tinyVAE.sha256 = tinyDigest;
        catalogue.qwenTurboTransformers[0].sha256 = QString(64, u'0');
    }
};

TEST_F(OptionalFiles, AdapterNeedsExactlyItsSizePlusHeadroomFree)
{
    // One byte under the need: 679,604,800 for the file plus 1,000,000,000 of headroom makes
    // 1,679,604,800.
    freeSpace->bytes = 1'679'604'799;
    const auto library = makeLibrary();
    library->downloadTurboAdapter();
    // The refusal is in place as soon as the call returns, so there is nothing to wait for.
    EXPECT_EQ(library->turboState(), QwenDownloadState::failed(QStringLiteral(
                                         "Turbo needs about 1.6 GB free, including download headroom.")));
    EXPECT_FALSE(library->isDownloading());

    // The same library takes the retry: a failed state does not block a later attempt, and the
    // free space is looked up again.
    freeSpace->bytes = 1'679'604'800;
    library->downloadTurboAdapter();
    // Read before waiting, so no bytes are counted yet. The total is the bare file size, because
    // headroom is needed on disk but is not part of the progress.
    EXPECT_EQ(library->turboState(),
              QwenDownloadState::downloading(0, catalogue.turboAdapter.filename, 0, 679'604'800));
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_EQ(library->turboState(), QwenDownloadState::installed());
}

TEST_F(OptionalFiles, AdapterReceiptRecordsThePinnedRevisionAndDigest)
{
    // The script gets a different commit for this file, so the receipt can match the expected
    // revision below only by taking it from the catalogue.
    script->commits[catalogue.turboAdapter.filename] = QStringLiteral("someOtherCommit");
    const auto library = makeLibrary();
    library->downloadTurboAdapter();
    ASSERT_TRUE(waitForDownload(*library));
    const QString path = modelFolder() + QStringLiteral("/.receipt-turbo-v0.2.1-r128.json");
    const auto receipt = readQwenInstallReceipt(path);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->variant, QStringLiteral("turbo-v0.2.1-r128"));
    EXPECT_EQ(receipt->commits,
              (std::map<QString, QString>{{catalogue.turboAdapter.repositoryID,
                                           QStringLiteral("bb26a0f38e5fe6c124aaccc9187a87eed5d9ed13")}}));
    EXPECT_EQ(receipt->checksum(catalogue.turboAdapter.filename), adapterDigest);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains('\n')); // compact

    // Installed: another call does nothing.
    script->requested.clear();
    library->downloadTurboAdapter();
    EXPECT_FALSE(library->isDownloading());
    EXPECT_TRUE(script->requestedFiles().empty());

    // A receipt naming another revision or digest does not count.
    auto changed = *receipt;
    // The adapter file is untouched, so the state drops to partial with the full 679,604,800 bytes
    // counted as present.
    changed.commits[catalogue.turboAdapter.repositoryID] = QStringLiteral("someOtherCommit");
    ASSERT_TRUE(writeQwenInstallReceipt(path, changed, ReceiptLayout::compact).hasValue());
    library->refresh();
    EXPECT_EQ(library->turboState(), QwenDownloadState::partial(679'604'800));
    changed = *receipt;
    // Starting again from the good receipt restores the revision, which leaves the absent
    // checksums as the sole reason for the state to stay partial.
    changed.checksums.reset();
    ASSERT_TRUE(writeQwenInstallReceipt(path, changed, ReceiptLayout::compact).hasValue());
    library->refresh();
    EXPECT_EQ(library->turboState().kind, Kind::partial);

    // A partial adapter downloads again.
    library->downloadTurboAdapter();
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_EQ(library->turboState(), QwenDownloadState::installed());
}

TEST_F(OptionalFiles, TinyAutoencoderNeedsItsSizePlusAGigabyte)
{
    // The file has 30,591,264 bytes, and with 1,000,000,000 on top the limit is 1,030,591,264;
    // this is one byte less.
    freeSpace->bytes = 1'030'591'263;
    const auto library = makeLibrary();
    library->downloadExtra(catalogue.tinyVAEFile(), {});
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()),
              QwenDownloadState::failed(
                  QStringLiteral("This download needs about 1 GB of free space; 0 GB is available.")));
    freeSpace->bytes = 1'030'591'264;
    library->downloadExtra(catalogue.tinyVAEFile(), {});
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()), QwenDownloadState::installed());
    const auto receipt =
        readQwenInstallReceipt(modelFolder() + QStringLiteral("/.receipt-extra-taeqi2_1.safetensors.json"));
    ASSERT_TRUE(receipt);
    // The variant is "extra-" plus the file name, and the receipt's name on disk puts ".receipt-"
    // before it and ".json" after it.
    EXPECT_EQ(receipt->variant, QStringLiteral("extra-taeqi2_1.safetensors"));
    EXPECT_EQ(receipt->checksum(QStringLiteral("taeqi2_1.safetensors")), tinyDigest);
    EXPECT_EQ(receipt->commits.at(QStringLiteral("drumlise/taeqi2_1")),
              QStringLiteral("5d62f11fee0068b4df7bd699ddab685e32174010"));
}

TEST_F(OptionalFiles, QwenTurboTransformerBringsAlongItsMissingCompanions)
{
    // With the VAE already complete, it should add nothing to the space needed, the progress total
    // or the requests.
    placeComplete(catalogue.vaeFile());
    // The transformer and the text encoder together take 9,227,349,920 bytes; with the headroom
    // that is 10,227,349,920, and this is one byte short.
    freeSpace->bytes = 10'227'349'919;
    const auto library = makeLibrary();
    const QwenImageFile turbo = catalogue.qwenTurboFile(QwenImageVariant::q4K);
    const std::vector<QwenImageFile> companions{catalogue.textEncoderFile(QwenImageVariant::q4K),
                                                catalogue.vaeFile()};
    library->downloadExtra(turbo, companions);
    // A shortfall of a single byte still reads as 10 GB against 9 GB, so the message never shows
    // two equal figures here.
    EXPECT_EQ(library->extraState(turbo).message,
              QStringLiteral("This download needs about 10 GB of free space; 9 GB is available."));

    freeSpace->bytes = 10'227'349'920;
    library->downloadExtra(turbo, companions);
    // The total covers both files still to be fetched, while the name shown is that of the
    // transformer, which goes first.
    EXPECT_EQ(library->extraState(turbo),
              QwenDownloadState::downloading(0, turbo.filename, 0, 9'227'349'920));
    ASSERT_TRUE(waitForDownload(*library));
    // The order matters: the requested file comes before its companions.
    EXPECT_EQ(script->requestedFiles(),
              (std::vector<QString>{turbo.filename, QStringLiteral("Qwen3VL-8B-Instruct-Q4_K_M.gguf")}));
    EXPECT_EQ(library->extraState(turbo), QwenDownloadState::installed());
    EXPECT_TRUE(library->isQwenTurboInstalled(QwenImageVariant::q4K));
    // Companions get no receipt of their own.
    EXPECT_FALSE(QFile::exists(modelFolder() +
                               QStringLiteral("/.receipt-extra-Qwen3VL-8B-Instruct-Q4_K_M.gguf.json")));
}

TEST_F(OptionalFiles, AnInstalledTransformerWithAMissingCompanionFetchesOnlyTheCompanionAndRechecksTheFile)
{
    const auto library = makeLibrary();
    const QwenImageFile turbo = catalogue.qwenTurboFile(QwenImageVariant::q4K);
    const std::vector<QwenImageFile> companions{catalogue.textEncoderFile(QwenImageVariant::q4K),
                                                catalogue.vaeFile()};
    library->downloadExtra(turbo, companions);
    ASSERT_TRUE(waitForDownload(*library));
    // Fresh downloads leave this counter alone, so the single verification expected further down
    // must come from the second call.
    ASSERT_EQ(*verifications, 0);

    QFile::remove(local(catalogue.textEncoderFile(QwenImageVariant::q4K)));
    library->refresh();
    // The two questions part here: extraState() looks at the transformer alone, while
    // isQwenTurboInstalled() also needs its companions on disk.
    EXPECT_EQ(library->extraState(turbo), QwenDownloadState::installed());
    EXPECT_FALSE(library->isQwenTurboInstalled(QwenImageVariant::q4K));

    script->requested.clear();
    library->downloadExtra(turbo, companions);
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_EQ(script->requestedFiles(), std::vector<QString>{"Qwen3VL-8B-Instruct-Q4_K_M.gguf"});
    // The transformer and the VAE were both complete on disk, yet just one verification runs:
    // companions that are present are not rechecked.
    EXPECT_EQ(*verifications, 1);
    EXPECT_TRUE(library->isQwenTurboInstalled(QwenImageVariant::q4K));
}

TEST_F(OptionalFiles, ACompleteFileWithALostReceiptIsRecheckedAndGetsANewOne)
{
    // Places the file without a receipt, so all its bytes are present but the state is partial.
    placeComplete(catalogue.tinyVAEFile());
    const auto library = makeLibrary();
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()), QwenDownloadState::partial(30'591'264));

    // Nothing is left to fetch, yet exactly the headroom is refused: the remaining size counts as
    // at least one byte, so the limit is 1,000,000,001.
    freeSpace->bytes = 1'000'000'000;
    library->downloadExtra(catalogue.tinyVAEFile(), {});
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()).kind, Kind::failed);
    freeSpace->bytes = 1'000'000'001;
    library->downloadExtra(catalogue.tinyVAEFile(), {});
    // The same one-byte minimum shows up as the progress total, which keeps it from being zero.
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()),
              QwenDownloadState::downloading(0, catalogue.tinyVAEFile().filename, 0, 1));
    ASSERT_TRUE(waitForDownload(*library));
    // No request and one verification show that the existing bytes were checked and kept.
    EXPECT_TRUE(script->requestedFiles().empty());
    EXPECT_EQ(*verifications, 1);
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()), QwenDownloadState::installed());
}

TEST_F(OptionalFiles, AFailedRecheckFailsTheFileUntilItIsInstalledOrDeleted)
{
    placeComplete(catalogue.tinyVAEFile());
    const auto library = makeLibrary();
    // Set before the download starts, so that the recheck of the complete file is the step that
    // fails.
    script->rejectChecks = true;
    library->downloadExtra(catalogue.tinyVAEFile(), {});
    // The wait succeeds once the work has ended, whatever its result, so the failure has to be
    // read from the state.
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()),
              QwenDownloadState::failed(
                  QwenImageEngineError::modelCorrupted(QStringLiteral("taeqi2_1.safetensors")).message()));
    // The file is still complete on disk, but refresh() must not turn the failure back into
    // partial and hide the damage.
    library->refresh();
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()).kind, Kind::failed);

    ASSERT_TRUE(finished(library->deleteExtra(catalogue.tinyVAEFile())).hasValue());
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()), QwenDownloadState::notDownloaded());
}

TEST_F(OptionalFiles, DeletingAnOptionalFileRemovesItsFileReceiptAndResumeDataOnly)
{
    const auto library = makeLibrary();
    library->downloadExtra(catalogue.tinyVAEFile(), {});
    ASSERT_TRUE(waitForDownload(*library));
    library->downloadTurboAdapter();
    ASSERT_TRUE(waitForDownload(*library));
    const QString folder = modelFolder();
    const QString resume = QwenFileDownloader::resumeDataPath(folder, QStringLiteral("taeqi2_1.safetensors"));
    const QString partial =
        QwenFileDownloader::partialDataPath(folder, QStringLiteral("taeqi2_1.safetensors"));
    // Both kinds of leftover are planted by hand, since the finished download above cannot be
    // relied on to leave any.
    makeSparseFile(resume, 10);
    makeSparseFile(partial, 10);
    // Belongs to the adapter in the same folder, so it shows whether deletion picks files by name
    // or sweeps up resume data in general.
    const QString otherResume = QwenFileDownloader::resumeDataPath(folder, catalogue.turboAdapter.filename);
    makeSparseFile(otherResume, 10);

    ASSERT_TRUE(finished(library->deleteExtra(catalogue.tinyVAEFile())).hasValue());
    for (const QString &gone :
         {local(catalogue.tinyVAEFile()),
          folder + QStringLiteral("/.receipt-extra-taeqi2_1.safetensors.json"), resume, partial})
        EXPECT_FALSE(QFile::exists(gone)) << gone.toStdString();
    EXPECT_TRUE(QFile::exists(otherResume));
    EXPECT_TRUE(QFile::exists(local(catalogue.turboAdapter)));
    EXPECT_EQ(library->extraState(catalogue.tinyVAEFile()), QwenDownloadState::notDownloaded());
    EXPECT_EQ(library->turboState(), QwenDownloadState::installed());
}

/*
 * Checks the state a QwenImageLibrary derives from files in a temporary model folder, from
 * receipts, from the settings file and from a free-space value the test sets. A test arranges
 * sparse files with exact sizes, builds the library through LibraryFixture and compares states,
 * byte counts or signal counts. When files, receipts or free space change after construction,
 * refresh() runs before the next comparison. Nothing is fetched here: the download calls are
 * refused for lack of space.
 */
#include "QwenLibraryTestSupport.h"

#include "tests/support/TestFiles.h"
#include "tests/support/Waiting.h"

using namespace vm;
using namespace vm::test;

namespace {

using Kind = QwenDownloadState::Kind;

// Sizes come from the catalogue, not from the disk, so a test can make the receipt and the files
// disagree. transformerDelta shifts the transformer's entry alone: -1 records 4'197'494'815 bytes
// for q4K. A failed ASSERT_TRUE returns from this helper only, so the calling test goes on.
void writeVariantReceipt(const QString &path, const QwenWeightCatalogue &catalogue, QwenImageVariant variant,
                         std::int64_t transformerDelta = 0)
{
    // Commits and checksums stay empty; the library still accepts such a receipt as proof of an
    // installation.
    QwenInstallReceipt receipt{
        QString::fromLatin1(rawValue(variant)), {}, {}, *parseIsoDate("2026-01-02T03:04:05Z"), std::nullopt};
    for (const QwenImageFile &file : catalogue.files(variant))
        receipt.files[file.filename] = file.expectedBytes;
    receipt.files[catalogue.transformerFile(variant).filename] += transformerDelta;
    ASSERT_TRUE(writeQwenInstallReceipt(path, receipt, ReceiptLayout::pretty).hasValue());
}

} // namespace

TEST_F(LibraryFixture, CompleteFilesWithoutAReceiptArePartial)
{
    placeVariant(QwenImageVariant::q6K);
    const auto library = makeLibrary();
    // The transformer's 5'996'851'232 bytes plus 5'703'294'488 for the text encoder and the
    // autoencoder. Every byte is there, yet without a receipt the variant is only partial.
    EXPECT_EQ(library->state(QwenImageVariant::q6K), QwenDownloadState::partial(11'700'145'720));
    // The files q6K shares are no start of another variant: q4K shares the text encoder and the
    // autoencoder, bf16 and q8_0 only the autoencoder, and none of them reads "Resume".
    for (QwenImageVariant other : {QwenImageVariant::q4K, QwenImageVariant::bf16, QwenImageVariant::q8_0})
        EXPECT_EQ(library->state(other), QwenDownloadState::notDownloaded()) << rawValue(other);
    EXPECT_EQ(library->bytesOnDisk(QwenImageVariant::q6K), 11'700'145'720);
    // bytesOnDisk counts shared files even while the state reads notDownloaded, so the two answers
    // differ for q4K.
    EXPECT_EQ(library->bytesOnDisk(QwenImageVariant::q4K), 5'703'294'488);

    // A byte of a variant's own makes it partial, counting the shared bytes it will use.
    makeSparseFile(local(catalogue.transformerFile(QwenImageVariant::q4K)), 1);
    library->refresh();
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::partial(5'703'294'489));
}

TEST_F(LibraryFixture, AVariantIsInstalledOnlyWhileItsReceiptAndFilesAgreeWithTheCatalogue)
{
    placeVariant(QwenImageVariant::q4K);
    const auto library = makeLibrary();
    const QString receipt = library->receiptPath(QwenImageVariant::q4K);
    EXPECT_EQ(QFileInfo(receipt).fileName(), QStringLiteral(".receipt-q4K.json"));

    writeVariantReceipt(receipt, catalogue, QwenImageVariant::q4K);
    library->refresh();
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::installed());

    // The files are complete but the receipt is one byte off. The partial state reports what the
    // disk holds, the full 9'900'789'304, not what the receipt claims.
    writeVariantReceipt(receipt, catalogue, QwenImageVariant::q4K, -1);
    library->refresh();
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::partial(9'900'789'304));

    writeVariantReceipt(receipt, catalogue, QwenImageVariant::q4K);
    // Now the receipt is right and the transformer is one byte short, which shows in the last
    // digit of the bytes on disk.
    makeSparseFile(local(catalogue.transformerFile(QwenImageVariant::q4K)), 4'197'494'815);
    library->refresh();
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::partial(9'900'789'303));

    // Restoring the transformer first leaves the receipt as the sole cause. It lacks the "commits"
    // key, which decoding requires, and its file list is empty.
    placeComplete(catalogue.transformerFile(QwenImageVariant::q4K));
    test::writeFile(receipt, R"({"variant":"q4K","files":{},"installedAt":"2026-01-02T03:04:05Z"})");
    library->refresh();
    EXPECT_EQ(library->state(QwenImageVariant::q4K).kind, Kind::partial);
}

TEST_F(LibraryFixture, ProjectorNeedsItsExactSize)
{
    // One byte under the catalogue's 1'159'029'824. The projector is judged by size alone here: no
    // receipt is written for it.
    makeSparseFile(local(catalogue.mmprojFile()), 1'159'029'823);
    const auto library = makeLibrary();
    EXPECT_FALSE(library->mmprojInstalled());
    placeComplete(catalogue.mmprojFile());
    library->refresh();
    EXPECT_TRUE(library->mmprojInstalled());
}

TEST_F(LibraryFixture, VerifiedVariantIsReadFromTheSettings)
{
    {
        // The inner block ends this Settings object, after sync(), before the library opens its
        // own on the same file.
        Settings settings(settingsFile());
        settings.setValue(QStringLiteral("QwenImage21.RenderVerification"), QStringLiteral("q8_0"));
        settings.sync();
    }
    EXPECT_EQ(makeLibrary()->verifiedVariant(), QwenImageVariant::q8_0);
    {
        Settings settings(settingsFile());
        // The stored value is matched by exact case, so "Q8_0" reads as no verified variant rather
        // than as q8_0.
        settings.setValue(QStringLiteral("QwenImage21.RenderVerification"), QStringLiteral("Q8_0"));
        settings.sync();
    }
    EXPECT_EQ(makeLibrary()->verifiedVariant(), std::nullopt);
}

TEST_F(LibraryFixture, RenderVerificationSurvivesANewLibraryAndDeletingTheWeights)
{
    placeVariant(QwenImageVariant::q6K);
    {
        const auto library = makeLibrary();
        QSignalSpy changed(library.get(), &QwenImageLibrary::verifiedVariantChanged);
        library->recordRenderVerification(QwenImageVariant::q6K);
        EXPECT_EQ(library->verifiedVariant(), QwenImageVariant::q6K);
        EXPECT_EQ(changed.count(), 1);
        // Deleting the weights leaves the verification in place, both in this library and in the
        // settings the next one reads.
        ASSERT_TRUE(finished(library->deleteVariant(QwenImageVariant::q6K)).hasValue());
        EXPECT_EQ(library->verifiedVariant(), QwenImageVariant::q6K);
    }
    EXPECT_EQ(makeLibrary()->verifiedVariant(), QwenImageVariant::q6K);
}

TEST_F(LibraryFixture, RefreshNotifiesOnlyWhatChanged)
{
    placeVariant(QwenImageVariant::q4K);
    const auto library = makeLibrary();
    QSignalSpy variants(library.get(), &QwenImageLibrary::variantStatesChanged);
    QSignalSpy extras(library.get(), &QwenImageLibrary::extraStatesChanged);
    QSignalSpy turbo(library.get(), &QwenImageLibrary::turboStateChanged);
    QSignalSpy space(library.get(), &QwenImageLibrary::availableSpaceGBChanged);
    // Construction has already taken in the placed files and the free space, so refreshing an
    // unchanged folder must emit nothing.
    library->refresh();
    library->refresh();
    EXPECT_EQ(variants.count(), 0);
    EXPECT_EQ(extras.count(), 0);
    EXPECT_EQ(turbo.count(), 0);
    EXPECT_EQ(space.count(), 0);

    writeVariantReceipt(library->receiptPath(QwenImageVariant::q4K), catalogue, QwenImageVariant::q4K);
    // Down from the fixture's 1000 GiB. The library's GB are units of 2^30 bytes, so this reads
    // back as exactly 12.0.
    freeSpace->bytes = 12 * gib;
    library->refresh();
    EXPECT_EQ(variants.count(), 1);
    EXPECT_EQ(space.count(), 1);
    EXPECT_EQ(library->availableSpaceGB(), 12.0);
    EXPECT_EQ(turbo.count(), 0);
}

TEST_F(LibraryFixture, RequiredFreeBytesCountsMissingFilesWholeWithHeadroom)
{
    const auto library = makeLibrary();
    // The headroom matches the larger of 1'000'000'000 bytes and a tenth of the missing bytes. For
    // q4K a tenth of 9'900'789'304 is below the minimum, so 1'000'000'000 is added; for bf16 it is
    // 3'244'012'492 on top of 32'440'124'920.
    EXPECT_EQ(library->requiredFreeBytes(QwenImageVariant::q4K), 10'900'789'304);
    EXPECT_EQ(library->requiredFreeBytes(QwenImageVariant::bf16), 35'684'137'412);
    // With the projector (not fetched by any screen) it joins the missing bytes before the headroom.
    EXPECT_EQ(library->requiredFreeBytes(QwenImageVariant::q4K, true),
              9'900'789'304 + 1'159'029'824 + 1'105'981'912);

    // A file one byte short counts with its full size.
    placeVariant(QwenImageVariant::q4K);
    // Only the transformer is now incomplete. Its one missing byte still costs the whole
    // 4'197'494'816, plus the minimum headroom.
    makeSparseFile(local(catalogue.transformerFile(QwenImageVariant::q4K)), 4'197'494'815);
    library->refresh();
    EXPECT_EQ(library->requiredFreeBytes(QwenImageVariant::q4K), 4'197'494'816 + 1'000'000'000);
    // q6K needs only its own transformer.
    EXPECT_EQ(library->requiredFreeBytes(QwenImageVariant::q6K), 5'996'851'232 + 1'000'000'000);
}

TEST_F(LibraryFixture, FailedVariantsKeepTheirMessageUntilInstalledButAFailedAdapterIsReplaced)
{
    // 1.5 GiB is too little for both downloads. The message rounds the need up (10'900'789'304
    // bytes is about 10.15 GiB, shown as 11) and the available space down (1.5 shown as 1).
    freeSpace->bytes = gib + gib / 2;
    const auto library = makeLibrary();
    library->download(QwenImageVariant::q4K);
    library->downloadTurboAdapter();
    EXPECT_EQ(library->state(QwenImageVariant::q4K),
              QwenDownloadState::failed(
                  QStringLiteral("This download needs about 11 GB of free space; 1 GB is available.")));
    EXPECT_EQ(library->turboState(), QwenDownloadState::failed(QStringLiteral(
                                         "Turbo needs about 1.6 GB free, including download headroom.")));
    EXPECT_FALSE(library->isDownloading());

    // A refresh finds no files for either. The variant's failure outlives that, while the
    // adapter's gives way to notDownloaded.
    library->refresh();
    EXPECT_EQ(library->state(QwenImageVariant::q4K).kind, Kind::failed);
    EXPECT_EQ(library->turboState(), QwenDownloadState::notDownloaded());

    // Complete files with a matching receipt are what finally displaces the failure.
    placeVariant(QwenImageVariant::q4K);
    writeVariantReceipt(library->receiptPath(QwenImageVariant::q4K), catalogue, QwenImageVariant::q4K);
    library->refresh();
    EXPECT_EQ(library->state(QwenImageVariant::q4K), QwenDownloadState::installed());
}

TEST_F(LibraryFixture, SpaceShortForTheLargestVariantAsksForWholeGigabytesRoundedUp)
{
    // bf16 needs 35'684'137'412 bytes, about 33.2 GiB, hence 34; the 123 spare bytes vanish when
    // the available space is rounded down.
    freeSpace->bytes = 20 * gib + 123;
    const auto library = makeLibrary();
    library->download(QwenImageVariant::bf16);
    EXPECT_EQ(library->state(QwenImageVariant::bf16).message,
              QStringLiteral("This download needs about 34 GB of free space; 20 GB is available."));
    // The refusal comes before any fetcher is asked for a file.
    EXPECT_TRUE(script->requestedFiles().empty());
}

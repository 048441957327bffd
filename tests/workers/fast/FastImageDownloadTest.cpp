// Downloads with the fake fetcher: what is fetched, the progress figure, the receipt, the space
// check, failures, cancels and the one-download-at-a-time rule.

#include "FastLibraryTestSupport.h"

#include "tests/support/TestFiles.h"
#include "tests/support/Waiting.h"

#include <QCoreApplication>

using namespace vm;
using namespace vm::test;

namespace {

using Kind = QwenDownloadState::Kind;

// Places files like the fake fetcher but keeps every progress handler, so a test can report
// progress after the download has ended.
class KeepingFetcher final : public QwenWeightFetcher {
public:
    // The list is shared with the test through the pointer, so the kept handlers do not depend on
    // how long the library holds on to the fetcher.
    explicit KeepingFetcher(std::shared_ptr<std::vector<ProgressHandler>> handlers)
        : m_handlers(std::move(handlers))
    {
    }

    // Keeps the handler before touching the disk and does not call it, so a report reaches the
    // library only when the test makes one. The file gets its full length from resize() instead of
    // from written content, which is what lets a test "download" gigabytes.
    Expected<std::optional<QString>, QwenFailure>
    download(const QwenImageFile &file, const QString &destination, ProgressHandler onProgress) override
    {
        m_handlers->push_back(onProgress);
        QFile placed(destination);
        if (!placed.open(QIODevice::WriteOnly | QIODevice::Truncate) || !placed.resize(file.expectedBytes))
            return unexpected(QwenFailure{QwenSystemError{placed.errorString()}});
        // A success that carries no string is enough: the test using this fetcher still expects
        // the model to end installed.
        return std::optional<QString>{};
    }
    // download() places the file and returns without waiting, so there is nothing here to
    // interrupt.
    void cancel() override {}

private:
    std::shared_ptr<std::vector<ProgressHandler>> m_handlers;
};

} // namespace

// Follows one download from the call to the receipt: the state right after download(), the order
// of the fetches, the JSON on disk and, last, the states gathered along the way. The set is
// 3,864,250,304 + 2,497,281,312 + 335,304,388 bytes, so zTotal is 6,696,836,004.
TEST_F(FastLibraryFixture, ADownloadFetchesTheSetInOrderAndRecordsTheCatalogueRevisions)
{
    // Each row of the set needs a digest, because value() below throws on an empty one. These are
    // made up and the download still ends installed: with the fake fetcher nothing compares a
    // file's content with its digest.
    catalogue.diffusionFiles[0].sha256 = QString(64, u'a');
    catalogue.textEncoder.sha256 = QString(64, u'b');
    catalogue.vaeFiles[0].sha256 = QString(64, u'c');
    const auto library = makeLibrary();
    // Takes a snapshot at each signal for the progress checks at the end. The connection is made
    // before download(), so the opening state is not missed.
    std::vector<QwenDownloadState> seen;
    QObject::connect(library.get(), &FastImageLibrary::statesChanged,
                     [&] { seen.push_back(library->state(FastImageModel::zImageTurbo)); });
    // What the hub reports is not what the receipt records.
    script->commits[zTransformer] = QStringLiteral("reported-by-the-hub");

    library->download(FastImageModel::zImageTurbo);
    // download() returns with the state already set to the first missing file at 0 bytes, so these
    // checks have to come before the wait.
    EXPECT_TRUE(library->isDownloading());
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo),
              QwenDownloadState::downloading(0, zTransformer, 0, zTotal));
    ASSERT_TRUE(waitForDownload(*library));

    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::installed());
    // The shared encoder alone does not make the other model one to resume.
    EXPECT_EQ(library->state(FastImageModel::flux2Klein4B), QwenDownloadState::notDownloaded());
    EXPECT_EQ(script->requestedFiles(), (std::vector<QString>{zTransformer, sharedEncoder, zVae}));

    const QwenInstallReceipt receipt = receiptAt(library->receiptPath(FastImageModel::zImageTurbo));
    EXPECT_EQ(receipt.variant, QStringLiteral("zImageTurbo"));
    // The expected receipt is built from the catalogue: sizes and digests by file name, revisions
    // by repository. If the library recorded the fetcher's answer instead, the transformer's
    // repository would read "reported-by-the-hub" and the commits would differ.
    std::map<QString, std::int64_t> files;
    std::map<QString, QString> commits;
    std::map<QString, QString> checksums;
    for (const QwenImageFile &file : catalogue.files(FastImageModel::zImageTurbo)) {
        files[file.filename] = file.expectedBytes;
        commits[file.repositoryID] = file.revision;
        checksums[file.filename] = file.sha256.value();
    }
    EXPECT_EQ(receipt.files, files);
    EXPECT_EQ(receipt.commits, commits);
    EXPECT_EQ(receipt.checksums, checksums);
    // The map was filled from the catalogue, so the comparison above would follow a changed row.
    // This literal holds one revision fixed.
    EXPECT_EQ(commits.at(QStringLiteral("ollowin/Z-Image-Turbo-GGUF")),
              QStringLiteral("c61c0e422dc8b541b7548cf33a4ef8302b0f8085"));
    // Pretty-printed with sorted keys.
    const QByteArray text = readFile(library->receiptPath(FastImageModel::zImageTurbo));
    EXPECT_TRUE(text.contains("\n  \"checksums\": {"));
    // indexOf() gives -1 for a missing key, and -1 for "checksums" would pass here; the check
    // above rules that out.
    EXPECT_LT(text.indexOf("\"checksums\""), text.indexOf("\"variant\""));

    // One figure for the whole set: it rose through the files, named each, and reached the total.
    double last = -1;
    QStringList named;
    for (const QwenDownloadState &state : seen) {
        // States of another kind, such as the final installed one, have no progress to compare.
        if (!state.is(Kind::downloading))
            continue;
        // Starting from -1 lets the opening fraction of 0 pass. Equal neighbours are allowed,
        // since a signal need not mean that the figure moved.
        EXPECT_GE(state.fraction, last);
        EXPECT_EQ(state.totalBytes, zTotal);
        EXPECT_LE(state.bytesWritten, zTotal);
        last = state.fraction;
        // A name is added only when it differs from the one before, so many reports for one file
        // make one entry. A file that came back later would be listed twice and fail the
        // comparison below.
        if (named.isEmpty() || named.back() != state.currentFile)
            named << state.currentFile;
    }
    EXPECT_EQ(last, 1.0);
    EXPECT_EQ(named, (QStringList{zTransformer, sharedEncoder, zVae}));
    EXPECT_FALSE(library->isDownloading());
}

TEST_F(FastLibraryFixture, TheSecondModelFetchesOnlyItsOwnFilesAndStartsPastTheSharedEncoder)
{
    const auto library = makeLibrary();
    install(*library, FastImageModel::zImageTurbo);
    // The fake's log runs on from one download to the next; without this the three files of the
    // first model would be listed too.
    script->requested.clear();

    library->download(FastImageModel::flux2Klein4B);
    // The encoder is already on disk, so the figure starts at 2,497,281,312 of 7,134,122,044
    // bytes, about 0.35, and names the first file that is missing.
    EXPECT_EQ(library->state(FastImageModel::flux2Klein4B),
              QwenDownloadState::downloading(double(encoderBytes) / double(fluxTotal), fluxTransformer,
                                             encoderBytes, fluxTotal));
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_EQ(script->requestedFiles(), (std::vector<QString>{fluxTransformer, fluxVae}));
    EXPECT_EQ(library->state(FastImageModel::flux2Klein4B), QwenDownloadState::installed());
    // The receipt covers the whole set, including the encoder that this download did not fetch; a
    // receipt that left it out would not count as matching.
    EXPECT_EQ(receiptAt(library->receiptPath(FastImageModel::flux2Klein4B)).files,
              (std::map<QString, std::int64_t>{
                  {fluxTransformer, 4'300'629'440}, {sharedEncoder, encoderBytes}, {fluxVae, 336'211'292}}));
}

TEST_F(FastLibraryFixture, TooLittleSpaceFailsBeforeAnythingStartsAndTheFailureStays)
{
    freeSpace->bytes = 5 * gib + gib / 2;
    const auto library = makeLibrary();
    // Watches for a brief switch to downloading and back, which the checks on the final state
    // would not show.
    QSignalSpy downloading(library.get(), &FastImageLibrary::isDownloadingChanged);

    library->download(FastImageModel::zImageTurbo);
    // The need is 6,696,836,004 missing bytes plus 1,000,000,000 of headroom. The sentence rounds
    // what is available down, from 5.5 to 5, while availableSpaceGB() keeps the half.
    const auto failed = QwenDownloadState::failed(
        QStringLiteral("This download needs about 8 GB of free space; 5 GB is available."));
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), failed);
    EXPECT_FALSE(library->isDownloading());
    EXPECT_EQ(downloading.count(), 0);
    EXPECT_EQ(library->availableSpaceGB(), 5.5);
    EXPECT_TRUE(script->requestedFiles().empty());

    // A failure is left only by an installed set or a new download.
    placeComplete(catalogue.diffusionFile(FastImageModel::zImageTurbo));
    // With the transformer in place only 3,832,585,700 bytes are needed, which would fit. The
    // refresh still does not clear the failure, although the files on disk have changed.
    library->refresh();
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), failed);
    // Deleting works on a failed model too: it succeeds and removes the file, yet the failure
    // stays on show.
    ASSERT_TRUE(finished(library->deleteModel(FastImageModel::zImageTurbo)).hasValue());
    EXPECT_FALSE(QFileInfo::exists(local(zTransformer)));
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), failed);

    // With room for the whole set, a new download replaces the failure.
    freeSpace->bytes = 100 * gib;
    install(*library, FastImageModel::zImageTurbo);
}

TEST_F(FastLibraryFixture, TheSpaceCheckAcceptsExactlyTheNeed)
{
    // flux2Klein4B from nothing needs 8,134,122,044 bytes.
    for (const auto &[free, starts] :
         std::vector<std::pair<std::int64_t, bool>>{{8'134'122'044, true}, {8'134'122'043, false}}) {
        // Names the free space in a failure message, since both rounds run the same checks.
        SCOPED_TRACE(free);
        // The first round installs the model. Left in place, it would cut the second round's need
        // to the headroom alone, and that download would start as well.
        QDir(support()).removeRecursively();
        freeSpace->bytes = free;
        const auto library = makeLibrary();
        library->download(FastImageModel::flux2Klein4B);
        EXPECT_EQ(library->isDownloading(), starts);
        EXPECT_EQ(library->state(FastImageModel::flux2Klein4B).is(Kind::downloading), starts);
        // The wait also has to succeed when nothing was started, as in the second round.
        ASSERT_TRUE(waitForDownload(*library));
    }
}

TEST_F(FastLibraryFixture, CompleteFilesWithoutAReceiptAreInstalledByWritingOne)
{
    placeModel(FastImageModel::zImageTurbo);
    // Nothing is missing, so the need is the headroom alone, and this is exactly that amount.
    freeSpace->bytes = 1'000'000'000;
    const auto library = makeLibrary();
    ASSERT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::partial(zTotal));

    library->download(FastImageModel::zImageTurbo);
    // There is no file to fetch, so the state starts at fraction 1 with an empty file name and
    // goes on to the receipt.
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo),
              QwenDownloadState::downloading(1, QString(), zTotal, zTotal));
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_TRUE(script->requestedFiles().empty());
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::installed());

    // Downloading an installed model again only rewrites its receipt, which still needs the
    // headroom free; short of it the model reads failed until the next refresh.
    ASSERT_TRUE(QFile::remove(library->receiptPath(FastImageModel::zImageTurbo)));
    // The library has not been refreshed since the receipt was removed, so it still holds the
    // model as installed when this download begins.
    library->download(FastImageModel::zImageTurbo);
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_TRUE(QFileInfo::exists(library->receiptPath(FastImageModel::zImageTurbo)));
    // One byte under the headroom. The refusal covers a model that is complete on disk, and the
    // refresh then finds the files and the receipt and reads it as installed again.
    freeSpace->bytes = 999'999'999;
    library->download(FastImageModel::zImageTurbo);
    EXPECT_TRUE(library->state(FastImageModel::zImageTurbo).is(Kind::failed));
    library->refresh();
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::installed());
}

TEST_F(FastLibraryFixture, OneDownloadAtATimeAndNoDeleteUntilItEnds)
{
    // Gives the other model a file of its own, so the refused delete below has something it could
    // have removed.
    placeComplete(catalogue.diffusionFile(FastImageModel::flux2Klein4B));
    script->holdUntilCancelled = zTransformer;
    const auto library = makeLibrary();
    library->download(FastImageModel::zImageTurbo);
    // The calls below have to fall inside a running download, so the test first waits until the
    // fake is holding the transformer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return script->holding.load(); }, kHangMilliseconds));

    // Neither the other model nor the running one changes any state when asked for again. The list
    // of fetches at the end shows that the calls were not queued for later either.
    const auto before = library->states();
    library->download(FastImageModel::flux2Klein4B);
    library->download(FastImageModel::zImageTurbo);
    EXPECT_EQ(library->states(), before);

    // A confirmed delete is refused with a sentence of its own (nothing failed), and nothing is
    // removed.
    const auto refused = finished(library->deleteModel(FastImageModel::flux2Klein4B));
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(
        message(refused.error()),
        QStringLiteral("Wait for the current download to finish or cancel it before deleting weights."));
    EXPECT_TRUE(QFileInfo::exists(local(fluxTransformer)));

    library->cancelDownload();
    ASSERT_TRUE(waitForDownload(*library));
    // The transformer was cancelled before it was complete, so nothing of the model's own is on
    // disk. The cancel ends the whole set: the encoder and autoencoder were never asked for.
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::notDownloaded());
    EXPECT_EQ(script->requestedFiles(), std::vector<QString>{zTransformer});
}

TEST_F(FastLibraryFixture, ACancelDuringTheEncoderKeepsTheTransformerAndTheNextDownloadFetchesTheRest)
{
    script->holdUntilCancelled = sharedEncoder;
    const auto library = makeLibrary();
    library->download(FastImageModel::zImageTurbo);
    ASSERT_TRUE(QTest::qWaitFor([&] { return script->holding.load(); }, kHangMilliseconds));
    // The held fetch reported half of the encoder.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return library->state(FastImageModel::zImageTurbo).currentFile == sharedEncoder; },
        kHangMilliseconds));
    // The transformer counts in full and the encoder by half: 3,864,250,304 + 1,248,640,656 =
    // 5,112,890,960 bytes.
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo).bytesWritten, 3'864'250'304 + encoderBytes / 2);

    library->cancelDownload();
    ASSERT_TRUE(waitForDownload(*library));
    // The half reported for the encoder is dropped, because after the cancel only what is on disk
    // counts.
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::partial(3'864'250'304));

    // Without this the fake would hold the encoder again and the second download would not end.
    script->holdUntilCancelled.clear();
    script->requested.clear();
    library->download(FastImageModel::zImageTurbo);
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo).bytesWritten, 3'864'250'304);
    ASSERT_TRUE(waitForDownload(*library));
    EXPECT_EQ(script->requestedFiles(), (std::vector<QString>{sharedEncoder, zVae}));
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::installed());
}

TEST_F(FastLibraryFixture, AFailedFetchOrReceiptEndsFailedAndKeepsWhatIsComplete)
{
    // An empty sentence means that the wording is not fixed and the message only has to be there.
    // leftOnDisk is the sum of the model's file sizes after the failure.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString sentence;
        std::int64_t leftOnDisk;
    };
    // The set is fetched in order, so a failing encoder leaves the transformer, and a failing
    // autoencoder leaves 3,864,250,304 + 2,497,281,312 = 6,361,531,616 bytes. In the last case a
    // non-empty folder stands where the receipt goes, so all files arrive and only the final write
    // fails.
    const std::vector<Case> cases = {
        {"a corrupted encoder",
         [&] {
             script->failures.emplace(sharedEncoder,
                                      QwenFailure{QwenImageEngineError::modelCorrupted(sharedEncoder)});
         },
         QwenImageEngineError::modelCorrupted(sharedEncoder).message(), 3'864'250'304},
        {"a refused autoencoder",
         [&] {
             script->failures.emplace(zVae, QwenFailure{QwenImageEngineError::downloadFailed(
                                                QStringLiteral("flux1-ae.safetensors: 404"))});
         },
         QStringLiteral("The download failed: flux1-ae.safetensors: 404"), 3'864'250'304 + encoderBytes},
        {"a receipt that cannot be written",
         [&] { QDir().mkpath(local(QStringLiteral(".receipt-zImageTurbo.json")) + QStringLiteral("/x")); },
         QString(), zTotal},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        // Wiping comes before arrange(), which may itself create something in the folder, and the
        // library is made last so that it starts from the arranged disk.
        QDir(support()).removeRecursively();
        script->failures.clear();
        entry.arrange();
        const auto library = makeLibrary();
        library->download(FastImageModel::zImageTurbo);
        ASSERT_TRUE(waitForDownload(*library));
        const QwenDownloadState state = library->state(FastImageModel::zImageTurbo);
        ASSERT_TRUE(state.is(Kind::failed));
        if (!entry.sentence.isEmpty())
            EXPECT_EQ(state.message, entry.sentence);
        else
            EXPECT_FALSE(state.message.isEmpty());
        // A file that was not placed has to add 0 for the sum to match.
        std::int64_t onDisk = 0;
        for (const QwenImageFile &file : catalogue.files(FastImageModel::zImageTurbo))
            onDisk += QwenImageLibrary::fileSize(local(file));
        EXPECT_EQ(onDisk, entry.leftOnDisk);
        // The failure outlives a refresh even in the last case, where the files are complete but
        // no receipt can be read.
        library->refresh();
        EXPECT_EQ(library->state(FastImageModel::zImageTurbo), state);
    }
}

TEST_F(FastLibraryFixture, AProgressReportAfterTheInstallLeavesItInstalled)
{
    auto handlers = std::make_shared<std::vector<QwenWeightFetcher::ProgressHandler>>();
    // The member function needs this-> because the local variable of the same name hides it.
    FastImageLibrary::Options options = this->options();
    options.makeFetcher = [handlers] { return std::make_shared<KeepingFetcher>(handlers); };
    FastImageLibrary library(options);
    library.download(FastImageModel::flux2Klein4B);
    ASSERT_TRUE(waitForDownload(library));
    ASSERT_EQ(library.state(FastImageModel::flux2Klein4B), QwenDownloadState::installed());
    // One handler for each file of the set; the first belongs to the transformer.
    ASSERT_EQ(handlers->size(), 3u);

    QSignalSpy states(&library, &FastImageLibrary::statesChanged);
    // If the late report were taken, the model would fall back from installed to downloading. The
    // event rounds give a posted report time to arrive before the signals are counted.
    handlers->front()(1000);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(states.count(), 0);
    EXPECT_EQ(library.state(FastImageModel::flux2Klein4B), QwenDownloadState::installed());
}

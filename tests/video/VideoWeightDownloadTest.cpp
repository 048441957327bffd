#include "VideoLibraryRig.h"
#include "tests/support/Waiting.h"

using namespace vm;
using namespace vm::test;

namespace {

const QString wanID = QStringLiteral("Corvanta/wan2.2-ti2v-5b-diffusers-8bit");
const QString gatedID = QStringLiteral("fennick/ltx-2.5-mlx-q4");
// The mark that stands where a token was removed from a message.
const QString bullets = QStringLiteral("\u2022\u2022\u2022\u2022");

// A library whose hub client is the stand-in hf.
struct DownloadRig : LibraryRig {
    DownloadRig() { installHubClient(); }

    void storeToken(const QString &token)
    {
        // ASSERT macros return from the enclosing function, which therefore has to be void; a
        // failure here ends this helper but not the test that called it.
        ASSERT_TRUE(secrets->set(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount, token));
    }

    // Runs one download to its end and answers the operation it ended in.
    LibraryOperationState downloadToEnd(const VideoModel &model)
    {
        // Needs an open library, so open() comes first in each test that uses this.
        library->download(model);
        EXPECT_TRUE(waitForTask());
        return library->operation();
    }
};

} // namespace

TEST(VideoWeightDownload, FetchesThePinnedRevisionWritesTheReceiptAndDropsTheCache)
{
    DownloadRig rig;
    rig.storeToken("hf_SecretToken123");
    VideoModelLibrary &library = rig.open();
    const VideoModel &wan = catalogueModel(wanID);

    library.download(wan);
    // Checked before anything is waited for: download() itself sets the operation, and the
    // progress stays empty until the client reports a percentage.
    EXPECT_EQ(library.operation(), LibraryOperationState::working("Downloading " + wan.name));
    EXPECT_EQ(library.availability(wan), VideoModelAvailability::downloading(std::nullopt));
    ASSERT_TRUE(rig.waitForTask());

    EXPECT_EQ(library.operation(), LibraryOperationState::idle());
    EXPECT_EQ(library.availability(wan).kind, VideoModelAvailability::Kind::installed);
    EXPECT_EQ(library.modelURL(wan)->toLocalFile(), rig.modelFolder(wan));
    // The receipt is what marks a folder as a finished install; it names the model and the pinned
    // revision, so what was fetched can be told later.
    const auto receipt = decodeReceipt(readFile(rig.modelFolder(wan) + "/.installed.json"));
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->modelID, wan.id);
    EXPECT_EQ(receipt->revision, wan.pinnedRevision());
    EXPECT_FALSE(QFileInfo::exists(rig.modelFolder(wan) + "/.cache"));
    // A finished download does not make the model the active one.
    EXPECT_EQ(library.activeModelID(), std::nullopt);

    const auto calls = rig.hfCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(stringList(calls[0]["argv"]), weightDownloadArguments(wan, rig.modelFolder(wan)));
    EXPECT_EQ(calls[0]["hfToken"], "hf_SecretToken123") << "the token travels in the environment";
    // The first and last occurrence being the same means the token appears once in the whole
    // record. The line above has already shown that this one place is the environment, so it is
    // not among the arguments.
    EXPECT_EQ(calls[0].dump().find("hf_SecretToken123"), calls[0].dump().rfind("hf_SecretToken123"))
        << "and nowhere else";
}

TEST(VideoWeightDownload, WithoutAStoredTokenTheEnvironmentPassesUnchanged)
{
    DownloadRig rig;
    VideoModelLibrary &library = rig.open();
    EXPECT_EQ(rig.downloadToEnd(catalogueModel(wanID)), LibraryOperationState::idle());
    ASSERT_EQ(rig.hfCalls().size(), 1u);
    EXPECT_TRUE(rig.hfCalls()[0]["hfToken"].is_null());
    EXPECT_EQ(library.downloadedIDs(), (std::set<QString>{wanID}));
}

TEST(VideoWeightDownload, ProgressFollowsTheClientsLastPercentage)
{
    DownloadRig rig;
    // The last figure is lower than the one before it on purpose: 0.45 must be shown, not the
    // highest value of 0.80.
    rig.environment.insert("FAKE_HF_PROGRESS", "12,80,45");
    // Keeps the client running after its last percentage, so the progress can be observed before
    // the task ends.
    rig.environment.insert("FAKE_HF_SLEEP", "30");
    VideoModelLibrary &library = rig.open();
    const VideoModel &wan = catalogueModel(wanID);
    library.download(wan);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library.operation().progress == 0.45; }, kHangMilliseconds));
    EXPECT_EQ(library.operation().label, "Downloading " + wan.name);
    EXPECT_EQ(library.availability(wan), VideoModelAvailability::downloading(0.45));
    library.cancel();
    ASSERT_TRUE(rig.waitForTask());
}

TEST(VideoWeightDownload, ClientFailuresBecomeRedactedAdvice)
{
    const VideoModel &gated = catalogueModel(gatedID);
    struct Case {
        const char *output;
        bool echoToken;
        QString expected;
    };
    // A 403 and a 401 are replaced by advice. Other output is shown as it came, with the token
    // masked both as bare text and behind "Bearer".
    const Case cases[] = {
        {"403 Forbidden: you must accept the conditions", false,
         gated.name +
             " needs its licence accepted on Hugging Face. Open its model card, accept the terms, then "
             "download again."},
        {"401 Unauthorized", true,
         "Hugging Face rejected the access token. Add a valid token in Models, then download again."},
        {"Repository Not Found", true,
         "Repository Not Found\ntoken " + bullets + " sent as Authorization: Bearer " + bullets + "\n"},
    };
    for (const Case &test : cases) {
        // A fresh rig for each case, so that variables set for one do not reach the next.
        DownloadRig rig;
        // The token has no hf_ prefix, so masking the bare copy has to go by the stored value and
        // not by a token's usual look.
        rig.storeToken("plain-token-text");
        rig.environment.insert("FAKE_HF_OUTPUT", test.output);
        rig.environment.insert("FAKE_HF_EXIT", "1");
        if (test.echoToken)
            rig.environment.insert("FAKE_HF_ECHO_TOKEN", "1");
        rig.open();
        EXPECT_EQ(rig.downloadToEnd(gated), LibraryOperationState::failed(test.expected)) << test.output;
        // Nothing is removed: the started folder is a partial download.
        QDir().mkpath(rig.modelFolder(gated));
        // refresh looks at the disk again: a model folder without a receipt counts as a partial
        // download.
        rig.library->refresh();
        EXPECT_EQ(rig.library->availability(gated).kind, VideoModelAvailability::Kind::partialDownload);
    }
}

// No part of the stored token reaches the failure sentence: not when the error tail's cut runs
// through it, not when it holds characters that end the bearer pattern's match.
TEST(VideoWeightDownload, NoPartOfTheTokenReachesTheFailureSentence)
{
    const VideoModel &gated = catalogueModel(gatedID);
    // The token has 21 characters. In cutThrough its last 16, a space, 1182 x's and the newline
    // after the client's output make 1200. Cutting first would leave those 16, which no longer
    // match the stored token. Masking first gives 1209 characters, whose last 1200 still hold the
    // bullets.
    const QString token = QStringLiteral("hf_abc/DEF+ghi=JKLmno");
    // The tail of 1200 characters starts five characters into the token.
    const QString cutThrough =
        QStringLiteral("Repository Not Found ") + token + u' ' + QString(1200 - (token.size() - 5) - 2, u'x');
    const struct {
        const char *name;
        QString output;
        bool echoToken;
    } cases[] = {
        {"cut by the tail", cutThrough, false},
        {"bearer credential", QStringLiteral("Repository Not Found"), true},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        DownloadRig rig;
        rig.storeToken(token);
        rig.environment.insert("FAKE_HF_OUTPUT", test.output);
        rig.environment.insert("FAKE_HF_EXIT", "1");
        if (test.echoToken)
            rig.environment.insert("FAKE_HF_ECHO_TOKEN", "1");
        rig.open();
        const LibraryOperationState state = rig.downloadToEnd(gated);
        ASSERT_TRUE(state.kind == LibraryOperationState::Kind::failed);
        const QString shown = state.message;
        EXPECT_TRUE(shown.contains(bullets)) << shown.toStdString();
        // Slides a window of four characters over the token, 18 positions for 21 characters, so
        // any surviving piece of four or more is found, wherever it was cut.
        for (qsizetype start = 0; start + 4 <= token.size(); ++start)
            EXPECT_FALSE(shown.contains(token.mid(start, 4))) << token.mid(start, 4).toStdString();
    }
}

// Weights are never placed through a link: a chosen link is resolved once, and a link standing
// as the library or a model's folder later refuses the download before the hub client runs.
TEST(VideoWeightDownload, WeightsAreNeverPlacedThroughALinkedFolder)
{
    DownloadRig rig;
    const VideoModel &wan = catalogueModel(wanID);
    const QString elsewhere = rig.root.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString linked = rig.root.filePath("linked-library");
    ASSERT_TRUE(QFile::link(elsewhere, linked));

    VideoModelLibrary &library = rig.open();
    library.chooseLibraryFolder(linked);
    // The root is the folder the link led to, so turning the link elsewhere later does not move
    // the library.
    EXPECT_EQ(library.rootURL(), QUrl::fromLocalFile(elsewhere));

    // A model folder planted as a link inside the library.
    const QString target = rig.root.filePath("target");
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(QFile::link(target, library.modelFolder(wan)));
    const LibraryOperationState planted = rig.downloadToEnd(wan);
    EXPECT_TRUE(planted.kind == LibraryOperationState::Kind::failed);
    EXPECT_EQ(planted.message, QStringLiteral("The folder \u201C%1\u201D is a link to another place. Choose "
                                              "the folder it leads to as the model library, then download "
                                              "again.")
                                   .arg(library.modelFolder(wan)));
    // Removes the link itself and leaves target in place, which is linked to again below.
    ASSERT_TRUE(QFile::remove(library.modelFolder(wan)));

    // The saved library folder replaced by a link after it was chosen.
    ASSERT_TRUE(QDir(elsewhere).removeRecursively());
    ASSERT_TRUE(QFile::link(target, elsewhere));
    const LibraryOperationState replaced = rig.downloadToEnd(wan);
    EXPECT_TRUE(replaced.kind == LibraryOperationState::Kind::failed);
    EXPECT_TRUE(replaced.message.contains(elsewhere)) << replaced.message.toStdString();
    EXPECT_TRUE(rig.hfCalls().empty());
    // Neither attempt wrote anything through a link; together with the empty call list this shows
    // that the refusal comes before any work.
    EXPECT_TRUE(QDir(target).isEmpty());
}

TEST(VideoWeightDownload, SpaceIsCheckedBeforeTheHubClient)
{
    LibraryRig rig; // no hub client
    const VideoModel &model = catalogueModel(QStringLiteral("fennick/ltx-2.3-mlx-q4"));
    // The shift counts in units of 2^30 bytes, which is what the message calls GB. The value does
    // not fit an int, hence the qint64.
    rig.freeBytes = qint64(46) << 30;
    VideoModelLibrary &library = rig.open();
    library.download(model);
    EXPECT_EQ(library.operation(),
              LibraryOperationState::failed(
                  "This download needs about 47 GB free; the selected volume has 46 GB."));

    // Exactly 47 is enough. The same call now gets as far as the missing client, which shows that
    // the space check comes first; it also shows that free space is read at each download and not
    // once at opening.
    rig.freeBytes = qint64(47) << 30;
    library.download(model);
    EXPECT_EQ(library.operation(), LibraryOperationState::failed(
                                       "Install the selected model engine before downloading its weights."));
    EXPECT_FALSE(library.taskRunning());
    EXPECT_TRUE(rig.hfCalls().empty());
}

TEST(VideoWeightDownload, ACancelledDownloadBlocksTheNextUntilItsClientHasEnded)
{
    DownloadRig rig;
    rig.environment.insert("FAKE_HF_SLEEP", "30");
    rig.environment.insert("FAKE_HF_PROGRESS", "10");
    VideoModelLibrary &library = rig.open();
    const VideoModel &wan = catalogueModel(wanID);
    library.download(wan);
    // Waiting for 0.1 makes sure the client is really running before it is cancelled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return library.operation().progress == 0.1; }, kHangMilliseconds));

    library.cancel();
    // cancel() shows the idle state at once, although the client and its task have yet to end. The
    // lines below rely on that gap.
    EXPECT_EQ(library.operation(), LibraryOperationState::idle());
    EXPECT_EQ(library.availability(wan).kind, VideoModelAvailability::Kind::partialDownload);
    library.download(wan);
    EXPECT_EQ(library.operation(), LibraryOperationState::idle()) << "refused while the first task ends";
    // The refusal arrives as a future that has already finished, so its result can be read without
    // running the event loop.
    const QFuture<Status<LibraryError>> refused = library.deleteModel(wan);
    ASSERT_TRUE(refused.isFinished()) << "refused at once";
    EXPECT_FALSE(refused.result()) << "its client may still be writing into the folder";

    ASSERT_TRUE(rig.waitForTask());
    EXPECT_EQ(rig.hfCalls().size(), 1u) << "never two clients";
    // When the stopped client's task ends, its failure replaces the idle state that cancel() had
    // set.
    EXPECT_EQ(library.operation().kind, LibraryOperationState::Kind::failed);
    EXPECT_TRUE(library.operation().message.contains("10%")) << "the stopped client's tail";
    EXPECT_FALSE(QFileInfo::exists(rig.modelFolder(wan) + "/.installed.json"));
    EXPECT_EQ(library.activeModelID(), std::nullopt);

    rig.environment.remove("FAKE_HF_SLEEP");
    // From here on only the new library is used. The record of client calls belongs to the rig and
    // carries on, so the count below is two: the cancelled run and this one.
    VideoModelLibrary &fresh = rig.open();
    EXPECT_EQ(rig.downloadToEnd(wan), LibraryOperationState::idle());
    EXPECT_EQ(rig.hfCalls().size(), 2u);
    EXPECT_TRUE(fresh.downloadedIDs().contains(wan.id));
}

TEST(VideoWeightDownload, DestroyingTheLibraryStopsTheClientAndWritesNoReceipt)
{
    DownloadRig rig;
    rig.environment.insert("FAKE_HF_SLEEP", "30");
    rig.environment.insert("FAKE_HF_PROGRESS", "5");
    VideoModelLibrary &library = rig.open();
    const VideoModel &wan = catalogueModel(wanID);
    library.download(wan);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library.operation().progress == 0.05; }, kHangMilliseconds));
    const auto started = std::chrono::steady_clock::now();
    // Destroys the library while its client still runs; the reference taken above must not be used
    // after this.
    rig.library.reset();
    // The bound lies well below the client's sleep setting of 30, so a destructor that waited for
    // the client to finish by itself would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(QFileInfo::exists(rig.modelFolder(wan) + "/.installed.json"));
}

// The Fast DiT card on a real session: tiny weights on a loopback hub, the stand-in worker.

#include "screens/studio/FastImageModelCard.h"

#include "design/widgets/CardParts.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/TextViews.h"
#include "tests/screens/studio/ScreenWorld.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace vm;
using namespace vm::test;

namespace {

// Limits the rate at which the hub sends a file, so that a test can look at a download, or cancel
// it, before it ends. The other script fields keep their defaults.
HubResponseScript slowly(qint64 bytesPerSecond)
{
    HubResponseScript script;
    script.bytesPerSecond = bytesPerSecond;
    return script;
}

// Builds the card over the session in the test's own world. Tests prepare the engine and the hub
// scripts on that world, act through the card's buttons, and then compare the widgets with the
// library's state.
class FastImageModelCardTest : public ::testing::Test {
protected:
    // Creates the card when a test asks for it, so the test decides whether the engine becomes
    // ready before the card exists or while it is already on screen.
    FastImageModelCard &show()
    {
        card = std::make_unique<FastImageModelCard>(world.fast(), world.root().sessionModel());
        card->resize(760, 420);
        card->show();
        return *card;
    }

    // Finds a widget by object name and type. It returns a value, so it cannot use ASSERT; a
    // missing name is reported by EXPECT with the name in the message.
    template <typename T = QWidget> T *part(const QString &name) const
    {
        T *found = card->findChild<T *>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    CardButton *button(const char *name) const { return part<CardButton>(QString::fromLatin1(name)); }
    // Asks whether the part would show inside the card, which depends on the hidden flags between
    // the two and not on the window being exposed yet.
    bool visible(const char *name) const { return part(QString::fromLatin1(name))->isVisibleTo(card.get()); }

    FastImageLibrary &library() { return world.fast().library(); }

    // The card goes first because it refers to the session in the world. Waiting for the pool then
    // lets background jobs finish before the world itself is destroyed.
    void TearDown() override
    {
        card.reset();
        backgroundPool()->waitForDone();
    }

    // Declared before the card so that it is constructed earlier and destroyed later.
    ScreenWorld world;
    std::unique_ptr<FastImageModelCard> card;
};

} // namespace

TEST_F(FastImageModelCardTest, WithoutTheEngineEveryDownloadIsDisabledAndTheHeaderSaysWhy)
{
    show();
    EXPECT_TRUE(visible("fastCard.engineLine"));
    for (const char *name : {"fastCard.zImageTurbo.download", "fastCard.flux2Klein4B.download"}) {
        EXPECT_TRUE(visible(name)) << name;
        EXPECT_FALSE(button(name)->isEnabled()) << name;
        EXPECT_EQ(button(name)->title(), QStringLiteral("Download"));
    }
    // The disabled button is explained by the engine line in the header; the row's own warning
    // stays hidden because space and memory are fine.
    EXPECT_FALSE(visible("fastCard.zImageTurbo.warning"));
    EXPECT_EQ(part<CardLabel>(QStringLiteral("fastCard.zImageTurbo.size"))->text(), QStringLiteral("0.2 MB"));

    // The card is already on screen here, so these checks prove that it follows the engine's
    // change without being rebuilt.
    world.makeEngineReady();
    EXPECT_FALSE(visible("fastCard.engineLine"));
    EXPECT_TRUE(button("fastCard.zImageTurbo.download")->isEnabled());
}

TEST_F(FastImageModelCardTest, ADownloadShowsItsFileAndMovingProgressThenReadyAndDeleteRefusedDuringARender)
{
    world.makeEngineReady();
    // Slow enough for the progress to be seen moving.
    world.hub.scriptFile(world.fastCatalogue.textEncoder.repositoryID,
                         world.fastCatalogue.textEncoder.remotePath, slowly(256 * 1024));
    show();
    QTest::mouseClick(button("fastCard.zImageTurbo.download"), Qt::LeftButton);
    ASSERT_TRUE(visible("fastCard.zImageTurbo.progress"));
    // The other row waits for this download.
    EXPECT_FALSE(button("fastCard.flux2Klein4B.download")->isEnabled());

    // The bar is looked up once and read on every poll below.
    auto *bar = part<InstrumentProgress>(QStringLiteral("fastCard.zImageTurbo.progress"));
    std::vector<double> seen;
    // The wait condition also collects samples: each poll stores the bar's figure if there is one
    // and it differs from the last stored figure. The wait ends when the library reports the model
    // installed.
    ASSERT_TRUE(waitFor([&] {
        if (bar->value() && (seen.empty() || *bar->value() != seen.back()))
            seen.push_back(*bar->value());
        return library().state(FastImageModel::zImageTurbo).is(QwenDownloadState::Kind::installed);
    }));
    // Three different figures rule out a bar that merely jumps from empty to full.
    EXPECT_GE(seen.size(), 3u) << "the progress figure should move through several values";
    EXPECT_FALSE(part<Readout>(QStringLiteral("fastCard.zImageTurbo.file"))->text().isEmpty());
    // Sorted samples mean that the progress did not step backwards, for instance when the download
    // went from one file to the next.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(visible("fastCard.zImageTurbo.ready"));
    EXPECT_TRUE(button("fastCard.zImageTurbo.delete")->isEnabled());
    EXPECT_TRUE(button("fastCard.flux2Klein4B.download")->isEnabled());

    // The confirmation is opened while idle; a render starts before its Delete is pressed.
    QTest::mouseClick(button("fastCard.zImageTurbo.delete"), Qt::LeftButton);
    QMessageBox *box = card->deleteConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Delete Z-Image Turbo?"));
    // The worker sleeps for four seconds, which keeps the render busy while the confirmation is
    // answered.
    WorkerScenario slowWorker(QStringLiteral(R"({"sleepMs": 4000})"));
    world.fast().setPrompt(QStringLiteral("a lighthouse at dusk"));
    world.fast().generate();
    ASSERT_TRUE(world.fast().state().isBusy());
    // The row's button is disabled by now, but the box opened earlier can still be answered, so
    // the refusal has to happen at the moment of confirming as well.
    EXPECT_FALSE(button("fastCard.zImageTurbo.delete")->isEnabled());
    QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("fastCard.confirmDelete.delete")),
                      Qt::LeftButton);
    // Pressing Delete closes the question even though nothing is removed. The state and the file
    // on disk are both checked, since either could change without the other.
    EXPECT_EQ(card->confirmingDelete(), std::nullopt);
    EXPECT_TRUE(library().state(FastImageModel::zImageTurbo).is(QwenDownloadState::Kind::installed));
    EXPECT_TRUE(QFileInfo::exists(
        library().localPath(world.fastCatalogue.diffusionFile(FastImageModel::zImageTurbo))));

    world.fast().cancel();
    // Cancelling is not immediate; delete stays blocked until the session has left its busy state.
    ASSERT_TRUE(waitFor([&] { return !world.fast().state().isBusy(); }));
    // Once idle, the same confirmation removes the weights.
    QTest::mouseClick(button("fastCard.zImageTurbo.delete"), Qt::LeftButton);
    box = card->deleteConfirmation();
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("fastCard.confirmDelete.delete")),
                      Qt::LeftButton);
    // Compares the whole state, so a remainder reported as partial would not pass.
    EXPECT_TRUE(waitFor(
        [&] { return library().state(FastImageModel::zImageTurbo) == QwenDownloadState::notDownloaded(); }));
    EXPECT_TRUE(visible("fastCard.zImageTurbo.download"));
}

TEST_F(FastImageModelCardTest, ACancelledDownloadOffersResumeAndResumesFromItsPartialBytes)
{
    world.makeEngineReady();
    const QwenImageFile encoder = world.fastCatalogue.textEncoder;
    // At 64 KiB per second the encoder is still arriving when the cancel button is pressed.
    world.hub.scriptFile(encoder.repositoryID, encoder.remotePath, slowly(64 * 1024));
    show();
    QTest::mouseClick(button("fastCard.flux2Klein4B.download"), Qt::LeftButton);
    const QString partialPath = library().localPath(encoder);
    // Wait until part of the shared encoder has arrived, then cancel from the row.
    ASSERT_TRUE(waitFor([&] {
        // Both conditions are needed: the encoder must be the current file, and the bytes written
        // must have passed a quarter of the total plus 20 KiB. With a total of 200 KiB that would
        // mean more than 70 KiB.
        const auto state = library().state(FastImageModel::flux2Klein4B);
        return state.is(QwenDownloadState::Kind::downloading) && state.currentFile == encoder.filename &&
               state.bytesWritten > state.totalBytes / 4 + 20 * 1024;
    }));
    QTest::mouseClick(button("fastCard.flux2Klein4B.cancel"), Qt::LeftButton);
    // The partial state is read after the download has really stopped, because the click only asks
    // for it.
    ASSERT_TRUE(waitFor([&] { return !library().isDownloading(); }));
    ASSERT_TRUE(library().state(FastImageModel::flux2Klein4B).is(QwenDownloadState::Kind::partial));
    EXPECT_TRUE(visible("fastCard.flux2Klein4B.download"));
    EXPECT_EQ(button("fastCard.flux2Klein4B.download")->title(), QStringLiteral("Resume"));

    // Dropping the script lets the rest arrive at full speed. Clearing the request log matters for
    // the check below, which must not see requests from the first attempt.
    world.hub.clearScripts();
    world.hub.resetRequests();
    QTest::mouseClick(button("fastCard.flux2Klein4B.download"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !library().isDownloading(); }));
    EXPECT_TRUE(library().state(FastImageModel::flux2Klein4B).is(QwenDownloadState::Kind::installed));
    bool resumed = false;
    // A GET counts as resumed if its range starts past the first byte: "bytes=51200-" does, while
    // "bytes=0-" or a missing header means a fetch from the start.
    for (const HubRequest &request : world.hub.requests())
        if (request.path.endsWith(encoder.remotePath) && request.method == "GET")
            resumed = resumed || (request.headers.value("range").startsWith("bytes=") &&
                                  !request.headers.value("range").startsWith("bytes=0-"));
    EXPECT_TRUE(resumed) << "the encoder should be fetched from its partial bytes on";
    Q_UNUSED(partialPath);
}

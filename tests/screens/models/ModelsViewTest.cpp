// The Models screen on a real session: the stand-in uv and hf, the loopback hub, the
// stand-in worker.

#include "screens/models/ModelsView.h"

#include "design/widgets/CardParts.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/TextViews.h"
#include "diffusion/nebulith/PresetSettings.h"
#include "platform/FreeSpace.h"
#include "screens/models/ModelLibraryRow.h"
#include "screens/models/ModelsLogic.h"
#include "screens/models/QwenImageModelCard.h"
#include "screens/models/VideoModelLibraryRow.h"
#include "tests/screens/studio/ScreenWorld.h"
#include "tests/support/TestFiles.h"
#include "video/VideoCatalogue.h"
#include "video/VideoModelLibrary.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace vm;
using namespace vm::test;

namespace {

// Holds the session world and the view on top of it. The view is not built until show() is called,
// so a test can first put files on disk, script the hub or make the engine ready, and the screen
// then opens on that state.
class ModelsViewTest : public ::testing::Test {
protected:
    // Builds the screen on the world's own models, so what a test changes through the world is
    // what the screen displays. It waits for the window to be exposed because clicks and show
    // events need a window that is really up.
    ModelsView &show()
    {
        view = std::make_unique<ModelsView>(
            ModelsScreenModels{world.root().sessionModel(), world.root().presetLibrary(), world.qwen(), world.fast(),
                               world.root().video(), *world.root().videoModelLibrary()});
        view->resize(1280, 840);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return *view;
    }

    // Finds a descendant by object name and type. A missing part is reported with its name but
    // still returned as null, since a fatal assertion cannot be used in a function that returns a
    // value; callers therefore need names that exist.
    template <typename T = QWidget> T *part(const QString &name) const
    {
        T *found = view->findChild<T *>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    CardButton *button(const QString &name) const { return part<CardButton>(name); }
    // Asks whether the part would be visible if the view were, so the answer depends on the hidden
    // state of the part and its parents inside the view and not on the window itself.
    bool visible(const QString &name) const { return part(name)->isVisibleTo(view.get()); }

    // Returns null without failing when no row has the id, because a filter may rightly have
    // removed it. Look the row up again after the list has changed.
    VideoModelLibraryRow *videoRow(const QString &id) const
    {
        for (VideoModelLibraryRow *row : view->videoRows())
            if (row->videoModel().id == id)
                return row;
        return nullptr;
    }

    // The view goes first, while the models it refers to still exist. Then the background pool is
    // drained, so that no job is still running when the world is destroyed.
    void TearDown() override
    {
        view.reset();
        backgroundPool()->waitForDone();
    }

    // Declared before the view, so that it is destroyed after it even if TearDown has not reset
    // the view.
    ScreenWorld world;
    std::unique_ptr<ModelsView> view;
};

} // namespace

TEST_F(ModelsViewTest, OpensOnTheImageModelsAndRescansOnEachCategoryChange)
{
    show();
    EXPECT_EQ(view->category(), ModelLibraryCategory::images);
    EXPECT_EQ(view->findChild<ConsoleTitle *>()->subtitleView()->text(), QStringLiteral("IMAGE"));
    EXPECT_TRUE(part<Readout>(QStringLiteral("models.free"))->text().endsWith(QStringLiteral(" GB FREE")));
    // Opening the screen already counts as one scan; the later count of 3 builds on it.
    EXPECT_EQ(view->rescans(), 1);
    EXPECT_TRUE(visible(QStringLiteral("qwenCard")));
    EXPECT_TRUE(visible(QStringLiteral("fastCard")));
    // This test does not call makeEngineReady(), so the card offers to install the engine.
    EXPECT_TRUE(visible(QStringLiteral("qwenCard.engine.install")));
    EXPECT_FALSE(visible(QStringLiteral("models.videos")));

    QTest::mouseClick(button(QStringLiteral("models.category.videos")), Qt::LeftButton);
    EXPECT_EQ(view->findChild<ConsoleTitle *>()->subtitleView()->text(), QStringLiteral("VIDEO"));
    EXPECT_TRUE(visible(QStringLiteral("models.videos")));
    // With no filter set, the list has one row for each catalogue entry.
    EXPECT_EQ(view->videoRows().size(), videoModelCatalogue().size());
    // The three clicks are videos again, which is already selected, then images. Together with the
    // opening and the first click on videos this makes three scans; counting the repeated click
    // would make four.
    QTest::mouseClick(button(QStringLiteral("models.category.videos")), Qt::LeftButton);
    QTest::mouseClick(button(QStringLiteral("models.category.images")), Qt::LeftButton);
    EXPECT_EQ(view->rescans(), 3) << "the selected segment again rescans nothing";
}

TEST_F(ModelsViewTest, OnlyTheSelectedPresetShowsItsStateAndSelectOnlyMovesIt)
{
    show();
    const QString turbo = QStringLiteral("models.preset.sdxlTurbo");
    const QString base = QStringLiteral("models.preset.sdxlBase");
    // sdxlTurbo is the preset a fresh session has selected, so its row is the one with the hint
    // and the disabled select button.
    EXPECT_TRUE(visible(turbo + ".selected"));
    EXPECT_TRUE(visible(turbo + ".hint"));
    EXPECT_FALSE(button(turbo + ".selectOnly")->isEnabled());
    EXPECT_FALSE(visible(base + ".selected"));
    EXPECT_TRUE(button(base + ".selectOnly")->isEnabled());
    // The 1024 default shows that this world's computer is above the lowest memory tier, where the
    // canvas would be 512.
    EXPECT_EQ(part<CardLabel>(base + ".canvas")->text(), QStringLiteral("1024 × 1024 default"));

    // The click moves the selection in the studio model, and both rows must follow: one gains the
    // mark and the other loses it.
    QTest::mouseClick(button(base + ".selectOnly"), Qt::LeftButton);
    EXPECT_EQ(world.root().studio().selectedPreset(), ModelPreset::sdxlBase);
    EXPECT_TRUE(visible(base + ".selected"));
    EXPECT_FALSE(visible(turbo + ".selected"));

    // The state is set by hand, so the rows can be checked in the middle of a load without running
    // the worker.
    world.root().studio().setWorkState(WorkState::loading(0.5));
    EXPECT_TRUE(visible(base + ".cancel"));
    EXPECT_FALSE(visible(base + ".prepare"));
    EXPECT_TRUE(visible(base + ".status"));
    // The load belongs to the selected preset, so the other row keeps its prepare button and shows
    // no cancel.
    EXPECT_TRUE(visible(turbo + ".prepare"));
    world.root().studio().setWorkState(WorkState::ready(ModelPreset::sdxlBase));
    EXPECT_TRUE(visible(base + ".ready"));
}

// The engine keeps reordered copies of the weights beside the files (.prepared/weights): the row
// shows what the folder really takes, and measures again when the page is shown.
TEST_F(ModelsViewTest, APresetShowsWhatItsFolderTakesOnDiskKeptCopiesIncluded)
{
    // The folder is the hub download folder followed by the repository id, which is where the row
    // looks for the preset's files.
    const QString folder = world.root().sessionModel().paths().hubDownloadFolder() +
                           QStringLiteral("/stable-diffusion-v1-5/stable-diffusion-v1-5");
    // Ties the path written out above to the preset's real repository id. If the id changes, the
    // test stops here instead of waiting for a label that cannot appear.
    ASSERT_EQ(nebulith::presetSettings(ModelPreset::stableDiffusion15).repositoryId,
              "stable-diffusion-v1-5/stable-diffusion-v1-5");
    // One MiB of weights here and three MiB of kept copies below. Counting the weights alone would
    // stay under the 4 MiB asserted next.
    writeFile(folder + QStringLiteral("/unet/diffusion_pytorch_model.fp16.safetensors"),
              QByteArray(1 << 20, 'u'));
    writeFile(folder + QStringLiteral("/.prepared/weights"), QByteArray(3 << 20, 'w'));
    // The label is compared with this measurement and not with 4 MiB, since the space taken on
    // disk may be larger than the bytes written.
    const std::int64_t bytes = bytesOnDisk(folder);
    ASSERT_GE(bytes, std::int64_t(4) << 20);

    show();
    const QString sd15 = QStringLiteral("models.preset.stableDiffusion15.onDisk");
    // The label does not have to be there as soon as the page is shown, so the test polls for it
    // for up to ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return visible(sd15); }, 10000));
    EXPECT_EQ(part<CardLabel>(sd15)->text(), fileStyleBytes(bytes) + QStringLiteral(" on disk"));
    EXPECT_FALSE(visible(QStringLiteral("models.preset.sdxlTurbo.onDisk"))) << "nothing of it is on disk";

    // The files are removed behind the screen's back. Hiding and showing the page is what makes it
    // measure again, and with nothing left the label must disappear.
    QDir(folder).removeRecursively();
    view->hide();
    view->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !visible(sd15); }, 10000));
}

TEST_F(ModelsViewTest, TheVideoFiltersNarrowTheListAtOnce)
{
    show();
    view->setCategory(ModelLibraryCategory::videos);
    auto *family = part<QComboBox>(QStringLiteral("models.family"));
    QStringList items;
    for (int i = 0; i < family->count(); ++i)
        items << family->itemText(i);
    // The box holds the entry for no filter, then the families in the same code-point order as the
    // logic gives them.
    EXPECT_EQ(items, (QStringList{"All families", "CogVideoX", "HunyuanVideo", "LTX", "Lance", "Wan 2.2"}));

    // Typed as real key presses, with no Enter and no wait, so the list has to follow the text
    // itself.
    QTest::keyClicks(part<QLineEdit>(QStringLiteral("models.search")), QStringLiteral("ltx"));
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(view->videoRows().empty());
    for (VideoModelLibraryRow *row : view->videoRows())
        EXPECT_EQ(row->videoModel().family, QStringLiteral("LTX"));
    EXPECT_NE(videoRow(QStringLiteral("Tessaline/sulphur-2-distill-mlx-q4")), nullptr);

    auto *fit = part<QComboBox>(QStringLiteral("models.compatibility"));
    // Setting the index from code does not emit activated, which Qt reserves for a choice made by
    // the user, so the signal is sent by hand. Index 3 is the unsupported entry.
    fit->setCurrentIndex(3);
    emit fit->activated(3);
    EXPECT_TRUE(view->videoRows().empty()) << "nothing is unsupported on a 64 GiB computer";
    // The setup card is not part of the filtered list and stays visible when no row is left.
    EXPECT_TRUE(visible(QStringLiteral("models.videoSetup")));
}

// Takes one model through its whole life: install the engine, download, use, delete. Each step
// needs the state left by the one before, hence the fatal assertions between them.
TEST_F(ModelsViewTest, AnEngineInstallsAVideoModelDownloadsIsUsedAndDeleted)
{
    show();
    view->setCategory(ModelLibraryCategory::videos);
    // The stand-in uv sets up the Diffusers engine completely.
    const VideoModel model =
        *std::find_if(videoModelCatalogue().begin(), videoModelCatalogue().end(),
                      [](const VideoModel &m) { return m.runtime == VideoRuntime::diffusersMPS; });
    // The row and its button are kept for the whole test, so the screen must update rows in place
    // as the state changes. Replacing them would leave these pointers dangling.
    VideoModelLibraryRow *row = videoRow(model.id);
    ASSERT_NE(row, nullptr);
    const QString key = QStringLiteral("models.video.") + model.id;
    auto *action = row->findChild<CardButton *>(key + ".action");
    EXPECT_EQ(action->title(), QStringLiteral("Install ") + displayName(model.runtime));

    // The progress is checked right after the click without waiting, so the operation has to be
    // announced before the click handler returns.
    QTest::mouseClick(action, Qt::LeftButton);
    // No figure comes from uv: a moving bar and the operation's label.
    EXPECT_TRUE(visible(QStringLiteral("models.videoSetup.progress")));
    EXPECT_EQ(part<InstrumentProgress>(QStringLiteral("models.videoSetup.progress"))->value(), std::nullopt);
    EXPECT_FALSE(visible(QStringLiteral("models.videoSetup.percent")));
    // Visibility is asked relative to the row, so this checks the row's own state whatever is
    // around it.
    EXPECT_TRUE(row->findChild<QWidget *>(key + ".installing")->isVisibleTo(row));
    ASSERT_TRUE(waitFor([&] { return !world.videoLibrary().taskRunning(); }));
    EXPECT_FALSE(visible(QStringLiteral("models.videoSetup.progress")));
    // The title moving on to Download proves that the engine counts as ready. The library's
    // message is printed because it holds the reason if the installation failed.
    ASSERT_EQ(action->title(), QStringLiteral("Download"))
        << world.videoLibrary().operation().message.toStdString();

    // Every figure the library reports reaches the card's bar; the view hears of it first.
    auto *setupBar = part<InstrumentProgress>(QStringLiteral("models.videoSetup.progress"));
    std::vector<double> seen;
    // Qt calls direct slots in the order they were connected, so by the time this one runs the bar
    // already holds the new figure. Listening to the signal catches short-lived values that
    // polling could miss.
    QObject::connect(&world.videoLibrary(), &VideoModelLibrary::operationChanged, view.get(), [&] {
        // Repeated figures are dropped, so the count below measures movement and not the number of
        // signals.
        if (const auto value = setupBar->value(); value && (seen.empty() || seen.back() != *value))
            seen.push_back(*value);
    });
    // The same button now starts the download, since its action follows the row's state.
    QTest::mouseClick(action, Qt::LeftButton);
    auto *bar = row->findChild<InstrumentProgress *>(key + ".progress");
    EXPECT_TRUE(bar->isVisibleTo(row));
    ASSERT_TRUE(waitFor([&] { return !world.videoLibrary().taskRunning(); }));
    EXPECT_GE(seen.size(), 2u) << "the download's figure should move";
    EXPECT_FALSE(bar->isVisibleTo(row));
    ASSERT_EQ(world.videoLibrary().availability(model).kind, VideoModelAvailability::Kind::installed);
    EXPECT_EQ(action->title(), QStringLiteral("Use model"));

    // Using a model does two things: it selects the model in the video workspace and switches the
    // session to that section.
    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_EQ(world.root().video().selectedVideoModel(), model);
    EXPECT_EQ(world.root().sessionModel().selection(), WorkspaceSection::video);

    // The first click just opens the confirmation; deleting starts when its own Delete button is
    // pressed.
    QTest::mouseClick(row->findChild<CardButton *>(key + ".delete"), Qt::LeftButton);
    QMessageBox *box = row->deleteConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Delete %1?").arg(model.name));
    QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("models.video.confirmDelete.delete")),
                      Qt::LeftButton);
    // The deletion goes on after the click returns, and the row marks itself as deleting
    // meanwhile. The folder may be checked only once that mark is cleared.
    EXPECT_TRUE(row->isDeleting());
    ASSERT_TRUE(waitFor([&] { return !row->isDeleting(); }));
    EXPECT_FALSE(QFileInfo::exists(world.videoLibrary().modelFolder(model)));
    EXPECT_EQ(world.videoLibrary().availability(model).kind, VideoModelAvailability::Kind::notInstalled);
    // The row is back at Download and not at installing the engine: deleting a model leaves its
    // engine in place.
    EXPECT_EQ(action->title(), QStringLiteral("Download"));
}

TEST_F(ModelsViewTest, AQwenVariantDownloadsFromATinyCatalogueWithMovingProgress)
{
    QwenWeightCatalogue &catalogue = world.studio.catalogue;
    const auto variant = QwenImageVariant::q4K;
    // The variant needs three files: transformer, text encoder and VAE. Small bodies keep the
    // download short while it still goes through the real library and the loopback hub.
    world.serve(catalogue.transformers[0], QByteArray(192 * 1024, 't'));
    world.serve(catalogue.textEncoders[0], QByteArray(64 * 1024, 'e'));
    world.serve(catalogue.vae, QByteArray(1024, 'v'));
    // At 256 KiB per second the 192 KiB transformer takes about three quarters of a second, long
    // enough for the loop below to see figures between start and end.
    world.hub.scriptFile(catalogue.transformers[0].repositoryID, catalogue.transformers[0].remotePath, [] {
        HubResponseScript script;
        script.bytesPerSecond = 256 * 1024;
        return script;
    }());
    // Done before the screen is shown, so that the card opens with the engine ready and the
    // download button enabled.
    world.makeEngineReady();
    show();
    const QString key = QStringLiteral("qwenCard.q4K");
    EXPECT_TRUE(visible(QStringLiteral("qwenCard.engine.ready")));
    EXPECT_FALSE(visible(key + ".warning"));
    ASSERT_TRUE(button(key + ".download")->isEnabled());
    QTest::mouseClick(button(key + ".download"), Qt::LeftButton);
    ASSERT_TRUE(visible(key + ".progress"));
    auto *bar = part<InstrumentProgress>(key + ".progress");
    std::vector<double> seen;
    // The wait condition also samples the bar each time it is polled, keeping a value when it
    // differs from the last. It ends when the library stops downloading, whether that was success
    // or failure, so the state is checked afterwards.
    ASSERT_TRUE(waitFor([&] {
        if (bar->value() && (seen.empty() || seen.back() != *bar->value()))
            seen.push_back(*bar->value());
        return !world.qwen().library().isDownloading();
    }));
    // Three different figures mean at least one between the first and the last, so a bar that
    // merely jumps from start to end fails.
    EXPECT_GE(seen.size(), 3u) << "the variant's progress figure should move";
    ASSERT_TRUE(world.qwen().library().state(variant).is(QwenDownloadState::Kind::installed))
        << world.qwen().library().state(variant).message.toStdString();
    EXPECT_TRUE(visible(key + ".delete"));
    EXPECT_TRUE(button(key + ".delete")->isEnabled());
}

// Deleting weights is refused while a download runs. The test checks this for a variant and for an
// extra file, since each has its own confirmation.
TEST_F(ModelsViewTest, AQwenDeleteThatFailsSaysWhyAndTheRowsKeepWhatIsOnDisk)
{
    QwenWeightCatalogue &catalogue = world.studio.catalogue;
    world.serve(catalogue.transformers[0], QByteArray(64 * 1024, 't'));
    world.serve(catalogue.textEncoders[0], QByteArray(16 * 1024, 'e'));
    world.serve(catalogue.vae, QByteArray(1024, 'v'));
    world.serve(catalogue.tinyVAE, QByteArray(2048, 's'));
    world.serve(catalogue.turboAdapter, QByteArray(512 * 1024, 'a'));
    // 512 KiB at 16 KiB per second take about 32 seconds, so this download is still running while
    // both deletions are tried.
    world.hub.scriptFile(catalogue.turboAdapter.repositoryID, catalogue.turboAdapter.remotePath, [] {
        HubResponseScript script;
        script.bytesPerSecond = 16 * 1024;
        return script;
    }());
    world.makeEngineReady();
    show();
    QwenImageLibrary &library = world.qwen().library();
    // Waits until the library is idle; success has to be checked separately through the state.
    const auto settled = [&] { return waitFor([&] { return !library.isDownloading(); }); };
    // The downloads are started on the library directly and one after the other, as they are just
    // the setup for the deletions.
    library.download(QwenImageVariant::q4K);
    ASSERT_TRUE(settled());
    library.downloadExtra(catalogue.tinyVAE, {});
    ASSERT_TRUE(settled());
    ASSERT_TRUE(library.state(QwenImageVariant::q4K).is(QwenDownloadState::Kind::installed));
    ASSERT_TRUE(library.extraState(catalogue.tinyVAE).is(QwenDownloadState::Kind::installed));

    // Both confirmations open while nothing downloads; a download starts before Delete is pressed.
    QTest::mouseClick(button(QStringLiteral("qwenCard.q4K.delete")), Qt::LeftButton);
    // The box is held from before the download starts, because the refusal must come from pressing
    // Delete and not from a button disabled earlier.
    QMessageBox *variantBox = view->findChild<QwenImageModelCard *>()->deleteConfirmation();
    ASSERT_TRUE(variantBox);
    QTest::mouseClick(button(QStringLiteral("qwenCard.tinyVAE.delete")), Qt::LeftButton);
    auto *extraDelete = view->findChild<QPushButton *>(QStringLiteral("qwenCard.tinyVAE.confirmDelete.delete"));
    ASSERT_TRUE(extraDelete);
    library.downloadTurboAdapter();
    // If this download were not running, the deletions below would succeed and the test would
    // check nothing.
    ASSERT_TRUE(library.isDownloading());

    // Both deletions must report this same text through the session's error message.
    const QString refused = QStringLiteral(
        "The download failed: Wait for the current download to finish or cancel it before deleting weights.");
    QTest::mouseClick(variantBox->findChild<QPushButton *>(QStringLiteral("qwenCard.confirmDelete.delete")),
                      Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return world.root().sessionModel().isPresentingError(); }));
    EXPECT_EQ(world.root().sessionModel().errorMessage(), refused);
    // A refused deletion must leave the state and the row as they were; a row cleared too early
    // would offer to download weights that are still on disk.
    EXPECT_TRUE(library.state(QwenImageVariant::q4K).is(QwenDownloadState::Kind::installed));
    EXPECT_TRUE(visible(QStringLiteral("qwenCard.q4K.ready")));

    // Clears the first error, since otherwise the next wait would be satisfied at once by the old
    // message.
    world.root().sessionModel().setIsPresentingError(false);
    world.root().sessionModel().setErrorMessage(QString());
    QTest::mouseClick(extraDelete, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return world.root().sessionModel().isPresentingError(); }));
    EXPECT_EQ(world.root().sessionModel().errorMessage(), refused);
    EXPECT_TRUE(library.extraState(catalogue.tinyVAE).is(QwenDownloadState::Kind::installed));

    // Cancels instead of waiting out the slow download, then lets the library settle so that
    // teardown does not begin in the middle of a transfer.
    library.cancelDownload();
    EXPECT_TRUE(settled());
}

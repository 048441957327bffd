// The Studio screen with the real in-process engine on a tiny repository served by the
// loopback hub: a person presses RUN, watches the download, the load and four steps, and
// gets the image on screen and on disk.

#include "tests/workspace/WorkspaceTestSupport.h"

#include "design/widgets/BusyOverlay.h"
#include "design/widgets/CanvasArea.h"
#include "design/widgets/DenoiseStrip.h"
#include "design/widgets/PromptBox.h"
#include "design/widgets/RunButton.h"
#include "design/widgets/StateChip.h"
#include "design/widgets/TextViews.h"
#include "diffusion/MLXImageGenerationEngine.h"
#include "screens/studio/StudioColumn.h"
#include "screens/studio/StudioView.h"
#include "screens/studio/StudioViewport.h"
#include "tests/diffusion/FakePipeline.h"
#include "tests/support/HubServer.h"
#include "tests/support/TinyRepository.h"

#include <QFileInfo>
#include <QPlainTextEdit>
#include <QSet>
#include <QTest>

using namespace vm;
using namespace vm::test;

namespace {

// Members are destroyed in reverse order, so the rig with its session and engine goes first, then
// the server, then the folder the server reads from. Moving the server below the rig would take
// the hub away while an engine might still be fetching from it.
struct EndToEnd {
    EngineRig engineRig;
    QTemporaryDir served;
    std::unique_ptr<HubServer> server;
    std::unique_ptr<ModelRig> rig;

    EndToEnd()
    {
        // The repository sits under its own ID inside the served folder, because that ID is part
        // of the path the hub is asked for. It is written before the server starts.
        writeTinyRepository(served.path() + u'/' + repositoryID(ModelPreset::stableDiffusion15),
                            TinyArchitecture::sd15, WeightFiles::both, 5);
        server = std::make_unique<HubServer>(served.path());
        EXPECT_TRUE(server->start());
        // The rig's options serve as a base. The endpoint is turned to the loopback hub, and the
        // downloader and pipeline factory are cleared so that no substitute from the rig takes the
        // place of the real download and pipeline.
        ImageEngineOptions options = engineRig.options();
        options.hub.endpoint = server->url();
        options.downloader = nullptr;
        options.pipelineFactory = nullptr;
        rig = std::make_unique<ModelRig>(machine(16));
        Session::Dependencies dependencies;
        dependencies.paths = rig->paths;
        dependencies.engine = std::make_shared<MLXImageGenerationEngine>(machine(16), options);
        dependencies.videoLibrary = rig->library;
        dependencies.fileDialogs = rig->dialogs;
        // Replaces the rig's session with one that runs the real engine but shares the rig's
        // paths, store, library and dialogs. That is why the rig's history folder is still the
        // place to look for this session's files.
        rig->model = std::make_unique<Session>(rig->store, machine(16), std::move(dependencies));
    }
};

} // namespace

TEST(StudioScreenEndToEnd, RunDownloadsLoadsStepsAndShowsTheImage)
{
    EndToEnd e2e;
    Session &model = *e2e.rig->model;
    // The preset comes first because the step limit and the canvas sizes on offer depend on it.
    model.studio().selectPreset(ModelPreset::stableDiffusion15);
    model.studio().setSteps(4);
    model.studio().setWidth(256);
    model.studio().setHeight(256);
    model.studio().setSeedText(QStringLiteral("1234"));

    StudioView view(model.studio(), model.sessionModel());
    view.resize(1280, 840);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto *column = view.column();
    auto *viewport = view.viewport();
    column->conditioning()->prompt()->editor()->setFocus();
    QTest::keyClicks(column->conditioning()->prompt()->editor(), "a red castle on a mountain");

    // What a person sees, sampled at every change of the model.
    QSet<QString> chips;
    QSet<QString> buttons;
    QSet<QString> overlays;
    std::vector<std::size_t> barsSeen;
    // Qt runs directly connected slots in the order of connection, so connecting after the view is
    // built puts this sampler behind the slots the view connected in its constructor.
    QObject::connect(&model.studio(), &StudioModel::changed, &view, [&] {
        chips.insert(view.chip()->label());
        buttons.insert(column->runBar()->button()->label());
        if (viewport->overlay()->isVisible())
            overlays.insert(viewport->overlay()->labelView()->text());
        // A cell without a bar adds 0 and a cell with one adds 1, so four cells of which two are
        // filled give 2.
        std::size_t bars = 0;
        for (const DenoiseSlot &slot : viewport->strip()->content().cells)
            bars += slot.barHeight.has_value();
        barsSeen.push_back(bars);
    });

    QTest::mouseClick(column->runBar()->button(), Qt::LeftButton);
    // Being idle is not enough: the model may not have turned busy yet just after the click. The
    // record in the history shows that the run went through.
    ASSERT_TRUE(waitUntil([&] {
        return !model.studio().workState().isBusy() && !model.sessionModel().history().empty();
    })) << model.sessionModel().errorMessage().toStdString();

    EXPECT_TRUE(chips.contains("DOWNLOADING"));
    EXPECT_TRUE(chips.contains("LOADING"));
    EXPECT_TRUE(chips.contains("SAMPLING"));
    EXPECT_TRUE(buttons.contains("CANCEL"));
    EXPECT_TRUE(overlays.contains("DOWNLOADING WEIGHTS"));
    EXPECT_TRUE(overlays.contains("LOADING INTO MEMORY"));
    // The overlay counts finished steps, so a run of four must show 0 to 3. STEP 4 / 4 is not
    // asked for.
    for (int step = 0; step < 4; ++step)
        EXPECT_TRUE(overlays.contains(QStringLiteral("STEP %1 / 4").arg(step))) << step;
    EXPECT_NE(std::ranges::find(barsSeen, 2u), barsSeen.end());
    EXPECT_NE(std::ranges::find(barsSeen, 4u), barsSeen.end());

    EXPECT_EQ(view.chip()->label(), "RESIDENT");
    EXPECT_FALSE(viewport->overlay()->isVisible());
    ASSERT_TRUE(viewport->canvas()->showsImage());
    EXPECT_EQ(viewport->canvas()->image().size(), QSize(256, 256));
    EXPECT_TRUE(viewport->strip()->content().cells[3].newest);
    EXPECT_TRUE(column->lineage()->rows()[0]->isVisible());
    EXPECT_TRUE(column->lineage()->rows()[0]->isCurrent());
    // The seed has fewer than six digits, so it follows the ellipsis whole.
    EXPECT_EQ(column->lineage()->rows()[0]->seedView()->text(), QStringLiteral("\u20261234"));

    const GenerationRecord first = model.sessionModel().history().front();
    EXPECT_TRUE(QFileInfo::exists(e2e.rig->historyFolder() + "/" + first.imageFilename));
    EXPECT_TRUE(QFileInfo::exists(e2e.rig->historyFolder() + "/" + first.id + ".json"));
    const QImage firstImage = viewport->canvas()->image();

    // A second run with another seed, then the older row brings the first image back.
    model.studio().setSeedText(QStringLiteral("99"));
    QTest::keyClick(column->runBar()->button(), Qt::Key_Space);
    // The first run already left one record, so the wait asks for exactly two.
    ASSERT_TRUE(waitUntil(
        [&] { return !model.studio().workState().isBusy() && model.sessionModel().history().size() == 2; }));
    EXPECT_TRUE(column->lineage()->rows()[0]->isCurrent());
    EXPECT_NE(viewport->canvas()->image(), firstImage);
    QTest::mouseClick(column->lineage()->rows()[1], Qt::LeftButton);
    // The record's picture is read and decoded off the GUI thread.
    ASSERT_TRUE(waitUntil([&] { return column->lineage()->rows()[1]->isCurrent(); }));
    EXPECT_FALSE(column->lineage()->rows()[0]->isCurrent());
    // QImage compares pixels, so this also shows that saving and reading the file back lost
    // nothing.
    EXPECT_EQ(viewport->canvas()->image(), firstImage);
}

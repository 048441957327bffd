// The Studio with the real in-process engine on a tiny repository served by the loopback hub:
// preparation downloads and loads, a run reports its steps, and the image lands in the history.

#include "WorkspaceTestSupport.h"

#include "diffusion/MLXImageGenerationEngine.h"
#include "tests/diffusion/FakePipeline.h"
#include "tests/support/HubServer.h"
#include "tests/support/TinyRepository.h"

#include <QFileInfo>
#include <QImage>

using namespace vm;
using namespace vm::test;

namespace {

// Builds a session whose engine downloads from a local hub server, and records the work states it
// passes through. Members are destroyed in reverse order, so the session goes before the server
// its engine talks to, and the server before the folder it serves. The state listener captures
// this, so the object must stay where it was built.
struct EndToEnd {
    EngineRig engineRig;
    QTemporaryDir served;
    std::unique_ptr<HubServer> server;
    std::unique_ptr<ModelRig> rig;
    std::vector<WorkState> states;

    EndToEnd()
    {
        // The folder carries the preset's repository ID, so the path the engine asks the hub for
        // exists under the served root.
        writeTinyRepository(served.path() + u'/' + repositoryID(ModelPreset::stableDiffusion15),
                            TinyArchitecture::sd15, WeightFiles::both, 5);
        server = std::make_unique<HubServer>(served.path());
        EXPECT_TRUE(server->start());
        ImageEngineOptions options = engineRig.options();
        options.hub.endpoint = server->url();
        options.downloader = nullptr;
        options.pipelineFactory = nullptr;
        rig = std::make_unique<ModelRig>(machine(16));
        // The rig's scripted engine is replaced by the real one on the served repository.
        Session::Dependencies dependencies;
        // Paths, library and dialogs come from the rig, so the folders the test reads through the
        // rig are the ones this session writes to.
        dependencies.paths = rig->paths;
        dependencies.engine = std::make_shared<MLXImageGenerationEngine>(machine(16), options);
        dependencies.videoLibrary = rig->library;
        dependencies.fileDialogs = rig->dialogs;
        rig->model = std::make_unique<Session>(rig->store, machine(16), std::move(dependencies));
        // Connected after the session is replaced, because the studio belongs to the session. The
        // value is read while the signal is delivered, so passing states are kept as well as the
        // last one.
        QObject::connect(&rig->model->studio(), &StudioModel::changed, &rig->model->studio(),
                         [this](StudioModel::Field field) {
                             if (field == StudioModel::Field::workState)
                                 states.push_back(rig->model->studio().workState());
                         });
    }

    Session &model() { return *rig->model; }
};

// Matches the kind of state and ignores what it carries, as download and load fractions are not
// predictable.
template <typename Case> bool sawCase(const std::vector<WorkState> &states)
{
    return std::ranges::any_of(states, [](const WorkState &state) { return state.is<Case>(); });
}

} // namespace

TEST(StudioEndToEnd, PreparesRunsAndSavesAPngWithItsRecordAndTheSameSeedGivesTheSameBytes)
{
    EndToEnd e2e;
    Session &model = e2e.model();
    model.studio().selectPreset(ModelPreset::stableDiffusion15);
    model.studio().preparePreset(ModelPreset::stableDiffusion15);
    ASSERT_TRUE(waitUntil([&] { return !model.studio().isStudioBusy(); }));
    // Leaving the busy state can also mean failure, so the ready state is checked and the
    // session's message is printed if it differs.
    ASSERT_EQ(model.studio().workState(), WorkState::ready(ModelPreset::stableDiffusion15))
        << model.sessionModel().errorMessage().toStdString();
    EXPECT_TRUE(sawCase<WorkState::Downloading>(e2e.states));
    EXPECT_TRUE(sawCase<WorkState::Loading>(e2e.states));

    model.studio().setPrompt(QStringLiteral("a red castle on a mountain at sunset"));
    model.studio().setSteps(3);
    model.studio().setWidth(256);
    model.studio().setHeight(256);
    model.studio().setSeedText(QStringLiteral("1234"));
    // Drops the preparation's states, so the counts below cover this run alone.
    e2e.states.clear();
    model.studio().generate();
    ASSERT_TRUE(waitUntil([&] { return !model.studio().isStudioBusy(); }));
    ASSERT_EQ(model.studio().workState(), WorkState::ready(ModelPreset::stableDiffusion15))
        << model.sessionModel().errorMessage().toStdString();
    // Three steps give four states, 0/3, 1/3, 2/3 and 3/3, each expected exactly once. Only the
    // three steps that ran have a duration.
    for (std::int64_t step = 0; step <= 3; ++step)
        EXPECT_TRUE(std::ranges::count(e2e.states, WorkState::generating(step, 3)) == 1) << step;
    EXPECT_EQ(model.studio().stepDurations().size(), 3u);

    ASSERT_TRUE(model.studio().currentImageData());
    // Naming the format makes bytes of another kind decode to a null image, which then fails the
    // size check.
    const QImage image = QImage::fromData(*model.studio().currentImageData(), "PNG");
    EXPECT_EQ(image.size(), QSize(256, 256));
    ASSERT_EQ(model.sessionModel().history().size(), 1u);
    // A copy, because the second run puts its own record at the front of the history.
    const GenerationRecord first = model.sessionModel().history().front();
    EXPECT_EQ(model.studio().currentRecord(), first);
    EXPECT_EQ(first.seed, 1234u);
    EXPECT_EQ(first.modelRepositoryID, repositoryID(ModelPreset::stableDiffusion15));
    EXPECT_EQ(readFile(e2e.rig->historyFolder() + "/" + first.imageFilename),
              *model.studio().currentImageData());
    EXPECT_TRUE(QFileInfo::exists(e2e.rig->historyFolder() + "/" + first.id + ".json"));

    const QByteArray firstImage = *model.studio().currentImageData();
    model.studio().generate();
    // Waiting for the second record as well keeps the test from comparing the first run's image
    // with itself.
    ASSERT_TRUE(waitUntil(
        [&] { return model.sessionModel().history().size() == 2 && !model.studio().isStudioBusy(); }));
    EXPECT_EQ(*model.studio().currentImageData(), firstImage);
    // Equal seeds give equal bytes, yet each run is kept under an ID of its own.
    EXPECT_NE(model.sessionModel().history().front().id, first.id);
}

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

struct EndToEnd {
    EngineRig engineRig;
    QTemporaryDir served;
    std::unique_ptr<HubServer> server;
    std::unique_ptr<ModelRig> rig;
    std::vector<WorkState> states;

    EndToEnd()
    {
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
        StudioModel::Dependencies dependencies;
        dependencies.paths = rig->paths;
        dependencies.engine = std::make_shared<MLXImageGenerationEngine>(machine(16), options);
        dependencies.videoLibrary = rig->library;
        dependencies.fileDialogs = rig->dialogs;
        rig->model = std::make_unique<StudioModel>(rig->store, machine(16), std::move(dependencies));
        QObject::connect(rig->model.get(), &StudioModel::changed, rig->model.get(),
                         [this](StudioModel::Field field) {
                             if (field == StudioModel::Field::workState)
                                 states.push_back(rig->model->workState());
                         });
    }

    StudioModel &model() { return *rig->model; }
};

template <typename Case> bool sawCase(const std::vector<WorkState> &states)
{
    return std::ranges::any_of(states, [](const WorkState &state) { return state.is<Case>(); });
}

} // namespace

TEST(StudioEndToEnd, PreparesRunsAndSavesAPngWithItsRecordAndTheSameSeedGivesTheSameBytes)
{
    EndToEnd e2e;
    StudioModel &model = e2e.model();
    model.selectPreset(ModelPreset::stableDiffusion15);
    model.preparePreset(ModelPreset::stableDiffusion15);
    ASSERT_TRUE(waitUntil([&] { return !model.isStudioBusy(); }));
    ASSERT_EQ(model.workState(), WorkState::ready(ModelPreset::stableDiffusion15))
        << model.errorMessage().toStdString();
    EXPECT_TRUE(sawCase<WorkState::Downloading>(e2e.states));
    EXPECT_TRUE(sawCase<WorkState::Loading>(e2e.states));

    model.setPrompt(QStringLiteral("a red castle on a mountain at sunset"));
    model.setSteps(3);
    model.setWidth(256);
    model.setHeight(256);
    model.setSeedText(QStringLiteral("1234"));
    e2e.states.clear();
    model.generate();
    ASSERT_TRUE(waitUntil([&] { return !model.isStudioBusy(); }));
    ASSERT_EQ(model.workState(), WorkState::ready(ModelPreset::stableDiffusion15))
        << model.errorMessage().toStdString();
    for (std::int64_t step = 0; step <= 3; ++step)
        EXPECT_TRUE(std::ranges::count(e2e.states, WorkState::generating(step, 3)) == 1) << step;
    EXPECT_EQ(model.stepDurations().size(), 3u);

    ASSERT_TRUE(model.currentImageData());
    const QImage image = QImage::fromData(*model.currentImageData(), "PNG");
    EXPECT_EQ(image.size(), QSize(256, 256));
    ASSERT_EQ(model.history().size(), 1u);
    const GenerationRecord first = model.history().front();
    EXPECT_EQ(model.currentRecord(), first);
    EXPECT_EQ(first.seed, 1234u);
    EXPECT_EQ(first.modelRepositoryID, repositoryID(ModelPreset::stableDiffusion15));
    EXPECT_EQ(readFile(e2e.rig->historyFolder() + "/" + first.imageFilename), *model.currentImageData());
    EXPECT_TRUE(QFileInfo::exists(e2e.rig->historyFolder() + "/" + first.id + ".json"));

    const QByteArray firstImage = *model.currentImageData();
    model.generate();
    ASSERT_TRUE(waitUntil([&] { return model.history().size() == 2 && !model.isStudioBusy(); }));
    EXPECT_EQ(*model.currentImageData(), firstImage);
    EXPECT_NE(model.history().front().id, first.id);
}

/*
 * Runs the studio model against a world of its own: temporary folders, settings, scripted file
 * dialogs and a worker process that follows a scenario. A test first puts the worker, the weights
 * and the settings in place, then builds the model, and refreshes the library after each later
 * install, because the model goes by what the library last saw. A scenario has to be set before
 * generate() and stay in scope until the render has ended. Renders go on in the background, so
 * tests wait for the state to come to rest and then check the state, the history folder and the
 * settings together.
 */
#include "workspace/QwenStudioModel.h"

#include "core/GenerationRecord.h"
#include "tests/support/Settle.h"
#include "tests/workspace/WorkerStudioTestSupport.h"

#include <QSignalSpy>

#include <csignal>

#include <sys/stat.h>

using namespace vm;
using namespace vm::test;
using State = QwenGenerationState::Kind;

namespace {

// A model that hands out the progress callback of the render it runs, so that a test can send
// reports after the render has ended.
class ObservedQwenStudioModel : public QwenStudioModel {
public:
    using QwenStudioModel::QwenStudioModel;
    // Belongs to the render that ran last and is empty until a render's body has begun. Tests may
    // copy it and call it after the render, or even the model, has ended.
    QwenImageEngine::PhaseHandler lastHandler;

protected:
    void renderBody(RenderId render, std::stop_token stop) override
    {
        // Taken before the base class runs the render, so the handler is already there when a test
        // sees that the worker has started.
        lastHandler = phaseHandler(render);
        QwenStudioModel::renderBody(render, stop);
    }
};

class QwenStudioModelTest : public ::testing::Test {
protected:
    // Installs nothing. The catalogue, the history store and the settings are taken from the world
    // here, so a test must change them before this call.
    std::unique_ptr<ObservedQwenStudioModel> makeModel(std::int64_t memoryBytes = 64 * gib)
    {
        QwenStudioModel::Options options;
        options.library = world.libraryOptions();
        // The time a worker has to end by itself before it is killed. Half a second keeps the
        // tests with a stubborn worker short.
        options.engine.cancelGracePeriod = std::chrono::milliseconds(500);
        return std::make_unique<ObservedQwenStudioModel>(world.services(memoryBytes), options);
    }

    // A model whose worker is ready and whose base weights of its variant are installed.
    std::unique_ptr<ObservedQwenStudioModel> readyModel(std::int64_t memoryBytes = 64 * gib)
    {
        world.installWorker();
        // The variant is the one the model will choose for this memory, for example q8_0 for 64
        // GiB; with other weights the run gate would stay closed.
        world.installVariant(variantForMemory(memoryBytes));
        auto model = makeModel(memoryBytes);
        model->library().refresh();
        // The engine's status arrives later, from the background. This is an EXPECT because an
        // ASSERT can only be used in a function that returns nothing.
        EXPECT_TRUE(
            waitFor([&] { return model->library().engineStatus().is(QwenEngineStatus::Kind::ready); }));
        // The blanks and the line break around the prompt are deliberate: the render test expects
        // them to be gone from the saved record.
        model->setPrompt(QStringLiteral("  a lighthouse at dusk\n"));
        return model;
    }

    // Completed, failed and cancelled all count as rest, so a test still has to check which of
    // them it got.
    static bool waitForRest(const WorkerStudioModel &model)
    {
        return waitFor([&] { return !model.state().isBusy(); });
    }

    // Runs before the world is destroyed: work left on the shared pool could otherwise still use
    // folders and settings that are gone.
    void TearDown() override { backgroundPool()->waitForDone(); }

    StudioWorld world;
};

TEST_F(QwenStudioModelTest, StartsWithTheFieldsStartValuesAndWritesNoSetting)
{
    auto model = makeModel(16 * gib);
    EXPECT_EQ(model->prompt(), QString());
    EXPECT_EQ(model->negativePrompt(), QString());
    EXPECT_EQ(model->seedText(), QString());
    EXPECT_EQ(model->steps(), 8);
    EXPECT_EQ(model->guidance(), 6.0F);
    EXPECT_EQ(model->mode(), QwenGenerationMode::base);
    EXPECT_EQ(model->profile(), QwenImageProfile::balanced);
    EXPECT_TRUE(model->referenceImageURLs().isEmpty());
    EXPECT_FALSE(model->transparentBackground());
    EXPECT_TRUE(model->fastDecode());
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::idle));
    EXPECT_FALSE(model->hasImage());
    EXPECT_FALSE(model->currentResult());
    EXPECT_FALSE(model->generationStartedAt());
    EXPECT_EQ(model->selectedVariant(), QwenImageVariant::q4K);
    // Start values must not be stored. A stored q4K would count as the user's choice and hold even
    // on a machine whose memory allows q8_0.
    EXPECT_FALSE(world.settings->contains(qwenFastDecodeKey));
    EXPECT_FALSE(world.settings->contains(qwenSelectedVariantKey));
}

TEST_F(QwenStudioModelTest, VariantStartsFromTheStoredChoiceOrElseFromMemory)
{
    // Without a stored choice memory decides: q4K below 24 GiB, q6K from 24 GiB, q8_0 from 32 GiB.
    // The two long numbers are these limits in bytes, each paired with the value one byte below. A
    // stored name must match exactly: "Q6K" at 16 GiB is not recognised, so memory decides and
    // gives q4K.
    const struct {
        std::int64_t memory;
        QVariant stored;
        QwenImageVariant expected;
    } cases[] = {
        {16 * gib, {}, QwenImageVariant::q4K},
        {24 * gib - 1, {}, QwenImageVariant::q4K},
        {25769803776, {}, QwenImageVariant::q6K},
        {32 * gib - 1, {}, QwenImageVariant::q6K},
        {34359738368, {}, QwenImageVariant::q8_0},
        {64 * gib, {}, QwenImageVariant::q8_0},
        {16 * gib, QStringLiteral("bf16"), QwenImageVariant::bf16},
        {64 * gib, QStringLiteral("q4K"), QwenImageVariant::q4K},
        {16 * gib, QStringLiteral("Q6K"), QwenImageVariant::q4K},
        {64 * gib, QStringLiteral("q5"), QwenImageVariant::q8_0},
    };
    for (const auto &entry : cases) {
        // All rows share the same settings, so a row without a stored value has to remove what the
        // row before it left behind.
        if (entry.stored.isValid())
            world.settings->setValue(qwenSelectedVariantKey, entry.stored);
        else
            world.settings->remove(qwenSelectedVariantKey);
        EXPECT_EQ(makeModel(entry.memory)->selectedVariant(), entry.expected)
            << entry.memory << " " << entry.stored.toString().toStdString();
    }
}

TEST_F(QwenStudioModelTest, FastDecodeReadsTrueUnlessAFalseBooleanIsStored)
{
    // Only the boolean false and its text form "false" turn the option off. A missing key, the
    // word "no" and the number 0 all read as true.
    const struct {
        QVariant stored;
        bool expected;
    } cases[] = {
        {{}, true},     {QStringLiteral("false"), false}, {QStringLiteral("true"), true},
        {false, false}, {QStringLiteral("no"), true},     {0, true},
    };
    for (const auto &entry : cases) {
        if (entry.stored.isValid())
            world.settings->setValue(qwenFastDecodeKey, entry.stored);
        else
            world.settings->remove(qwenFastDecodeKey);
        world.settings->sync();
        EXPECT_EQ(makeModel()->fastDecode(), entry.expected) << entry.stored.toString().toStdString();
    }
    // Written as a boolean, the value reads back from the file the same way.
    makeModel()->setFastDecode(false);
    // The boolean comes back from the file as the text "false", the form that the table above
    // shows to be read as false.
    world.settings->sync();
    Settings reread(world.paths.settingsFile());
    EXPECT_EQ(reread.value(qwenFastDecodeKey).toString(), QStringLiteral("false"));
}

TEST_F(QwenStudioModelTest, RemembersChoicesOnEveryAssignmentButNotifiesOnlyChanges)
{
    auto model = makeModel(16 * gib);
    QSignalSpy variantChanged(model.get(), &QwenStudioModel::selectedVariantChanged);
    QSignalSpy fastDecodeChanged(model.get(), &QwenStudioModel::fastDecodeChanged);

    // Choosing the value already in use is still a choice and must be stored, so that it holds
    // later on a machine with other memory. Nothing changed for the views, so no signal follows.
    model->setSelectedVariant(QwenImageVariant::q4K); // the start value, chosen again
    model->setFastDecode(true);
    EXPECT_EQ(world.settings->string(qwenSelectedVariantKey), QStringLiteral("q4K"));
    EXPECT_EQ(world.settings->value(qwenFastDecodeKey).toBool(), true);
    EXPECT_EQ(variantChanged.count(), 0);
    EXPECT_EQ(fastDecodeChanged.count(), 0);

    model->setSelectedVariant(QwenImageVariant::q8_0);
    model->setFastDecode(false);
    EXPECT_EQ(world.settings->string(qwenSelectedVariantKey), QStringLiteral("q8_0"));
    EXPECT_EQ(world.settings->value(qwenFastDecodeKey).toBool(), false);
    EXPECT_EQ(variantChanged.count(), 1);
    EXPECT_EQ(fastDecodeChanged.count(), 1);
}

TEST_F(QwenStudioModelTest, TheRunGateNotifiesOnceWhenAnotherRenderOrTheLibraryChangesIt)
{
    auto model = readyModel();
    ASSERT_TRUE(model->canGenerate());
    QSignalSpy gate(model.get(), &QwenStudioModel::canGenerateChanged);
    QSignalSpy installed(model.get(), &QwenStudioModel::isInstalledChanged);
    QSignalSpy any(model.get(), &QwenStudioModel::changed);

    // Another workspace starts rendering: the session says so, the gate closes once.
    bool otherBusy = false;
    // The model asks this function each time it works out its gate. It cannot see the answer
    // change, so it must be told through otherGenerationBusyChanged() before it can notify.
    model->setOtherGenerationIsBusy([&] { return otherBusy; });
    model->otherGenerationBusyChanged();
    EXPECT_EQ(gate.count(), 0);
    otherBusy = true;
    model->otherGenerationBusyChanged();
    // Told twice with the same answer: the gate is compared with its last value, so only the first
    // call gives a notice.
    model->otherGenerationBusyChanged();
    EXPECT_FALSE(model->canGenerate());
    EXPECT_EQ(gate.count(), 1);
    EXPECT_EQ(any.count(), 1);
    otherBusy = false;
    model->otherGenerationBusyChanged();
    EXPECT_EQ(gate.count(), 2);

    // A reference needs the vision projector: the library's answer opens the gate again.
    world.dialogs->openFilesAnswer = QStringList{world.ref("1.png")};
    model->addReferenceImages();
    EXPECT_FALSE(model->canGenerate());
    EXPECT_EQ(gate.count(), 3);
    world.installMmproj();
    model->library().refresh();
    EXPECT_TRUE(model->canGenerate());
    EXPECT_EQ(gate.count(), 4);
    // The projector opens the gate but is not part of being installed: that covers the worker and
    // the variant's weights, and neither changed here.
    EXPECT_EQ(installed.count(), 0);
}

TEST_F(QwenStudioModelTest, ProfileSetsTheStepsAndTheCanvasByMemory)
{
    auto small = makeModel(16 * gib);
    QSignalSpy stepsChanged(small.get(), &WorkerStudioModel::stepsChanged);
    // The canvas depends on profile and memory together: quality gives 1024 at 16 GiB but 2048 at
    // 32 GiB.
    small->setProfile(QwenImageProfile::quality);
    EXPECT_EQ(small->steps(), 16);
    EXPECT_EQ(small->canvasSide(), 1024);
    small->setProfile(QwenImageProfile::fast);
    EXPECT_EQ(small->steps(), 8);
    EXPECT_EQ(small->canvasSide(), 768);
    // Two notices for 8 to 16 and back to 8; the start value 8 itself gave none.
    EXPECT_EQ(stepsChanged.count(), 2);

    // A setter that stopped early at an equal profile would leave the 30 steps in place. The
    // profile has to be applied again even when it is the same.
    small->setSteps(30);
    small->setProfile(QwenImageProfile::fast); // the same profile still replaces a hand-set count
    EXPECT_EQ(small->steps(), 8);

    auto large = makeModel(32 * gib);
    large->setProfile(QwenImageProfile::quality);
    EXPECT_EQ(large->canvasSide(), 2048);
    large->setProfile(QwenImageProfile::balanced);
    EXPECT_EQ(large->canvasSide(), 1024);
}

TEST_F(QwenStudioModelTest, RatesMemoryAtTheThresholds)
{
    // With 16 GB available the need fits up to and including 11.5, is tight up to and including
    // 13.5 and exceeds above that. The values on and just past each limit fix which side the limit
    // belongs to.
    const struct {
        double need;
        MemoryFitRating rating;
    } cases[] = {
        {13.6, MemoryFitRating::exceeds}, {13.5, MemoryFitRating::tight}, {12.0, MemoryFitRating::tight},
        {11.5, MemoryFitRating::fits},    {11.6, MemoryFitRating::tight}, {0.0, MemoryFitRating::fits},
    };
    for (const auto &entry : cases)
        EXPECT_EQ(rateMemoryNeed(entry.need, 16.0), entry.rating) << entry.need;
}

TEST_F(QwenStudioModelTest, EstimatesTheNeedFromCanvasWeightsAndTheTurboAdapter)
{
    // Weights of exactly 8 GiB for q4K, and an adapter of 1 GiB.
    world.catalogue.transformers[0].expectedBytes = 6 * gib;
    // The autoencoder's size is taken off the text encoder, so the three files add up to exactly 8
    // GiB: 6 for the transformer and 2 for the other two.
    world.catalogue.textEncoders[0].expectedBytes = 2 * gib - world.catalogue.vae.expectedBytes;
    world.catalogue.turboAdapter.expectedBytes = gib;
    // The extra half GiB must not count: available memory is rounded down to whole GiB, so 16.5
    // gives 16.
    auto model = makeModel(16 * gib + gib / 2); // 16 whole GiB usable

    QwenMemoryEstimate estimate = model->memoryFit();
    // The first term is the canvas, measured against 1024 by 1024: the balanced profile's 1024
    // gives 1.0. With 8.0 for the weights and a fixed 1.5 the need is 10.5, below the 11.5 where
    // tight begins.
    EXPECT_DOUBLE_EQ(estimate.needGB, 1.0 + 8.0 + 1.5);
    EXPECT_DOUBLE_EQ(estimate.availableGB, 16.0);
    EXPECT_EQ(estimate.rating, MemoryFitRating::fits);

    model->setProfile(QwenImageProfile::fast);
    // The fast profile's canvas of 768 counts as (768 / 1024) squared = 0.5625. The 9.5 is the 8.0
    // of weights plus the fixed 1.5.
    EXPECT_DOUBLE_EQ(model->memoryFit().needGB, 0.5625 + 9.5);
    EXPECT_EQ(model->memoryFit().rating, MemoryFitRating::fits);

    model->setMode(QwenGenerationMode::turbo);
    estimate = model->memoryFit();
    // The adapter adds 1.5 and brings the need to 11.5625, just past 11.5, so the rating turns
    // from fits to tight.
    EXPECT_DOUBLE_EQ(estimate.needGB, 0.5625 + 9.5 + 1.5);
    EXPECT_EQ(estimate.rating, MemoryFitRating::tight);

    // The Qwen Turbo weights are not counted on top of the variant's.
    model->setMode(QwenGenerationMode::qwenTurbo);
    EXPECT_DOUBLE_EQ(model->memoryFit().needGB, 0.5625 + 9.5);
}

TEST_F(QwenStudioModelTest, RunGateChecksEveryConditionInTurn)
{
    auto model = makeModel();
    model->setPrompt(QStringLiteral("a lighthouse at dusk"));
    // Each condition is met one at a time while the others are already met or still named, so a
    // refusal can be put down to a single cause.
    EXPECT_FALSE(model->isInstalled()); // no worker, no weights
    EXPECT_FALSE(model->canGenerate());

    world.installVariant(QwenImageVariant::q8_0);
    model->library().refresh();
    EXPECT_FALSE(model->isInstalled()); // the worker is still missing

    world.installWorker();
    model->library().refreshEngine();
    // The worker is asked in the background, so being installed comes true some time after the
    // refresh and has to be waited for.
    ASSERT_TRUE(waitFor([&] { return model->isInstalled(); }));
    EXPECT_TRUE(model->canGenerate());

    bool otherBusy = true;
    model->setOtherGenerationIsBusy([&] { return otherBusy; });
    // No notice was given here: canGenerate() asks the function afresh on each call. Only the
    // change signal depends on being told.
    EXPECT_FALSE(model->canGenerate());
    otherBusy = false;
    EXPECT_TRUE(model->canGenerate());

    // A prompt of nothing but blanks counts as empty.
    for (const QString &prompt : {QStringLiteral(" \n\t "), QString()}) {
        model->setPrompt(prompt);
        EXPECT_FALSE(model->canGenerate()) << prompt.toStdString();
    }
    // The gate also looks at what the prompt asks for: everything is installed and the text is not
    // empty, yet this one is refused.
    model->setPrompt(QStringLiteral("a portrait of a 12-year-old girl"));
    EXPECT_FALSE(model->canGenerate());
    // Back to an accepted prompt, so that the refusals below come from the missing files alone.
    model->setPrompt(QStringLiteral("a lighthouse at dusk"));

    // Mode qwenTurbo needs the variant's Qwen Turbo weights, mode turbo the adapter.
    model->setMode(QwenGenerationMode::qwenTurbo);
    EXPECT_FALSE(model->canGenerate());
    world.installExtra(world.catalogue.qwenTurboFile(QwenImageVariant::q8_0));
    model->library().refresh();
    EXPECT_TRUE(model->canGenerate());
    model->setMode(QwenGenerationMode::turbo);
    EXPECT_FALSE(model->canGenerate());
    world.installTurboAdapter();
    model->library().refresh();
    EXPECT_TRUE(model->canGenerate());

    // A variant that is not installed.
    model->setSelectedVariant(QwenImageVariant::q4K);
    EXPECT_FALSE(model->canGenerate());
}

TEST_F(QwenStudioModelTest, ReferencesNeedTheProjectorAndStayWithinTheModesLimit)
{
    auto model = readyModel();
    world.dialogs->openFilesAnswer = QStringList{world.ref("1.png"), world.ref("2.png"), world.ref("3.png"),
                                                 world.ref("4.png"), world.ref("5.png")};
    model->addReferenceImages();
    // The panel offers just the picture formats that a reference may have.
    EXPECT_EQ(world.dialogs->lastKinds,
              (QList<FileKind>{FileKind::png, FileKind::jpeg, FileKind::heic, FileKind::webp}));
    ASSERT_EQ(model->referenceImageURLs().size(), 5);
    EXPECT_FALSE(model->canGenerate()); // the vision projector is missing

    world.installMmproj();
    model->library().refresh();
    EXPECT_TRUE(model->canGenerate());

    // Five attached, then turbo (everything else ready): refused until two are removed, and
    // nothing more is appended.
    world.installTurboAdapter();
    model->library().refresh();
    model->setMode(QwenGenerationMode::turbo);
    EXPECT_FALSE(model->canGenerate());
    // The panel still answers with five files, but the list is already over turbo's limit of
    // three. Changing the mode drops nothing by itself; it only closes the gate.
    model->addReferenceImages();
    EXPECT_EQ(model->referenceImageURLs().size(), 5);
    model->removeReference(world.ref("1.png"));
    // Four are still one too many; the next removal leaves three, and the gate opens.
    EXPECT_FALSE(model->canGenerate());
    model->removeReference(world.ref("2.png"));
    EXPECT_TRUE(model->canGenerate());
    EXPECT_EQ(model->referenceImageURLs(),
              (QStringList{world.ref("3.png"), world.ref("4.png"), world.ref("5.png")}));
}

TEST_F(QwenStudioModelTest, AddingReferencesAppendsOnlyWhatFitsAndRemovingDropsEveryCopy)
{
    auto model = makeModel();
    QStringList twelve;
    for (int i = 1; i <= 12; ++i)
        twelve << world.ref(QStringLiteral("%1.png").arg(i));
    world.dialogs->openFilesAnswer = twelve;
    model->addReferenceImages();
    // The limit in base mode is ten. The first ten of the twelve are kept in the panel's order,
    // and the rest are dropped without refusing the whole choice.
    EXPECT_EQ(model->referenceImageURLs(), twelve.mid(0, 10));

    // A cancelled panel changes nothing.
    world.dialogs->openFilesAnswer.reset();
    // One is removed first to make room. With a full list the count would stay the same whatever
    // the panel answered, and the cancel would not be tested.
    model->removeReference(world.ref("10.png"));
    model->addReferenceImages();
    EXPECT_EQ(model->referenceImageURLs().size(), 9);

    // Duplicates are kept when added and all removed together.
    world.dialogs->openFilesAnswer = QStringList{world.ref("1.png")};
    model->addReferenceImages();
    EXPECT_EQ(model->referenceImageURLs().count(world.ref("1.png")), 2);
    QSignalSpy changed(model.get(), &QwenStudioModel::referenceImageURLsChanged);
    model->removeReference(world.ref("1.png"));
    EXPECT_EQ(model->referenceImageURLs().count(world.ref("1.png")), 0);
    EXPECT_EQ(model->referenceImageURLs().first(), world.ref("2.png"));
    model->removeReference(world.ref("not-attached.png"));
    // One signal although two copies went, since they are removed in one change; removing a file
    // that was not attached gives none.
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(QwenStudioModelTest, OnlyRegularFilesAreAddedAsReferences)
{
    // A FIFO would block the worker that opens it, a device would flood it, a folder is no
    // picture: the panel may still hand them over.
    auto model = makeModel();
    // The name ends in .png like a picture's, so the check has to look at the kind of file and not
    // at its ending.
    const QString fifo = world.root() + "/pipe.png";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = world.root() + "/zero.png";
    // A link with a harmless name whose target is a device: the check must follow the link to what
    // it points at.
    ASSERT_TRUE(QFile::link("/dev/zero", link));
    world.dialogs->openFilesAnswer =
        QStringList{fifo, world.ref("1.png"), link, world.root(), world.root() + "/missing.png", "/dev/null"};
    model->addReferenceImages();
    EXPECT_EQ(model->referenceImageURLs(), QStringList{world.ref("1.png")});
}

TEST_F(QwenStudioModelTest, RenderGoesThroughEveryPhaseAndSavesTheImageWithItsRecord)
{
    auto model = readyModel();
    std::vector<GenerationRecord> saved;
    // The callback runs during the render, so the expectation inside it tests the order: record
    // first, image second.
    model->setOnRecordSaved([&](const GenerationRecord &record) {
        // The record is handed over before the image is shown.
        EXPECT_FALSE(model->hasImage());
        saved.push_back(record);
    });
    model->setSeedText(QStringLiteral(" 42 "));
    model->setNegativePrompt(QStringLiteral(" blurry "));
    StateLog log(*model);
    QSignalSpy startedAt(model.get(), &QwenStudioModel::generationStartedAtChanged);

    // From here on the worker follows this script. The object must live until the render has
    // ended, which is why it is a local of the test.
    WorkerScenario worker(renderingWorker);
    model->generate();
    // The state turns busy inside generate() itself, before any event is handled, so a second call
    // right after it already finds a render under way.
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::preparing));
    ASSERT_TRUE(waitForRest(*model));

    ASSERT_EQ(model->state(), QwenGenerationState::of(State::completed))
        << model->errorMessage().toStdString();
    // The three generating entries are one for each step report. They differ only in their step
    // numbers, which the log of kinds does not show.
    EXPECT_EQ(log.states, (std::vector<State>{State::preparing, State::encodingPrompt, State::generating,
                                              State::generating, State::generating, State::decoding,
                                              State::saving, State::completed}));
    // Each step is measured from the previous report; the first from the start of the render.
    EXPECT_EQ(model->stepDurations(), (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_FALSE(model->generationStartedAt());
    // Set once when the render starts and cleared once when it ends.
    EXPECT_EQ(startedAt.count(), 2);

    ASSERT_EQ(saved.size(), 1u);
    const GenerationRecord &record = saved.front();
    // Image and record share the record's ID as their name, and nothing else, such as a temporary
    // file, may be left in the folder.
    EXPECT_EQ(world.historyFiles(), (QStringList{record.id + ".json", record.id + ".png"}));
    EXPECT_EQ(record.imageFilename, record.id + ".png");
    EXPECT_EQ(record.id, record.id.toUpper());
    // Prompt, negative prompt and seed were all typed with blanks around them; the record holds
    // the trimmed texts and " 42 " as the number 42.
    EXPECT_EQ(record.prompt, QStringLiteral("a lighthouse at dusk"));
    EXPECT_EQ(record.negativePrompt, QStringLiteral("blurry"));
    EXPECT_EQ(record.seed, 42u);
    EXPECT_EQ(record.steps, 8);
    EXPECT_EQ(record.guidance, 6.0F);
    EXPECT_EQ(record.width, 1024);
    EXPECT_EQ(record.height, 1024);
    EXPECT_EQ(record.modelRepositoryID, QStringLiteral("Qwen/Qwen-Image-2.1"));
    ASSERT_TRUE(record.qwenMetadata);
    EXPECT_EQ(record.qwenMetadata->mode, QwenGenerationMode::base);
    EXPECT_EQ(record.qwenMetadata->variant, QwenImageVariant::q8_0);
    EXPECT_EQ(record.qwenMetadata->engineCommit, std::optional<QString>(workerCommit));
    EXPECT_FALSE(record.qwenMetadata->adapterRevision);
    EXPECT_FALSE(record.qwenMetadata->sigmas);
    // The record tells what the render used, not what was chosen: the option is on by default but
    // had no effect.
    EXPECT_EQ(record.qwenMetadata->fastDecode, std::optional<bool>(false)); // no tiny autoencoder

    QFile png(world.paths.imageHistoryFolder() + '/' + record.imageFilename);
    ASSERT_TRUE(png.open(QIODevice::ReadOnly));
    // The image shown is byte for byte the file in the history, not a second encoding of it.
    EXPECT_EQ(model->currentImageData(), std::optional<QByteArray>(png.readAll()));
    QFile json(world.paths.imageHistoryFolder() + '/' + record.id + ".json");
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    EXPECT_EQ(decodeGenerationRecord(json.readAll()), std::optional<GenerationRecord>(record));

    ASSERT_TRUE(model->currentResult());
    EXPECT_EQ(model->currentResult()->seed, 42u);
    EXPECT_EQ(model->currentResult()->variant, QwenImageVariant::q8_0);
    // Written only by a render that completed; the tests below expect no such key after a cancel
    // or a failed save.
    EXPECT_EQ(world.settings->string(renderVerificationKey), QStringLiteral("q8_0"));
    EXPECT_FALSE(model->isPresentingError());
}

TEST_F(QwenStudioModelTest, QwenTurboRenderRecordsItsForcedValuesAndLeavesTheVerificationAlone)
{
    auto model = readyModel();
    world.installExtra(world.catalogue.qwenTurboFile(QwenImageVariant::q8_0));
    world.installMmproj();
    model->library().refresh();
    model->setMode(QwenGenerationMode::qwenTurbo);
    // This value, the guidance and the negative prompt below are set only to be overruled: the
    // record must show 8 steps, guidance 1.0 and no negative prompt.
    model->setSteps(30);
    model->setGuidance(6.0F);
    model->setNegativePrompt(QStringLiteral("blurry"));
    // A seed text that is no number is not an error: the seed then comes from the random source,
    // which the next line fixes at 31337.
    model->setSeedText(QStringLiteral("not a number"));
    world.randomSeed = 31337;
    const QString arguments = world.root() + "/worker-arguments.json";

    WorkerScenario worker(
        QStringLiteral(R"({"argsFile": "%1", "output": ["|=> 1/8 - 1.0s/it"]})").arg(arguments));
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    ASSERT_EQ(model->state(), QwenGenerationState::of(State::completed))
        << model->errorMessage().toStdString();

    const auto records = world.historyStore->loadRecords();
    ASSERT_TRUE(records.hasValue());
    ASSERT_EQ(records->size(), 1u);
    const GenerationRecord &record = records->front();
    EXPECT_EQ(record.steps, 8);
    EXPECT_EQ(record.guidance, 1.0F);
    EXPECT_EQ(record.negativePrompt, QString());
    EXPECT_EQ(record.seed, 31337u);
    ASSERT_TRUE(record.qwenMetadata);
    EXPECT_EQ(record.qwenMetadata->adapterRevision,
              std::optional<QString>(QStringLiteral("5d1f9f759ea877ae556cda88dbec958b62ad3809")));
    EXPECT_EQ(record.qwenMetadata->adapterSHA256,
              world.catalogue.qwenTurboFile(QwenImageVariant::q8_0).sha256);
    // Nine values for eight steps, falling from 1.0 to 0.0: each step goes from one value to the
    // next.
    EXPECT_EQ(record.qwenMetadata->sigmas,
              std::optional<std::vector<double>>(
                  {1.0, 0.978453, 0.95418, 0.926626, 0.89508, 0.845148, 0.704534, 0.414568, 0.0}));
    // A completed render in this mode does not write the key, unlike the one in base mode above.
    EXPECT_FALSE(world.settings->contains(renderVerificationKey));

    // The worker got the Qwen Turbo transformer; the engine is given the projector although no
    // reference is attached.
    EXPECT_TRUE(readFileBytes(arguments).contains(
        world.catalogue.qwenTurboFile(QwenImageVariant::q8_0).filename.toUtf8()));
    // The request goes through the same validation as a render, and the files are then resolved
    // from the validated form.
    const auto validated = model->makeRequest().validated();
    ASSERT_TRUE(validated.hasValue());
    EXPECT_TRUE(model->resolvedFiles(*validated, QwenImageVariant::q8_0).mmproj);
}

TEST_F(QwenStudioModelTest, FastDecodeNeedsTheTinyAutoencoderAndNoReference)
{
    auto model = readyModel();
    // The option is on from the start, so the missing file is the only thing that keeps fast
    // decode off here.
    EXPECT_FALSE(model->usesFastDecode()); // not installed
    world.installExtra(world.catalogue.tinyVAEFile());
    world.installMmproj();
    model->library().refresh();
    EXPECT_TRUE(model->usesFastDecode());
    world.dialogs->openFilesAnswer = QStringList{world.ref("a.png")};
    model->addReferenceImages();
    EXPECT_FALSE(model->usesFastDecode());

    const auto validated = model->makeRequest().validated();
    ASSERT_TRUE(validated.hasValue());
    // The request must agree with usesFastDecode(): with a reference attached it asks for the full
    // decoder, and the resolved files leave out the tiny autoencoder although it is installed.
    EXPECT_FALSE(validated->fastDecode);
    const auto files = model->resolvedFiles(*validated, model->selectedVariant());
    EXPECT_FALSE(files.tinyVAE);
    EXPECT_EQ(files.mmproj,
              std::optional<QString>(world.modelFolder() + '/' + world.catalogue.mmprojFile().filename));

    // With the reference gone and the file installed, fast decode would be on again, so the false
    // below comes from the option alone.
    model->removeReference(world.ref("a.png"));
    model->setFastDecode(false);
    EXPECT_FALSE(model->usesFastDecode());
}

TEST_F(QwenStudioModelTest, CancelWhileTheWorkerRunsEndsIdleWithoutAFile)
{
    auto model = readyModel();
    int savedCount = 0;
    model->setOnRecordSaved([&](const GenerationRecord &) { ++savedCount; });
    const QString ready = world.root() + "/worker-started";
    // The worker writes the ready file once it runs and then sleeps for 20 seconds, far longer
    // than the test needs. The cancel therefore meets a live process and not one that has just
    // ended.
    WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1", "sleepMs": 20000})").arg(ready));
    model->generate();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(ready); }));
    model->cancel();
    ASSERT_TRUE(waitForRest(*model));
    // A cancel is not a failure: the state goes back to idle, with no message and no alert.
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::idle));
    EXPECT_FALSE(model->isPresentingError());
    EXPECT_EQ(model->errorMessage(), QString());
    EXPECT_TRUE(world.historyFiles().isEmpty());
    EXPECT_EQ(savedCount, 0);
    EXPECT_FALSE(model->hasImage());
    EXPECT_FALSE(model->generationStartedAt());
}

TEST_F(QwenStudioModelTest, GoingAwayEndsAWorkerThatIgnoresTheRequestToStop)
{
    // As at quit: the model goes while its worker runs and ignores SIGTERM. The worker must be
    // gone (killed after the grace period, and reaped) once the model is.
    auto model = readyModel();
    const QString pidFile = world.root() + "/worker-pid";
    WorkerScenario worker(
        QStringLiteral(R"({"pidFile": "%1", "sleepMs": 60000, "ignoreTerm": true})").arg(pidFile));
    model->generate();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile); }));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(file.readAll().toLongLong());
    // The check protects the calls below: an unreadable number gives 0, and kill() with 0
    // addresses the test's own process group instead of the worker.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists.
    ASSERT_EQ(::kill(pid, 0), 0);
    model.reset();
    // Destroying the model has to wait for the end of the process. A process that was killed but
    // not yet reaped still answers this call with 0, so the test also proves the reaping.
    EXPECT_NE(::kill(pid, 0), 0) << "the worker still runs";
}

TEST_F(QwenStudioModelTest, CancelAsTheWorkerFinishesDropsTheImage)
{
    auto model = readyModel();
    int savedCount = 0;
    model->setOnRecordSaved([&](const GenerationRecord &) { ++savedCount; });
    // The worker's last words move the state to saving; the cancel then comes when the worker has
    // ended or is about to, so the render is stopped by the check after the engine returned.
    QObject::connect(model.get(), &WorkerStudioModel::stateChanged, model.get(), [&] {
        if (model->state().kind == State::saving)
            model->cancel();
    });
    // This single line of output makes the engine report the saving phase, on which the handler
    // above cancels.
    WorkerScenario worker(QStringLiteral(R"({"chunkDelayMs": 1, "output": ["save image to output"]})"));
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::idle));
    EXPECT_FALSE(model->isPresentingError());
    EXPECT_TRUE(world.historyFiles().isEmpty());
    EXPECT_EQ(savedCount, 0);
    EXPECT_FALSE(model->hasImage());
    // The worker did its job, but a render whose image was dropped must not count as verified.
    EXPECT_FALSE(world.settings->contains(renderVerificationKey));
}

TEST_F(QwenStudioModelTest, CancelBeforeTheRenderStartsRunsNoWorker)
{
    auto model = readyModel();
    const QString ready = world.root() + "/worker-started";
    WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1"})").arg(ready));
    model->generate();
    // Called with no event handled in between, so the cancel is there before the render gets to
    // start its worker. The missing ready file proves that no worker ran.
    model->cancel();
    ASSERT_TRUE(waitForRest(*model));
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::idle));
    EXPECT_FALSE(QFile::exists(ready));
    EXPECT_FALSE(model->generationStartedAt());
}

TEST_F(QwenStudioModelTest, BackgroundStopsOnlyABusyRender)
{
    auto model = readyModel();
    model->handleScenePhase(ScenePhase::background); // idle: nothing happens
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::idle));

    const QString ready = world.root() + "/worker-started";
    WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1", "sleepMs": 20000})").arg(ready));
    model->generate();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(ready); }));
    model->handleScenePhase(ScenePhase::inactive);
    // Delivers what the phase change may have posted; a stop that was only queued would otherwise
    // go unnoticed by the next check.
    flushPostedEvents();
    EXPECT_TRUE(model->state().isBusy());
    model->handleScenePhase(ScenePhase::background);
    ASSERT_TRUE(waitForRest(*model));
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::idle));
}

TEST_F(QwenStudioModelTest, WorkerFailureShowsTheEnginesSentence)
{
    auto model = readyModel();
    // Output that names a cause together with exit code 2: the engine makes its sentence from the
    // two, and the model shows it both as the state's message and in the alert.
    WorkerScenario worker(
        QStringLiteral(R"({"output": ["open x.gguf: No such file or directory"], "exit": 2})"));
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    ASSERT_EQ(model->state().kind, State::failed);
    EXPECT_FALSE(model->state().message.isEmpty());
    EXPECT_EQ(model->errorMessage(), model->state().message);
    EXPECT_TRUE(model->isPresentingError());
    EXPECT_TRUE(world.historyFiles().isEmpty());
    EXPECT_FALSE(world.settings->contains(renderVerificationKey));

    // The alert is cleared by the next accepted render.
    WorkerScenario good(renderingWorker);
    model->generate();
    // Checked before waiting: the old alert has to go when the render is accepted, not when it
    // succeeds.
    EXPECT_FALSE(model->isPresentingError());
    ASSERT_TRUE(waitForRest(*model));
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::completed));
}

TEST_F(QwenStudioModelTest, RefusesToStartWhileAnotherWorkspaceRenders)
{
    auto model = readyModel();
    model->setOtherGenerationIsBusy([] { return true; });
    const QString ready = world.root() + "/worker-started";
    WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1"})").arg(ready));
    // The gate is checked inside generate() too, so a call that comes past a disabled button
    // starts nothing and leaves the state idle.
    model->generate();
    // Any render that had started would have run to its end here.
    settleBackgroundWork();
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::idle));
    EXPECT_FALSE(QFile::exists(ready));
}

TEST_F(QwenStudioModelTest, TurboRefusesLoRATagsBeforeAnyWorkerRuns)
{
    auto model = readyModel();
    world.installTurboAdapter();
    model->library().refresh();
    model->setMode(QwenGenerationMode::turbo);
    // Written in capitals on purpose: the tag has to be found whatever its case.
    model->setPrompt(QStringLiteral("a lighthouse <LORA:style:0.8>"));
    const QString ready = world.root() + "/worker-started";
    WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1"})").arg(ready));
    // The tag does not close the gate. It is found when the request is validated, so the user gets
    // a sentence that says what to remove.
    ASSERT_TRUE(model->canGenerate());
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    EXPECT_EQ(
        model->state(),
        QwenGenerationState::failed(QStringLiteral(
            "Generation failed: Turbo manages its own adapter. Remove custom LoRA tags from the prompt.")));
    EXPECT_FALSE(QFile::exists(ready));
    EXPECT_TRUE(world.historyFiles().isEmpty());
}

TEST_F(QwenStudioModelTest, MemoryIsCheckedAgainWhenTheRenderStarts)
{
    // 26 GiB of weights on a 32 GiB machine: 1024 is tight, 2048 exceeds.
    world.catalogue.transformers[2].expectedBytes = 26 * gib;
    auto model = readyModel(32 * gib);
    ASSERT_TRUE(model->canGenerate());
    const QString ready = world.root() + "/worker-started";
    WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1"})").arg(ready));
    model->generate();
    // Comes after generate() has accepted the render but before its body runs. The render reads
    // the profile when it starts, so it must judge the larger canvas and not the one the gate saw.
    model->setProfile(QwenImageProfile::quality);
    ASSERT_TRUE(waitForRest(*model));
    EXPECT_EQ(model->state(), QwenGenerationState::failed(QStringLiteral(
                                  "This configuration needs about 32 GB memory; this computer has 32 GB. "
                                  "Choose a smaller variant or resolution.")));
    EXPECT_FALSE(QFile::exists(ready));
    EXPECT_FALSE(model->generationStartedAt());
}

TEST_F(QwenStudioModelTest, FailedRecordWriteLeavesNeitherFile)
{
    // Replaced before the model is made, because the model gets its store at construction.
    world.historyStore = std::make_shared<HistoryStore>(
        world.paths.imageHistoryFolder(),
        HistoryStore::Options{[](const QString &path, const QByteArray &bytes) -> Status<QString> {
                                  // Only the record fails, while the image goes through the real
                                  // write. That is the half-done save which must leave no image
                                  // without its record.
                                  if (path.endsWith(".json"))
                                      return unexpected(QStringLiteral("No space left on device"));
                                  return writeFileAtomically(path, bytes);
                              },
                              {}});
    auto model = readyModel();
    WorkerScenario worker(renderingWorker);
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    ASSERT_EQ(model->state().kind, State::failed);
    // The message has to end with the system's own reason, so the user learns why the save failed.
    EXPECT_TRUE(model->state().message.endsWith(QStringLiteral("No space left on device")))
        << model->state().message.toStdString();
    EXPECT_TRUE(model->isPresentingError());
    EXPECT_TRUE(world.historyFiles().isEmpty());
    EXPECT_FALSE(model->hasImage());
    EXPECT_FALSE(world.settings->contains(renderVerificationKey));
}

TEST_F(QwenStudioModelTest, LateProgressAfterTheRenderEndedChangesNothing)
{
    auto model = readyModel();
    WorkerScenario worker(renderingWorker);
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    ASSERT_EQ(model->state(), QwenGenerationState::of(State::completed));
    const std::vector<double> durations = model->stepDurations();

    // An empty handler would throw when called, so the test makes sure first that the render has
    // handed one out.
    ASSERT_TRUE(model->lastHandler);
    // The handler carries the ID of the render it was made for. That render is over, so neither a
    // step nor a new phase may turn the state busy again or add a duration.
    model->lastHandler(QwenImageEngine::Phase::denoising(3, 4));
    model->lastHandler(QwenImageEngine::Phase::of(QwenImageEngine::Phase::Kind::loading));
    // The reports reach the model as posted events; without this the checks would run before the
    // reports arrive and pass without testing anything.
    flushPostedEvents();
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::completed));
    EXPECT_EQ(model->stepDurations(), durations);
    EXPECT_TRUE(model->canGenerate());
}

TEST_F(QwenStudioModelTest, DestroyingTheModelMidRenderStopsTheWorkerAndDropsEveryReport)
{
    auto model = readyModel();
    const QString ready = world.root() + "/worker-started";
    WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1", "sleepMs": 20000,
        "output": ["|=> 1/8 - 1.0s/it"]})")
                              .arg(ready));
    model->generate();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(ready); }));
    // A copy, because the member goes away with the model on the next line.
    const QwenImageEngine::PhaseHandler handler = model->lastHandler;
    model.reset();
    // The report comes when there is no model left to receive it; it has to be dropped without
    // touching the destroyed object.
    handler(QwenImageEngine::Phase::denoising(2, 8));
    // The stopped worker ends well within its grace period, and its result reaches no model.
    settleBackgroundWork();
    EXPECT_TRUE(world.historyFiles().isEmpty());
}

TEST_F(QwenStudioModelTest, ExportWritesTheImageThroughTheSavePanel)
{
    auto model = readyModel();
    // Returns before asking for a place, as the count of save calls shows.
    model->exportImage(); // no image: no panel
    EXPECT_EQ(world.dialogs->saveCalls, 0);

    WorkerScenario worker(renderingWorker);
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    ASSERT_TRUE(model->hasImage());

    // An empty answer is a cancelled panel: the name and the kind were proposed, but nothing is
    // written and no alert appears.
    world.dialogs->saveAnswer.reset(); // cancelled
    model->exportImage();
    EXPECT_EQ(world.dialogs->lastProposedName, QStringLiteral("Qwen Image 2.1.png"));
    EXPECT_EQ(world.dialogs->lastKinds, QList<FileKind>{FileKind::png});

    const QString destination = world.root() + "/Exported.png";
    world.dialogs->saveAnswer = destination;
    model->exportImage();
    // The export writes the bytes held in memory as they are, so the file equals the one in the
    // history.
    EXPECT_EQ(readFileBytes(destination), *model->currentImageData());
    EXPECT_FALSE(model->isPresentingError());

    // The folder does not exist, so the write fails. The alert appears, but the image stays and
    // can be exported again to another place.
    world.dialogs->saveAnswer = world.root() + "/missing-folder/Exported.png";
    model->exportImage();
    EXPECT_TRUE(model->isPresentingError());
    EXPECT_FALSE(model->errorMessage().isEmpty());
    EXPECT_TRUE(model->hasImage());
}

} // namespace

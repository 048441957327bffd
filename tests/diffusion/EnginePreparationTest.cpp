// The preparation road both in-process engines share, checked once for each: the reports of a
// complete repository, a repeated preparation, the free-space check before a download, the
// download's reports, and a download stopped under way.

#include "diffusion/MLXImageEditingEngine.h"
#include "diffusion/MLXImageGenerationEngine.h"

#include "EngineTestSupport.h"
#include "FakePipeline.h"

#include <gtest/gtest.h>

#include <future>

using namespace vm;
using namespace vm::test;
using Kind = ImageGenerationEngineError::Kind;

// Each engine() call builds a new engine over the same fakes. options() copies the shared
// pointers, so a fake that is replaced in the rig must be replaced before the engine is made,
// while fields changed through a pointer still reach an existing engine.
template <class Engine> class EnginePreparation : public ::testing::Test {
protected:
    EngineRig rig;
    Engine engine() { return Engine(profileWithMemory(24), rig.options()); }
};

using Engines = ::testing::Types<MLXImageGenerationEngine, MLXImageEditingEngine>;
TYPED_TEST_SUITE(EnginePreparation, Engines);

TYPED_TEST(EnginePreparation, ACompleteRepositoryReportsTheDownloadBoundsThenLoadingAndIsLoadedOnce)
{
    auto engine = this->engine();
    // The rig's repository counts as complete, and for that the fake download sends the single
    // fraction 1.0. The 0.0 before it therefore comes from the engine itself.
    EXPECT_EQ(
        prepareAndRecord(engine, ModelPreset::sdxlTurbo),
        (std::vector<PrepareProgress>{PrepareProgress::downloading(0.0), PrepareProgress::downloading(1.0),
                                      PrepareProgress::loading(0.05), PrepareProgress::loading(1.0)}));
    // With no files missing there is nothing to make room for, so the provider is not asked.
    EXPECT_TRUE(this->rig.freeSpace->folders.empty());
    // The download step is entered even for a complete repository.
    EXPECT_EQ(this->rig.downloader->downloads.load(), 1);
    EXPECT_EQ(engine.preparedPreset(), ModelPreset::sdxlTurbo);
    EXPECT_TRUE(engine.holdsContainer());

    // The loaded preset again: only loading done, nothing checked or built again.
    EXPECT_EQ(prepareAndRecord(engine, ModelPreset::sdxlTurbo),
              std::vector<PrepareProgress>{PrepareProgress::loading(1.0)});
    // Both counts still stand at the first preparation's values.
    EXPECT_EQ(this->rig.downloader->completenessChecks.load(), 1);
    EXPECT_EQ(this->rig.log->builds, 1);
}

TYPED_TEST(EnginePreparation, MissingFilesAreCheckedAgainstFreeSpaceBeforeTheDownload)
{
    this->rig.downloader->complete = false;
    // The download and the copies of the weights its first load keeps.
    this->rig.freeSpace = std::make_shared<FakeFreeSpace>(9047483648 + 6700000000 - 1);
    // The engine is made only now because it takes its copy of the free-space pointer here.
    auto engine = this->engine();
    Status<ImageEngineFailure> status = Ok{};
    const auto reports = prepareAndRecord(engine, ModelPreset::dreamShaperXLTurbo, &status);
    // The need is 15747483648 bytes, about 14.67 units of 2^30, and one byte less is available.
    // Rounding up gives 15 and truncating gives 14, so the two figures differ even for a shortage
    // of one byte.
    ASSERT_FALSE(status.hasValue());
    // The need rounded up, the availability truncated.
    EXPECT_EQ(status.error(), ImageEngineFailure(ImageGenerationEngineError::insufficientStorage(15, 14)));
    EXPECT_EQ(message(status.error()),
              QStringLiteral("This model needs about 15 GB of free space; 14 GB is available."));
    // One query covers the whole need, and it names the repository's own folder, which the rig has
    // not created.
    ASSERT_EQ(this->rig.freeSpace->folders.size(), 1u);
    EXPECT_EQ(this->rig.freeSpace->folders[0],
              this->rig.options().hub.downloadRoot + u'/' + repositoryID(ModelPreset::dreamShaperXLTurbo));
    // Even the opening 0.0 is missing, so the space check has to run before the first report.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(this->rig.downloader->downloads.load(), 0);
    EXPECT_FALSE(engine.preparedPreset());
}

TYPED_TEST(EnginePreparation, AFreeSpaceQueryErrorEndsThePreparationUnchanged)
{
    this->rig.downloader->complete = false;
    this->rig.freeSpace->failure = FreeSpaceError{QStringLiteral("/nowhere")};
    auto engine = this->engine();
    Status<ImageEngineFailure> status = Ok{};
    prepareAndRecord(engine, ModelPreset::sdxlTurbo, &status);
    ASSERT_FALSE(status.hasValue());
    // The query error stays its own kind of failure and is not turned into insufficientStorage.
    EXPECT_EQ(status.error(), ImageEngineFailure(FreeSpaceError{QStringLiteral("/nowhere")}));
}

TYPED_TEST(EnginePreparation, DownloadReportsCarryFractionAndRate)
{
    this->rig.downloader->complete = false;
    // The rate is optional: the first report has none and must equal a progress value built from
    // the fraction alone. The byte counts do not appear in what the engine passes on.
    this->rig.downloader->reports = {
        {0.25, 25, 100, std::nullopt}, {0.5, 50, 100, 2048.0}, {1.0, 100, 100, 4096.0}};
    auto engine = this->engine();
    const std::vector<PrepareProgress> expected = {PrepareProgress::downloading(0.0),
                                                   PrepareProgress::downloading(0.25),
                                                   PrepareProgress::downloading(0.5, 2048.0),
                                                   PrepareProgress::downloading(1.0, 4096.0),
                                                   PrepareProgress::loading(0.05),
                                                   PrepareProgress::loading(1.0)};
    EXPECT_EQ(prepareAndRecord(engine, ModelPreset::sdxlBase), expected);
}

// The text-to-image engine is stopped by unload(), the editing engine (which has none) by cancel().
TYPED_TEST(EnginePreparation, StoppingDuringTheDownloadEndsItAndStoresNothing)
{
    this->rig.downloader->complete = false;
    this->rig.downloader->waitForStop = true;
    auto engine = this->engine();
    // prepare() blocks until the fake's stop token fires, so it needs a thread of its own.
    auto running = std::async(std::launch::async, [&] { return engine.prepare(ModelPreset::sdxlTurbo, {}); });
    // This blocks while the flag is still false. Without it the stop could arrive before the
    // download begins and test a different path.
    this->rig.downloader->downloadStarted.wait(false);
    // The condition depends on the engine type, so the branch not taken is never instantiated and
    // the missing unload() does not break the build.
    if constexpr (requires { engine.unload(); })
        engine.unload();
    else
        engine.cancel();
    const auto status = running.get();
    ASSERT_FALSE(status.hasValue());
    // The downloader answers with DownloadCancelled, which the engine must turn into its own
    // cancelled kind, not downloadFailed.
    EXPECT_EQ(status.error(), ImageEngineFailure(ImageGenerationEngineError::of(Kind::cancelled)));
    EXPECT_FALSE(engine.preparedPreset());
    EXPECT_EQ(this->rig.log->builds, 0);
}

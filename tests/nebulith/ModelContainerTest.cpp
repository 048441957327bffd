/*
 * Checks the container that owns a loaded pipeline and runs one-stage and two-stage operations on
 * it. Fake generators do no real work, and a factory that counts its calls hands them to the
 * container while keeping only a weak pointer, so a test can see when the pipeline is destroyed.
 * With memory conservation on, a successful first stage leads to the release of the pipeline
 * before the second stage, and the container is then spent. Other tests cover refused operation
 * kinds, loader failures, what the factory receives, and threads sharing one container.
 */
#include "diffusion/nebulith/ModelContainer.h"

#include "diffusion/nebulith/PresetSettings.h"
#include "tensor/Ops.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace vm;
using namespace vm::nebulith;

namespace {

// A run that is over at once: the first next() already gives nullopt, in line with a step count of
// 0.
class EmptyIterator final : public DenoiseIterator {
public:
    std::optional<tensor::Array> next() override { return std::nullopt; }
    std::int64_t stepCount() const override { return 0; }
};

// A Stable Diffusion 1.x-like pipeline: text to image only.
class TextOnlyGenerator : public TextToImageGenerator {
public:
    void ensureLoaded() override {}
    // The returned function captures nothing, so holding it does not keep the generator alive.
    DetachedDecoder detachedDecoder() const override
    {
        return [](const tensor::Array &latents) { return latents; };
    }
    tensor::Array decode(const tensor::Array &latents) const override { return latents; }
    Expected<std::unique_ptr<DenoiseIterator>, PipelineError>
    generateLatents(const EvaluateParameters &) override
    {
        return std::unique_ptr<DenoiseIterator>(std::make_unique<EmptyIterator>());
    }
};

// An SDXL-like pipeline: both kinds.
class DualGenerator final : public TextOnlyGenerator, public ImageToImageGenerator {
public:
    using TextOnlyGenerator::generateLatents;
    // This overload would hide the inherited text-only generateLatents from name lookup; the using
    // declaration above keeps both callable on this class.
    Expected<std::unique_ptr<DenoiseIterator>, PipelineError>
    generateLatents(const tensor::Array &, const EvaluateParameters &, float) override
    {
        return std::unique_ptr<DenoiseIterator>(std::make_unique<EmptyIterator>());
    }
};

using TestError = std::variant<ModelContainerError, std::string>;

// Builds pipelines and lets the test watch them from outside. The counter and the pointer slot sit
// behind shared pointers because the factory function copies its captures; the test and every copy
// of the function thus see the same values.
struct CountingFactory {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // Weak on purpose: a strong pointer here would keep the pipeline alive and hide whether the
    // container released it.
    std::shared_ptr<std::weak_ptr<ImageGenerator>> lastBuilt =
        std::make_shared<std::weak_ptr<ImageGenerator>>();
    // Copied when factory() is called, so it has to be set before that; later changes do not reach
    // functions already handed out.
    bool dual = true;

    PipelineFactory factory() const
    {
        // Captures the members by value instead of this, so the function stays valid without the
        // struct.
        return [calls = calls, lastBuilt = lastBuilt, dual = dual](
                   const HubClient &, const StableDiffusionConfiguration &,
                   const LoadConfiguration &) -> Expected<std::shared_ptr<ImageGenerator>, PipelineError> {
            ++*calls;
            std::shared_ptr<ImageGenerator> built;
            if (dual)
                built = std::make_shared<DualGenerator>();
            else
                built = std::make_shared<TextOnlyGenerator>();
            *lastBuilt = built;
            // The caller receives the only strong reference once the local one is gone.
            return built;
        };
    }
};

// The factories here never read the folder; it only keeps the client away from the home folder.
PipelineSource sourceWith(PipelineFactory factory)
{
    return {{QUrl(QStringLiteral("http://127.0.0.1:9")),
             QDir::tempPath() + QStringLiteral("/vellumark-unused-hub")},
            std::move(factory)};
}

StableDiffusionConfiguration sdxlTurbo()
{
    return makeConfiguration(ModelPreset::sdxlTurbo);
}

// The pipeline is built during creation, not on first use, so lastBuilt can be read as soon as
// this returns.
std::shared_ptr<TextToImageContainer> textContainer(const CountingFactory &factory)
{
    auto container =
        createTextToImageGenerator(sdxlTurbo(), LoadConfiguration{}, sourceWith(factory.factory()));
    EXPECT_TRUE(container.hasValue());
    return container.value();
}

// A two-stage run whose first stage yields the generator's address and whose second stage
// reports whether the generator still existed when it ran.
struct StageProbe {
    // A copy of the weak pointer, taken before the run. It follows the one pipeline without
    // prolonging its life.
    std::weak_ptr<ImageGenerator> generator;
    Expected<bool, TestError> run(TextToImageContainer &container) const
    {
        // The first stage is given the generator and returns 7; the second is given only that
        // number. It checks that the 7 arrived and returns true if the pipeline still exists at
        // that moment.
        return container.performTwoStage([](TextToImageGenerator &) -> Expected<int, TestError> { return 7; },
                                         [this](int intermediate) -> Expected<bool, TestError> {
                                             EXPECT_EQ(intermediate, 7);
                                             return !generator.expired();
                                         });
    }
};

} // namespace

TEST(ModelContainer, FreshContainerKeepsItsPipelineAcrossTwoStageRuns)
{
    CountingFactory factory;
    auto container = textContainer(factory);
    ASSERT_TRUE(container);
    // Conservation is off unless requested, which the other tests rely on when they leave it
    // unset.
    EXPECT_FALSE(container->conserveMemory());

    StageProbe probe{*factory.lastBuilt};
    // Two runs, because a pipeline dropped after the first would only show in the second.
    for (int run = 0; run < 2; ++run) {
        auto stillLoaded = probe.run(*container);
        ASSERT_TRUE(stillLoaded.hasValue()) << run;
        EXPECT_TRUE(stillLoaded.value()) << run;
    }
    EXPECT_EQ(container->state(), TextToImageContainer::State::loaded);
    // One call covers creation and both runs, so nothing was reloaded.
    EXPECT_EQ(factory.calls->load(), 1);
}

TEST(ModelContainer, ConservingMemoryReleasesThePipelineBeforeTheSecondStageAndSpendsTheContainer)
{
    CountingFactory factory;
    auto container = textContainer(factory);
    // Can be switched on after the pipeline has been loaded and still applies to the next run.
    container->setConserveMemory(true);

    StageProbe probe{*factory.lastBuilt};
    auto first = probe.run(*container);
    ASSERT_TRUE(first.hasValue());
    // false means the weak pointer had expired inside the second stage, so the release came
    // between the stages and not after the run. The run itself still succeeds, since the second
    // stage needs only the intermediate value.
    EXPECT_FALSE(first.value()) << "the second stage ran while the pipeline was still alive";
    EXPECT_EQ(container->state(), TextToImageContainer::State::discarded);

    const QString discarded =
        QStringLiteral("The model has been discarded to conserve memory and is no longer "
                       "available. Please recreate the model container.");
    // A spent container does not load again; it answers with its own error type inside the
    // caller's variant.
    auto second = probe.run(*container);
    ASSERT_FALSE(second.hasValue());
    ASSERT_TRUE(std::holds_alternative<ModelContainerError>(second.error()));
    EXPECT_EQ(std::get<ModelContainerError>(second.error()), ModelContainerError::modelDiscarded());
    EXPECT_EQ(std::get<ModelContainerError>(second.error()).message(), discarded);

    // The flag shows that perform() refuses before calling the action, so the action is never
    // handed a released generator.
    bool actionRan = false;
    auto single = container->perform([&](TextToImageGenerator &) -> Expected<int, TestError> {
        actionRan = true;
        return 1;
    });
    ASSERT_FALSE(single.hasValue());
    EXPECT_EQ(std::get<ModelContainerError>(single.error()).message(), discarded);
    EXPECT_FALSE(actionRan);
}

TEST(ModelContainer, FailingFirstStageNeverDiscardsAndItsErrorPassesUnchanged)
{
    CountingFactory factory;
    auto container = textContainer(factory);
    container->setConserveMemory(true);

    // Stays false only if a failed first stage skips the second.
    bool secondRan = false;
    auto failed = container->performTwoStage(
        [](TextToImageGenerator &) -> Expected<int, TestError> {
            return unexpected(TestError(std::string("stop")));
        },
        [&](int) -> Expected<int, TestError> {
            secondRan = true;
            return 0;
        });
    ASSERT_FALSE(failed.hasValue());
    EXPECT_EQ(failed.error(), TestError(std::string("stop")));
    EXPECT_FALSE(secondRan);
    // The pipeline is given up only after the first stage succeeds. The state and the weak pointer
    // are both checked, since either could be right while the other is wrong.
    EXPECT_EQ(container->state(), TextToImageContainer::State::loaded);
    EXPECT_FALSE(factory.lastBuilt->expired());

    // Still usable: the next run succeeds and only then discards.
    StageProbe probe{*factory.lastBuilt};
    // Conservation is still on, so this successful run is the one that spends the container.
    auto next = probe.run(*container);
    ASSERT_TRUE(next.hasValue());
    EXPECT_EQ(container->state(), TextToImageContainer::State::discarded);
}

// The release comes before the second stage, so its failure cannot bring the pipeline back. The
// caller gets the stage's own error, and a retry needs a new container.
TEST(ModelContainer, SecondStageFailureAfterTheDiscardLeavesTheContainerSpent)
{
    CountingFactory factory;
    auto container = textContainer(factory);
    container->setConserveMemory(true);
    auto failed = container->performTwoStage(
        [](TextToImageGenerator &) -> Expected<int, TestError> { return 1; },
        [](int) -> Expected<int, TestError> { return unexpected(TestError(std::string("decode"))); });
    ASSERT_FALSE(failed.hasValue());
    EXPECT_EQ(failed.error(), TestError(std::string("decode")));
    EXPECT_EQ(container->state(), TextToImageContainer::State::discarded);
}

TEST(ModelContainer, PerformRunsTheActionOnTheLoadedPipelineAndPassesItsError)
{
    CountingFactory factory;
    auto container = textContainer(factory);
    // Holds a strong reference so the address compared below belongs to a living object.
    auto pipeline = factory.lastBuilt->lock();
    auto same = container->perform([&](TextToImageGenerator &generator) -> Expected<bool, TestError> {
        // Casts to the common base first, because pointers to different base classes of one object
        // may differ in address.
        return dynamic_cast<ImageGenerator *>(&generator) == pipeline.get();
    });
    ASSERT_TRUE(same.hasValue());
    EXPECT_TRUE(same.value());

    auto failed = container->perform([](TextToImageGenerator &) -> Expected<int, TestError> {
        return unexpected(TestError(std::string("x")));
    });
    ASSERT_FALSE(failed.hasValue());
    EXPECT_EQ(failed.error(), TestError(std::string("x")));
    // A failed action does not cost the container its pipeline.
    EXPECT_EQ(container->state(), TextToImageContainer::State::loaded);
}

TEST(ModelContainer, ImageToImageForAStableDiffusion1PipelineIsRefusedWithTheModelId)
{
    CountingFactory factory;
    // Must come before factory() is called below, as the flag is copied there.
    factory.dual = false;
    const auto configuration = makeConfiguration(ModelPreset::stableDiffusion15);
    auto container =
        createImageToImageGenerator(configuration, LoadConfiguration{}, sourceWith(factory.factory()));
    ASSERT_FALSE(container.hasValue());
    ASSERT_TRUE(std::holds_alternative<ModelContainerError>(container.error()));
    const auto &error = std::get<ModelContainerError>(container.error());
    EXPECT_EQ(error, ModelContainerError::unableToCreate(QString::fromStdString(configuration.id),
                                                         QStringLiteral("ImageToImageGenerator")));
    EXPECT_EQ(message(container.error()),
              QStringLiteral("Unable to create a ImageToImageGenerator with model ID '") +
                  QString::fromStdString(configuration.id) +
                  QStringLiteral("'. The model may not support this operation type."));
    // The refusal comes after building: the pipeline is made once, found not to support image to
    // image, and then dropped.
    EXPECT_EQ(factory.calls->load(), 1);
    EXPECT_TRUE(factory.lastBuilt->expired()) << "the refused pipeline must be released";

    // The same pipeline serves text to image.
    auto text = createTextToImageGenerator(configuration, LoadConfiguration{}, sourceWith(factory.factory()));
    EXPECT_TRUE(text.hasValue());
}

// The article stays "a" for both kinds, so the sentence differs only in the type name and the
// model ID.
TEST(ModelContainer, TextToImageRefusalUsesTheSameArticle)
{
    EXPECT_EQ(
        ModelContainerError::unableToCreate(QStringLiteral("a/b"), QStringLiteral("TextToImageGenerator"))
            .message(),
        QStringLiteral(
            "Unable to create a TextToImageGenerator with model ID 'a/b'. The model may not support "
            "this operation type."));
}

TEST(ModelContainer, LoaderFailuresPassUnchanged)
{
    const auto configuration = sdxlTurbo();
    struct Case {
        const char *name;
        PipelineFactory factory;
        QString expected;
    };
    // Two loaders throw instead of returning an error. Creation has to turn both exceptions into a
    // PipelineError with a fixed sentence, while a returned error keeps its own text. The last
    // case passes an empty factory, which must be reported with the model ID and not called.
    const std::vector<Case> cases = {
        {"error value",
         [](const HubClient &, const StableDiffusionConfiguration &,
            const LoadConfiguration &) -> Expected<std::shared_ptr<ImageGenerator>, PipelineError> {
             return unexpected(PipelineError{QStringLiteral("unet/config.json is not JSON")});
         },
         QStringLiteral("unet/config.json is not JSON")},
        {"array layer exception",
         [](const HubClient &, const StableDiffusionConfiguration &,
            const LoadConfiguration &) -> Expected<std::shared_ptr<ImageGenerator>, PipelineError> {
             throw tensor::Error("unet.safetensors: header too long");
         },
         // The array layer's words are for the log, not the user.
         QStringLiteral("The model files could not be read into memory.")},
        {"exhausted allocator",
         [](const HubClient &, const StableDiffusionConfiguration &, const LoadConfiguration &)
             -> Expected<std::shared_ptr<ImageGenerator>, PipelineError> { throw std::bad_alloc(); },
         QStringLiteral("There is not enough memory to load the model.")},
        {"no factory", PipelineFactory{},
         QStringLiteral("No pipeline loader is configured for stabilityai/sdxl-turbo.")},
    };
    for (const auto &testCase : cases) {
        auto container =
            createTextToImageGenerator(configuration, LoadConfiguration{}, sourceWith(testCase.factory));
        ASSERT_FALSE(container.hasValue()) << testCase.name;
        ASSERT_TRUE(std::holds_alternative<PipelineError>(container.error())) << testCase.name;
        EXPECT_EQ(std::get<PipelineError>(container.error()).description, testCase.expected) << testCase.name;
    }
}

TEST(ModelContainer, FactoryGetsTheSourcesHubFolderTheConfigurationAndTheLoadSettings)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const auto configuration = sdxlTurbo();
    // Both flags are true while seenLoad starts with both false, so the comparison at the end
    // fails if the settings are not passed on.
    const LoadConfiguration load{true, true};
    QString seenFolder;
    StableDiffusionConfiguration seenConfiguration;
    LoadConfiguration seenLoad{false, false};
    // The factory writes to local variables by reference; this works because it runs inside the
    // creation call below.
    PipelineSource source{
        {QUrl(QStringLiteral("http://127.0.0.1:1")), root.path()},
        [&](const HubClient &hub, const StableDiffusionConfiguration &given,
            const LoadConfiguration &givenLoad) -> Expected<std::shared_ptr<ImageGenerator>, PipelineError> {
            // The folder is the hub root followed by the model ID, which shows that the client was
            // built from this source and not from a default location.
            seenFolder = hub.localFolder(QString::fromStdString(given.id)).value();
            seenConfiguration = given;
            seenLoad = givenLoad;
            return std::shared_ptr<ImageGenerator>(std::make_shared<DualGenerator>());
        }};
    ASSERT_TRUE(createImageToImageGenerator(configuration, load, source).hasValue());
    EXPECT_EQ(seenFolder, root.path() + QStringLiteral("/stabilityai/sdxl-turbo"));
    EXPECT_EQ(seenConfiguration, configuration);
    EXPECT_EQ(seenLoad, load);
}

TEST(ModelContainer, OperationsNeverOverlap)
{
    CountingFactory factory;
    auto container = textContainer(factory);
    // Counts the actions running right now, while mostInside keeps the highest count seen.
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    auto action = [&](TextToImageGenerator &) -> Expected<int, TestError> {
        const int now = ++inside;
        int seen = mostInside.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // the value is stored or another thread has stored one at least as high; with now 2 and
        // seen 1 it stores 2.
        while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
        }
        // Keeps the action busy long enough for other threads to enter if nothing holds them back.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --inside;
        return now;
    };
    std::vector<std::thread> threads;
    // Threads 0 and 2 use perform() and threads 1 and 3 use performTwoStage(), five runs each, so
    // 20 actions compete and both entry points have to exclude each other, not just themselves.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int run = 0; run < 5; ++run) {
                if (i % 2 == 0)
                    (void)container->perform(action);
                else
                    (void)container->performTwoStage(
                        action, [](int value) -> Expected<int, TestError> { return value; });
            }
        });
    for (auto &thread : threads)
        thread.join();
    // Read after all threads have joined. An overlap would give 2 or more, and 0 would mean that
    // no action ran.
    EXPECT_EQ(mostInside.load(), 1);
}

/*
 * Drives the loaded pipelines through whole sampling runs and checks what reaches the UNet and
 * what comes back. A test builds parameters, calls generateLatents for an iterator, and pulls
 * latents from it until it ends, while an observer records the UNet passes. The fixture's tests
 * share one SD 1.x and one SDXL pipeline, so an observer set by one test is taken off again before
 * the next. Two further tests load pipelines of their own, one for bfloat16 weights and one for
 * lifetimes. Bad requests are expected back as error sentences before any work is done.
 */
#include "tests/nebulith/PipelineTestSupport.h"

#include "diffusion/nebulith/StableDiffusionPipeline.h"
#include "diffusion/nebulith/StableDiffusionXLPipeline.h"
#include "tensor/Ops.h"
#include "tensor/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vm;
using namespace vm::nebulith;
using namespace vm::test;
using vm::tensor::Array;
using vm::tensor::Dtype;

namespace {

// Brings arrays of different types to float32 so they compare as plain vectors. The step up from a
// 16-bit float loses nothing, so equal vectors mean equal stored values. A NaN would make a vector
// unequal even to itself.
std::vector<float> values(const Array &a)
{
    return tensor::copy(a).astype(Dtype::Float32).toVector<float>();
}

// The half-open range from index to index + 1 picks a single row along the batch axis.
Array row(const Array &a, std::int64_t index)
{
    return tensor::sliceAxis(a, 0, index, index + 1);
}

// The defaults describe one 8 by 8 latent, a 64 by 64 pixel image, from a fixed seed. Tests vary
// the guidance weight most: 0 gives one plain pass per step, anything above 1 brings in the
// negative prompt.
EvaluateParameters parameters(float cfgWeight, std::int64_t steps, std::int64_t imageCount = 1,
                              std::vector<std::int64_t> latentSize = {8, 8}, std::uint64_t seed = 42)
{
    EvaluateParameters p;
    p.cfgWeight = cfgWeight;
    p.steps = steps;
    p.imageCount = imageCount;
    p.latentSize = std::move(latentSize);
    p.seed = seed;
    p.prompt = "a photo of a cat riding a horse";
    p.negativePrompt = "blurry";
    return p;
}

// A source picture in the autoencoder's range −1…1.
Array sourceImage(std::int64_t height = 64, std::int64_t width = 64)
{
    // The explicit key yields the same picture at every call of the same size, so differences
    // between two edits come from the seed in their parameters.
    return tensor::random::uniform({height, width, 3}, -1.0f, 1.0f, Dtype::Float32,
                                   tensor::random::Key{99, 0});
}

// Every latent the iterator yields until it ends.
std::vector<Array> runAll(DenoiseIterator &iterator)
{
    std::vector<Array> latents;
    // The condition tests the optional, not the array in it: the loop ends when next() returns
    // nothing.
    while (auto next = iterator.next())
        latents.push_back(*next);
    return latents;
}

// Opens up the state behind the public interface: steps, latents, conditioning and time ids. The
// cast is to a reference, so an iterator of another class throws std::bad_cast. The result refers
// into the iterator and must not outlive it.
const detail::PipelineIterator &asPipelineIterator(const DenoiseIterator &iterator)
{
    return dynamic_cast<const detail::PipelineIterator &>(iterator);
}

// Loading is done once for the whole suite, and the pipelines are shared. Tests may run them
// freely but must not leave settings behind; the observer is the one setting they change, and
// TearDown clears it.
class PipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // release() hands ownership to the static pointers, which TearDownTestSuite deletes. That
        // frees everything at a known moment instead of during static destruction.
        sd15Repository = makeTinyHubRepository(TinyArchitecture::sd15, WeightVariant::standard).release();
        sdxlRepository = makeTinyHubRepository(TinyArchitecture::sdxl, WeightVariant::fp16).release();
        auto base =
            StableDiffusionBase::load(*sd15Repository->hub, sd15Repository->configuration, Dtype::Float32);
        ASSERT_TRUE(base.hasValue()) << base.error().message().toStdString();
        sd15 = new std::shared_ptr<StableDiffusionBase>(*base);
        // SDXL in 16-bit floats, as the engines load it.
        auto xl =
            StableDiffusionXL::load(*sdxlRepository->hub, sdxlRepository->configuration, Dtype::Float16);
        ASSERT_TRUE(xl.hasValue()) << xl.error().message().toStdString();
        sdxl = new std::shared_ptr<StableDiffusionXL>(*xl);
    }
    static void TearDownTestSuite()
    {
        // Pipelines go before the repositories they were loaded from. After a setup that stopped
        // early some pointers are still null, which delete accepts.
        delete sd15;
        delete sdxl;
        delete sd15Repository;
        delete sdxlRepository;
    }
    // A load that failed in SetUpTestSuite leaves its pointer null, and the test then stops here
    // instead of dereferencing it.
    void SetUp() override { ASSERT_TRUE(sd15 && *sd15 && sdxl && *sdxl); }
    void TearDown() override
    {
        (*sd15)->setUNetObserver({});
        (*sdxl)->setUNetObserver({});
    }

    // Records every UNet pass of the pipeline from now on.
    static std::shared_ptr<std::vector<UNetCall>> observe(StableDiffusion &pipeline)
    {
        // The observer shares ownership of the vector, so it stays valid for as long as either
        // side uses it. Tests call this once per case, which gives each case an empty record to
        // count from.
        auto calls = std::make_shared<std::vector<UNetCall>>();
        pipeline.setUNetObserver([calls](const UNetCall &call) { calls->push_back(call); });
        return calls;
    }

    static inline TinyHubRepository *sd15Repository = nullptr;
    static inline TinyHubRepository *sdxlRepository = nullptr;
    static inline std::shared_ptr<StableDiffusionBase> *sd15 = nullptr;
    static inline std::shared_ptr<StableDiffusionXL> *sdxl = nullptr;
};

} // namespace

TEST_F(PipelineTest, SD1GuidanceAboveOneDoublesTheRowsOfOneUNetPass)
{
    struct Case {
        float cfgWeight;
        std::int64_t imageCount;
        bool guided;
    };
    // The pair 1.0 and 1.0001 pins the threshold: guidance starts strictly above 1, so a weight of
    // exactly 1 costs no extra rows.
    const Case cases[] = {{0.0f, 1, false}, {1.0f, 1, false}, {1.0001f, 1, true},
                          {7.5f, 1, true},  {1.0f, 2, false}, {7.5f, 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cfg " << c.cfgWeight << ", " << c.imageCount << " images");
        auto calls = observe(**sd15);
        auto iterator = (*sd15)->generateLatents(parameters(c.cfgWeight, 2, c.imageCount));
        ASSERT_TRUE(iterator.hasValue()) << iterator.error().message().toStdString();
        const auto latents = runAll(**iterator);
        ASSERT_EQ(latents.size(), 2u);
        EXPECT_EQ(latents.back().shape(), (tensor::Shape{c.imageCount, 8, 8, 4}));

        ASSERT_EQ(calls->size(), 2u) << "one pass per step";
        // Two guided images make 4 rows, two unguided ones 2, and the number of passes stays at
        // one per step either way.
        const std::int64_t rows = c.imageCount * (c.guided ? 2 : 1);
        for (const UNetCall &call : *calls) {
            EXPECT_EQ(call.latents.dim(0), rows);
            EXPECT_EQ(call.timesteps.shape(), (tensor::Shape{rows}));
            EXPECT_EQ(call.conditioning.dim(0), rows);
            EXPECT_FALSE(call.textTime.has_value());
        }
        const UNetCall &first = calls->front();
        if (c.imageCount == 2) {
            // Conditioning [p, p, n, n] and latents [x₁, x₂, x₁, x₂].
            EXPECT_EQ(values(row(first.conditioning, 0)), values(row(first.conditioning, 1)));
            // Two images of one request share the prompt but start from different noise; otherwise
            // they would come out the same.
            EXPECT_NE(values(row(first.latents, 0)), values(row(first.latents, 1)));
            // Rows 0 and 1 are the prompt half, rows 2 and 3 the negative half. Image k sits in
            // rows k and k + 2 with the same latents, so the two predictions for it can be
            // combined.
            if (c.guided) {
                EXPECT_EQ(values(row(first.conditioning, 2)), values(row(first.conditioning, 3)));
                EXPECT_NE(values(row(first.conditioning, 0)), values(row(first.conditioning, 2)));
                EXPECT_EQ(values(row(first.latents, 0)), values(row(first.latents, 2)));
                EXPECT_EQ(values(row(first.latents, 1)), values(row(first.latents, 3)));
            }
        }
    }
}

TEST_F(PipelineTest, SDXLGuidanceRunsTwoPassesOnThePlainBatch)
{
    struct Case {
        float cfgWeight;
        std::int64_t imageCount;
        bool guided;
    };
    const Case cases[] = {{0.0f, 1, false}, {1.0f, 1, false}, {1.0001f, 1, true}, {5.0f, 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cfg " << c.cfgWeight << ", " << c.imageCount << " images");
        auto calls = observe(**sdxl);
        auto iterator = (*sdxl)->generateLatents(parameters(c.cfgWeight, 2, c.imageCount));
        ASSERT_TRUE(iterator.hasValue()) << iterator.error().message().toStdString();
        const auto &state = asPipelineIterator(**iterator);
        // Taken before the run and holding both halves when guided. The recorded passes are
        // compared with its pieces below.
        const Array conditioning = state.conditioning();
        ASSERT_TRUE(state.textTime().has_value());
        const Array pooled = state.textTime()->textEmbedding;
        // Both encoders' widths joined: 64 + 128.
        EXPECT_EQ(conditioning.dim(2), 192);
        EXPECT_EQ(pooled.dim(0), c.imageCount * (c.guided ? 2 : 1));
        ASSERT_EQ(runAll(**iterator).size(), 2u);

        // Two steps make 4 passes when guided and 2 otherwise. SDXL spends passes where SD 1.x
        // spends rows, so the batch per pass stays at the image count.
        ASSERT_EQ(calls->size(), c.guided ? 4u : 2u);
        for (std::size_t i = 0; i < calls->size(); ++i) {
            const UNetCall &call = (*calls)[i];
            EXPECT_EQ(call.latents.dim(0), c.imageCount) << "the batch is never doubled";
            EXPECT_EQ(call.conditioning.dim(0), c.imageCount);
            ASSERT_TRUE(call.textTime.has_value());
            EXPECT_EQ(call.textTime->textEmbedding.dim(0), c.imageCount);
            // Latents of 8 by 8 stand for 64 by 64 pixels, the size given on both sides of the
            // zero crop.
            EXPECT_EQ(values(row(call.textTime->timeIds, 0)), (std::vector<float>{64, 64, 0, 0, 64, 64}));
            if (c.guided) {
                // Prompt half first, then the negative half, with the same latents.
                const Array half = tensor::split(conditioning, 2, 0)[i % 2];
                EXPECT_EQ(values(call.conditioning), values(half));
                EXPECT_EQ(values(call.textTime->textEmbedding), values(tensor::split(pooled, 2, 0)[i % 2]));
                // Passes 1 and 3 are the negative ones of steps 1 and 2. They must see the latents
                // of passes 0 and 2, since both predictions belong to the same point of the run.
                if (i % 2 == 1) {
                    EXPECT_EQ(values(call.latents), values((*calls)[i - 1].latents));
                }
            }
        }
    }
}

TEST_F(PipelineTest, TimeIdsHoldTheImageSizeTwiceAroundAZeroCrop)
{
    struct Case {
        std::vector<std::int64_t> latentSize;
        std::vector<float> row;
    };
    // Sides are latent sides times 8: 128 by 96 becomes 1024 by 768. A single number serves for
    // both sides, so 40 gives 320 twice, and an empty size falls back to 512 by 512.
    const std::vector<Case> cases{
        {{64, 64}, {512, 512, 0, 0, 512, 512}},
        {{128, 96}, {1024, 768, 0, 0, 1024, 768}},
        {{}, {512, 512, 0, 0, 512, 512}},
        {{40}, {320, 320, 0, 0, 320, 320}},
    };
    for (const Case &c : cases) {
        const Array ids = timeIds(c.latentSize, 3);
        EXPECT_EQ(ids.dtype(), Dtype::Float32);
        ASSERT_EQ(ids.shape(), (tensor::Shape{3, 6}));
        for (std::int64_t r = 0; r < 3; ++r)
            EXPECT_EQ(values(row(ids, r)), c.row);
    }

    // A generation's own time ids, one row per conditioning row.
    auto iterator = (*sdxl)->generateLatents(parameters(3.0f, 1, 1, {64, 64}));
    ASSERT_TRUE(iterator.hasValue()) << iterator.error().message().toStdString();
    const auto &textTime = asPipelineIterator(**iterator).textTime();
    ASSERT_TRUE(textTime.has_value());
    // One guided image has a prompt row and a negative row, so the same six numbers appear twice.
    EXPECT_EQ(values(textTime->timeIds),
              (std::vector<float>{512, 512, 0, 0, 512, 512, 512, 512, 0, 0, 512, 512}));
}

TEST_F(PipelineTest, TokenRowsArePaddedToTheLongerRowAndCutToTheEncodersLength)
{
    const CLIPTokenizer &tokenizer = *(*sd15)->tokenizer();
    const std::int32_t end = tokenizer.eosToken();

    // Five words with a start and an end token make 7 ids, and "dog" makes 3, so its row is filled
    // up with four zeros. The flat vector holds the prompt at 0 to 6 and the negative prompt from
    // 7 on.
    const Array longPrompt = tokenize(tokenizer, "a photo of a cat", std::string("dog"), 77);
    ASSERT_EQ(longPrompt.shape(), (tensor::Shape{2, 7}));
    const auto ids = longPrompt.toVector<std::int32_t>();
    EXPECT_EQ(ids[6], end);
    EXPECT_EQ(std::vector<std::int32_t>(ids.begin() + 7, ids.end()),
              (std::vector<std::int32_t>{tokenizer.bosToken(), tokenizer.vocabulary().at("dog</w>"), end, 0,
                                         0, 0, 0}));

    // Now the negative prompt is the longer one with 5 ids, and the padding falls on the prompt's
    // row instead.
    const Array longNegative = tokenize(tokenizer, "cat", std::string("blurry low quality"), 77);
    ASSERT_EQ(longNegative.shape(), (tensor::Shape{2, 5}));
    EXPECT_EQ(values(row(longNegative, 0)),
              (std::vector<float>{static_cast<float>(tokenizer.bosToken()),
                                  static_cast<float>(tokenizer.vocabulary().at("cat</w>")),
                                  static_cast<float>(end), 0, 0}));

    // Without a negative prompt there is a single row and nothing to pad.
    const Array single = tokenize(tokenizer, "cat", std::nullopt, 77);
    EXPECT_EQ(single.shape(), (tensor::Shape{1, 3}));
    EXPECT_EQ(single.dtype(), Dtype::Int32);

    // A prompt beyond the position table is cut with its end token kept last.
    std::string prompt;
    // A hundred words would need 102 ids with the start and end tokens, well over the limit of 77.
    for (int i = 0; i < 100; ++i)
        prompt += "cat ";
    const Array cut = tokenize(tokenizer, prompt, std::nullopt, 77);
    ASSERT_EQ(cut.shape(), (tensor::Shape{1, 77}));
    EXPECT_EQ(cut.toVector<std::int32_t>().back(), end);
    // The same prompt through a whole pipeline: generateLatents has to accept it rather than
    // report an error about its length.
    auto iterator = (*sd15)->generateLatents([&] {
        auto p = parameters(7.0f, 1);
        p.prompt = prompt;
        return p;
    }());
    EXPECT_TRUE(iterator.hasValue()) << iterator.error().message().toStdString();
}

TEST_F(PipelineTest, TextToImageRunsTheScheduleFromMaxTimeToZero)
{
    auto calls = observe(**sd15);
    auto iterator = (*sd15)->generateLatents(parameters(0.0f, 30));
    ASSERT_TRUE(iterator.hasValue());
    EXPECT_EQ((*iterator)->stepCount(), 30);
    const auto &steps = asPipelineIterator(**iterator).steps();
    ASSERT_EQ(steps.size(), 30u);
    EXPECT_FLOAT_EQ(steps.front().t.item<float>(), 1000.0f);
    // Thirty equal steps from 1000 to 0 are 33.33 apart, so the second one starts at 966.67.
    EXPECT_NEAR(steps[1].t.item<float>(), 1000.0f - 100.0f / 3.0f, 1e-3);
    EXPECT_EQ(steps.back().tPrev.item<float>(), 0.0f);

    EXPECT_EQ(runAll(**iterator).size(), 30u);
    EXPECT_FALSE((*iterator)->next().has_value()) << "an ended run stays ended";
    // A guidance weight of 0 leaves one pass per step, and the extra next() above added none.
    ASSERT_EQ(calls->size(), 30u);
    // item() reads a single value, which works here because one unguided image gives a single
    // timestep row.
    EXPECT_FLOAT_EQ(calls->front().timesteps.item<float>(), 1000.0f);
}

// bfloat16 weights (the half-precision products) sample in float32: in bfloat16 the schedule's
// times would move (966.67 becomes 968) and the latents lose precision at every step.
TEST(PipelineSampling, BFloat16WeightsSampleLatentsAndTimestepsInFloat32)
{
    const auto repository = makeTinyHubRepository(TinyArchitecture::sd15, WeightVariant::standard);
    auto pipeline = StableDiffusionBase::load(*repository->hub, repository->configuration, Dtype::BFloat16);
    ASSERT_TRUE(pipeline.hasValue()) << pipeline.error().message().toStdString();
    EXPECT_EQ((*pipeline)->dtype(), Dtype::BFloat16);
    EXPECT_EQ((*pipeline)->samplingDtype(), Dtype::Float32);
    auto calls = std::make_shared<std::vector<UNetCall>>();
    (*pipeline)->setUNetObserver([calls](const UNetCall &call) { calls->push_back(call); });
    EvaluateParameters p;
    p.steps = 30;
    p.imageCount = 1;
    p.prompt = "a red car";
    auto iterator = (*pipeline)->generateLatents(p);
    ASSERT_TRUE(iterator.hasValue());
    // Two of the 30 steps are enough: the second is the first whose time is not a round number.
    ASSERT_TRUE((*iterator)->next().has_value());
    ASSERT_TRUE((*iterator)->next().has_value());
    ASSERT_EQ(calls->size(), 2u);
    for (const UNetCall &call : *calls) {
        EXPECT_EQ(call.latents.dtype(), Dtype::Float32);
        EXPECT_EQ(call.timesteps.dtype(), Dtype::Float32);
    }
    // Between 512 and 1024 neighbouring bfloat16 values are 4 apart, so 966.67 would land on 968;
    // a match here shows that the time never passed through that type.
    EXPECT_FLOAT_EQ(calls->back().timesteps.item<float>(), 1000.0f - 100.0f / 3.0f);
}

TEST_F(PipelineTest, ImageToImageStrengthSetsTheStartTimeAndTheNumberOfSteps)
{
    struct Case {
        float strength;
        std::int64_t steps;
        std::size_t expectedSteps;
        float start;
    };
    // The start time is 1000 times the strength, and the step count is steps times strength, cut
    // to a whole number: 30 × 0.5 = 15, and 10 × 0.25 = 2.5 becomes 2.
    const Case cases[] = {{0.5f, 30, 15, 500.0f}, {1.0f, 4, 4, 1000.0f}, {0.25f, 10, 2, 250.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "strength " << c.strength << ", " << c.steps << " steps");
        auto calls = observe(**sdxl);
        auto iterator = (*sdxl)->generateLatents(sourceImage(), parameters(0.0f, c.steps, 2), c.strength);
        ASSERT_TRUE(iterator.hasValue()) << iterator.error().message().toStdString();
        EXPECT_EQ((*iterator)->stepCount(), static_cast<std::int64_t>(c.expectedSteps));
        const auto &state = asPipelineIterator(**iterator);
        // The re-noised source keeps the autoencoder's float32 beside the 16-bit UNet.
        EXPECT_EQ(state.latents().dtype(), Dtype::Float32);
        // The 64 by 64 picture encodes to 8 by 8 latents, one set for each of the two images asked
        // for.
        EXPECT_EQ(state.latents().shape(), (tensor::Shape{2, 8, 8, 4}));
        EXPECT_FLOAT_EQ(state.steps().front().t.item<float>(), c.start);
        EXPECT_EQ(state.steps().back().tPrev.item<float>(), 0.0f);
        EXPECT_EQ(runAll(**iterator).size(), c.expectedSteps);
        EXPECT_EQ(calls->size(), c.expectedSteps);
    }

    // Below one step there is nothing to run, and nothing is encoded.
    auto calls = observe(**sdxl);
    // With 30 steps a strength of 0.03 comes to 0.9 of a step, which is cut to none. Such a
    // request succeeds with an empty run instead of failing.
    for (const float strength : {0.0f, 0.03f}) {
        auto empty = (*sdxl)->generateLatents(sourceImage(), parameters(0.0f, 30), strength);
        ASSERT_TRUE(empty.hasValue());
        EXPECT_EQ((*empty)->stepCount(), 0);
        EXPECT_FALSE((*empty)->next().has_value());
    }
    EXPECT_TRUE(calls->empty());
}

TEST_F(PipelineTest, ImageToImageRefusesAnUnusableRequestBeforeAnyWork)
{
    // NaN compares false with both bounds, so a range check has to be written to refuse it:
    // strength < 0 || strength > 1 alone would let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const std::string strengthSentence = "The strength must be a number from 0 to 1.";
    const std::string stepsSentence = "The number of steps must be from 1 to 10000.";
    const std::string imageSentence = "The source picture must have 3 colour channels and sides that are "
                                      "multiples of 64 from 64 to 2048 pixels.";
    struct Case {
        std::string what;
        Array image;
        float strength;
        std::int64_t steps;
        std::string sentence;
    };
    // Each row breaks one of the three rules and keeps to the other two, so the sentence returned
    // shows which check answered.
    const std::vector<Case> cases{
        {"NaN strength", sourceImage(), nan, 30, strengthSentence},
        {"infinite strength", sourceImage(), infinity, 30, strengthSentence},
        {"negative strength", sourceImage(), -0.01f, 30, strengthSentence},
        {"strength above 1", sourceImage(), 1.01f, 30, strengthSentence},
        {"no steps", sourceImage(), 0.5f, 0, stepsSentence},
        {"negative steps", sourceImage(), 0.5f, -4, stepsSentence},
        {"absurd steps", sourceImage(), 0.5f, 1'000'000'000, stepsSentence},
        {"flat image", tensor::zeros({64, 64}), 0.5f, 30, imageSentence},
        {"side below 64", sourceImage(32, 64), 0.5f, 30, imageSentence},
        {"side beyond 2048", sourceImage(64, 4096), 0.5f, 30, imageSentence},
        {"side not a multiple of 64", sourceImage(64, 100), 0.5f, 30, imageSentence},
        {"four channels", tensor::zeros({64, 64, 4}), 0.5f, 30, imageSentence},
        {"no image", Array(), 0.5f, 30, imageSentence},
    };
    auto calls = observe(**sdxl);
    // Seeding and then drawing puts the global generator in a known state that is no fresh seed. A
    // refused request that seeded or drew would leave another key behind.
    tensor::random::seed(5);
    (void)tensor::random::normal({3});
    const tensor::random::Key before = tensor::random::currentKey();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto refused = (*sdxl)->generateLatents(c.image, parameters(0.0f, c.steps), c.strength);
        ASSERT_FALSE(refused.hasValue());
        EXPECT_EQ(refused.error().message().toStdString(), c.sentence);
    }
    EXPECT_TRUE(calls->empty());
    EXPECT_EQ(tensor::random::currentKey(), before) << "a refused request neither seeds nor draws";
}

TEST_F(PipelineTest, TextToImageRefusesRunsTheNetworksCannotTake)
{
    struct Case {
        std::string what;
        EvaluateParameters parameters;
        std::string sentence;
    };
    // Starts from parameters that are valid and applies one change, so a refusal can be traced to
    // that change.
    auto with = [](auto change) {
        auto p = parameters(0.0f, 2);
        change(p);
        return p;
    };
    const std::vector<Case> cases{
        {"no steps", with([](auto &p) { p.steps = 0; }), "The number of steps must be from 1 to 10000."},
        {"no images", with([](auto &p) { p.imageCount = 0; }), "The number of images must be from 1 to 64."},
        {"three sides", with([](auto &p) {
             p.latentSize = {8, 8, 8};
         }),
         "The latent size must be one or two numbers from 1 to 256."},
        {"a zero side", with([](auto &p) {
             p.latentSize = {0, 8};
         }),
         "The latent size must be one or two numbers from 1 to 256."},
        // The tiny UNets halve twice, so latents must be multiples of 4 (32 pixels).
        {"a side the UNet cannot halve", with([](auto &p) {
             p.latentSize = {8, 6};
         }),
         "The image\u2019s width and height must be multiples of 32 pixels."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both families have to refuse in the same words. The generator interface is reached by a
        // cast from the common base, as the loop needs one type for the two pipelines.
        for (StableDiffusion *pipeline :
             {static_cast<StableDiffusion *>(sd15->get()), static_cast<StableDiffusion *>(sdxl->get())}) {
            auto *generator = dynamic_cast<TextToImageGenerator *>(pipeline);
            ASSERT_NE(generator, nullptr);
            const auto refused = generator->generateLatents(c.parameters);
            ASSERT_FALSE(refused.hasValue());
            EXPECT_EQ(refused.error().message().toStdString(), c.sentence);
        }
    }
}

TEST_F(PipelineTest, TheSameSeedGivesBitwiseEqualLatents)
{
    // Returns the latents of all steps, so a comparison also catches runs that differ midway.
    auto run = [](TextToImageGenerator &generator, std::uint64_t seed) {
        auto iterator = generator.generateLatents(parameters(4.0f, 3, 1, {8, 8}, seed));
        EXPECT_TRUE(iterator.hasValue());
        std::vector<std::vector<float>> latents;
        for (const Array &x : runAll(**iterator))
            latents.push_back(values(x));
        return latents;
    };
    for (TextToImageGenerator *generator : {static_cast<TextToImageGenerator *>(sd15->get()),
                                            static_cast<TextToImageGenerator *>(sdxl->get())}) {
        const auto first = run(*generator, 1234);
        ASSERT_EQ(first.size(), 3u);
        // The floats are compared exactly: a rerun may not differ even by rounding.
        EXPECT_EQ(run(*generator, 1234), first);
        // Another seed changes the prior, hence every step.
        const auto other = run(*generator, 1235);
        for (std::size_t i = 0; i < first.size(); ++i)
            EXPECT_NE(other[i], first[i]);
    }

    auto edit = [](std::uint64_t seed) {
        // Eight steps at strength 0.5 leave 4. The source picture is the same in each call, so the
        // seed decides the noise added to it, and with it the result.
        auto p = parameters(0.0f, 8, 1, {8, 8}, seed);
        auto iterator = (*sdxl)->generateLatents(sourceImage(), p, 0.5f);
        EXPECT_TRUE(iterator.hasValue());
        std::vector<std::vector<float>> latents;
        for (const Array &x : runAll(**iterator))
            latents.push_back(values(x));
        return latents;
    };
    const auto edited = edit(77);
    ASSERT_EQ(edited.size(), 4u);
    EXPECT_EQ(edit(77), edited);
    EXPECT_NE(edit(78).back(), edited.back());
}

TEST_F(PipelineTest, DecodedValuesStayWithinZeroAndOne)
{
    // Latents far outside anything a run produces, a NaN among them.
    Array latents =
        tensor::random::normal({2, 8, 8, 4}, Dtype::Float32, 0.0f, 50.0f, tensor::random::Key{3, 0});
    // The NaN goes into the first image. Its second image and the wide spread of 50 still test the
    // ordinary limits.
    auto raw = latents.toVector<float>();
    raw[17] = std::numeric_limits<float>::quiet_NaN();
    latents = Array::fromVector(raw, latents.shape());

    for (StableDiffusion *pipeline :
         {static_cast<StableDiffusion *>(sd15->get()), static_cast<StableDiffusion *>(sdxl->get())}) {
        // The decoder gets latents in the pipeline's own type, float32 for SD 1.x and float16 for
        // SDXL, and returns float32 either way.
        const Array images = pipeline->decode(latents.astype(pipeline->dtype()));
        ASSERT_EQ(images.shape(), (tensor::Shape{2, 64, 64, 3}));
        EXPECT_EQ(images.dtype(), Dtype::Float32);
        const auto pixels = values(images);
        // A NaN pixel would fail this as well, since it is neither at least 0 nor at most 1.
        EXPECT_TRUE(
            std::all_of(pixels.begin(), pixels.end(), [](float v) { return v >= 0.0f && v <= 1.0f; }));
        // Pixels at exactly 0 and exactly 1 show that values were really cut off at both ends, and
        // not merely happened to lie between them.
        EXPECT_GT(std::count(pixels.begin(), pixels.end(), 0.0f), 0);
        EXPECT_GT(std::count(pixels.begin(), pixels.end(), 1.0f), 0);
        EXPECT_EQ(values(pipeline->detachedDecoder()(latents.astype(pipeline->dtype()))), pixels);
    }
}

TEST(PipelineLifetime, TheDetachedDecoderOutlivesThePipelineAndIteratorsKeepItAlive)
{
    const auto repository = makeTinyHubRepository(TinyArchitecture::sd15);
    auto loaded = StableDiffusionBase::load(*repository->hub, repository->configuration, Dtype::Float16);
    ASSERT_TRUE(loaded.hasValue()) << loaded.error().message().toStdString();
    // Moved out of the result, so that this pointer is the one the test has to give up. A copy
    // left in the result would keep the pipeline alive past the reset below.
    std::shared_ptr<StableDiffusionBase> pipeline = std::move(loaded).value();
    std::weak_ptr<StableDiffusionBase> watch = pipeline;
    std::weak_ptr<UNetModel> unet = pipeline->unet();
    pipeline->ensureLoaded();

    auto iterator = pipeline->generateLatents(parameters(2.0f, 2));
    ASSERT_TRUE(iterator.hasValue());
    const DetachedDecoder decoder = pipeline->detachedDecoder();
    // Decoded while the pipeline still exists, as the reference for the detached decoder at the
    // end.
    const Array expected = pipeline->decode(tensor::zeros({1, 8, 8, 4}, Dtype::Float16));
    // From here on the iterator is what keeps the pipeline alive, and the whole run has to work on
    // that alone.
    pipeline.reset();
    EXPECT_FALSE(watch.expired()) << "the iterator holds the pipeline";
    const auto latents = runAll(**iterator);
    ASSERT_EQ(latents.size(), 2u);
    EXPECT_EQ(latents.back().dtype(), Dtype::Float16);
    // Overwriting the result with an error destroys the iterator and with it the last hold on the
    // pipeline.
    iterator = unexpected(PipelineError{});
    EXPECT_TRUE(watch.expired());
    // The decoder is still in scope here, so an expired UNet proves that it does not keep the
    // large network in memory.
    EXPECT_TRUE(unet.expired()) << "the decoder holds only the autoencoder";

    // Decoding after the pipeline is gone gives the same pixels as before.
    EXPECT_EQ(values(decoder(tensor::zeros({1, 8, 8, 4}, Dtype::Float16))), values(expected));
}

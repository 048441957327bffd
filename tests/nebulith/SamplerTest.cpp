/*
 * Checks the Euler samplers by redoing their arithmetic in double precision from the noise levels
 * they publish. A time is a position in the sigma table: timeSteps yields pairs of times,
 * interpolate turns a time into a sigma, and step moves latents from one sigma to the next.
 * Latents are kept divided by sqrt(sigma² + 1), which is why that factor recurs in the expected
 * values. The random generator is shared global state, so tests involving noise seed it, record
 * the draws, then seed it again before calling the sampler.
 */
#include "diffusion/nebulith/Sampler.h"

#include "tensor/Ops.h"
#include "tensor/Random.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vm::nebulith;
using vm::tensor::Array;
using vm::tensor::Dtype;
namespace rng = vm::tensor::random;

namespace {

// The noise schedule Stable Diffusion was trained with: 1000 steps, with betas spaced evenly in
// their square roots.
DiffusionConfiguration stableDiffusionSchedule()
{
    return {BetaSchedule::scaledLinear, 0.00085f, 0.012f, 1000};
}

Array at(double value)
{
    return Array::scalar(value, Dtype::Float32);
}

std::vector<float> values(const Array &array)
{
    return array.toVector<float>();
}

// The tolerance scales with the expected value. The floor of 1e-6 keeps it above zero for an
// expected 0, where a tolerance of 1e-5 still allows only 1e-11.
void expectRelativelyNear(const std::vector<float> &actual, const std::vector<double> &expected, double tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1e-6, std::abs(expected[i]))) << "entry " << i;
}

} // namespace

// The table has one entry for each training step plus entry 0, the noise-free level, so a time can
// be used directly as an index.
TEST(SigmaTable, MatchesTheTrainingScheduleInSinglePrecision)
{
    const SimpleEulerSampler sampler(stableDiffusionSchedule());
    // Exact arithmetic would give sqrt(0.00085 / 0.99915) = 0.02916716 for entry 1. That lies
    // outside the tolerance of about 2.9e-7 below, so a table computed in double precision would
    // fail.
    const std::vector<float> sigmas = values(sampler.sigmas());
    ASSERT_EQ(sigmas.size(), 1001u);
    EXPECT_EQ(sampler.maxTime(), 1000);
    EXPECT_EQ(sampler.sigmas().dtype(), Dtype::Float32);
    EXPECT_EQ(sigmas[0], 0.0f);
    // These figures depend on float32 arithmetic: 1 − ᾱ loses digits near the start.
    EXPECT_NEAR(sigmas[1], 0.0291675, 0.0291675 * 1e-5);
    EXPECT_NEAR(sigmas[1000], 14.61466, 14.61466 * 1e-5);
    // Strict growth means that a later time has more noise, so stepping down in time lowers the
    // noise level.
    for (std::size_t i = 1; i < sigmas.size(); ++i)
        ASSERT_LT(sigmas[i - 1], sigmas[i]) << "entry " << i;
}

// Sigma is sqrt((1 - p) / p), where p is the running product of 1 - beta. For betas 0.1 and 0.2, p
// is 0.9 and then 0.72, giving 0.3333 and 0.6236. With a single step only the first beta counts:
// sqrt(0.19 / 0.81) = 0.484322.
TEST(SigmaTable, LinearAndScaledLinearSchedulesDiffer)
{
    // Betas 0.1 … 0.5 evenly spaced.
    expectRelativelyNear(sigmaTable({BetaSchedule::linear, 0.1f, 0.5f, 5}),
                         {0.0, 0.333333333, 0.623609564, 0.992031746, 1.518841107, 2.369336746}, 1e-5);
    // Square roots 0.1, 0.2, 0.3 evenly spaced, so betas 0.01, 0.04, 0.09 (not 0.01, 0.05, 0.09).
    expectRelativelyNear(sigmaTable({BetaSchedule::scaledLinear, 0.01f, 0.09f, 3}),
                         {0.0, 0.100503782, 0.228448139, 0.395286170}, 1e-5);
    // A single training step.
    expectRelativelyNear(sigmaTable({BetaSchedule::linear, 0.19f, 0.5f, 1}), {0.0, 0.484322}, 1e-5);

    // A schedule without training steps is refused on construction, before a table could be read.
    EXPECT_THROW(SimpleEulerSampler({BetaSchedule::linear, 0.1f, 0.2f, 0}), std::invalid_argument);
    EXPECT_THROW(SimpleEulerSampler({BetaSchedule::linear, 0.1f, 0.2f, -5}), std::invalid_argument);
}

// n steps divide the way from the start to 0 evenly, and each pair begins where the one before
// ended. Without a start the run begins at maxTime, here 1000.
TEST(TimeSteps, RunFromTheStartDownToZero)
{
    const SimpleEulerSampler sampler(stableDiffusionSchedule());

    const auto four = sampler.timeSteps(4);
    const std::vector<std::pair<float, float>> expected{{1000, 750}, {750, 500}, {500, 250}, {250, 0}};
    ASSERT_EQ(four.size(), expected.size());
    for (std::size_t i = 0; i < four.size(); ++i) {
        EXPECT_EQ(four[i].t.item<float>(), expected[i].first);
        EXPECT_EQ(four[i].tPrev.item<float>(), expected[i].second);
        EXPECT_EQ(four[i].t.dtype(), Dtype::Float32);
    }

    const auto three = sampler.timeSteps(3, 1000);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_FLOAT_EQ(three[0].tPrev.item<float>(), 666.6667f);
    EXPECT_FLOAT_EQ(three[1].tPrev.item<float>(), 333.3333f);
    // Exact equality: a gap between one step's end and the next one's start would leave latents at
    // a noise level the sampler does not expect.
    EXPECT_EQ(three[1].t.item<float>(), three[0].tPrev.item<float>());
    EXPECT_EQ(three[2].tPrev.item<float>(), 0.0f);

    // Half precision takes that type's nearest values.
    const auto half = sampler.timeSteps(3, 1000, Dtype::Float16);
    // Half precision has steps of 0.5 between 512 and 1024 and of 0.25 between 256 and 512, so
    // 666.667 becomes 666.5 and 333.333 becomes 333.25.
    EXPECT_EQ(half[0].tPrev.dtype(), Dtype::Float16);
    EXPECT_EQ(half[0].tPrev.item<float>(), 666.5f);
    EXPECT_EQ(half[1].tPrev.item<float>(), 333.25f);

    // A start below the maximum shortens the run: 400 in two steps goes by way of 200.
    const auto partial = sampler.timeSteps(2, 400);
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial[0].t.item<float>(), 400.0f);
    EXPECT_EQ(partial[0].tPrev.item<float>(), 200.0f);

    // No steps is a valid request with an empty result; the line after it uses 1, the lowest start
    // the sampler accepts.
    EXPECT_TRUE(sampler.timeSteps(0).empty());
    EXPECT_EQ(sampler.timeSteps(1, 1).size(), 1u);
}

// Valid starts are 1 to 1000, both included. A negative or enormous step count is refused with the
// same exception type.
TEST(TimeSteps, RefuseStartsOutsideTheSchedule)
{
    const SimpleEulerSampler sampler(stableDiffusionSchedule());
    EXPECT_THROW((void)sampler.timeSteps(4, 0), std::out_of_range);
    EXPECT_THROW((void)sampler.timeSteps(4, 1001), std::out_of_range);
    EXPECT_THROW((void)sampler.timeSteps(4, -250), std::out_of_range);
    EXPECT_THROW((void)sampler.timeSteps(-1), std::out_of_range);
    EXPECT_THROW((void)sampler.timeSteps(INT_MAX), std::out_of_range);
}

TEST(Interpolation, ReadsBetweenTableEntries)
{
    const SimpleEulerSampler sampler(stableDiffusionSchedule());
    const std::vector<float> sigmas = values(sampler.sigmas());

    const float twoThirds = sampler.timeSteps(3, 1000)[0].tPrev.item<float>();
    // Taken from the float actually passed, not from 2/3, so the rounding of the time does not
    // count as an interpolation error.
    const double fraction = static_cast<double>(twoThirds) - 666.0;
    EXPECT_NEAR(sampler.interpolate(at(twoThirds)).item<float>(),
                sigmas[666] * (1 - fraction) + fraction * sigmas[667], 1e-5);

    // Integer times read the entry itself; the last time reads the last entry twice.
    const Array times = Array::fromVector<float>({0, 1, 500, 999, 1000}, {5});
    const Array read = sampler.interpolate(times);
    EXPECT_EQ(read.shape(), vm::tensor::Shape{5});
    EXPECT_EQ(values(read), (std::vector<float>{sigmas[0], sigmas[1], sigmas[500], sigmas[999], sigmas[1000]}));

    // A fraction is truncated, not rounded, to find the lower entry.
    const float nearlyNext = sampler.interpolate(at(10.9)).item<float>();
    // 10.9 lies between entries 10 and 11 with weight 0.9 on the upper one; rounding would have
    // started from 11.
    EXPECT_NEAR(nearlyNext, 0.1 * sigmas[10] + 0.9 * sigmas[11], 1e-6);

    // The time itself has to be checked, not the index made from it: -0.5 truncates to 0 and
    // 1000.5 to 1000, both real entries. NaN fails ordered comparisons, so a test for "too small
    // or too large" alone would let it through.
    for (double outside : {-0.5, 1000.5, 2000.0, std::nan("")})
        EXPECT_THROW((void)sampler.interpolate(at(outside)), std::out_of_range) << outside;
}

TEST(EulerStep, MovesAlongThePredictionBetweenNoiseLevels)
{
    const SimpleEulerSampler sampler(stableDiffusionSchedule());
    const std::vector<float> sigmas = values(sampler.sigmas());
    const Array xt = Array::fromVector<float>({0.5f, -1.25f, 2.0f, 0.0f}, {1, 2, 2, 1});
    const Array eps = Array::fromVector<float>({0.2f, 0.4f, -0.3f, 1.0f}, {1, 2, 2, 1});

    // The expected value undoes the scaling at the old level, moves along the prediction by the
    // change in sigma, and scales again for the new level. The change is negative here, so
    // predicted noise is taken away.
    const Array moved = sampler.step(eps, xt, at(500), at(250));
    EXPECT_EQ(moved.shape(), xt.shape());
    const double s = sigmas[500], sPrev = sigmas[250];
    std::vector<double> expected;
    for (std::size_t i = 0; i < 4; ++i)
        expected.push_back((std::sqrt(s * s + 1) * values(xt)[i] + values(eps)[i] * (sPrev - s)) /
                           std::sqrt(sPrev * sPrev + 1));
    expectRelativelyNear(values(moved), expected, 1e-5);

    // Staying at one level returns the input, whatever the prediction.
    const std::vector<float> stayed = values(sampler.step(eps * 100, xt, at(321.5), at(321.5)));
    // The sigma change is 0, so even a prediction 100 times larger drops out. The two scalings
    // cancel only up to rounding, hence a tolerance.
    expectRelativelyNear(stayed, {0.5, -1.25, 2.0, 0.0}, 1e-6);

    // The prediction's type decides the arithmetic.
    EXPECT_EQ(sampler.step(eps.astype(Dtype::Float16), xt.astype(Dtype::Float16), at(500), at(250)).dtype(),
              Dtype::Float16);
}

// If the step used the generator, the draw after it would no longer match the first draw from the
// same seed.
TEST(EulerStep, DrawsNothing)
{
    const SimpleEulerSampler sampler(stableDiffusionSchedule());
    const Array x = Array::ones({1, 4, 4, 1});
    rng::seed(11);
    (void)sampler.step(x, x, at(800), at(600));
    const std::vector<float> after = values(rng::normal({8}, Dtype::Float32));
    rng::seed(11);
    EXPECT_EQ(after, values(rng::normal({8}, Dtype::Float32)));
}

// At a next level of 0 the share of fresh noise is 0 as well, so the result matches the plain
// sampler exactly. The draw is still made, which keeps the random stream independent of the level
// stepped to.
TEST(AncestralStep, ToZeroEqualsThePlainStepButStillDraws)
{
    const SimpleEulerSampler plain(stableDiffusionSchedule());
    const SimpleEulerAncestralSampler ancestral(stableDiffusionSchedule());
    const Array xt = Array::fromVector<float>({0.5f, -1.25f, 2.0f, 0.75f, 0.1f, -0.2f}, {1, 3, 2, 1});
    const Array eps = Array::fromVector<float>({0.2f, 0.4f, -0.3f, 1.0f, 0.0f, -2.0f}, {1, 3, 2, 1});

    // Records the first two draws from this seed. The step should use up the first, leaving the
    // second for whoever draws next.
    rng::seed(42);
    const std::vector<float> first = values(rng::normal(xt.shape(), Dtype::Float32));
    const std::vector<float> second = values(rng::normal(xt.shape(), Dtype::Float32));

    rng::seed(42);
    const std::vector<float> toZero = values(ancestral.step(eps, xt, at(250), at(0)));
    const std::vector<float> drawnAfter = values(rng::normal(xt.shape(), Dtype::Float32));

    EXPECT_EQ(toZero, values(plain.step(eps, xt, at(250), at(0))));
    // Exactly one draw of the latents' shape was made.
    EXPECT_EQ(drawnAfter, second);
    // Guards the check above: if both draws were equal, it could not tell whether the step had
    // drawn.
    EXPECT_NE(drawnAfter, first);
}

TEST(AncestralStep, InjectsFreshNoiseForPartOfTheNextLevel)
{
    const SimpleEulerAncestralSampler sampler(stableDiffusionSchedule());
    const std::vector<float> sigmas = values(sampler.sigmas());
    const Array xt = Array::fromVector<float>({0.5f, -1.25f, 2.0f, 0.75f}, {1, 2, 2, 1});
    const Array eps = Array::fromVector<float>({0.2f, 0.4f, -0.3f, 1.0f}, {1, 2, 2, 1});

    // Records the noise that the step will draw once the same seed is set again.
    rng::seed(5);
    const std::vector<float> noise = values(rng::normal(xt.shape(), Dtype::Float32));
    rng::seed(5);
    const std::vector<float> stepped = values(sampler.step(eps, xt, at(750), at(500)));

    const double s = sigmas[750], sPrev = sigmas[500];
    // Splits the next level into fresh noise and a deterministic part with up² + down² = sPrev².
    // For s = 2 and sPrev = 1, up is sqrt(3/4) = 0.866 and down is 0.5.
    const double up = std::sqrt(sPrev * sPrev * (s * s - sPrev * sPrev) / (s * s));
    const double down = std::sqrt(sPrev * sPrev - up * up);
    std::vector<double> expected;
    for (std::size_t i = 0; i < 4; ++i) {
        // The deterministic move goes to down, below the target level, and the fresh noise then
        // brings the total back up to sPrev.
        const double x = std::sqrt(s * s + 1) * values(xt)[i] + values(eps)[i] * (down - s) + noise[i] * up;
        expected.push_back(x / std::sqrt(sPrev * sPrev + 1));
    }
    expectRelativelyNear(stepped, expected, 1e-4);

    // The same seed gives the same step.
    rng::seed(5);
    EXPECT_EQ(values(sampler.step(eps, xt, at(750), at(500))), stepped);
}

TEST(Noise, PriorIsScaledForTheLargestLevel)
{
    const SimpleEulerSampler sampler(stableDiffusionSchedule());
    const double sigmaMax = values(sampler.sigmas()).back();
    const double scale = sigmaMax / std::sqrt(sigmaMax * sigmaMax + 1);

    rng::seed(1234);
    const std::vector<float> noise = values(rng::normal({1, 64, 64, 4}, Dtype::Float32));
    rng::seed(1234);
    const Array prior = sampler.samplePrior({1, 64, 64, 4});
    EXPECT_EQ(prior.shape(), (vm::tensor::Shape{1, 64, 64, 4}));
    EXPECT_EQ(prior.dtype(), Dtype::Float32);
    const std::vector<float> drawn = values(prior);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_NEAR(drawn[i], noise[i] * scale, 1e-5);

    // Mean and spread over all 16,384 values catch faults beyond the 16 compared above. The mean
    // of that many normal draws strays by about 1/128 = 0.008, well within 0.03.
    double sum = 0, squares = 0;
    for (const float v : drawn) {
        sum += v;
        squares += double(v) * v;
    }
    const double mean = sum / drawn.size();
    EXPECT_NEAR(mean, 0.0, 0.03);
    EXPECT_NEAR(std::sqrt(squares / drawn.size() - mean * mean), scale, 0.02);

    EXPECT_EQ(sampler.samplePrior({2, 8, 8, 4}, Dtype::Float16).dtype(), Dtype::Float16);
}

// Each time belongs to one row of the batch and applies to all values in that row.
TEST(Noise, AddNoiseUsesTheLevelOfEachBatchRow)
{
    const SimpleEulerSampler sampler(stableDiffusionSchedule());
    const std::vector<float> sigmas = values(sampler.sigmas());
    const Array x = Array::fromVector<float>({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2, 1});

    rng::seed(9);
    const std::vector<float> noise = values(rng::normal(x.shape(), Dtype::Float32));
    rng::seed(9);
    const std::vector<float> noised = values(sampler.addNoise(x, Array::fromVector<float>({100, 900}, {2})));

    std::vector<double> expected;
    for (std::size_t i = 0; i < 8; ++i) {
        // The values are stored row by row with four to a row, so indices 0 to 3 use time 100 and
        // indices 4 to 7 use time 900.
        const double s = sigmas[i < 4 ? 100 : 900];
        expected.push_back((values(x)[i] + noise[i] * s) / std::sqrt(s * s + 1));
    }
    expectRelativelyNear(noised, expected, 1e-5);

    // No narrowing: half-precision latents come back in single precision.
    EXPECT_EQ(sampler.addNoise(x.astype(Dtype::Float16), at(300)).dtype(), Dtype::Float32);
}

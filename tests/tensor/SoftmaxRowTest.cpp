/*
 * Compares `kernels::exponentiateRow` with a straightforward double-precision calculation at each
 * kernel level supplied by `kernelLevels`. The kernel overwrites a row of scores with exp(score *
 * scale + mask - top), where top is the row's largest scaled and masked score, and returns the sum
 * of the results without dividing by it.
 */
#include "TestSupport.h"

#include "tensor/kernels/SoftmaxRow.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace vm::tensor;
using namespace vm::tensor::test;

namespace {

// The float32 softmax row at every level against a double reference: ragged lengths around the
// vector widths, masks with −∞ keys, spreads that reach below the float range, and a sentinel
// past the row that no store may touch.
class ExponentiatedRowTest : public KernelPaths {};

struct RowCase {
    std::string name;
    std::int64_t n;
    // A negative scale makes the lowest score the top one, so the maximum must be taken after
    // scaling.
    float scale;
    float spread; // scores are normal with this deviation
    bool masked;
};

TEST_P(ExponentiatedRowTest, MatchesDoubleExponentialsAndSum)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<RowCase> cases = {
        {"one key", 1, 1.0f, 3.0f, false},
        {"below one vector", 15, 0.125f, 3.0f, true},
        {"one vector", 16, 0.125f, 3.0f, false},
        {"one vector and one", 17, 1.0f, 3.0f, true},
        {"two vectors less one", 31, 0.5f, 3.0f, false},
        {"two vectors", 32, 0.5f, 3.0f, true},
        {"two vectors and one", 33, 1.0f, 3.0f, false},
        {"text tokens", 77, 0.158113883f, 4.0f, true},
        {"image tokens", 4096, 0.158113883f, 4.0f, false},
        {"image tokens masked", 4096, 0.158113883f, 4.0f, true},
        {"underflowing spread", 1000, 1.0f, 40.0f, false},
        {"negative scale", 100, -0.5f, 3.0f, false},
    };
    std::mt19937 random(17);
    for (const RowCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::normal_distribution<float> normal(0.0f, c.spread);
        const std::size_t n = static_cast<std::size_t>(c.n);
        // The extra element holds the sentinel just past the row; a store of a full vector at the
        // ragged end would overwrite it.
        std::vector<float> row(n + 1), mask(n);
        for (std::size_t j = 0; j < n; ++j) {
            row[j] = normal(random);
            // Keys 3, 8, 13 and so on are masked. Key 0 is not, so even the shortest masked row
            // has a finite top.
            mask[j] = j % 5 == 3 ? -inf : normal(random) * 0.5f;
        }
        const float sentinel = 12345.0f;
        row[n] = sentinel;
        // The kernel works in place, so the scores are copied for the reference first.
        const std::vector<float> scores = row;
        const float *m = c.masked ? mask.data() : nullptr;
        const float sum = kernels::exponentiateRow(row.data(), c.n, c.scale, m);

        double top = -1e300;
        for (std::size_t j = 0; j < n; ++j)
            top = std::max(top, double(scores[j]) * c.scale + (m ? double(m[j]) : 0.0));
        double expected = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const double x = double(scores[j]) * c.scale + (m ? double(m[j]) : 0.0) - top;
            const double e = std::exp(x);
            expected += e;
            if (std::isinf(x))
                EXPECT_EQ(row[j], 0.0f) << "a masked key gets no weight, at " << j;
            else
                EXPECT_NEAR(row[j], e, 1e-5 * e + 1e-37) << "at " << j << ", x " << x;
        }
        EXPECT_NEAR(sum, expected, 1e-5 * expected);
        EXPECT_EQ(row[n], sentinel);
    }
}

TEST_P(ExponentiatedRowTest, PassesNotANumberOnToTheSum)
{
    // Lengths 3 and 40 put the NaN in a row shorter than one 16-element vector and in one longer
    // than two.
    for (std::int64_t n : {3, 40}) {
        std::vector<float> row(static_cast<std::size_t>(n), 1.0f);
        row[1] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_TRUE(std::isnan(kernels::exponentiateRow(row.data(), n, 1.0f, nullptr))) << n;
        EXPECT_TRUE(std::isnan(row[1]));
        // The NaN must not become the top: with top 1, key 0 gives exp(1 - 1) = 1.
        EXPECT_EQ(row[0], 1.0f) << "the other keys keep their weight";
    }
    // An empty row sums to 0, and its null pointer must not be read.
    EXPECT_EQ(kernels::exponentiateRow(nullptr, 0, 1.0f, nullptr), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExponentiatedRowTest, kernelLevels(), kernelPathName);

} // namespace

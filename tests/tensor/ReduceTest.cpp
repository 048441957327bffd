/*
 * Checks sum, mean, variance, max, min, argmax and argmin over chosen axes. A slow
 * double-precision reference recomputes the first five element by element, and the test compares
 * them on contiguous arrays, with sum also compared on a transposed view. Small hand-worked arrays
 * cover result types, kept dimensions, NaN, ties and refused input. The last test requires equal
 * results on one thread and on four.
 */
#include "TestSupport.h"

#include "tensor/Ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vm::tensor;
using namespace vm::tensor::test;

namespace {

// Entry o of each vector belongs to output element o, counted in row-major order over the axes
// that are kept.
struct Reference {
    std::vector<double> sum, mean, var, max, min;
};

// Naive double-precision reductions over `axes` of a row-major array.
Reference reference(const Array &a, const std::vector<int> &axes0)
{
    const Shape &shape = a.shape();
    const int nd = a.ndim();
    // An empty axis list means that all axes are reduced, so the flags start out true in that
    // case.
    std::vector<bool> reduced(static_cast<std::size_t>(nd), axes0.empty());
    for (int axis : axes0)
        reduced[static_cast<std::size_t>(normalizeAxis(axis, nd))] = true;
    Shape outShape;
    for (int d = 0; d < nd; ++d)
        if (!reduced[static_cast<std::size_t>(d)])
            outShape.push_back(shape[static_cast<std::size_t>(d)]);
    // With every axis reduced, outShape stays empty and its size has to be 1, as outIndex then
    // returns 0 for each element.
    const std::int64_t outputs = shapeSize(outShape);
    Reference r;
    r.sum.assign(static_cast<std::size_t>(outputs), 0.0);
    // Starting from the infinities lets the first value of each output replace them.
    r.max.assign(static_cast<std::size_t>(outputs), -INFINITY);
    r.min.assign(static_cast<std::size_t>(outputs), INFINITY);
    std::vector<double> count(static_cast<std::size_t>(outputs), 0.0);
    const auto values = a.toVector<double>();
    // Maps a flat input index to its output by peeling off coordinates from the last axis and
    // skipping the reduced ones. For shape {3, 4, 5} reduced over {0, 2}, flat 33 has coordinates
    // (1, 2, 3); only the middle one counts, so the output is 2.
    auto outIndex = [&](std::int64_t flat) {
        std::int64_t o = 0, stride = 1;
        for (int d = nd - 1; d >= 0; --d) {
            const std::int64_t i = flat % shape[static_cast<std::size_t>(d)];
            flat /= shape[static_cast<std::size_t>(d)];
            if (!reduced[static_cast<std::size_t>(d)]) {
                o += i * stride;
                stride *= shape[static_cast<std::size_t>(d)];
            }
        }
        return static_cast<std::size_t>(o);
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t o = outIndex(static_cast<std::int64_t>(i));
        r.sum[o] += values[i];
        r.max[o] = std::max(r.max[o], values[i]);
        r.min[o] = std::min(r.min[o], values[i]);
        count[o] += 1;
    }
    r.mean = r.sum;
    for (std::size_t o = 0; o < r.mean.size(); ++o)
        r.mean[o] /= count[o];
    // Variance takes a second pass because it needs the finished means. It divides by the full
    // count, which corresponds to a ddof of 0.
    r.var.assign(static_cast<std::size_t>(outputs), 0.0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t o = outIndex(static_cast<std::int64_t>(i));
        r.var[o] += (values[i] - r.mean[o]) * (values[i] - r.mean[o]);
    }
    for (std::size_t o = 0; o < r.var.size(); ++o)
        r.var[o] /= count[o];
    return r;
}

// The tolerance is absolute for expected values below 1 in magnitude and relative above that; 0
// demands equality. A failed ASSERT leaves only this helper, so the calling test goes on to its
// next check.
void expectClose(const std::vector<double> &got, const std::vector<double> &expected, double tolerance,
                 const std::string &what)
{
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], expected[i], tolerance * std::max(1.0, std::fabs(expected[i])))
            << what << " at " << i;
}

} // namespace

class ReduceTest : public KernelPaths {};

TEST_P(ReduceTest, SumMeanVarianceMaxMinOverAxesMatchAReference)
{
    struct Case {
        Shape shape;
        std::vector<int> axes;
    };
    // The shapes mix leading, trailing, middle and separated axes, a reduced axis of length 1
    // (where the variance is 0), and long axes on either side of a short one.
    const std::vector<Case> cases = {
        {{1000}, {}},          {{7, 9}, {1}},           {{7, 9}, {0}},       {{2, 8, 8, 32}, {1, 2}},
        {{2, 8, 8, 32}, {-1}}, {{2, 8, 8, 32}, {0, 3}}, {{3, 4, 5}, {0, 2}}, {{2, 64, 64, 40}, {1, 2, 3}},
        {{100000}, {0}},       {{4, 70000}, {1}},       {{70000, 3}, {0}},   {{5, 1, 3}, {1}},
    };
    for (const Case &c : cases) {
        const Array a = randomArray(c.shape, 11, -3.0f, 5.0f);
        const Reference r = reference(a, c.axes);
        const std::string what = shapeString(c.shape);
        expectClose(sum(a, c.axes).toVector<double>(), r.sum, 1e-5, "sum " + what);
        expectClose(mean(a, c.axes).toVector<double>(), r.mean, 1e-6, "mean " + what);
        expectClose(variance(a, c.axes).toVector<double>(), r.var, 1e-5, "variance " + what);
        // Max and min return an element of the input without arithmetic, hence no tolerance.
        expectClose(max(a, c.axes).toVector<double>(), r.max, 0, "max " + what);
        expectClose(min(a, c.axes).toVector<double>(), r.min, 0, "min " + what);
        // The same through a transposed view.
        if (a.ndim() >= 2) {
            const Array t = swapAxes(a, 0, -1);
            std::vector<int> axes;
            for (int axis : c.axes) {
                const int n = normalizeAxis(axis, a.ndim());
                // Swapping the first and last axes of the array swaps their numbers in the list as
                // well: for four dimensions {0, 3} becomes {3, 0}, while {1, 2} stays.
                axes.push_back(n == 0 ? a.ndim() - 1 : n == a.ndim() - 1 ? 0 : n);
            }
            // The reference is computed anew on the view because the output order can change: {2,
            // 8, 8, 32} over {1, 2} gives {2, 32}, its view {32, 2}.
            if (!c.axes.empty())
                expectClose(sum(t, axes).toVector<double>(), reference(t, axes).sum, 1e-5,
                            "sum of view " + what);
        }
    }
}

TEST_P(ReduceTest, KeepDimsTypesAndVarianceDdof)
{
    const Array a = Array::fromVector<float>({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(sum(a, {1}, true).shape(), (Shape{2, 1}));
    EXPECT_EQ(mean(a, {0}, true).shape(), (Shape{1, 3}));
    EXPECT_EQ(sum(a).shape(), Shape{});
    // Row 1, 2, 3 has mean 2 and squared deviations adding up to 2; dividing by 3 - 1 gives 1,
    // where a ddof of 0 would give 0.667.
    EXPECT_FLOAT_EQ(variance(a, {1}, false, 1).toVector<float>()[0], 1.0f);
    EXPECT_EQ(sum(a.astype(Dtype::Float16), {1}).dtype(), Dtype::Float16);
    const Array ints = Array::fromVector<std::int32_t>({1, 2, 3, 4}, {4});
    EXPECT_EQ(sum(ints).dtype(), Dtype::Int32);
    EXPECT_EQ(sum(ints).item<std::int32_t>(), 10);
    EXPECT_EQ(mean(ints).dtype(), Dtype::Float32);
    // 250 would be negative if the bytes were compared as signed.
    EXPECT_EQ(max(Array::fromVector<std::uint8_t>({3, 250, 7}, {3})).item<std::uint8_t>(), 250);
    EXPECT_EQ(sum(Array::fromVector<bool>({true, true, false}, {3})).item<std::int32_t>(), 2);
    // NaN sits between ordinary numbers, where a plain comparison could drop it; max has to pass
    // it on.
    EXPECT_TRUE(std::isnan(max(Array::fromVector<float>({1, NAN, 3}, {3})).item<float>()));
    // There is no largest element of an empty array, so this throws.
    EXPECT_THROW(max(Array::zeros({0})), Error);
    EXPECT_THROW(sum(a, {2}), Error);
}

TEST_P(ReduceTest, ArgmaxTakesTheFirstIndexOnTies)
{
    const Array a = Array::fromVector<float>({1, 5, 5, 2, 7, 7, 7, 0, 3, 3, 1, 3}, {3, 4});
    EXPECT_EQ(argmax(a, 1).toVector<std::int32_t>(), (std::vector<std::int32_t>{1, 0, 0}));
    EXPECT_EQ(argmax(a, 0).toVector<std::int32_t>(), (std::vector<std::int32_t>{1, 1, 1, 2}));
    EXPECT_EQ(argmin(a, 1).toVector<std::int32_t>(), (std::vector<std::int32_t>{0, 3, 2}));
    // Without an axis the index counts through the flattened array: row 1, column 0 of a {3, 4}
    // array is 4.
    EXPECT_EQ(argmax(a).item<std::int32_t>(), 4);
    EXPECT_EQ(argmax(a, 1, true).shape(), (Shape{3, 1}));
    // Long rows (the vectorised search), a tie far from the start, and NaN, which wins.
    std::vector<float> row(1000, 0.0f);
    row[613] = 4.0f;
    row[977] = 4.0f;
    EXPECT_EQ(argmax(Array::fromVector(row, {1, 1000}), 1).item<std::int32_t>(), 613);
    // The first NaN beats both the larger value before it at 613 and the second NaN. argmin
    // follows the same rule, although zeros start at index 0.
    row[700] = NAN;
    row[800] = NAN;
    EXPECT_EQ(argmax(Array::fromVector(row, {1, 1000}), 1).item<std::int32_t>(), 700);
    EXPECT_EQ(argmin(Array::fromVector(row, {1, 1000}), 1).item<std::int32_t>(), 700);
    // Integer input follows the tie rule too: the largest value first appears at index 2.
    const Array tokens = Array::fromVector<std::int32_t>({49406, 320, 49407, 49407, 49407}, {1, 5});
    EXPECT_EQ(argmax(tokens, -1).toVector<std::int32_t>(), (std::vector<std::int32_t>{2}));
}

// Float addition is not associative, so equal sums require partial results to be grouped the same
// way whatever the number of threads. Making the split depend on the thread count would break this
// test.
TEST_P(ReduceTest, ResultsAreBitwiseIdenticalForAnyThreadCount)
{
    const Array a = randomArray({2, 64, 64, 40}, 12);
    std::vector<float> s1, s4, m1, m4, v1, v4;
    {
        ThreadCountScope scope(1);
        s1 = sum(a).toVector<float>();
        m1 = mean(a, {1, 2}).toVector<float>();
        v1 = variance(a, {-1}).toVector<float>();
    }
    {
        ThreadCountScope scope(4);
        s4 = sum(a).toVector<float>();
        m4 = mean(a, {1, 2}).toVector<float>();
        v4 = variance(a, {-1}).toVector<float>();
    }
    EXPECT_EQ(s1, s4);
    EXPECT_EQ(m1, m4);
    EXPECT_EQ(v1, v4);
}

INSTANTIATE_TEST_SUITE_P(Levels, ReduceTest, kernelLevels(), kernelPathName);

#include "NnTestSupport.h"

#include "tensor/Convolution.h"
#include "tensor/DerivedWeights.h"
#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/PreparedWeights.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Primitives.h"
#include "tensor/nn/Layers.h"

#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <span>

using namespace vm::tensor;
using namespace vm::tensor::testing;
using vm::tensor::kernels::ConvolutionGeometry;
using vm::tensor::kernels::PreparedConvolution;
using vm::tensor::kernels::PrimitiveElement;
using vm::tensor::test::ThreadCountScope;

namespace {

struct PrimitiveCase {
    ConvolutionGeometry geometry;
    // Input sizes run through one prepared object, in order: the weights' layout is chosen once.
    std::vector<Shape> inputs;
};

// The path the half-precision convolutions take, run here in float32 so that it is checked on
// every processor: the same preparation, the same bands of rows over the pool.
TEST(ConvolutionPrimitive, Float32MatchesTheConvolutionForEveryInputSize)
{
    const std::vector<PrimitiveCase> cases = {
        {{5, 11, 3, 3, 1, 1}, {{2, 7, 6, 5}, {1, 16, 9, 5}, {3, 3, 3, 5}}},
        {{8, 16, 3, 3, 2, 1}, {{2, 9, 8, 8}, {1, 32, 32, 8}}},
        {{24, 40, 1, 1, 1, 0}, {{2, 6, 6, 24}}},
        {{3, 7, 3, 3, 1, 0}, {{1, 5, 4, 3}}},
        {{16, 8, 2, 2, 1, 1}, {{2, 5, 5, 16}}},
    };
    for (int threads : {1, 4}) {
        ThreadCountScope scope(threads);
        for (const PrimitiveCase &c : cases) {
            const ConvolutionGeometry &g = c.geometry;
            const Array w = randomArray({g.out, g.kernelHeight, g.kernelWidth, g.in}, 21);
            const Array bias = randomArray({g.out}, 22);
            const PreparedConvolution prepared(PrimitiveElement::Float32, g, w.data<float>());
            EXPECT_GT(prepared.weightBytes(), 0);
            for (const Shape &inputShape : c.inputs) {
                const Array x = randomArray(inputShape, 23);
                for (bool withBias : {true, false}) {
                    const Array expected = conv2d(x, w, withBias ? bias : Array(), static_cast<int>(g.stride),
                                                  static_cast<int>(g.padding));
                    Array got = Array::empty(expected.shape(), Dtype::Float32);
                    prepared.run(inputShape[0], inputShape[1], inputShape[2], x.data<float>(),
                                 withBias ? bias.data<float>() : nullptr, got.mutableData<float>());
                    expectCloseRelative(got.toVector<float>(), expected.toVector<double>(), 1e-5);
                }
            }
        }
    }
}

TEST(LinearPrimitive, Float32MatchesTheProductForEveryRowCount)
{
    struct Case {
        std::int64_t in, out;
        std::vector<std::int64_t> rows;
    };
    const std::vector<Case> cases = {{320, 320, {256, 4096, 7}}, {768, 40, {154, 1}}, {5, 3, {2}}};
    for (int threads : {1, 4}) {
        ThreadCountScope scope(threads);
        for (const Case &c : cases) {
            const Array w = randomArray({c.out, c.in}, 31);
            const Array bias = randomArray({c.out}, 32);
            const kernels::PreparedLinear prepared(PrimitiveElement::Float32, c.in, c.out, w.data<float>());
            for (std::int64_t rows : c.rows) {
                const Array x = randomArray({rows, c.in}, 33);
                for (bool withBias : {true, false}) {
                    const Array expected =
                        withBias ? addmm(bias, x, swapAxes(w, 0, 1)) : matmul(x, swapAxes(w, 0, 1));
                    Array got = Array::empty({rows, c.out}, Dtype::Float32);
                    prepared.run(rows, x.data<float>(), withBias ? bias.data<float>() : nullptr,
                                 got.mutableData<float>());
                    expectCloseRelative(got.toVector<float>(), expected.toVector<double>(), 1e-5);
                }
            }
        }
    }
}

// The first runs at new sizes make their primitives on several threads at once: each chunk of the
// pool runs the whole layer (serially inside it) at its own size, several chunks sharing a size, so
// that sizes are made side by side and some threads meet a size while another one is making it.
TEST(ConvolutionPrimitive, RunsAtNewSizesOnSeveralThreadsAtOnceMatchTheConvolution)
{
    ThreadCountScope scope(4);
    const ConvolutionGeometry g{6, 10, 3, 3, 1, 1};
    const Array w = randomArray({g.out, g.kernelHeight, g.kernelWidth, g.in}, 41);
    const Array bias = randomArray({g.out}, 42);
    const PreparedConvolution prepared(PrimitiveElement::Float32, g, w.data<float>());
    const std::vector<Shape> shapes = {{1, 5, 7, 6}, {2, 9, 4, 6}, {1, 12, 12, 6}, {1, 3, 8, 6}};
    constexpr std::int64_t kRuns = 16;
    std::vector<Array> inputs, expected, got;
    for (std::int64_t r = 0; r < kRuns; ++r) {
        const Shape &shape = shapes[static_cast<std::size_t>(r) % shapes.size()];
        inputs.push_back(randomArray(shape, 43 + static_cast<unsigned>(r)));
        expected.push_back(conv2d(inputs.back(), w, bias, 1, 1));
        got.push_back(Array::empty(expected.back().shape(), Dtype::Float32));
    }
    parallelFor(0, kRuns, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const Shape &shape = inputs[r].shape();
            prepared.run(shape[0], shape[1], shape[2], inputs[r].data<float>(), bias.data<float>(),
                         got[r].mutableData<float>());
        }
    });
    for (std::int64_t r = 0; r < kRuns; ++r)
        expectCloseRelative(got[r].toVector<float>(), expected[r].toVector<double>(), 1e-5);
}

TEST(LinearPrimitive, RunsAtNewRowCountsOnSeveralThreadsAtOnceMatchTheProduct)
{
    ThreadCountScope scope(4);
    const std::int64_t in = 48, out = 20;
    const Array w = randomArray({out, in}, 51);
    const kernels::PreparedLinear prepared(PrimitiveElement::Float32, in, out, w.data<float>());
    const std::vector<std::int64_t> rowCounts = {3, 40, 17, 3, 64, 40, 1, 17};
    std::vector<Array> inputs, got;
    for (std::size_t r = 0; r < rowCounts.size(); ++r) {
        inputs.push_back(randomArray({rowCounts[r], in}, 52 + static_cast<unsigned>(r)));
        got.push_back(Array::empty({rowCounts[r], out}, Dtype::Float32));
    }
    parallelFor(0, static_cast<std::int64_t>(rowCounts.size()), 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
            prepared.run(rowCounts[r], inputs[r].data<float>(), nullptr, got[r].mutableData<float>());
    });
    for (std::size_t r = 0; r < rowCounts.size(); ++r)
        expectCloseRelative(got[r].toVector<float>(), matmul(inputs[r], swapAxes(w, 0, 1)).toVector<double>(),
                            1e-5);
}

TEST(ConvolutionPrimitive, RefusesInputsSmallerThanTheKernelAndPaddingAsWideAsIt)
{
    const Array w = randomArray({4, 3, 3, 2}, 1);
    const PreparedConvolution prepared(PrimitiveElement::Float32, {2, 4, 3, 3, 1, 0}, w.data<float>());
    std::vector<float> in(2 * 2 * 2), out(16);
    EXPECT_THROW(prepared.run(1, 2, 2, in.data(), nullptr, out.data()), Error);
    // The library's kernels read out of bounds there; conv2d keeps such layers on its own path.
    EXPECT_THROW(PreparedConvolution(PrimitiveElement::Float32, {2, 4, 3, 3, 1, 3}, w.data<float>()), Error);
}

TEST(ConvolutionPrimitive, BFloat16WithoutNativeSupportIsRefused)
{
    if (kernels::primitivesSupported(PrimitiveElement::BFloat16))
        GTEST_SKIP() << "this processor has native bfloat16 convolutions";
    const std::vector<std::uint16_t> w(4 * 9 * 2);
    EXPECT_THROW(PreparedConvolution(PrimitiveElement::BFloat16, {2, 4, 3, 3, 1, 1}, w.data()), Error);
}

TEST(DerivedWeights, FollowTheWeightsBufferAndGoWithIt)
{
    int made = 0;
    const auto make = [&] { return std::make_shared<const int>(++made); };
    Array weights = randomArray({4, 4}, 3);
    const auto first = derivedFromWeights<int>(weights, "test", make);
    EXPECT_EQ(*first, 1);
    // The same view and kind: made once.
    EXPECT_EQ(derivedFromWeights<int>(Array(weights), "test", make), first);
    // Another kind or another view of the same buffer is another entry.
    EXPECT_EQ(*derivedFromWeights<int>(weights, "other", make), 2);
    EXPECT_EQ(*derivedFromWeights<int>(transpose(weights), "test", make), 3);
    const std::size_t before = derivedWeightsCount();
    // Weights replaced (as an update does) get their own entry; the old ones' entries go with them.
    weights = randomArray({4, 4}, 4);
    EXPECT_EQ(derivedWeightsCount(), before - 3);
    EXPECT_EQ(*derivedFromWeights<int>(weights, "test", make), 4);
    // The value outlives its entry for whoever still holds it.
    EXPECT_EQ(*first, 1);
}

} // namespace

// What the layers derive at their first call can be made at load instead: afterwards the calls
// make nothing new. Without native products (or with them off) nothing is made at all.
TEST(DerivedWeights, PreparedAtLoadTheFirstCallsMakeNothingNew)
{
    const vm::tensor::test::HalfComputeScope restore;
    const Array conv = astype(randomArray({8, 3, 3, 16}, 5), Dtype::BFloat16);
    const Array upsampling = astype(randomArray({8, 3, 3, 16}, 6), Dtype::BFloat16);
    const Array pointwise = astype(randomArray({8, 1, 1, 16}, 7), Dtype::BFloat16);
    const Array weight = astype(randomArray({24, 16}, 8), Dtype::BFloat16);
    const auto prepareAll = [&] {
        prepareConv2dWeights(conv, 1, 1);
        prepareConv2dUpsampledWeights(upsampling, 1, 1);
        prepareConv2dWeights(pointwise);
        prepareLinearWeights(weight);
    };
    const Array x = randomArray({1, 6, 6, 16}, 9), rows = randomArray({5, 16}, 10);
    const auto runAll = [&] {
        conv2d(x, conv, {}, 1, 1);
        conv2dUpsampled(x, upsampling, {}, 1, 1);
        conv2d(x, pointwise);
        linear(rows, weight);
    };

    ASSERT_TRUE(setHalfCompute(HalfCompute::Float32));
    const std::size_t before = derivedWeightsCount();
    prepareAll();
    EXPECT_EQ(derivedWeightsCount(), before);
    if (!nativeHalfComputeAvailable())
        GTEST_SKIP() << "this processor has no native bfloat16 products (AVX512-BF16 or AMX-BF16)";
    ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
    prepareAll();
    // Two convolutions, the upsampling one's folds and its four folded kernels, the linear layer.
    EXPECT_EQ(derivedWeightsCount(), before + 8);
    runAll();
    EXPECT_EQ(derivedWeightsCount(), before + 8);
}

// Copies kept from an earlier run (read back from their file) stand in for the reorders of the
// same weights where their layout and size are the ones asked for; anything else is reordered
// afresh, and the products are the same either way.
TEST(DerivedWeights, KeptCopiesStandInForReordersWhereTheirLayoutFits)
{
    if (!nativeHalfComputeAvailable())
        GTEST_SKIP() << "this processor has no native bfloat16 products (AVX512-BF16 or AMX-BF16)";
    const vm::tensor::test::HalfComputeScope restore;
    ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
    using Prepare =
        std::function<std::vector<PreparedWeights>(const Array &, std::span<const PreparedWeights>)>;
    struct Layer {
        Array weight;
        Prepare prepare;
        std::function<Array(const Array &)> run;
    };
    const Array x = randomArray({1, 6, 6, 16}, 9), rows = randomArray({5, 16}, 10);
    // The same values in new buffers at each call, as a new load of the same file gives.
    const auto layers = [&] {
        const auto bf16 = [](const Shape &shape, std::uint64_t seed) {
            return astype(randomArray(shape, seed), Dtype::BFloat16);
        };
        return std::vector<Layer>{
            {bf16({8, 3, 3, 16}, 5), [](const Array &w, auto r) { return prepareConv2dWeights(w, 1, 1, r); },
             [&](const Array &w) { return conv2d(x, w, {}, 1, 1); }},
            {bf16({8, 3, 3, 16}, 6),
             [](const Array &w, auto r) { return prepareConv2dUpsampledWeights(w, 1, 1, r); },
             [&](const Array &w) { return conv2dUpsampled(x, w, {}, 1, 1); }},
            {bf16({8, 1, 1, 16}, 7), [](const Array &w, auto r) { return prepareConv2dWeights(w, 1, 0, r); },
             [&](const Array &w) { return conv2d(x, w); }},
            {bf16({24, 16}, 8), [](const Array &w, auto r) { return prepareLinearWeights(w, r); },
             [&](const Array &w) { return linear(rows, w); }},
        };
    };
    const auto first = layers();
    PreparedLayers made;
    std::vector<std::vector<float>> expected;
    for (const Layer &layer : first) {
        made.push_back(layer.prepare(layer.weight, {}));
        expected.push_back(layer.run(layer.weight).toVector<float>());
    }
    EXPECT_EQ(made[1].size(), 4u); // one per folded kernel
    QTemporaryDir dir;
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "weights";
    ASSERT_TRUE(writePreparedWeights(file, "id", {made}));
    const auto kept = readPreparedWeights(file, "id");
    ASSERT_TRUE(kept.has_value());

    const auto second = layers();
    for (std::size_t i = 0; i < second.size(); ++i) {
        SCOPED_TRACE(i);
        const auto got = second[i].prepare(second[i].weight, (*kept)[0][i]);
        ASSERT_EQ(got.size(), (*kept)[0][i].size());
        for (std::size_t c = 0; c < got.size(); ++c)
            EXPECT_EQ(got[c].data, (*kept)[0][i][c].data);
        EXPECT_EQ(second[i].run(second[i].weight).toVector<float>(), expected[i]);
    }

    // Made for another layout, or of another size: reordered again.
    PreparedLayers other = (*kept)[0];
    other[0][0].layout += " ";
    other[3][0].bytes -= 2;
    const auto third = layers();
    for (const std::size_t i : {0u, 3u}) {
        SCOPED_TRACE(i);
        const auto got = third[i].prepare(third[i].weight, other[i]);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].data, other[i][0].data);
        EXPECT_EQ(third[i].run(third[i].weight).toVector<float>(), expected[i]);
    }
}

// Weights kept as a file stores them (float32, float16, a channels-last view of an OIHW tensor)
// and marked run, natively, exactly the products of their bfloat16 form; unmarked, or in any
// other mode, they run in float32 as before.
TEST(DerivedWeights, MarkedWeightsRunTheProductsOfTheirBFloat16Form)
{
    const vm::tensor::test::HalfComputeScope restore;
    const Array oihw = randomArray({8, 16, 3, 3}, 11);
    struct Case {
        const char *name;
        Array weight;
        std::function<Array(const Array &)> run;
    };
    const Array x = randomArray({2, 6, 5, 16}, 12), rows = randomArray({7, 16}, 13),
                bias = randomArray({8}, 14);
    const Array deepRows = randomArray({7, 64}, 24);
    const std::vector<Case> cases = {
        {"3x3 view", transpose(oihw, {0, 2, 3, 1}), [&](const Array &w) { return conv2d(x, w, bias, 1, 1); }},
        {"strided float16", astype(randomArray({8, 3, 3, 16}, 15), Dtype::Float16),
         [&](const Array &w) { return conv2d(x, w, bias, 2, 1); }},
        {"pointwise", randomArray({8, 1, 1, 16}, 16), [&](const Array &w) { return conv2d(x, w, bias); }},
        {"linear", randomArray({8, 16}, 17), [&](const Array &w) { return linear(rows, w, bias); }},
        {"linear onto a residual", randomArray({8, 16}, 20),
         [&](const Array &w) {
             vm::nn::Linear layer(16, 8);
             layer.weight = w;
             layer.bias = bias;
             return layer.addedTo(rows, randomArray({7, 8}, 21));
         }},
        {"linear float16", astype(randomArray({8, 16}, 18), Dtype::Float16),
         [&](const Array &w) { return linear(rows, w); }},
        // Wide enough to be converted a slice of output channels at a time, the last one ragged.
        {"wide float16 view",
         transpose(astype(randomArray({224, 16, 3, 3}, 22), Dtype::Float16), {0, 2, 3, 1}),
         [&](const Array &w) { return conv2d(x, w, {}, 1, 1); }},
        {"wide linear float16", astype(randomArray({320, 64}, 23), Dtype::Float16),
         [&](const Array &w) { return linear(deepRows, w); }},
    };
    ASSERT_TRUE(setHalfCompute(HalfCompute::Float32));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Array plain = c.run(c.weight);
        markHalfProducts(c.weight);
        EXPECT_FALSE(asksHalfProducts(c.weight));
        EXPECT_EQ(c.run(c.weight).toVector<float>(), plain.toVector<float>());
    }
    if (!nativeHalfComputeAvailable())
        GTEST_SKIP() << "this processor has no native bfloat16 products (AVX512-BF16 or AMX-BF16)";
    ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(asksHalfProducts(c.weight));
        const Array expected = c.run(astype(c.weight, Dtype::BFloat16));
        const Array got = c.run(c.weight);
        EXPECT_EQ(got.dtype(), Dtype::Float32);
        EXPECT_EQ(got.toVector<float>(), expected.toVector<float>());
        // A copy of the weights is not marked: it runs in float32 and differs.
        Array copy = Array::empty(c.weight.shape(), c.weight.dtype());
        copyInto(copy, c.weight);
        EXPECT_FALSE(asksHalfProducts(copy));
        EXPECT_NE(c.run(copy).toVector<float>(), expected.toVector<float>());
    }
    // The upsampling convolution folds the marked weights into bfloat16 kernels once, then makes
    // nothing more; the result stays within the bfloat16 rounding of the float32 one.
    const Array upsampling = transpose(randomArray({8, 16, 3, 3}, 19), {0, 2, 3, 1});
    ASSERT_TRUE(setHalfCompute(HalfCompute::Float32));
    const Array reference = conv2dUpsampled(x, upsampling, bias, 1, 1);
    ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
    markHalfProducts(upsampling);
    prepareConv2dUpsampledWeights(upsampling, 1, 1);
    const std::size_t prepared = derivedWeightsCount();
    const Array upsampled = conv2dUpsampled(x, upsampling, bias, 1, 1);
    EXPECT_EQ(derivedWeightsCount(), prepared);
    expectCloseRelative(upsampled.toVector<float>(), reference.toVector<double>(), 3e-2);
}

// Bands of small pictures whose fast kernels want another weight layout than the one prepared
// (the library would otherwise run its reference kernels there) compute what the emulated
// bfloat16 path computes.
TEST(ConvolutionPrimitive, SmallPicturesMatchTheEmulatedHalfPrecisionPath)
{
    if (!nativeHalfComputeAvailable())
        GTEST_SKIP() << "this processor has no native bfloat16 products (AVX512-BF16 or AMX-BF16)";
    const vm::tensor::test::HalfComputeScope restore;
    struct Case {
        Shape input;
        int stride;
    };
    const std::vector<Case> cases = {
        {{2, 16, 16, 320}, 2}, {{1, 8, 8, 320}, 2}, {{2, 3, 4, 320}, 1}, {{1, 2, 2, 320}, 1}};
    const Array weight = astype(randomArray({320, 3, 3, 320}, 41), Dtype::BFloat16);
    const Array bias = randomArray({320}, 42);
    for (const Case &c : cases) {
        SCOPED_TRACE(shapeString(c.input) + " stride " + std::to_string(c.stride));
        const Array x = randomArray(c.input, 43);
        ASSERT_TRUE(setHalfCompute(HalfCompute::Emulated));
        const Array expected = conv2d(x, weight, bias, c.stride, 1);
        ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
        const Array got = conv2d(x, weight, bias, c.stride, 1);
        expectCloseRelative(got.toVector<float>(), expected.toVector<double>(), 1e-4);
    }
}

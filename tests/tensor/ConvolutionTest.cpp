#include "NnTestSupport.h"

#include "tensor/Convolution.h"
#include "tensor/Ops.h"

using namespace vm::tensor;
using namespace vm::tensor::testing;

namespace {

// out[n, oy, ox, o] = bias[o] + Σ x[n, oy·s + ky − p, ox·s + kx − p, c] · w[o, ky, kx, c]
std::vector<double> referenceConv(const std::vector<float> &x, const Shape &xs, const std::vector<float> &w,
                                  const Shape &ws, const std::vector<float> &bias, int stride, int padding,
                                  Shape &outShape)
{
    const auto N = xs[0], H = xs[1], W = xs[2], C = xs[3], O = ws[0], KH = ws[1], KW = ws[2];
    const auto OH = (H + 2 * padding - KH) / stride + 1, OW = (W + 2 * padding - KW) / stride + 1;
    outShape = {N, OH, OW, O};
    std::vector<double> out(static_cast<std::size_t>(N * OH * OW * O));
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t oy = 0; oy < OH; ++oy)
            for (std::int64_t ox = 0; ox < OW; ++ox)
                for (std::int64_t o = 0; o < O; ++o) {
                    double acc = bias.empty() ? 0.0 : bias[static_cast<std::size_t>(o)];
                    for (std::int64_t ky = 0; ky < KH; ++ky)
                        for (std::int64_t kx = 0; kx < KW; ++kx) {
                            const std::int64_t iy = oy * stride + ky - padding,
                                               ix = ox * stride + kx - padding;
                            if (iy < 0 || iy >= H || ix < 0 || ix >= W)
                                continue;
                            for (std::int64_t c = 0; c < C; ++c)
                                acc += static_cast<double>(
                                           x[static_cast<std::size_t>(((n * H + iy) * W + ix) * C + c)]) *
                                       w[static_cast<std::size_t>(((o * KH + ky) * KW + kx) * C + c)];
                        }
                    out[static_cast<std::size_t>(((n * OH + oy) * OW + ox) * O + o)] = acc;
                }
    return out;
}

struct ConvCase {
    Shape input;
    std::int64_t out;
    int kernel, stride, padding;
    bool bias;
};

class ConvolutionTest : public KernelPaths {};

TEST_P(ConvolutionTest, MatchesDoubleReferenceForKernelsStridesAndPaddings)
{
    const std::vector<ConvCase> cases = {
        {{2, 7, 6, 5}, 11, 1, 1, 0, true},
        {{2, 7, 6, 5}, 11, 1, 2, 0, false},
        {{2, 7, 6, 5}, 11, 1, 1, 1, true},
        {{2, 7, 6, 5}, 11, 1, 2, 1, true},
        {{2, 7, 6, 5}, 11, 3, 1, 0, true},
        {{2, 7, 6, 5}, 11, 3, 2, 0, false},
        {{2, 7, 6, 5}, 11, 3, 1, 1, true},
        {{2, 7, 6, 5}, 11, 3, 2, 1, true},
        // Several output panels, a partial last panel and rows longer than one pixel block.
        {{1, 5, 70, 37}, 100, 3, 1, 1, true},
        {{1, 9, 9, 4}, 50, 3, 2, 1, true},
        {{2, 8, 8, 64}, 3, 3, 1, 1, true},
        // Rows long enough for the block kernels on every level, strided.
        {{1, 3, 40, 6}, 20, 3, 2, 1, true},
        // Weights in more than one group of panels (a full group, then a short one ending in a
        // partial panel), each group adding its own part of the bias.
        {{1, 2, 16, 160}, 500, 3, 1, 1, true},
        // Register blocks of eight pixels that run across the ends of image rows and from one image
        // into the next; input channels in depth slices with a ragged last one (37, 200, 300); a
        // last panel of one output; images narrower than a register block; an even kernel.
        {{3, 5, 9, 37}, 100, 3, 1, 1, true},
        {{2, 6, 7, 200}, 50, 3, 2, 1, false},
        {{1, 4, 5, 300}, 97, 3, 1, 1, true},
        {{2, 3, 3, 20}, 49, 3, 1, 1, true},
        {{2, 6, 6, 10}, 30, 2, 1, 1, true},
        {{4, 17, 17, 3}, 64, 3, 2, 1, true},
    };
    unsigned seed = 1;
    for (const ConvCase &c : cases) {
        SCOPED_TRACE("input " + shapeString(c.input) + " out " + std::to_string(c.out) + " kernel " +
                     std::to_string(c.kernel) + " stride " + std::to_string(c.stride) + " padding " +
                     std::to_string(c.padding));
        const Shape ws = {c.out, c.kernel, c.kernel, c.input[3]};
        const auto x = randomFloats(static_cast<std::size_t>(shapeSize(c.input)), seed++, -1.0f, 1.0f);
        const auto w = randomFloats(static_cast<std::size_t>(shapeSize(ws)), seed++, -1.0f, 1.0f);
        const auto b = c.bias ? randomFloats(static_cast<std::size_t>(c.out), seed++, -1.0f, 1.0f)
                              : std::vector<float>{};
        Shape expectedShape;
        const auto expected = referenceConv(x, c.input, w, ws, b, c.stride, c.padding, expectedShape);
        const Array y = conv2d(Array::fromVector(x, c.input), Array::fromVector(w, ws),
                               c.bias ? Array::fromVector(b, {c.out}) : Array(), c.stride, c.padding);
        ASSERT_EQ(y.shape(), expectedShape);
        EXPECT_EQ(y.dtype(), Dtype::Float32);
        expectCloseRelative(y.toVector<float>(), expected, 1e-5);
    }
}

TEST_P(ConvolutionTest, Float16WeightsAreComputedInFloat32)
{
    const Shape xs = {1, 6, 6, 8}, ws = {16, 3, 3, 8};
    const auto x = randomFloats(static_cast<std::size_t>(shapeSize(xs)), 41, -1.0f, 1.0f);
    const Array w16 = astype(randomArray(ws, 42, -1.0f, 1.0f), Dtype::Float16);
    const std::vector<float> w = w16.toVector<float>(); // the values the half weights hold
    Shape expectedShape;
    const auto expected = referenceConv(x, xs, w, ws, {}, 1, 1, expectedShape);
    const Array y = conv2d(Array::fromVector(x, xs), w16, {}, 1, 1);
    EXPECT_EQ(y.dtype(), Dtype::Float32); // float16 with float32 promotes to float32
    expectCloseRelative(y.toVector<float>(), expected, 1e-5);
    EXPECT_EQ(conv2d(astype(Array::fromVector(x, xs), Dtype::Float16), w16, {}, 1, 1).dtype(),
              Dtype::Float16);
}

// conv2dUpsampled against the double reference of convolving the nearest ×2 upsampled input, with
// the folded kernels (3 × 3, stride 1, padding 1) and the plain path for other geometries.
TEST_P(ConvolutionTest, UpsampledMatchesConvolutionOfTheUpsampledInput)
{
    const std::vector<ConvCase> cases = {
        {{1, 4, 5, 37}, 50, 3, 1, 1, true},  {{2, 3, 8, 130}, 97, 3, 1, 1, true},
        {{2, 5, 3, 16}, 48, 3, 1, 1, false}, {{1, 9, 11, 8}, 20, 3, 1, 1, true},
        {{1, 4, 4, 6}, 10, 3, 2, 1, true},   {{2, 3, 5, 12}, 7, 1, 1, 0, true},
    };
    unsigned seed = 100;
    for (const ConvCase &c : cases) {
        SCOPED_TRACE("input " + shapeString(c.input) + " out " + std::to_string(c.out) + " kernel " +
                     std::to_string(c.kernel) + " stride " + std::to_string(c.stride) + " seed " +
                     std::to_string(seed));
        const Shape ws = {c.out, c.kernel, c.kernel, c.input[3]};
        const auto x = randomFloats(static_cast<std::size_t>(shapeSize(c.input)), seed++, -1.0f, 1.0f);
        const auto drawn = randomFloats(static_cast<std::size_t>(shapeSize(ws)), seed++, -1.0f, 1.0f);
        const auto b = c.bias ? randomFloats(static_cast<std::size_t>(c.out), seed++, -1.0f, 1.0f)
                              : std::vector<float>{};
        // Float16 weights (which the float32 path reads as they are stored) in every other case.
        const bool half = seed % 2 == 0;
        const Array weights =
            half ? astype(Array::fromVector(drawn, ws), Dtype::Float16) : Array::fromVector(drawn, ws);
        const std::vector<float> w = weights.toVector<float>();
        const auto N = c.input[0], H = c.input[1], W = c.input[2], C = c.input[3];
        const Shape upShape = {N, 2 * H, 2 * W, C};
        std::vector<float> up(static_cast<std::size_t>(shapeSize(upShape)));
        for (std::int64_t n = 0; n < N; ++n)
            for (std::int64_t y = 0; y < 2 * H; ++y)
                for (std::int64_t xx = 0; xx < 2 * W; ++xx)
                    for (std::int64_t ch = 0; ch < C; ++ch)
                        up[static_cast<std::size_t>(((n * 2 * H + y) * 2 * W + xx) * C + ch)] =
                            x[static_cast<std::size_t>(((n * H + y / 2) * W + xx / 2) * C + ch)];
        Shape expectedShape;
        const auto expected = referenceConv(up, upShape, w, ws, b, c.stride, c.padding, expectedShape);
        const Array y =
            conv2dUpsampled(Array::fromVector(x, c.input), weights,
                            c.bias ? Array::fromVector(b, {c.out}) : Array(), c.stride, c.padding);
        ASSERT_EQ(y.shape(), expectedShape);
        expectCloseRelative(y.toVector<float>(), expected, 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvolutionTest, kernelLevels(), kernelPathName);

TEST(Convolution, RefusesMismatchedShapes)
{
    const Array x = zeros({1, 4, 4, 3});
    EXPECT_THROW(conv2d(x, zeros({2, 3, 3, 4})), Error);                // channels differ
    EXPECT_THROW(conv2d(zeros({4, 4, 3}), zeros({2, 3, 3, 3})), Error); // three axes
    EXPECT_THROW(conv2d(x, zeros({2, 5, 5, 3})), Error);                // kernel larger than the input
    EXPECT_THROW(conv2d(x, zeros({2, 3, 3, 3}), zeros({3})), Error);    // bias size
    EXPECT_THROW(conv2d(x, zeros({2, 3, 3, 3}), {}, 0), Error);
}

} // namespace

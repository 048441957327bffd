#include "tensor/Convolution.h"

#include "tensor/DerivedWeights.h"
#include "tensor/Linalg.h"
#include "tensor/NnCommon.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Blocked.h"
#include "tensor/kernels/Gemm.h"
#include "tensor/kernels/Primitives.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vm::tensor {
namespace {

struct Geometry {
    std::int64_t batch, height, width, in;
    std::int64_t out, kh, kw;
    std::int64_t stride, padding;
    std::int64_t outHeight, outWidth;
};

// Zero-padded float32 copy of the input (the input itself when there is no padding).
Array paddedInput(const Array &x, std::int64_t padding)
{
    if (padding == 0)
        return nnk::float32Contiguous(x);
    return pad(nnk::float32Contiguous(x), {{0, 0}, {padding, padding}, {padding, padding}, {0, 0}});
}

// Implicit matrix product: each output row block is Σ over the kernel taps of (pixels × in) ·
// (in × out), read straight from the padded input, with the weights packed once into panels.
void convolveBlocked(const Geometry &g, const float *xp, const float *w, const float *bias, float *y)
{
    const std::int64_t taps = g.kh * g.kw;
    const std::int64_t panels = (g.out + kernels::kPanel - 1) / kernels::kPanel;
    const std::int64_t panelSize = taps * g.in * kernels::kPanel;
    nnk::Scratch packed(panels * panelSize);
    float *wp = packed.data;
    // Panel layout: [panel][tap][in][48 outputs], zero beyond the last output.
    parallelFor(0, panels * taps, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t pt = begin; pt < end; ++pt) {
            const std::int64_t panel = pt / taps, tap = pt % taps;
            float *dst = wp + pt * g.in * kernels::kPanel;
            for (std::int64_t j = 0; j < kernels::kPanel; ++j) {
                const std::int64_t o = panel * kernels::kPanel + j;
                if (o >= g.out) {
                    for (std::int64_t c = 0; c < g.in; ++c)
                        dst[c * kernels::kPanel + j] = 0.0f;
                    continue;
                }
                const float *src = w + (o * taps + tap) * g.in;
                for (std::int64_t c = 0; c < g.in; ++c)
                    dst[c * kernels::kPanel + j] = src[c];
            }
        }
    });

    const std::int64_t paddedHeight = g.height + 2 * g.padding;
    const std::int64_t paddedWidth = g.width + 2 * g.padding;
    // Work items: one output row (at most 64 pixels of it) of one image against one group of
    // panels, group by group, so that the threads, which take the rows in turn, share the group's
    // weights (about 2 MiB) in the last-level cache instead of each streaming all of them.
    const std::int64_t pixelBlock = 64;
    const std::int64_t xBlocks = (g.outWidth + pixelBlock - 1) / pixelBlock;
    const std::int64_t rowItems = g.batch * g.outHeight * xBlocks;
    const std::int64_t groupPanels = std::clamp<std::int64_t>(
        (std::int64_t{2} << 20) / (panelSize * static_cast<std::int64_t>(sizeof(float))), 1, panels);
    const std::int64_t items = (panels + groupPanels - 1) / groupPanels * rowItems;
    parallelFor(0, items, 1, [&](std::int64_t begin, std::int64_t end) {
        std::vector<const float *> a(static_cast<std::size_t>(taps)), b(static_cast<std::size_t>(taps));
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t xb = item % xBlocks;
            const std::int64_t oy = (item / xBlocks) % g.outHeight;
            const std::int64_t n = (item / (xBlocks * g.outHeight)) % g.batch;
            const std::int64_t panel0 = item / rowItems * groupPanels;
            const std::int64_t panel1 = std::min(panels, panel0 + groupPanels);
            const std::int64_t ox0 = xb * pixelBlock;
            const std::int64_t pixels = std::min(pixelBlock, g.outWidth - ox0);
            float *out = y + ((n * g.outHeight + oy) * g.outWidth + ox0) * g.out;
            for (std::int64_t ky = 0; ky < g.kh; ++ky)
                for (std::int64_t kx = 0; kx < g.kw; ++kx) {
                    const std::int64_t iy = oy * g.stride + ky;
                    const std::int64_t ix = ox0 * g.stride + kx;
                    a[static_cast<std::size_t>(ky * g.kw + kx)] =
                        xp + ((n * paddedHeight + iy) * paddedWidth + ix) * g.in;
                }
            for (std::int64_t panel = panel0; panel < panel1; ++panel) {
                for (std::int64_t t = 0; t < taps; ++t)
                    b[static_cast<std::size_t>(t)] = wp + panel * panelSize + t * g.in * kernels::kPanel;
                const int cols = static_cast<int>(
                    std::min<std::int64_t>(kernels::kPanel, g.out - panel * kernels::kPanel));
                kernels::blockProduct(static_cast<int>(pixels), cols, static_cast<int>(g.in),
                                      static_cast<int>(taps), a.data(), g.stride * g.in, b.data(),
                                      kernels::kPanel, out + panel * kernels::kPanel, g.out, false);
            }
            const std::int64_t o0 = panel0 * kernels::kPanel, o1 = std::min(g.out, panel1 * kernels::kPanel);
            if (bias)
                for (std::int64_t p = 0; p < pixels; ++p)
                    for (std::int64_t o = o0; o < o1; ++o)
                        out[p * g.out + o] += bias[o];
        }
    });
}

// Portable path: the input patches of a block of output pixels are gathered into rows (im2col)
// and multiplied with the weights by the shared matrix product.
void convolveIm2col(const Geometry &g, const float *xp, const float *w, const float *bias, float *y)
{
    const std::int64_t k = g.kh * g.kw * g.in;
    const std::int64_t paddedHeight = g.height + 2 * g.padding;
    const std::int64_t paddedWidth = g.width + 2 * g.padding;
    const std::int64_t pixelsTotal = g.batch * g.outHeight * g.outWidth;
    // Blocks of output pixels small enough that the gathered rows stay near the cache.
    const std::int64_t block =
        std::clamp<std::int64_t>((1 << 20) / std::max<std::int64_t>(k * 4, 1), 16, 1024);
    parallelFor(0, pixelsTotal, block, [&](std::int64_t begin, std::int64_t end) {
        nnk::Scratch col((end - begin) * k);
        for (std::int64_t p = begin; p < end; ++p) {
            const std::int64_t ox = p % g.outWidth;
            const std::int64_t oy = (p / g.outWidth) % g.outHeight;
            const std::int64_t n = p / (g.outWidth * g.outHeight);
            float *row = col.data + (p - begin) * k;
            for (std::int64_t ky = 0; ky < g.kh; ++ky) {
                const float *src =
                    xp + ((n * paddedHeight + oy * g.stride + ky) * paddedWidth + ox * g.stride) * g.in;
                std::memcpy(row + ky * g.kw * g.in, src,
                            static_cast<std::size_t>(g.kw * g.in) * sizeof(float));
            }
        }
        float *out = y + begin * g.out;
        kernels::gemm(kernels::Transpose::No, kernels::Transpose::Yes, end - begin, g.out, k, 1.0f, col.data,
                      k, w, k, 0.0f, out, g.out);
        if (bias)
            for (std::int64_t p = 0; p < end - begin; ++p)
                for (std::int64_t o = 0; o < g.out; ++o)
                    out[p * g.out + o] += bias[o];
    });
}

// The weights (out, kh, kw, in) in bfloat16, reordered once for the native kernels.
std::shared_ptr<const kernels::PreparedConvolution>
preparedConvolution(const Array &weight, const kernels::ConvolutionGeometry &cg)
{
    const std::string kind =
        "convolution bfloat16 stride " + std::to_string(cg.stride) + " padding " + std::to_string(cg.padding);
    return derivedFromWeights<kernels::PreparedConvolution>(weight, kind, [&] {
        const Array w = contiguous(weight);
        return std::make_shared<const kernels::PreparedConvolution>(kernels::PrimitiveElement::BFloat16, cg,
                                                                    w.rawData());
    });
}

// Native half precision: bfloat16 input and weights, float32 accumulation and result.
Array convolveNative(const Geometry &g, const Array &input, const Array &weight, const Array &bias)
{
    const auto prepared = preparedConvolution(weight, {g.in, g.out, g.kh, g.kw, g.stride, g.padding});
    const Array x = contiguous(input.dtype() == Dtype::BFloat16 ? input : astype(input, Dtype::BFloat16));
    const Array b = bias.valid() ? nnk::float32Contiguous(bias) : Array();
    Array y = Array::empty({g.batch, g.outHeight, g.outWidth, g.out}, Dtype::Float32);
    if (y.size() > 0)
        prepared->run(g.batch, g.height, g.width, x.rawData(), b.valid() ? b.data<float>() : nullptr,
                      y.mutableData<float>());
    return y;
}

} // namespace

void prepareConv2dWeights(const Array &weight, int stride, int padding)
{
    if (!weight.valid() || weight.ndim() != 4 || weight.dtype() != Dtype::BFloat16 ||
        halfCompute() != HalfCompute::Native)
        return;
    const kernels::ConvolutionGeometry cg{weight.dim(3), weight.dim(0), weight.dim(1),
                                          weight.dim(2), stride,        padding};
    if (kernels::convolutionPrimitiveTakes(cg))
        preparedConvolution(weight, cg);
}

Array conv2d(const Array &input, const Array &weight, const Array &bias, int stride, int padding)
{
    nnk::requireArray(input, "conv2d", "input");
    nnk::requireArray(weight, "conv2d", "weight");
    if (input.ndim() != 4 || weight.ndim() != 4)
        throw Error(
            "conv2d: expected input (batch, height, width, channels) and weights (out, kh, kw, in), got " +
            shapeString(input.shape()) + " and " + shapeString(weight.shape()));
    if (stride < 1 || padding < 0)
        throw Error("conv2d: stride must be at least 1 and padding not negative");
    Geometry g{};
    g.batch = input.dim(0);
    g.height = input.dim(1);
    g.width = input.dim(2);
    g.in = input.dim(3);
    g.out = weight.dim(0);
    g.kh = weight.dim(1);
    g.kw = weight.dim(2);
    g.stride = stride;
    g.padding = padding;
    if (weight.dim(3) != g.in)
        throw Error("conv2d: weights " + shapeString(weight.shape()) + " do not take " +
                    std::to_string(g.in) + " input channels");
    if (g.height + 2 * padding < g.kh || g.width + 2 * padding < g.kw)
        throw Error("conv2d: kernel " + shapeString(weight.shape()) + " larger than the padded input " +
                    shapeString(input.shape()));
    if (bias.valid() && bias.size() != g.out)
        throw Error("conv2d: bias of shape " + shapeString(bias.shape()) + " for " + std::to_string(g.out) +
                    " output channels");
    g.outHeight = (g.height + 2 * padding - g.kh) / stride + 1;
    g.outWidth = (g.width + 2 * padding - g.kw) / stride + 1;
    Dtype resultType = promoteTypes(input.dtype(), weight.dtype());
    if (!isFloating(resultType))
        resultType = Dtype::Float32;

    // Derived weights of an unloaded model go with it even when nothing half-precision runs next.
    dropDerivedOfFreedWeights();
    // Weights kept in bfloat16 ask for half-precision products (see Linalg.h): natively where the
    // processor has them, or with the input rounded the same way to check the accuracy elsewhere.
    Array x0 = input;
    if (weight.dtype() == Dtype::BFloat16) {
        switch (halfCompute()) {
        case HalfCompute::Native:
            if (kernels::convolutionPrimitiveTakes({g.in, g.out, g.kh, g.kw, g.stride, g.padding}))
                return astype(convolveNative(g, input, weight, bias), resultType);
            [[fallthrough]]; // geometries oneDNN does not take compute what Native would
        case HalfCompute::Emulated:
            x0 = astype(astype(input, Dtype::BFloat16), Dtype::Float32);
            break;
        case HalfCompute::Float32:
            break;
        }
    }

    const Array w = nnk::float32Contiguous(weight);
    const Array b = bias.valid() ? nnk::float32Contiguous(bias) : Array();
    if (g.kh == 1 && g.kw == 1 && stride == 1 && padding == 0) {
        // A 1×1 convolution is a plain product over the pixels.
        const Array x = reshape(nnk::float32Contiguous(x0), {-1, g.in});
        const Array wt = swapAxes(reshape(w, {g.out, g.in}), 0, 1);
        Array y = b.valid() ? addmm(b, x, wt) : matmul(x, wt);
        return astype(reshape(y, {g.batch, g.outHeight, g.outWidth, g.out}), resultType);
    }
    const Array xp = paddedInput(x0, padding);
    Array y = Array::empty({g.batch, g.outHeight, g.outWidth, g.out}, Dtype::Float32);
    if (y.size() > 0) {
        if (kernels::blockProductSuits(g.outWidth))
            convolveBlocked(g, xp.data<float>(), w.data<float>(), b.valid() ? b.data<float>() : nullptr,
                            y.mutableData<float>());
        else
            convolveIm2col(g, xp.data<float>(), w.data<float>(), b.valid() ? b.data<float>() : nullptr,
                           y.mutableData<float>());
    }
    return astype(y, resultType);
}

} // namespace vm::tensor

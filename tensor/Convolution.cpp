#include "tensor/Convolution.h"

#include "tensor/ConvolutionTaps.h"
#include "tensor/DerivedWeights.h"
#include "tensor/Linalg.h"
#include "tensor/NnCommon.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Blocked.h"
#include "tensor/kernels/Gemm.h"
#include "tensor/kernels/Primitives.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// The geometry of a convolution of `input` (batch, height, width, channels) by an out × kh × kw
// kernel; the output extents mean something only once the kernel is known to fit.
Geometry geometryOf(const Array &input, std::int64_t out, std::int64_t kh, std::int64_t kw, int stride,
                    int padding)
{
    Geometry g{};
    g.batch = input.dim(0);
    g.height = input.dim(1);
    g.width = input.dim(2);
    g.in = input.dim(3);
    g.out = out;
    g.kh = kh;
    g.kw = kw;
    g.stride = stride;
    g.padding = padding;
    g.outHeight = (g.height + 2 * padding - kh) / stride + 1;
    g.outWidth = (g.width + 2 * padding - kw) / stride + 1;
    return g;
}

// Zero-padded float32 copy of the input (the input itself when there is no padding).
Array paddedInput(const Array &x, std::int64_t padding)
{
    if (padding == 0)
        return nnk::float32Contiguous(x);
    return pad(nnk::float32Contiguous(x), {{0, 0}, {padding, padding}, {padding, padding}, {0, 0}});
}

// The weights as the block kernels read them, and where their output goes: output channel o's
// taps (kh × kw, each `in` values) start at w + o·rowStride, tap t being the sum of the source taps
// sums[t] when sums is set; float32 values, or float16 ones when `half`.
struct BlockedKernel {
    const void *w;
    bool half;
    std::int64_t rowStride;
    const kernels::TapSum *sums;
    float *y;
};

// Float16 weights as they are (the panels widen them as they pack them: no float32 copy of a
// layer per call), others in float32.
Array blockedWeights(const Array &weight)
{
    return weight.dtype() == Dtype::Float16 ? contiguous(weight) : nnk::float32Contiguous(weight);
}

// The source of output channel o0 onwards.
const void *fromOutput(const BlockedKernel &kernel, std::int64_t o0)
{
    const std::int64_t at = o0 * kernel.rowStride;
    return kernel.half ? static_cast<const void *>(static_cast<const std::uint16_t *>(kernel.w) + at)
                       : static_cast<const void *>(static_cast<const float *>(kernel.w) + at);
}

// The panel this thread packed last: panel `panel` of kernel `kernel` in the call `call`, kept
// across the items of one call so that a thread taking consecutive bands of it packs it once.
struct ThreadPanel {
    std::uint64_t call = 0;
    std::int64_t panel = -1, kernel = -1;
    std::vector<float> data;

    float *aligned()
    {
        const auto at = reinterpret_cast<std::uintptr_t>(data.data());
        return data.data() + (64 - at % 64) % 64 / sizeof(float);
    }
};

std::atomic<std::uint64_t> convolutionCalls{0};

// Bands of output rows per panel: enough items that the threads finish together, weighed against
// each item packing its panels again. Packing streams the weights from memory, which at low
// resolution costs about as much as the products of 64 output pixels. One item more than the
// rounds is counted: a thread held up elsewhere delays the end by about one item.
std::int64_t bandCount(std::int64_t panels, std::int64_t rows, std::int64_t width)
{
    const std::int64_t threads = threadCount();
    constexpr std::int64_t packing = 64;
    std::int64_t best = 1, bestCost = -1;
    for (std::int64_t bands = 1; bands <= rows; ++bands) {
        const std::int64_t rounds = (panels * bands + threads - 1) / threads;
        const std::int64_t cost = (rounds + 1) * ((rows + bands - 1) / bands * width + packing);
        if (bestCost < 0 || cost < bestCost) {
            best = bands;
            bestCost = cost;
        }
    }
    return best;
}

// Implicit matrix product: each output pixel is Σ over the kernel taps of (pixels × in) ·
// (in × out), read straight from the padded input. Work items are one panel of 48 output channels
// over a band of output rows, for each of the kernels in turn (the folded kernels of one weight
// array share their source rows, which are then still cached). The thread packs the panel's
// weights (taps × in × 48) for itself, so the weights are never held twice in memory. Within a
// band the sum runs in slices of up to 256 input channels of one tap (48 KiB of the panel, near the
// first-level cache) across blocks of 256 output pixels, accumulating in the output.
void convolveBlocked(const Geometry &g, const float *xp, const std::vector<BlockedKernel> &kernelsToRun,
                     const float *bias)
{
    const std::int64_t taps = g.kh * g.kw;
    const std::int64_t panels = (g.out + kernels::kPanel - 1) / kernels::kPanel;
    const std::int64_t panelSize = taps * g.in * kernels::kPanel;
    const std::int64_t paddedHeight = g.height + 2 * g.padding;
    const std::int64_t paddedWidth = g.width + 2 * g.padding;
    const std::int64_t rows = g.batch * g.outHeight;
    const std::int64_t bands = bandCount(panels, rows, g.outWidth);
    const std::int64_t bandRows = (rows + bands - 1) / bands;
    // Pixels that share one pass over the depth, whose input and output slices stay in the
    // second-level cache; the kernel's row blocks run across the ends of image rows.
    constexpr std::int64_t blockPixels = 256;
    // Depth slices: whole taps when they are short, else even pieces of one tap.
    constexpr std::int64_t sliceDepth = 256;
    const std::int64_t pieces = (g.in + sliceDepth - 1) / sliceDepth;
    const std::int64_t piece = (g.in + pieces - 1) / pieces;
    // A panel that fits the second-level cache with room to spare goes in one slice: the
    // accumulators then stay in registers over all taps.
    const bool wholePanel =
        pieces == 1 && panelSize * static_cast<std::int64_t>(sizeof(float)) <= (512 << 10);
    const std::int64_t tapsPerSlice =
        std::min<std::int64_t>(wholePanel   ? taps
                               : pieces > 1 ? 1
                                            : std::max<std::int64_t>(sliceDepth / g.in, 1),
                               16);
    const std::uint64_t call = ++convolutionCalls;

    parallelFor(0, panels * bands, 1, [&](std::int64_t begin, std::int64_t end) {
        thread_local ThreadPanel packed;
        const float *b[16];
        std::int64_t offsets[16];
        std::vector<const float *> rowA(static_cast<std::size_t>(blockPixels));
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t panel = item / bands;
            const std::int64_t row0 = item % bands * bandRows, row1 = std::min(rows, row0 + bandRows);
            const std::int64_t o0 = panel * kernels::kPanel;
            const int cols = static_cast<int>(std::min<std::int64_t>(kernels::kPanel, g.out - o0));
            for (std::size_t k = 0; k < kernelsToRun.size(); ++k) {
                const BlockedKernel &kernel = kernelsToRun[k];
                // The panel is packed slice by slice during the first pass over its depth, so that
                // reading the weights from memory overlaps the products; later passes and items of
                // this thread on the same panel reuse it.
                bool packing = packed.call != call || packed.panel != panel ||
                               packed.kernel != static_cast<std::int64_t>(k);
                if (packing) {
                    // Cache-line aligned, so that the packing writes and the kernel reads whole lines.
                    if (static_cast<std::int64_t>(packed.data.size()) < panelSize + 16)
                        packed.data.resize(static_cast<std::size_t>(panelSize + 16));
                    packed.call = call;
                    packed.panel = panel;
                    packed.kernel = static_cast<std::int64_t>(k);
                }
                const float *wp = packed.aligned();
                for (std::int64_t p0 = row0 * g.outWidth; p0 < row1 * g.outWidth; p0 += blockPixels) {
                    const std::int64_t p1 = std::min(row1 * g.outWidth, p0 + blockPixels);
                    for (std::int64_t p = p0; p < p1; ++p) {
                        const std::int64_t ox = p % g.outWidth, oy = p / g.outWidth % g.outHeight;
                        const std::int64_t n = p / (g.outWidth * g.outHeight);
                        rowA[static_cast<std::size_t>(p - p0)] =
                            xp + ((n * paddedHeight + oy * g.stride) * paddedWidth + ox * g.stride) * g.in;
                    }
                    float *out = kernel.y + p0 * g.out + o0;
                    bool first = true;
                    for (std::int64_t t0 = 0; t0 < taps; t0 += tapsPerSlice) {
                        const int sliceTaps = static_cast<int>(std::min(tapsPerSlice, taps - t0));
                        for (std::int64_t c0 = 0; c0 < g.in; c0 += piece, first = false) {
                            const int depth = static_cast<int>(std::min(piece, g.in - c0));
                            if (packing)
                                kernels::packPanel(cols, g.in, static_cast<int>(t0),
                                                   static_cast<int>(t0) + sliceTaps, c0, c0 + depth,
                                                   kernel.sums, fromOutput(kernel, o0), kernel.half,
                                                   kernel.rowStride, packed.aligned());
                            for (int t = 0; t < sliceTaps; ++t) {
                                const std::int64_t ky = (t0 + t) / g.kw, kx = (t0 + t) % g.kw;
                                b[t] = wp + ((t0 + t) * g.in + c0) * kernels::kPanel;
                                offsets[t] = (ky * paddedWidth + kx) * g.in + c0;
                            }
                            kernels::gatheredProduct(static_cast<int>(p1 - p0), cols, depth, sliceTaps,
                                                     rowA.data(), offsets, b, kernels::kPanel, out, g.out,
                                                     !first);
                        }
                    }
                    packing = false;
                    if (bias)
                        for (std::int64_t p = 0; p < p1 - p0; ++p)
                            for (std::int64_t o = 0; o < cols; ++o)
                                out[p * g.out + o] += bias[o0 + o];
                }
            }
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
preparedConvolution(const Array &weight, const kernels::ConvolutionGeometry &cg,
                    const PreparedWeights *reuse = nullptr)
{
    const std::string kind =
        "convolution bfloat16 stride " + std::to_string(cg.stride) + " padding " + std::to_string(cg.padding);
    return derivedFromWeights<kernels::PreparedConvolution>(weight, kind, [&] {
        // Read as they lie where they can be: contiguous channels-last, or a channels-last view of
        // weights stored (out, in, kh, kw) as files store them; the reorder converts them.
        Array w = weight;
        bool inBeforeTaps = false;
        if (const Array stored = transpose(weight, {0, 3, 1, 2});
            !weight.isContiguous() && stored.isContiguous()) {
            w = stored;
            inBeforeTaps = true;
        }
        w = contiguous(isFloating(w.dtype()) ? w : astype(w, Dtype::Float32));
        return std::make_shared<const kernels::PreparedConvolution>(
            kernels::PrimitiveElement::BFloat16, cg, w.rawData(), kernels::storedElement(w.dtype()),
            inBeforeTaps, reuse);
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

bool detail::summedTapsTaken(std::int64_t outWidth)
{
    return kernels::blockProductSuits(outWidth);
}

std::vector<Array> detail::conv2dSummedTaps(const Array &input, const Array &weight, std::int64_t kh,
                                            std::int64_t kw, const std::vector<const kernels::TapSum *> &sums,
                                            const Array &bias, int padding)
{
    const Geometry g = geometryOf(input, weight.dim(0), kh, kw, 1, padding);
    const Array w = blockedWeights(weight);
    const Array b = bias.valid() ? nnk::float32Contiguous(bias) : Array();
    const Array xp = paddedInput(input, padding);
    std::vector<Array> outputs;
    std::vector<BlockedKernel> run;
    for (const kernels::TapSum *table : sums) {
        outputs.push_back(Array::empty({g.batch, g.outHeight, g.outWidth, g.out}, Dtype::Float32));
        run.push_back({w.rawData(), w.dtype() == Dtype::Float16, weight.dim(1) * weight.dim(2) * g.in, table,
                       outputs.back().mutableData<float>()});
    }
    if (outputs.front().size() > 0)
        convolveBlocked(g, xp.data<float>(), run, b.valid() ? b.data<float>() : nullptr);
    return outputs;
}

std::vector<PreparedWeights> prepareConv2dWeights(const Array &weight, int stride, int padding,
                                                  std::span<const PreparedWeights> reuse)
{
    if (!weight.valid() || weight.ndim() != 4 || halfCompute() != HalfCompute::Native ||
        !asksHalfProducts(weight))
        return {};
    const kernels::ConvolutionGeometry cg{weight.dim(3), weight.dim(0), weight.dim(1),
                                          weight.dim(2), stride,        padding};
    if (!kernels::convolutionPrimitiveTakes(cg))
        return {};
    return {preparedConvolution(weight, cg, reuse.size() == 1 ? &reuse.front() : nullptr)->prepared()};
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
    const Geometry g = geometryOf(input, weight.dim(0), weight.dim(1), weight.dim(2), stride, padding);
    if (weight.dim(3) != g.in)
        throw Error("conv2d: weights " + shapeString(weight.shape()) + " do not take " +
                    std::to_string(g.in) + " input channels");
    if (g.height + 2 * padding < g.kh || g.width + 2 * padding < g.kw)
        throw Error("conv2d: kernel " + shapeString(weight.shape()) + " larger than the padded input " +
                    shapeString(input.shape()));
    if (bias.valid() && bias.size() != g.out)
        throw Error("conv2d: bias of shape " + shapeString(bias.shape()) + " for " + std::to_string(g.out) +
                    " output channels");
    Dtype resultType = promoteTypes(input.dtype(), weight.dtype());
    if (!isFloating(resultType))
        resultType = Dtype::Float32;

    // Derived weights of an unloaded model go with it even when nothing half-precision runs next.
    dropDerivedOfFreedWeights();
    // Weights kept in bfloat16, or marked, ask for half-precision products (see Linalg.h):
    // natively where the processor has them, or with the operands rounded the same way to check
    // the accuracy elsewhere.
    Array x0 = input, w0 = weight;
    if (asksHalfProducts(weight)) {
        switch (halfCompute()) {
        case HalfCompute::Native:
            if (kernels::convolutionPrimitiveTakes({g.in, g.out, g.kh, g.kw, g.stride, g.padding}))
                return astype(convolveNative(g, input, weight, bias), resultType);
            [[fallthrough]]; // geometries oneDNN does not take compute what Native would
        case HalfCompute::Emulated:
            x0 = astype(astype(input, Dtype::BFloat16), Dtype::Float32);
            w0 = astype(weight, Dtype::BFloat16);
            break;
        case HalfCompute::Float32:
            break;
        }
    }

    const Array b = bias.valid() ? nnk::float32Contiguous(bias) : Array();
    if (g.kh == 1 && g.kw == 1 && stride == 1 && padding == 0) {
        // A 1×1 convolution is a plain product over the pixels.
        const Array x = reshape(nnk::float32Contiguous(x0), {-1, g.in});
        const Array wt = swapAxes(reshape(nnk::float32Contiguous(w0), {g.out, g.in}), 0, 1);
        Array y = b.valid() ? addmm(b, x, wt) : matmul(x, wt);
        return astype(reshape(y, {g.batch, g.outHeight, g.outWidth, g.out}), resultType);
    }
    const Array xp = paddedInput(x0, padding);
    Array y = Array::empty({g.batch, g.outHeight, g.outWidth, g.out}, Dtype::Float32);
    if (y.size() > 0) {
        if (kernels::blockProductSuits(g.outWidth)) {
            const Array w = blockedWeights(w0);
            convolveBlocked(g, xp.data<float>(),
                            {{w.rawData(), w.dtype() == Dtype::Float16, g.kh * g.kw * g.in, nullptr,
                              y.mutableData<float>()}},
                            b.valid() ? b.data<float>() : nullptr);
        } else {
            const Array w = nnk::float32Contiguous(w0);
            convolveIm2col(g, xp.data<float>(), w.data<float>(), b.valid() ? b.data<float>() : nullptr,
                           y.mutableData<float>());
        }
    }
    return astype(y, resultType);
}

} // namespace vm::tensor

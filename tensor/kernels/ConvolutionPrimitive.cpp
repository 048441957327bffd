/*
 * Runs two-dimensional convolutions through oneDNN, on channels-last input with float32 results.
 * Construction asks the library which weight layout it prefers and brings the weights into it; run
 * then cuts each image into bands of output rows and computes the bands on the thread pool. The
 * primitive for each band shape comes from a cache in the shared state, built by describe on
 * demand. Library errors caught here are passed on as Error.
 */
#include "tensor/kernels/Primitives.h"

#include "tensor/Error.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/Dnnl.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

namespace vm::tensor::kernels {
namespace {

using dnnl::memory;

// The division drops a last step that would not fit: extent 64, kernel 3, padding 1 and stride 2
// give 63 / 2 + 1 = 32. The padded extent must be at least the kernel, which run checks first; a
// difference of −1 with stride 2 would truncate to 0 and yield 1 instead of 0.
std::int64_t outputExtent(std::int64_t extent, std::int64_t kernel, const ConvolutionGeometry &g)
{
    return (extent + 2 * g.padding - kernel) / g.stride + 1;
}

// One piece: a band of input rows of one image with its own top and bottom padding (the image's
// padding where the band meets its edge, none inside it), and the image's padding at the sides.
struct Band {
    std::int64_t rows, top, bottom;
};

// With null weights the library is free to choose their layout, which is how the constructor
// learns it; otherwise the primitive is bound to the layout given. Dimensions are listed in
// oneDNN's logical order (batch, channels, height, width) whatever the order in memory, which the
// format tag states.
dnnl::convolution_forward::primitive_desc describe(PrimitiveElement element, const ConvolutionGeometry &g,
                                                   std::int64_t width, const Band &band, bool bias,
                                                   const memory::desc *weights)
{
    const memory::data_type type = dataType(element);
    const std::int64_t outRows = (band.rows + band.top + band.bottom - g.kernelHeight) / g.stride + 1;
    const memory::desc source({1, g.in, band.rows, width}, type, memory::format_tag::nhwc);
    const memory::desc anyWeights({g.out, g.in, g.kernelHeight, g.kernelWidth}, type,
                                  memory::format_tag::any);
    // The result is float32 for either element type, so output offsets in run count floats while
    // input offsets count bytes.
    const memory::desc destination({1, g.out, outRows, outputExtent(width, g.kernelWidth, g)},
                                   memory::data_type::f32, memory::format_tag::nhwc);
    const memory::dims strides{g.stride, g.stride};
    // Top and bottom padding belong to the band, but the sides always get the image's padding,
    // because bands span the full width.
    const memory::dims before{band.top, g.padding}, after{band.bottom, g.padding};
    const memory::desc &w = weights ? *weights : anyWeights;
    const auto kind = dnnl::prop_kind::forward_inference;
    const auto algorithm = dnnl::algorithm::convolution_direct;
    if (bias) {
        const memory::desc b({g.out}, memory::data_type::f32, memory::format_tag::x);
        return {{kind, algorithm, source, w, b, destination, strides, before, after},
                ownScratchpad(),
                cpuEngine()};
    }
    return {{kind, algorithm, source, w, destination, strides, before, after}, ownScratchpad(), cpuEngine()};
}

} // namespace

bool primitivesSupported(PrimitiveElement element)
{
    if (element == PrimitiveElement::Float32)
        return true;
    // The probe runs once per process and its answer is kept, a failure included.
    static const bool supported = [] {
        if (!processorHasBf16())
            return false;
        // The processor flag is necessary, not sufficient: the library must also have kernels for
        // the forms used here (bfloat16 in, float32 bias and result).
        try {
            singleThreadedLibrary();
            const Band band{8, 1, 1};
            // Building the descriptor is the test: oneDNN throws when it has no implementation for
            // the form. Neither this descriptor nor the product below is ever executed.
            describe(PrimitiveElement::BFloat16, {32, 32, 3, 3, 1, 1}, 8, band, true, nullptr);
            const memory::desc x({16, 32}, memory::data_type::bf16, memory::format_tag::ab);
            const memory::desc w({32, 16}, memory::data_type::bf16, memory::format_tag::any);
            const memory::desc b({1, 16}, memory::data_type::f32, memory::format_tag::ab);
            const memory::desc y({16, 16}, memory::data_type::f32, memory::format_tag::ab);
            const dnnl::matmul::primitive_desc product({x, w, b, y}, cpuEngine());
            return true;
        } catch (const dnnl::error &) {
            return false;
        }
    }();
    return supported;
}

bool convolutionPrimitiveTakes(const ConvolutionGeometry &g)
{
    // Padding narrower than the kernel is what run relies on. With kernel 3 and padding 3 the
    // first output row would read rows −3 to −1, all padding, and its band would have no image
    // rows.
    return g.in >= 1 && g.out >= 1 && g.kernelHeight >= 1 && g.kernelWidth >= 1 && g.stride >= 1 &&
           g.padding >= 0 && g.padding < g.kernelHeight && g.padding < g.kernelWidth;
}

struct PreparedConvolution::State {
    PrimitiveElement element;
    ConvolutionGeometry geometry;
    LaidOutWeights weights;
    // Primitives by (band rows, top, bottom, width, bias): a layer sees a handful.
    mutable PrimitivesBySize<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, bool>,
                             dnnl::convolution_forward>
        primitives;
};

// Short form for weights already in the element's own type and stored as (out, height, width, in).
PreparedConvolution::PreparedConvolution(PrimitiveElement element, const ConvolutionGeometry &g,
                                         const void *weights)
    : PreparedConvolution(
          element, g, weights,
          element == PrimitiveElement::BFloat16 ? StoredElement::BFloat16 : StoredElement::Float32, false)
{
}

PreparedConvolution::PreparedConvolution(PrimitiveElement element, const ConvolutionGeometry &g,
                                         const void *weights, StoredElement given, bool inBeforeTaps,
                                         const PreparedWeights *reuse)
    : state_(std::make_unique<State>())
{
    if (!primitivesSupported(element))
        throw Error("convolution: this processor has no native bfloat16 convolutions");
    // This has to precede describe, which divides by the stride.
    if (!convolutionPrimitiveTakes(g))
        throw Error("convolution: geometry not taken by the library's kernels");
    state_->element = element;
    state_->geometry = g;
    try {
        // The layout is asked for at a typical size.
        const std::int64_t side = std::max<std::int64_t>({32, g.kernelHeight, g.kernelWidth});
        // The side is at least the kernel's, so the sample image is valid for large kernels too;
        // its single band is the whole image, padded on both ends.
        const memory::desc layout =
            describe(element, g, side, {side, g.padding, g.padding}, true, nullptr).weights_desc();
        // The dimensions stay in logical order; only the tag tells how the given weights are
        // stored, with input channels before or after the kernel's height and width.
        state_->weights = laidOut(layout, {g.out, g.in, g.kernelHeight, g.kernelWidth},
                                  inBeforeTaps ? memory::format_tag::oihw : memory::format_tag::ohwi, 0,
                                  weights, given, reuse);
    } catch (const dnnl::error &error) {
        throw Error(std::string("convolution: oneDNN could not prepare the weights: ") + error.what());
    }
}

PreparedConvolution::~PreparedConvolution() = default;

void PreparedConvolution::run(std::int64_t batch, std::int64_t height, std::int64_t width, const void *input,
                              const float *bias, float *output) const
{
    const ConvolutionGeometry &g = state_->geometry;
    // Besides guarding outputExtent, this keeps batch from being zero in the division below.
    if (batch < 1 || height + 2 * g.padding < g.kernelHeight || width + 2 * g.padding < g.kernelWidth)
        throw Error("convolution: input too small for the kernel");
    const std::int64_t outHeight = outputExtent(height, g.kernelHeight, g);
    const std::int64_t outWidth = outputExtent(width, g.kernelWidth, g);
    // Bands of output rows: one piece per thread, whole images when the batch alone provides them.
    // Every band reads all the weights, which at low resolution outweighs the balance that more,
    // smaller bands would give (measured: 8 × 8 and 16 × 16 layers a quarter faster than with
    // two pieces per thread).
    const std::int64_t wanted = (threadCount() + batch - 1) / batch;
    // Both divisions round up. With 16 threads, 2 images and 20 output rows, wanted is 8, bandRows
    // is 27 / 8 = 3 and bands is 22 / 3 = 7, the last holding 2 rows. Capping wanted at outHeight
    // avoids asking for more bands than there are rows.
    const std::int64_t bandRows = (outHeight + std::min(wanted, outHeight) - 1) / std::min(wanted, outHeight);
    const std::int64_t bands = (outHeight + bandRows - 1) / bandRows;
    const std::size_t inputPixel = static_cast<std::size_t>(g.in) * elementSize(state_->element);
    const memory::data_type type = dataType(state_->element);
    const dnnl::engine &engine = cpuEngine();

    try {
        parallelFor(0, batch * bands, 1, [&](std::int64_t begin, std::int64_t end) {
            singleThreadedLibrary();
            dnnl::stream stream(engine);
            for (std::int64_t item = begin; item < end; ++item) {
                // Items number the bands of all images in sequence: with 7 bands an image, item 9
                // is band 2 of image 1.
                const std::int64_t n = item / bands;
                const std::int64_t firstRow = (item % bands) * bandRows;
                const std::int64_t outRows = std::min(bandRows, outHeight - firstRow);
                // Input rows the band reads, clipped to the image; what lies beyond is padding. With
                // padding narrower than the kernel every band reads at least one row of the image.
                const std::int64_t from = firstRow * g.stride - g.padding;
                // One past the last input row the band needs. Adjacent bands may read the same
                // input rows (kernel 3, stride 1: two shared rows), but their output rows never
                // overlap, so the threads need no locking.
                const std::int64_t to = (firstRow + outRows - 1) * g.stride - g.padding + g.kernelHeight;
                const std::int64_t start = std::max<std::int64_t>(from, 0), stop = std::min(to, height);
                float *out = output + (n * outHeight + firstRow) * outWidth * g.out;
                // Bottom padding counts only rows really used and can be less than the image's:
                // height 64, kernel 3, padding 1 and stride 2 end at row 62 − 1 + 3 = 64, so it is
                // 0. The sums match outRows in describe.
                const Band band{stop - start, start - from, to - stop};
                // Inner bands of equal height share one entry, and the batch size does not matter
                // since each piece is one image.
                const auto &ready = state_->primitives.at(
                    std::make_tuple(band.rows, band.top, band.bottom, width, bias != nullptr),
                    state_->weights.memory, [&](const memory::desc *layout) {
                        return describe(state_->element, g, width, band, bias != nullptr, layout);
                    });
                const auto *in = static_cast<const std::byte *>(input) +
                                 static_cast<std::size_t>((n * height + start) * width) * inputPixel;
                // The casts drop const because oneDNN's memory objects take plain pointers; source
                // and bias are only read.
                std::unordered_map<int, memory> arguments{
                    {DNNL_ARG_SRC, memory({{1, g.in, band.rows, width}, type, memory::format_tag::nhwc},
                                          engine, const_cast<std::byte *>(in))},
                    {DNNL_ARG_WEIGHTS, ready.weights},
                    {DNNL_ARG_DST,
                     memory({{1, g.out, outRows, outWidth}, memory::data_type::f32, memory::format_tag::nhwc},
                            engine, out)}};
                if (bias)
                    arguments.emplace(DNNL_ARG_BIAS,
                                      memory({{g.out}, memory::data_type::f32, memory::format_tag::x}, engine,
                                             const_cast<float *>(bias)));
                // Must come before execute, as it adds the working memory to the arguments the
                // primitive receives.
                addThreadScratchpad(ready.scratchpad, arguments);
                ready.primitive.execute(stream, arguments);
            }
            // Output has to be complete before the piece is reported done, and the stream must
            // outlive its work.
            stream.wait();
        });
    } catch (const dnnl::error &error) {
        throw Error(std::string("convolution: oneDNN failed: ") + error.what());
    }
}

const ConvolutionGeometry &PreparedConvolution::geometry() const
{
    return state_->geometry;
}

PrimitiveElement PreparedConvolution::element() const
{
    return state_->element;
}

std::int64_t PreparedConvolution::weightBytes() const
{
    return state_->weights.bytes();
}

// The result can go back to the longer constructor as `reuse`. Compare preparedLayoutPlatform
// first if it comes from another process.
PreparedWeights PreparedConvolution::prepared() const
{
    return state_->weights.kept();
}

// The layout the library prefers may change with its version, its build and the instruction set in
// effect, so prepared weights are only interchangeable where these strings are equal.
std::string preparedLayoutPlatform()
{
    const dnnl_version_t *version = dnnl::version();
    return "oneDNN " + std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
           std::to_string(version->patch) + " " + version->hash + ", instructions " +
           std::to_string(static_cast<int>(dnnl::get_effective_cpu_isa()));
}

} // namespace vm::tensor::kernels

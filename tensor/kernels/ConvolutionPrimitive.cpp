#include "tensor/kernels/Primitives.h"

#include "tensor/Error.h"
#include "tensor/Memory.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/Dnnl.h"

#include <string>
#include <tuple>

namespace vm::tensor::kernels {
namespace {

using dnnl::memory;

memory::data_type dataType(PrimitiveElement element)
{
    return element == PrimitiveElement::BFloat16 ? memory::data_type::bf16 : memory::data_type::f32;
}

std::int64_t outputExtent(std::int64_t extent, std::int64_t kernel, const ConvolutionGeometry &g)
{
    return (extent + 2 * g.padding - kernel) / g.stride + 1;
}

// The primitive for one input size. The weights are given in `weights` (the prepared layout) or,
// when that is null, left to the library (format any).
dnnl::convolution_forward::primitive_desc describe(PrimitiveElement element, const ConvolutionGeometry &g,
                                                   std::int64_t batch, std::int64_t height,
                                                   std::int64_t width, bool bias, const memory::desc *weights)
{
    const memory::data_type type = dataType(element);
    const memory::desc source({batch, g.in, height, width}, type, memory::format_tag::nhwc);
    const memory::desc anyWeights({g.out, g.in, g.kernelHeight, g.kernelWidth}, type,
                                  memory::format_tag::any);
    const memory::desc destination(
        {batch, g.out, outputExtent(height, g.kernelHeight, g), outputExtent(width, g.kernelWidth, g)},
        memory::data_type::f32, memory::format_tag::nhwc);
    const memory::dims strides{g.stride, g.stride}, padding{g.padding, g.padding};
    const memory::desc &w = weights ? *weights : anyWeights;
    const auto kind = dnnl::prop_kind::forward_inference;
    const auto algorithm = dnnl::algorithm::convolution_direct;
    if (bias) {
        const memory::desc b({g.out}, memory::data_type::f32, memory::format_tag::x);
        return {{kind, algorithm, source, w, b, destination, strides, padding, padding}, cpuEngine()};
    }
    return {{kind, algorithm, source, w, destination, strides, padding, padding}, cpuEngine()};
}

} // namespace

bool primitivesSupported(PrimitiveElement element)
{
    if (element == PrimitiveElement::Float32)
        return true;
    static const bool supported = [] {
        if (!processorHasBf16())
            return false;
        // The processor flag is necessary, not sufficient: the library must also have a kernel.
        try {
            describe(PrimitiveElement::BFloat16, {32, 32, 3, 3, 1, 1}, 1, 8, 8, true, nullptr);
            return true;
        } catch (const dnnl::error &) {
            return false;
        }
    }();
    return supported;
}

struct PreparedConvolution::State {
    PrimitiveElement element;
    ConvolutionGeometry geometry;
    memory::desc weightsDesc;
    std::shared_ptr<std::byte> weightsBuffer;
    memory weights;

    // Primitives by (batch, height, width, bias); a model uses a handful of sizes per layer.
    mutable PrimitivesBySize<std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>,
                             dnnl::convolution_forward>
        primitives;
};

PreparedConvolution::PreparedConvolution(PrimitiveElement element, const ConvolutionGeometry &g,
                                         const void *weights)
    : state_(std::make_unique<State>())
{
    if (!primitivesSupported(element))
        throw Error("convolution: this processor has no native bfloat16 convolutions");
    if (g.in < 1 || g.out < 1 || g.kernelHeight < 1 || g.kernelWidth < 1 || g.stride < 1 || g.padding < 0)
        throw Error("convolution: invalid geometry");
    state_->element = element;
    state_->geometry = g;
    try {
        // The layout is asked for at a typical size; sizes that want another one are handled in run().
        const std::int64_t side = std::max<std::int64_t>({32, g.kernelHeight, g.kernelWidth});
        state_->weightsDesc = describe(element, g, 1, side, side, true, nullptr).weights_desc();
        const memory::desc given({g.out, g.in, g.kernelHeight, g.kernelWidth}, dataType(element),
                                 memory::format_tag::ohwi);
        state_->weights =
            reorderedCopy(state_->weightsDesc, memory(given, cpuEngine(), const_cast<void *>(weights)),
                          state_->weightsBuffer);
    } catch (const dnnl::error &error) {
        throw Error(std::string("convolution: oneDNN could not prepare the weights: ") + error.what());
    }
}

PreparedConvolution::~PreparedConvolution() = default;

void PreparedConvolution::run(std::int64_t batch, std::int64_t height, std::int64_t width, const void *input,
                              const float *bias, float *output) const
{
    const ConvolutionGeometry &g = state_->geometry;
    if (batch < 1 || height + 2 * g.padding < g.kernelHeight || width + 2 * g.padding < g.kernelWidth)
        throw Error("convolution: input too small for the kernel");
    const std::int64_t outHeight = outputExtent(height, g.kernelHeight, g);
    const std::int64_t outWidth = outputExtent(width, g.kernelWidth, g);
    const memory::data_type type = dataType(state_->element);
    try {
        const auto &ready = state_->primitives.at(std::make_tuple(batch, height, width, bias != nullptr),
                                                  state_->weightsDesc, [&](const memory::desc *layout) {
                                                      return describe(state_->element, g, batch, height,
                                                                      width, bias != nullptr, layout);
                                                  });
        const dnnl::engine &engine = cpuEngine();
        dnnl::stream stream(engine);
        const OpenMpTeam team;
        std::shared_ptr<std::byte> otherBuffer;
        const memory weights =
            decltype(state_->primitives)::weightsFor(ready, state_->weights, stream, otherBuffer);
        const memory::desc source({batch, g.in, height, width}, type, memory::format_tag::nhwc);
        const memory::desc destination({batch, g.out, outHeight, outWidth}, memory::data_type::f32,
                                       memory::format_tag::nhwc);
        std::unordered_map<int, memory> arguments{
            {DNNL_ARG_SRC, memory(source, engine, const_cast<void *>(input))},
            {DNNL_ARG_WEIGHTS, weights},
            {DNNL_ARG_DST, memory(destination, engine, output)}};
        if (bias)
            arguments.emplace(DNNL_ARG_BIAS, memory({{g.out}, memory::data_type::f32, memory::format_tag::x},
                                                    engine, const_cast<float *>(bias)));
        ready.primitive.execute(stream, arguments);
        stream.wait();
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
    return static_cast<std::int64_t>(state_->weightsDesc.get_size());
}

} // namespace vm::tensor::kernels

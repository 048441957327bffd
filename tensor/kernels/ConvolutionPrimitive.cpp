#include "tensor/kernels/ConvolutionPrimitive.h"

#include "tensor/Error.h"
#include "tensor/Memory.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Dispatch.h"

#include <dnnl.hpp>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

extern "C" void omp_set_num_threads(int); // libgomp, the threading runtime of Debian's oneDNN

namespace vm::tensor::kernels {
namespace {

using dnnl::memory;

const dnnl::engine &cpuEngine()
{
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

memory::data_type dataType(ConvolutionElement element)
{
    return element == ConvolutionElement::BFloat16 ? memory::data_type::bf16 : memory::data_type::f32;
}

std::int64_t outputExtent(std::int64_t extent, std::int64_t kernel, const ConvolutionGeometry &g)
{
    return (extent + 2 * g.padding - kernel) / g.stride + 1;
}

// The primitive for one input size. The weights are given in `weights` (the prepared layout) or,
// when that is null, left to the library (format any).
dnnl::convolution_forward::primitive_desc describe(ConvolutionElement element, const ConvolutionGeometry &g,
                                                    std::int64_t batch, std::int64_t height, std::int64_t width,
                                                    bool bias, const memory::desc *weights)
{
    const memory::data_type type = dataType(element);
    const memory::desc source({batch, g.in, height, width}, type, memory::format_tag::nhwc);
    const memory::desc anyWeights({g.out, g.in, g.kernelHeight, g.kernelWidth}, type, memory::format_tag::any);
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

// Sets the calling thread's OpenMP team size for the library and restores one thread after, which
// is what the matrix products (run inside pool chunks) expect.
class TeamSize {
public:
    TeamSize() { omp_set_num_threads(insideParallelRegion() ? 1 : threadCount()); }
    ~TeamSize() { omp_set_num_threads(1); }
    TeamSize(const TeamSize &) = delete;
    TeamSize &operator=(const TeamSize &) = delete;
};

} // namespace

bool convolutionPrimitiveSupported(ConvolutionElement element)
{
    if (element == ConvolutionElement::Float32)
        return true;
    static const bool supported = [] {
        if (!processorHasBf16())
            return false;
        // The processor flag is necessary, not sufficient: the library must also have a kernel.
        try {
            describe(ConvolutionElement::BFloat16, {32, 32, 3, 3, 1, 1}, 1, 8, 8, true, nullptr);
            return true;
        } catch (const dnnl::error &) {
            return false;
        }
    }();
    return supported;
}

struct PreparedConvolution::State {
    ConvolutionElement element;
    ConvolutionGeometry geometry;
    memory::desc weightsDesc;
    std::shared_ptr<std::byte> weightsBuffer;
    memory weights;

    // Primitives by (batch, height, width, bias); a model uses a handful of sizes per layer.
    struct Ready {
        dnnl::convolution_forward primitive;
        // Set when the library wants the weights in another layout for this size (then they are
        // reordered on every call: correct, slower, and not expected with the kernels in use).
        std::shared_ptr<memory::desc> otherWeights;
    };
    mutable std::mutex mutex;
    mutable std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>, Ready> ready;

    const Ready &primitiveFor(std::int64_t batch, std::int64_t height, std::int64_t width, bool bias) const
    {
        const std::lock_guard lock(mutex);
        const auto key = std::make_tuple(batch, height, width, bias);
        auto it = ready.find(key);
        if (it != ready.end())
            return it->second;
        Ready made;
        try {
            made.primitive = dnnl::convolution_forward(
                describe(element, geometry, batch, height, width, bias, &weightsDesc));
        } catch (const dnnl::error &) {
            const auto descriptor = describe(element, geometry, batch, height, width, bias, nullptr);
            made.primitive = dnnl::convolution_forward(descriptor);
            made.otherWeights = std::make_shared<memory::desc>(descriptor.weights_desc());
        }
        return ready.emplace(key, std::move(made)).first->second;
    }
};

PreparedConvolution::PreparedConvolution(ConvolutionElement element, const ConvolutionGeometry &g,
                                         const void *weights)
    : state_(std::make_unique<State>())
{
    if (!convolutionPrimitiveSupported(element))
        throw Error("convolution: this processor has no native bfloat16 convolutions");
    if (g.in < 1 || g.out < 1 || g.kernelHeight < 1 || g.kernelWidth < 1 || g.stride < 1 || g.padding < 0)
        throw Error("convolution: invalid geometry");
    state_->element = element;
    state_->geometry = g;
    try {
        // The layout is asked for at a typical size; sizes that want another one are handled in run().
        const std::int64_t side = std::max<std::int64_t>({32, g.kernelHeight, g.kernelWidth});
        state_->weightsDesc = describe(element, g, 1, side, side, true, nullptr).weights_desc();
        state_->weightsBuffer = detail::allocateBuffer(state_->weightsDesc.get_size());
        state_->weights = memory(state_->weightsDesc, cpuEngine(), state_->weightsBuffer.get());
        const memory::desc given({g.out, g.in, g.kernelHeight, g.kernelWidth}, dataType(element),
                                 memory::format_tag::ohwi);
        memory source(given, cpuEngine(), const_cast<void *>(weights));
        dnnl::stream stream(cpuEngine());
        const TeamSize team;
        dnnl::reorder(source, state_->weights).execute(stream, source, state_->weights);
        stream.wait();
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
        const State::Ready &ready = state_->primitiveFor(batch, height, width, bias != nullptr);
        const dnnl::engine &engine = cpuEngine();
        dnnl::stream stream(engine);
        const TeamSize team;
        memory weights = state_->weights;
        std::shared_ptr<std::byte> otherBuffer;
        if (ready.otherWeights) {
            otherBuffer = detail::allocateBuffer(ready.otherWeights->get_size());
            weights = memory(*ready.otherWeights, engine, otherBuffer.get());
            dnnl::reorder(state_->weights, weights).execute(stream, state_->weights, weights);
        }
        const memory::desc source({batch, g.in, height, width}, type, memory::format_tag::nhwc);
        const memory::desc destination({batch, g.out, outHeight, outWidth}, memory::data_type::f32,
                                       memory::format_tag::nhwc);
        std::unordered_map<int, memory> arguments{
            {DNNL_ARG_SRC, memory(source, engine, const_cast<void *>(input))},
            {DNNL_ARG_WEIGHTS, weights},
            {DNNL_ARG_DST, memory(destination, engine, output)}};
        if (bias)
            arguments.emplace(DNNL_ARG_BIAS, memory({{g.out}, memory::data_type::f32, memory::format_tag::x}, engine,
                                                    const_cast<float *>(bias)));
        ready.primitive.execute(stream, arguments);
        stream.wait();
    } catch (const dnnl::error &error) {
        throw Error(std::string("convolution: oneDNN failed: ") + error.what());
    }
}

const ConvolutionGeometry &PreparedConvolution::geometry() const { return state_->geometry; }

ConvolutionElement PreparedConvolution::element() const { return state_->element; }

std::int64_t PreparedConvolution::weightBytes() const
{
    return static_cast<std::int64_t>(state_->weightsDesc.get_size());
}

} // namespace vm::tensor::kernels

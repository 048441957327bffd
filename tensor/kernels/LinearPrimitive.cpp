#include "tensor/kernels/Primitives.h"

#include "tensor/Error.h"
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

dnnl::matmul::primitive_desc describe(PrimitiveElement element, std::int64_t rows, std::int64_t in,
                                      std::int64_t out, bool bias, const memory::desc *weights)
{
    const memory::desc source({rows, in}, dataType(element), memory::format_tag::ab);
    const memory::desc anyWeights({in, out}, dataType(element), memory::format_tag::any);
    const memory::desc destination({rows, out}, memory::data_type::f32, memory::format_tag::ab);
    const memory::desc &w = weights ? *weights : anyWeights;
    if (bias)
        return {
            {source, w, memory::desc({1, out}, memory::data_type::f32, memory::format_tag::ab), destination},
            cpuEngine()};
    return {{source, w, destination}, cpuEngine()};
}

} // namespace

struct PreparedLinear::State {
    PrimitiveElement element;
    std::int64_t in, out;
    memory::desc weightsDesc;
    std::shared_ptr<std::byte> weightsBuffer;
    memory weights;
    // Primitives by (rows, bias): a layer sees a few token counts.
    mutable PrimitivesBySize<std::tuple<std::int64_t, bool>, dnnl::matmul> primitives;
};

PreparedLinear::PreparedLinear(PrimitiveElement element, std::int64_t in, std::int64_t out,
                               const void *weights)
    : state_(std::make_unique<State>())
{
    if (!primitivesSupported(element))
        throw Error("linear: this processor has no native bfloat16 products");
    if (in < 1 || out < 1)
        throw Error("linear: invalid size");
    state_->element = element;
    state_->in = in;
    state_->out = out;
    try {
        // The layout is asked for at a typical token count; others that want another are handled in run().
        state_->weightsDesc = describe(element, 256, in, out, true, nullptr).weights_desc();
        // (out, in) row-major is the (in, out) matrix transposed: format "ba".
        const memory::desc given({in, out}, dataType(element), memory::format_tag::ba);
        state_->weights =
            reorderedCopy(state_->weightsDesc, memory(given, cpuEngine(), const_cast<void *>(weights)),
                          state_->weightsBuffer);
    } catch (const dnnl::error &error) {
        throw Error(std::string("linear: oneDNN could not prepare the weights: ") + error.what());
    }
}

PreparedLinear::~PreparedLinear() = default;

void PreparedLinear::run(std::int64_t rows, const void *input, const float *bias, float *output) const
{
    if (rows < 1)
        return;
    const std::int64_t in = state_->in, out = state_->out;
    try {
        const auto &ready = state_->primitives.at(
            std::make_tuple(rows, bias != nullptr), state_->weightsDesc, [&](const memory::desc *layout) {
                return describe(state_->element, rows, in, out, bias != nullptr, layout);
            });
        const dnnl::engine &engine = cpuEngine();
        dnnl::stream stream(engine);
        const OpenMpTeam team;
        std::shared_ptr<std::byte> otherBuffer;
        const memory weights =
            decltype(state_->primitives)::weightsFor(ready, state_->weights, stream, otherBuffer);
        std::unordered_map<int, memory> arguments{
            {DNNL_ARG_SRC, memory({{rows, in}, dataType(state_->element), memory::format_tag::ab}, engine,
                                  const_cast<void *>(input))},
            {DNNL_ARG_WEIGHTS, weights},
            {DNNL_ARG_DST,
             memory({{rows, out}, memory::data_type::f32, memory::format_tag::ab}, engine, output)}};
        if (bias)
            arguments.emplace(DNNL_ARG_BIAS,
                              memory({{1, out}, memory::data_type::f32, memory::format_tag::ab}, engine,
                                     const_cast<float *>(bias)));
        ready.primitive.execute(stream, arguments);
        stream.wait();
    } catch (const dnnl::error &error) {
        throw Error(std::string("linear: oneDNN failed: ") + error.what());
    }
}

std::int64_t PreparedLinear::inputs() const
{
    return state_->in;
}

std::int64_t PreparedLinear::outputs() const
{
    return state_->out;
}

std::int64_t PreparedLinear::weightBytes() const
{
    return static_cast<std::int64_t>(state_->weightsDesc.get_size());
}

} // namespace vm::tensor::kernels

/*
 * Multiplies rows of input by one fixed weight matrix, with an optional bias, through oneDNN's
 * matmul. Construction asks oneDNN which weight layout suits a typical slice and stores the
 * weights that way. A run then cuts its rows into slices over the thread pool, looks up a
 * primitive for each slice's size, and writes the products straight into that slice's part of the
 * output. The pool's threads share the stored weights and the primitive cache.
 */
#include "tensor/kernels/Primitives.h"

#include "tensor/Error.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Dnnl.h"

#include <algorithm>
#include <cstddef>

#include <string>
#include <tuple>

namespace vm::tensor::kernels {
namespace {

using dnnl::memory;

// Rows of a typical slice, at which the weights' layout is chosen.
constexpr std::int64_t kSliceRows = 256;

// Without weights the layout is left to oneDNN ("any"), which is how the constructor learns the
// preferred one; with weights their layout is fixed. Only source and weights use the element type:
// bias and destination are float32 even for bfloat16 products.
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
            ownScratchpad(),
            cpuEngine()};
    return {{source, w, destination}, ownScratchpad(), cpuEngine()};
}

} // namespace

struct PreparedLinear::State {
    PrimitiveElement element;
    std::int64_t in, out;
    // Mutable because run() is const yet looks primitives up here, from several pool threads at
    // once.
    LaidOutWeights weights;
    // Primitives by (rows, bias): a layer sees a few slice sizes.
    mutable PrimitivesBySize<std::tuple<std::int64_t, bool>, dnnl::matmul> primitives;
};

// Takes the weights to be stored in the same type the products are computed in.
PreparedLinear::PreparedLinear(PrimitiveElement element, std::int64_t in, std::int64_t out,
                               const void *weights)
    : PreparedLinear(element, in, out, weights,
                     element == PrimitiveElement::BFloat16 ? StoredElement::BFloat16 : StoredElement::Float32)
{
}

PreparedLinear::PreparedLinear(PrimitiveElement element, std::int64_t in, std::int64_t out,
                               const void *weights, StoredElement given, const PreparedWeights *reuse)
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
        // The layout is asked for at a typical slice of rows.
        const memory::desc layout = describe(element, kSliceRows, in, out, true, nullptr).weights_desc();
        // (out, in) row-major is the (in, out) matrix transposed: format "ba".
        state_->weights = laidOut(layout, {in, out}, memory::format_tag::ba, 1, weights, given, reuse);
    } catch (const dnnl::error &error) {
        throw Error(std::string("linear: oneDNN could not prepare the weights: ") + error.what());
    }
}

PreparedLinear::~PreparedLinear() = default;

void PreparedLinear::run(std::int64_t rows, const void *input, const float *bias, float *output) const
{
    // Zero rows would make sliceRows 0, and the slice count below divides by it.
    if (rows < 1)
        return;
    const std::int64_t in = state_->in, out = state_->out;
    const std::size_t inputRow = static_cast<std::size_t>(in) * elementSize(state_->element);
    const memory::data_type type = dataType(state_->element);
    const dnnl::engine &engine = cpuEngine();
    // Slices of rows over the pool; at most two sizes (the full slices and the last one).
    const std::int64_t pieces = std::max<std::int64_t>(1, std::min<std::int64_t>(threadCount(), rows / 16));
    // Rounding up can leave fewer slices than pieces, so the loop counts slices again from
    // sliceRows. With 20 threads and 321 rows, pieces is 20 and sliceRows 17, which makes 19
    // slices, the last of 15 rows; a twentieth would start at row 323, past the end. Under 16 rows
    // there is one slice.
    const std::int64_t sliceRows = (rows + pieces - 1) / pieces;
    try {
        parallelFor(0, (rows + sliceRows - 1) / sliceRows, 1, [&](std::int64_t begin, std::int64_t end) {
            singleThreadedLibrary();
            dnnl::stream stream(engine);
            for (std::int64_t slice = begin; slice < end; ++slice) {
                const std::int64_t first = slice * sliceRows, count = std::min(sliceRows, rows - first);
                // The key holds the actual row count, so a shorter last slice gets its own
                // primitive.
                const auto &ready = state_->primitives.at(
                    std::make_tuple(count, bias != nullptr), state_->weights.memory,
                    [&](const memory::desc *layout) {
                        return describe(state_->element, count, in, out, bias != nullptr, layout);
                    });
                // These memory objects wrap the caller's buffers without copying. oneDNN takes a
                // non-const pointer, hence the casts, though source and bias are only read. The
                // input offset is in bytes because the element size varies; the output offset
                // counts floats.
                std::unordered_map<int, memory> arguments{
                    {DNNL_ARG_SRC,
                     memory({{count, in}, type, memory::format_tag::ab}, engine,
                            const_cast<std::byte *>(static_cast<const std::byte *>(input) +
                                                    static_cast<std::size_t>(first) * inputRow))},
                    {DNNL_ARG_WEIGHTS, ready.weights},
                    {DNNL_ARG_DST, memory({{count, out}, memory::data_type::f32, memory::format_tag::ab},
                                          engine, output + first * out)}};
                if (bias)
                    arguments.emplace(DNNL_ARG_BIAS,
                                      memory({{1, out}, memory::data_type::f32, memory::format_tag::ab},
                                             engine, const_cast<float *>(bias)));
                // Threads working on equal slices can share one primitive, so scratch memory is
                // passed with each execution.
                addThreadScratchpad(ready.scratchpad, arguments);
                ready.primitive.execute(stream, arguments);
            }
            // Execution may be asynchronous, so the work must finish before the caller's buffers
            // are let go.
            stream.wait();
        });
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
    return state_->weights.bytes();
}

// Gives the weights in the form that the constructor's reuse parameter accepts.
PreparedWeights PreparedLinear::prepared() const
{
    return state_->weights.kept();
}

} // namespace vm::tensor::kernels

/*
 * Wraps the tensor operations in layers that hold parameters and prepares the weights of a whole
 * tree. A constructor fills its array members with placeholders and registers those members, so
 * arrays written later by update() are what operator() reads. Linear and Embedding build their
 * quantised replacements from the weights they hold at that moment, so quantising belongs after
 * loading. The tree functions at the end share one collector, whose order (convolutions, then
 * linear weights) fixes the order of the prepared copies.
 */
#include "tensor/nn/Layers.h"
#include "tensor/nn/MultiHeadAttention.h"

#include "tensor/Convolution.h"
#include "tensor/Linalg.h"
#include "tensor/Normalization.h"
#include "tensor/Ops.h"
#include "tensor/Sinusoidal.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Gemm.h"

#include <span>
#include <vector>

namespace vm::nn {

// The shape matters more than the value: update() compares each loaded array with the shape given
// here, so a constructor's dimensions decide which weights a layer accepts.
Array placeholder(const Shape &shape, double value, Dtype dtype)
{
    return tensor::broadcastTo(Array::scalar(value, dtype), shape);
}

Linear::Linear(std::int64_t inputDims, std::int64_t outputDims, bool withBias)
    : weight(placeholder({outputDims, inputDims})), bias(withBias ? placeholder({outputDims}) : Array())
{
    registerParameter("weight", weight);
    // Registered even when null: collect() skips invalid arrays, so a layer without bias neither
    // lists a "bias" key nor demands a value for it.
    registerParameter("bias", bias);
}

Array Linear::operator()(const Array &x) const
{
    return tensor::linear(x, weight, bias);
}

// The general path finishes the product and then adds it in a pass of its own. The call is
// virtual, so QuantizedLinear gets its skip connection from here too.
Array LinearLayer::addedTo(const Array &x, const Array &residual) const
{
    return residual + (*this)(x);
}

Array Linear::addedTo(const Array &x, const Array &residual) const
{
    // gemm below works on raw float pointers, so all it relies on is tested first: float32
    // operands, a 2-D weight whose columns match the last axis of x, at least one element, and a
    // bias with one value per output. Anything else takes the general path.
    const auto isFloat32 = [](const Array &a) { return a.valid() && a.dtype() == Dtype::Float32; };
    // Float32 weights marked for bfloat16 products take their prepared copy through linear.
    if (!isFloat32(x) || !isFloat32(weight) || tensor::asksHalfProducts(weight) || !isFloat32(residual) ||
        (bias.valid() && !isFloat32(bias)) || weight.ndim() != 2 || x.ndim() < 1 ||
        x.dim(-1) != weight.dim(1) || x.size() == 0 ||
        (bias.valid() && (bias.ndim() != 1 || bias.dim(0) != weight.dim(0))))
        return LinearLayer::addedTo(x, residual);
    // x of (2, 5, 8) with a weight of (16, 8) gives (2, 5, 16). A residual that would have to be
    // broadcast to that shape takes the general path, because the product is accumulated onto a
    // buffer of the full size.
    Shape shape = x.shape();
    shape.back() = weight.dim(0);
    if (residual.shape() != shape)
        return LinearLayer::addedTo(x, residual);

    // The accumulator must be a buffer of its own: residual + bias, or a copy of the residual.
    Array out = bias.valid() ? residual + bias : Array();
    // Accumulating into storage shared with the residual or the bias would change an input of the
    // caller, and gaps between rows would not match the row stride given to gemm. Without a bias
    // `out` is still null here, so the residual is copied.
    if (!out.valid() || out.storage() == residual.storage() || out.storage() == bias.storage() ||
        !out.isContiguous() || out.dtype() != Dtype::Float32 || out.shape() != shape) {
        out = Array::empty(shape, Dtype::Float32);
        tensor::copyInto(out, bias.valid() ? residual + bias : residual);
    }
    // These locals keep the buffers alive while gemm reads their raw pointers.
    const Array a = tensor::contiguous(x);
    const Array w = tensor::contiguous(weight);
    const std::int64_t in = weight.dim(1), outputs = weight.dim(0);
    // All leading axes of x are flattened into rows: (2, 5, 8) has 80 elements, hence 80 / 8 = 10
    // rows. The weight is stored as (out, in) and therefore transposed. The second 1.0f scales
    // what `out` already holds; with 0 the residual and bias would be lost.
    tensor::kernels::gemm(tensor::kernels::Transpose::No, tensor::kernels::Transpose::Yes, x.size() / in,
                          outputs, in, 1.0f, a.data<float>(), in, w.data<float>(), in, 1.0f,
                          out.mutableData<float>(), outputs);
    return out;
}

std::shared_ptr<Module> Linear::toQuantized(int groupSize, int bits) const
{
    // Null tells quantize() to leave this layer where it is.
    if (!tensor::canQuantize(inputDims(), groupSize, bits))
        return nullptr;
    return std::make_shared<QuantizedLinear>(*this, groupSize, bits);
}

// Only the weight matrix is quantised; the bias is carried over as it is. The input width is
// stored separately because the second axis of the packed weight counts packed words, not inputs.
QuantizedLinear::QuantizedLinear(const Linear &linear, int groupSize, int bits)
    : bias(linear.bias), inputs_(linear.inputDims()), groupSize_(groupSize), bits_(bits)
{
    tensor::QuantizedArray q = tensor::quantize(linear.weight, groupSize, bits);
    weight = q.packed;
    scales = q.scales;
    biases = q.biases;
    registerParameter("weight", weight);
    registerParameter("scales", scales);
    registerParameter("biases", biases);
    registerParameter("bias", bias);
}

Array QuantizedLinear::operator()(const Array &x) const
{
    return tensor::quantizedMatmul(x, {weight, scales, biases, groupSize_, bits_}, bias);
}

Embedding::Embedding(std::int64_t count, std::int64_t dims) : weight(placeholder({count, dims}))
{
    registerParameter("weight", weight);
}

Array Embedding::operator()(const Array &ids) const
{
    return tensor::take(weight, ids, 0);
}

std::shared_ptr<Module> Embedding::toQuantized(int groupSize, int bits) const
{
    if (!tensor::canQuantize(weight.shape()[1], groupSize, bits))
        return nullptr;
    return std::make_shared<QuantizedEmbedding>(*this, groupSize, bits);
}

QuantizedEmbedding::QuantizedEmbedding(const Embedding &embedding, int groupSize, int bits)
    : groupSize_(groupSize), bits_(bits)
{
    tensor::QuantizedArray q = tensor::quantize(embedding.weight, groupSize, bits);
    weight = q.packed;
    scales = q.scales;
    biases = q.biases;
    registerParameter("weight", weight);
    registerParameter("scales", scales);
    registerParameter("biases", biases);
}

Array QuantizedEmbedding::operator()(const Array &ids) const
{
    return tensor::quantizedTake({weight, scales, biases, groupSize_, bits_}, ids);
}

// Decodes the whole table at each call and keeps nothing, whereas operator() passes the packed
// form to the lookup with the ids.
Array QuantizedEmbedding::table() const
{
    return tensor::dequantize(weight, scales, biases, groupSize_, bits_);
}

Conv2d::Conv2d(std::int64_t inputChannels, std::int64_t outputChannels, int kernelSize, int stride_,
               int padding_, bool withBias)
    : weight(placeholder({outputChannels, kernelSize, kernelSize, inputChannels})),
      bias(withBias ? placeholder({outputChannels}) : Array()), stride(stride_), padding(padding_)
{
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

Array Conv2d::operator()(const Array &x) const
{
    return tensor::conv2d(x, weight, bias, stride, padding);
}

LayerNorm::LayerNorm(std::int64_t dims, float eps_, bool affine)
    : weight(affine ? placeholder({dims}, 1.0) : Array()), bias(affine ? placeholder({dims}) : Array()),
      eps(eps_)
{
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

Array LayerNorm::operator()(const Array &x) const
{
    return tensor::layerNorm(x, weight, bias, eps);
}

GroupNorm::GroupNorm(int groups_, std::int64_t dims, float eps_, bool affine)
    : weight(affine ? placeholder({dims}, 1.0) : Array()), bias(affine ? placeholder({dims}) : Array()),
      groups(groups_), eps(eps_)
{
    // The sign test comes first so that the remainder is never taken by zero. 320 channels in 32
    // groups pass with 10 each; 100 channels in 32 groups throw.
    if (groups_ <= 0 || dims % groups_ != 0)
        throw tensor::Error("GroupNorm: " + std::to_string(dims) + " channels do not split into " +
                            std::to_string(groups_) + " groups");
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

Array GroupNorm::operator()(const Array &x) const
{
    return tensor::groupNorm(x, groups, weight, bias, eps);
}

SinusoidalPositionalEncoding::SinusoidalPositionalEncoding(int dims_, float minFrequency_,
                                                           float maxFrequency_, float scale_,
                                                           bool cosineFirst_)
    : dims(dims_), minFrequency(minFrequency_), maxFrequency(maxFrequency_), scale(scale_),
      cosineFirst(cosineFirst_)
{
    tensor::sinusoidalFrequencies(dims, minFrequency, maxFrequency); // refuses impossible settings now
}

Array SinusoidalPositionalEncoding::operator()(const Array &t) const
{
    return tensor::sinusoidalEncoding(t, dims, minFrequency, maxFrequency, scale, cosineFirst);
}

// QuantizedLinear derives from LinearLayer and not from Linear, so a layer that is already
// quantised does not pass.
bool isLinearLayer(const std::string &, const Module &layer)
{
    return dynamic_cast<const Linear *>(&layer) != nullptr;
}

namespace {

// The convolutions and the linear weights of the tree; a joined attention layer's input
// projections are run as one product, so that one is what gets prepared.
void collectPreparable(const Module &module, std::vector<const Module *> &layers,
                       std::vector<Array> &linearWeights)
{
    if (dynamic_cast<const Conv2d *>(&module)) {
        layers.push_back(&module);
        return;
    }
    if (const auto *linear = dynamic_cast<const Linear *>(&module)) {
        linearWeights.push_back(linear->weight);
        return;
    }
    // The three projections are views into the joined matrix, so collecting them one by one would
    // prepare arrays the joined product does not use. Only the output projection is left to visit;
    // if it has been quantised it adds nothing.
    if (const auto *attention = dynamic_cast<const MultiHeadAttention *>(&module);
        attention && attention->inputProjectionsJoined()) {
        linearWeights.push_back(attention->joinedWeight());
        collectPreparable(*attention->outProjection, layers, linearWeights);
        return;
    }
    for (const auto &[key, child] : module.children())
        collectPreparable(*child, layers, linearWeights);
}

} // namespace

void markHalfProducts(const Module &module)
{
    std::vector<const Module *> layers;
    std::vector<Array> linearWeights;
    collectPreparable(module, layers, linearWeights);
    for (const Module *layer : layers)
        tensor::markHalfProducts(static_cast<const Conv2d *>(layer)->weight);
    for (const Array &weight : linearWeights)
        tensor::markHalfProducts(weight);
}

tensor::PreparedLayers prepareWeights(Module &module, const std::set<const Module *> &upsampling,
                                      const tensor::PreparedLayers *reuse)
{
    // Joining has to precede collecting: it replaces the projection weights, and the collector
    // asks inputProjectionsJoined() to choose between one joined matrix and three separate ones.
    joinInputProjections(module);
    std::vector<const Module *> layers;
    std::vector<Array> linearWeights;
    collectPreparable(module, layers, linearWeights);
    // Indices below `convolutions` are convolutions, the rest linear weights. With 3 convolutions
    // and 2 linear weights, index 3 maps to linearWeights[0]. Kept copies follow the same
    // numbering, so a change in the collecting order would pair them with the wrong layers.
    const auto convolutions = static_cast<std::int64_t>(layers.size());
    const std::size_t count = layers.size() + linearWeights.size();
    // Copies kept for another tree of layers are not offered at all.
    if (reuse && reuse->size() != count)
        reuse = nullptr;
    // Sized before the tasks start, so each one writes only its own elements and no lock is
    // needed.
    tensor::PreparedLayers made(count);
    // One layer per task: each reorder runs single-threaded, and layers are many.
    tensor::parallelFor(0, static_cast<std::int64_t>(count), 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            const auto at = static_cast<std::size_t>(i);
            // An empty span means there is nothing to reuse for this layer.
            const std::span<const tensor::PreparedWeights> kept =
                reuse ? std::span<const tensor::PreparedWeights>((*reuse)[at])
                      : std::span<const tensor::PreparedWeights>();
            if (i >= convolutions) {
                made[at] = tensor::prepareLinearWeights(linearWeights[at - layers.size()], kept);
                continue;
            }
            const auto *conv = static_cast<const Conv2d *>(layers[at]);
            // Upsampled convolutions are recognised by address, so the set must point at the very
            // modules of this tree.
            made[at] =
                upsampling.contains(conv)
                    ? tensor::prepareConv2dUpsampledWeights(conv->weight, conv->stride, conv->padding, kept)
                    : tensor::prepareConv2dWeights(conv->weight, conv->stride, conv->padding, kept);
        }
    });
    return made;
}

} // namespace vm::nn

/*
 * Runs attention through three input projections, the attention operation and an output projection
 * that can add a residual. Where the input projections are compatible Linear layers, their weights
 * can be stacked into one matrix of which each layer then holds a view, so that self-attention
 * needs one product instead of three. Whether that still holds is worked out afresh from the views
 * at each use, so a weight replaced by update() or a projection replaced by quantize() brings back
 * the separate products.
 */
#include "tensor/nn/MultiHeadAttention.h"

#include "tensor/Attention.h"
#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/ThreadPool.h"

#include <atomic>
#include <cmath>
#include <vector>

namespace vm::nn {

MultiHeadAttention::MultiHeadAttention(std::int64_t dims, int heads_, const MultiHeadAttentionOptions &o)
    : heads(heads_)
{
    if (heads <= 0 || dims % heads != 0)
        throw tensor::Error("MultiHeadAttention: " + std::to_string(dims) + " features do not split into " +
                            std::to_string(heads) + " heads");
    // Zero means "not given". The value input follows the key input rather than `dims`: with dims
    // 512 and keyInputDims 768, values are also expected 768 wide.
    const std::int64_t queryIn = o.queryInputDims ? o.queryInputDims : dims;
    const std::int64_t keyIn = o.keyInputDims ? o.keyInputDims : dims;
    const std::int64_t valueIn = o.valueInputDims ? o.valueInputDims : keyIn;
    const std::int64_t valueDims = o.valueDims ? o.valueDims : dims;
    const std::int64_t outputDims = o.outputDims ? o.outputDims : dims;
    // The value width may differ from `dims`, so it needs its own check that the heads divide it.
    if (valueDims % heads != 0)
        throw tensor::Error("MultiHeadAttention: value width " + std::to_string(valueDims) +
                            " does not split into " + std::to_string(heads) + " heads");
    queryProjection = std::make_shared<Linear>(queryIn, dims, o.queryBias);
    keyProjection = std::make_shared<Linear>(keyIn, dims, o.keyBias);
    valueProjection = std::make_shared<Linear>(valueIn, valueDims, o.valueBias);
    outProjection = std::make_shared<Linear>(valueDims, outputDims, o.outputBias);
    registerChild("query_proj", queryProjection);
    registerChild("key_proj", keyProjection);
    registerChild("value_proj", valueProjection);
    registerChild("out_proj", outProjection);
    joinable = o.joinableInputProjections;
}

namespace {

// Compares identity, not contents: equal numbers in separate buffers count as different, which
// only costs the shortcut for self-attention.
bool sameView(const Array &a, const Array &b)
{
    return a.storage() == b.storage() && a.offset() == b.offset() && a.dtype() == b.dtype() &&
           a.shape() == b.shape() && a.strides() == b.strides();
}

// Whether `part` is rows [first, first + part rows) of the contiguous matrix `whole`, as a view.
bool isRowsOf(const Array &part, const Array &whole, std::int64_t first)
{
    if (!part.valid() || part.storage() != whole.storage() || part.dtype() != whole.dtype() ||
        part.ndim() != whole.ndim() || !part.isContiguous())
        return false;
    // A row is one element in a bias and dim(1) elements in a weight. With 8 columns, a part that
    // starts at row 16 must lie 16 · 8 = 128 elements after the start of `whole`.
    const std::int64_t rowSize = whole.ndim() == 2 ? whole.dim(1) : 1;
    return part.offset() == whole.offset() + first * rowSize &&
           (whole.ndim() == 1 || part.dim(1) == whole.dim(1));
}

} // namespace

bool MultiHeadAttention::joinInputProjections()
{
    auto *q = dynamic_cast<Linear *>(queryProjection.get());
    auto *k = dynamic_cast<Linear *>(keyProjection.get());
    auto *v = dynamic_cast<Linear *>(valueProjection.get());
    if (!q || !k || !v)
        return false;
    // A second call returns here, without stacking the matrices again.
    if (inputProjectionsJoined())
        return true;
    // Stacking needs one element type and one input width, and either all three biases or none.
    // Output widths may differ, since they only set how many rows each layer contributes.
    const Dtype type = q->weight.dtype();
    if (k->weight.dtype() != type || v->weight.dtype() != type || k->inputDims() != q->inputDims() ||
        v->inputDims() != q->inputDims() || k->hasBias() != q->hasBias() || v->hasBias() != q->hasBias())
        return false;
    if (q->hasBias() && (k->bias.dtype() != q->bias.dtype() || v->bias.dtype() != q->bias.dtype()))
        return false;

    // The stacked matrix is a new array, so the mark is read from the query weight beforehand and
    // put on the result. Weights already stored as bfloat16 are not marked.
    const bool marked = tensor::asksHalfProducts(q->weight) && type != Dtype::BFloat16;
    const Array weight = tensor::concatenate({q->weight, k->weight, v->weight}, 0);
    if (marked)
        tensor::markHalfProducts(weight);
    const Array bias = q->hasBias() ? tensor::concatenate({q->bias, k->bias, v->bias}, 0) : Array();
    // Row limits of the three parts. Outputs of 512, 512 and 256 give 512, 1024 and 1280, so the
    // value projection owns rows 1024 to 1279.
    const std::int64_t ends[] = {q->outputDims(), q->outputDims() + k->outputDims(),
                                 q->outputDims() + k->outputDims() + v->outputDims()};
    std::int64_t begin = 0;
    int i = 0;
    for (Linear *linear : {q, k, v}) {
        // The members registered as parameters now hold views of unchanged shape, so keys and
        // shapes seen from outside stay the same while the rows are stored once, in the joined
        // matrix.
        linear->weight = tensor::sliceAxis(weight, 0, begin, ends[i]);
        if (bias.valid())
            linear->bias = tensor::sliceAxis(bias, 0, begin, ends[i]);
        begin = ends[i++];
    }
    joinedWeight_ = weight;
    joinedBias_ = bias;
    return true;
}

// Checks the present layers instead of trusting a flag, because a projection may have been
// quantised or given another weight since the join. Using the joined matrix then would compute
// with outdated numbers.
bool MultiHeadAttention::inputProjectionsJoined() const
{
    if (!joinedWeight_.valid())
        return false;
    const auto *q = dynamic_cast<const Linear *>(queryProjection.get());
    const auto *k = dynamic_cast<const Linear *>(keyProjection.get());
    const auto *v = dynamic_cast<const Linear *>(valueProjection.get());
    if (!q || !k || !v)
        return false;
    const std::int64_t kRow = q->outputDims(), vRow = kRow + k->outputDims();
    if (vRow + v->outputDims() != joinedWeight_.dim(0) || !isRowsOf(q->weight, joinedWeight_, 0) ||
        !isRowsOf(k->weight, joinedWeight_, kRow) || !isRowsOf(v->weight, joinedWeight_, vRow))
        return false;
    // Joined without biases, the layers must still have none; otherwise the single product would
    // leave one out.
    if (!joinedBias_.valid())
        return !q->hasBias() && !k->hasBias() && !v->hasBias();
    return isRowsOf(q->bias, joinedBias_, 0) && isRowsOf(k->bias, joinedBias_, kRow) &&
           isRowsOf(v->bias, joinedBias_, vRow);
}

namespace {

void collectJoinable(Module &module, std::vector<MultiHeadAttention *> &found)
{
    if (auto *attention = dynamic_cast<MultiHeadAttention *>(&module); attention && attention->joinable)
        found.push_back(attention);
    for (const auto &[key, child] : module.children())
        collectJoinable(*child, found);
}

} // namespace

// Returns how many layers are joined afterwards, including those that were joined before the call.
int joinInputProjections(Module &module)
{
    // Each join copies its three weight matrices into a new one: the layers go to the threads.
    std::vector<MultiHeadAttention *> attentions;
    // The tree is walked to the end before any task starts, so the threads only work through a
    // finished list.
    collectJoinable(module, attentions);
    // Tasks may increment at the same time, hence the atomic. Relaxed order is enough, as only the
    // total counts and it is read after the loop.
    std::atomic<int> joined{0};
    tensor::parallelFor(0, static_cast<std::int64_t>(attentions.size()), 1,
                        [&](std::int64_t begin, std::int64_t end) {
                            for (std::int64_t i = begin; i < end; ++i)
                                if (attentions[static_cast<std::size_t>(i)]->joinInputProjections())
                                    joined.fetch_add(1, std::memory_order_relaxed);
                        });
    return joined.load();
}

Array MultiHeadAttention::operator()(const Array &queries, const Array &keys, const Array &values,
                                     const Array &mask, const Array &residual) const
{
    Array q, k, v;
    // All three inputs must be the same view. Cross-attention, with keys from elsewhere, needs
    // separate products even when the weights are joined.
    if (sameView(queries, keys) && sameView(keys, values) && inputProjectionsJoined()) {
        // Self-attention: one product for the three projections, then views of its columns.
        const Array all = tensor::linear(queries, joinedWeight_, joinedBias_);
        const int last = all.ndim() - 1;
        // Rows of the joined weight become columns of the product: with outputs of 512, 512 and
        // 256, q takes columns 0 to 511, k 512 to 1023 and v the last 256.
        const std::int64_t kColumn = queryProjection->outputDims();
        const std::int64_t vColumn = kColumn + keyProjection->outputDims();
        q = tensor::sliceAxis(all, last, 0, kColumn);
        k = tensor::sliceAxis(all, last, kColumn, vColumn);
        v = tensor::sliceAxis(all, last, vColumn, all.dim(last));
    } else {
        q = (*queryProjection)(queries);
        k = (*keyProjection)(keys);
        v = (*valueProjection)(values);
    }
    // One over the root of the width per head: 512 features in 8 heads give 64 each and a scale of
    // 1/8. The constructor's check makes the division exact.
    const float scale = 1.0f / std::sqrt(static_cast<float>(q.shape().back() / heads));
    // A layer whose weights were loaded for half-precision products computes its attention the
    // same way: bfloat16 operands are what asks the attention for it.
    const auto *linear = dynamic_cast<const Linear *>(queryProjection.get());
    // Only weights stored as bfloat16 lead here. Float32 weights that are merely marked do not,
    // nor does a quantised query projection, for which the cast yields null.
    if (linear && linear->weight.dtype() == tensor::Dtype::BFloat16 &&
        tensor::halfCompute() != tensor::HalfCompute::Float32) {
        q = tensor::astype(q, tensor::Dtype::BFloat16);
        k = tensor::astype(k, tensor::Dtype::BFloat16);
        v = tensor::astype(v, tensor::Dtype::BFloat16);
    }
    const Array attended = tensor::scaledDotProductAttention(q, k, v, heads, scale, mask);
    // Handing the residual to the output projection lets a float32 Linear accumulate its product
    // onto it instead of adding in a further pass.
    return residual.valid() ? outProjection->addedTo(attended, residual) : (*outProjection)(attended);
}

} // namespace vm::nn

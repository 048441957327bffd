/*
 * Turns a weight tensor stored under its repository name into zero, one or two pairs of module
 * parameter path and array. The work has two stages: a planner renames the key through its
 * network's ordered rule table and, where the network needs it, uses the key and shape to choose a
 * split, a squeeze or a channels-last layout; the plan is then carried out on the array. The
 * second stage either converts to a requested element type, copying at most once, or hands back
 * views in the stored type. Both ways run through one shared routine, so they agree on names and
 * shapes. The only lasting state is the rule tables, built on first use and constant afterwards.
 */
#include "diffusion/nebulith/WeightRemapping.h"

#include "tensor/Ops.h"

#include <algorithm>

namespace vm::nebulith {

namespace {

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// Predicts the rank a squeeze will leave, so that planning needs no array: {640, 320, 1, 1} counts
// 2, while {320, 4, 3, 3} counts 4.
std::size_t rankWithoutUnitAxes(std::span<const std::int64_t> shape)
{
    return static_cast<std::size_t>(std::count_if(shape.begin(), shape.end(), [](auto n) { return n != 1; }));
}

// The reshaping shared by the UNet and the autoencoder: whatever is still a 4-axis
// convolution weight after the squeezes is laid out channels-last.
void finishConvolutionLayout(WeightPlan &plan, std::span<const std::int64_t> shape)
{
    // Reads plan.squeeze, so a planner must settle that flag before calling this. A {640, 320, 1,
    // 1} weight marked for squeezing has rank 2 here and is not transposed.
    const std::size_t rank = plan.squeeze ? rankWithoutUnitAxes(shape) : shape.size();
    plan.channelsLast = rank == 4;
}

// Float32 elements as they are, 16-bit ones widened into `buffer`.
const float *asFloat(const std::byte *in, tensor::Dtype dtype, float *buffer, std::int64_t count)
{
    // The 16-bit pointer is dereferenced only in the two 16-bit branches. For float32 the result
    // points into the input and the buffer stays untouched, so callers must read through the
    // returned pointer and not through the buffer.
    const auto *bits = reinterpret_cast<const std::uint16_t *>(in);
    if (dtype == tensor::Dtype::Float16)
        tensor::halfToFloat(bits, buffer, count);
    else if (dtype == tensor::Dtype::BFloat16)
        tensor::bfloat16ToFloat(bits, buffer, count);
    else
        return reinterpret_cast<const float *>(in);
    return buffer;
}

// [in][taps] → [taps][in]: rows written in order, the few taps read across a slab held in cache.
void transposeSlab(const float *__restrict read, float *__restrict write, std::int64_t inputs,
                   std::int64_t taps)
{
    // With 2 inputs and 3 taps, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2: the element of input
    // i and tap t moves from i * 3 + t to t * 2 + i. The two ranges must not overlap, as
    // __restrict promises the compiler.
    for (std::int64_t t = 0; t < taps; ++t) {
        float *__restrict row = write + t * inputs;
        const float *__restrict column = read + t;
        for (std::int64_t i = 0; i < inputs; ++i)
            row[i] = column[i * taps];
    }
}

// (out, in, kh, kw) → (out, kh, kw, in) in `dtype`, one output channel at a time through float32
// held in cache: the conversions stay the bulk, vectorised ones (the same roundings as converting
// first and reordering after), and each element is written once.
tensor::Array channelsLastCopy(const tensor::Array &weight, tensor::Dtype dtype)
{
    // The two kernel axes can be treated as one because they stay adjacent and in the same order
    // on both sides. A {320, 4, 3, 3} weight has 9 taps and slabs of 36 elements. Slabs are found
    // by plain offsets into raw memory, so the weight must be contiguous.
    const std::int64_t outputs = weight.dim(0), inputs = weight.dim(1), taps = weight.dim(2) * weight.dim(3);
    tensor::Array out = tensor::Array::empty({outputs, weight.dim(2), weight.dim(3), inputs}, dtype);
    const std::int64_t slab = inputs * taps;
    std::vector<float> widened(static_cast<std::size_t>(slab)), moved(static_cast<std::size_t>(slab));
    const auto *source = static_cast<const std::byte *>(weight.rawData());
    auto *target = static_cast<std::byte *>(out.rawMutableData());
    const std::size_t sourceItem = weight.itemSize(), targetItem = out.itemSize();
    for (std::int64_t o = 0; o < outputs; ++o) {
        const float *read = asFloat(source + static_cast<std::size_t>(o * slab) * sourceItem, weight.dtype(),
                                    widened.data(), slab);
        // A slab starts at the same element index in source and target, but the byte offsets
        // differ when the item sizes do, as when float16 is widened to float32.
        std::byte *slabTarget = target + static_cast<std::size_t>(o * slab) * targetItem;
        // A float32 target receives the transposed values directly. A 16-bit target gets them in
        // `moved` first and is packed from there by one of the branches below, neither of which
        // runs for float32.
        float *write = dtype == tensor::Dtype::Float32 ? reinterpret_cast<float *>(slabTarget) : moved.data();
        transposeSlab(read, write, inputs, taps);
        auto *bits = reinterpret_cast<std::uint16_t *>(slabTarget);
        if (dtype == tensor::Dtype::Float16)
            tensor::floatToHalf(moved.data(), bits, slab);
        else if (dtype == tensor::Dtype::BFloat16)
            tensor::floatToBFloat16(moved.data(), bits, slab);
    }
    return out;
}

} // namespace

RenameRule RenameRule::replace(std::string from, std::string to)
{
    return {Kind::replace, std::move(from), std::move(to)};
}

RenameRule RenameRule::dropPrefix(std::string prefix)
{
    return {Kind::dropPrefix, std::move(prefix), {}};
}

std::optional<std::string> RenameRule::apply(std::string_view key) const
{
    switch (kind) {
    case Kind::replace:
        // Searching for an empty text succeeds on any key, so an empty `from` is turned away here
        // and counts as a rule that does not apply.
        if (from.empty() || !contains(key, from))
            return std::nullopt;
        return replaceAll(key, from, to);
    case Kind::dropPrefix:
        if (!key.starts_with(from))
            return std::nullopt;
        return std::string(key.substr(from.size()));
    }
    return std::nullopt;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to)
{
    // An empty `from` would be found at the same position forever and the loop below would never
    // end.
    if (from.empty())
        return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    for (;;) {
        const std::size_t found = text.find(from, position);
        if (found == std::string_view::npos)
            break;
        result.append(text.substr(position, found - position));
        result.append(to);
        // The search resumes behind the match in the source text, so inserted text is never
        // searched again and a `to` that contains `from` still terminates. Matches do not overlap:
        // replacing "aa" by "b" in "aaa" gives "ba".
        position = found + from.size();
    }
    result.append(text.substr(position));
    return result;
}

std::string applyRenameRules(std::string key, std::span<const RenameRule> rules)
{
    for (const RenameRule &rule : rules) {
        // The renamed key is a string of its own, so moving it over the key that the rule has just
        // read is fine.
        if (auto renamed = rule.apply(key))
            key = std::move(*renamed);
    }
    return key;
}

const std::vector<RenameRule> &unetRenameRules()
{
    // The middle block's two resnets and its attention become one list, with the attention at
    // index 1 between them. For example,
    // "mid_block.attentions.0.transformer_blocks.0.attn1.to_q.weight" becomes
    // "mid_blocks.1.transformer_blocks.0.attn1.query_proj.weight".
    static const std::vector<RenameRule> rules{
        RenameRule::replace("downsamplers.0.conv", "downsample"),
        RenameRule::replace("upsamplers.0.conv", "upsample"),
        RenameRule::replace("mid_block.resnets.0", "mid_blocks.0"),
        RenameRule::replace("mid_block.attentions.0", "mid_blocks.1"),
        RenameRule::replace("mid_block.resnets.1", "mid_blocks.2"),
        RenameRule::replace("to_k", "key_proj"),
        RenameRule::replace("to_out.0", "out_proj"),
        RenameRule::replace("to_q", "query_proj"),
        RenameRule::replace("to_v", "value_proj"),
        RenameRule::replace("ff.net.2", "linear3"),
    };
    return rules;
}

const std::vector<RenameRule> &textEncoderRenameRules()
{
    // Order matters for the prefixes: "embeddings." and "encoder." only stand at the start of a
    // key once "text_model." is gone. So "text_model.encoder.layers.0.self_attn.q_proj.weight"
    // ends as "layers.0.attention.query_proj.weight".
    static const std::vector<RenameRule> rules{
        RenameRule::dropPrefix("text_model."),
        RenameRule::dropPrefix("embeddings."),
        RenameRule::dropPrefix("encoder."),
        RenameRule::replace("self_attn.", "attention."),
        RenameRule::replace("q_proj.", "query_proj."),
        RenameRule::replace("k_proj.", "key_proj."),
        RenameRule::replace("v_proj.", "value_proj."),
        RenameRule::replace("mlp.fc1", "linear1"),
        RenameRule::replace("mlp.fc2", "linear2"),
    };
    return rules;
}

const std::vector<RenameRule> &autoencoderRenameRules()
{
    // The last four rules match text that the "mid_block.attentions.0" rule produces, so they must
    // stay after it. They bring attention keys spelled "query" to the same path as those spelled
    // "to_q". Their trailing dot keeps them off names already ending in "_proj", which would
    // otherwise gain a second suffix.
    static const std::vector<RenameRule> rules{
        RenameRule::replace("downsamplers.0.conv", "downsample"),
        RenameRule::replace("upsamplers.0.conv", "upsample"),
        RenameRule::replace("to_k", "key_proj"),
        RenameRule::replace("to_out.0", "out_proj"),
        RenameRule::replace("to_q", "query_proj"),
        RenameRule::replace("to_v", "value_proj"),
        RenameRule::replace("mid_block.resnets.0", "mid_blocks.0"),
        RenameRule::replace("mid_block.attentions.0", "mid_blocks.1"),
        RenameRule::replace("mid_block.resnets.1", "mid_blocks.2"),
        RenameRule::replace("mid_blocks.1.key.", "mid_blocks.1.key_proj."),
        RenameRule::replace("mid_blocks.1.query.", "mid_blocks.1.query_proj."),
        RenameRule::replace("mid_blocks.1.value.", "mid_blocks.1.value_proj."),
        RenameRule::replace("mid_blocks.1.proj_attn.", "mid_blocks.1.out_proj."),
    };
    return rules;
}

WeightPlan planUNetWeight(std::string_view key, std::span<const std::int64_t> shape)
{
    WeightPlan plan;
    const std::string renamed = applyRenameRules(std::string(key), unetRenameRules());

    // The feed-forward input projection holds both halves of the gated activation.
    if (contains(renamed, "ff.net.0")) {
        // A {2560, 320} weight feeds linear1 with rows 0 to 1279 and linear2 with the rest; the
        // order of the paths decides which half goes where. A bias under the same name is split
        // the same way.
        plan.splitInHalves = true;
        plan.paths = {replaceAll(renamed, "ff.net.0.proj", "linear1"),
                      replaceAll(renamed, "ff.net.0.proj", "linear2")};
        return plan;
    }

    if (contains(renamed, "conv_shortcut.weight"))
        plan.squeeze = true;
    // The rank tells how the projection was stored: a {320, 320, 1, 1} convolution is squeezed to
    // a matrix, while a {320, 320} linear weight already has the wanted shape and is left alone.
    const std::size_t rank = plan.squeeze ? rankWithoutUnitAxes(shape) : shape.size();
    if (rank == 4 && (contains(renamed, "proj_in") || contains(renamed, "proj_out")))
        plan.squeeze = true;
    finishConvolutionLayout(plan, shape);
    plan.paths = {renamed};
    return plan;
}

WeightPlan planTextEncoderWeight(std::string_view key, std::span<const std::int64_t>)
{
    WeightPlan plan;
    std::string renamed = applyRenameRules(std::string(key), textEncoderRenameRules());
    // The module computes positions itself and has no parameter of that name.
    if (renamed != "position_ids")
        plan.paths = {std::move(renamed)};
    return plan;
}

WeightPlan planAutoencoderWeight(std::string_view key, std::span<const std::int64_t> shape)
{
    WeightPlan plan;
    std::string renamed = applyRenameRules(std::string(key), autoencoderRenameRules());
    // This also catches "post_quant_conv", which becomes "post_quant_proj". The bias gets the
    // squeeze flag too, which changes nothing for a one-axis shape longer than 1.
    if (contains(renamed, "quant_conv")) {
        renamed = replaceAll(renamed, "quant_conv", "quant_proj");
        plan.squeeze = true;
    }
    if (contains(renamed, "conv_shortcut.weight"))
        plan.squeeze = true;
    finishConvolutionLayout(plan, shape);
    plan.paths = {std::move(renamed)};
    return plan;
}

std::vector<WeightShape> plannedShapes(const WeightPlan &plan, std::span<const std::int64_t> shape)
{
    // Follows on shapes alone the same steps that planned() performs on arrays, so a change to
    // either must be made in both. Under a channels-last plan {320, 4, 3, 3} gives {320, 3, 3, 4}.
    WeightShape result(shape.begin(), shape.end());
    if (plan.splitInHalves) {
        if (result.empty() || result[0] % 2 != 0)
            throw tensor::Error("a weight split in halves needs an even first axis, not " +
                                tensor::shapeString(WeightShape(shape.begin(), shape.end())));
        result[0] /= 2;
        return std::vector<WeightShape>(plan.paths.size(), result);
    }
    if (plan.squeeze)
        std::erase(result, 1);
    if (plan.channelsLast && result.size() == 4)
        result = {result[0], result[2], result[3], result[1]};
    return std::vector<WeightShape>(plan.paths.size(), result);
}

std::vector<WeightPair> applyWeightPlan(const WeightPlan &plan, const tensor::Array &value)
{
    return applyWeightPlan(plan, value, value.dtype());
}

namespace {

std::vector<WeightPair> planned(const WeightPlan &plan, const tensor::Array &value, tensor::Dtype dtype,
                                bool views)
{
    // One pass over each element at most: converted and made contiguous in the same copy.
    const auto finish = [dtype, views](const tensor::Array &array) {
        // An array already in the target type passes through uncopied if it is contiguous, or in
        // any layout when views are wanted. Everything else is converted and packed by the single
        // copy below.
        if (array.dtype() == dtype && (views || array.isContiguous()))
            return array;
        tensor::Array out = tensor::Array::empty(array.shape(), dtype);
        tensor::copyInto(out, array);
        return out;
    };
    std::vector<WeightPair> pairs;
    if (plan.paths.empty())
        return pairs;
    if (plan.splitInHalves) {
        // The rank is tested first because a scalar has no axis 0 to ask about.
        if (value.ndim() == 0 || value.dim(0) % 2 != 0)
            throw tensor::Error("a weight split in halves needs an even first axis, not " +
                                tensor::shapeString(value.shape()));
        std::vector<tensor::Array> halves = tensor::split(value, 2, 0);
        for (std::size_t i = 0; i < plan.paths.size() && i < halves.size(); ++i)
            pairs.emplace_back(plan.paths[i], finish(halves[i]));
        return pairs;
    }
    tensor::Array result = value;
    if (plan.squeeze)
        result = tensor::squeeze(result);
    // The convolutions read channels-last weights without a strided copy each time.
    if (plan.channelsLast && result.ndim() == 4) {
        // The direct copy walks raw memory and goes through float32, hence the demand for a
        // contiguous source and floating types on both sides. Otherwise the transpose only
        // reorders the axes, and finish() makes the packed copy unless views are wanted.
        if (!views && result.isContiguous() && tensor::isFloating(result.dtype()) &&
            tensor::isFloating(dtype))
            result = channelsLastCopy(result, dtype);
        else
            result = tensor::transpose(result, {0, 2, 3, 1});
    }
    pairs.emplace_back(plan.paths.front(), finish(result));
    return pairs;
}

} // namespace

std::vector<WeightPair> applyWeightPlan(const WeightPlan &plan, const tensor::Array &value,
                                        tensor::Dtype dtype)
{
    return planned(plan, value, dtype, false);
}

std::vector<WeightPair> viewWeightPlan(const WeightPlan &plan, const tensor::Array &value)
{
    // Passing the value's own type together with the views flag makes finish() return each array
    // as it is, so no element is copied.
    return planned(plan, value, value.dtype(), true);
}

std::vector<WeightPair> mapUNetWeights(std::string_view key, const tensor::Array &value)
{
    return mapUNetWeights(key, value, value.dtype());
}

std::vector<WeightPair> mapTextEncoderWeights(std::string_view key, const tensor::Array &value)
{
    return mapTextEncoderWeights(key, value, value.dtype());
}

std::vector<WeightPair> mapAutoencoderWeights(std::string_view key, const tensor::Array &value)
{
    return mapAutoencoderWeights(key, value, value.dtype());
}

std::vector<WeightPair> mapUNetWeights(std::string_view key, const tensor::Array &value, tensor::Dtype dtype)
{
    // The plan is made from the stored shape, before any conversion, so the choice of `dtype`
    // cannot affect names or layout.
    return applyWeightPlan(planUNetWeight(key, value.shape()), value, dtype);
}

std::vector<WeightPair> mapUNetWeightsAsStored(std::string_view key, const tensor::Array &value)
{
    // Uses the same plan as mapUNetWeights, so paths and shapes match; a convolution weight,
    // however, generally comes back non-contiguous, as a transposed view.
    return viewWeightPlan(planUNetWeight(key, value.shape()), value);
}

std::vector<WeightPair> mapTextEncoderWeightsAsStored(std::string_view key, const tensor::Array &value)
{
    return viewWeightPlan(planTextEncoderWeight(key, value.shape()), value);
}

std::vector<WeightPair> mapTextEncoderWeights(std::string_view key, const tensor::Array &value,
                                              tensor::Dtype dtype)
{
    return applyWeightPlan(planTextEncoderWeight(key, value.shape()), value, dtype);
}

std::vector<WeightPair> mapAutoencoderWeights(std::string_view key, const tensor::Array &value,
                                              tensor::Dtype dtype)
{
    return applyWeightPlan(planAutoencoderWeight(key, value.shape()), value, dtype);
}

} // namespace vm::nebulith

#pragma once

#include "tensor/Array.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::nebulith {

// One rule that renames a weight from the repository's naming towards the module's
// parameter paths. A rule that does not apply leaves the key as it was.
struct RenameRule {
    enum class Kind { replace, dropPrefix };

    Kind kind = Kind::replace;
    std::string from; // text to replace, or the prefix to drop
    std::string to;   // replacement; unused when dropping a prefix

    static RenameRule replace(std::string from, std::string to);
    static RenameRule dropPrefix(std::string prefix);

    // The renamed key, or nothing when the rule does not apply to it.
    std::optional<std::string> apply(std::string_view key) const;

    bool operator==(const RenameRule &) const = default;
};

// Every occurrence of `from` in `text` replaced by `to`, scanning left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// Applies the rules in order, each to the result of the previous one.
std::string applyRenameRules(std::string key, std::span<const RenameRule> rules);

const std::vector<RenameRule> &unetRenameRules();
const std::vector<RenameRule> &textEncoderRenameRules();
const std::vector<RenameRule> &autoencoderRenameRules();

using WeightShape = std::vector<std::int64_t>;

// What becomes of one repository tensor: the parameter paths it feeds and how its
// array is reshaped on the way. Kept apart from the arrays so that the naming can be
// checked on keys and shapes alone.
struct WeightPlan {
    // Zero paths: the tensor is dropped. Two paths: axis 0 is split into two equal
    // halves, the first half going to the first path.
    std::vector<std::string> paths;
    bool splitInHalves = false;
    // Remove every axis of length 1 (1×1 convolutions become matrices).
    bool squeeze = false;
    // (out, in, kh, kw) → (out, kh, kw, in), made contiguous.
    bool channelsLast = false;

    bool operator==(const WeightPlan &) const = default;
};

WeightPlan planUNetWeight(std::string_view key, std::span<const std::int64_t> shape);
WeightPlan planTextEncoderWeight(std::string_view key, std::span<const std::int64_t> shape);
WeightPlan planAutoencoderWeight(std::string_view key, std::span<const std::int64_t> shape);

// The shapes of the arrays a plan produces from an array of `shape`, one per path.
// Throws tensor::Error when a split meets an odd or missing first axis.
std::vector<WeightShape> plannedShapes(const WeightPlan &plan, std::span<const std::int64_t> shape);

// A module parameter path and its value.
using WeightPair = std::pair<std::string, tensor::Array>;

// The arrays a plan makes of `value`, one per path, in `dtype` (by default value's). Each is
// made with at most one copy, converted and reordered together: split halves and squeezed
// weights already in `dtype` are views of `value`, a transposed convolution weight is copied
// into a contiguous channels-last array. Throws tensor::Error when a split meets an odd or
// missing first axis.
std::vector<WeightPair> applyWeightPlan(const WeightPlan &plan, const tensor::Array &value);
std::vector<WeightPair> applyWeightPlan(const WeightPlan &plan, const tensor::Array &value,
                                        tensor::Dtype dtype);

// The arrays a plan makes of `value` where it lies, in its type and without a copy: a transposed
// convolution weight is a channels-last view. For weights that the layers only read through a
// prepared copy of their own (tensor::markHalfProducts), which is then the only copy made.
std::vector<WeightPair> viewWeightPlan(const WeightPlan &plan, const tensor::Array &value);

// One repository tensor in, zero, one or two module parameters out, in value's type or `dtype`.
std::vector<WeightPair> mapUNetWeights(std::string_view key, const tensor::Array &value);
std::vector<WeightPair> mapTextEncoderWeights(std::string_view key, const tensor::Array &value);
std::vector<WeightPair> mapAutoencoderWeights(std::string_view key, const tensor::Array &value);
std::vector<WeightPair> mapUNetWeights(std::string_view key, const tensor::Array &value, tensor::Dtype dtype);
std::vector<WeightPair> mapTextEncoderWeights(std::string_view key, const tensor::Array &value,
                                              tensor::Dtype dtype);
std::vector<WeightPair> mapAutoencoderWeights(std::string_view key, const tensor::Array &value,
                                              tensor::Dtype dtype);
// The UNet's and the text encoders' parameters as views of the repository tensor (viewWeightPlan).
std::vector<WeightPair> mapUNetWeightsAsStored(std::string_view key, const tensor::Array &value);
std::vector<WeightPair> mapTextEncoderWeightsAsStored(std::string_view key, const tensor::Array &value);

} // namespace vm::nebulith

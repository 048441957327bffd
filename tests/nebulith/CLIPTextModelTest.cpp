/*
 * Checks the CLIP text encoder against a plain recomputation and then its pooling, masking, half
 * precision, refusals, keys, file loading and quantisation. Weights start under repository names:
 * loadModel renames them for the module while NaiveEncoder reads them as they are, so a wrong
 * mapping shows up as a numerical difference. The model encodes a whole batch and the reference
 * one row at a time, with rowOf and rowVector cutting the batch output into comparable rows.
 */
#include "diffusion/nebulith/CLIPTextModel.h"

#include "diffusion/nebulith/WeightRemapping.h"
#include "tensor/Ops.h"
#include "tensor/Safetensors.h"
#include "tests/support/TinyRepository.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace vm;
using namespace vm::nebulith;
using vm::tensor::Array;
using vm::tensor::Dtype;
using vm::tensor::Shape;

namespace {

using Weights = std::map<std::string, Array>;
using Rows = std::vector<std::vector<std::int32_t>>;
using Matrix = std::vector<std::vector<double>>; // tokens × features

constexpr std::int32_t kVocabulary = 100;
constexpr std::int32_t kEnd = kVocabulary - 1; // the end token has the largest id, as in CLIP
// Second largest, so in a row that holds both markers the search for the largest id finds the end
// token and not the start.
constexpr std::int32_t kStart = kVocabulary - 2;

CLIPTextModelConfiguration tinyConfiguration(ClipActivation activation = ClipActivation::fast,
                                             std::optional<std::int64_t> projection = std::nullopt)
{
    // The 4 heads split the 64 features into 16 each, so the width must stay a multiple of the
    // head count. Position vectors exist for 16 tokens, which is the longest row the model
    // accepts.
    CLIPTextModelConfiguration configuration;
    configuration.numLayers = 2;
    configuration.modelDimensions = 64;
    configuration.numHeads = 4;
    configuration.maxLength = 16;
    configuration.vocabularySize = kVocabulary;
    configuration.projectionDimensions = projection;
    configuration.hiddenActivation = activation;
    return configuration;
}

// Seeded weights under the repository's names, as a text encoder file holds them.
Weights repositoryWeights(const CLIPTextModelConfiguration &configuration, std::uint64_t seed = 5)
{
    return test::tinyWeights(test::textEncoderTensors(configuration), seed, "clip");
}

// The loader's path: every tensor renamed onto the module's keys, then one checked update.
std::unique_ptr<CLIPTextModel> loadModel(const CLIPTextModelConfiguration &configuration,
                                         const Weights &weights, Dtype dtype = Dtype::Float32)
{
    auto model = std::make_unique<CLIPTextModel>(configuration);
    nn::NamedArrays parameters;
    // The mapping returns a list of pairs for each repository tensor, so all of them are collected
    // before the single update. Tensors that are not floating point keep their type whatever dtype
    // is asked for.
    for (const auto &[name, value] : weights) {
        const Array converted = tensor::isFloating(value.dtype()) ? value.astype(dtype) : value;
        for (auto &pair : mapTextEncoderWeights(name, converted))
            parameters.push_back(std::move(pair));
    }
    model->update(parameters);
    return model;
}

// Flattens the rows one after another. The width comes from rows[0], so there must be at least one
// row and all rows must have equal length.
Array idArray(const Rows &rows)
{
    std::vector<std::int32_t> flat;
    for (const auto &row : rows)
        flat.insert(flat.end(), row.begin(), row.end());
    return Array::fromVector(
        flat, {static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(rows[0].size())});
}

// Turns an error result into an exception, so a test that expects success stops with the model's
// own message. The refusal test calls the model directly, because it needs the error value.
CLIPTextModelOutput encode(const CLIPTextModel &model, const Rows &rows)
{
    auto output = model(idArray(rows));
    if (!output)
        throw std::runtime_error(output.error().message().toStdString());
    return std::move(output).value();
}

// ---- the same network in double precision, with plain loops over the repository's tensors ----

class NaiveEncoder {
public:
    NaiveEncoder(const CLIPTextModelConfiguration &configuration, const Weights &weights)
        : m_configuration(configuration), m_weights(weights)
    {
    }

    // What one prompt produces: the state after each layer, before the final norm; all tokens
    // after the final norm; and the single vector that stands for the prompt.
    struct Row {
        std::vector<Matrix> layers;
        Matrix final;
        std::vector<double> pooled;
    };

    // Computes one row without batching. Ids after the end token are processed like the rest,
    // since the only mask is the causal one.
    Row run(const std::vector<std::int32_t> &ids) const
    {
        const auto n = ids.size();
        const auto width = static_cast<std::size_t>(m_configuration.modelDimensions);
        const auto tokenTable = get("text_model.embeddings.token_embedding.weight");
        const auto positionTable = get("text_model.embeddings.position_embedding.weight");
        Matrix h(n, std::vector<double>(width));
        // Both tables are flat, with width values per entry: at width 64, id 5 starts at element
        // 320. The token and position vectors are added to form the input of the first layer.
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t d = 0; d < width; ++d)
                h[t][d] = tokenTable[ids[t] * width + d] + positionTable[t * width + d];

        Row row;
        for (std::int64_t i = 0; i < m_configuration.numLayers; ++i) {
            const std::string layer = "text_model.encoder.layers." + std::to_string(i) + ".";
            // Normalisation comes before each sub-layer and works on a copy, while the result is
            // added to the unnormalised h. Normalising h itself would compute a different network.
            Matrix y = norm(h, layer + "layer_norm1");
            const Matrix attended = attention(y, layer + "self_attn.");
            add(h, attended);
            // The feed-forward step starts from h with the attention already added. It widens the
            // features, applies the activation to each value and projects back to the model width.
            y = linear(norm(h, layer + "layer_norm2"), layer + "mlp.fc1");
            for (auto &values : y)
                for (double &v : values)
                    v = activate(v);
            add(h, linear(y, layer + "mlp.fc2"));
            // Stored after both additions and before the final norm, to line up with the model's
            // hiddenStates.
            row.layers.push_back(h);
        }
        row.final = norm(h, "text_model.final_layer_norm");

        // The first position of the largest id.
        const auto end = static_cast<std::size_t>(std::max_element(ids.begin(), ids.end()) - ids.begin());
        // Pooling reads the normalised state, so without a projection the pooled vector equals one
        // token's row of the final output.
        row.pooled = row.final[end];
        // The projection has no bias tensor. The vector is wrapped as a one-row matrix so that
        // linear can be reused.
        if (m_configuration.projectionDimensions)
            row.pooled = linear(Matrix{row.pooled}, "text_projection", false)[0];
        return row;
    }

private:
    std::vector<double> get(const std::string &name) const { return m_weights.at(name).toVector<double>(); }

    static void add(Matrix &x, const Matrix &y)
    {
        for (std::size_t t = 0; t < x.size(); ++t)
            for (std::size_t d = 0; d < x[t].size(); ++d)
                x[t][d] += y[t][d];
    }

    // Layer normalisation over each token's features. The variance divides by the count, not the
    // count minus one, and 1e-5 sits inside the root: features (1, 3) have mean 2 and variance 1
    // and become about (−1, 1) before scale and shift.
    Matrix norm(const Matrix &x, const std::string &name) const
    {
        const auto scale = get(name + ".weight");
        const auto shift = get(name + ".bias");
        Matrix y = x;
        for (auto &values : y) {
            double mean = 0, variance = 0;
            for (double v : values)
                mean += v;
            mean /= static_cast<double>(values.size());
            for (double v : values)
                variance += (v - mean) * (v - mean);
            variance /= static_cast<double>(values.size());
            for (std::size_t d = 0; d < values.size(); ++d)
                values[d] = (values[d] - mean) / std::sqrt(variance + 1e-5) * scale[d] + shift[d];
        }
        return y;
    }

    // The weight is a flat (outputs, inputs) table, so output o takes its row from o * in. Without
    // a bias the name must not be looked up, because at() throws for a missing key; zeros are used
    // instead.
    Matrix linear(const Matrix &x, const std::string &name, bool bias = true) const
    {
        const Array &weightArray = m_weights.at(name + ".weight");
        const auto out = static_cast<std::size_t>(weightArray.dim(0));
        const auto in = static_cast<std::size_t>(weightArray.dim(1));
        const auto weight = get(name + ".weight");
        const auto offsets = bias ? get(name + ".bias") : std::vector<double>(out, 0.0);
        Matrix y(x.size(), std::vector<double>(out));
        for (std::size_t t = 0; t < x.size(); ++t)
            for (std::size_t o = 0; o < out; ++o) {
                double sum = offsets[o];
                for (std::size_t i = 0; i < in; ++i)
                    sum += weight[o * in + i] * x[t][i];
                y[t][o] = sum;
            }
        return y;
    }

    // Multi-head attention done head by head. Each head sees its own slice of the query, key and
    // value features and writes the same slice of joined; the output projection then mixes the
    // heads.
    Matrix attention(const Matrix &x, const std::string &prefix) const
    {
        const Matrix q = linear(x, prefix + "q_proj"), k = linear(x, prefix + "k_proj"),
                     v = linear(x, prefix + "v_proj");
        const std::size_t n = x.size();
        const auto heads = static_cast<std::size_t>(m_configuration.numHeads);
        const std::size_t perHead = x[0].size() / heads;
        Matrix joined(n, std::vector<double>(x[0].size()));
        for (std::size_t head = 0; head < heads; ++head) {
            // With 64 features and 4 heads, head 2 covers features 32 to 47.
            const std::size_t base = head * perHead;
            for (std::size_t i = 0; i < n; ++i) {
                std::vector<double> scores(n);
                double largest = -1e300;
                // Token i may look at itself and at earlier tokens. Adding −1e9 to a later token's
                // score makes its exponential zero, so it gets no weight in the sum.
                for (std::size_t j = 0; j < n; ++j) {
                    double dot = 0;
                    for (std::size_t d = 0; d < perHead; ++d)
                        dot += q[i][base + d] * k[j][base + d];
                    scores[j] = dot / std::sqrt(static_cast<double>(perHead)) + (j > i ? -1e9 : 0.0);
                    largest = std::max(largest, scores[j]);
                }
                double total = 0;
                // Each score is replaced by its exponential while the total is summed. Subtracting
                // the largest score first keeps the exponent at or below zero, so nothing
                // overflows, and the ratios do not change. Position 0 is visible to every token,
                // so the largest score is never a masked one and the total is at least 1.
                for (double &s : scores)
                    total += s = std::exp(s - largest);
                for (std::size_t d = 0; d < perHead; ++d) {
                    double sum = 0;
                    for (std::size_t j = 0; j < n; ++j)
                        sum += scores[j] / total * v[j][base + d];
                    joined[i][base + d] = sum;
                }
            }
        }
        return linear(joined, prefix + "out_proj");
    }

    // The exact GELU uses the error function; the quick form multiplies x by a logistic curve.
    // They are close but not equal: at x = 1 they give about 0.841 and 0.846, a gap well above the
    // 1e-4 tolerance of the comparisons.
    double activate(double x) const
    {
        if (m_configuration.hiddenActivation == ClipActivation::gelu)
            return x * (1.0 + std::erf(x / std::sqrt(2.0))) / 2.0;
        return x / (1.0 + std::exp(-1.702 * x));
    }

    CLIPTextModelConfiguration m_configuration;
    // Held by reference, so the map passed to the constructor must outlive this object; the tests
    // keep it in a local variable declared earlier.
    const Weights &m_weights;
};

// Row `row` of a (rows, tokens, width) output as a tokens × width matrix.
Matrix rowOf(const Array &array, std::int64_t row)
{
    // Copies the whole array and then picks one row. With 9 tokens of width 64, token 2 of row 1
    // starts at (1 * 9 + 2) * 64 = 704.
    const auto values = array.toVector<double>();
    const auto tokens = array.dim(1), width = array.dim(2);
    Matrix matrix(tokens, std::vector<double>(width));
    for (std::int64_t t = 0; t < tokens; ++t)
        for (std::int64_t d = 0; d < width; ++d)
            matrix[t][d] = values[(row * tokens + t) * width + d];
    return matrix;
}

// Largest absolute difference over all elements. Unequal sizes are recorded as test failures, and
// the loops then stop at the shorter side so that no element past the end is read.
double largestDifference(const Matrix &a, const Matrix &b)
{
    EXPECT_EQ(a.size(), b.size());
    double largest = 0;
    for (std::size_t t = 0; t < std::min(a.size(), b.size()); ++t) {
        EXPECT_EQ(a[t].size(), b[t].size());
        for (std::size_t d = 0; d < std::min(a[t].size(), b[t].size()); ++d)
            largest = std::max(largest, std::abs(a[t][d] - b[t][d]));
    }
    return largest;
}

// The same for a (rows, width) array such as the pooled output: row r is the half-open range from
// r * width to (r + 1) * width.
std::vector<double> rowVector(const Array &matrix, std::int64_t row)
{
    const auto values = matrix.toVector<double>();
    const auto width = matrix.dim(1);
    return {values.begin() + row * width, values.begin() + (row + 1) * width};
}

// All three rows have nine ids, as idArray needs; the shape checks that expect 9 tokens depend on
// this length.
const Rows kPrompts{
    {kStart, 5, 17, 42, 3, kEnd, 0, 0, 0},    // padded after the end token
    {kStart, 61, 7, 7, 88, 23, 90, 12, kEnd}, // fills the row
    {kStart, kEnd, 0, 0, 0, 0, 0, 0, 0},      // an empty prompt
};

} // namespace

TEST(CLIPTextModelTest, MatchesADoublePrecisionComputationOfTheSameLayers)
{
    struct Case {
        ClipActivation activation;
        std::optional<std::int64_t> projection;
    };
    // Two cases are enough to reach both activation branches and both pooled forms, 64 features
    // without a projection and 32 with one.
    for (const Case &c : {Case{ClipActivation::fast, std::nullopt}, Case{ClipActivation::gelu, 32}}) {
        SCOPED_TRACE(c.activation == ClipActivation::fast ? "quick GELU, no projection" : "GELU, projection");
        const auto configuration = tinyConfiguration(c.activation, c.projection);
        const Weights weights = repositoryWeights(configuration);
        const auto model = loadModel(configuration, weights);
        const CLIPTextModelOutput output = encode(*model, kPrompts);
        const NaiveEncoder naive(configuration, weights);

        const std::int64_t rows = static_cast<std::int64_t>(kPrompts.size());
        const std::int64_t pooledWidth = c.projection.value_or(configuration.modelDimensions);
        EXPECT_EQ(output.pooled.shape(), (Shape{rows, pooledWidth}));
        EXPECT_EQ(output.lastHiddenState.shape(), (Shape{rows, 9, 64}));
        // Asserted rather than expected, since the loop below indexes both layers.
        ASSERT_EQ(output.hiddenStates.size(), 2u);
        for (std::int64_t r = 0; r < rows; ++r) {
            SCOPED_TRACE("row " + std::to_string(r));
            // The reference never sees the other rows, so agreement also shows that the prompts in
            // a batch do not influence each other.
            const auto expected = naive.run(kPrompts[r]);
            for (std::size_t layer = 0; layer < 2; ++layer) {
                EXPECT_EQ(output.hiddenStates[layer].shape(), (Shape{rows, 9, 64}));
                EXPECT_LT(largestDifference(rowOf(output.hiddenStates[layer], r), expected.layers[layer]),
                          1e-4)
                    << "layer " << layer;
            }
            EXPECT_LT(largestDifference(rowOf(output.lastHiddenState, r), expected.final), 1e-4);
            EXPECT_LT(largestDifference({rowVector(output.pooled, r)}, {expected.pooled}), 1e-4);
        }
    }
}

TEST(CLIPTextModelTest, PreparedModelJoinsTheAttentionProjectionsAndStillMatchesTheReference)
{
    const auto configuration = tinyConfiguration(ClipActivation::gelu, 32);
    const Weights weights = repositoryWeights(configuration, 11);
    const auto model = loadModel(configuration, weights);
    // Joining the input projections is an internal change: the parameter list must keep its
    // length, order and exact values.
    const auto before = model->parameters();
    nn::prepareWeights(*model);
    // Confirms that preparation really joined the projections; otherwise the comparisons below
    // would only repeat the unprepared case.
    for (const auto &layer : model->layers)
        EXPECT_TRUE(layer->attention->inputProjectionsJoined());
    const auto after = model->parameters();
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(before[i].second.toVector<float>(), after[i].second.toVector<float>()) << before[i].first;

    // Ragged token counts, from one token to the whole position table.
    const NaiveEncoder naive(configuration, weights);
    // 16 equals the configured maximum, so the last round uses each entry of the position table.
    for (const std::size_t tokens : {std::size_t{1}, std::size_t{4}, std::size_t{13}, std::size_t{16}}) {
        SCOPED_TRACE(std::to_string(tokens) + " tokens");
        Rows rows(2, std::vector<std::int32_t>(tokens, 0));
        // Varied ids that avoid both markers: the remainder lies in 0…97, and the first four are
        // 3, 40, 77 and 16.
        for (std::size_t t = 0; t < tokens; ++t)
            rows[1][t] = static_cast<std::int32_t>((t * 37 + 3) % (kVocabulary - 2));
        // Row 0 ends with the end token and row 1 has it in the middle, at index 6 of 13, so one
        // batch pools at two positions. With a single token both positions are index 0.
        rows[0].back() = kEnd;
        rows[1][tokens / 2] = kEnd;
        const CLIPTextModelOutput output = encode(*model, rows);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE("row " + std::to_string(r));
            const auto expected = naive.run(rows[r]);
            const auto row = static_cast<std::int64_t>(r);
            for (std::size_t layer = 0; layer < 2; ++layer)
                EXPECT_LT(largestDifference(rowOf(output.hiddenStates[layer], row), expected.layers[layer]),
                          1e-4)
                    << "layer " << layer;
            EXPECT_LT(largestDifference(rowOf(output.lastHiddenState, row), expected.final), 1e-4);
            EXPECT_LT(largestDifference({rowVector(output.pooled, row)}, {expected.pooled}), 1e-4);
        }
    }
}

TEST(CLIPTextModelTest, PoolsEachRowAtItsFirstLargestId)
{
    const auto configuration = tinyConfiguration();
    const auto model = loadModel(configuration, repositoryWeights(configuration));
    struct Case {
        std::vector<std::int32_t> ids;
        std::int64_t position;
    };
    // Each case names the index whose final vector must be pooled. The rows share a length of six
    // so that they fit one batch.
    const std::vector<Case> cases{
        {{kStart, 4, 9, kEnd, 0, 0}, 3},    // zeros after the end token do not move it
        {{kStart, 4, kEnd, 0, kEnd, 0}, 2}, // ties take the first
        {{kStart, 4, 9, 2, 1, kEnd}, 5},
        {{3, 60, 9, 2, 1, 0}, 1}, // no end token: still the largest id
    };
    Rows rows;
    for (const Case &c : cases)
        rows.push_back(c.ids);
    const CLIPTextModelOutput output = encode(*model, rows);
    for (std::size_t r = 0; r < cases.size(); ++r) {
        const Matrix final = rowOf(output.lastHiddenState, static_cast<std::int64_t>(r));
        const std::vector<double> pooled = rowVector(output.pooled, static_cast<std::int64_t>(r));
        // Without a projection pooling only selects a row, so the values must match exactly and no
        // tolerance is allowed.
        EXPECT_EQ(pooled, final[cases[r].position]) << "row " << r;
        // The last token would be a different vector.
        if (cases[r].position != 5) {
            EXPECT_NE(pooled, final[5]) << "row " << r;
        }
    }
}

TEST(CLIPTextModelTest, FinalOutputIsTheFinalNormOfTheLastLayerOutput)
{
    const auto configuration = tinyConfiguration();
    const auto model = loadModel(configuration, repositoryWeights(configuration));
    const CLIPTextModelOutput output = encode(*model, kPrompts);
    ASSERT_EQ(output.hiddenStates.size(), static_cast<std::size_t>(configuration.numLayers));
    // Applying the model's own norm to the last stored state must reproduce the final output
    // exactly, which fixes where the list ends.
    const Array normalised = (*model->finalLayerNorm)(output.hiddenStates.back());
    EXPECT_EQ(normalised.toVector<float>(), output.lastHiddenState.toVector<float>());
    // The list is taken before the normalisation, and the layers differ from each other.
    EXPECT_NE(output.hiddenStates.back().toVector<float>(), output.lastHiddenState.toVector<float>());
    EXPECT_NE(output.hiddenStates[0].toVector<float>(), output.hiddenStates[1].toVector<float>());
}

TEST(CLIPTextModelTest, CausalMaskHidesLaterTokens)
{
    struct Case {
        Dtype dtype;
        double fill;
    };
    // Half precision reaches only about ±65504, so −1e9 would become minus infinity there. The
    // mask uses −60000 for that type instead.
    for (const Case &c : {Case{Dtype::Float32, -1e9}, Case{Dtype::Float16, -60000.0}}) {
        const Array mask = createCausalMask(4, c.dtype);
        EXPECT_EQ(mask.dtype(), c.dtype);
        EXPECT_EQ(mask.shape(), (Shape{4, 4}));
        const auto values = mask.toVector<double>();
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(values[i * 4 + j], j > i ? c.fill : 0.0) << i << ", " << j;
    }
    // The smallest sizes: a single token has nothing to hide, and zero tokens give an empty mask.
    EXPECT_EQ(createCausalMask(1, Dtype::Float16).toVector<double>(), std::vector<double>{0.0});
    EXPECT_EQ(createCausalMask(0, Dtype::Float32).size(), 0);

    // Rows that agree on their first tokens agree on those tokens' outputs, whatever follows.
    const auto configuration = tinyConfiguration();
    const auto model = loadModel(configuration, repositoryWeights(configuration));
    // The rows first differ at index 3, where one has 2 and the other 71, so only indices 0 to 2
    // have to agree.
    const CLIPTextModelOutput output =
        encode(*model, {{kStart, 8, 30, 2, kEnd, 0}, {kStart, 8, 30, 71, 5, kEnd}});
    const Matrix first = rowOf(output.lastHiddenState, 0), second = rowOf(output.lastHiddenState, 1);
    for (int t = 0; t < 3; ++t)
        EXPECT_LT(largestDifference({first[t]}, {second[t]}), 1e-5) << "token " << t;
    // The counterpart check: a changed token does change its own output, so the agreement above is
    // not merely a model that ignores its input.
    EXPECT_GT(largestDifference({first[3]}, {second[3]}), 1e-3);
}

TEST(CLIPTextModelTest, Float16WeightsComputeInFloat16)
{
    const auto configuration = tinyConfiguration(ClipActivation::fast, 32);
    const Weights weights = repositoryWeights(configuration);
    // One set of weights loaded twice, converted once to each type, so the two outputs can differ
    // only through precision.
    const auto full = loadModel(configuration, weights, Dtype::Float32);
    const auto half = loadModel(configuration, weights, Dtype::Float16);
    const CLIPTextModelOutput expected = encode(*full, kPrompts);
    const CLIPTextModelOutput output = encode(*half, kPrompts);
    EXPECT_EQ(output.pooled.dtype(), Dtype::Float16);
    EXPECT_EQ(output.lastHiddenState.dtype(), Dtype::Float16);
    for (const Array &state : output.hiddenStates)
        EXPECT_EQ(state.dtype(), Dtype::Float16);
    // Half precision keeps about three decimal digits and the rounding adds up over the layers,
    // hence 0.05 here against 1e-4 for the single precision tests.
    for (std::int64_t r = 0; r < 3; ++r) {
        const Matrix a = rowOf(output.lastHiddenState, r), b = rowOf(expected.lastHiddenState, r);
        EXPECT_LT(largestDifference(a, b), 0.05) << "row " << r;
        // std::max keeps its first argument when the second is NaN, so the difference above would
        // not show one; finiteness needs its own check.
        for (const auto &values : a)
            for (double v : values)
                ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(CLIPTextModelTest, RefusesRowsItCannotEncode)
{
    using Kind = TextEncoderError::Kind;
    const auto configuration = tinyConfiguration();
    const auto model = loadModel(configuration, repositoryWeights(configuration));

    // Exactly the maximum length must still be accepted; the 17-token row below is the first
    // length to be refused.
    std::vector<std::int32_t> sixteen(16, 3);
    sixteen.back() = kEnd;
    EXPECT_TRUE((*model)(idArray({sixteen})));

    struct Case {
        const char *what;
        Array ids;
        TextEncoderError error;
    };
    std::vector<std::int32_t> seventeen(17, 3);
    seventeen.back() = kEnd;
    // The expected error carries the offending number and then the limit: 17 tokens against 16, or
    // an id against the vocabulary size. Valid ids run from 0 to 99, so 100 and −1 are the nearest
    // invalid ones on either side. Malformed input is described by its kind alone.
    const std::vector<Case> cases{
        {"17 tokens", idArray({seventeen}), {Kind::tooManyTokens, 17, 16}},
        {"an id past the vocabulary",
         idArray({{kStart, kVocabulary, kEnd}}),
         {Kind::unknownToken, kVocabulary, 100}},
        {"a negative id", idArray({{kStart, -1, kEnd}}), {Kind::unknownToken, -1, 100}},
        {"64-bit ids", idArray({{kStart, kEnd}}).astype(Dtype::Int64), {Kind::malformedTokens}},
        {"one axis", Array::fromVector<std::int32_t>({kStart, kEnd}, {2}), {Kind::malformedTokens}},
        {"no tokens", Array::zeros({1, 0}, Dtype::Int32), {Kind::malformedTokens}},
        {"no array", Array(), {Kind::malformedTokens}},
    };
    for (const Case &c : cases) {
        const auto result = (*model)(c.ids);
        // The error may be read only if the call failed, so this check ends the test on an
        // unexpected success.
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
    }
    EXPECT_EQ(TextEncoderError({Kind::tooManyTokens, 17, 16}).message().toStdString(),
              "The prompt is too long: it has 17 tokens, and the text encoder reads at most 16.");
}

TEST(CLIPTextModelTest, ParametersFollowTheKeysAndProjectionIsOptional)
{
    // No weights are loaded in this test; a freshly built model already reports its keys and
    // shapes.
    const CLIPTextModel plain(tinyConfiguration());
    const CLIPTextModel projected(tinyConfiguration(ClipActivation::fast, 32));
    std::map<std::string, Shape> keys;
    for (const auto &[key, value] : projected.parameters())
        keys[key] = value.shape();
    EXPECT_EQ(keys.at("token_embedding.weight"), (Shape{100, 64}));
    EXPECT_EQ(keys.at("position_embedding.weight"), (Shape{16, 64}));
    EXPECT_EQ(keys.at("layers.1.attention.key_proj.bias"), (Shape{64}));
    // The feed-forward layer widens 64 features to four times as many, and linear2 brings them
    // back.
    EXPECT_EQ(keys.at("layers.0.linear1.weight"), (Shape{256, 64}));
    EXPECT_EQ(keys.at("layers.1.linear2.weight"), (Shape{64, 256}));
    EXPECT_EQ(keys.at("final_layer_norm.bias"), (Shape{64}));
    EXPECT_EQ(keys.at("text_projection.weight"), (Shape{32, 64}));
    EXPECT_FALSE(keys.count("text_projection.bias"));
    EXPECT_FALSE(keys.count("layers.2.layer_norm1.weight"));
    // 2 embeddings, 2 layers of 16 parameters, the final norm's 2 and the projection.
    EXPECT_EQ(keys.size(), 2u + 2 * 16 + 2 + 1);

    // Leaving the projection out must remove exactly that one key.
    EXPECT_EQ(plain.parameters().size(), keys.size() - 1);
    for (const auto &[key, value] : plain.parameters())
        EXPECT_EQ(key.find("text_projection"), std::string::npos) << key;
}

TEST(CLIPTextModelTest, LoadsEveryParameterFromTheTinyRepositories)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        test::TinyArchitecture architecture;
        int encoder;
        QString weights;
    };
    // The encoder number picks the configuration that belongs to the weights; SDXL has two text
    // encoders, each in its own folder. These paths start with the folder names passed to
    // writeTinyRepository below.
    const std::vector<Case> cases{
        {test::TinyArchitecture::sd15, 1, "sd15/text_encoder/model.fp16.safetensors"},
        {test::TinyArchitecture::sdxl, 1, "sdxl/text_encoder/model.fp16.safetensors"},
        {test::TinyArchitecture::sdxl, 2, "sdxl/text_encoder_2/model.fp16.safetensors"},
    };
    test::writeTinyRepository(folder.filePath("sd15"), test::TinyArchitecture::sd15, test::WeightFiles::fp16,
                              9);
    test::writeTinyRepository(folder.filePath("sdxl"), test::TinyArchitecture::sdxl, test::WeightFiles::fp16,
                              9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.weights.toStdString());
        // The configuration comes from the repository's own settings through the real decoder, so
        // the model's shapes must follow from it and match the file.
        const auto configuration =
            decodeCLIPTextModelConfiguration(test::tinyTextEncoderConfig(c.architecture, c.encoder));
        ASSERT_TRUE(configuration);
        CLIPTextModel model(*configuration);
        const auto file = tensor::loadSafetensors(folder.filePath(c.weights).toStdString());
        // Unlike loadModel, this keeps the file's own type, which is why the output below is
        // expected in half precision.
        nn::NamedArrays parameters;
        for (const auto &[name, value] : file.tensors)
            for (auto &pair : mapTextEncoderWeights(name, value))
                parameters.push_back(std::move(pair));
        // Every parameter must receive a value of its shape.
        ASSERT_NO_THROW(model.update(parameters));

        // One row of three tokens. The ids are looked up in the tiny vocabulary by their text, so
        // they do not depend on its numbering.
        const auto ids = Array::fromVector<std::int32_t>({test::tinyVocabulary().at("<|startoftext|>"),
                                                          test::tinyVocabulary().at("cat</w>"),
                                                          test::tinyVocabulary().at("<|endoftext|>")},
                                                         {1, 3});
        const auto output = model(ids);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->pooled.dtype(), Dtype::Float16);
        // The pooled width is the projection's if the configuration has one and the model width
        // otherwise.
        EXPECT_EQ(output->pooled.dim(1),
                  configuration->projectionDimensions.value_or(configuration->modelDimensions));
    }
}

TEST(CLIPTextModelTest, QuantisedLinearsKeepTheEmbeddingsAndTheResult)
{
    const auto configuration = tinyConfiguration(ClipActivation::gelu, 64);
    const Weights weights = repositoryWeights(configuration);
    const auto reference = loadModel(configuration, weights);
    const auto model = loadModel(configuration, weights);
    // The predicate limits the change to linear layers; the embedding tables are lookups and must
    // stay as they are.
    nn::quantize(*model, 64, 4, nn::isLinearLayer);

    // The cast returns null for a layer of another type, so a non-null pointer proves which kind
    // of layer is in place.
    EXPECT_TRUE(std::dynamic_pointer_cast<nn::Embedding>(model->tokenEmbedding));
    EXPECT_TRUE(std::dynamic_pointer_cast<nn::Embedding>(model->positionEmbedding));
    const auto quantised = std::dynamic_pointer_cast<nn::QuantizedLinear>(model->layers[1]->linear2);
    // Asserted because the next line dereferences the pointer.
    ASSERT_TRUE(quantised);
    EXPECT_EQ(quantised->bits(), 4);
    EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedLinear>(model->layers[0]->attention->queryProjection));
    EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedLinear>(model->textProjection));

    // 4-bit weights move the result a little, not away.
    const auto a = encode(*model, kPrompts).lastHiddenState.toVector<double>();
    const auto b = encode(*reference, kPrompts).lastHiddenState.toVector<double>();
    // Accumulates the cosine similarity of the two outputs taken as one long vector each: 1 means
    // the same direction, whatever their lengths.
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    EXPECT_GT(dot / std::sqrt(aa * bb), 0.95);
    // Equal outputs would mean that the quantised weights were not used at all.
    EXPECT_NE(a, b);
}

/*
 * Exercises the module system through small models: parameter keys, updates that apply completely
 * or not at all, attention with separate and joined input projections, and quantisation that swaps
 * layers in place. TestLayer and TestEncoder register their members under string names, and those
 * names and their order decide the keys that the tests spell out. Most tests follow one path:
 * build a module, load seeded values from randomWeights through update, run it, and compare with a
 * plainer calculation of the same result. Where a test changes the weight layout by joining or
 * quantising, the weights are loaded first, because the change works on the values present at that
 * moment.
 */
#include "NnTestSupport.h"

#include "tensor/Activations.h"
#include "tensor/Convolution.h"
#include "tensor/Linalg.h"
#include "tensor/Normalization.h"
#include "tensor/Ops.h"
#include "tensor/nn/Layers.h"
#include "tensor/nn/MultiHeadAttention.h"

#include <map>
#include <set>

using namespace vm::tensor;
using namespace vm::tensor::testing;
using namespace vm::nn;

namespace {

// A small encoder shaped like the text encoder: a list of layers with attention and norms.
class TestLayer : public Module {
public:
    explicit TestLayer(std::int64_t dims)
    {
        MultiHeadAttentionOptions o;
        // With all four biases on, attention has eight parameters; the norm and the linear layer
        // add two each. The key tests rely on this total of twelve per layer.
        o.queryBias = o.keyBias = o.valueBias = o.outputBias = true;
        attention = std::make_shared<MultiHeadAttention>(dims, 2, o);
        norm = std::make_shared<LayerNorm>(dims);
        linear = std::make_shared<Linear>(dims, 2 * dims);
        // The order of registration is the order of the keys, and the string, not the member's
        // name, is what appears in them. Moving or renaming a line here breaks the expected key
        // list and the offsets computed from it.
        registerChild("layer_norm1", norm);
        registerChild("attention", attention);
        registerChild("linear1", linear);
    }
    std::string typeName() const override { return "TestLayer"; }
    std::shared_ptr<MultiHeadAttention> attention;
    std::shared_ptr<LayerNorm> norm;
    // Held through the base type because quantize puts a QuantizedLinear into this same member. A
    // pointer of type Linear could not take the replacement, and a raw pointer taken before
    // quantising would no longer refer to the layer in use.
    std::shared_ptr<LinearLayer> linear;
};

// Covers the kinds of child a module can register: a single layer, a list of modules that have
// children of their own, and an optional child that is null. Tests index into its parameters and
// children by position, so the registration order matters here too.
class TestEncoder : public Module {
public:
    explicit TestEncoder(std::int64_t dims, int count)
    {
        embedding = std::make_shared<Embedding>(10, dims);
        for (int i = 0; i < count; ++i)
            layers.push_back(std::make_shared<TestLayer>(dims));
        conv = std::make_shared<Conv2d>(dims, 4, 3, 1, 1);
        // The four groups must divide the channels evenly, so dims has to be a multiple of 4; the
        // tests use 8 and 64.
        groupNorm = std::make_shared<GroupNorm>(4, dims);
        registerChild("token_embedding", embedding);
        registerList("layers", layers);
        registerChild("conv", conv);
        registerChild("norm", groupNorm);
        registerChild("projection", projection); // absent optional child
    }
    std::string typeName() const override { return "TestEncoder"; }
    // The base type leaves room for quantize to replace the Embedding with a QuantizedEmbedding.
    std::shared_ptr<EmbeddingLayer> embedding;
    std::vector<std::shared_ptr<TestLayer>> layers;
    std::shared_ptr<Conv2d> conv;
    std::shared_ptr<GroupNorm> groupNorm;
    std::shared_ptr<Linear> projection;
};

// Random values for every parameter of a module, keyed as it keys them.
NamedArrays randomWeights(const Module &m, unsigned seed)
{
    NamedArrays out;
    // The seed goes up by one per parameter, so two parameters of equal shape do not share a seed.
    // A module with eight parameters and seed 40 uses 40 to 47, which is why callers pick seeds
    // further on for their inputs.
    for (const auto &[key, value] : m.parameters())
        out.emplace_back(key, randomArray(value.shape(), seed++, -1.0f, 1.0f));
    return out;
}

TEST(Module, ParametersAreDottedKeysWithListIndices)
{
    TestEncoder model(8, 4);
    std::vector<std::string> keys;
    for (const auto &[key, value] : model.parameters())
        keys.push_back(key);
    const std::vector<std::string> layer3 = {
        "layers.3.layer_norm1.weight",
        "layers.3.layer_norm1.bias",
        "layers.3.attention.query_proj.weight",
        "layers.3.attention.query_proj.bias",
        "layers.3.attention.key_proj.weight",
        "layers.3.attention.key_proj.bias",
        "layers.3.attention.value_proj.weight",
        "layers.3.attention.value_proj.bias",
        "layers.3.attention.out_proj.weight",
        "layers.3.attention.out_proj.bias",
        "layers.3.linear1.weight",
        "layers.3.linear1.bias",
    };
    // One embedding weight, 4 * 12 layer keys, two for the convolution and two for the norm make
    // 53. This is an ASSERT because the iterator ranges below would run past the end of a shorter
    // list.
    ASSERT_EQ(keys.size(), 1u + 4 * layer3.size() + 2 + 2);
    EXPECT_EQ(keys.front(), "token_embedding.weight");
    // The leading 1 skips the embedding's key. Layer 3 then starts at 1 + 36 = 37 and ends before
    // 49, where the convolution's keys begin.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 1 + 3 * 12, keys.begin() + 1 + 4 * 12), layer3);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
              (std::vector<std::string>{"conv.weight", "conv.bias", "norm.weight", "norm.bias"}));
    // The list counts as four children rather than one, and the null projection is not counted.
    // With the embedding at index 0, "layers.3" is therefore at index 4.
    EXPECT_EQ(model.children().size(), 1u + 4 + 2);
    EXPECT_EQ(model.children()[4].first, "layers.3");
}

TEST(Module, UpdateReachesNestedListParameters)
{
    TestEncoder model(8, 4);
    NamedArrays weights = randomWeights(model, 1);
    const Array q3 = randomArray({8, 8}, 999, -1.0f, 1.0f);
    // The key is already in the list with a random value, so this makes a duplicate and tests
    // which of the two is kept.
    weights.emplace_back("layers.3.attention.query_proj.weight", q3); // the later value wins
    weights.emplace_back("position_ids", zeros({1, 77}));             // unknown keys are ignored
    model.update(weights);
    // Index 0 is the weight, since a linear layer lists its weight before its bias.
    EXPECT_EQ(model.layers[3]->attention->queryProjection->parameters()[0].second.toVector<float>(),
              q3.toVector<float>());
    // The neighbouring layer must keep its own values; a wrong list index in the key lookup would
    // show here.
    EXPECT_NE(model.layers[2]->attention->queryProjection->parameters()[0].second.toVector<float>(),
              q3.toVector<float>());
    for (const auto &[key, value] : model.parameters())
        EXPECT_FALSE(key == "position_ids");
}

TEST(Module, WrongShapesAndMissingValuesAreErrorsNamingTheKeys)
{
    TestEncoder model(8, 4);
    NamedArrays weights = randomWeights(model, 1);
    // Keeps handles to the arrays in use before the failed update, so that their storage can be
    // compared afterwards.
    const auto before = model.parameters();
    // A convolution weight in the repository's channels-first layout, and one parameter left out.
    for (auto &[key, value] : weights)
        if (key == "conv.weight")
            value = zeros({4, 8, 3, 3});
    weights.erase(std::remove_if(weights.begin(), weights.end(),
                                 [](const auto &e) { return e.first == "layers.1.linear1.bias"; }),
                  weights.end());
    try {
        model.update(weights);
        FAIL() << "update accepted a wrong shape and a missing value";
    } catch (const UpdateError &e) {
        // One update reports both problems instead of stopping at the first. The checks by index
        // also fix their order, with the layer's key before the convolution's, as in parameters().
        ASSERT_EQ(e.problems().size(), 2u);
        EXPECT_EQ(e.problems()[0].key, "layers.1.linear1.bias");
        EXPECT_TRUE(e.problems()[0].missing);
        EXPECT_EQ(e.problems()[1].key, "conv.weight");
        // Both shapes hold 288 elements, so a check of the element count alone would let the wrong
        // layout through.
        EXPECT_EQ(e.problems()[1].expected, (Shape{4, 3, 3, 8}));
        EXPECT_EQ(e.problems()[1].received, (Shape{4, 8, 3, 3}));
        const std::string what = e.what();
        EXPECT_NE(what.find("layers.1.linear1.bias"), std::string::npos) << what;
        EXPECT_NE(what.find("conv.weight"), std::string::npos) << what;
    }
    // Nothing was applied.
    const auto after = model.parameters();
    // Compares storage rather than values: the model must still hold the very same arrays. This
    // fails if update assigns the valid entries before it has checked the whole list.
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(after[i].second.storage(), before[i].second.storage()) << after[i].first;
    // Without requireAll, a partial update of matching shapes goes through.
    model.update({{"layers.0.linear1.bias", randomArray({16}, 5, -1.0f, 1.0f)}}, false);
    // Turning requireAll off excuses missing keys only. The bias has 2 * 8 = 16 elements, so a
    // value of shape {8} is still refused.
    EXPECT_THROW(model.update({{"layers.0.linear1.bias", zeros({8})}}, false), UpdateError);
}

TEST(MultiHeadAttention, BiasFlagsAndSeparateKeyWidthShapeTheProjections)
{
    // The UNet's cross-attention: no bias on the query, key and value projections, keys of width 12.
    MultiHeadAttentionOptions o;
    // No separate width is given for the values, so they take the key width as well. Weights are
    // stored as outputs by inputs, which gives {8, 12} for both projections.
    o.keyInputDims = 12;
    o.outputBias = true;
    MultiHeadAttention attention(8, 2, o);
    std::map<std::string, Shape> shapes;
    for (const auto &[key, value] : attention.parameters())
        shapes[key] = value.shape();
    // Comparing whole maps also catches a key that should not exist, such as a bias on the query
    // projection.
    EXPECT_EQ(shapes, (std::map<std::string, Shape>{{"query_proj.weight", {8, 8}},
                                                    {"key_proj.weight", {8, 12}},
                                                    {"value_proj.weight", {8, 12}},
                                                    {"out_proj.weight", {8, 8}},
                                                    {"out_proj.bias", {8}}}));
}

TEST(MultiHeadAttention, ComputesProjectedHeadsWithTheMask)
{
    MultiHeadAttentionOptions o;
    o.keyInputDims = 6;
    o.queryBias = o.keyBias = o.valueBias = o.outputBias = true;
    MultiHeadAttention attention(8, 2, o);
    attention.update(randomWeights(attention, 40));
    const Array x = randomArray({2, 5, 8}, 50, -1.0f, 1.0f), memory = randomArray({2, 7, 6}, 51, -1.0f, 1.0f);
    std::vector<float> mask(5 * 7, 0.0f);
    // The mask is added to the attention scores before the softmax, so 0 changes nothing and -1e9
    // leaves a weight of practically zero. Row i has its last column at i * 7 + 6, for example 20
    // for row 2.
    for (int i = 0; i < 5; ++i)
        mask[static_cast<std::size_t>(i * 7 + 6)] = -1e9f; // the last key is never seen
    // The mask has no batch or head dimension; the one 5 by 7 table applies to both batch rows and
    // both heads.
    const Array y = attention(x, memory, memory, Array::fromVector(mask, {5, 7}));
    ASSERT_EQ(y.shape(), (Shape{2, 5, 8}));

    const auto p = attention.parameters();
    std::map<std::string, Array> w(p.begin(), p.end());
    // Repeats a projection by hand. The weight is stored as outputs by inputs, so it is transposed
    // before the product: memory of shape {2, 7, 6} times {6, 8} gives {2, 7, 8}.
    auto project = [&](const Array &in, const std::string &name) {
        return (matmul(in, transpose(w[name + ".weight"])) + w[name + ".bias"]).toVector<float>();
    };
    const auto q = project(x, "query_proj"), k = project(memory, "key_proj"),
               v = project(memory, "value_proj");
    // The sizes are 2 batch rows, 2 heads, 5 queries, 7 keys and a width of 8 / 2 = 4 per head.
    // The scale 0.5 is 1 / sqrt(4), from that head width.
    const auto heads = referenceAttention(q, k, v, {2, 2, 5, 7, 4, 4}, 0.5, mask);
    const std::vector<float> headsF(heads.begin(), heads.end());
    const Array joined = Array::fromVector(headsF, {2, 5, 8});
    const auto expected = matmul(joined, transpose(w["out_proj.weight"])) + w["out_proj.bias"];
    const auto ev = expected.toVector<float>();
    expectCloseRelative(y.toVector<float>(), std::vector<double>(ev.begin(), ev.end()), 1e-5);
}

TEST(MultiHeadAttention, JoinedInputProjectionsKeepParametersAndResults)
{
    // Self-attention of ragged shapes, with and without biases on the projections.
    struct Case {
        bool biases;
        std::int64_t batch, tokens;
    };
    // The single token is the smallest case: its mask has one entry and hides nothing. Lengths 5,
    // 17 and 77 are not multiples of common vector widths, so leftover rows are covered too.
    for (const Case &c : {Case{true, 2, 5}, Case{true, 1, 1}, Case{false, 3, 17}, Case{true, 2, 77}}) {
        SCOPED_TRACE((c.biases ? "biases, " : "no biases, ") + std::to_string(c.batch) + " rows of " +
                     std::to_string(c.tokens));
        MultiHeadAttentionOptions o;
        o.queryBias = o.keyBias = o.valueBias = c.biases;
        o.outputBias = true;
        // Both modules get the same options and weights, and only one is joined, so a difference
        // between their results can come only from the joining.
        MultiHeadAttention plain(24, 3, o), joined(24, 3, o);
        const NamedArrays weights = randomWeights(plain, 60);
        plain.update(weights);
        joined.update(weights);
        ASSERT_TRUE(joined.joinInputProjections());
        EXPECT_TRUE(joined.inputProjectionsJoined());
        // The three 24 by 24 projections are stacked along their outputs, giving 3 * 24 = 72 rows
        // over the shared 24 inputs.
        EXPECT_EQ(joined.joinedWeight().shape(), (Shape{72, 24}));

        // Same keys, shapes and values: a saved or re-read model cannot tell.
        const auto before = plain.parameters(), after = joined.parameters();
        ASSERT_EQ(before.size(), after.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(before[i].first, after[i].first);
            EXPECT_EQ(before[i].second.shape(), after[i].second.shape()) << before[i].first;
            EXPECT_EQ(before[i].second.toVector<float>(), after[i].second.toVector<float>())
                << before[i].first;
        }

        std::vector<float> mask(static_cast<std::size_t>(c.tokens * c.tokens), 0.0f);
        // Hides later positions: row i may see columns 0 to i. With 5 tokens, row 0 hides four
        // columns and row 4 hides none.
        for (std::int64_t i = 0; i < c.tokens; ++i)
            for (std::int64_t j = i + 1; j < c.tokens; ++j)
                mask[static_cast<std::size_t>(i * c.tokens + j)] = -1e9f;
        const Array m = Array::fromVector(mask, {c.tokens, c.tokens});
        const Array x = randomArray({c.batch, c.tokens, 24}, 70, -1.0f, 1.0f);
        const auto expected = plain(x, x, x, m).toVector<float>();
        expectCloseRelative(joined(x, x, x, m).toVector<float>(),
                            std::vector<double>(expected.begin(), expected.end()), 1e-5);
        // Different keys and values take the three products on the views.
        const Array other = randomArray({c.batch, c.tokens, 24}, 71, -1.0f, 1.0f);
        const auto crossExpected = plain(x, other, other, m).toVector<float>();
        expectCloseRelative(joined(x, other, other, m).toVector<float>(),
                            std::vector<double>(crossExpected.begin(), crossExpected.end()), 1e-5);
    }
}

TEST(MultiHeadAttention, InputProjectionsJoinOnlyWhenTheyFitAndSplitAgainWhenReplaced)
{
    struct Case {
        const char *name;
        MultiHeadAttentionOptions options;
        bool joins;
    };
    // Options not named here keep their defaults, so the second case has no input biases and the
    // third has one on the query alone. Joining needs one input width and the same choice of bias
    // for all three projections; each refused case breaks one of these.
    const Case cases[] = {
        {"self-attention", {.queryBias = true, .keyBias = true, .valueBias = true}, true},
        {"other key width", {.keyInputDims = 6}, false},
        {"bias on the query only", {.queryBias = true}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MultiHeadAttention attention(8, 2, c.options);
        attention.update(randomWeights(attention, 80));
        const auto before = attention.parameters();
        EXPECT_EQ(attention.joinInputProjections(), c.joins);
        EXPECT_EQ(attention.inputProjectionsJoined(), c.joins);
        // A refused join must leave the module untouched, down to the storage of each parameter.
        if (!c.joins) {
            for (std::size_t i = 0; i < before.size(); ++i)
                EXPECT_EQ(before[i].second.storage(), attention.parameters()[i].second.storage());
        }
    }

    MultiHeadAttention attention(8, 2, {.queryBias = true, .keyBias = true, .valueBias = true});
    attention.update(randomWeights(attention, 90));
    ASSERT_TRUE(attention.joinInputProjections());
    // New weights for one projection: the joined matrix no longer holds them.
    const Array newKeys = randomArray({8, 8}, 91, -1.0f, 1.0f);
    // The false permits a partial update, so the query and value projections keep the weights they
    // had while joined.
    attention.update({{"key_proj.weight", newKeys}}, false);
    EXPECT_FALSE(attention.inputProjectionsJoined());
    EXPECT_FALSE(attention.joinedWeight().valid());
    // The reference is never joined and is loaded from the parameters as they stand now. Equal
    // results show that attention uses the new key weight and not the matrix from the earlier
    // join.
    MultiHeadAttention reference(8, 2, {.queryBias = true, .keyBias = true, .valueBias = true});
    reference.update(attention.parameters());
    const Array x = randomArray({1, 4, 8}, 92, -1.0f, 1.0f);
    const auto expected = reference(x, x, x).toVector<float>();
    expectCloseRelative(attention(x, x, x).toVector<float>(),
                        std::vector<double>(expected.begin(), expected.end()), 1e-5);
    // Quantised projections are not joined.
    quantize(attention, 8, 4);
    EXPECT_FALSE(attention.joinInputProjections());
}

TEST(MultiHeadAttention, PrepareWeightsJoinsOnlyTheLayersThatAllowIt)
{
    TestEncoder model(8, 2);
    model.update(randomWeights(model, 100));
    // Layer 0 keeps the default, which does not allow joining, so only one of the two layers
    // qualifies.
    model.layers[1]->attention->joinable = true;
    EXPECT_EQ(joinInputProjections(model), 1);
    EXPECT_FALSE(model.layers[0]->attention->inputProjectionsJoined());
    EXPECT_TRUE(model.layers[1]->attention->inputProjectionsJoined());
    // The result counts the layers that are joined after the call, including those joined earlier,
    // so a repeated call returns 1 again and not 0.
    EXPECT_EQ(joinInputProjections(model), 1); // already joined: nothing new
    model.layers[0]->attention->joinable = true;
    // prepareWeights runs the same joining step, which now reaches layer 0 because its flag has
    // just been set.
    prepareWeights(model);
    EXPECT_TRUE(model.layers[0]->attention->inputProjectionsJoined());
}

TEST(Layers, LinearAddedToAResidualMatchesTheSeparateSum)
{
    // Float32 accumulates onto the residual; other types and broadcast residuals add afterwards.
    struct Case {
        const char *name;
        Shape input;
        std::int64_t outputs;
        bool bias;
        Dtype weights;
        Shape residual; // empty: the output's shape
    };
    const Case cases[] = {
        {"ragged rows with bias", {2, 7, 24}, 40, true, Dtype::Float32, {}},
        {"one row without bias", {1, 24}, 8, false, Dtype::Float32, {}},
        {"wide inputs", {3, 96}, 17, true, Dtype::Float32, {}},
        {"float16 weights", {2, 5, 24}, 16, true, Dtype::Float16, {}},
        {"broadcast residual", {2, 5, 24}, 16, true, Dtype::Float32, {16}},
    };
    // Each case uses seed and seed + 1 for the weights and seed + 10 and seed + 11 for the inputs.
    // Steps of 20 keep the cases from sharing seeds.
    unsigned seed = 120;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Linear linear(c.input.back(), c.outputs, c.bias);
        linear.update(randomWeights(linear, seed));
        // Converted after the update, and only the weight: the bias keeps its type, so the float16
        // case mixes the two.
        linear.weight = linear.weight.astype(c.weights);
        Shape outShape = c.input;
        outShape.back() = c.outputs;
        const Array x = randomArray(c.input, seed + 10, -1.0f, 1.0f);
        // The broadcast case has a residual of shape {16} against an output of {2, 5, 16}. The
        // result must take the output's shape, not the residual's.
        const Array residual =
            randomArray(c.residual.empty() ? outShape : c.residual, seed + 11, -1.0f, 1.0f);
        const auto before = residual.toVector<float>();
        const Array y = linear.addedTo(x, residual);
        ASSERT_EQ(y.shape(), outShape);
        const auto expected = (residual + linear(x)).toVector<float>();
        expectCloseRelative(y.toVector<float>(), std::vector<double>(expected.begin(), expected.end()), 1e-5);
        EXPECT_EQ(residual.toVector<float>(), before); // the residual is read, never written
        seed += 20;
    }
}

TEST(Layers, HalfWeightsStayHalfAndComputeInFloat32)
{
    Linear linear(16, 4);
    const Array w16 = astype(randomArray({4, 16}, 60, -1.0f, 1.0f), Dtype::Float16);
    // An update checks the shape but keeps the type of the array it is given, so the layer holds
    // float16 from here on.
    linear.update({{"weight", w16}, {"bias", astype(randomArray({4}, 61, -1.0f, 1.0f), Dtype::Float16)}});
    EXPECT_EQ(linear.weight.dtype(), Dtype::Float16);
    const Array x = randomArray({3, 16}, 62, -1.0f, 1.0f);
    const Array y = linear(x);
    EXPECT_EQ(y.dtype(), Dtype::Float32);
    // The reference widens weight and bias to float32 before the product. Rounding an intermediate
    // result to half precision would miss the tight tolerance below.
    const auto expected =
        (matmul(x, transpose(astype(w16, Dtype::Float32))) + astype(linear.bias, Dtype::Float32))
            .toVector<float>();
    expectCloseRelative(y.toVector<float>(), std::vector<double>(expected.begin(), expected.end()), 1e-6);
}

TEST(Layers, CallTheirOperationsWithTheirSettings)
{
    Conv2d conv(3, 5, 3, 2, 1);
    conv.update(randomWeights(conv, 70));
    const Array image = randomArray({1, 6, 6, 3}, 71, -1.0f, 1.0f);
    // Exact equality is fair here because the layer should make this same call with the same
    // arrays; no tolerance is needed.
    EXPECT_EQ(conv(image).toVector<float>(), conv2d(image, conv.weight, conv.bias, 2, 1).toVector<float>());

    // An epsilon as large as 0.5 visibly changes the result, so a layer that fell back to a small
    // default would fail.
    GroupNorm gn(2, 4, 0.5f);
    gn.update(randomWeights(gn, 72));
    const Array fm = randomArray({1, 3, 3, 4}, 73, -1.0f, 1.0f);
    EXPECT_EQ(gn(fm).toVector<float>(), groupNorm(fm, 2, gn.weight, gn.bias, 0.5f).toVector<float>());

    // With the last argument false the layer has no weight or bias, which corresponds to passing
    // empty arrays to layerNorm.
    LayerNorm ln(4, 1e-3f, false);
    EXPECT_TRUE(ln.parameters().empty());
    EXPECT_EQ(ln(fm).toVector<float>(), layerNorm(fm, {}, {}, 1e-3f).toVector<float>());

    Embedding emb(5, 3);
    const Array table = randomArray({5, 3}, 74, -1.0f, 1.0f);
    emb.update({{"weight", table}});
    const auto rows = emb(Array::fromVector<std::int32_t>({4, 0}, {1, 2})).toVector<float>();
    const auto t = table.toVector<float>();
    // Each table row has 3 values, so id 4 starts at 4 * 3 = 12 and id 0 at 0. Asking for them out
    // of order shows that rows follow the ids.
    EXPECT_EQ(rows, (std::vector<float>{t[12], t[13], t[14], t[0], t[1], t[2]}));

    SinusoidalPositionalEncoding enc(6, 0.01f, 1.0f);
    EXPECT_TRUE(enc.parameters().empty());
    EXPECT_EQ(enc(Array::fromVector<float>({2.0f}, {1})).shape(), (Shape{1, 6}));
}

TEST(Quantize, ReplacesLayersInPlaceUnderTheirKeys)
{
    // The width of 64 is divisible by both group sizes used below, 32 and 64; a width that did not
    // divide would leave the layers unquantised.
    TestEncoder model(64, 2);
    model.update(randomWeights(model, 80));
    const Array ids = Array::fromVector<std::int32_t>({1, 7, 3}, {1, 3});
    const Array x = randomArray({1, 3, 64}, 81, -1.0f, 1.0f);
    // Both results are taken now because quantize replaces these layers, and the originals cannot
    // be run through the model afterwards.
    const auto embedBefore = (*model.embedding)(ids).toVector<float>();
    const auto linearBefore = (*model.layers[1]->linear)(x).toVector<float>();

    quantize(model, 32, 8, isLinearLayer);
    EXPECT_EQ(model.layers[1]->linear->typeName(), "QuantizedLinear");
    EXPECT_EQ(model.layers[0]->attention->queryProjection->typeName(), "QuantizedLinear");
    EXPECT_EQ(model.embedding->typeName(), "Embedding"); // the filter admits linear layers only
    std::set<std::string> keys;
    for (const auto &[key, value] : model.parameters())
        keys.insert(key);
    // The quantised layer has both "biases", which belong with the scales, and "bias", the layer's
    // own added term. They differ by two letters and must both survive.
    EXPECT_TRUE(keys.count("layers.1.linear1.scales"));
    EXPECT_TRUE(keys.count("layers.1.linear1.biases"));
    EXPECT_TRUE(keys.count("layers.1.linear1.bias"));
    EXPECT_TRUE(keys.count("conv.weight"));
    EXPECT_FALSE(keys.count("token_embedding.scales"));
    // The quantised layer computes nearly what the original did.
    const auto linearAfter = (*model.layers[1]->linear)(x).toVector<float>();
    expectCloseRelative(linearAfter, std::vector<double>(linearBefore.begin(), linearBefore.end()), 2e-2);

    // Quantising everything now reaches the embedding; linear layers stay as they are.
    const Array packedBefore = model.parameters()[1].second;
    quantize(model, 64, 4);
    EXPECT_EQ(model.embedding->typeName(), "QuantizedEmbedding");
    const auto embedAfter = (*model.embedding)(ids).toVector<float>();
    // Four bits give far fewer levels than eight, hence a looser tolerance than the 2e-2 used for
    // the linear layer.
    expectCloseRelative(embedAfter, std::vector<double>(embedBefore.begin(), embedBefore.end()), 0.1);
    // The second pass asked for 4 bits, so finding 8 shows that an already quantised layer is
    // passed over and not packed again.
    auto *q = dynamic_cast<QuantizedLinear *>(model.layers[1]->linear.get());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->bits(), 8);
    EXPECT_EQ(model.conv->typeName(), "Conv2d");
}

TEST(Quantize, FilterSeesFullKeysAndUndividedLayersAreLeft)
{
    TestEncoder model(8, 2); // 8 inputs do not fill a group of 32
    std::vector<std::string> seen;
    // Records each key offered, including those it then refuses, and admits only Linear layers.
    quantize(model, 32, 8, [&](const std::string &key, const Module &layer) {
        seen.push_back(key);
        return dynamic_cast<const Linear *>(&layer) != nullptr;
    });
    // The filter accepted this layer, yet it stays a Linear: an input width that does not divide
    // into groups is skipped without an error.
    EXPECT_EQ(model.layers[0]->linear->typeName(), "Linear");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "layers.1.attention.out_proj"), seen.end());
}

} // namespace

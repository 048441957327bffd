/*
 * Checks scaledDotProductAttention against referenceAttention, a plain double computation, and
 * bounds the memory it takes. The parameterised tests run once for each entry of kernelLevels(),
 * so one set of cases covers the kernel paths it lists. Inputs come from fixed seeds, and the same
 * vectors feed both the arrays and the reference, so a difference comes from the computation and
 * not from the data. A separate plain test covers refused shapes and the result type.
 */
#include "NnTestSupport.h"

#include "tensor/Attention.h"
#include "tensor/Memory.h"
#include "tensor/Ops.h"

using namespace vm::tensor;
using namespace vm::tensor::testing;

namespace {

// d and dv are widths per head: the arrays are heads * d wide for queries and keys and heads * dv
// for values, so the second case has values 2 * 40 = 80 wide.
struct AttentionCase {
    std::int64_t batch, heads, queries, keys, d, dv;
    int maskKind; // 0 none, 1 (Lq, Lk) causal, 2 (B, 1, Lq, Lk) random padding mask, 3 (B, H, Lq, Lk) random
};

class AttentionTest : public KernelPaths {};

TEST_P(AttentionTest, MatchesDoubleReferenceWithMasks)
{
    const std::vector<AttentionCase> cases = {
        {2, 3, 37, 53, 8, 5, 1},    // causal-style mask over a square block (Lq ≠ Lk is fine)
        {2, 2, 40, 300, 16, 40, 2}, // keys across several panels and value chunks
        {1, 4, 77, 77, 12, 12, 1},  // the text encoder's causal shape
        {2, 1, 9, 77, 64, 70, 3},   // cross-attention style, a value width above one panel
        {1, 8, 70, 61, 40, 40, 0},  // several query blocks are not needed here, but no mask
    };
    // Each draw takes the next seed, and a mask takes one only for kinds 2 and 3: the first case
    // uses 100 to 102, the second 103 to 106. Inserting a case therefore changes the data of those
    // after it.
    unsigned seed = 100;
    for (const AttentionCase &c : cases) {
        SCOPED_TRACE("case B=" + std::to_string(c.batch) + " H=" + std::to_string(c.heads) +
                     " Lq=" + std::to_string(c.queries) + " Lk=" + std::to_string(c.keys));
        const Shape qs = {c.batch, c.queries, c.heads * c.d}, ks = {c.batch, c.keys, c.heads * c.d},
                    vs = {c.batch, c.keys, c.heads * c.dv};
        const auto q = randomFloats(static_cast<std::size_t>(shapeSize(qs)), seed++, -2.0f, 2.0f);
        const auto k = randomFloats(static_cast<std::size_t>(shapeSize(ks)), seed++, -2.0f, 2.0f);
        const auto v = randomFloats(static_cast<std::size_t>(shapeSize(vs)), seed++, -1.0f, 1.0f);
        std::vector<float> mask;
        Shape maskShape;
        // Leading extents of the mask as the reference sees them; they stay 1 and 1 for the causal
        // mask, which all batches and heads share.
        std::int64_t mb = 1, mh = 1;
        if (c.maskKind == 1) {
            maskShape = {c.queries, c.keys};
            for (std::int64_t i = 0; i < c.queries; ++i)
                for (std::int64_t j = 0; j < c.keys; ++j)
                    mask.push_back(j > i ? -1e9f : 0.0f);
        } else if (c.maskKind >= 2) {
            mb = c.batch;
            mh = c.maskKind == 3 ? c.heads : 1;
            maskShape = {mb, mh, c.queries, c.keys};
            mask = randomFloats(static_cast<std::size_t>(shapeSize(maskShape)), seed++, -3.0f, 0.0f);
            // Masks are added to the scores, so -1e9 leaves a key practically no weight after the
            // softmax.
            for (std::size_t i = 0; i < mask.size(); i += 5)
                mask[i] = -1e9f;
            for (std::size_t r = 0; r < mask.size(); r += static_cast<std::size_t>(c.keys))
                mask[r] = 0.0f; // every row keeps one key
        }
        // The reference takes the scale in double and the kernel the same value rounded to float;
        // the relative tolerance absorbs that difference.
        const double scale = 1.0 / std::sqrt(static_cast<double>(c.d));
        const auto expected = referenceAttention(q, k, v, {c.batch, c.heads, c.queries, c.keys, c.d, c.dv},
                                                 scale, mask, mb, mh);
        const Array y = scaledDotProductAttention(
            Array::fromVector(q, qs), Array::fromVector(k, ks), Array::fromVector(v, vs),
            static_cast<int>(c.heads), static_cast<float>(scale),
            mask.empty() ? Array() : Array::fromVector(mask, maskShape));
        ASSERT_EQ(y.shape(), (Shape{c.batch, c.queries, c.heads * c.dv}));
        expectCloseRelative(y.toVector<float>(), expected, 1e-5);
    }
}

TEST_P(AttentionTest, LongSequencesUseMemoryLinearInTheTokens)
{
    // 4096 tokens, one head of 8 features: a full score matrix would take 64 MiB.
    const std::int64_t tokens = 4096;
    const Array q = randomArray({1, tokens, 8}, 1, -1.0f, 1.0f),
                k = randomArray({1, tokens, 8}, 2, -1.0f, 1.0f),
                v = randomArray({1, tokens, 8}, 3, -1.0f, 1.0f);
    // The order matters: q, k and v exist before the baseline is read, so their storage is not
    // counted, and the peak is read before toVector adds copies.
    clearCache();
    resetPeakMemory();
    const std::int64_t before = activeMemory();
    const Array y = scaledDotProductAttention(q, k, v, 1, 0.35f);
    const std::int64_t used = peakMemory() - before;
    // The limit is an eighth of the full score matrix, 4096 * 4096 * 4 / 8 bytes = 8 MiB, while
    // the result itself needs only 4096 * 8 * 4 bytes = 128 KiB.
    EXPECT_LT(used, tokens * tokens * 4 / 8) << used << " bytes at peak";
    // Spot check one row against the reference computed from the same data.
    const auto qv = q.toVector<float>(), kv = k.toVector<float>(), vv = v.toVector<float>();
    const auto yv = y.toVector<float>();
    // An output row depends on its own query and on all keys and values, so a reference with one
    // query is enough for the first row, one past the middle and the last.
    for (std::int64_t i : {std::int64_t{0}, std::int64_t{2049}, tokens - 1}) {
        const std::vector<float> row(qv.begin() + i * 8, qv.begin() + (i + 1) * 8);
        const auto expected = referenceAttention(row, kv, vv, {1, 1, 1, tokens, 8, 8}, 0.35f);
        for (int f = 0; f < 8; ++f)
            EXPECT_NEAR(yv[static_cast<std::size_t>(i * 8 + f)], expected[static_cast<std::size_t>(f)], 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AttentionTest, kernelLevels(), kernelPathName);

TEST(Attention, RefusesShapesThatDoNotFitTheHeads)
{
    const Array q = zeros({1, 4, 8});
    EXPECT_THROW(scaledDotProductAttention(q, zeros({1, 5, 8}), zeros({1, 6, 8}), 2, 1.0f),
                 Error); // key/value count
    // Width 6 does divide by 2 heads, but gives 3 features per head against the 4 of the queries.
    EXPECT_THROW(scaledDotProductAttention(q, zeros({1, 5, 6}), zeros({1, 5, 6}), 2, 1.0f),
                 Error);                                                             // feature width
    EXPECT_THROW(scaledDotProductAttention(q, q, q, 3, 1.0f), Error);                // 8 % 3
    EXPECT_THROW(scaledDotProductAttention(q, q, q, 2, 1.0f, zeros({3, 4})), Error); // mask shape
    // Mixed operand types are accepted, and the result takes the wider one.
    EXPECT_EQ(scaledDotProductAttention(astype(q, Dtype::Float16), q, q, 2, 1.0f).dtype(), Dtype::Float32);
}

} // namespace

/*
 * Checks matrix products at two levels: matmul and addmm on arrays, and the gemm kernels on raw
 * buffers with explicit leading dimensions and strides. Expected values come from naive loops that
 * accumulate in double. Large results are judged by one relative error over the whole output,
 * small ones element by element or exactly. Several tests repeat their cases under different
 * thread counts, held by a ThreadCountScope for the length of a loop body, to cover products split
 * in different ways.
 */
#include "TestSupport.h"

#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/kernels/Gemm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace vm::tensor;
using vm::tensor::test::randomArray;
using vm::tensor::test::ThreadCountScope;

namespace {

// Naive double-precision batched product with NumPy broadcasting of the batch axes.
std::vector<double> referenceMatmul(const Array &a, const Array &b, Shape &outShape)
{
    // The last two axes form the matrix and the rest are batch axes, so both operands need at
    // least two dimensions. Products with vectors are checked against literal values instead.
    const Shape batchA(a.shape().begin(), a.shape().end() - 2);
    const Shape batchB(b.shape().begin(), b.shape().end() - 2);
    const Shape batch = broadcastShapes(batchA, batchB);
    const std::int64_t M = a.dim(-2), K = a.dim(-1), N = b.dim(-1);
    outShape = batch;
    outShape.push_back(M);
    outShape.push_back(N);
    // Stretching the batch axes and then copying gives every matrix of the batch its own data, so
    // that plain offsets work below. For {3, 1, 10, 8} times {1, 5, 8, 6} the batch is {3, 5} and
    // this operand becomes {3, 5, 10, 8}.
    const Array ab = contiguous(broadcastTo(a, [&] {
        Shape s = batch;
        s.push_back(M);
        s.push_back(K);
        return s;
    }()));
    const Array bb = contiguous(broadcastTo(b, [&] {
        Shape s = batch;
        s.push_back(K);
        s.push_back(N);
        return s;
    }()));
    const auto va = ab.toVector<double>();
    const auto vb = bb.toVector<double>();
    // An empty batch shape counts as one matrix, so plain two-dimensional operands take the same
    // loops.
    const std::int64_t count = shapeSize(batch);
    std::vector<double> out(static_cast<std::size_t>(count * M * N));
    for (std::int64_t p = 0; p < count; ++p)
        for (std::int64_t i = 0; i < M; ++i)
            for (std::int64_t j = 0; j < N; ++j) {
                // Matrix p is the p-th block of M rows, so row i sits at p * M + i. With M = 10
                // and K = 8, p = 2, i = 3, k = 1 reads element 23 * 8 + 1 = 185.
                double acc = 0;
                for (std::int64_t k = 0; k < K; ++k)
                    acc += va[static_cast<std::size_t>((p * M + i) * K + k)] *
                           vb[static_cast<std::size_t>((p * K + k) * N + j)];
                out[static_cast<std::size_t>((p * M + i) * N + j)] = acc;
            }
    return out;
}

// Relative error in the Frobenius norm.
double relativeError(const std::vector<double> &got, const std::vector<double> &expected)
{
    // Errors are summed over the whole result before dividing, so an element that cancels to
    // nearly zero does not dominate as it would in an elementwise ratio.
    double diff = 0, norm = 0;
    // Runs over got, so expected must hold at least as many values; the tests with tables of cases
    // assert the shape first.
    for (std::size_t i = 0; i < got.size(); ++i) {
        diff += (got[i] - expected[i]) * (got[i] - expected[i]);
        norm += expected[i] * expected[i];
    }
    // The floor avoids 0 / 0 when the expected values are all zero. A NaN in got makes the result
    // NaN, which fails the EXPECT_LT of the callers.
    return std::sqrt(diff / std::max(norm, 1e-300));
}

} // namespace

TEST(Matmul, MatchesADoubleReferenceOnBatchedAndBroadcastShapes)
{
    struct Case {
        Shape a, b;
    };
    // Broadcasting is tried with either operand lacking batch axes of the other's length,
    // including {3, 1} against {1, 5}. The last two cases reduce the product to a single element
    // per matrix.
    const std::vector<Case> cases = {
        {{3, 4}, {4, 5}},         {{64, 300}, {300, 33}},        {{4, 17, 9}, {4, 9, 13}},
        {{2, 77, 96}, {96, 200}}, {{3, 1, 10, 8}, {1, 5, 8, 6}}, {{1, 129, 40}, {8, 40, 65}},
        {{512, 64}, {64, 512}},   {{2, 3, 1, 16}, {16, 1}},      {{1, 1}, {1, 1}},
    };
    for (int threads : {1, 4}) {
        ThreadCountScope scope(threads);
        for (const Case &c : cases) {
            const Array a = randomArray(c.a, 21);
            const Array b = randomArray(c.b, 22);
            Shape expectedShape;
            // Also fills expectedShape, which the assertion on the result's shape needs.
            const auto expected = referenceMatmul(a, b, expectedShape);
            const Array got = matmul(a, b);
            ASSERT_EQ(got.shape(), expectedShape) << shapeString(c.a) << " x " << shapeString(c.b);
            EXPECT_LT(relativeError(got.toVector<double>(), expected), 1e-5)
                << shapeString(c.a) << " x " << shapeString(c.b) << " with " << threads << " threads";
        }
    }
}

TEST(Matmul, TransposedViewsHalfOperandsAndVectors)
{
    const Array q = randomArray({2, 8, 50, 40}, 31);
    // The last axis matches that of q, so the swapped view is 40 by 60 and the scores have shape
    // {2, 8, 50, 60}.
    const Array k = randomArray({2, 8, 60, 40}, 32);
    // Qᵀ-style product through a transposed view, without copying it first.
    const Array scores = matmul(q, swapAxes(k, -1, -2));
    Shape shape;
    // The reference gets a contiguous copy of the same view, so a misread stride in the product
    // shows up as an error.
    const auto expected = referenceMatmul(q, contiguous(swapAxes(k, -1, -2)), shape);
    EXPECT_EQ(scores.shape(), shape);
    EXPECT_LT(relativeError(scores.toVector<double>(), expected), 1e-5);
    // Left operand transposed.
    const Array at = randomArray({30, 20}, 33);
    const Array b = randomArray({30, 10}, 34);
    EXPECT_LT(relativeError(matmul(transpose(at), b).toVector<double>(),
                            referenceMatmul(contiguous(transpose(at)), b, shape)),
              1e-5);
    // A strided operand neither row-major nor transposed is copied.
    const Array strided = slice(randomArray({40, 30}, 35), {0, 0}, {40, 30}, {2, 3});
    // Steps 2 and 3 over {40, 30} leave a 20 by 10 matrix. The right operand is drawn twice from
    // seed 36, so both products see the same values.
    EXPECT_LT(relativeError(matmul(strided, randomArray({10, 7}, 36)).toVector<double>(),
                            referenceMatmul(copy(strided), randomArray({10, 7}, 36), shape)),
              1e-5);
    // float16 operands: float32 arithmetic, float16 result.
    const Array h1 = randomArray({16, 32}, 37).astype(Dtype::Float16);
    const Array h2 = randomArray({32, 8}, 38).astype(Dtype::Float16);
    const Array hp = matmul(h1, h2);
    EXPECT_EQ(hp.dtype(), Dtype::Float16);
    // Widening float16 to float32 is exact, so the reference multiplies the very values stored in
    // h1 and h2.
    const auto href = referenceMatmul(h1.astype(Dtype::Float32), h2.astype(Dtype::Float32), shape);
    // The bound is looser because the result is stored in float16, where rounding a normal value
    // can cost up to 2^-11, about 5e-4.
    EXPECT_LT(relativeError(hp.toVector<double>(), href), 1e-3);
    // With one float32 operand the result is no longer narrowed to float16.
    EXPECT_EQ(matmul(h1, h2.astype(Dtype::Float32)).dtype(), Dtype::Float32);
    // Vectors.
    const Array v = Array::fromVector<float>({1, 2, 3}, {3});
    const Array m = Array::fromVector<float>({1, 0, 0, 1, 1, 1}, {3, 2});
    // A vector on the left acts as a row, and that axis disappears from the result. The values are
    // 1 + 0 + 3 = 4 and 0 + 2 + 3 = 5.
    EXPECT_EQ(matmul(v, m).shape(), (Shape{2}));
    EXPECT_EQ(matmul(v, m).toVector<float>(), (std::vector<float>{4, 5}));
    // On the right the vector acts as a column; with m transposed the sums are the same.
    EXPECT_EQ(matmul(transpose(m), v).toVector<float>(), (std::vector<float>{4, 5}));
    // Two vectors give a result without dimensions, here 1 + 4 + 9 = 14.
    EXPECT_EQ(matmul(v, v).shape(), Shape{});
    EXPECT_FLOAT_EQ(matmul(v, v).item<float>(), 14.0f);
    // The inner dimensions 4 and 5 differ.
    EXPECT_THROW(matmul(randomArray({3, 4}, 1), randomArray({5, 2}, 2)), Error);
    // The inner dimensions agree at 4, but batches of 2 and 3 cannot be broadcast.
    EXPECT_THROW(matmul(randomArray({2, 3, 4}, 1), randomArray({3, 4, 2}, 2)), Error);
}

TEST(Matmul, AddmmFoldsTheBias)
{
    const Array x = randomArray({2, 5, 12}, 41);
    const Array w = randomArray({12, 7}, 42);
    const Array bias = randomArray({7}, 43);
    // The first factor scales the product and the second the bias: 0.5 * (x · w) + 2 * bias.
    const auto got = addmm(bias, x, w, 0.5f, 2.0f).toVector<double>();
    const auto product = matmul(x, w).toVector<double>();
    const auto vb = bias.toVector<double>();
    // The last axis has length 7, so i % 7 is the column and picks the matching bias entry for
    // every row.
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], 0.5 * product[i] + 2.0 * vb[i % 7], 1e-5);
}

// The linear layers' product x · Wᵀ (+ bias) on tall left operands split over the pool: rows not a
// multiple of the tile, odd and long inner dimensions, half-precision weights seen transposed
// (widened: the bfloat16 products have their own tests).
TEST(Matmul, TallProductsWithTransposedWeightsMatchADoubleReference)
{
    // The reference uses x unrounded, so a mode that rounds the input to bfloat16 would miss the
    // 1e-5 bound. The object is named so that the mode lasts until the test ends.
    const vm::tensor::test::HalfComputeScope widened(HalfCompute::Float32);
    // The weight is drawn as (out, k), with k the last axis of x. weightTransposed selects how it
    // is then laid out, not the values, so the expected product is the same either way.
    struct Case {
        Shape x;
        std::int64_t out;
        Dtype weightType;
        bool bias;
        bool weightTransposed;
    };
    const std::vector<Case> cases = {
        {{203, 37}, 97, Dtype::Float32, true, true},   {{2, 131, 64}, 61, Dtype::Float32, false, true},
        {{150, 1601}, 50, Dtype::Float32, true, true}, {{257, 33}, 5, Dtype::Float16, true, true},
        {{129, 75}, 49, Dtype::BFloat16, false, true}, {{200, 19}, 101, Dtype::Float16, true, false},
        {{136, 48}, 96, Dtype::Float32, false, false},
    };
    for (int threads : {1, 4}) {
        ThreadCountScope scope(threads);
        for (const Case &c : cases) {
            const std::int64_t k = c.x.back();
            const Array x = randomArray(c.x, 51);
            const Array w = randomArray({c.out, k}, 52).astype(c.weightType);
            // A transposed view of (out, in) weights, or weights stored (in, out).
            const Array wt = c.weightTransposed ? swapAxes(w, 0, 1) : contiguous(swapAxes(w, 0, 1));
            // Without a bias the empty array is never passed on, because matmul is called in place
            // of addmm.
            const Array bias = c.bias ? randomArray({c.out}, 53) : Array();
            const std::string what = shapeString(c.x) + " x " + std::to_string(c.out) + " " +
                                     std::string(dtypeName(c.weightType)) + " threads " +
                                     std::to_string(threads);
            Shape shape;
            // The weights are widened after being rounded to their own type, so precision lost in
            // storing them does not count as an error of the product.
            auto expected = referenceMatmul(x, contiguous(wt).astype(Dtype::Float32), shape);
            if (c.bias) {
                const auto vb = bias.toVector<double>();
                for (std::size_t i = 0; i < expected.size(); ++i)
                    expected[i] += vb[i % static_cast<std::size_t>(c.out)];
            }
            const Array got = c.bias ? addmm(bias, x, wt) : matmul(x, wt);
            ASSERT_EQ(got.shape(), shape) << what;
            // Half-precision weights do not narrow the result while x is float32.
            EXPECT_EQ(got.dtype(), Dtype::Float32) << what;
            EXPECT_LT(relativeError(got.toVector<double>(), expected), 1e-5) << what;
        }
    }
}

TEST(Gemm, HonoursLeadingDimensionsTransposesAndBeta)
{
    using kernels::Transpose;
    // A is 3×4 stored in a 3×6 buffer; B is stored transposed (5×4 in a 5×4 buffer); C is 3×5
    // inside a 3×8 buffer whose other columns must stay untouched.
    std::vector<float> A(18), B(20), C(24, 100.0f);
    // The padding columns of A get nonzero values too, so a kernel that ignored the leading
    // dimension 6 would read wrong numbers.
    for (std::size_t i = 0; i < A.size(); ++i)
        A[i] = static_cast<float>(i % 7) - 3;
    for (std::size_t i = 0; i < B.size(); ++i)
        B[i] = static_cast<float>(i % 5) * 0.5f;
    // The sizes are M = 3, N = 5, K = 4. The strides 6, 4 and 8 are the row lengths of the
    // buffers, not of the matrices.
    kernels::gemm(Transpose::No, Transpose::Yes, 3, 5, 4, 2.0f, A.data(), 6, B.data(), 4, 0.5f, C.data(), 8);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 8; ++j) {
            // Columns 5 to 7 of C lie outside the product and must keep their initial 100.
            double expected = 100.0;
            if (j < 5) {
                double acc = 0;
                for (int k = 0; k < 4; ++k)
                    acc += A[static_cast<std::size_t>(i * 6 + k)] * B[static_cast<std::size_t>(j * 4 + k)];
                // For i = j = 0 the rows are {-3, -2, -1, 0} and {0, 0.5, 1, 1.5}, so acc is -2
                // and the result is -4 + 50 = 46.
                expected = 2.0 * acc + 0.5 * 100.0;
            }
            EXPECT_NEAR(C[static_cast<std::size_t>(i * 8 + j)], expected, 1e-4) << i << "," << j;
        }
    // beta = 0 ignores NaN in C; a shared operand with stride 0 across a batch.
    std::vector<float> shared = {1, 2, 3, 4}, rhs = {1, 0, 0, 1, 2, 0, 0, 2}, out(8, NAN);
    // The right operands are the identity and twice the identity, so the output is the shared
    // matrix followed by its double. Starting from NaN shows that C is not read when beta is 0.
    kernels::gemmStridedBatched(Transpose::No, Transpose::No, 2, 2, 2, 1.0f, shared.data(), 2, 0, rhs.data(),
                                2, 4, 0.0f, out.data(), 2, 4, 2);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 2, 4, 6, 8}));
    // K = 3 needs rows of at least three entries in A, but its leading dimension is 2.
    EXPECT_THROW(kernels::gemm(Transpose::No, Transpose::No, 2, 2, 3, 1.0f, shared.data(), 2, rhs.data(), 2,
                               0.0f, out.data(), 2),
                 Error);
}

// Products large enough to be cut into several tiles per thread: the last tile of rows or columns
// ragged, transposed operands, alpha and beta, a batch smaller than the pool, and C inside a wider
// buffer whose other columns stay as they were.
TEST(Gemm, ProductsCutIntoManyTilesMatchADoubleReference)
{
    using kernels::Transpose;
    struct Case {
        std::int64_t M, N, K, batch;
        Transpose ta, tb;
        float alpha, beta;
    };
    const std::vector<Case> cases = {
        {1203, 517, 300, 1, Transpose::No, Transpose::Yes, 1.0f, 1.0f},  // rows, ragged last tile
        {301, 1909, 400, 1, Transpose::No, Transpose::No, 0.5f, 0.0f},   // columns, ragged last tile
        {777, 300, 350, 2, Transpose::Yes, Transpose::Yes, 1.0f, -2.0f}, // batch below the pool
        {2049, 95, 1003, 1, Transpose::Yes, Transpose::No, 2.0f, 0.25f}, // narrow, long inner dimension
        {300, 131, 8200, 1, Transpose::No, Transpose::Yes, 1.0f, 0.5f},  // a grid, ragged both ways
    };
    // Exactly representable in float32, so the equality test on the padding is valid.
    constexpr float kUntouched = 1234.5f;
    for (const Case &c : cases) {
        // Leading dimensions are stored row lengths: a transposed A is kept as K rows of M, a
        // transposed B as N rows of K.
        const std::int64_t lda = c.ta == Transpose::Yes ? c.M : c.K;
        const std::int64_t ldb = c.tb == Transpose::Yes ? c.K : c.N;
        // Three spare columns per row reveal a tile that writes past its right edge.
        const std::int64_t ldc = c.N + 3;
        const auto a = randomArray({c.batch, c.M * c.K}, 61).toVector<float>();
        const auto b = randomArray({c.batch, c.K * c.N}, 62).toVector<float>();
        const auto initial = randomArray({c.batch, c.M, c.N}, 63).toVector<float>();
        // Computed once per case, outside the loop over thread counts, as the largest case takes
        // about 322 million multiply-adds. Values are appended by matrix, row and column, the
        // order in which got is collected.
        std::vector<double> expected;
        for (std::int64_t p = 0; p < c.batch; ++p) {
            const float *ap = a.data() + p * c.M * c.K;
            const float *bp = b.data() + p * c.K * c.N;
            for (std::int64_t i = 0; i < c.M; ++i)
                for (std::int64_t j = 0; j < c.N; ++j) {
                    double acc = 0;
                    for (std::int64_t k = 0; k < c.K; ++k)
                        acc += double(c.ta == Transpose::Yes ? ap[k * lda + i] : ap[i * lda + k]) *
                               double(c.tb == Transpose::Yes ? bp[j * ldb + k] : bp[k * ldb + j]);
                    expected.push_back(
                        c.alpha * acc +
                        c.beta * double(initial[static_cast<std::size_t>((p * c.M + i) * c.N + j)]));
                }
        }
        for (int threads : {1, 3, 8}) {
            ThreadCountScope scope(threads);
            const std::string what = std::to_string(c.M) + "x" + std::to_string(c.N) + "x" +
                                     std::to_string(c.K) + " batch " + std::to_string(c.batch) + " threads " +
                                     std::to_string(threads);
            // Built afresh for every thread count, because the call overwrites C and beta needs
            // the initial values again.
            std::vector<float> out(static_cast<std::size_t>(c.batch * c.M * ldc), kUntouched);
            // Spreads the dense rows of initial over the wider rows of the buffer, leaving the
            // last three columns at kUntouched.
            for (std::int64_t r = 0; r < c.batch * c.M; ++r)
                std::copy_n(initial.data() + r * c.N, c.N, out.data() + r * ldc);
            // The batch strides follow from the storage: M * K and K * N for the dense operands,
            // but M * ldc for C, whose rows are padded.
            kernels::gemmStridedBatched(c.ta, c.tb, c.M, c.N, c.K, c.alpha, a.data(), lda, c.M * c.K,
                                        b.data(), ldb, c.K * c.N, c.beta, out.data(), ldc, c.M * ldc,
                                        c.batch);
            std::vector<double> got;
            bool untouched = true;
            for (std::int64_t r = 0; r < c.batch * c.M; ++r) {
                // Takes the N product columns of each row and drops the padding, so that got has
                // the dense layout of expected.
                got.insert(got.end(), out.begin() + r * ldc, out.begin() + r * ldc + c.N);
                untouched = untouched && std::all_of(out.begin() + r * ldc + c.N, out.begin() + (r + 1) * ldc,
                                                     [](float v) { return v == kUntouched; });
            }
            EXPECT_LT(relativeError(got, expected), 1e-5) << what;
            EXPECT_TRUE(untouched) << what;
        }
    }
}

// addmm with a bias row, which the product's tiles write themselves, on each way through the
// product: one tall product over a batch, a batch of transposed operands, a wide product cut into
// column tiles, batches that are not evenly spaced (given by pointers), float16 biases, alpha and
// beta (beta = 0 ignores even NaN).
TEST(Matmul, AddmmWithABiasRowMatchesADoubleReference)
{
    const vm::tensor::test::HalfComputeScope widened(HalfCompute::Float32);
    // Holds finished arrays and not shapes, since some cases differ only in how their operands lie
    // in memory.
    struct Case {
        const char *name;
        Array x, w;
        Dtype biasType;
        float alpha, beta;
        bool nanBias;
    };
    // Keeps two of four matrices along axis 1. In the source array they start at elements 0, 2000,
    // 8000, 10000 and so on, so no single stride steps through the batch.
    const Array uneven = sliceAxis(randomArray({3, 4, 50, 40}, 71), 1, 0, 2);
    const std::vector<Case> cases = {
        {"tall batch", randomArray({2, 700, 300}, 72), randomArray({300, 900}, 73), Dtype::Float32, 1.0f,
         1.0f, false},
        {"transposed batch", swapAxes(randomArray({2, 300, 701}, 74), 1, 2), randomArray({300, 257}, 75),
         Dtype::Float16, 0.5f, -1.0f, false},
        {"wide", randomArray({300, 64}, 80), randomArray({64, 3001}, 81), Dtype::Float32, 1.0f, 1.0f, false},
        {"uneven batch", uneven, randomArray({40, 33}, 76), Dtype::Float32, 1.0f, 2.0f, false},
        {"beta 0", randomArray({600, 50}, 77), randomArray({50, 3000}, 78), Dtype::Float32, 1.5f, 0.0f, true},
    };
    for (const Case &c : cases) {
        const std::int64_t n = c.w.dim(1);
        // A bias of NaN turns up in every output if beta = 0 is applied as a multiplication.
        const Array bias =
            c.nanBias ? full({n}, NAN, Dtype::Float32) : randomArray({n}, 79).astype(c.biasType);
        Shape shape;
        auto expected = referenceMatmul(c.x, c.w, shape);
        const auto vb = bias.toVector<double>();
        // The bias term is left out when beta is 0, because 0 * NaN would make the reference
        // itself NaN. Otherwise i % n picks the bias entry of the column.
        for (std::size_t i = 0; i < expected.size(); ++i)
            expected[i] =
                c.alpha * expected[i] + (c.beta == 0.0f ? 0.0 : c.beta * vb[i % static_cast<std::size_t>(n)]);
        for (int threads : {1, 8}) {
            ThreadCountScope scope(threads);
            const std::string what = std::string(c.name) + " threads " + std::to_string(threads);
            const Array got = addmm(bias, c.x, c.w, c.alpha, c.beta);
            // Stops before the error is computed, which relies on both sides having the same
            // number of values.
            ASSERT_EQ(got.shape(), shape) << what;
            EXPECT_LT(relativeError(got.toVector<double>(), expected), 1e-5) << what;
        }
    }
}

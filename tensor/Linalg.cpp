/*
 * Computes matrix products over batches of strided arrays, with or without an added term, in as
 * few kernel calls as the operands' layouts allow. matmul and addmm settle shapes and result type
 * in productShape; product then picks the element type the kernels work in, and productOf chooses
 * between one tall product, an evenly strided batch and lists of pointers. Results gather in a
 * contiguous float32 buffer that is cast to the result type at the end. linear takes the same
 * route unless its weights ask for native bfloat16, when it runs a reordered form kept with the
 * weights. The mode behind that choice is a process-wide atomic.
 */
#include "tensor/Linalg.h"

#include "tensor/DerivedWeights.h"
#include "tensor/kernels/Primitives.h"

#include "tensor/Ops.h"
#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/Gemm.h"

#include <algorithm>
#include <atomic>

#include <vector>

namespace vm::tensor {
namespace {

using kernels::Transpose;

// One operand as the gemm kernels take it. Holding the array keeps its buffer alive while
// productOf works with raw pointers into it, which matters when prepare made a copy. ld counts
// elements between neighbouring rows as stored, so between columns of the matrix when trans is
// Yes.
struct MatrixOperand {
    Array array; // float32 or bfloat16, at least 2-D
    Transpose trans = Transpose::No;
    std::int64_t ld = 0;
};

// Uses the operand's own layout when its last two axes are row-major or transposed row-major,
// and copies it otherwise.
MatrixOperand prepare(const Array &x)
{
    const std::int64_t rows = x.dim(-2);
    const std::int64_t cols = x.dim(-1);
    const std::int64_t s1 = x.strides()[static_cast<std::size_t>(x.ndim() - 2)];
    const std::int64_t s0 = x.strides()[static_cast<std::size_t>(x.ndim() - 1)];
    // A 3×4 matrix with strides (4, 1) passes here with ld 4. Its transposed view, 4×3 with
    // strides (1, 4), fails here and passes the next test, also with ld 4. The stride of an axis
    // of length 1 is never stepped along, so ld then comes from the other length, and at least 1
    // keeps it valid for empty matrices.
    if ((cols == 1 || s0 == 1) && (rows == 1 || s1 >= cols) && s1 >= 0)
        return {x, Transpose::No,
                rows == 1 ? std::max<std::int64_t>(cols, 1) : std::max<std::int64_t>(s1, 1)};
    if ((rows == 1 || s1 == 1) && (cols == 1 || s0 >= rows) && s0 >= 0)
        return {x, Transpose::Yes, cols == 1 ? std::max<std::int64_t>(rows, 1) : s0};
    // Reached by layouts gemm cannot describe, such as a row broadcast with stride 0, a negative
    // stride or a step between elements on both axes. The copy is taken to be row-major without
    // gaps, hence ld = cols.
    Array copied = copy(x);
    return {copied, Transpose::No, std::max<std::int64_t>(cols, 1)};
}

// Element offsets of every batch matrix of x (batch axes broadcast to batchShape).
std::vector<std::int64_t> batchOffsets(const Array &x, const Shape &batchShape)
{
    const int nb = static_cast<int>(batchShape.size());
    const int xb = x.ndim() - 2;
    // Batch axes line up from the right. Axes that x lacks or has with length 1 keep stride 0, so
    // the same matrix is repeated along them: batch (3, 1) against (2, 3, 4) leaves only the
    // middle stride set.
    Strides strides(static_cast<std::size_t>(nb), 0);
    for (int i = 0; i < xb; ++i) {
        const std::size_t o = static_cast<std::size_t>(nb - xb + i);
        if (x.shape()[static_cast<std::size_t>(i)] != 1)
            strides[o] = x.strides()[static_cast<std::size_t>(i)];
    }
    const std::int64_t count = shapeSize(batchShape);
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(count), x.offset());
    std::vector<std::int64_t> index(static_cast<std::size_t>(nb), 0);
    for (std::int64_t k = 0; k < count; ++k) {
        std::int64_t off = x.offset();
        for (int d = 0; d < nb; ++d)
            off += index[static_cast<std::size_t>(d)] * strides[static_cast<std::size_t>(d)];
        offsets[static_cast<std::size_t>(k)] = off;
        // Counts like an odometer with the last axis fastest, so entry k belongs to the k-th M × N
        // block of the contiguous output.
        for (int d = nb - 1; d >= 0; --d) {
            if (++index[static_cast<std::size_t>(d)] < batchShape[static_cast<std::size_t>(d)])
                break;
            index[static_cast<std::size_t>(d)] = 0;
        }
    }
    return offsets;
}

// True for any step when there are fewer than two offsets. Step 0 asks whether the whole batch
// shares one matrix.
bool evenlySpaced(const std::vector<std::int64_t> &offsets, std::int64_t step)
{
    for (std::size_t i = 1; i < offsets.size(); ++i)
        if (offsets[i] - offsets[i - 1] != step)
            return false;
    return true;
}

// Every row of C (rows × n, contiguous) set to rowBias, when there is one.
void fillRows(const float *rowBias, float *C, std::int64_t n, std::int64_t rows)
{
    if (rowBias)
        for (std::int64_t i = 0; i < rows; ++i)
            std::copy_n(rowBias, n, C + i * n);
}

// The two overloads let productOf stay the same for both element types. The float32 kernel takes
// the bias row itself.
void stridedProduct(Transpose ta, Transpose tb, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
                    const float *A, std::int64_t lda, std::int64_t sa, const float *B, std::int64_t ldb,
                    std::int64_t sb, float beta, float *C, std::int64_t ldc, std::int64_t sc,
                    std::int64_t batch, const float *rowBias)
{
    kernels::gemmStridedBatched(ta, tb, M, N, K, alpha, A, lda, sa, B, ldb, sb, beta, C, ldc, sc, batch,
                                rowBias);
}

// The bfloat16 kernel takes no bias row, so the bias is written into C first and enters the
// product as its earlier contents, scaled by beta. The fill treats C as M * batch rows of N
// without gaps, so callers must pass ldc = N and, for a batch, sc = M * N.
void stridedProduct(Transpose ta, Transpose tb, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
                    const std::uint16_t *A, std::int64_t lda, std::int64_t sa, const std::uint16_t *B,
                    std::int64_t ldb, std::int64_t sb, float beta, float *C, std::int64_t ldc,
                    std::int64_t sc, std::int64_t batch, const float *rowBias)
{
    fillRows(rowBias, C, N, M * batch);
    kernels::gemmBf16StridedBatched(ta, tb, M, N, K, alpha, A, lda, sa, B, ldb, sb, beta, C, ldc, sc, batch);
}

void pointerProduct(Transpose ta, Transpose tb, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
                    const std::vector<const float *> &A, std::int64_t lda,
                    const std::vector<const float *> &B, std::int64_t ldb, float beta,
                    const std::vector<float *> &C, std::int64_t ldc)
{
    kernels::gemmBatched(ta, tb, M, N, K, alpha, A.data(), lda, B.data(), ldb, beta, C.data(), ldc,
                         static_cast<std::int64_t>(A.size()));
}

// Runs one product per matrix, each as a batch of one, for which the strides between matrices play
// no part.
void pointerProduct(Transpose ta, Transpose tb, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
                    const std::vector<const std::uint16_t *> &A, std::int64_t lda,
                    const std::vector<const std::uint16_t *> &B, std::int64_t ldb, float beta,
                    const std::vector<float *> &C, std::int64_t ldc)
{
    for (std::size_t i = 0; i < A.size(); ++i)
        kernels::gemmBf16StridedBatched(ta, tb, M, N, K, alpha, A[i], lda, 0, B[i], ldb, 0, beta, C[i], ldc,
                                        0, 1);
}

// out (float32, contiguous, shape batch + (M, N)) = alpha · a × b + beta · out, with both operands
// already of T's type (float for float32, uint16_t for bfloat16); with rowBias (N values), out's
// contents are rowBias in every row instead.
template <class T>
void productOf(const Array &a, const Array &b, Array &out, float alpha, float beta, const float *rowBias)
{
    const MatrixOperand A = prepare(a);
    const MatrixOperand B = prepare(b);
    const std::int64_t M = a.dim(-2);
    const std::int64_t K = a.dim(-1);
    const std::int64_t N = b.dim(-1);
    const Shape batchShape(out.shape().begin(), out.shape().end() - 2);
    const auto offsetsA = batchOffsets(A.array, batchShape);
    const auto offsetsB = batchOffsets(B.array, batchShape);
    // The base is the start of the storage, not the array's first element, because batchOffsets
    // already includes the array's own offset.
    const auto *baseA = reinterpret_cast<const T *>(A.array.storage().get());
    const auto *baseB = reinterpret_cast<const T *>(B.array.storage().get());
    float *C = out.mutableData<float>();
    const std::int64_t batch = static_cast<std::int64_t>(offsetsA.size());

    // A shared right operand and a row-major left operand whose matrices follow one another:
    // one tall product instead of a batch.
    if (batch > 1 && A.trans == Transpose::No && evenlySpaced(offsetsB, 0) &&
        evenlySpaced(offsetsA, M * A.ld)) {
        // For a of shape (8, 16, 32) with ld 32, offsets 512 apart and one shared b, this is a
        // single product with 128 rows. It needs row-major storage, where the next matrix simply
        // continues the rows. The output fits because its blocks follow one another with N values
        // per row.
        stridedProduct(A.trans, B.trans, M * batch, N, K, alpha, baseA + offsetsA[0], A.ld, 0,
                       baseB + offsetsB[0], B.ld, 0, beta, C, N, 0, 1, rowBias);
        return;
    }
    if (batch > 0) {
        // The first two offsets propose the stride and evenlySpaced then checks it against the
        // whole batch. A shared operand passes with stride 0.
        const std::int64_t strideA = batch > 1 ? offsetsA[1] - offsetsA[0] : 0;
        const std::int64_t strideB = batch > 1 ? offsetsB[1] - offsetsB[0] : 0;
        if (evenlySpaced(offsetsA, strideA) && evenlySpaced(offsetsB, strideB)) {
            stridedProduct(A.trans, B.trans, M, N, K, alpha, baseA + offsetsA[0], A.ld, strideA,
                           baseB + offsetsB[0], B.ld, strideB, beta, C, N, M * N, batch, rowBias);
            return;
        }
    }
    // Left for uneven batches: batch (2, 1) broadcast to (2, 3) gives offsets 0, 0, 0, s, s, s. An
    // empty batch also ends up here, with nothing to fill. pointerProduct takes no bias, so the
    // rows must be written before it runs.
    fillRows(rowBias, C, N, M * batch);
    std::vector<const T *> pa(static_cast<std::size_t>(batch));
    std::vector<const T *> pb(static_cast<std::size_t>(batch));
    std::vector<float *> pc(static_cast<std::size_t>(batch));
    for (std::int64_t i = 0; i < batch; ++i) {
        pa[static_cast<std::size_t>(i)] = baseA + offsetsA[static_cast<std::size_t>(i)];
        pb[static_cast<std::size_t>(i)] = baseB + offsetsB[static_cast<std::size_t>(i)];
        pc[static_cast<std::size_t>(i)] = C + i * M * N;
    }
    pointerProduct(A.trans, B.trans, M, N, K, alpha, pa, A.ld, pb, B.ld, beta, pc, N);
}

Array as(const Array &x, Dtype dtype)
{
    return x.dtype() == dtype ? x : astype(x, dtype);
}

// out (float32, contiguous, shape batch + (M, N)) = alpha · a × b + beta · out, or
// + beta · rowBias in every row when rowBias (N values) is given.
void product(const Array &a0, const Array &b0, Array &out, float alpha, float beta,
             const float *rowBias = nullptr)
{
    // The mode matters only when an operand is bfloat16; other products take the float32 path
    // whatever the mode.
    const bool half = a0.dtype() == Dtype::BFloat16 || b0.dtype() == Dtype::BFloat16;
    switch (half ? halfCompute() : HalfCompute::Float32) {
    case HalfCompute::Native:
        productOf<std::uint16_t>(as(a0, Dtype::BFloat16), as(b0, Dtype::BFloat16), out, alpha, beta, rowBias);
        return;
    case HalfCompute::Emulated:
        // The inner cast rounds to bfloat16 and the outer one widens again, so the float32 kernel
        // sees the same operand values that Native would.
        productOf<float>(as(as(a0, Dtype::BFloat16), Dtype::Float32),
                         as(as(b0, Dtype::BFloat16), Dtype::Float32), out, alpha, beta, rowBias);
        return;
    case HalfCompute::Float32:
        break;
    }
    productOf<float>(as(a0, Dtype::Float32), as(b0, Dtype::Float32), out, alpha, beta, rowBias);
}

// Unset: the default (Native where available).
std::atomic<int> gHalfCompute{-1};

// What matmul and addmm need to know before allocating. outShape and resultShape hold the same
// number of elements, since the dropped axes have length 1, so the result is a plain reshape of
// the product.
struct ProductShape {
    Array a; // at least 2-D
    Array b;
    Shape outShape;    // batch + (M, N)
    Shape resultShape; // with the 1-D operands' axes dropped
    Dtype dtype;
};

ProductShape productShape(const Array &a0, const Array &b0)
{
    if (!a0.valid() || !b0.valid())
        throw Error("matmul: null array");
    if (a0.ndim() == 0 || b0.ndim() == 0)
        throw Error("matmul: scalar operand");
    ProductShape p;
    // A 1-D left operand of length K becomes (1, K) and a right one (K, 1). For (5) × (2, 5, 3)
    // the product is computed as (2, 1, 3) and returned as (2, 3).
    p.a = a0.ndim() == 1 ? expandDims(a0, 0) : a0;
    p.b = b0.ndim() == 1 ? expandDims(b0, 1) : b0;
    if (p.a.dim(-1) != p.b.dim(-2))
        throw Error("matmul: shapes " + shapeString(a0.shape()) + " and " + shapeString(b0.shape()) +
                    " do not agree");
    const Shape batchA(p.a.shape().begin(), p.a.shape().end() - 2);
    const Shape batchB(p.b.shape().begin(), p.b.shape().end() - 2);
    p.outShape = broadcastShapes(batchA, batchB);
    p.resultShape = p.outShape;
    p.outShape.push_back(p.a.dim(-2));
    p.outShape.push_back(p.b.dim(-1));
    if (a0.ndim() > 1)
        p.resultShape.push_back(p.a.dim(-2));
    if (b0.ndim() > 1)
        p.resultShape.push_back(p.b.dim(-1));
    p.dtype = promoteTypes(a0.dtype(), b0.dtype());
    if (!isFloating(p.dtype))
        p.dtype = Dtype::Float32;
    return p;
}

} // namespace

bool nativeHalfComputeAvailable()
{
    // Both kernel families are required because matmul and addmm use the gemm kernel while linear
    // uses the prepared primitive.
    return kernels::kernelIsa() == kernels::Isa::Avx512 && kernels::gemmBf16Supported() &&
           kernels::primitivesSupported(kernels::PrimitiveElement::BFloat16);
}

HalfCompute halfCompute()
{
    // Relaxed order is enough: the mode is a single value and no other data is published through
    // it.
    const int mode = gHalfCompute.load(std::memory_order_relaxed);
    if (mode < 0)
        return nativeHalfComputeAvailable() ? HalfCompute::Native : HalfCompute::Float32;
    // A forced Native stays off while the kernel level is capped below what it needs.
    if (static_cast<HalfCompute>(mode) == HalfCompute::Native && !nativeHalfComputeAvailable())
        return HalfCompute::Float32;
    return static_cast<HalfCompute>(mode);
}

bool setHalfCompute(HalfCompute mode)
{
    if (mode == HalfCompute::Native && !nativeHalfComputeAvailable())
        return false;
    gHalfCompute.store(static_cast<int>(mode), std::memory_order_relaxed);
    return true;
}

void resetHalfCompute()
{
    gHalfCompute.store(-1, std::memory_order_relaxed);
}

// Weights already loaded keep their type if the mode changes later; product then converts them as
// the new mode asks.
Dtype halfPrecisionWeightType()
{
    return halfCompute() == HalfCompute::Float32 ? Dtype::Float16 : Dtype::BFloat16;
}

namespace {
// Marking and looking up must use this same key.
const std::string halfProductsMark = "products in bfloat16";
} // namespace

void markHalfProducts(const Array &weight)
{
    // bfloat16 weights need no mark, since asksHalfProducts accepts them by type, and integer
    // weights are not marked. Only the entry's presence is tested; the stored 0 is never read.
    if (weight.valid() && weight.dtype() != Dtype::BFloat16 && isFloating(weight.dtype()))
        derivedFromWeights(weight, halfProductsMark, [] { return std::make_shared<const int>(0); });
}

bool asksHalfProducts(const Array &weight)
{
    // True in every mode, even Float32, so callers that need native kernels must check the mode as
    // well, as linearDerivesFrom does.
    if (weight.dtype() == Dtype::BFloat16)
        return true;
    return halfCompute() == HalfCompute::Native && existingDerived(weight, halfProductsMark) != nullptr;
}

const char *halfComputeName(HalfCompute mode)
{
    switch (mode) {
    case HalfCompute::Float32:
        return "float32";
    case HalfCompute::Native:
        return "bfloat16";
    case HalfCompute::Emulated:
        return "bfloat16-emulated";
    }
    return "?";
}

Array matmul(const Array &a, const Array &b)
{
    ProductShape p = productShape(a, b);
    Array out = Array::empty(p.outShape, Dtype::Float32);
    product(p.a, p.b, out, 1.0f, 0.0f);
    return astype(reshape(out, p.resultShape), p.dtype);
}

Array addmm(const Array &c, const Array &a, const Array &b, float alpha, float beta)
{
    ProductShape p = productShape(a, b);
    if (!c.valid())
        throw Error("addmm: null array");
    Array out = Array::empty(p.outShape, Dtype::Float32);
    // Relies on view sharing out's buffer: c is written through view, the product goes into out,
    // and view is what gets returned.
    Array view = reshape(out, p.resultShape);
    // Only a c of exactly N values counts as a bias row. One of length 1 with N > 1 is broadcast
    // by copyInto below instead.
    if (c.ndim() == 1 && c.dim(0) == p.b.dim(-1) && out.size() > 0) {
        // A bias row (the linear layers and 1×1 convolutions): the product's tiles write it.
        const Array rowBias = contiguous(astype(c, Dtype::Float32));
        product(p.a, p.b, out, alpha, beta, rowBias.data<float>());
    } else {
        copyInto(view, c);
        product(p.a, p.b, out, alpha, beta);
    }
    // A float32 c raises a float16 product to float32, while an integer c leaves the product's
    // type alone.
    return astype(view, promoteTypes(p.dtype, isFloating(c.dtype()) ? c.dtype() : p.dtype));
}

namespace {

// The weights (out, in) in bfloat16, reordered once for the native kernels.
std::shared_ptr<const kernels::PreparedLinear> preparedLinear(const Array &weight,
                                                              const PreparedWeights *reuse = nullptr)
{
    return derivedFromWeights<kernels::PreparedLinear>(weight, "linear bfloat16", [&] {
        // The reorder converts float32 and float16 weights itself.
        const Array w = contiguous(isFloating(weight.dtype()) ? weight : astype(weight, Dtype::Float32));
        // The constructor receives a bare pointer and the two lengths, inputs first, with no
        // strides, which is why the weights are made contiguous above.
        return std::make_shared<const kernels::PreparedLinear>(kernels::PrimitiveElement::BFloat16,
                                                               weight.dim(1), weight.dim(0), w.rawData(),
                                                               kernels::storedElement(w.dtype()), reuse);
    });
}

// The one test shared by linear and prepareLinearWeights, so that weights are prepared ahead
// exactly when linear would use them. Requiring dim(1) > 0 also keeps linear's division by the
// input length valid.
bool linearDerivesFrom(const Array &weight)
{
    return halfCompute() == HalfCompute::Native && weight.dim(1) > 0 && asksHalfProducts(weight);
}

} // namespace

std::vector<PreparedWeights> prepareLinearWeights(const Array &weight, std::span<const PreparedWeights> reuse)
{
    // The rank is checked before linearDerivesFrom, which reads dim(1).
    if (!weight.valid() || weight.ndim() != 2 || !linearDerivesFrom(weight))
        return {};
    // A linear layer has a single prepared form, so a reuse list of any other length is ignored.
    // The form is kept under the key that linear looks up later.
    return {preparedLinear(weight, reuse.size() == 1 ? &reuse.front() : nullptr)->prepared()};
}

Array linear(const Array &x, const Array &weight, const Array &bias)
{
    if (!x.valid() || !weight.valid())
        throw Error("linear: null array");
    if (weight.ndim() != 2 || x.ndim() < 1 || x.dim(-1) != weight.dim(1) ||
        (bias.valid() && (bias.ndim() != 1 || bias.dim(0) != weight.dim(0))))
        throw Error("linear: input " + shapeString(x.shape()) + ", weights " + shapeString(weight.shape()) +
                    (bias.valid() ? " and bias " + shapeString(bias.shape()) : std::string()) +
                    " do not fit");
    const Array wt = swapAxes(weight, 0, 1);
    // Weights marked for bfloat16 but used outside Native also take this path, in their own type.
    if (!linearDerivesFrom(weight) || x.size() == 0)
        return bias.valid() ? addmm(bias, x, wt) : matmul(x, wt);

    const std::int64_t in = weight.dim(1), out = weight.dim(0);
    const auto prepared = preparedLinear(weight);
    const Array input = contiguous(astype(x, Dtype::BFloat16));
    const Array b = bias.valid() ? contiguous(astype(bias, Dtype::Float32)) : Array();
    Shape shape = x.shape();
    shape.back() = out;
    Array y = Array::empty(shape, Dtype::Float32);
    // Leading axes are flattened into rows: x of shape (2, 10, 32) with weights (64, 32) runs 640
    // / 32 = 20 rows and fills y of shape (2, 10, 64).
    prepared->run(x.size() / in, input.rawData(), b.valid() ? b.data<float>() : nullptr,
                  y.mutableData<float>());
    // The result type follows the callers' arrays, not the bfloat16 used inside, so marked float32
    // weights still give float32.
    Dtype type = promoteTypes(x.dtype(), weight.dtype());
    if (!isFloating(type))
        type = Dtype::Float32;
    return astype(y, bias.valid() && isFloating(bias.dtype()) ? promoteTypes(type, bias.dtype()) : type);
}

} // namespace vm::tensor

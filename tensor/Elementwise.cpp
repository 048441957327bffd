/*
 * Implements the element-wise operations: arithmetic, comparison, logic, selection and clipping,
 * with broadcasting. The public functions mostly pick an operation code and forward to a shared
 * driver, which settles the result type, casts the operands, allocates a fresh output and walks it
 * in runs. Float data goes through float32 kernels, directly when the layout allows and otherwise
 * through small stack blocks; integers and bools use plain strided loops in their own type. In
 * each loop description the output comes first, so index 0 of the offsets and strides is the
 * output and the operands follow in order.
 */
#include "tensor/Ops.h"

#include "tensor/OpsSupport.h"
#include "tensor/kernels/Loop.h"
#include "tensor/kernels/Math.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vm::tensor {

using namespace ops;
using kernels::BinaryOp;
using kernels::CompareOp;
using kernels::forEachRun;
using kernels::makeLoop;
using kernels::UnaryOp;

namespace {

// ---- element-wise drivers --------------------------------------------------------------------------

// Result type of a binary operation, honouring weak scalars.
Dtype resultType(const Array &a, const Array &b)
{
    // A weak operand adapts to the other one: a weak 2.0 with a float16 array stays float16, and a
    // weak integer with uint8 stays uint8. It wins only where the other type could not express it:
    // a weak float with integers gives float32, a weak integer with bool gives the integer type.
    if (a.isWeak() && !b.isWeak()) {
        if (isFloating(a.dtype()) && !isFloating(b.dtype()))
            return Dtype::Float32;
        if (b.dtype() == Dtype::Bool && a.dtype() != Dtype::Bool)
            return a.dtype();
        return b.dtype();
    }
    // Swapping the operands lands in the branch above, so this recurses once. Two weak or two
    // ordinary operands promote like arrays.
    if (b.isWeak() && !a.isWeak())
        return resultType(b, a);
    return promoteTypes(a.dtype(), b.dtype());
}

// Applies a float32 run kernel (in, out, n; in place allowed) over a float array of any layout.
template <class Kernel> Array floatMap(const Array &input, Kernel kernel, std::int64_t minGrain)
{
    // Integers and bools are computed and returned as float32; a float16 or bfloat16 input keeps
    // its type in the result.
    const Array a = isFloating(input.dtype()) ? input : astype(input, Dtype::Float32);
    Array out = Array::empty(a.shape(), a.dtype());
    const auto loop = makeLoop(out.shape(), {out.strides(), a.strides()});
    forEachRun(loop, minGrain, [&](const auto &offsets, const auto &inner, std::int64_t n) {
        // Only the input's stride is tested. The kernel writes n consecutive floats, so this path
        // relies on the fresh output being dense along the inner dimension.
        if (a.dtype() == Dtype::Float32 && inner[1] == 1) {
            kernel(at<float>(a, offsets[1]), at<float>(out, offsets[0]), n);
            return;
        }
        // Other layouts and the 16-bit floats go block by block: gather and widen into the buffer,
        // run the kernel in place, then convert and scatter. The last block may be shorter than
        // kBlock.
        float buffer[kBlock];
        for (std::int64_t b = 0; b < n; b += kBlock) {
            const std::int64_t m = std::min(kBlock, n - b);
            loadFloat(a, offsets[1] + b * inner[1], inner[1], m, buffer);
            kernel(buffer, buffer, m);
            storeFloat(out, offsets[0] + b * inner[0], inner[0], m, buffer);
        }
    });
    return out;
}

Array unaryFloat(const Array &input, UnaryOp op)
{
    requireValid(input, "unary operation");
    // These cost little per element, so they ask for runs at least four times as long (32768
    // against 8192) before work is divided.
    const bool cheap = op == UnaryOp::Negative || op == UnaryOp::Abs || op == UnaryOp::Square;
    return floatMap(
        input, [op](const float *in, float *out, std::int64_t n) { kernels::unary(op, in, out, n); },
        cheap ? 32768 : 8192);
}

// Runs a binary float kernel over broadcast operands of one float dtype; `out` is fresh.
template <class Kernel>
void binaryFloatRuns(const Array &a, const Array &b, Array &out, Kernel kernel, bool boolOut)
{
    // A broadcast dimension has stride 0, so the same operand element is read again for each
    // output element along it.
    const auto loop = makeLoop(out.shape(), {out.strides(), kernels::broadcastStrides(a, out.shape()),
                                             kernels::broadcastStrides(b, out.shape())});
    forEachRun(loop, 16384, [&](const auto &offsets, const auto &inner, std::int64_t n) {
        const std::int64_t sa = inner[1];
        const std::int64_t sb = inner[2];
        // Testing a's type is enough because both operands were cast to one dtype. The kernels
        // accept a step of 0 (one repeated value) or 1 (consecutive values) and nothing else,
        // hence the stride test.
        if (a.dtype() == Dtype::Float32 && (sa == 0 || sa == 1) && (sb == 0 || sb == 1)) {
            // The kernel takes an untyped output pointer and casts it itself, so boolOut must
            // agree with that cast: true for comparisons, false for arithmetic.
            if (boolOut)
                kernel(at<float>(a, offsets[1]), static_cast<int>(sa), at<float>(b, offsets[2]),
                       static_cast<int>(sb), static_cast<void *>(at<bool>(out, offsets[0])), n);
            else
                kernel(at<float>(a, offsets[1]), static_cast<int>(sa), at<float>(b, offsets[2]),
                       static_cast<int>(sb), static_cast<void *>(at<float>(out, offsets[0])), n);
            return;
        }
        float bufA[kBlock];
        float bufB[kBlock];
        float bufOut[kBlock];
        for (std::int64_t k = 0; k < n; k += kBlock) {
            const std::int64_t m = std::min(kBlock, n - k);
            // A repeated operand needs just one loaded value; passing step 0 to the kernel below
            // makes it reuse bufA[0] for the whole block.
            loadFloat(a, offsets[1] + k * sa, sa, sa == 0 ? 1 : m, bufA);
            loadFloat(b, offsets[2] + k * sb, sb, sb == 0 ? 1 : m, bufB);
            if (boolOut) {
                // Bool results need no conversion, so they go straight to the output as m
                // consecutive values, which again needs a dense output. Float results pass through
                // bufOut, since out may be a 16-bit type.
                kernel(bufA, sa == 0 ? 0 : 1, bufB, sb == 0 ? 0 : 1,
                       static_cast<void *>(at<bool>(out, offsets[0] + k)), m);
            } else {
                kernel(bufA, sa == 0 ? 0 : 1, bufB, sb == 0 ? 0 : 1, static_cast<void *>(bufOut), m);
                storeFloat(out, offsets[0] + k * inner[0], inner[0], m, bufOut);
            }
        }
    });
}

template <class T> T applyIntBinary(BinaryOp op, T x, T y)
{
    using W = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    switch (op) {
    case BinaryOp::Add:
        // The sum is formed in 64 bits and then cut to T, so types narrower than that wrap: uint8
        // 200 + 100 is 300, stored as 44. Subtraction and multiplication work the same way, uint8
        // 3 - 5 giving 254.
        return static_cast<T>(static_cast<W>(x) + static_cast<W>(y));
    case BinaryOp::Subtract:
        return static_cast<T>(static_cast<W>(x) - static_cast<W>(y));
    case BinaryOp::Multiply:
        return static_cast<T>(static_cast<W>(x) * static_cast<W>(y));
    case BinaryOp::Minimum:
        return std::min(x, y);
    case BinaryOp::Maximum:
        return std::max(x, y);
    case BinaryOp::Power:
        // Goes through double, so results above 2^53 can lose their low bits.
        return convertValue<T>(std::pow(static_cast<double>(x), static_cast<double>(y)));
    // Not reached from binaryArith, which turns integer division into a float32 operation before
    // it gets here.
    case BinaryOp::Divide:
        break;
    }
    return T(0);
}

// Compares in the operands' own type, so large integers stay distinct: 16777217 and 16777216
// differ here but would be equal as float32.
template <class T> bool applyCompare(CompareOp op, T x, T y)
{
    switch (op) {
    case CompareOp::Less:
        return x < y;
    case CompareOp::LessEqual:
        return x <= y;
    case CompareOp::Greater:
        return x > y;
    case CompareOp::GreaterEqual:
        return x >= y;
    case CompareOp::Equal:
        return x == y;
    case CompareOp::NotEqual:
        return x != y;
    }
    return false;
}

// Integer and bool operands: a direct strided loop in their own type.
template <class T, class R, class F> void genericBinaryRuns(const Array &a, const Array &b, Array &out, F f)
{
    // T is the element type of both operands and R that of the output; the caller must have cast a
    // and b to T already, since the pointers below are typed without a check.
    const auto loop = makeLoop(out.shape(), {out.strides(), kernels::broadcastStrides(a, out.shape()),
                                             kernels::broadcastStrides(b, out.shape())});
    forEachRun(loop, 16384, [&](const auto &offsets, const auto &inner, std::int64_t n) {
        const T *pa = at<T>(a, offsets[1]);
        const T *pb = at<T>(b, offsets[2]);
        R *po = at<R>(out, offsets[0]);
        const std::int64_t sa = inner[1], sb = inner[2], so = inner[0];
        // Same result as the general loop, but with unit strides the compiler can vectorise it.
        if (sa == 1 && sb == 1 && so == 1) {
            for (std::int64_t i = 0; i < n; ++i)
                po[i] = f(pa[i], pb[i]);
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                po[i * so] = f(pa[i * sa], pb[i * sb]);
        }
    });
}

Array binaryArith(const Array &a0, const Array &b0, BinaryOp op)
{
    requireValid(a0, "binary operation");
    requireValid(b0, "binary operation");
    Dtype dtype = resultType(a0, b0);
    // Integer division yields fractions: 7 / 2 gives 3.5, not 3.
    if (op == BinaryOp::Divide && !isFloating(dtype))
        dtype = Dtype::Float32;
    // Minimum, maximum and multiply of bools are bools again. The other operations are not, so
    // they count in int32: true + true is 2.
    if (dtype == Dtype::Bool && op != BinaryOp::Minimum && op != BinaryOp::Maximum &&
        op != BinaryOp::Multiply)
        dtype = Dtype::Int32;
    const Array a = castIfNeeded(a0, dtype);
    const Array b = castIfNeeded(b0, dtype);
    Array out = Array::empty(broadcastShapes(a.shape(), b.shape()), dtype);
    if (isFloating(dtype)) {
        binaryFloatRuns(
            a, b, out,
            [op](const float *x, int sx, const float *y, int sy, void *o, std::int64_t n) {
                kernels::binary(op, x, sx, y, sy, static_cast<float *>(o), n);
            },
            false);
    } else if (dtype == Dtype::Bool) {
        // On bools, maximum is OR, while minimum and multiply are both AND.
        genericBinaryRuns<bool, bool>(
            a, b, out, [op](bool x, bool y) { return op == BinaryOp::Maximum ? (x || y) : (x && y); });
    } else {
        dispatchDtype(dtype, [&]<class T>() {
            // The lambda is instantiated for every storage type, so the float and bool versions
            // must compile to nothing; at run time those types have already taken the branches
            // above.
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
                genericBinaryRuns<T, T>(a, b, out, [op](T x, T y) { return applyIntBinary(op, x, y); });
        });
    }
    return out;
}

Array compareOp(const Array &a0, const Array &b0, CompareOp op)
{
    requireValid(a0, "comparison");
    requireValid(b0, "comparison");
    // The common type is only used for comparing; the output is Bool whatever the inputs. An int32
    // array against a weak 2.5 is compared in float32, so the fraction counts.
    const Dtype dtype = resultType(a0, b0);
    const Array a = castIfNeeded(a0, dtype);
    const Array b = castIfNeeded(b0, dtype);
    Array out = Array::empty(broadcastShapes(a.shape(), b.shape()), Dtype::Bool);
    if (isFloating(dtype)) {
        binaryFloatRuns(
            a, b, out,
            [op](const float *x, int sx, const float *y, int sy, void *o, std::int64_t n) {
                kernels::compare(op, x, sx, y, sy, static_cast<bool *>(o), n);
            },
            true);
    } else {
        dispatchDtype(dtype, [&]<class T>() {
            // Bool stays in this branch, unlike in binaryArith, because ordering and equality work
            // on it directly, with false below true.
            if constexpr (!std::is_same_v<T, Half> && !std::is_same_v<T, BFloat16> &&
                          !std::is_same_v<T, float>)
                genericBinaryRuns<T, bool>(a, b, out, [op](T x, T y) { return applyCompare(op, x, y); });
        });
    }
    return out;
}

Array logicalOp(const Array &a0, const Array &b0, bool isAnd)
{
    // Each operand is cast to bool on its own, so the two types need not match and no common type
    // is worked out.
    const Array a = castIfNeeded(a0, Dtype::Bool);
    const Array b = castIfNeeded(b0, Dtype::Bool);
    Array out = Array::empty(broadcastShapes(a.shape(), b.shape()), Dtype::Bool);
    // Decided once, outside the loops, so each run is a plain AND or a plain OR.
    if (isAnd)
        genericBinaryRuns<bool, bool>(a, b, out, [](bool x, bool y) { return x && y; });
    else
        genericBinaryRuns<bool, bool>(a, b, out, [](bool x, bool y) { return x || y; });
    return out;
}

// Expects a non-bool integer array: for other types the dispatch does nothing and the output would
// stay unfilled. unaryOp ensures this by sending floats elsewhere and casting bools to int32.
Array unaryInteger(const Array &a, UnaryOp op)
{
    Array out = Array::empty(a.shape(), a.dtype());
    const auto loop = makeLoop(out.shape(), {out.strides(), a.strides()});
    dispatchDtype(a.dtype(), [&]<class T>() {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            forEachRun(loop, 16384, [&](const auto &offsets, const auto &inner, std::int64_t n) {
                const T *pi = at<T>(a, offsets[1]);
                T *po = at<T>(out, offsets[0]);
                for (std::int64_t i = 0; i < n; ++i) {
                    const T x = pi[i * inner[1]];
                    T r = x;
                    if (op == UnaryOp::Negative)
                        r = static_cast<T>(-static_cast<std::make_signed_t<T>>(x));
                    else if (op == UnaryOp::Abs)
                        r = static_cast<T>(x < T(0) ? T(0) - x : x);
                    else if (op == UnaryOp::Square)
                        r = static_cast<T>(x * x);
                    po[i * inner[0]] = r;
                }
            });
        }
    });
    return out;
}

Array unaryOp(const Array &a, UnaryOp op)
{
    requireValid(a, "unary operation");
    // These have whole-number results for whole-number inputs, so integers stay integers. The
    // rest, such as sqrt or exp, fall through to the float path and return float32.
    const bool keepsIntegers = op == UnaryOp::Negative || op == UnaryOp::Abs || op == UnaryOp::Square ||
                               op == UnaryOp::Floor || op == UnaryOp::Ceil || op == UnaryOp::Round;
    if (!isFloating(a.dtype()) && keepsIntegers) {
        // Integers and bools are already whole, so rounding them is a copy and keeps even the bool
        // type.
        if (op == UnaryOp::Floor || op == UnaryOp::Ceil || op == UnaryOp::Round)
            return copy(a);
        // Bool has no negative values, so it is widened first: negating true gives int32 -1.
        if (a.dtype() == Dtype::Bool)
            return unaryInteger(astype(a, Dtype::Int32), op);
        return unaryInteger(a, op);
    }
    return unaryFloat(a, op);
}

} // namespace

// ---- element-wise --------------------------------------------------------------------------------

Array negative(const Array &a)
{
    return unaryOp(a, UnaryOp::Negative);
}
Array abs(const Array &a)
{
    return unaryOp(a, UnaryOp::Abs);
}
Array square(const Array &a)
{
    return unaryOp(a, UnaryOp::Square);
}
Array sqrt(const Array &a)
{
    return unaryOp(a, UnaryOp::Sqrt);
}
Array rsqrt(const Array &a)
{
    return unaryOp(a, UnaryOp::Rsqrt);
}
Array exp(const Array &a)
{
    return unaryOp(a, UnaryOp::Exp);
}
Array log(const Array &a)
{
    return unaryOp(a, UnaryOp::Log);
}
Array sigmoid(const Array &a)
{
    return unaryOp(a, UnaryOp::Sigmoid);
}
Array erf(const Array &a)
{
    return unaryOp(a, UnaryOp::Erf);
}
Array tanh(const Array &a)
{
    return unaryOp(a, UnaryOp::Tanh);
}
Array sin(const Array &a)
{
    return unaryOp(a, UnaryOp::Sin);
}
Array cos(const Array &a)
{
    return unaryOp(a, UnaryOp::Cos);
}
Array floor(const Array &a)
{
    return unaryOp(a, UnaryOp::Floor);
}
Array ceil(const Array &a)
{
    return unaryOp(a, UnaryOp::Ceil);
}
Array round(const Array &a)
{
    return unaryOp(a, UnaryOp::Round);
}

Array logicalNot(const Array &a)
{
    requireValid(a, "logicalNot");
    // Comparing with false inverts each element; both sides are bool, so the comparison runs in
    // bool and the result has a's shape.
    return equal(castIfNeeded(a, Dtype::Bool), Array::scalar(0.0, Dtype::Bool));
}

Array add(const Array &a, const Array &b)
{
    return binaryArith(a, b, BinaryOp::Add);
}
Array subtract(const Array &a, const Array &b)
{
    return binaryArith(a, b, BinaryOp::Subtract);
}
Array multiply(const Array &a, const Array &b)
{
    return binaryArith(a, b, BinaryOp::Multiply);
}
Array divide(const Array &a, const Array &b)
{
    return binaryArith(a, b, BinaryOp::Divide);
}
Array power(const Array &a, const Array &b)
{
    return binaryArith(a, b, BinaryOp::Power);
}
Array minimum(const Array &a, const Array &b)
{
    return binaryArith(a, b, BinaryOp::Minimum);
}
Array maximum(const Array &a, const Array &b)
{
    return binaryArith(a, b, BinaryOp::Maximum);
}
Array less(const Array &a, const Array &b)
{
    return compareOp(a, b, CompareOp::Less);
}
Array lessEqual(const Array &a, const Array &b)
{
    return compareOp(a, b, CompareOp::LessEqual);
}
Array greater(const Array &a, const Array &b)
{
    return compareOp(a, b, CompareOp::Greater);
}
Array greaterEqual(const Array &a, const Array &b)
{
    return compareOp(a, b, CompareOp::GreaterEqual);
}
Array equal(const Array &a, const Array &b)
{
    return compareOp(a, b, CompareOp::Equal);
}
Array notEqual(const Array &a, const Array &b)
{
    return compareOp(a, b, CompareOp::NotEqual);
}
Array logicalAnd(const Array &a, const Array &b)
{
    return logicalOp(a, b, true);
}
Array logicalOr(const Array &a, const Array &b)
{
    return logicalOp(a, b, false);
}

Array where(const Array &cond0, const Array &a0, const Array &b0)
{
    requireValid(cond0, "where");
    requireValid(a0, "where");
    requireValid(b0, "where");
    // The condition takes no part in the result type; only the two value operands decide it.
    const Dtype dtype = resultType(a0, b0);
    const Array cond = castIfNeeded(cond0, Dtype::Bool);
    const Array a = castIfNeeded(a0, dtype);
    const Array b = castIfNeeded(b0, dtype);
    // All three shapes broadcast together, so a condition larger than both value operands also
    // enlarges the result.
    Array out = Array::empty(broadcastShapes(cond.shape(), broadcastShapes(a.shape(), b.shape())), dtype);
    const auto loop = makeLoop(out.shape(), {out.strides(), kernels::broadcastStrides(cond, out.shape()),
                                             kernels::broadcastStrides(a, out.shape()),
                                             kernels::broadcastStrides(b, out.shape())});
    dispatchDtype(dtype, [&]<class T>() {
        forEachRun(loop, 16384, [&](const auto &offsets, const auto &inner, std::int64_t n) {
            if constexpr (std::is_same_v<T, float>) {
                auto unitOrZero = [](std::int64_t s) { return s == 0 || s == 1; };
                // The float32 kernel needs a dense output and operands that are consecutive or
                // repeated. A run with any other stride falls through to the loop below.
                if (inner[0] == 1 && unitOrZero(inner[1]) && unitOrZero(inner[2]) && unitOrZero(inner[3])) {
                    kernels::select(at<bool>(cond, offsets[1]), static_cast<int>(inner[1]),
                                    at<float>(a, offsets[2]), static_cast<int>(inner[2]),
                                    at<float>(b, offsets[3]), static_cast<int>(inner[3]),
                                    at<float>(out, offsets[0]), n);
                    return;
                }
            }
            const bool *pc = at<bool>(cond, offsets[1]);
            const T *pa = at<T>(a, offsets[2]);
            const T *pb = at<T>(b, offsets[3]);
            T *po = at<T>(out, offsets[0]);
            // Only picks between elements that already exist: a and b were computed in full
            // beforehand, so where cannot keep an operation from running on the elements it
            // rejects.
            for (std::int64_t i = 0; i < n; ++i)
                po[i * inner[0]] = pc[i * inner[1]] ? pa[i * inner[2]] : pb[i * inner[3]];
        });
    });
    return out;
}

Array clip(const Array &a, const std::optional<Array> &low, const std::optional<Array> &high)
{
    requireValid(a, "clip");
    // Scalar bounds on a float array: one pass.
    const bool scalarBounds = (!low || low->size() == 1) && (!high || high->size() == 1) && (low || high);
    // The single pass returns a's own shape and type, so it is taken only if the bounds would
    // change neither. A [1, 1] bound on a one-dimensional array would add a dimension, and a
    // non-weak float32 bound on a float16 array would promote the result; both take the general
    // path.
    if (isFloating(a.dtype()) && scalarBounds && (!low || low->ndim() <= a.ndim()) &&
        (!high || high->ndim() <= a.ndim()) && (!low || low->isWeak() || isFloating(low->dtype())) &&
        (!high || high->isWeak() || isFloating(high->dtype())) &&
        (!low || low->isWeak() || promoteTypes(a.dtype(), low->dtype()) == a.dtype()) &&
        (!high || high->isWeak() || promoteTypes(a.dtype(), high->dtype()) == a.dtype())) {
        // A missing bound becomes an infinity, which limits nothing on that side.
        const float lo = low ? low->item<float>() : -std::numeric_limits<float>::infinity();
        const float hi = high ? high->item<float>() : std::numeric_limits<float>::infinity();
        return floatMap(
            a, [lo, hi](const float *in, float *out, std::int64_t n) { kernels::clamp(in, out, n, lo, hi); },
            32768);
    }
    // General path, with the usual promotion and broadcasting at each step: an int32 array with a
    // weak 2.5 bound comes out as float32. The upper bound is applied last, so it wins if the two
    // cross: low 5 and high 3 give 3 everywhere, NaN aside.
    Array out = a;
    if (low)
        out = maximum(out, *low);
    if (high)
        out = minimum(out, *high);
    // With no bounds, neither step above made a new array, so an explicit copy is returned.
    if (!low && !high)
        out = copy(a);
    return out;
}

// The operators forward to the named functions, so weak scalars, broadcasting and promotion behave
// the same in both spellings.
Array operator+(const Array &a, const Array &b)
{
    return add(a, b);
}
Array operator-(const Array &a, const Array &b)
{
    return subtract(a, b);
}
Array operator*(const Array &a, const Array &b)
{
    return multiply(a, b);
}
// Follows divide, so two integer arrays give float32: 1 / 2 is 0.5.
Array operator/(const Array &a, const Array &b)
{
    return divide(a, b);
}
Array operator-(const Array &a)
{
    return negative(a);
}
// Yields a Bool array with one result per element, not a single truth value, so it cannot serve as
// an ordering for sorted containers.
Array operator<(const Array &a, const Array &b)
{
    return less(a, b);
}
Array operator>(const Array &a, const Array &b)
{
    return greater(a, b);
}

} // namespace vm::tensor

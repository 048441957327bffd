/*
 * Carries out the eager array operations: creation, conversion, element-wise arithmetic, shape
 * changes, joining and indexing. An element-wise call settles a result type, casts its operands to
 * it, allocates an output and walks everything with one strided loop built from the broadcast
 * strides. Float32 runs with simple strides go straight to the kernels, other float runs pass
 * through small float32 stack buffers, and integers and bools use plain loops in their own type.
 * Many shape functions copy nothing and return a view with new shape, strides or offset on the
 * same storage, so a write through such a view also changes the source.
 */
#include "tensor/Ops.h"

#include "tensor/ThreadPool.h"
#include "tensor/kernels/Loop.h"
#include "tensor/kernels/Math.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace vm::tensor {

using kernels::BinaryOp;
using kernels::CompareOp;
using kernels::forEachRun;
using kernels::makeLoop;
using kernels::UnaryOp;

// Negative axes count from the end: with 4 dimensions, -1 becomes 3, while 4 and -5 throw. With no
// dimensions, every axis is out of range.
int normalizeAxis(int axis, int ndim)
{
    const int normalized = axis < 0 ? axis + ndim : axis;
    if (normalized < 0 || normalized >= ndim)
        throw Error("axis " + std::to_string(axis) + " is out of range for " + std::to_string(ndim) +
                    " dimensions");
    return normalized;
}

namespace {

constexpr std::int64_t kBlock = 512; // elements converted per step on the float16/strided paths

void requireValid(const Array &a, const char *operation)
{
    if (!a.valid())
        throw Error(std::string(operation) + ": null array");
}

// Both offsets count elements, not bytes, because the cast to T comes before the addition. T must
// therefore be as wide as the array's element type.
template <class T> inline T *at(Array &a, std::int64_t offset)
{
    return reinterpret_cast<T *>(a.storage().get()) + a.offset() + offset;
}
template <class T> inline const T *at(const Array &a, std::int64_t offset)
{
    return reinterpret_cast<const T *>(a.storage().get()) + a.offset() + offset;
}

// ---- value conversion ---------------------------------------------------------------------------

template <class D, class S> inline D convertValue(S s)
{
    // 16-bit floats are widened first and converted as float. This test precedes the same-type
    // one, so a strided Half to Half copy also passes through float.
    if constexpr (std::is_same_v<S, Half> || std::is_same_v<S, BFloat16>) {
        return convertValue<D, float>(static_cast<float>(s));
    } else if constexpr (std::is_same_v<D, S>) {
        return s;
    } else if constexpr (std::is_same_v<D, bool>) {
        // Anything but zero is true, so 0.5 gives true and is not truncated to 0 first.
        return s != S(0);
    } else if constexpr (std::is_same_v<D, Half> || std::is_same_v<D, BFloat16>) {
        return D(static_cast<float>(s));
    } else if constexpr (std::is_floating_point_v<D>) {
        return static_cast<D>(s);
    } else if constexpr (std::is_floating_point_v<S>) {
        // Truncate toward zero, clamp into range, NaN gives 0.
        if (!(s == s))
            return D(0);
        // Range checks must precede the cast, since casting an out-of-range float to an integer is
        // undefined. For an unsigned target, -3.0 gives 0.
        if (s <= static_cast<S>(std::numeric_limits<D>::lowest()))
            return std::numeric_limits<D>::lowest();
        // The comparison includes equality because the largest integer may round up in S: as a
        // float, 2147483647 becomes 2147483648, which no longer fits a 32-bit integer.
        if (s >= static_cast<S>(std::numeric_limits<D>::max()))
            return std::numeric_limits<D>::max();
        return static_cast<D>(s);
    } else {
        return static_cast<D>(s); // integer to integer wraps, as NumPy
    }
}

// Loads n values of a float-typed operand (any float dtype, any stride) as float32.
void loadFloat(const Array &a, std::int64_t offset, std::int64_t stride, std::int64_t n, float *dst)
{
    switch (a.dtype()) {
    case Dtype::Float32: {
        const float *p = at<float>(a, offset);
        for (std::int64_t i = 0; i < n; ++i)
            dst[i] = p[i * stride];
        return;
    }
    case Dtype::Float16:
    case Dtype::BFloat16: {
        // Both 16-bit formats are read as raw bits here; the dtype test below picks the matching
        // converter.
        const std::uint16_t *p = reinterpret_cast<const std::uint16_t *>(at<Half>(a, offset));
        // Strided values are gathered here before the bulk conversion, so with a stride other than
        // 1 the caller may ask for at most kBlock values.
        std::uint16_t tmp[kBlock];
        if (stride != 1) {
            for (std::int64_t i = 0; i < n; ++i)
                tmp[i] = p[i * stride];
            p = tmp;
        }
        if (a.dtype() == Dtype::Float16)
            halfToFloat(p, dst, n);
        else
            bfloat16ToFloat(p, dst, n);
        return;
    }
    default:
        break;
    }
    // Other types are converted one by one without a buffer, so n has no such bound here.
    dispatchDtype(a.dtype(), [&]<class T>() {
        const T *p = at<T>(a, offset);
        for (std::int64_t i = 0; i < n; ++i)
            dst[i] = convertValue<float>(p[i * stride]);
    });
}

// The counterpart of loadFloat: converts n float32 values to the array's type and writes them at
// the given stride. The kBlock bound holds here too for strided 16-bit targets.
void storeFloat(Array &a, std::int64_t offset, std::int64_t stride, std::int64_t n, const float *src)
{
    switch (a.dtype()) {
    case Dtype::Float32: {
        float *p = at<float>(a, offset);
        for (std::int64_t i = 0; i < n; ++i)
            p[i * stride] = src[i];
        return;
    }
    case Dtype::Float16:
    case Dtype::BFloat16: {
        std::uint16_t *p = reinterpret_cast<std::uint16_t *>(at<Half>(a, offset));
        std::uint16_t tmp[kBlock];
        // With unit stride the converter writes straight into the array; otherwise it fills the
        // buffer, and the loop below scatters the values.
        std::uint16_t *target = stride == 1 ? p : tmp;
        if (a.dtype() == Dtype::Float16)
            floatToHalf(src, target, n);
        else
            floatToBFloat16(src, target, n);
        if (stride != 1)
            for (std::int64_t i = 0; i < n; ++i)
                p[i * stride] = tmp[i];
        return;
    }
    default:
        break;
    }
    dispatchDtype(a.dtype(), [&]<class T>() {
        T *p = at<T>(a, offset);
        for (std::int64_t i = 0; i < n; ++i)
            p[i * stride] = convertValue<T>(src[i]);
    });
}

// ---- conversion / copy ----------------------------------------------------------------------------

template <class D, class S>
void convertRun(const S *__restrict in, std::int64_t si, D *__restrict out, std::int64_t so, std::int64_t n)
{
    // The bulk converters work on consecutive values, so they serve only runs where both strides
    // are 1. Other runs fall through to the loops further down.
    if constexpr (std::is_same_v<S, float> && std::is_same_v<D, Half>) {
        if (si == 1 && so == 1)
            return floatToHalf(in, reinterpret_cast<std::uint16_t *>(out), n);
    } else if constexpr (std::is_same_v<S, Half> && std::is_same_v<D, float>) {
        if (si == 1 && so == 1)
            return halfToFloat(reinterpret_cast<const std::uint16_t *>(in), out, n);
    } else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, BFloat16>) {
        if (si == 1 && so == 1)
            return floatToBFloat16(in, reinterpret_cast<std::uint16_t *>(out), n);
    } else if constexpr (std::is_same_v<S, BFloat16> && std::is_same_v<D, float>) {
        if (si == 1 && so == 1)
            return bfloat16ToFloat(reinterpret_cast<const std::uint16_t *>(in), out, n);
    } else if constexpr (std::is_same_v<S, D>) {
        // Equal types with unit strides need no conversion, so the bytes are copied as they are.
        if (si == 1 && so == 1) {
            std::memcpy(static_cast<void *>(out), static_cast<const void *>(in),
                        static_cast<std::size_t>(n) * sizeof(S));
            return;
        }
        // An input stride of 0 means one value broadcast along the run, so the output is filled
        // with it.
        if (si == 0 && so == 1) {
            std::fill(out, out + n, *in);
            return;
        }
    }
    // Reached by 16-bit sources that go to another type, including strided runs to float that the
    // bulk case above did not take. Same-type strided copies skip this and use the last loop.
    if constexpr ((std::is_same_v<S, Half> || std::is_same_v<S, BFloat16>)&&!std::is_same_v<S, D>) {
        // Through float32 in blocks, with the bulk converters.
        float tmp[kBlock];
        for (std::int64_t b = 0; b < n; b += kBlock) {
            // The last block may be shorter: 1200 values are converted as 512, 512 and 176.
            const std::int64_t m = std::min(kBlock, n - b);
            std::uint16_t bits[kBlock];
            for (std::int64_t i = 0; i < m; ++i)
                bits[i] = in[(b + i) * si].bits;
            if constexpr (std::is_same_v<S, Half>)
                halfToFloat(bits, tmp, m);
            else
                bfloat16ToFloat(bits, tmp, m);
            for (std::int64_t i = 0; i < m; ++i)
                out[(b + i) * so] = convertValue<D>(tmp[i]);
        }
        return;
    }
    if (si == 1 && so == 1) {
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = convertValue<D>(in[i]);
    } else {
        for (std::int64_t i = 0; i < n; ++i)
            out[i * so] = convertValue<D>(in[i * si]);
    }
}

// dst[...] = convert(src[...]) with src broadcast to dst's shape.
void copyConvert(Array &dst, const Array &src)
{
    // The order of the stride lists fixes the indices below: 0 is the destination and 1 the
    // source. The destination is written through its own strides, so it may be a view into a
    // larger array, which pad and concatenate rely on.
    const auto loop = makeLoop(dst.shape(), {dst.strides(), kernels::broadcastStrides(src, dst.shape())});
    // The two nested dispatches turn the runtime types into template arguments, so convertRun runs
    // without a type switch per element.
    dispatchDtype(dst.dtype(), [&]<class D>() {
        dispatchDtype(src.dtype(), [&]<class S>() {
            forEachRun(loop, 32768, [&](const auto &offsets, const auto &inner, std::int64_t n) {
                convertRun<D, S>(at<S>(src, offsets[1]), inner[1], at<D>(dst, offsets[0]), inner[0], n);
            });
        });
    });
}

// ---- element-wise drivers --------------------------------------------------------------------------

// Result type of a binary operation, honouring weak scalars.
Dtype resultType(const Array &a, const Array &b)
{
    // A weak operand gives way to the other's type, unless that would lose its kind: a weak
    // integer with a Float16 array gives Float16, a weak float with an Int32 array gives Float32,
    // and a weak integer with a Bool array keeps its integer type.
    if (a.isWeak() && !b.isWeak()) {
        if (isFloating(a.dtype()) && !isFloating(b.dtype()))
            return Dtype::Float32;
        if (b.dtype() == Dtype::Bool && a.dtype() != Dtype::Bool)
            return a.dtype();
        return b.dtype();
    }
    // Swapping the operands makes the weak one come first, so the recursive call returns from the
    // branch above.
    if (b.isWeak() && !a.isWeak())
        return resultType(b, a);
    // Two weak or two ordinary operands are promoted as equals.
    return promoteTypes(a.dtype(), b.dtype());
}

// Unlike astype, this returns a weak array unchanged when the type already matches, which spares a
// copy of the scalar.
Array castIfNeeded(const Array &a, Dtype dtype)
{
    return a.dtype() == dtype ? a : astype(a, dtype);
}

// Applies a float32 run kernel (in, out, n; in place allowed) over a float array of any layout.
template <class Kernel> Array floatMap(const Array &input, Kernel kernel, std::int64_t minGrain)
{
    // Integer and bool inputs are widened to Float32, which is then also the type of the result.
    const Array a = isFloating(input.dtype()) ? input : astype(input, Dtype::Float32);
    Array out = Array::empty(a.shape(), a.dtype());
    const auto loop = makeLoop(out.shape(), {out.strides(), a.strides()});
    forEachRun(loop, minGrain, [&](const auto &offsets, const auto &inner, std::int64_t n) {
        // Float32 with unit stride needs no buffer. The kernel writes consecutive values, so this
        // path relies on the freshly allocated output being consecutive along the run.
        if (a.dtype() == Dtype::Float32 && inner[1] == 1) {
            kernel(at<float>(a, offsets[1]), at<float>(out, offsets[0]), n);
            return;
        }
        // Declared inside the run callback, so each call has its own buffer and concurrent runs do
        // not share one.
        float buffer[kBlock];
        for (std::int64_t b = 0; b < n; b += kBlock) {
            const std::int64_t m = std::min(kBlock, n - b);
            loadFloat(a, offsets[1] + b * inner[1], inner[1], m, buffer);
            // Input and output are the same buffer, which is why a kernel passed to floatMap must
            // work in place.
            kernel(buffer, buffer, m);
            storeFloat(out, offsets[0] + b * inner[0], inner[0], m, buffer);
        }
    });
    return out;
}

Array unaryFloat(const Array &input, UnaryOp op)
{
    requireValid(input, "unary operation");
    // Cheap kernels ask for a minimum grain four times as large, since handing out a task weighs
    // more when each element needs little work.
    const bool cheap = op == UnaryOp::Negative || op == UnaryOp::Abs || op == UnaryOp::Square;
    return floatMap(
        input, [op](const float *in, float *out, std::int64_t n) { kernels::unary(op, in, out, n); },
        cheap ? 32768 : 8192);
}

// Runs a binary float kernel over broadcast operands of one float dtype; `out` is fresh.
template <class Kernel>
void binaryFloatRuns(const Array &a, const Array &b, Array &out, Kernel kernel, bool boolOut)
{
    const auto loop = makeLoop(out.shape(), {out.strides(), kernels::broadcastStrides(a, out.shape()),
                                             kernels::broadcastStrides(b, out.shape())});
    forEachRun(loop, 16384, [&](const auto &offsets, const auto &inner, std::int64_t n) {
        const std::int64_t sa = inner[1];
        const std::int64_t sb = inner[2];
        // The kernels take a step of 0 or 1 per operand, where 0 repeats a single value. Any other
        // stride, or a 16-bit type, goes through the buffers below.
        if (a.dtype() == Dtype::Float32 && (sa == 0 || sa == 1) && (sb == 0 || sb == 1)) {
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
            // A broadcast operand has stride 0, so one value is loaded and the kernel is told to
            // repeat it with step 0.
            loadFloat(a, offsets[1] + k * sa, sa, sa == 0 ? 1 : m, bufA);
            loadFloat(b, offsets[2] + k * sb, sb, sb == 0 ? 1 : m, bufB);
            // Bool results need no conversion and are written directly, at consecutive elements of
            // the output run. Float results go through a buffer so that storeFloat can convert
            // them to the output type.
            if (boolOut) {
                kernel(bufA, sa == 0 ? 0 : 1, bufB, sb == 0 ? 0 : 1,
                       static_cast<void *>(at<bool>(out, offsets[0] + k)), m);
            } else {
                kernel(bufA, sa == 0 ? 0 : 1, bufB, sb == 0 ? 0 : 1, static_cast<void *>(bufOut), m);
                storeFloat(out, offsets[0] + k * inner[0], inner[0], m, bufOut);
            }
        }
    });
}

// Works in 64 bits and casts back, so narrower types wrap around: 200 + 100 in an unsigned 8-bit
// type gives 44.
template <class T> T applyIntBinary(BinaryOp op, T x, T y)
{
    using W = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    switch (op) {
    case BinaryOp::Add:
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
        // Goes through double, and the result is truncated and clamped by convertValue: 2 to the
        // power -1 gives 0, and 10 to the power 10 in Int32 gives 2147483647. Results beyond 2^53
        // may be rounded.
        return convertValue<T>(std::pow(static_cast<double>(x), static_cast<double>(y)));
    // binaryArith turns integer division into Float32 beforehand, so integers do not get here with
    // this operation.
    case BinaryOp::Divide:
        break;
    }
    return T(0);
}

// Bool operands compare as 0 and 1, so false is less than true.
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
    // Both operands must already have element type T, since the pointers below reinterpret the
    // storage without checking. R is the element type of the output: T for arithmetic and bool for
    // comparisons.
    const auto loop = makeLoop(out.shape(), {out.strides(), kernels::broadcastStrides(a, out.shape()),
                                             kernels::broadcastStrides(b, out.shape())});
    forEachRun(loop, 16384, [&](const auto &offsets, const auto &inner, std::int64_t n) {
        const T *pa = at<T>(a, offsets[1]);
        const T *pb = at<T>(b, offsets[2]);
        R *po = at<R>(out, offsets[0]);
        const std::int64_t sa = inner[1], sb = inner[2], so = inner[0];
        // Unit strides get a loop without index multiplications, a form that compilers can
        // vectorise.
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
    // Dividing integers or bools gives Float32, so 7 / 2 is 3.5 and not 3.
    if (op == BinaryOp::Divide && !isFloating(dtype))
        dtype = Dtype::Float32;
    // Sums, differences and powers of bools are computed in Int32, so true + true is 2. Minimum,
    // maximum and multiply stay within 0 and 1 and keep the Bool type.
    if (dtype == Dtype::Bool && op != BinaryOp::Minimum && op != BinaryOp::Maximum &&
        op != BinaryOp::Multiply)
        dtype = Dtype::Int32;
    const Array a = castIfNeeded(a0, dtype);
    const Array b = castIfNeeded(b0, dtype);
    // broadcastShapes throws here when the shapes do not fit, before any element is computed.
    Array out = Array::empty(broadcastShapes(a.shape(), b.shape()), dtype);
    if (isFloating(dtype)) {
        binaryFloatRuns(
            a, b, out,
            [op](const float *x, int sx, const float *y, int sy, void *o, std::int64_t n) {
                kernels::binary(op, x, sx, y, sy, static_cast<float *>(o), n);
            },
            false);
    } else if (dtype == Dtype::Bool) {
        // On bools, maximum is a logical or, while minimum and multiply are both a logical and.
        genericBinaryRuns<bool, bool>(
            a, b, out, [op](bool x, bool y) { return op == BinaryOp::Maximum ? (x || y) : (x && y); });
    } else {
        dispatchDtype(dtype, [&]<class T>() {
            // The dispatcher instantiates this lambda for its other types too; the test keeps
            // applyIntBinary to the integer types, as floats and bools were handled above.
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
    // This is only the type in which the values are compared; the result is always Bool. An Int32
    // array against a weak 0.5 is compared in Float32, so the 0.5 is not cut to 0.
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
            // The float types took the branch above, so no loop is instantiated for them. Bool
            // stays in and is compared through applyCompare.
            if constexpr (!std::is_same_v<T, Half> && !std::is_same_v<T, BFloat16> &&
                          !std::is_same_v<T, float>)
                genericBinaryRuns<T, bool>(a, b, out, [op](T x, T y) { return applyCompare(op, x, y); });
        });
    }
    return out;
}

Array logicalOp(const Array &a0, const Array &b0, bool isAnd)
{
    // The cast treats every non-zero value as true, so operands of different numeric types can be
    // combined without promotion.
    const Array a = castIfNeeded(a0, Dtype::Bool);
    const Array b = castIfNeeded(b0, Dtype::Bool);
    Array out = Array::empty(broadcastShapes(a.shape(), b.shape()), Dtype::Bool);
    if (isAnd)
        genericBinaryRuns<bool, bool>(a, b, out, [](bool x, bool y) { return x && y; });
    else
        genericBinaryRuns<bool, bool>(a, b, out, [](bool x, bool y) { return x || y; });
    return out;
}

// Expects an integer array. For bool or float types the loop below is skipped and the output would
// come back unfilled, so unaryOp converts bools to Int32 and sends floats elsewhere.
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
                    // Unsigned values are negated through the signed type of the same width and
                    // cast back, so they wrap: 1 in an unsigned 8-bit type gives 255.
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
    // These operations map whole numbers to whole numbers, so integers need not pass through
    // float32, which holds integers exactly only up to 2^24. The others, such as sqrt and exp,
    // give a float result.
    const bool keepsIntegers = op == UnaryOp::Negative || op == UnaryOp::Abs || op == UnaryOp::Square ||
                               op == UnaryOp::Floor || op == UnaryOp::Ceil || op == UnaryOp::Round;
    if (!isFloating(a.dtype()) && keepsIntegers) {
        // Rounding leaves whole numbers as they are. A copy is returned, not the input, so the
        // result has its own buffer.
        if (op == UnaryOp::Floor || op == UnaryOp::Ceil || op == UnaryOp::Round)
            return copy(a);
        // Bools are widened first, so the negative of true is -1.
        if (a.dtype() == Dtype::Bool)
            return unaryInteger(astype(a, Dtype::Int32), op);
        return unaryInteger(a, op);
    }
    return unaryFloat(a, op);
}

} // namespace

// ---- creation ------------------------------------------------------------------------------------

Array zeros(const Shape &shape, Dtype dtype)
{
    return Array::zeros(shape, dtype);
}
Array ones(const Shape &shape, Dtype dtype)
{
    return Array::ones(shape, dtype);
}
Array full(const Shape &shape, double value, Dtype dtype)
{
    return Array::full(shape, value, dtype);
}
Array zerosLike(const Array &a)
{
    return Array::zeros(a.shape(), a.dtype());
}
Array onesLike(const Array &a)
{
    return Array::ones(a.shape(), a.dtype());
}

Array arange(double start, double stop, double step, Dtype dtype)
{
    if (step == 0.0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step))
        throw Error("arange: invalid range");
    // Rounded up so that a last partial step still yields a value: 0 to 1 by 0.3 gives 0, 0.3, 0.6
    // and 0.9. With a negative step, 5 to 0 by -2 gives 5, 3 and 1.
    const double count = std::ceil((stop - start) / step);
    // A step that leads away from stop makes the count negative, which gives an empty array and
    // not an error.
    const std::int64_t n = count > 0 ? static_cast<std::int64_t>(count) : 0;
    Array values = Array::empty({n}, Dtype::Float32);
    Array exact = Array::empty({n}, Dtype::Int64);
    if (isFloating(dtype)) {
        float *p = values.mutableData<float>();
        // Each value is computed from start, not by repeated addition, so rounding errors do not
        // build up along the array.
        for (std::int64_t i = 0; i < n; ++i)
            p[i] = static_cast<float>(start + static_cast<double>(i) * step);
        return castIfNeeded(values, dtype);
    }
    std::int64_t *p = exact.mutableData<std::int64_t>();
    // The sum is truncated toward zero only at the end: start 0.5 with step 1 gives 0, 1, 2.
    for (std::int64_t i = 0; i < n; ++i)
        p[i] = static_cast<std::int64_t>(start + static_cast<double>(i) * step);
    return castIfNeeded(exact, dtype);
}

Array arange(std::int64_t count, Dtype dtype)
{
    // A negative count gives an empty array.
    return arange(0.0, static_cast<double>(count), 1.0, dtype);
}

// ---- conversion ----------------------------------------------------------------------------------

Array astype(const Array &a, Dtype dtype)
{
    requireValid(a, "astype");
    // When nothing has to change, the result shares the input's storage, so writing to it would
    // also change the input. A weak array takes the copying path even if its type already matches.
    if (a.dtype() == dtype && !a.isWeak())
        return a;
    Array out = Array::empty(a.shape(), dtype);
    copyConvert(out, a);
    return out;
}

Array contiguous(const Array &a)
{
    requireValid(a, "contiguous");
    // Like astype, this may return the input itself. Use copy where a separate buffer is needed.
    return a.isContiguous() ? a : copy(a);
}

Array copy(const Array &a)
{
    requireValid(a, "copy");
    // The new array has a layout of its own, so copying a transposed or broadcast view also lays
    // its elements out in order.
    Array out = Array::empty(a.shape(), a.dtype());
    copyConvert(out, a);
    return out;
}

// Writes into the existing storage of dst, which keeps its shape and type; src is broadcast and
// converted to fit. The two must not overlap, since convertRun declares its pointers as
// __restrict.
void copyInto(Array &dst, const Array &src)
{
    requireValid(dst, "copyInto");
    requireValid(src, "copyInto");
    copyConvert(dst, src);
}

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
// Unlike negative, abs and square, this does not keep integer types: an Int32 input gives a
// Float32 result. The same holds for the functions from here to cos.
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
// An integer array comes back as a plain copy, and the same goes for ceil and round.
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
    // Comparing with false inverts the value: true == false gives false. The cast comes first, so
    // a number such as 3 counts as true.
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
    // The condition has no part in the result type, which follows from the two choices alone.
    const Dtype dtype = resultType(a0, b0);
    const Array cond = castIfNeeded(cond0, Dtype::Bool);
    const Array a = castIfNeeded(a0, dtype);
    const Array b = castIfNeeded(b0, dtype);
    // All three shapes broadcast together: a condition of (3, 1) with choices of (4) and (1) gives
    // (3, 4).
    Array out = Array::empty(broadcastShapes(cond.shape(), broadcastShapes(a.shape(), b.shape())), dtype);
    const auto loop = makeLoop(out.shape(), {out.strides(), kernels::broadcastStrides(cond, out.shape()),
                                             kernels::broadcastStrides(a, out.shape()),
                                             kernels::broadcastStrides(b, out.shape())});
    dispatchDtype(dtype, [&]<class T>() {
        forEachRun(loop, 16384, [&](const auto &offsets, const auto &inner, std::int64_t n) {
            if constexpr (std::is_same_v<T, float>) {
                auto unitOrZero = [](std::int64_t s) { return s == 0 || s == 1; };
                // The select kernel writes consecutive floats and takes steps of 0 or 1 for its
                // inputs. Runs with other strides use the plain loop below.
                if (inner[0] == 1 && unitOrZero(inner[1]) && unitOrZero(inner[2]) && unitOrZero(inner[3])) {
                    kernels::select(at<bool>(cond, offsets[1]), static_cast<int>(inner[1]),
                                    at<float>(a, offsets[2]), static_cast<int>(inner[2]),
                                    at<float>(b, offsets[3]), static_cast<int>(inner[3]),
                                    at<float>(out, offsets[0]), n);
                    return;
                }
            }
            // Serves the remaining types and strides. Values are copied in their own type, so
            // 16-bit floats need no conversion here.
            const bool *pc = at<bool>(cond, offsets[1]);
            const T *pa = at<T>(a, offsets[2]);
            const T *pb = at<T>(b, offsets[3]);
            T *po = at<T>(out, offsets[0]);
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
    // The single pass is allowed only if the bounds change neither shape nor type. A (1, 1) bound
    // would add a dimension to a 1-D array, and an ordinary Float32 bound would promote a Float16
    // array; such cases go through maximum and minimum, which follow the general rules.
    if (isFloating(a.dtype()) && scalarBounds && (!low || low->ndim() <= a.ndim()) &&
        (!high || high->ndim() <= a.ndim()) && (!low || low->isWeak() || isFloating(low->dtype())) &&
        (!high || high->isWeak() || isFloating(high->dtype())) &&
        (!low || low->isWeak() || promoteTypes(a.dtype(), low->dtype()) == a.dtype()) &&
        (!high || high->isWeak() || promoteTypes(a.dtype(), high->dtype()) == a.dtype())) {
        // A missing bound becomes an infinity, which limits nothing, so one kernel serves
        // one-sided and two-sided clipping.
        const float lo = low ? low->item<float>() : -std::numeric_limits<float>::infinity();
        const float hi = high ? high->item<float>() : std::numeric_limits<float>::infinity();
        return floatMap(
            a, [lo, hi](const float *in, float *out, std::int64_t n) { kernels::clamp(in, out, n, lo, hi); },
            32768);
    }
    // The lower bound is applied first, so on this path the upper one wins when they cross: low 5
    // and high 3 give 3 everywhere.
    Array out = a;
    if (low)
        out = maximum(out, *low);
    if (high)
        out = minimum(out, *high);
    // Without bounds the result is still a separate buffer, not the input under another name.
    if (!low && !high)
        out = copy(a);
    return out;
}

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
Array operator/(const Array &a, const Array &b)
{
    return divide(a, b);
}
Array operator-(const Array &a)
{
    return negative(a);
}
Array operator<(const Array &a, const Array &b)
{
    return less(a, b);
}
Array operator>(const Array &a, const Array &b)
{
    return greater(a, b);
}

// ---- shape -------------------------------------------------------------------------------------

Shape broadcastShapes(const Shape &a, const Shape &b)
{
    // Shapes are aligned at their last axes, and the result has the rank of the longer one.
    const std::size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Leading axes that the shorter shape lacks count as 1, so (3, 1) and (4) give (3, 4).
        const std::int64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const std::int64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (x != y && x != 1 && y != 1)
            throw Error("shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
        // An extent of 1 yields to the other, even when that is 0, so (1) and (0) give (0).
        out[i] = x == 1 ? y : x;
    }
    return out;
}

Array reshape(const Array &a, const Shape &shape0)
{
    requireValid(a, "reshape");
    Shape shape = shape0;
    int inferred = -1;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // At most one extent may be -1 and is worked out from the rest: 12 elements to (3, -1)
        // give known = 3 and a last extent of 4.
        if (shape[i] == -1) {
            if (inferred >= 0)
                throw Error("reshape: more than one extent is -1 in " + shapeString(shape0));
            inferred = static_cast<int>(i);
        } else if (shape[i] < 0) {
            throw Error("reshape: negative extent in " + shapeString(shape0));
        } else {
            known *= shape[i];
        }
    }
    if (inferred >= 0) {
        // The zero test must come first: it avoids a division by zero, and with a known extent of
        // 0 the missing one could not be determined.
        if (known == 0 || a.size() % known != 0)
            throw Error("cannot reshape " + shapeString(a.shape()) + " to " + shapeString(shape0));
        shape[static_cast<std::size_t>(inferred)] = a.size() / known;
    }
    if (shapeSize(shape) != a.size())
        throw Error("cannot reshape " + shapeString(a.shape()) + " to " + shapeString(shape0));
    // A contiguous input is not copied and the result shares its storage, while a strided one is
    // copied first. Callers therefore cannot count on either when they write to the result.
    const Array source = contiguous(a);
    return Array(source.storage(), shape, contiguousStrides(shape), source.offset(), source.dtype());
}

Array flatten(const Array &a)
{
    return reshape(a, {a.size()});
}

Array transpose(const Array &a, const std::vector<int> &axes)
{
    requireValid(a, "transpose");
    const int nd = a.ndim();
    if (static_cast<int>(axes.size()) != nd)
        throw Error("transpose: " + std::to_string(axes.size()) + " axes for " + std::to_string(nd) +
                    " dimensions");
    Shape shape(static_cast<std::size_t>(nd));
    Strides strides(static_cast<std::size_t>(nd));
    std::vector<bool> seen(static_cast<std::size_t>(nd), false);
    // axes[i] names the source axis that becomes axis i, so (2, 3, 4) with axes {2, 0, 1} gives
    // (4, 2, 3). Only shape and strides are reordered; no element moves.
    for (int i = 0; i < nd; ++i) {
        const int axis = normalizeAxis(axes[static_cast<std::size_t>(i)], nd);
        // As the number of axes equals the rank, refusing repeats is enough to ensure that each
        // axis is used exactly once.
        if (seen[static_cast<std::size_t>(axis)])
            throw Error("transpose: repeated axis " + std::to_string(axis));
        seen[static_cast<std::size_t>(axis)] = true;
        shape[static_cast<std::size_t>(i)] = a.shape()[static_cast<std::size_t>(axis)];
        strides[static_cast<std::size_t>(i)] = a.strides()[static_cast<std::size_t>(axis)];
    }
    return Array(a.storage(), shape, strides, a.offset(), a.dtype());
}

Array transpose(const Array &a)
{
    std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
    // Filling from the back gives the reversed order, {2, 1, 0} for three dimensions.
    std::iota(axes.rbegin(), axes.rend(), 0);
    return transpose(a, axes);
}

Array swapAxes(const Array &a, int axis1, int axis2)
{
    std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
    std::iota(axes.begin(), axes.end(), 0);
    // Starts from the identity order and exchanges two entries. Equal axes leave it unchanged,
    // which gives a view of the same shape.
    std::swap(axes[static_cast<std::size_t>(normalizeAxis(axis1, a.ndim()))],
              axes[static_cast<std::size_t>(normalizeAxis(axis2, a.ndim()))]);
    return transpose(a, axes);
}

Array squeeze(const Array &a)
{
    requireValid(a, "squeeze");
    Shape shape;
    Strides strides;
    for (int i = 0; i < a.ndim(); ++i) {
        // An axis of extent 1 has only index 0, so dropping it together with its stride leaves
        // every element's address as it was. A (1, 1) array becomes a scalar without dimensions.
        if (a.shape()[static_cast<std::size_t>(i)] != 1) {
            shape.push_back(a.shape()[static_cast<std::size_t>(i)]);
            strides.push_back(a.strides()[static_cast<std::size_t>(i)]);
        }
    }
    return Array(a.storage(), shape, strides, a.offset(), a.dtype());
}

Array squeeze(const Array &a, const std::vector<int> &axes)
{
    requireValid(a, "squeeze");
    std::vector<bool> drop(static_cast<std::size_t>(a.ndim()), false);
    for (int axis : axes) {
        const int n = normalizeAxis(axis, a.ndim());
        if (a.shape()[static_cast<std::size_t>(n)] != 1)
            throw Error("squeeze: axis " + std::to_string(axis) + " of " + shapeString(a.shape()) +
                        " is not 1");
        // Axes are marked first and removed later, so all numbers in the list refer to the
        // original shape, and naming an axis twice does no harm.
        drop[static_cast<std::size_t>(n)] = true;
    }
    Shape shape;
    Strides strides;
    for (int i = 0; i < a.ndim(); ++i) {
        if (!drop[static_cast<std::size_t>(i)]) {
            shape.push_back(a.shape()[static_cast<std::size_t>(i)]);
            strides.push_back(a.strides()[static_cast<std::size_t>(i)]);
        }
    }
    return Array(a.storage(), shape, strides, a.offset(), a.dtype());
}

Array expandDims(const Array &a, int axis)
{
    requireValid(a, "expandDims");
    // One more position than the rank is valid, since the new axis may follow the last: for a 2-D
    // array, -1 becomes 2 and appends it.
    const int n = normalizeAxis(axis, a.ndim() + 1);
    Shape shape = a.shape();
    Strides strides = a.strides();
    shape.insert(shape.begin() + n, 1);
    // The new axis has only index 0, so its stride never contributes to an address.
    strides.insert(strides.begin() + n, 0);
    return Array(a.storage(), shape, strides, a.offset(), a.dtype());
}

Array broadcastTo(const Array &a, const Shape &shape)
{
    requireValid(a, "broadcastTo");
    if (static_cast<std::size_t>(a.ndim()) > shape.size())
        throw Error("cannot broadcast shape " + shapeString(a.shape()) + " to " + shapeString(shape));
    // Elements repeated by the broadcast share one address, so the view is meant for reading: a
    // write to one would change all its repeats. Use copy to get separate elements.
    return Array(a.storage(), shape, kernels::broadcastStrides(a, shape), a.offset(), a.dtype());
}

Array slice(const Array &a, const std::vector<std::int64_t> &start, const std::vector<std::int64_t> &stop,
            const std::vector<std::int64_t> &step)
{
    requireValid(a, "slice");
    const int nd = a.ndim();
    if (start.size() > static_cast<std::size_t>(nd) || stop.size() != start.size() ||
        step.size() > static_cast<std::size_t>(nd))
        throw Error("slice: bounds for " + std::to_string(start.size()) + " axes of " +
                    shapeString(a.shape()));
    Shape shape = a.shape();
    Strides strides = a.strides();
    std::int64_t offset = a.offset();
    // Axes beyond the given bounds keep their full extent, and a missing step counts as 1.
    for (std::size_t i = 0; i < start.size(); ++i) {
        const std::int64_t extent = a.shape()[i];
        const std::int64_t s = i < step.size() ? step[i] : 1;
        if (s <= 0)
            throw Error("slice: step must be positive");
        // Negative bounds count from the end: with extent 10, a start of -3 becomes 7.
        std::int64_t b = start[i] < 0 ? start[i] + extent : start[i];
        std::int64_t e = stop[i] < 0 ? stop[i] + extent : stop[i];
        // Bounds past either end are clamped, not refused, as in Python slicing.
        b = std::clamp<std::int64_t>(b, 0, extent);
        e = std::clamp<std::int64_t>(e, 0, extent);
        // Rounded up so that a partial last step counts: 1 to 10 by 4 takes indices 1, 5 and 9,
        // and (9 + 3) / 4 is 3.
        const std::int64_t count = e > b ? (e - b + s - 1) / s : 0;
        // An empty slice leaves the offset alone, so a start at the very end does not move it past
        // the data.
        offset += count > 0 ? b * a.strides()[i] : 0;
        shape[i] = count;
        strides[i] = a.strides()[i] * s;
    }
    return Array(a.storage(), shape, strides, offset, a.dtype());
}

Array sliceAxis(const Array &a, int axis, std::int64_t start, std::int64_t stop, std::int64_t step)
{
    requireValid(a, "sliceAxis");
    const int n = normalizeAxis(axis, a.ndim());
    std::vector<std::int64_t> b(static_cast<std::size_t>(n + 1), 0);
    // The axes before n get their full range, and the entry for n is replaced below. Axes after n
    // are left out, which slice takes as whole.
    std::vector<std::int64_t> e(a.shape().begin(), a.shape().begin() + n + 1);
    std::vector<std::int64_t> s(static_cast<std::size_t>(n + 1), 1);
    b[static_cast<std::size_t>(n)] = start;
    e[static_cast<std::size_t>(n)] = stop;
    s[static_cast<std::size_t>(n)] = step;
    return slice(a, b, e, s);
}

std::vector<Array> split(const Array &a, int parts, int axis)
{
    requireValid(a, "split");
    const int n = normalizeAxis(axis, a.ndim());
    const std::int64_t extent = a.shape()[static_cast<std::size_t>(n)];
    if (parts <= 0 || extent % parts != 0)
        throw Error("split: " + std::to_string(extent) + " does not divide into " + std::to_string(parts) +
                    " parts");
    std::vector<std::int64_t> cuts;
    // An extent of 12 in 3 parts is cut at 4 and 8. A single part has no cuts, and splitAt then
    // returns one view of the whole array.
    for (int i = 1; i < parts; ++i)
        cuts.push_back(extent / parts * i);
    return splitAt(a, cuts, n);
}

std::vector<Array> splitAt(const Array &a, const std::vector<std::int64_t> &indices, int axis)
{
    requireValid(a, "splitAt");
    const int n = normalizeAxis(axis, a.ndim());
    const std::int64_t extent = a.shape()[static_cast<std::size_t>(n)];
    std::vector<Array> out;
    std::int64_t previous = 0;
    // Runs once more than there are indices, because n cuts make n + 1 pieces; the last one
    // reaches to the end.
    for (std::size_t i = 0; i <= indices.size(); ++i) {
        // Clamping to the previous cut keeps the pieces in order without overlap: cuts {5, 3} on
        // extent 8 give 0-5, an empty piece and 5-8. Negative indices are clamped too and do not
        // count from the end.
        const std::int64_t next =
            i < indices.size() ? std::clamp<std::int64_t>(indices[i], previous, extent) : extent;
        out.push_back(sliceAxis(a, n, previous, next));
        previous = next;
    }
    return out;
}

Array concatenate(const std::vector<Array> &arrays, int axis)
{
    if (arrays.empty())
        throw Error("concatenate: no arrays");
    for (const Array &x : arrays)
        requireValid(x, "concatenate");
    const int nd = arrays.front().ndim();
    const int n = normalizeAxis(axis, nd);
    Shape shape = arrays.front().shape();
    Dtype dtype = arrays.front().dtype();
    std::int64_t total = 0;
    // Until the loop ends, shape still holds the first array's extents, against which the others
    // are checked. Only the extent along the joined axis may differ.
    for (const Array &x : arrays) {
        if (x.ndim() != nd)
            throw Error("concatenate: arrays of " + shapeString(shape) + " and " + shapeString(x.shape()));
        for (int d = 0; d < nd; ++d)
            if (d != n && x.shape()[static_cast<std::size_t>(d)] != shape[static_cast<std::size_t>(d)])
                throw Error("concatenate: arrays of " + shapeString(shape) + " and " +
                            shapeString(x.shape()));
        total += x.shape()[static_cast<std::size_t>(n)];
        // Types are promoted without regard to weakness, so a weak array counts with its full type
        // here.
        dtype = promoteTypes(dtype, x.dtype());
    }
    shape[static_cast<std::size_t>(n)] = total;
    Array out = Array::empty(shape, dtype);
    const bool plain = std::all_of(arrays.begin(), arrays.end(),
                                   [&](const Array &x) { return x.dtype() == dtype && x.isContiguous(); });
    if (plain) {
        // Row by row, each input's block in turn, so the output is written front to back once.
        std::int64_t outer = 1;
        for (int d = 0; d < n; ++d)
            outer *= shape[static_cast<std::size_t>(d)];
        // Joining (2, 3, 4) and (2, 5, 4) in Float32 along axis 1 gives outer = 2, blocks of 48
        // and 80 bytes, and rows of 128 bytes. The lower bound of 1 avoids dividing by zero when a
        // leading extent is 0.
        const std::int64_t rowBytes = out.nbytes() / std::max<std::int64_t>(outer, 1);
        std::vector<std::int64_t> blockBytes;
        for (const Array &x : arrays)
            blockBytes.push_back(x.nbytes() / std::max<std::int64_t>(outer, 1));
        auto *dst = static_cast<std::byte *>(out.rawMutableData());
        // Aims at about 256 KiB per task: rows of 128 bytes give a grain of 2048.
        const std::int64_t grain =
            std::max<std::int64_t>(1, (std::int64_t{1} << 18) / std::max<std::int64_t>(rowBytes, 1));
        parallelFor(0, outer, grain, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t o = begin; o < end; ++o) {
                std::byte *target = dst + o * rowBytes;
                for (std::size_t i = 0; i < arrays.size(); ++i) {
                    const std::int64_t bytes = blockBytes[i];
                    // Empty inputs are skipped, since memcpy requires valid pointers even for zero
                    // bytes.
                    if (bytes)
                        std::memcpy(target, static_cast<const std::byte *>(arrays[i].rawData()) + o * bytes,
                                    static_cast<std::size_t>(bytes));
                    target += bytes;
                }
            }
        });
        return out;
    }
    // The general path copies one array after another into a view of the output, and copyConvert
    // takes care of types and strides.
    std::int64_t position = 0;
    for (const Array &x : arrays) {
        const std::int64_t extent = x.shape()[static_cast<std::size_t>(n)];
        Array target = sliceAxis(out, n, position, position + extent);
        copyConvert(target, x);
        position += extent;
    }
    return out;
}

Array stack(const std::vector<Array> &arrays, int axis)
{
    if (arrays.empty())
        throw Error("stack: no arrays");
    std::vector<Array> expanded;
    // Each array gains an axis of extent 1, along which they are then joined: two (3, 4) arrays at
    // axis 0 give (2, 3, 4). An axis of -1 is resolved against the enlarged rank, as concatenate
    // does below with the expanded arrays.
    for (const Array &x : arrays)
        expanded.push_back(expandDims(x, normalizeAxis(axis, arrays.front().ndim() + 1)));
    return concatenate(expanded, axis);
}

Array take(const Array &a, const Array &indices0, int axis)
{
    requireValid(a, "take");
    requireValid(indices0, "take");
    if (!isInteger(indices0.dtype()))
        throw Error("take: indices must be integers, not " + std::string(dtypeName(indices0.dtype())));
    const int n = normalizeAxis(axis, a.ndim());
    const std::int64_t extent = a.shape()[static_cast<std::size_t>(n)];
    const Array indices = contiguous(astype(indices0, Dtype::Int64));
    const std::int64_t *idx = indices.data<std::int64_t>();
    std::vector<std::int64_t> rows(static_cast<std::size_t>(indices.size()));
    // Negative indices count from the end. All are checked here, before the output is allocated,
    // so the parallel copy needs no range test.
    for (std::int64_t i = 0; i < indices.size(); ++i) {
        std::int64_t r = idx[i] < 0 ? idx[i] + extent : idx[i];
        if (r < 0 || r >= extent)
            throw Error("take: index " + std::to_string(idx[i]) + " is out of range for extent " +
                        std::to_string(extent));
        rows[static_cast<std::size_t>(i)] = r;
    }
    // The copy below computes row addresses from the shape alone, which holds only for a
    // contiguous source.
    const Array source = contiguous(a);
    std::int64_t outer = 1;
    for (int d = 0; d < n; ++d)
        outer *= a.shape()[static_cast<std::size_t>(d)];
    std::int64_t inner = 1;
    for (int d = n + 1; d < a.ndim(); ++d)
        inner *= a.shape()[static_cast<std::size_t>(d)];
    // The shape of the indices takes the place of the indexed axis: (5, 8) taken with indices of
    // (2, 3) along axis 0 gives (2, 3, 8).
    Shape shape(a.shape().begin(), a.shape().begin() + n);
    shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
    shape.insert(shape.end(), a.shape().begin() + n + 1, a.shape().end());
    Array out = Array::empty(shape, a.dtype());
    const std::size_t rowBytes = static_cast<std::size_t>(inner) * a.itemSize();
    const auto *src = static_cast<const std::byte *>(source.rawData());
    auto *dst = static_cast<std::byte *>(out.rawMutableData());
    const std::int64_t count = static_cast<std::int64_t>(rows.size());
    // Aims at about 64 KiB per task: rows of 32 bytes give a grain of 2048.
    const std::int64_t grain =
        std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(1, static_cast<std::int64_t>(rowBytes)));
    parallelFor(0, outer * count, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t k = begin; k < end; ++k) {
            // k numbers the output rows: with 3 indices, k = 7 is index 1 of outer block 2. With
            // no indices the range is empty, so the division by count is not reached.
            const std::int64_t o = k / count;
            const std::int64_t i = k % count;
            std::memcpy(dst + static_cast<std::size_t>(k) * rowBytes,
                        src + (static_cast<std::size_t>(o * extent + rows[static_cast<std::size_t>(i)])) *
                                  rowBytes,
                        rowBytes);
        }
    });
    return out;
}

Array pad(const Array &a, const std::vector<std::pair<std::int64_t, std::int64_t>> &widths, double value)
{
    requireValid(a, "pad");
    if (widths.size() > static_cast<std::size_t>(a.ndim()))
        throw Error("pad: widths for " + std::to_string(widths.size()) + " axes of " +
                    shapeString(a.shape()));
    Shape shape = a.shape();
    std::vector<std::int64_t> start(static_cast<std::size_t>(a.ndim()), 0);
    std::vector<std::int64_t> stop(a.shape().begin(), a.shape().end());
    // Axes without an entry in widths stay unpadded. An extent of 5 with widths (1, 2) becomes 8,
    // and the original lies at 1 to 6.
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (widths[i].first < 0 || widths[i].second < 0)
            throw Error("pad: negative width");
        shape[i] += widths[i].first + widths[i].second;
        start[i] = widths[i].first;
        stop[i] = widths[i].first + a.shape()[i];
    }
    // The whole output is filled with the padding value first, and the copy below then overwrites
    // the interior.
    Array out = Array::full(shape, value, a.dtype());
    // This is a view on the output's storage, so copying into it writes straight into `out`.
    Array interior = slice(out, start, stop);
    copyConvert(interior, a);
    return out;
}

Array repeat(const Array &a, std::int64_t count, int axis)
{
    requireValid(a, "repeat");
    if (count < 0)
        throw Error("repeat: negative count");
    const int n = normalizeAxis(axis, a.ndim());
    // View as (..., extent, 1, ...) broadcast to (..., extent, count, ...) then merge.
    Array expanded = expandDims(a, n + 1);
    // The new axis sits right after the repeated one, so equal elements end up side by side: {1,
    // 2} with count 3 becomes rows 1 1 1 and 2 2 2, merged to 1 1 1 2 2 2.
    Shape target = expanded.shape();
    target[static_cast<std::size_t>(n + 1)] = count;
    Shape shape = a.shape();
    shape[static_cast<std::size_t>(n)] *= count;
    // The copy turns the broadcast view into real elements in order, after which reshape only has
    // to merge the two axes. A count of 0 gives an extent of 0.
    return reshape(copy(broadcastTo(expanded, target)), shape);
}

Array tile(const Array &a, std::int64_t count, int axis)
{
    requireValid(a, "tile");
    if (count < 0)
        throw Error("tile: negative count");
    const int n = normalizeAxis(axis, a.ndim());
    // Here the new axis goes before the tiled one, unlike in repeat, so whole sequences follow
    // each other: {1, 2} with count 3 gives 1 2 1 2 1 2.
    Array expanded = expandDims(a, n);
    Shape target = expanded.shape();
    target[static_cast<std::size_t>(n)] = count;
    Shape shape = a.shape();
    shape[static_cast<std::size_t>(n)] *= count;
    return reshape(copy(broadcastTo(expanded, target)), shape);
}

} // namespace vm::tensor

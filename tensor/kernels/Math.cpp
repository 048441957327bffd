/*
 * Applies arithmetic, comparisons, clamping and selection to runs of floats. Each body switches on
 * the operation once per call and hands a small lambda to a shared mapping loop, so nothing is
 * dispatched per element and the loops can vectorise. The macros near the end turn these bodies
 * into the public kernels. Sine and cosine alone need a second pass, which recomputes arguments
 * too large for the fast approximation and therefore needs the original input.
 */
#include "tensor/kernels/Math.h"
#include "tensor/kernels/Dispatch.h"

#include "tensor/kernels/MathImpl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vm::tensor::kernels {
namespace {

// __restrict promises that the ranges don't overlap, so an in-place call must go through
// mapUnaryAliased or a copy of the input.
template <class F>
VM_INLINE void mapUnary(const float *__restrict in, float *__restrict out, std::int64_t n, F f)
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = f(in[i]);
}

// In-place friendly variant (out may alias in).
template <class F> VM_INLINE void mapUnaryAliased(const float *in, float *out, std::int64_t n, F f)
{
    // Only exact aliasing is handled here; ranges that overlap in part would still reach mapUnary
    // and break its promise.
    if (in == out) {
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = f(out[i]);
    } else {
        mapUnary(in, out, n, f);
    }
}

// The strides act as flags: non-zero reads a run, zero repeats one value. A repeated value is
// loaded before the loop, so writes to out cannot change it midway, and two repeated values need f
// just once. R is float for arithmetic and bool for comparisons.
template <class R, class F>
VM_INLINE void mapBinary(const float *a, int sa, const float *b, int sb, R *out, std::int64_t n, F f)
{
    if (sa && sb) {
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = f(a[i], b[i]);
    } else if (sa) {
        const float bv = *b;
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = f(a[i], bv);
    } else if (sb) {
        const float av = *a;
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = f(av, b[i]);
    } else {
        const R v = f(*a, *b);
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = v;
    }
}

// Eight 32-bit lanes, written with the compiler's vector extension rather than intrinsics, so the
// same source builds for each instruction set.
typedef float Lanes __attribute__((vector_size(32)));
typedef int LaneMask __attribute__((vector_size(32)));

// True when some |x| exceeds the range of the fast sin/cos reduction (or is NaN).
VM_INLINE bool anyLargeArgument(const float *in, std::int64_t n)
{
    // Each lane collects hits over the whole run and is examined once after the loop. For n = 19,
    // two vectors cover 16 values and the scalar loop the other 3.
    LaneMask any = {};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Lanes x;
        // memcpy because the input need not be aligned to 32 bytes.
        std::memcpy(&x, in + i, sizeof x);
        const Lanes ax = x < 0 ? -x : x;
        // Negating <= instead of testing > also catches NaN, which fails every ordered comparison.
        any |= !(ax <= 8192.0f);
    }
    for (int j = 0; j < 8; ++j)
        if (any[j])
            return true;
    for (; i < n; ++i)
        if (!(std::fabs(in[i]) <= 8192.0f))
            return true;
    return false;
}

// Must run after the approximation, which treats such arguments as 0, and needs the input as it
// was before any overwriting. The scan first lets ordinary runs skip the slow loop.
VM_INLINE void fixLargeSinCos(const float *in, float *out, std::int64_t n, bool cosine)
{
    if (!anyLargeArgument(in, n))
        return;
    for (std::int64_t i = 0; i < n; ++i) {
        const float x = in[i];
        if (!(std::fabs(x) <= 8192.0f))
            out[i] = cosine ? std::cos(x) : std::sin(x);
    }
}

VM_INLINE void unaryBody(UnaryOp op, const float *in, float *out, std::int64_t n)
{
    switch (op) {
    case UnaryOp::Negative:
        mapUnaryAliased(in, out, n, [](float x) { return -x; });
        break;
    case UnaryOp::Abs:
        mapUnaryAliased(in, out, n, [](float x) { return std::fabs(x); });
        break;
    case UnaryOp::Square:
        mapUnaryAliased(in, out, n, [](float x) { return x * x; });
        break;
    case UnaryOp::Sqrt:
        mapUnaryAliased(in, out, n, [](float x) { return std::sqrt(x); });
        break;
    case UnaryOp::Rsqrt:
        mapUnaryAliased(in, out, n, [](float x) { return 1.0f / std::sqrt(x); });
        break;
    case UnaryOp::Exp:
        mapUnaryAliased(in, out, n, [](float x) { return math::expApprox(x); });
        break;
    case UnaryOp::Log:
        mapUnaryAliased(in, out, n, [](float x) { return math::logApprox(x); });
        break;
    case UnaryOp::Sigmoid:
        mapUnaryAliased(in, out, n, [](float x) { return math::sigmoidApprox(x); });
        break;
    case UnaryOp::Erf:
        mapUnaryAliased(in, out, n, [](float x) { return math::erfApprox(x); });
        break;
    case UnaryOp::Tanh:
        mapUnaryAliased(in, out, n, [](float x) { return math::tanhApprox(x); });
        break;
    case UnaryOp::Sin:
    case UnaryOp::Cos: {
        const bool cosine = op == UnaryOp::Cos;
        // Large arguments need the library's full range reduction; keep a copy when in place.
        if (in == out) {
            // Blocks keep the copy to a small stack buffer whatever n is: 600 values go as 256,
            // 256 and 88.
            constexpr std::int64_t kBlock = 256;
            float saved[kBlock];
            for (std::int64_t b = 0; b < n; b += kBlock) {
                const std::int64_t m = std::min(kBlock, n - b);
                std::copy(in + b, in + b + m, saved);
                mapUnary(saved, out + b, m, [cosine](float x) { return math::sinCosApprox(x, cosine); });
                fixLargeSinCos(saved, out + b, m, cosine);
            }
        } else {
            mapUnary(in, out, n, [cosine](float x) { return math::sinCosApprox(x, cosine); });
            fixLargeSinCos(in, out, n, cosine);
        }
        break;
    }
    case UnaryOp::Floor:
        mapUnaryAliased(in, out, n, [](float x) { return std::floor(x); });
        break;
    case UnaryOp::Ceil:
        mapUnaryAliased(in, out, n, [](float x) { return std::ceil(x); });
        break;
    case UnaryOp::Round:
        // rint follows the current rounding mode, by default ties to even, so 2.5 becomes 2.
        mapUnaryAliased(in, out, n, [](float x) { return std::rint(x); });
        break;
    }
}

VM_INLINE void binaryBody(BinaryOp op, const float *a, int sa, const float *b, int sb, float *out,
                          std::int64_t n)
{
    switch (op) {
    case BinaryOp::Add:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return x + y; });
        break;
    case BinaryOp::Subtract:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return x - y; });
        break;
    case BinaryOp::Multiply:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return x * y; });
        break;
    case BinaryOp::Divide:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return x / y; });
        break;
    case BinaryOp::Power:
        // Only a repeated exponent can be checked once for the whole run; squares and square roots
        // then avoid the much slower pow.
        if (!sb && *b == 2.0f)
            mapBinary(a, sa, b, sb, out, n, [](float x, float) { return x * x; });
        else if (!sb && *b == 0.5f)
            mapBinary(a, sa, b, sb, out, n, [](float x, float) { return std::sqrt(x); });
        else
            mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return std::pow(x, y); });
        break;
    // NaN wins, as in NumPy and PyTorch.
    case BinaryOp::Minimum:
        // A NaN in x is caught by x != x; a NaN in y makes x < y false, which picks y.
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return (x < y || x != x) ? x : y; });
        break;
    case BinaryOp::Maximum:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return (x > y || x != x) ? x : y; });
        break;
    }
}

VM_INLINE void clampBody(const float *in, float *out, std::int64_t n, float low, float high)
{
    // NaN fails both comparisons and passes through unchanged.
    mapUnaryAliased(in, out, n, [low, high](float x) { return x < low ? low : (x > high ? high : x); });
}

VM_INLINE void selectBody(const bool *cond, int sc, const float *a, int sa, const float *b, int sb,
                          float *out, std::int64_t n)
{
    // Both sides are loaded unconditionally so that the select vectorises.
    const auto *c = reinterpret_cast<const std::uint8_t *>(cond);
    if (sc && sa && sb) {
        for (std::int64_t i = 0; i < n; ++i) {
            const float x = a[i], y = b[i];
            out[i] = c[i] ? x : y;
        }
    } else if (sc && sa) {
        const float bv = *b;
        for (std::int64_t i = 0; i < n; ++i) {
            const float x = a[i];
            out[i] = c[i] ? x : bv;
        }
    } else if (sc && sb) {
        const float av = *a;
        for (std::int64_t i = 0; i < n; ++i) {
            const float y = b[i];
            out[i] = c[i] ? av : y;
        }
    } else {
        // Covers the remaining mixes, such as two repeated values or a repeated condition:
        // multiplying by a stride of 0 keeps reading the first element.
        for (std::int64_t i = 0; i < n; ++i) {
            const float x = a[i * sa], y = b[i * sb];
            out[i] = c[i * sc] ? x : y;
        }
    }
}

// With a NaN on either side every comparison gives false except NotEqual, which gives true.
VM_INLINE void compareBody(CompareOp op, const float *a, int sa, const float *b, int sb, bool *out,
                           std::int64_t n)
{
    switch (op) {
    case CompareOp::Less:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return x < y; });
        break;
    case CompareOp::LessEqual:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return x <= y; });
        break;
    case CompareOp::Greater:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return x > y; });
        break;
    case CompareOp::GreaterEqual:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return x >= y; });
        break;
    case CompareOp::Equal:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return x == y; });
        break;
    case CompareOp::NotEqual:
        mapBinary(a, sa, b, sb, out, n, [](float x, float y) { return x != y; });
        break;
    }
}

} // namespace

// Parameter list and argument list must name the same values in the same order, as the body
// receives them by position.
VM_KERNEL_VARIANTS(void, unary, (UnaryOp op, const float *in, float *out, std::int64_t n), (op, in, out, n),
                   unaryBody)
VM_KERNEL_VARIANTS(void, binary,
                   (BinaryOp op, const float *a, int sa, const float *b, int sb, float *out, std::int64_t n),
                   (op, a, sa, b, sb, out, n), binaryBody)
VM_KERNEL_VARIANTS(void, clamp, (const float *in, float *out, std::int64_t n, float low, float high),
                   (in, out, n, low, high), clampBody)
VM_KERNEL_VARIANTS(void, select,
                   (const bool *cond, int sc, const float *a, int sa, const float *b, int sb, float *out,
                    std::int64_t n),
                   (cond, sc, a, sa, b, sb, out, n), selectBody)
VM_KERNEL_VARIANTS(void, compare,
                   (CompareOp op, const float *a, int sa, const float *b, int sb, bool *out, std::int64_t n),
                   (op, a, sa, b, sb, out, n), compareBody)

float fastExp(float x)
{
    // Infinity above about 88.72 and 0 below about -87.34.
    return math::expApprox(x);
}
// Zero gives minus infinity and negative values give NaN.
float fastLog(float x)
{
    return math::logApprox(x);
}
// Arguments are clamped to [-4, 4], so 10 gives the same result as 4.
float fastErf(float x)
{
    return math::erfApprox(x);
}
// Switches formula at |x| = 0.625, since 1 - 2 / (exp(2|x|) + 1) loses digits to cancellation near
// zero.
float fastTanh(float x)
{
    return math::tanhApprox(x);
}
// Saturates cleanly: for x = -100 the exponential is infinite and the result 0; for x = 100 it is
// 0 and the result 1.
float fastSigmoid(float x)
{
    return math::sigmoidApprox(x);
}

} // namespace vm::tensor::kernels

/*
 * Converts arrays between element types and copies them between memory layouts. The array-level
 * functions check their arguments and, where data has to move, go through copyConvert, which
 * resolves the two element types once and hands runs of elements to convertRun. Separately,
 * loadFloat and storeFloat move one strided run between an array and a plain float32 buffer, so
 * that a computation can work in float32 whatever the array holds.
 */
#include "tensor/Ops.h"

#include "tensor/OpsSupport.h"
#include "tensor/kernels/Loop.h"

#include <cstring>

namespace vm::tensor {

using namespace ops;
using kernels::forEachRun;
using kernels::makeLoop;

// ---- value conversion ---------------------------------------------------------------------------

namespace {

// Converts n elements, with strides counted in elements and not bytes. The two ranges must not
// overlap: both pointers are __restrict and one path is a memcpy. The type tests are resolved at
// compile time; a stride that a shortcut does not take falls through to the general loops below.
template <class D, class S>
void convertRun(const S *__restrict in, std::int64_t si, D *__restrict out, std::int64_t so, std::int64_t n)
{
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
        if (si == 1 && so == 1) {
            std::memcpy(static_cast<void *>(out), static_cast<const void *>(in),
                        static_cast<std::size_t>(n) * sizeof(S));
            return;
        }
        // A source stride of 0 is a broadcast axis: one value repeated over the whole run.
        if (si == 0 && so == 1) {
            std::fill(out, out + n, *in);
            return;
        }
    }
    // Reached by half-precision sources going to other types, and by those going to float32 with a
    // stride other than 1. The bulk converters need adjacent input, so each block is first
    // gathered into `bits`; a run of kBlock + 10 elements takes two passes, the second with m =
    // 10.
    if constexpr ((std::is_same_v<S, Half> || std::is_same_v<S, BFloat16>)&&!std::is_same_v<S, D>) {
        // Through float32 in blocks, with the bulk converters.
        float tmp[kBlock];
        for (std::int64_t b = 0; b < n; b += kBlock) {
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

} // namespace

namespace ops {

// Reads n elements, `stride` apart from `offset` on, into adjacent floats at dst. For the 16-bit
// types with a stride other than 1, n must not exceed kBlock, the size of the gathering buffer.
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
        // Both half formats are 16 bits wide, so one pointer type addresses either; the dtype
        // picks the converter afterwards.
        const std::uint16_t *p = reinterpret_cast<const std::uint16_t *>(at<Half>(a, offset));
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
    dispatchDtype(a.dtype(), [&]<class T>() {
        const T *p = at<T>(a, offset);
        for (std::int64_t i = 0; i < n; ++i)
            dst[i] = convertValue<float>(p[i * stride]);
    });
}

// The inverse of loadFloat, with the same limit of kBlock elements for strided 16-bit targets.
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
        // Adjacent targets are converted in place; others go through tmp and are scattered
        // afterwards, since the converters write adjacent values.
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

void copyConvert(Array &dst, const Array &src)
{
    // The order of the strides here fixes the indices below: 0 is the destination, 1 the source.
    // The source is broadcast to the destination's shape.
    const auto loop = makeLoop(dst.shape(), {dst.strides(), kernels::broadcastStrides(src, dst.shape())});
    dispatchDtype(dst.dtype(), [&]<class D>() {
        dispatchDtype(src.dtype(), [&]<class S>() {
            forEachRun(loop, 32768, [&](const auto &offsets, const auto &inner, std::int64_t n) {
                convertRun<D, S>(at<S>(src, offsets[1]), inner[1], at<D>(dst, offsets[0]), inner[0], n);
            });
        });
    });
}

} // namespace ops

// ---- conversion ----------------------------------------------------------------------------------

Array astype(const Array &a, Dtype dtype)
{
    requireValid(a, "astype");
    // A weak array is copied even when its dtype already matches.
    if (a.dtype() == dtype && !a.isWeak())
        return a;
    Array out = Array::empty(a.shape(), dtype);
    copyConvert(out, a);
    return out;
}

Array contiguous(const Array &a)
{
    requireValid(a, "contiguous");
    return a.isContiguous() ? a : copy(a);
}

Array copy(const Array &a)
{
    requireValid(a, "copy");
    Array out = Array::empty(a.shape(), a.dtype());
    copyConvert(out, a);
    return out;
}

// Writes into dst's existing elements: its shape, dtype and strides stay, and src is broadcast and
// converted to fit.
void copyInto(Array &dst, const Array &src)
{
    requireValid(dst, "copyInto");
    requireValid(src, "copyInto");
    copyConvert(dst, src);
}

} // namespace vm::tensor

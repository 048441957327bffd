/*
 * Runs element-wise activations over flat, contiguous memory, split into ranges by parallelFor.
 * float32 goes straight to the kernel; the 16-bit types pass through small stack buffers, where
 * they are widened, activated and narrowed again. apply serves the three plain functions, and
 * gatedGelu repeats its pattern with a second input. Results go to a new array, so the inputs are
 * not written.
 */
#include "tensor/Activations.h"

#include "tensor/NnCommon.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Activate.h"

#include <algorithm>

namespace vm::tensor {
namespace {

using kernels::Activation;

bool floatType(Dtype dtype)
{
    return dtype == Dtype::Float32 || dtype == Dtype::Float16 || dtype == Dtype::BFloat16;
}

// Takes 16-bit types only: whatever is not Float16 is read as bfloat16, so callers handle Float32
// before coming here. fromFloat follows the same rule.
void toFloat(Dtype dtype, const void *in, float *out, std::int64_t n)
{
    const auto *bits = static_cast<const std::uint16_t *>(in);
    if (dtype == Dtype::Float16)
        halfToFloat(bits, out, n);
    else
        bfloat16ToFloat(bits, out, n);
}

void fromFloat(Dtype dtype, const float *in, void *out, std::int64_t n)
{
    auto *bits = static_cast<std::uint16_t *>(out);
    if (dtype == Dtype::Float16)
        floatToHalf(in, bits, n);
    else
        floatToBFloat16(in, bits, n);
}

Array apply(const Array &x, Activation kind, const char *name)
{
    nnk::requireArray(x, name, "input");
    // Contiguous input lets one flat index address source and result alike, whatever the strides
    // of x. A type such as int32 becomes float32 here, and the result takes that type.
    Array in = floatType(x.dtype()) ? contiguous(x) : nnk::float32Contiguous(x);
    Array out = Array::empty(in.shape(), in.dtype());
    const std::int64_t n = in.size();
    const Dtype dtype = in.dtype();
    const auto *src = static_cast<const std::byte *>(in.rawData());
    auto *dst = static_cast<std::byte *>(out.rawMutableData());
    const std::int64_t item = static_cast<std::int64_t>(in.itemSize());
    parallelFor(0, n, 32768, [&](std::int64_t begin, std::int64_t end) {
        if (dtype == Dtype::Float32) {
            kernels::activate(kind, reinterpret_cast<const float *>(src) + begin,
                              reinterpret_cast<float *>(dst) + begin, end - begin);
            return;
        }
        // Each range has its own buffer, so threads share none. A range of 5000 elements runs in
        // pieces of 2048, 2048 and 904. Offsets are in bytes here, hence b * item, while the
        // float32 path adds elements.
        float buffer[2048];
        for (std::int64_t b = begin; b < end; b += 2048) {
            const std::int64_t len = std::min<std::int64_t>(2048, end - b);
            toFloat(dtype, src + b * item, buffer, len);
            kernels::activate(kind, buffer, buffer, len);
            fromFloat(dtype, buffer, dst + b * item, len);
        }
    });
    return out;
}

} // namespace

Array gatedGelu(const Array &value, const Array &gate)
{
    nnk::requireArray(value, "gatedGelu", "value");
    nnk::requireArray(gate, "gatedGelu", "gate");
    // One pass where both are float arrays of one shape and type; otherwise the two steps, with
    // broadcasting and type promotion.
    if (value.shape() != gate.shape() || value.dtype() != gate.dtype() || !floatType(gate.dtype()))
        return multiply(value, gelu(gate));
    // The gate is the input that gets activated; value only multiplies the result. Both must be
    // contiguous so that one index means the same element in each.
    const Array in = contiguous(gate);
    const Array other = contiguous(value);
    Array out = Array::empty(in.shape(), in.dtype());
    const Dtype dtype = in.dtype();
    const auto *src = static_cast<const std::byte *>(in.rawData());
    const auto *val = static_cast<const std::byte *>(other.rawData());
    auto *dst = static_cast<std::byte *>(out.rawMutableData());
    const std::int64_t item = static_cast<std::int64_t>(in.itemSize());
    parallelFor(0, in.size(), 32768, [&](std::int64_t begin, std::int64_t end) {
        if (dtype == Dtype::Float32) {
            kernels::activateGated(Activation::Gelu, reinterpret_cast<const float *>(src) + begin,
                                   reinterpret_cast<const float *>(val) + begin,
                                   reinterpret_cast<float *>(dst) + begin, end - begin);
            return;
        }
        // One dtype serves both conversions because the check above let only equal types through.
        // The product overwrites the gate's buffer before it is narrowed.
        float buffer[2048], values[2048];
        for (std::int64_t b = begin; b < end; b += 2048) {
            const std::int64_t len = std::min<std::int64_t>(2048, end - b);
            toFloat(dtype, src + b * item, buffer, len);
            toFloat(dtype, val + b * item, values, len);
            kernels::activateGated(Activation::Gelu, buffer, values, buffer, len);
            fromFloat(dtype, buffer, dst + b * item, len);
        }
    });
    return out;
}

Array silu(const Array &x)
{
    return apply(x, Activation::Silu, "silu");
}
Array gelu(const Array &x)
{
    return apply(x, Activation::Gelu, "gelu");
}
Array geluQuick(const Array &x)
{
    return apply(x, Activation::GeluQuick, "geluQuick");
}

} // namespace vm::tensor

/*
 * Applies one of three smooth activation functions to a float array, alone or multiplied by a
 * second array; the kind picks a loop over an inlined formula, and the macros at the end wrap
 * these loops as the two exported kernels.
 */
#include "tensor/kernels/Activate.h"

#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/MathImpl.h"

namespace vm::tensor::kernels {
namespace {

VM_INLINE float silu(float x)
{
    return x / (1.0f + math::expApprox(-x));
}
VM_INLINE float gelu(float x)
{
    // The constant is 1/√2, which makes 0.5 · (1 + erf) the normal distribution function at x.
    return 0.5f * x * (1.0f + math::erfApprox(x * 0.70710678118654752f));
}
// Approximates gelu by x · sigmoid(1.702x), with one exponential in place of the error function: x
// = 1 gives 1 / (1 + 0.182) = 0.846, against 0.841 for gelu.
VM_INLINE float geluQuick(float x)
{
    return x / (1.0f + math::expApprox(-1.702f * x));
}

VM_INLINE void activateBody(Activation kind, const float *in, float *out, std::int64_t n)
{
    // The switch stays outside the loops, so that each loop holds a single formula and can
    // vectorise.
    switch (kind) {
    case Activation::Silu:
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = silu(in[i]);
        break;
    case Activation::Gelu:
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = gelu(in[i]);
        break;
    case Activation::GeluQuick:
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = geluQuick(in[i]);
        break;
    }
}

VM_INLINE void activateGatedBody(Activation kind, const float *in, const float *value, float *out,
                                 std::int64_t n)
{
    // Element i of out depends on element i of the inputs alone, which is what lets out be one of
    // them.
    switch (kind) {
    case Activation::Silu:
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = value[i] * silu(in[i]);
        break;
    case Activation::Gelu:
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = value[i] * gelu(in[i]);
        break;
    case Activation::GeluQuick:
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = value[i] * geluQuick(in[i]);
        break;
    }
}

} // namespace

VM_WIDE_KERNEL_VARIANTS(void, activate, (Activation kind, const float *in, float *out, std::int64_t n),
                        (kind, in, out, n), activateBody)
VM_WIDE_KERNEL_VARIANTS(void, activateGated,
                        (Activation kind, const float *in, const float *value, float *out, std::int64_t n),
                        (kind, in, value, out, n), activateGatedBody)

} // namespace vm::tensor::kernels

#include "tensor/kernels/Activate.h"

#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/MathImpl.h"

namespace vm::tensor::kernels {
namespace {

VM_INLINE void activateBody(Activation kind, const float *in, float *out, std::int64_t n)
{
    switch (kind) {
    case Activation::Silu:
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = in[i] / (1.0f + math::expApprox(-in[i]));
        break;
    case Activation::Gelu:
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = 0.5f * in[i] * (1.0f + math::erfApprox(in[i] * 0.70710678118654752f));
        break;
    case Activation::GeluQuick:
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = in[i] / (1.0f + math::expApprox(-1.702f * in[i]));
        break;
    }
}

} // namespace

VM_WIDE_KERNEL_VARIANTS(void, activate, (Activation kind, const float *in, float *out, std::int64_t n),
                        (kind, in, out, n), activateBody)

} // namespace vm::tensor::kernels

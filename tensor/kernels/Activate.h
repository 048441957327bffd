#pragma once

// Internal: the activation kernels behind tensor/Activations.cpp, built for each instruction set
// through Dispatch.h.

#include <cstdint>

namespace vm::tensor::kernels {

enum class Activation { Silu, Gelu, GeluQuick };

// out = activation(in) over n float32 values (out may be in).
void activate(Activation kind, const float *in, float *out, std::int64_t n);
// out = value · activation(in) over n float32 values (out may be either input).
void activateGated(Activation kind, const float *in, const float *value, float *out, std::int64_t n);

} // namespace vm::tensor::kernels

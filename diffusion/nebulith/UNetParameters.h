#pragma once

#include "tensor/nn/Module.h"

#include <cstdint>

namespace vm::nebulith {

// Fills every parameter of a network (UNet, autoencoder or any part of them) with seeded random
// values of the given element type, for tests and benchmarks that need no real weights: weight
// matrices and kernels uniform in ±1/√fan-in, normalisation scales near 1, biases near 0. Each
// parameter draws from its own counter, so the values depend only on the seed and the
// parameter's position, never on the thread count.
void randomizeParameters(nn::Module &module, std::uint64_t seed, tensor::Dtype dtype = tensor::Dtype::Float32);

// The number of values over all parameters (placeholders count with their full shape).
std::int64_t parameterCount(const nn::Module &module);

} // namespace vm::nebulith

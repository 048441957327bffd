#pragma once

#include "tensor/Array.h"

#include <vector>

namespace vm::tensor {

// The frequencies of a sinusoidal encoding with `dims` features (dims even): dims / 2 values
// f_i = exp(ln minFrequency + (1 − i / (dims/2 − 1)) · (ln maxFrequency − ln minFrequency)),
// so f_0 = maxFrequency and the last is minFrequency (one frequency: maxFrequency). Float32.
std::vector<float> sinusoidalFrequencies(int dims, float minFrequency, float maxFrequency);

// Sinusoidal encoding of t on a new last axis: cos(t · f_i) for every i followed by sin(t · f_i)
// (sines first when cosineFirst is false), times `scale` when it is not 1. Float32 products;
// float inputs keep their type, others give float32.
Array sinusoidalEncoding(const Array &t, int dims, float minFrequency, float maxFrequency, float scale = 1.0f,
                         bool cosineFirst = true);

} // namespace vm::tensor

#pragma once

// Process-wide random state. A draw reserves the state's next counter value and then fills its
// array from a counter-based generator (Philox4x32-10): element i depends only on the seed, the
// draw's counter and i, so the values are bitwise identical whatever the number of threads.
// Every draw advances the state; seed() resets it.

#include "tensor/Array.h"

#include <cstdint>

namespace vm::tensor::random {

void seed(std::uint64_t value);

// The state as it is now; a draw with an explicit key neither reads nor advances the global state.
struct Key {
    std::uint64_t seed = 0;
    std::uint64_t counter = 0;
    bool operator==(const Key &) const = default;
};
Key currentKey();
// Reserves the next counter value, as a draw does.
Key nextKey();

// Uniform values in [low, high).
Array uniform(const Shape &shape, float low = 0.0f, float high = 1.0f, Dtype dtype = Dtype::Float32);
Array uniform(const Shape &shape, float low, float high, Dtype dtype, Key key);

// Normal values with the given mean and standard deviation (Box–Muller).
Array normal(const Shape &shape, Dtype dtype = Dtype::Float32, float mean = 0.0f, float stddev = 1.0f);
Array normal(const Shape &shape, Dtype dtype, float mean, float stddev, Key key);

// The Philox4x32-10 block for a 128-bit counter and 64-bit key (exposed for tests).
void philox4x32(const std::uint32_t counter[4], const std::uint32_t key[2], std::uint32_t out[4]);

} // namespace vm::tensor::random

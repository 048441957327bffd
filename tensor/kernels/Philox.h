#pragma once

// Internal: the Philox 4×32-10 draws behind tensor/Random.cpp, many blocks side by side so that
// the rounds and the conversions vectorise; built for each instruction set through Dispatch.h.

#include "tensor/Random.h"

#include <cstdint>

namespace vm::tensor::kernels {

inline constexpr std::uint32_t kPhiloxM0 = 0xD2511F53u;
inline constexpr std::uint32_t kPhiloxM1 = 0xCD9E8D57u;
inline constexpr std::uint32_t kPhiloxW0 = 0x9E3779B9u;
inline constexpr std::uint32_t kPhiloxW1 = 0xBB67AE85u;

// Elements [begin, end) of a uniform draw in [low, high) (begin a multiple of 4): element 4i + k
// is word k of block i.
void philoxUniform(const random::Key &key, std::int64_t begin, std::int64_t end, float low, float high,
                   float *out);
// Elements [begin, end) of a normal draw: block i's words (a, b, c, d) give the pairs (a, b) and
// (c, d), each two values by Box–Muller: elements 4i, 4i + 1 from (a, b), 4i + 2, 4i + 3 from (c, d).
void philoxNormal(const random::Key &key, std::int64_t begin, std::int64_t end, float mean, float stddev,
                  float *out);

} // namespace vm::tensor::kernels

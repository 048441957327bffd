/*
 * Hands out keys from one process-wide state and fills arrays from them. Draws without a key
 * reserve the next one under a mutex and pass it to their keyed overload, which runs the shared
 * fill routine. The parallel fill takes no lock, because each piece is computed from the key and
 * its own index range.
 */
#include "tensor/Random.h"

#include "tensor/Ops.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Philox.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace vm::tensor::random {
namespace {

// Elements per fixed piece of a draw; a multiple of 4 so that pieces start on block boundaries.
constexpr std::int64_t kPiece = 16384;

std::mutex gMutex;
Key gState{0, 0};

// fill receives global indices b to e but a destination that begins at element b: p + b for
// float32, or the front of a temporary buffer for 16-bit types, which is then converted.
template <class Fill> Array draw(const Shape &shape, Dtype dtype, const char *name, Fill fill)
{
    if (!isFloating(dtype))
        throw Error(std::string(name) + ": random draws need a float type, not " +
                    std::string(dtypeName(dtype)));
    Array out = Array::empty(shape, dtype);
    const std::int64_t total = out.size();
    if (dtype == Dtype::Float32) {
        float *p = out.mutableData<float>();
        parallelFor(0, total, kPiece, [&](std::int64_t b, std::int64_t e) { fill(b, e, p + b); });
        return out;
    }
    auto *bits = static_cast<std::uint16_t *>(out.rawMutableData());
    parallelFor(0, total, kPiece, [&](std::int64_t b, std::int64_t e) {
        std::vector<float> tmp(static_cast<std::size_t>(e - b));
        fill(b, e, tmp.data());
        if (dtype == Dtype::Float16)
            floatToHalf(tmp.data(), bits + b, e - b);
        else
            floatToBFloat16(tmp.data(), bits + b, e - b);
    });
    return out;
}

} // namespace

void philox4x32(const std::uint32_t counter[4], const std::uint32_t key[2], std::uint32_t out[4])
{
    std::uint32_t c[4] = {counter[0], counter[1], counter[2], counter[3]};
    std::uint32_t k0 = key[0], k1 = key[1];
    for (int round = 0; round < 10; ++round) {
        // Widened to 64 bits because both halves of the product are used: the high half is mixed
        // with another word and the key, the low half passes on as it is.
        const std::uint64_t p0 = static_cast<std::uint64_t>(kernels::kPhiloxM0) * c[0];
        const std::uint64_t p1 = static_cast<std::uint64_t>(kernels::kPhiloxM1) * c[2];
        // Built completely before c is replaced, since the new words still read the old ones.
        const std::uint32_t n[4] = {
            static_cast<std::uint32_t>(p1 >> 32) ^ c[1] ^ k0, static_cast<std::uint32_t>(p1),
            static_cast<std::uint32_t>(p0 >> 32) ^ c[3] ^ k1, static_cast<std::uint32_t>(p0)};
        std::copy(n, n + 4, c);
        k0 += kernels::kPhiloxW0;
        k1 += kernels::kPhiloxW1;
    }
    std::copy(c, c + 4, out);
}

void seed(std::uint64_t value)
{
    std::lock_guard lock(gMutex);
    gState = Key{value, 0};
}

Key currentKey()
{
    std::lock_guard lock(gMutex);
    return gState;
}

Key nextKey()
{
    std::lock_guard lock(gMutex);
    // Reading and advancing under one lock gives concurrent draws distinct counters. After seed(7)
    // the keys are {7, 0}, then {7, 1}.
    Key key = gState;
    ++gState.counter;
    return key;
}

Array uniform(const Shape &shape, float low, float high, Dtype dtype)
{
    // nextKey() runs before the arguments are checked, so a draw that throws still uses up a
    // counter.
    return uniform(shape, low, high, dtype, nextKey());
}

Array uniform(const Shape &shape, float low, float high, Dtype dtype, Key key)
{
    // The negated form also rejects NaN bounds.
    if (!(low < high))
        throw Error("uniform: the low bound must be below the high bound");
    return draw(shape, dtype, "uniform", [&](std::int64_t b, std::int64_t e, float *out) {
        kernels::philoxUniform(key, b, e, low, high, out);
    });
}

Array normal(const Shape &shape, Dtype dtype, float mean, float stddev)
{
    return normal(shape, dtype, mean, stddev, nextKey());
}

Array normal(const Shape &shape, Dtype dtype, float mean, float stddev, Key key)
{
    return draw(shape, dtype, "normal", [&](std::int64_t b, std::int64_t e, float *out) {
        kernels::philoxNormal(key, b, e, mean, stddev, out);
    });
}

} // namespace vm::tensor::random

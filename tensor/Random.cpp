#include "tensor/Random.h"
#include "tensor/kernels/Target.h"

#include "tensor/Ops.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/MathImpl.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace vm::tensor::random {
namespace {

constexpr std::uint32_t kM0 = 0xD2511F53u;
constexpr std::uint32_t kM1 = 0xCD9E8D57u;
constexpr std::uint32_t kW0 = 0x9E3779B9u;
constexpr std::uint32_t kW1 = 0xBB67AE85u;

// Elements per fixed piece of a draw; a multiple of 4 so that pieces start on block boundaries.
constexpr std::int64_t kPiece = 16384;
constexpr std::int64_t kLanes = 64; // Philox blocks computed side by side

std::mutex gMutex;
Key gState{0, 0};

// kLanes consecutive blocks starting at block index `first` of the draw, word k of block i in
// w[k][i] (structure of arrays, so that the rounds and the conversions vectorise).
[[gnu::always_inline]] inline void philoxLanes(std::uint64_t first, const Key &key,
                                               std::uint32_t (&w)[4][kLanes])
{
    std::uint32_t(&c0)[kLanes] = w[0];
    std::uint32_t(&c1)[kLanes] = w[1];
    std::uint32_t(&c2)[kLanes] = w[2];
    std::uint32_t(&c3)[kLanes] = w[3];
    for (std::int64_t i = 0; i < kLanes; ++i) {
        const std::uint64_t block = first + static_cast<std::uint64_t>(i);
        c0[i] = static_cast<std::uint32_t>(block);
        c1[i] = static_cast<std::uint32_t>(block >> 32);
        c2[i] = static_cast<std::uint32_t>(key.counter);
        c3[i] = static_cast<std::uint32_t>(key.counter >> 32);
    }
    std::uint32_t k0 = static_cast<std::uint32_t>(key.seed);
    std::uint32_t k1 = static_cast<std::uint32_t>(key.seed >> 32);
    for (int round = 0; round < 10; ++round) {
        for (std::int64_t i = 0; i < kLanes; ++i) {
            const std::uint64_t p0 = static_cast<std::uint64_t>(kM0) * c0[i];
            const std::uint64_t p1 = static_cast<std::uint64_t>(kM1) * c2[i];
            const std::uint32_t n0 = static_cast<std::uint32_t>(p1 >> 32) ^ c1[i] ^ k0;
            const std::uint32_t n1 = static_cast<std::uint32_t>(p1);
            const std::uint32_t n2 = static_cast<std::uint32_t>(p0 >> 32) ^ c3[i] ^ k1;
            const std::uint32_t n3 = static_cast<std::uint32_t>(p0);
            c0[i] = n0;
            c1[i] = n1;
            c2[i] = n2;
            c3[i] = n3;
        }
        k0 += kW0;
        k1 += kW1;
    }
}

// The top 24 bits as a float in [0, 1); through int32, which converts in one vector instruction.
inline float unit24(std::uint32_t x)
{
    return static_cast<float>(static_cast<std::int32_t>(x >> 8)) * 0x1p-24f;
}

// Elements [begin, end) of a uniform draw (begin a multiple of 4): element 4i + k is word k of
// block i.
VM_KERNEL void uniformPiece(const Key &key, std::int64_t begin, std::int64_t end, float low, float high,
                            float *out)
{
    std::uint32_t words[4][kLanes];
    float values[4 * kLanes];
    const float span = high - low;
    const float top = std::nextafter(high, low);
    for (std::int64_t start = begin; start < end; start += 4 * kLanes) {
        philoxLanes(static_cast<std::uint64_t>(start / 4), key, words);
        float u[4][kLanes];
        for (int k = 0; k < 4; ++k)
            for (std::int64_t i = 0; i < kLanes; ++i) {
                const float v = low + span * unit24(words[k][i]);
                u[k][i] = v < top ? v : top;
            }
        for (std::int64_t i = 0; i < kLanes; ++i)
            for (int k = 0; k < 4; ++k)
                values[4 * i + k] = u[k][i];
        const std::int64_t m = std::min<std::int64_t>(4 * kLanes, end - start);
        std::copy(values, values + m, out + (start - begin));
    }
}

// Two normal values per pair of words: radius · cos and radius · sin of the Box–Muller transform.
[[gnu::always_inline]] inline void boxMuller(const std::uint32_t *__restrict a,
                                             const std::uint32_t *__restrict b, float *__restrict zc,
                                             float *__restrict zs, float mean, float stddev)
{
    constexpr float twoPi = 6.28318530717958647692f;
    for (std::int64_t i = 0; i < kLanes; ++i) {
        const float u1 = static_cast<float>(static_cast<std::int32_t>(a[i] >> 8) + 1) * 0x1p-24f; // (0, 1]
        const float u2 = unit24(b[i]);
        const float radius = stddev * std::sqrt(-2.0f * kernels::math::logApprox(u1));
        const float angle = twoPi * u2;
        zc[i] = mean + radius * kernels::math::sinCosApprox(angle, true);
        zs[i] = mean + radius * kernels::math::sinCosApprox(angle, false);
    }
}

// Elements [begin, end) of a normal draw: block i's words (a, b, c, d) give the pairs (a, b) and
// (c, d), each two values by Box–Muller: elements 4i, 4i + 1 from (a, b), 4i + 2, 4i + 3 from (c, d).
VM_KERNEL void normalPiece(const Key &key, std::int64_t begin, std::int64_t end, float mean, float stddev,
                           float *out)
{
    std::uint32_t words[4][kLanes];
    float z[4][kLanes];
    float values[4 * kLanes];
    for (std::int64_t start = begin; start < end; start += 4 * kLanes) {
        philoxLanes(static_cast<std::uint64_t>(start / 4), key, words);
        boxMuller(words[0], words[1], z[0], z[1], mean, stddev);
        boxMuller(words[2], words[3], z[2], z[3], mean, stddev);
        for (std::int64_t i = 0; i < kLanes; ++i)
            for (int k = 0; k < 4; ++k)
                values[4 * i + k] = z[k][i];
        const std::int64_t m = std::min<std::int64_t>(4 * kLanes, end - start);
        std::copy(values, values + m, out + (start - begin));
    }
}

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
        const std::uint64_t p0 = static_cast<std::uint64_t>(kM0) * c[0];
        const std::uint64_t p1 = static_cast<std::uint64_t>(kM1) * c[2];
        const std::uint32_t n[4] = {
            static_cast<std::uint32_t>(p1 >> 32) ^ c[1] ^ k0, static_cast<std::uint32_t>(p1),
            static_cast<std::uint32_t>(p0 >> 32) ^ c[3] ^ k1, static_cast<std::uint32_t>(p0)};
        std::copy(n, n + 4, c);
        k0 += kW0;
        k1 += kW1;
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
    Key key = gState;
    ++gState.counter;
    return key;
}

Array uniform(const Shape &shape, float low, float high, Dtype dtype)
{
    return uniform(shape, low, high, dtype, nextKey());
}

Array uniform(const Shape &shape, float low, float high, Dtype dtype, Key key)
{
    if (!(low < high))
        throw Error("uniform: the low bound must be below the high bound");
    return draw(shape, dtype, "uniform",
                [&](std::int64_t b, std::int64_t e, float *out) { uniformPiece(key, b, e, low, high, out); });
}

Array normal(const Shape &shape, Dtype dtype, float mean, float stddev)
{
    return normal(shape, dtype, mean, stddev, nextKey());
}

Array normal(const Shape &shape, Dtype dtype, float mean, float stddev, Key key)
{
    return draw(shape, dtype, "normal", [&](std::int64_t b, std::int64_t e, float *out) {
        normalPiece(key, b, e, mean, stddev, out);
    });
}

} // namespace vm::tensor::random

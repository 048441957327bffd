/*
 * Fills ranges of uniform or normal draws from a counter-based generator. philoxLanes turns a
 * block index and the key into four random words per block; uniformBody maps each word to one
 * value, and normalBody passes pairs of words through boxMuller. Nothing is carried from batch to
 * batch, so an element depends on the key, its index and the distribution's parameters, not on how
 * a draw is split into ranges.
 */
#include "tensor/kernels/Philox.h"

#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/MathImpl.h"

#include <algorithm>
#include <cmath>

namespace vm::tensor::kernels {
namespace {

// Four words a block make each batch 256 values.
constexpr std::int64_t kLanes = 64; // Philox blocks computed side by side

// kLanes consecutive blocks starting at block index `first` of the draw, word k of block i in
// w[k][i] (structure of arrays, so that the rounds and the conversions vectorise).
VM_INLINE void philoxLanes(std::uint64_t first, const random::Key &key, std::uint32_t (&w)[4][kLanes])
{
    std::uint32_t(&c0)[kLanes] = w[0];
    std::uint32_t(&c1)[kLanes] = w[1];
    std::uint32_t(&c2)[kLanes] = w[2];
    std::uint32_t(&c3)[kLanes] = w[3];
    for (std::int64_t i = 0; i < kLanes; ++i) {
        // The block index fills the low two counter words and key.counter the high two, so draws
        // with the same seed but different counters never encrypt the same input.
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
            // The product must be 64 bits wide: its high half is mixed with another word and the
            // key, its low half becomes a word unchanged. All four new words are formed before any
            // is stored, as each round reads the old ones.
            const std::uint64_t p0 = static_cast<std::uint64_t>(kPhiloxM0) * c0[i];
            const std::uint64_t p1 = static_cast<std::uint64_t>(kPhiloxM1) * c2[i];
            const std::uint32_t n0 = static_cast<std::uint32_t>(p1 >> 32) ^ c1[i] ^ k0;
            const std::uint32_t n1 = static_cast<std::uint32_t>(p1);
            const std::uint32_t n2 = static_cast<std::uint32_t>(p0 >> 32) ^ c3[i] ^ k1;
            const std::uint32_t n3 = static_cast<std::uint32_t>(p0);
            c0[i] = n0;
            c1[i] = n1;
            c2[i] = n2;
            c3[i] = n3;
        }
        k0 += kPhiloxW0;
        k1 += kPhiloxW1;
    }
}

// The top 24 bits as a float in [0, 1); through int32, which converts in one vector instruction.
VM_INLINE float unit24(std::uint32_t x)
{
    // x >> 8 is at most 2^24 − 1, which int32 and float both hold exactly, so the result cannot
    // round up to 1. 0x80000000 gives 0.5.
    return static_cast<float>(static_cast<std::int32_t>(x >> 8)) * 0x1p-24f;
}

// begin must be a multiple of 4, as start / 4 names the first block, but need not be a multiple of
// 256. For [8, 300) the first batch starts at block 2 and fills 8 to 263; the second starts at
// block 66 and keeps 36 values.
VM_INLINE void uniformBody(const random::Key &key, std::int64_t begin, std::int64_t end, float low,
                           float high, float *out)
{
    std::uint32_t words[4][kLanes];
    float values[4 * kLanes];
    const float span = high - low;
    // Rounding can lift low + span · u to high itself: in [1, 2) the largest u gives 2 − 2^-24,
    // which rounds to 2. Clamping to the float next to high keeps the interval half open.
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
        // A batch is computed whole in values and only the part before end is copied, so out is
        // never written past the range.
        const std::int64_t m = std::min<std::int64_t>(4 * kLanes, end - start);
        std::copy(values, values + m, out + (start - begin));
    }
}

// Two normal values per pair of words: radius · cos and radius · sin of the Box–Muller transform.
VM_INLINE void boxMuller(const std::uint32_t *__restrict a, const std::uint32_t *__restrict b,
                         float *__restrict zc, float *__restrict zs, float mean, float stddev)
{
    constexpr float twoPi = 6.28318530717958647692f;
    for (std::int64_t i = 0; i < kLanes; ++i) {
        // Adding 1 keeps zero away from the logarithm. The smallest u1, 2^-24, limits the radius
        // to about 5.77 stddev.
        const float u1 = static_cast<float>(static_cast<std::int32_t>(a[i] >> 8) + 1) * 0x1p-24f; // (0, 1]
        const float u2 = unit24(b[i]);
        const float radius = stddev * std::sqrt(-2.0f * math::logApprox(u1));
        const float angle = twoPi * u2;
        zc[i] = mean + radius * math::sinCosApprox(angle, true);
        zs[i] = mean + radius * math::sinCosApprox(angle, false);
    }
}

// Uses one word per value from the same blocks as uniformBody, so a uniform and a normal draw with
// one key are not independent.
VM_INLINE void normalBody(const random::Key &key, std::int64_t begin, std::int64_t end, float mean,
                          float stddev, float *out)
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

} // namespace

VM_KERNEL_VARIANTS(void, philoxUniform,
                   (const random::Key &key, std::int64_t begin, std::int64_t end, float low, float high,
                    float *out),
                   (key, begin, end, low, high, out), uniformBody)
VM_KERNEL_VARIANTS(void, philoxNormal,
                   (const random::Key &key, std::int64_t begin, std::int64_t end, float mean, float stddev,
                    float *out),
                   (key, begin, end, mean, stddev, out), normalBody)

} // namespace vm::tensor::kernels

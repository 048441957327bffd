/*
 * Turns packed unsigned integers back into floats, each as value · scale + bias with the numbers
 * of its group. Values are read from the lowest bits of each 32-bit word upwards, and the entry
 * point picks the instruction-set variant on every call.
 */
#include "tensor/kernels/Dequantize.h"

#include "tensor/kernels/Dispatch.h"

namespace vm::tensor::kernels {
namespace {

VM_INLINE void dequantizeRowBody(const std::uint32_t *packed, const float *scales, const float *biases,
                                 std::int64_t count, int groupSize, int bits, float *out)
{
    // Values never straddle words: at 6 bits a word holds 5 and its top 2 bits go unread.
    const int perWord = 32 / bits;
    const std::uint32_t maskBits = (1u << bits) - 1u;
    const std::int64_t groups = count / groupSize;
    // Each group starts on a new word, so groupSize must be a multiple of perWord: 64 values of 4
    // bits take 8 words.
    const std::int64_t wordsPerGroup = groupSize / perWord;
    for (std::int64_t g = 0; g < groups; ++g) {
        const float s = scales[g], m = biases[g];
        const std::uint32_t *words = packed + g * wordsPerGroup;
        float *dst = out + g * groupSize;
        // The 8-bit and 4-bit branches compute what the general one would, with constant counts
        // and masks that suit vectorising.
        if (bits == 8) {
            for (std::int64_t w = 0; w < wordsPerGroup; ++w) {
                const std::uint32_t word = words[w];
                for (int i = 0; i < 4; ++i)
                    dst[w * 4 + i] = static_cast<float>((word >> (8 * i)) & 0xffu) * s + m;
            }
        } else if (bits == 4) {
            for (std::int64_t w = 0; w < wordsPerGroup; ++w) {
                const std::uint32_t word = words[w];
                for (int i = 0; i < 8; ++i)
                    dst[w * 8 + i] = static_cast<float>((word >> (4 * i)) & 0xfu) * s + m;
            }
        } else {
            for (std::int64_t w = 0; w < wordsPerGroup; ++w) {
                const std::uint32_t word = words[w];
                for (int i = 0; i < perWord; ++i)
                    dst[w * perWord + i] = static_cast<float>((word >> (bits * i)) & maskBits) * s + m;
            }
        }
    }
}

} // namespace

VM_WIDE_KERNEL_VARIANTS(void, dequantizeRow,
                        (const std::uint32_t *packed, const float *scales, const float *biases,
                         std::int64_t count, int groupSize, int bits, float *out),
                        (packed, scales, biases, count, groupSize, bits, out), dequantizeRowBody)

} // namespace vm::tensor::kernels

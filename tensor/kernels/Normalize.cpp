/*
 * Normalises, sums and rescales rows of float32 values. The layer form finishes a whole row by
 * itself: mean, variance, then scale and bias. The channel form is split in two: channelSums adds
 * plain or centred squared sums into the caller's acc, and scaleShift applies per-channel factors
 * the caller supplies. The bodies keep no state between calls.
 */
#include "tensor/kernels/Normalize.h"

#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/MathImpl.h"

#include <cmath>

namespace vm::tensor::kernels {
namespace {

// The variance comes from a second pass over deviations from the mean, because a mean of squares
// less a squared mean loses digits when the mean is large. It divides by d, not d − 1: for the row
// 1, 3 the mean is 2, sq is 2 and the variance 1.
VM_INLINE void layerNormRowsBody(const float *x, float *y, std::int64_t rows, std::int64_t d,
                                 const float *scale, const float *bias, float eps)
{
    for (std::int64_t r = 0; r < rows; ++r) {
        const float *in = x + r * d;
        float *out = y + r * d;
        // Sixteen separate sums let the loop vectorise without reordering float additions. With d
        // = 37, two blocks cover 0 to 31 and the scalar loop takes 32 to 36.
        float part[16] = {};
        std::int64_t j = 0;
        for (; j + 16 <= d; j += 16)
            for (int l = 0; l < 16; ++l)
                part[l] += in[j + l];
        float total = 0.0f;
        for (; j < d; ++j)
            total += in[j];
        for (float p : part)
            total += p;
        const float mean = total / static_cast<float>(d);
        float partSq[16] = {};
        j = 0;
        for (; j + 16 <= d; j += 16)
            for (int l = 0; l < 16; ++l) {
                const float c = in[j + l] - mean;
                partSq[l] += c * c;
            }
        float sq = 0.0f;
        for (; j < d; ++j)
            sq += (in[j] - mean) * (in[j] - mean);
        for (float p : partSq)
            sq += p;
        // With a positive eps under the root, a constant row (sq = 0) still gets a finite factor
        // and comes out as bias.
        const float rstd = 1.0f / std::sqrt(sq / static_cast<float>(d) + eps);
        for (j = 0; j < d; ++j)
            out[j] = (in[j] - mean) * rstd * scale[j] + bias[j];
    }
}

// acc is added to, never cleared, so the caller sets its starting values. centre is read only when
// squares is set.
VM_INLINE void channelSumsBody(const float *x, std::int64_t rows, std::int64_t channels, const float *centre,
                               bool squares, float *acc)
{
    if (squares) {
        for (std::int64_t r = 0; r < rows; ++r) {
            const float *in = x + r * channels;
            for (std::int64_t c = 0; c < channels; ++c) {
                const float v = in[c] - centre[c];
                acc[c] += v * v;
            }
        }
    } else {
        for (std::int64_t r = 0; r < rows; ++r) {
            const float *in = x + r * channels;
            for (std::int64_t c = 0; c < channels; ++c)
                acc[c] += in[c];
        }
    }
}

VM_INLINE void scaleShiftBody(const float *x, float *y, std::int64_t rows, std::int64_t channels,
                              const float *a, const float *b, bool silu)
{
    for (std::int64_t r = 0; r < rows; ++r) {
        const float *in = x + r * channels;
        float *out = y + r * channels;
        if (silu) {
            for (std::int64_t c = 0; c < channels; ++c) {
                const float v = in[c] * a[c] + b[c];
                // v / (1 + exp(−v)) is v · sigmoid(v) in one division: v = 2 gives about 1.76.
                out[c] = v / (1.0f + math::expApprox(-v));
            }
        } else {
            for (std::int64_t c = 0; c < channels; ++c)
                out[c] = in[c] * a[c] + b[c];
        }
    }
}

} // namespace

VM_WIDE_KERNEL_VARIANTS(void, layerNormRows,
                        (const float *x, float *y, std::int64_t rows, std::int64_t d, const float *scale,
                         const float *bias, float eps),
                        (x, y, rows, d, scale, bias, eps), layerNormRowsBody)
VM_WIDE_KERNEL_VARIANTS(void, channelSums,
                        (const float *x, std::int64_t rows, std::int64_t channels, const float *centre,
                         bool squares, float *acc),
                        (x, rows, channels, centre, squares, acc), channelSumsBody)
VM_WIDE_KERNEL_VARIANTS(void, scaleShift,
                        (const float *x, float *y, std::int64_t rows, std::int64_t channels, const float *a,
                         const float *b, bool silu),
                        (x, y, rows, channels, a, b, silu), scaleShiftBody)

} // namespace vm::tensor::kernels

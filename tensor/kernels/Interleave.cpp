/*
 * Weaves four parity images into one output of twice the height and width; a call writes only the
 * output lines of its own input rows, so disjoint row ranges don't overlap.
 */
#include "tensor/kernels/Interleave.h"

#include <cstring>

namespace vm::tensor::kernels {

// Whole pixels are copied; there is no arithmetic here for a wider instruction set to speed up.
void interleaveParities(const float *const parts[4], std::int64_t height, std::int64_t width,
                        std::int64_t channels, std::int64_t rowBegin, std::int64_t rowEnd, float *out)
{
    const std::size_t pixelBytes = static_cast<std::size_t>(channels) * sizeof(float);
    for (std::int64_t row = rowBegin; row < rowEnd; ++row) {
        const std::int64_t n = row / height, i = row % height;
        for (int a = 0; a < 2; ++a) {
            float *line = out + ((n * 2 * height + 2 * i + a) * 2 * width) * channels;
            const float *even = parts[2 * a] + ((n * (height + 1) + i + a) * (width + 1)) * channels;
            const float *odd = parts[2 * a + 1] + ((n * (height + 1) + i + a) * (width + 1) + 1) * channels;
            for (std::int64_t j = 0; j < width; ++j) {
                std::memcpy(line + (2 * j) * channels, even + j * channels, pixelBytes);
                std::memcpy(line + (2 * j + 1) * channels, odd + j * channels, pixelBytes);
            }
        }
    }
}

} // namespace vm::tensor::kernels

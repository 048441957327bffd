/*
 * Enlarges images by copying whole pixels as raw bytes, so values are never converted. Each input
 * row fills its own block of output rows, which lets chunks run in parallel without locking.
 */
#include "tensor/Upsample.h"

#include "tensor/NnCommon.h"
#include "tensor/ThreadPool.h"

#include <cstring>

namespace vm::tensor {

Array upsampleNearest(const Array &x, int scale)
{
    nnk::requireArray(x, "upsampleNearest", "input");
    if (x.ndim() != 4)
        throw Error("upsampleNearest: expected (batch, height, width, channels), got shape " + shapeString(x.shape()));
    if (scale < 1)
        throw Error("upsampleNearest: scale " + std::to_string(scale) + " is below 1");
    // The byte offsets below assume tightly packed rows.
    const Array in = contiguous(x);
    const std::int64_t batch = in.dim(0), height = in.dim(1), width = in.dim(2), channels = in.dim(3);
    const std::int64_t s = scale;
    Array out = Array::empty({batch, height * s, width * s, channels}, in.dtype());
    if (out.size() == 0)
        return out;
    const std::size_t pixelBytes = static_cast<std::size_t>(channels) * in.itemSize();
    const auto *src = static_cast<const std::byte *>(in.rawData());
    auto *dst = static_cast<std::byte *>(out.rawMutableData());
    const std::size_t outRowBytes = pixelBytes * static_cast<std::size_t>(width * s);
    // Batch and height are flattened into one row index: with height 10, row 23 is row 3 of image
    // 2, and its output starts at row 23 * s.
    parallelFor(0, batch * height, 4, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            const std::byte *in = src + static_cast<std::size_t>(row * width) * pixelBytes;
            std::byte *first = dst + static_cast<std::size_t>(row * s) * outRowBytes;
            for (std::int64_t xx = 0; xx < width; ++xx)
                for (std::int64_t r = 0; r < s; ++r)
                    std::memcpy(first + static_cast<std::size_t>(xx * s + r) * pixelBytes,
                                in + static_cast<std::size_t>(xx) * pixelBytes, pixelBytes);
            // The first output row is complete by now, so the other s - 1 are copied from it
            // whole; s = 1 copies none.
            for (std::int64_t r = 1; r < s; ++r)
                std::memcpy(first + static_cast<std::size_t>(r) * outRowBytes, first, outRowBytes);
        }
    });
    return out;
}

} // namespace vm::tensor

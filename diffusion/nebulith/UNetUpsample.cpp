#include "diffusion/nebulith/UNetUpsample.h"

#include "tensor/Convolution.h"
#include "tensor/Ops.h"
#include "tensor/ThreadPool.h"
#include "tensor/Upsample.h"

#include <array>
#include <cstring>

namespace vm::nebulith {

using nn::Array;

namespace {

// Folds the three taps of `axis` into two for one output parity: parity 0 reads input positions
// (i − 1, i) with taps (0, 1 + 2); parity 1 reads (i, i + 1) with taps (0 + 1, 2).
Array foldTaps(const Array &w, int axis, int parity)
{
    const Array t0 = tensor::sliceAxis(w, axis, 0, 1);
    const Array t1 = tensor::sliceAxis(w, axis, 1, 2);
    const Array t2 = tensor::sliceAxis(w, axis, 2, 3);
    return parity == 0 ? tensor::concatenate({t0, t1 + t2}, axis) : tensor::concatenate({t0 + t1, t2}, axis);
}

} // namespace

Array upsampleAndConvolve(const nn::Conv2d &conv, const Array &x)
{
    const Array &weight = conv.weight;
    if (weight.ndim() != 4 || weight.dim(1) != 3 || weight.dim(2) != 3 || conv.stride != 1 || conv.padding != 1 ||
        x.ndim() != 4 || x.dim(3) != weight.dim(3))
        return conv(tensor::upsampleNearest(x, 2));

    const std::int64_t batch = x.dim(0), height = x.dim(1), width = x.dim(2), out = weight.dim(0);
    const Array w = tensor::astype(weight, tensor::Dtype::Float32);
    // parts[a][b]: (batch, height + 1, width + 1, out); output pixel (2i + a, 2j + b) is its
    // entry (i + a, j + b).
    std::array<std::array<Array, 2>, 2> parts;
    for (int a = 0; a < 2; ++a) {
        const Array rows = foldTaps(w, 1, a);
        for (int b = 0; b < 2; ++b)
            parts[a][b] = tensor::contiguous(tensor::astype(
                tensor::conv2d(x, tensor::contiguous(foldTaps(rows, 2, b)), conv.bias, 1, 1), tensor::Dtype::Float32));
    }

    Array result = Array::empty({batch, 2 * height, 2 * width, out}, tensor::Dtype::Float32);
    float *dst = result.mutableData<float>();
    const std::size_t pixelBytes = static_cast<std::size_t>(out) * sizeof(float);
    tensor::parallelFor(0, batch * height, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            const std::int64_t n = row / height, i = row % height;
            for (int a = 0; a < 2; ++a) {
                float *line = dst + ((n * 2 * height + 2 * i + a) * 2 * width) * out;
                const float *even = parts[a][0].data<float>() + ((n * (height + 1) + i + a) * (width + 1)) * out;
                const float *odd = parts[a][1].data<float>() + ((n * (height + 1) + i + a) * (width + 1) + 1) * out;
                for (std::int64_t j = 0; j < width; ++j) {
                    std::memcpy(line + (2 * j) * out, even + j * out, pixelBytes);
                    std::memcpy(line + (2 * j + 1) * out, odd + j * out, pixelBytes);
                }
            }
        }
    });
    return tensor::astype(result, tensor::promoteTypes(x.dtype(), weight.dtype()));
}

} // namespace vm::nebulith

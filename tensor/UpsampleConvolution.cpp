#include "tensor/Convolution.h"

#include "tensor/ConvolutionTaps.h"
#include "tensor/DerivedWeights.h"
#include "tensor/Error.h"
#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/ThreadPool.h"
#include "tensor/Upsample.h"
#include "tensor/kernels/Interleave.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vm::tensor {
namespace {

// The taps of the 3-tap axis that fold into tap i (0 or 1) for parity a (−1 for none): parity 0
// reads input positions (i − 1, i) with taps (0, 1 + 2); parity 1 reads (i, i + 1) with taps
// (0 + 1, 2).
std::array<int, 2> foldedTaps(int parity, int i)
{
    if (parity == 0)
        return i == 0 ? std::array<int, 2>{0, -1} : std::array<int, 2>{1, 2};
    return i == 0 ? std::array<int, 2>{0, 1} : std::array<int, 2>{2, -1};
}

// The four folded kernels, parity (a, b) at 2a + b, in `type` (float32 or bfloat16): the rows' taps
// summed first, then the columns', in float32. One pass over the weights, each folded row written
// in its type at once: folding through slices and sums made a dozen whole-layer temporaries (half
// a second for a 1280-channel layer, mostly fresh pages).
std::array<Array, 4> foldedKernels(const Array &weight, Dtype type)
{
    if (type != Dtype::Float32 && type != Dtype::BFloat16)
        throw Error("conv2dUpsampled: folded kernels are float32 or bfloat16");
    const Array w = contiguous(astype(weight, Dtype::Float32)); // (out, 3, 3, in)
    const std::int64_t out = w.dim(0), in = w.dim(3);
    const float *source = w.data<float>();
    std::array<Array, 4> kernels;
    std::array<std::byte *, 4> targets{};
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        kernels[k] = Array::empty({out, 2, 2, in}, type);
        targets[k] = static_cast<std::byte *>(kernels[k].rawMutableData());
    }
    parallelFor(0, out, 16, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> row(static_cast<std::size_t>(in));
        for (std::int64_t o = begin; o < end; ++o)
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b)
                    for (int i = 0; i < 2; ++i)
                        for (int j = 0; j < 2; ++j) {
                            const auto [r0, r1] = foldedTaps(a, i);
                            const auto [c0, c1] = foldedTaps(b, j);
                            const auto tap = [&](int r, int c) {
                                return source + ((o * 3 + r) * 3 + c) * in;
                            };
                            for (std::int64_t k = 0; k < in; ++k) {
                                const auto rows = [&](int c) {
                                    return r1 < 0 ? tap(r0, c)[k] : tap(r0, c)[k] + tap(r1, c)[k];
                                };
                                row[static_cast<std::size_t>(k)] = c1 < 0 ? rows(c0) : rows(c0) + rows(c1);
                            }
                            const std::int64_t at = ((o * 2 + i) * 2 + j) * in;
                            std::byte *target = targets[static_cast<std::size_t>(2 * a + b)];
                            if (type == Dtype::Float32)
                                std::copy(row.begin(), row.end(), reinterpret_cast<float *>(target) + at);
                            else
                                floatToBFloat16(row.data(), reinterpret_cast<std::uint16_t *>(target) + at,
                                                in);
                        }
    });
    return kernels;
}

bool folds(const Array &weight, int stride, int padding)
{
    return weight.ndim() == 4 && weight.dim(1) == 3 && weight.dim(2) == 3 && stride == 1 && padding == 1;
}

// With half-precision products the folded kernels are themselves bfloat16 weights, folded once
// per weight array (so their own prepared forms are kept too); in float32 they are folded per
// call, which costs little next to the convolutions and keeps no second copy of the weights.
bool keepsFolds(const Array &weight)
{
    return halfCompute() != HalfCompute::Float32 && asksHalfProducts(weight);
}

const std::array<Array, 4> &keptFolds(const Array &weight)
{
    return *derivedFromWeights<std::array<Array, 4>>(weight, "upsampling folds bfloat16", [&] {
        return std::make_shared<const std::array<Array, 4>>(foldedKernels(weight, Dtype::BFloat16));
    });
}

} // namespace

std::vector<PreparedWeights> prepareConv2dUpsampledWeights(const Array &weight, int stride, int padding,
                                                           std::span<const PreparedWeights> reuse)
{
    if (!weight.valid() || !folds(weight, stride, padding))
        return prepareConv2dWeights(weight, stride, padding, reuse);
    std::vector<PreparedWeights> made;
    if (keepsFolds(weight)) {
        const auto &kernels = keptFolds(weight);
        for (std::size_t k = 0; k < kernels.size(); ++k)
            for (PreparedWeights &copy : prepareConv2dWeights(
                     kernels[k], 1, 1, reuse.size() == kernels.size() ? reuse.subspan(k, 1) : reuse.first(0)))
                made.push_back(std::move(copy));
    }
    return made;
}

Array conv2dUpsampled(const Array &input, const Array &weight, const Array &bias, int stride, int padding)
{
    if (!folds(weight, stride, padding) || input.ndim() != 4 || input.dim(3) != weight.dim(3))
        return conv2d(upsampleNearest(input, 2), weight, bias, stride, padding);

    const std::int64_t batch = input.dim(0), height = input.dim(1), width = input.dim(2), out = weight.dim(0);
    std::array<Array, 4> parts; // parity (a, b) at 2a + b
    if (!keepsFolds(weight) && detail::summedTapsTaken(width + 1)) {
        // In float32 the block kernels sum the taps as they pack the weights: no folded copy.
        kernels::TapSum sums[4][4];
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                for (int i = 0; i < 2; ++i)
                    for (int j = 0; j < 2; ++j) {
                        kernels::TapSum &sum = sums[2 * a + b][2 * i + j];
                        sum.count = 0;
                        for (int ky : foldedTaps(a, i))
                            for (int kx : foldedTaps(b, j))
                                if (ky >= 0 && kx >= 0)
                                    sum.taps[sum.count++] = 3 * ky + kx;
                    }
        const std::vector<Array> results =
            detail::conv2dSummedTaps(input, weight, 2, 2, {sums[0], sums[1], sums[2], sums[3]}, bias, 1);
        std::copy(results.begin(), results.end(), parts.begin());
    } else {
        const std::array<Array, 4> kernels =
            keepsFolds(weight) ? keptFolds(weight) : foldedKernels(weight, Dtype::Float32);
        for (std::size_t i = 0; i < 4; ++i)
            parts[i] = contiguous(astype(conv2d(input, kernels[i], bias, 1, 1), Dtype::Float32));
    }
    const float *const pointers[4] = {parts[0].data<float>(), parts[1].data<float>(), parts[2].data<float>(),
                                      parts[3].data<float>()};
    Array result = Array::empty({batch, 2 * height, 2 * width, out}, Dtype::Float32);
    float *dst = result.mutableData<float>();
    parallelFor(0, batch * height, 1, [&](std::int64_t begin, std::int64_t end) {
        kernels::interleaveParities(pointers, height, width, out, begin, end, dst);
    });
    return astype(result, promoteTypes(input.dtype(), weight.dtype()));
}

} // namespace vm::tensor

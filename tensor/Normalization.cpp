/*
 * Normalises arrays over the last axis or over groups of channels, computing in float32 and
 * casting back when the input had another float type. Layer normalisation hands ranges of rows
 * straight to a row kernel. Group normalisation makes three parallel passes over the same blocks
 * of positions: the first sums the channels, the second sums squared deviations from the resulting
 * means, and the third writes the output with one multiplier and one addend per batch entry and
 * channel. The passes must keep that order, as each needs figures from the one before. The plain
 * and SiLU variants share this one implementation.
 */
#include "tensor/Normalization.h"

#include "tensor/NnCommon.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Normalize.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vm::tensor {
namespace {

// Per-channel parameter as a float32 vector of `channels` values (ones/zeros when absent).
std::vector<float> channelVector(const Array &a, std::int64_t channels, float fallback, const char *op,
                                 const char *what)
{
    // A null parameter becomes a vector of its neutral value, so the code that uses it needs no
    // separate path for a missing scale or bias.
    if (!a.valid())
        return std::vector<float>(static_cast<std::size_t>(channels), fallback);
    // Only the element count is compared, so a scale of shape (1, 320) passes for 320 channels
    // just as (320) does.
    if (a.size() != channels)
        throw Error(std::string(op) + ": " + what + " of shape " + shapeString(a.shape()) + " for " +
                    std::to_string(channels) + " channels");
    return a.toVector<float>();
}

} // namespace

Array layerNorm(const Array &x, const Array &scale, const Array &bias, float eps)
{
    nnk::requireArray(x, "layerNorm", "input");
    if (x.ndim() == 0)
        throw Error("layerNorm: a scalar has no axis to normalise");
    const std::int64_t d = x.shape().back();
    const std::vector<float> s = channelVector(scale, d, 1.0f, "layerNorm", "scale");
    const std::vector<float> b = channelVector(bias, d, 0.0f, "layerNorm", "bias");
    const Array in = nnk::float32Contiguous(x);
    Array out = Array::empty(in.shape(), Dtype::Float32);
    // A last axis of extent 0 would divide by zero here; with zero rows the parallel range is
    // simply empty.
    const std::int64_t rows = d == 0 ? 0 : in.size() / d;
    const float *src = in.data<float>();
    float *dst = out.mutableData<float>();
    // Aims at about 16384 values per task: rows of 320 values give a grain of 51, and rows longer
    // than 16384 give 1.
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(d, 1));
    parallelFor(0, rows, grain, [&](std::int64_t begin, std::int64_t end) {
        kernels::layerNormRows(src + begin * d, dst + begin * d, end - begin, d, s.data(), b.data(), eps);
    });
    return astype(out, nnk::floatResultType(x.dtype()));
}

namespace {

// groupNorm(x + offset), then SiLU when `silu` is set. `offset` is a null array or holds one value
// per batch entry and channel, added at every position.
Array groupNormImpl(const Array &x, int groups, const Array &scale, const Array &bias, float eps,
                    const Array &offset, bool silu, const char *op)
{
    nnk::requireArray(x, op, "input");
    if (x.ndim() < 2)
        throw Error(std::string(op) + ": expected (batch, ..., channels), got shape " +
                    shapeString(x.shape()));
    const std::int64_t channels = x.shape().back();
    // The test for a positive group count comes first, because a remainder by zero is undefined.
    if (groups <= 0 || channels % groups != 0)
        throw Error(std::string(op) + ": " + std::to_string(channels) + " channels do not split into " +
                    std::to_string(groups) + " groups");
    const std::vector<float> s = channelVector(scale, channels, 1.0f, op, "scale");
    const std::vector<float> b = channelVector(bias, channels, 0.0f, op, "bias");
    const std::int64_t batch = x.shape().front();
    // Stays at zero without an offset, so the formulas below hold in both cases.
    std::vector<float> shift(static_cast<std::size_t>(batch * channels), 0.0f);
    if (offset.valid()) {
        // The first and last extents are checked as well as the size, because the flattened values
        // are indexed as n * channels + c. A (channels, batch) array has the right size but the
        // wrong order.
        if (offset.size() != batch * channels || offset.ndim() < 2 || offset.shape().front() != batch ||
            offset.shape().back() != channels)
            throw Error(std::string(op) + ": offset of shape " + shapeString(offset.shape()) + " for input " +
                        shapeString(x.shape()) + " (one value per batch entry and channel)");
        shift = offset.toVector<float>();
    }
    const Array in = nnk::float32Contiguous(x);
    Array out = Array::empty(in.shape(), Dtype::Float32);
    // The product of the middle axes: (2, 64, 64, 320) has 4096 positions, and a plain (batch,
    // channels) array has one.
    const std::int64_t positions = batch == 0 || channels == 0 ? 0 : in.size() / (batch * channels);
    // An empty input has nothing to write, and going on could divide by a count of zero.
    if (in.size() == 0)
        return astype(out, nnk::floatResultType(x.dtype()));
    const std::int64_t perGroup = channels / groups;
    const float *src = in.data<float>();
    float *dst = out.mutableData<float>();

    // Position blocks depend only on the shape, so the sums come out the same on any thread count.
    const std::int64_t block = std::max<std::int64_t>(64, (positions + 63) / 64);
    // Rounded up, so the last block may be short: 10000 positions give blocks of 157, hence 64
    // blocks, the last with 109 positions.
    const std::int64_t blocksPerBatch = (positions + block - 1) / block;
    const std::int64_t tasks = batch * blocksPerBatch;
    // Each task has its own row of channel sums, so threads never write to the same element and
    // need no lock.
    std::vector<double> partial(static_cast<std::size_t>(tasks * channels));
    // Zero during the first pass, which therefore sums the plain values. It is filled before the
    // second pass, and sumPass sees the change because it captures by reference.
    std::vector<float> centre(static_cast<std::size_t>(batch * channels), 0.0f);

    auto sumPass = [&](bool squares) {
        parallelFor(0, tasks, 1, [&](std::int64_t begin, std::int64_t end) {
            std::vector<float> run(static_cast<std::size_t>(channels));
            for (std::int64_t t = begin; t < end; ++t) {
                // With 64 blocks per batch entry, task 70 is block 6 of batch entry 1.
                const std::int64_t n = t / blocksPerBatch;
                const std::int64_t p0 = (t % blocksPerBatch) * block;
                const std::int64_t rows = std::min(block, positions - p0);
                double *dst = partial.data() + t * channels;
                // Short float runs keep the rounding error small; the runs add up in double.
                for (std::int64_t r = 0; r < rows; r += 64) {
                    std::fill(run.begin(), run.end(), 0.0f);
                    kernels::channelSums(src + (n * positions + p0 + r) * channels,
                                         std::min<std::int64_t>(64, rows - r), channels,
                                         centre.data() + n * channels, squares, run.data());
                    for (std::int64_t c = 0; c < channels; ++c)
                        dst[c] += static_cast<double>(run[static_cast<std::size_t>(c)]);
                }
            }
        });
        // Per (batch, group): the total over the position blocks in order, then the group's channels.
        std::vector<double> totals(static_cast<std::size_t>(batch * groups), 0.0);
        // Runs on the calling thread in a fixed order, since floating-point sums depend on the
        // order of addition. With 10 channels per group, channel 25 adds to group 2.
        for (std::int64_t n = 0; n < batch; ++n)
            for (std::int64_t blk = 0; blk < blocksPerBatch; ++blk)
                for (std::int64_t c = 0; c < channels; ++c)
                    totals[static_cast<std::size_t>(n * groups + c / perGroup)] +=
                        partial[static_cast<std::size_t>((n * blocksPerBatch + blk) * channels + c)];
        // The tasks add into this buffer instead of overwriting it, so it must be zero again
        // before the next pass.
        std::fill(partial.begin(), partial.end(), 0.0);
        return totals;
    };

    const double count = static_cast<double>(positions * perGroup);
    std::vector<double> sums = sumPass(false);
    // A constant added at every position raises a channel's sum by positions times that constant,
    // so x + offset never has to be stored.
    if (offset.valid())
        for (std::int64_t n = 0; n < batch; ++n)
            for (std::int64_t c = 0; c < channels; ++c)
                sums[static_cast<std::size_t>(n * groups + c / perGroup)] +=
                    static_cast<double>(positions) * shift[static_cast<std::size_t>(n * channels + c)];
    std::vector<double> means(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i)
        means[i] = sums[i] / count;
    // The deviation of x + offset from the mean is x minus (mean − offset).
    for (std::int64_t n = 0; n < batch; ++n)
        for (std::int64_t c = 0; c < channels; ++c) {
            const std::size_t i = static_cast<std::size_t>(n * channels + c);
            centre[i] = static_cast<float>(means[static_cast<std::size_t>(n * groups + c / perGroup)] -
                                           static_cast<double>(shift[i]));
        }
    // Second pass over the deviations from the mean: no cancellation when the mean is large.
    const std::vector<double> squares = sumPass(true);

    std::vector<float> mul(static_cast<std::size_t>(batch * channels)), add(mul.size());
    for (std::int64_t n = 0; n < batch; ++n)
        for (std::int64_t c = 0; c < channels; ++c) {
            const std::size_t g = static_cast<std::size_t>(n * groups + c / perGroup);
            const std::size_t i = static_cast<std::size_t>(n * channels + c);
            // A positive eps keeps the reciprocal finite for a group of equal values, whose
            // variance is 0.
            const double rstd = 1.0 / std::sqrt(squares[g] / count + static_cast<double>(eps));
            const double a = rstd * s[static_cast<std::size_t>(c)];
            mul[i] = static_cast<float>(a);
            // Expands (x + shift - mean) * a + bias into x * a + add. With mean 3, shift 1, a 2
            // and bias 0.5, add is -3.5, and x = 4 gives 4.5 either way.
            add[i] = static_cast<float>(b[static_cast<std::size_t>(c)] -
                                        (means[g] - static_cast<double>(shift[i])) * a);
        }
    // Uses the same task split as the sums; each task writes only its own rows of the output.
    parallelFor(0, tasks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            const std::int64_t n = t / blocksPerBatch;
            const std::int64_t p0 = (t % blocksPerBatch) * block;
            const std::int64_t rows = std::min(block, positions - p0);
            const std::int64_t offsetRows = (n * positions + p0) * channels;
            kernels::scaleShift(src + offsetRows, dst + offsetRows, rows, channels, mul.data() + n * channels,
                                add.data() + n * channels, silu);
        }
    });
    return astype(out, nnk::floatResultType(x.dtype()));
}

} // namespace

Array groupNorm(const Array &x, int groups, const Array &scale, const Array &bias, float eps)
{
    // The null offset leaves the shift at zero.
    return groupNormImpl(x, groups, scale, bias, eps, Array(), false, "groupNorm");
}

Array groupNormSilu(const Array &x, int groups, const Array &scale, const Array &bias, float eps,
                    const Array &offset)
{
    return groupNormImpl(x, groups, scale, bias, eps, offset, true, "groupNormSilu");
}

} // namespace vm::tensor

// Network operations of the array layer on the shapes that dominate a Stable Diffusion 1.5 UNet
// step at 512 × 512 (64 × 64 latents, 320 channels, 8 heads of 40 features), for comparison with
// PyTorch on the same machine (bench/compare_torch.py).

#include "tensor/Attention.h"
#include "tensor/Convolution.h"
#include "tensor/Linalg.h"
#include "tensor/Memory.h"
#include "tensor/Normalization.h"
#include "tensor/Ops.h"
#include "tensor/Quantization.h"
#include "tensor/Random.h"
#include "tensor/Softmax.h"
#include "tensor/kernels/Blocked.h"
#include "tensor/kernels/Dispatch.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

using namespace vm::tensor;

namespace {

// Each benchmark draws its standard normal operands here before its timed loop starts, so the cost
// of the draw stays out of the figures.
Array input(const Shape &shape)
{
    return random::normal(shape, Dtype::Float32, 0.0f, 1.0f);
}

// Arg 0: the widest kernels the processor has (1), at most AVX2 (0), or the baseline (-1), whose
// convolution and attention take the im2col / matrix-product path.
void setPath(benchmark::State &state)
{
    // The level comes from the registration's Arg, so only benchmarks registered with one may call
    // this. Group norm, layer norm, softmax and the matrix products have no Arg and leave the
    // limit alone.
    const std::int64_t level = state.range(0);
    kernels::setKernelIsaLimit(level > 0    ? kernels::Isa::Avx512
                               : level == 0 ? kernels::Isa::Avx2
                                            : kernels::Isa::Baseline);
    // The label is read back after the limit is set, because a limit is only an upper bound: with
    // Arg 1 on a processor without AVX-512 it names the narrower kernels that really run.
    state.SetLabel(std::string(kernels::isaName(kernels::kernelIsa())) +
                   (kernels::blockProductAvailable() ? " blocked" : " im2col/gemm"));
}

// Images are laid out batch, height, width, channels, and the weight is out × 3 × 3 × in with one
// bias value per output channel. The path must be set before the loop and put back after it, since
// the limit outlasts this call.
void convolution(benchmark::State &state, std::int64_t batch, std::int64_t size, std::int64_t in,
                 std::int64_t out)
{
    setPath(state);
    const Array x = input({batch, size, size, in}), w = input({out, 3, 3, in}), b = input({out});
    for (auto _ : state)
        benchmark::DoNotOptimize(conv2d(x, w, b, 1, 1));
    // Each of the batch · size · size · out results takes 9 · in multiply-adds of 2 FLOPs; the
    // bias is not counted. For 2 × 64 × 64 and 320 to 320 channels that is 2 · 8192 · 921,600,
    // about 15.1 GFLOP an iteration, which the counter multiplies by the iterations and divides by
    // the time.
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(batch * size * size) *
                                                       static_cast<double>(out * 9 * in) / 1e9,
                                                   benchmark::Counter::kIsIterationInvariantRate);
    // Lifts the limit again; otherwise a benchmark that does not call setPath would run on
    // whatever level the previous one left, such as the baseline.
    kernels::setKernelIsaLimit(kernels::Isa::Avx512);
}

void convolution(benchmark::State &state, std::int64_t in, std::int64_t out)
{
    convolution(state, 2, 64, in, out);
}

void BM_Conv3x3_320to320(benchmark::State &state)
{
    convolution(state, 320, 320);
}
void BM_Conv3x3_4to320(benchmark::State &state)
{
    convolution(state, 4, 320);
}
void BM_Conv3x3_320to4(benchmark::State &state)
{
    convolution(state, 320, 4);
}

// The deeper UNet levels and the VAE decoder's full-resolution convolutions.
void BM_Conv3x3_2x32x32x640(benchmark::State &state)
{
    convolution(state, 2, 32, 640, 640);
}
void BM_Conv3x3_2x16x16x1280(benchmark::State &state)
{
    convolution(state, 2, 16, 1280, 1280);
}
void BM_Conv3x3_1x256x256x256(benchmark::State &state)
{
    convolution(state, 1, 256, 256, 256);
}
void BM_Conv3x3_1x512x512x128(benchmark::State &state)
{
    convolution(state, 1, 512, 128, 128);
}

// 32 groups over 320 channels make 10 channels a group, with one scale and one bias value per
// channel.
void BM_GroupNorm32_2x64x64x320(benchmark::State &state)
{
    const Array x = input({2, 64, 64, 320}), s = input({320}), b = input({320});
    for (auto _ : state)
        benchmark::DoNotOptimize(groupNorm(x, 32, s, b, 1e-5f));
}

void BM_LayerNorm_2x4096x320(benchmark::State &state)
{
    const Array x = input({2, 4096, 320}), s = input({320}), b = input({320});
    for (auto _ : state)
        benchmark::DoNotOptimize(layerNorm(x, s, b, 1e-5f));
}

// Times attention with 8 heads of 40 features over 4096 queries and a chosen number of keys, and
// records how much memory the call needs beyond its operands.
void attention(benchmark::State &state, std::int64_t keys)
{
    setPath(state);
    const Array q = input({1, 4096, 320}), k = input({1, keys, 320}), v = input({1, keys, 320});
    std::int64_t peak = 0;
    for (auto _ : state) {
        // The memory bookkeeping runs with the clock stopped. The active size already includes q,
        // k and v, so subtracting it from the peak leaves what the call itself added; the peak
        // must be reset before the call, or an earlier, higher one would hide it.
        state.PauseTiming();
        const std::int64_t before = activeMemory();
        resetPeakMemory();
        state.ResumeTiming();
        // The scale is one over the root of the features per head, 320 / 8 = 40, not of the full
        // width.
        benchmark::DoNotOptimize(scaledDotProductAttention(q, k, v, 8, 1.0f / std::sqrt(40.0f)));
        peak = std::max(peak, peakMemory() - before);
    }
    // Two products, queries by keys and scores by values, each take 8 · 4096 · keys · 40
    // multiply-adds, hence the factor 4. With 4096 keys that is about 21.5 GFLOP, with 77 about
    // 0.4. The softmax is not counted.
    state.counters["GFLOP/s"] =
        benchmark::Counter(4.0 * 8 * 4096 * keys * 40 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    // The largest value over all iterations. With 4096 keys the full score matrix is 8 · 4096 ·
    // 4096 · 4 bytes = 512 MiB, so the target is a peak of at most 128 MiB.
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    // The full 8 × 4096 × keys float32 score matrix, for the memory target (peak ≤ 1/4 of it).
    state.counters["scores_MiB"] = 8.0 * 4096 * keys * 4 / (1 << 20);
    kernels::setKernelIsaLimit(kernels::Isa::Avx512);
}

void BM_SelfAttention_8x4096x40(benchmark::State &state)
{
    attention(state, 4096);
}
void BM_CrossAttention_8x4096x77x40(benchmark::State &state)
{
    attention(state, 77);
}

void BM_Softmax_8x4096x4096(benchmark::State &state)
{
    const Array x = input({8, 4096, 4096});
    for (auto _ : state)
        benchmark::DoNotOptimize(softmax(x, -1));
}

// (4096 × 320) · (320 × 1280): float32 weights against 8-bit weights in groups of 32.
void BM_Matmul_f32_4096x320x1280(benchmark::State &state)
{
    const Array x = input({4096, 320}), w = input({1280, 320});
    // The weight is stored as outputs × inputs, so the product needs it transposed; doing this
    // once before the loop keeps it out of the timing.
    const Array wt = swapAxes(w, 0, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(matmul(x, wt));
}

void BM_QuantizedMatmul_q8g32_4096x320x1280(benchmark::State &state)
{
    const Array x = input({4096, 320});
    // Each row of 320 weights splits into 10 groups of 32. The quantised product takes the weight
    // untransposed, yet computes the same 4096 × 1280 result shape as the float32 benchmark above.
    const QuantizedArray w = quantize(input({1280, 320}), 32, 8);
    for (auto _ : state)
        benchmark::DoNotOptimize(quantizedMatmul(x, w));
}

} // namespace

// Wall time is used because the work is spread over several threads, while the default CPU time
// covers only the calling one. It is also the time the GFLOP/s rate is divided by.
BENCHMARK(BM_Conv3x3_320to320)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv3x3_4to320)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv3x3_320to4)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv3x3_2x32x32x640)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv3x3_2x16x16x1280)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv3x3_1x256x256x256)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv3x3_1x512x512x128)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GroupNorm32_2x64x64x320)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerNorm_2x4096x320)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SelfAttention_8x4096x40)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrossAttention_8x4096x77x40)
    ->Arg(1)
    ->Arg(0)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Softmax_8x4096x4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Matmul_f32_4096x320x1280)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizedMatmul_q8g32_4096x320x1280)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

// One UNet forward pass with seeded random weights at the sizes the engine runs: the SD 1.5 shape
// (64 × 64 latents, batch 2 for classifier-free guidance) and the SDXL shape (128 × 128 latents,
// batch 2). Speed and memory do not depend on the weights' values, so no real weights are needed.
//
//   build/bench/bench_unet --benchmark_filter=SD15 --benchmark_repetitions=5
//
// The _bf16 cases load the weights as bfloat16 and run the native half-precision path (products,
// convolutions and attention in 16 bits, float32 accumulation); they are skipped on processors
// without AMX-BF16 or AVX512-BF16.
//
// Counters: GFLOP/s over the convolutions, linear layers and attention products (the upsampling
// convolutions counted at their nominal size, see bench/FlopCounts.h); of_fma_peak and
// of_best_product, that rate as a fraction of the machine's multiply-add peak and of its best large
// oneDNN product, in float32 (bfloat16 for the _bf16 cases), measured once per process before the
// first pass unless VELLUMARK_PEAKS names bench_peak's file (see bench_peak); peak_GiB, the array
// layer's peak during the pass; rss_GiB, the process's peak resident size so far (weights
// included; run one benchmark per process for a clean figure); process_cpu_s, CPU seconds of all
// threads per pass; page_faults, minor page faults per pass. The SD15_plan_cache variants run the SD 1.5 pass under the buffer
// cache limits of the runtime plans (128 MiB for 24 GiB machines, 1 MiB for 8 GiB ones) instead
// of the array layer's default, to show what buffer reuse the engine really gets.

#include "bench/FlopCounts.h"
#include "bench/PeakCounters.h"
#include "bench/ProcessUsage.h"
#include "tests/support/ReferenceConfigurations.h"
#include "diffusion/nebulith/UNet.h"
#include "diffusion/nebulith/UNetParameters.h"
#include "tensor/Linalg.h"
#include "tensor/Memory.h"
#include "tensor/Random.h"
#include "tensor/ThreadPool.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <optional>

using namespace vm;
using namespace vm::nebulith;
using tensor::Array;
using tensor::Dtype;

using vm::bench::minorPageFaults;
using vm::bench::Precision;
using vm::bench::processCpuSeconds;
using vm::bench::residentGiB;

namespace {

void runUNet(benchmark::State &state, const UNetConfiguration &configuration, std::int64_t side, std::int64_t tokens,
             Dtype dtype, std::optional<std::int64_t> cacheLimit = std::nullopt)
{
    // bfloat16 weights are the half-precision path: native 16-bit products, where the processor has
    // them, with float32 latents as the pipeline runs it.
    const Dtype inputs = dtype == Dtype::BFloat16 ? Dtype::Float32 : dtype;
    if (dtype == Dtype::BFloat16 && !tensor::setHalfCompute(tensor::HalfCompute::Native)) {
        state.SkipWithError("this processor has no native bfloat16 products (AMX-BF16 or AVX512-BF16)");
        for (auto _ : state) {
        }
        return;
    }
    struct Restore {
        ~Restore() { tensor::resetHalfCompute(); }
    } restore;
    const Precision precision = dtype == Dtype::BFloat16 ? Precision::bfloat16 : Precision::float32;
    bench::preparePeaks(precision);
    // Repetitions reuse the model; a new shape or type replaces it (never two in memory).
    static std::shared_ptr<UNetModel> model;
    static std::pair<std::int64_t, Dtype> built{-1, Dtype::Float32};
    if (!model || built != std::pair{parameterCount(UNetModel(configuration)), dtype}) {
        model.reset();
        model = std::make_shared<UNetModel>(configuration);
        randomizeParameters(*model, 1234, dtype);
        built = {parameterCount(*model), dtype};
    }
    const std::int64_t batch = 2;
    const Array x = tensor::random::normal({batch, side, side, 4}, inputs, 0.0f, 1.0f, {1, 1});
    const Array t = Array::fromVector<float>({801.0f, 801.0f}, {2});
    const std::int64_t width = configuration.crossAttentionDimension.front();
    const Array memory = tensor::random::normal({batch, tokens, width}, dtype, 0.0f, 1.0f, {1, 2});
    std::optional<TextTimeConditioning> textTime;
    if (model->addEmbedding) {
        const float s = float(side * 8);
        textTime = TextTimeConditioning{tensor::random::normal({batch, 1280}, inputs, 0.0f, 1.0f, {1, 3}),
                                        Array::fromVector<float>({s, s, 0, 0, s, s, s, s, 0, 0, s, s}, {2, 6})};
    }
    const std::int64_t weights = tensor::activeMemory();
    const std::int64_t defaultCacheLimit = tensor::cacheLimit();
    if (cacheLimit)
        tensor::setCacheLimit(*cacheLimit);

    benchmark::DoNotOptimize(model->operator()(x, t, memory, {}, {}, textTime)); // warm the buffer cache
    double peak = 0;
    const double cpuBefore = processCpuSeconds();
    const double faultsBefore = minorPageFaults();
    const bench::LoopClock clock;
    for (auto _ : state) {
        tensor::resetPeakMemory();
        const Array out = (*model)(x, t, memory, {}, {}, textTime);
        benchmark::DoNotOptimize(out.rawData());
        peak = std::max(peak, double(tensor::peakMemory()));
    }
    const double loopSeconds = clock.seconds();
    const double gib = 1024.0 * 1024.0 * 1024.0;
    bench::addThroughputCounters(state, bench::unetFlops(*model, batch, side, side, tokens), precision,
                                 loopSeconds);
    state.counters["weights_GiB"] = double(weights) / gib;
    state.counters["peak_GiB"] = peak / gib;
    state.counters["rss_GiB"] = residentGiB();
    state.counters["threads"] = tensor::threadCount();
    state.counters["process_cpu_s"] =
        benchmark::Counter(processCpuSeconds() - cpuBefore, benchmark::Counter::kAvgIterations);
    state.counters["page_faults"] =
        benchmark::Counter(minorPageFaults() - faultsBefore, benchmark::Counter::kAvgIterations);
    tensor::setCacheLimit(defaultCacheLimit);
}

void BM_UNet_SD15_64x64_batch2_f32(benchmark::State &state) { runUNet(state, test::sd15UNetConfiguration(), 64, 77, Dtype::Float32); }
void BM_UNet_SD15_plan_cache_128MiB_f32(benchmark::State &state) { runUNet(state, test::sd15UNetConfiguration(), 64, 77, Dtype::Float32, std::int64_t{128} << 20); }
void BM_UNet_SD15_plan_cache_1MiB_f32(benchmark::State &state) { runUNet(state, test::sd15UNetConfiguration(), 64, 77, Dtype::Float32, std::int64_t{1} << 20); }
void BM_UNet_SD15_64x64_batch2_f16(benchmark::State &state) { runUNet(state, test::sd15UNetConfiguration(), 64, 77, Dtype::Float16); }
void BM_UNet_SD15_64x64_batch2_bf16(benchmark::State &state) { runUNet(state, test::sd15UNetConfiguration(), 64, 77, Dtype::BFloat16); }
void BM_UNet_SDXL_128x128_batch2_f32(benchmark::State &state) { runUNet(state, test::sdxlUNetConfiguration(), 128, 77, Dtype::Float32); }
void BM_UNet_SDXL_128x128_batch2_f16(benchmark::State &state) { runUNet(state, test::sdxlUNetConfiguration(), 128, 77, Dtype::Float16); }
void BM_UNet_SDXL_128x128_batch2_bf16(benchmark::State &state) { runUNet(state, test::sdxlUNetConfiguration(), 128, 77, Dtype::BFloat16); }

} // namespace

BENCHMARK(BM_UNet_SD15_64x64_batch2_f32)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UNet_SD15_plan_cache_128MiB_f32)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UNet_SD15_plan_cache_1MiB_f32)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UNet_SD15_64x64_batch2_f16)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UNet_SD15_64x64_batch2_bf16)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UNet_SDXL_128x128_batch2_f32)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UNet_SDXL_128x128_batch2_f16)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UNet_SDXL_128x128_batch2_bf16)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int main(int argc, char **argv)
{
    return vm::bench::benchmarkMain(
        argc, argv,
        "bench_unet: one UNet forward pass with seeded random weights, SD 1.5 at 64x64\n"
        "latents and SDXL at 128x128, batch 2 (see the source's header).\n");
}

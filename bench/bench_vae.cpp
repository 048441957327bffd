// The autoencoder with seeded random weights in the SD shape (widths 128/256/512/512, two layers
// per block, float32 as the pipelines always load it): decoding 64 × 64 latents to a 512 × 512
// image, decoding 128 × 128 latents to 1024 × 1024, and encoding a 512 × 512 image.
//
//   build/bench/bench_vae --benchmark_filter=Decode_64 --benchmark_repetitions=5
//
// Counters: GFLOP/s over the convolutions, linear layers and attention products (bench/
// FlopCounts.h); of_fma_peak and of_best_product, that rate as a fraction of the machine's float32
// multiply-add peak and of its best large oneDNN product, measured once per process before the
// first call unless VELLUMARK_PEAKS names bench_peak's file (see bench_peak); peak_above_
// weights_GiB, the array layer's peak during the call less the weights; rss_GiB, the process's
// peak resident size so far; process_cpu_s, CPU seconds of all threads per call; parameters (the
// decode benchmarks), the values of the layers a decode runs, the decoder and post_quant_proj, to
// check bench/compare_torch_vae.py against. The upsampling convolutions count at their nominal
// size.

#include "bench/FlopCounts.h"
#include "bench/PeakCounters.h"
#include "bench/ProcessUsage.h"
#include "diffusion/nebulith/Autoencoder.h"
#include "diffusion/nebulith/UNetParameters.h"
#include "tensor/Memory.h"
#include "tensor/Random.h"
#include "tensor/ThreadPool.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>

using namespace vm;
using namespace vm::nebulith;
using tensor::Array;
using tensor::Dtype;

using vm::bench::processCpuSeconds;
using vm::bench::residentGiB;

namespace {

AutoencoderConfiguration sdAutoencoder()
{
    return AutoencoderConfiguration{3, 3, 4, {128, 256, 512, 512}, 2, 32, 0.18215f};
}

Autoencoder &model()
{
    static const std::shared_ptr<Autoencoder> instance = [] {
        auto m = std::make_shared<Autoencoder>(sdAutoencoder());
        randomizeParameters(*m, 99, Dtype::Float32);
        return m;
    }();
    return *instance;
}

template <class Call> void run(benchmark::State &state, double flops, Call call)
{
    bench::preparePeaks(bench::Precision::float32);
    Autoencoder &m = model();
    const double weights = double(tensor::activeMemory());
    benchmark::DoNotOptimize(call(m)); // warm the buffer cache
    double peak = 0;
    const double cpuBefore = processCpuSeconds();
    const bench::LoopClock clock;
    for (auto _ : state) {
        tensor::resetPeakMemory();
        const Array out = call(m);
        benchmark::DoNotOptimize(out.rawData());
        peak = std::max(peak, double(tensor::peakMemory()));
    }
    const double loopSeconds = clock.seconds();
    const double gib = 1024.0 * 1024.0 * 1024.0;
    bench::addThroughputCounters(state, flops, bench::Precision::float32, loopSeconds);
    state.counters["peak_above_weights_GiB"] = (peak - weights) / gib;
    state.counters["rss_GiB"] = residentGiB();
    state.counters["threads"] = tensor::threadCount();
    state.counters["process_cpu_s"] =
        benchmark::Counter(processCpuSeconds() - cpuBefore, benchmark::Counter::kAvgIterations);
}

void decode(benchmark::State &state, std::int64_t side)
{
    const Array z = tensor::random::normal({1, side, side, 4}, Dtype::Float32, 0.0f, 1.0f, {5, 1});
    run(state, bench::decodeFlops(*model().decoder, side, side), [&](Autoencoder &m) { return m.decode(z); });
    state.counters["parameters"] = double(parameterCount(*model().decoderOnly()));
}

void BM_VAE_Decode_64x64_to_512(benchmark::State &state)
{
    decode(state, 64);
}
void BM_VAE_Decode_128x128_to_1024(benchmark::State &state)
{
    decode(state, 128);
}

void BM_VAE_Encode_512_to_64x64(benchmark::State &state)
{
    const Array x = tensor::random::uniform({1, 512, 512, 3}, -1.0f, 1.0f, Dtype::Float32, {5, 2});
    run(state, bench::encodeFlops(*model().encoder, 512, 512),
        [&](Autoencoder &m) { return m.encode(x).first; });
}

} // namespace

BENCHMARK(BM_VAE_Decode_64x64_to_512)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VAE_Decode_128x128_to_1024)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VAE_Encode_512_to_64x64)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int main(int argc, char **argv)
{
    return vm::bench::benchmarkMain(
        argc, argv,
        "bench_vae: the SD-shaped autoencoder with seeded random weights, decoding\n"
        "64x64 and 128x128 latents and encoding a 512x512 image (see the source's header).\n");
}

// The linear layers' products x · Wᵀ (+ bias) at the UNet's shapes, through the same call the layer
// makes (addmm with a transposed view of the weight), with float32 and float16 weights, on the whole
// pool and on one thread (a per-core figure that the machine's other load disturbs less).
//
//   build-bench/bench/bench_linear --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
//
// Counter: GFLOP/s of the product (2 FLOPs per multiply-add), from wall time. The CPU column is
// the process's CPU time over all threads.

#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/Random.h"
#include "tensor/ThreadPool.h"

#include <benchmark/benchmark.h>

using namespace vm;
using tensor::Array;
using tensor::Dtype;

namespace {

void runLinear(benchmark::State &state, Dtype weightType, int threads)
{
    const std::int64_t rows = state.range(0), k = state.range(1), n = state.range(2);
    const bool withBias = state.range(3) != 0;
    const int previousThreads = tensor::threadCount();
    if (threads > 0)
        tensor::setThreadCount(threads);
    const Array x = tensor::random::normal({rows, k}, Dtype::Float32, 0.0f, 1.0f);
    const Array w = tensor::random::normal({n, k}, weightType, 0.0f, 0.05f);
    const Array b = withBias ? tensor::random::normal({n}, weightType, 0.0f, 0.1f) : Array();
    for (auto _ : state) {
        const Array wt = tensor::swapAxes(w, 0, 1);
        Array y = b.valid() ? tensor::addmm(b, x, wt) : tensor::matmul(x, wt);
        benchmark::DoNotOptimize(y.data<float>());
    }
    tensor::setThreadCount(previousThreads);
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(rows) * double(k) * double(n) *
                                                       double(state.iterations()) / 1e9,
                                                   benchmark::Counter::kIsRate);
}

void shapes(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"rows", "K", "N", "bias"});
    b->Args({8192, 320, 320, 1});    // attention output projection, 64 × 64 latents
    b->Args({8192, 320, 320, 0});    // queries, keys and values
    b->Args({8192, 320, 1280, 1});
    b->Args({8192, 320, 2560, 1});   // GEGLU projection
    b->Args({8192, 1280, 320, 1});   // feed-forward output
    b->Args({2048, 1280, 10240, 1}); // GEGLU projection at 32 × 32
    b->Args({154, 768, 320, 0});     // cross-attention keys and values of the prompt
    b->Args({8192, 640, 640, 1});
    b->Args({32768, 320, 320, 1});   // SDXL-sized token count
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

void serialShapes(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"rows", "K", "N", "bias"})
        ->ArgsProduct({{1024}, {320, 1280}, {320, 2560}, {1}})
        ->Args({154, 768, 320, 0})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

void BM_Linear_f32(benchmark::State &state) { runLinear(state, Dtype::Float32, 0); }
void BM_Linear_f16(benchmark::State &state) { runLinear(state, Dtype::Float16, 0); }
void BM_Linear_f32_serial(benchmark::State &state) { runLinear(state, Dtype::Float32, 1); }
void BM_Linear_f16_serial(benchmark::State &state) { runLinear(state, Dtype::Float16, 1); }

} // namespace

BENCHMARK(BM_Linear_f32)->Apply(shapes);
BENCHMARK(BM_Linear_f16)->Apply(shapes);
BENCHMARK(BM_Linear_f32_serial)->Apply(serialShapes);
BENCHMARK(BM_Linear_f16_serial)->Apply(serialShapes);

BENCHMARK_MAIN();

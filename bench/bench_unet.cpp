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
// convolutions counted at their nominal size); peak_GiB, the array layer's peak during the pass;
// rss_GiB, the process's peak resident size so far (weights included; run one benchmark per
// process for a clean figure); process_cpu_s, CPU seconds of all threads per pass; page_faults,
// minor page faults per pass. The SD15_plan_cache variants run the SD 1.5 pass under the buffer
// cache limits of the runtime plans (128 MiB for 24 GiB machines, 1 MiB for 8 GiB ones) instead
// of the array layer's default, to show what buffer reuse the engine really gets.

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
using vm::bench::processCpuSeconds;
using vm::bench::residentGiB;

namespace {

// Multiply-add work of one pass (2 FLOPs per multiply-add), normalisations and element-wise work
// left out.
struct FlopCounter {
    double total = 0;
    std::int64_t batch = 0, tokens = 0;

    void conv(std::int64_t h, std::int64_t w, const nn::Conv2d &c)
    {
        const auto &s = c.weight.shape(); // (out, kh, kw, in)
        total += 2.0 * double(batch * h * w) * double(s[0] * s[1] * s[2] * s[3]);
    }
    void linear(std::int64_t rows, const nn::LinearLayer &l)
    {
        total += 2.0 * double(rows) * double(l.inputDims() * l.outputDims());
    }
    void resnet(std::int64_t h, std::int64_t w, const ResnetBlock2D &r)
    {
        conv(h, w, *r.conv1);
        conv(h, w, *r.conv2);
        if (r.convolutionShortcut)
            linear(batch * h * w, *r.convolutionShortcut);
    }
    void transformer(std::int64_t h, std::int64_t w, const Transformer2D &t)
    {
        const std::int64_t n = batch * h * w, c = t.projectIn->inputDims();
        linear(n, *t.projectIn);
        linear(n, *t.projectOut);
        for (const auto &b : t.transformerBlocks) {
            for (const auto *a : {b->attn1.get(), b->attn2.get()}) {
                linear(n, *a->queryProjection);
                linear(n, *a->outProjection);
            }
            linear(n, *b->attn1->keyProjection);
            linear(n, *b->attn1->valueProjection);
            linear(batch * tokens, *b->attn2->keyProjection);
            linear(batch * tokens, *b->attn2->valueProjection);
            total += 4.0 * double(n) * double(h * w) * double(c); // scores and values, self-attention
            total += 4.0 * double(n) * double(tokens) * double(c); // cross-attention
            linear(n, *b->linear1);
            linear(n, *b->linear2);
            linear(n, *b->linear3);
        }
    }
};

double unetFlops(const UNetModel &m, std::int64_t batch, std::int64_t h, std::int64_t w, std::int64_t tokens)
{
    FlopCounter f{0, batch, tokens};
    f.conv(h, w, *m.convIn);
    for (const auto &block : m.downBlocks) {
        for (std::size_t k = 0; k < block->resnets.size(); ++k) {
            f.resnet(h, w, *block->resnets[k]);
            if (!block->attentions.empty())
                f.transformer(h, w, *block->attentions[k]);
        }
        if (block->downsample) {
            h /= 2;
            w /= 2;
            f.conv(h, w, *block->downsample);
        }
    }
    f.resnet(h, w, *m.midResnet1);
    f.transformer(h, w, *m.midAttention);
    f.resnet(h, w, *m.midResnet2);
    for (const auto &block : m.upBlocks) {
        for (std::size_t k = 0; k < block->resnets.size(); ++k) {
            f.resnet(h, w, *block->resnets[k]);
            if (!block->attentions.empty())
                f.transformer(h, w, *block->attentions[k]);
        }
        if (block->upsample) {
            h *= 2;
            w *= 2;
            f.conv(h, w, *block->upsample);
        }
    }
    f.conv(h, w, *m.convOut);
    return f.total;
}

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
    for (auto _ : state) {
        tensor::resetPeakMemory();
        const Array out = (*model)(x, t, memory, {}, {}, textTime);
        benchmark::DoNotOptimize(out.rawData());
        peak = std::max(peak, double(tensor::peakMemory()));
    }
    const double gib = 1024.0 * 1024.0 * 1024.0;
    state.counters["GFLOP/s"] = benchmark::Counter(unetFlops(*model, batch, side, side, tokens) / 1e9,
                                                   benchmark::Counter::kIsIterationInvariantRate);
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

BENCHMARK_MAIN();

// The CLIP text encoder on one prompt and its negative prompt (two rows of 77 tokens), at the
// tiny test size and at the sizes of the real encoders: CLIP ViT-L/14 (SD 1.x, SDXL's first
// encoder) and OpenCLIP ViT-bigG/14 (SDXL's second encoder), with 32-bit, 16-bit and 4-bit weights.
// The parameters counter is the unquantised count, to check bench/compare_torch_text_encoder.py
// against. Times and rates are wall-clock (the call runs on every core). GFLOP/s counts the
// linear layers and the attention products (bench/FlopCounts.h); of_fma_peak and of_best_product
// are that rate as a fraction of the machine's float32 multiply-add peak and of its best large
// oneDNN product (the float32 figures for every weight type), measured once per process before
// the first call unless VELLUMARK_PEAKS names bench_peak's file (see bench_peak).

#include "bench/FlopCounts.h"
#include "bench/PeakCounters.h"
#include "diffusion/nebulith/CLIPTextModel.h"
#include "diffusion/nebulith/UNetParameters.h"
#include "tensor/Ops.h"
#include "tensor/Random.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace vm;
using namespace vm::nebulith;
using vm::tensor::Array;
using vm::tensor::Dtype;

namespace {

enum class Size { tiny, clipL, bigG };
enum class Weights { float32, float16, int4 };

CLIPTextModelConfiguration configurationOf(Size size)
{
    CLIPTextModelConfiguration c;
    c.maxLength = 77;
    c.vocabularySize = 49408;
    switch (size) {
    case Size::tiny:
        c.numLayers = 2, c.modelDimensions = 64, c.numHeads = 4, c.vocabularySize = 1000;
        break;
    case Size::clipL:
        c.numLayers = 12, c.modelDimensions = 768, c.numHeads = 12;
        break;
    case Size::bigG:
        c.numLayers = 32, c.modelDimensions = 1280, c.numHeads = 20, c.projectionDimensions = 1280;
        c.hiddenActivation = ClipActivation::gelu;
        break;
    }
    return c;
}

// Random weights of the loaded element type; normalisation scales 1.
std::unique_ptr<CLIPTextModel> makeModel(const CLIPTextModelConfiguration &configuration, Weights weights)
{
    auto model = std::make_unique<CLIPTextModel>(configuration);
    const Dtype dtype = weights == Weights::float32 ? Dtype::Float32 : Dtype::Float16;
    nn::NamedArrays values;
    for (const auto &[key, parameter] : model->parameters()) {
        const auto &shape = parameter.shape();
        if (key.find("norm") != std::string::npos && key.ends_with(".weight")) {
            values.emplace_back(key, tensor::ones(shape, dtype));
            continue;
        }
        const float deviation = shape.size() == 2 ? 1.0f / std::sqrt(static_cast<float>(shape[1])) : 0.02f;
        values.emplace_back(key,
                            tensor::random::normal(shape, Dtype::Float32, 0.0f, deviation).astype(dtype));
    }
    model->update(values);
    if (weights == Weights::int4)
        nn::quantize(*model, 64, 4, nn::isLinearLayer);
    // What the pipelines' loader does next (ModelFactory).
    nn::prepareWeights(*model);
    return model;
}

void encodePrompts(benchmark::State &state, Size size, Weights weights)
{
    bench::preparePeaks(bench::Precision::float32);
    const auto configuration = configurationOf(size);
    const auto model = makeModel(configuration, weights);
    // Two full rows, each ending in the end token (the largest id).
    std::vector<std::int32_t> ids(2 * 77);
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = static_cast<std::int32_t>((i * 7919) % (configuration.vocabularySize - 1));
    ids[76] = ids[153] = static_cast<std::int32_t>(configuration.vocabularySize - 1);
    const Array tokens = Array::fromVector(ids, {2, 77});
    const bench::LoopClock clock;
    for (auto _ : state) {
        auto output = (*model)(tokens);
        if (!output) {
            state.SkipWithError("encoding failed");
            break;
        }
        benchmark::DoNotOptimize(output->pooled);
    }
    const double loopSeconds = clock.seconds();
    state.counters["rows/s"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate);
    bench::addThroughputCounters(state, bench::textEncoderFlops(*model, 2, 77), bench::Precision::float32,
                                 loopSeconds);
    state.counters["parameters"] = double(parameterCount(CLIPTextModel(configuration)));
}

} // namespace

BENCHMARK_CAPTURE(encodePrompts, tiny_f32, Size::tiny, Weights::float32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(encodePrompts, clipL_f32, Size::clipL, Weights::float32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(encodePrompts, clipL_f16, Size::clipL, Weights::float16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(encodePrompts, clipL_q4, Size::clipL, Weights::int4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(encodePrompts, bigG_f16, Size::bigG, Weights::float16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(encodePrompts, bigG_q4, Size::bigG, Weights::int4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char **argv)
{
    return vm::bench::benchmarkMain(
        argc, argv,
        "bench_text_encoder: the CLIP text encoder on two rows of 77 tokens, tiny,\n"
        "ViT-L/14 and ViT-bigG/14 sizes (see the source's header).\n");
}

// generation_bench: one text-to-image generation through the in-process engine on a local
// repository folder, timed phase by phase. It can first write SD 1.5- or SDXL-shaped repositories
// with seeded random weights, so that the real networks' cost is measured without downloading
// anything (speed and memory do not depend on the values). Run with --help.
//
// Per UNet step and for the decode it also prints the achieved GFLOP/s (bench/FlopCounts.h, the
// counts of bench_unet and bench_vae) and its fractions of the machine's multiply-add peak and of
// its best large oneDNN product (bench/Peaks.h), in the precision the products run in. The peaks
// are measured once at the start (a few seconds), or read from the file named by the environment
// variable VELLUMARK_PEAKS, written by `bench_peak --write FILE`.

#include "bench/FlopCounts.h"
#include "bench/Peaks.h"
#include "bench/ProcessUsage.h"
#include "core/HardwareProfile.h"
#include "core/ModelPreset.h"
#include "diffusion/MLXImageGenerationEngine.h"
#include "diffusion/nebulith/Autoencoder.h"
#include "diffusion/nebulith/ModelFactory.h"
#include "diffusion/nebulith/PresetSettings.h"
#include "diffusion/nebulith/StableDiffusionPipeline.h"
#include "diffusion/nebulith/UNet.h"
#include "tensor/Linalg.h"
#include "tensor/Memory.h"
#include "tensor/Safetensors.h"
#include "tensor/ThreadPool.h"
#include "tests/support/TinyRepository.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vm;
using Clock = std::chrono::steady_clock;

namespace {

// parse prints this text unchanged. The defaults it quotes are repeated by hand from the
// initialisers in Arguments and from the preset choice at the end of parse, so a change there
// needs the same change here.
const char *const kHelp = R"(Usage: generation_bench [--generate sd15|sdxl] --repo DIR [options]

Runs one text-to-image generation with the in-process engine on the repository folder DIR (the
diffusers layout) and prints where the time and the memory go. The folder stands in for the
preset's repository: the engine finds it as if it had been downloaded, and never reaches a hub.

  --generate ARCH   first write an ARCH-shaped repository with seeded random weights into DIR
                    (sd15: UNet 320/640/1280/1280 with cross-attention 768, CLIP-L text encoder,
                    autoencoder 128/256/512/512; sdxl: UNet 320/640/1280 with transformer depths
                    1/2/10 and text-time conditioning, CLIP-L plus OpenCLIP bigG, the same
                    autoencoder). The weight files are the ones the preset reads: float32
                    "*.safetensors" or float16 "*.fp16.safetensors".
  --generate-only   stop after writing the repository
  --delete-after    delete DIR when done
  --repo DIR        the repository folder (required)
  --preset NAME     the preset the folder stands in for (default: realisticVision51 for sd15,
                    whose files are float32, sdxlBase for sdxl; see the list below)
  --steps N         denoising steps (default 4)
  --size WxH        picture size in pixels, multiples of 64 (default 512x512)
  --guidance G      classifier-free guidance weight (default 7.5; 0 or 1 runs no negative pass)
  --plan PLAN       runtime plan of the machine the engine is told it runs on: tier0 (8 GiB:
                    quantised weights, conserve memory, 1 MiB cache), tier2 (24 GiB: 16-bit
                    weights, 128 MiB cache) or tier3 (36 GiB: 256 MiB cache, and SDXL-class
                    models keep the native 16-bit kernels' second copy of the weights), or
                    this (the plan of this computer, as the application gets it); default tier2
  --dtype TYPE      element type of the UNet and text encoders: float16 (what the engine loads,
                    the default) or float32
  --compute MODE    how products with half-precision weights run: bfloat16 (native 16-bit
                    products; only on processors with AMX-BF16 or AVX512-BF16), float32 (weights
                    widened) or bfloat16-emulated (the bfloat16 rounding on any processor,
                    slowly); default: bfloat16 where the processor has it, float32 elsewhere
  --threads N       the array layer's threads (default: every core)
  --seed N          seed (default 42)
  --cache-limit MiB after prepare, replace the plan's buffer cache limit (to see what the
                    cache saves; not what the engine does)
  --cancel          afterwards, run again and unload() half-way through a step; print how long
                    the run took to end
  --out FILE        where the PNG goes (default generation.png)

Per UNet step and for the decode the achieved GFLOP/s is printed with its fractions of this
machine's multiply-add peak and of its best large oneDNN product, measured at the start (a few
seconds) unless the environment variable VELLUMARK_PEAKS names a file written by
`bench_peak --write FILE`.
)";

constexpr double GiB = 1024.0 * 1024.0 * 1024.0;

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// ---- repository writing ---------------------------------------------------------------------

using test::TinyArchitecture;
using test::TinyTensor;

// The real networks' configuration files, starting from the tiny repository's and changing
// every size.
Json unetConfig(TinyArchitecture architecture)
{
    // Keys that are not set below keep the tiny repository's values, so a new size-dependent key
    // in the tiny configuration has to be overridden here as well.
    Json config = test::tinyUNetConfig(architecture);
    if (architecture == TinyArchitecture::sd15) {
        config["attention_head_dim"] = 8;
        config["block_out_channels"] = {320, 640, 1280, 1280};
        // This must equal the hidden_size that textEncoderConfig gives encoder 1, since the text
        // encoder's output is the memory the cross-attention reads.
        config["cross_attention_dim"] = 768;
        config["down_block_types"] = {"CrossAttnDownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D",
                                      "DownBlock2D"};
        // The up path mirrors the down path: the block without cross-attention is last going down
        // and therefore first going up.
        config["up_block_types"] = {"UpBlock2D", "CrossAttnUpBlock2D", "CrossAttnUpBlock2D",
                                    "CrossAttnUpBlock2D"};
        config["sample_size"] = 64;
    } else {
        config["addition_time_embed_dim"] = 256;
        config["attention_head_dim"] = {5, 10, 20};
        config["block_out_channels"] = {320, 640, 1280};
        // The two SDXL text encoders' hidden sizes side by side: 768 + 1280 = 2048.
        config["cross_attention_dim"] = 2048;
        // The pooled text embedding plus six time ids embedded at addition_time_embed_dim each:
        // 1280 + 6 × 256 = 2816. Changing either part means recomputing this number.
        config["projection_class_embeddings_input_dim"] = 2816;
        config["transformer_layers_per_block"] = {1, 2, 10};
        config["sample_size"] = 128;
    }
    return config;
}

// Encoder 2 gets the larger shape and any other number the smaller one; writeRepository passes 1
// for both architectures and 2 for SDXL alone. In both shapes the heads are 64 wide (768 / 12 and
// 1280 / 20) and the intermediate size is four times the hidden size.
Json textEncoderConfig(TinyArchitecture architecture, int encoder)
{
    Json config = test::tinyTextEncoderConfig(architecture, encoder);
    const bool bigG = encoder == 2;
    config["hidden_size"] = bigG ? 1280 : 768;
    config["intermediate_size"] = bigG ? 5120 : 3072;
    config["num_attention_heads"] = bigG ? 20 : 12;
    config["num_hidden_layers"] = bigG ? 32 : 12;
    config["projection_dim"] = bigG ? 1280 : 768;
    // The real vocabulary's table; the tiny tokenizer's ids all fall inside it.
    config["vocab_size"] = 49408;
    return config;
}

Json autoencoderConfig(TinyArchitecture architecture)
{
    Json config = test::tinyAutoencoderConfig(architecture);
    config["block_out_channels"] = {128, 256, 512, 512};
    config["layers_per_block"] = 2;
    // Eight times the UNet's sample_size, because the four widths mean three halvings: 64 × 8 =
    // 512 and 128 × 8 = 1024.
    config["sample_size"] = architecture == TinyArchitecture::sd15 ? 512 : 1024;
    return config;
}

// Turns a decoding error into an exception, which main reports with exit status 2. It lets
// writeRepository derive the tensor lists from the same documents it has just written, so that
// configuration and weights agree.
template <class Record> Record decoded(Expected<Record, nebulith::ConfigurationError> record)
{
    if (!record)
        throw std::runtime_error("a generated configuration does not decode: " +
                                 record.error().message().toStdString());
    return *record;
}

// Creates the missing parent folders and replaces an existing file. A failed open and a short
// write throw alike.
void writeText(const QString &path, const std::string &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size()))
        throw std::runtime_error("cannot write " + path.toStdString());
}

// A safetensors file written one tensor at a time, so that a network of billions of values never
// sits in memory whole. The values are those of the tiny repository's generator (seed, stream and
// name decide them). Spans follow each other without gaps, the 8-byte ids first, and the data
// section starts on a 64-byte boundary, so every tensor maps without a copy.
void writeWeights(const QString &path, std::vector<TinyTensor> tensors, std::uint64_t seed,
                  const std::string &stream, bool halfPrecision)
{
    // The order is settled before the header is built, because the header loop and the data loop
    // both walk this vector and the offsets hold only if they see the same sequence. The stable
    // partition keeps the remaining tensors in their given order.
    std::stable_partition(tensors.begin(), tensors.end(),
                          [](const TinyTensor &t) { return t.name.ends_with("position_ids"); });
    // The header, the byte counts and the conversion of the data all ask this one function, so the
    // declared type cannot drift from the bytes written. Position ids stay 64-bit integers even in
    // a half-precision file.
    auto dtypeOf = [&](const TinyTensor &t) {
        if (t.name.ends_with("position_ids"))
            return tensor::Dtype::Int64;
        return halfPrecision ? tensor::Dtype::Float16 : tensor::Dtype::Float32;
    };
    Json header = Json::object();
    std::uint64_t offset = 0;
    for (const TinyTensor &t : tensors) {
        const tensor::Dtype dtype = dtypeOf(t);
        // For example, a 320 × 4 × 3 × 3 kernel has 11520 values and takes 23040 bytes in float16
        // or 46080 in float32. The offsets count from the start of the data section, not of the
        // file.
        const std::uint64_t bytes = std::uint64_t(tensor::shapeSize(t.shape)) * tensor::itemSize(dtype);
        header[t.name] = Json{{"dtype", std::string(tensor::safetensorsDtypeName(dtype))},
                              {"shape", t.shape},
                              {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    header["__metadata__"] = Json{{"format", "pt"}};
    std::string text = header.dump();
    // The 8 is the length field ahead of the header. With 1000 bytes of text, 1008 % 64 is 48, so
    // 16 spaces are added and the data starts at 8 + 1016 = 1024. The outer % 64 turns a padding
    // of 64 into 0 when the text already fits.
    text.append((64 - (8 + text.size()) % 64) % 64, ' ');

    QDir().mkpath(QFileInfo(path).absolutePath());
    const std::string file = path.toStdString();
    std::FILE *out = std::fopen(file.c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot write " + file);
    // Closes the file on the exception paths too. The result of fclose is discarded, which is why
    // the buffer is flushed and checked explicitly at the end.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> closer(out, &std::fclose);
    auto put = [&](const void *data, std::size_t size) {
        if (std::fwrite(data, 1, size, out) != size)
            throw std::runtime_error("cannot write " + file + " (is the disk full?)");
    };
    // The format stores the header length as a little-endian 64-bit number, padding included.
    // Shifting byte by byte gives that order on any processor: 1016 becomes F8 03 and six zero
    // bytes.
    unsigned char length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(std::uint64_t(text.size()) >> (8 * i));
    put(length, 8);
    put(text.data(), text.size());
    for (const TinyTensor &t : tensors) {
        // Asking the generator for a list of one tensor keeps a single tensor's values in memory
        // at a time. Passing the whole list would build the entire network at once.
        tensor::Array value = test::tinyWeights({t}, seed, stream).at(t.name);
        if (value.dtype() != dtypeOf(t))
            value = value.astype(dtypeOf(t));
        // The bytes go out straight from the array's storage, so the values must lie in row order
        // without strides or gaps.
        value = value.contiguous();
        put(value.rawData(), std::size_t(value.nbytes()));
    }
    // fwrite may leave data in the stream's buffer, so a full disk can first show up here. Without
    // this check a truncated weight file could pass as written.
    if (std::fflush(out) != 0)
        throw std::runtime_error("cannot write " + file + " (is the disk full?)");
}

// Writes the diffusers layout: the index and scheduler, then for each network its configuration
// followed by the weights that configuration implies. Existing files of the same names are
// replaced, while other files in the folder are left alone. A failure throws and leaves what was
// written so far.
void writeRepository(const QString &folder, TinyArchitecture architecture, nebulith::WeightVariant variant,
                     std::uint64_t seed)
{
    const bool xl = architecture == TinyArchitecture::sdxl;
    const bool half = variant == nebulith::WeightVariant::fp16;
    auto json = [&](const QString &relative, const Json &document) {
        writeText(folder + u'/' + relative, prettyJson(document) + "\n");
    };
    auto weights = [&](const std::string &base, const std::vector<TinyTensor> &tensors) {
        const auto started = Clock::now();
        std::uint64_t count = 0;
        for (const auto &t : tensors)
            count += std::uint64_t(tensor::shapeSize(t.shape));
        // The variant decides the file name as well as the element type. Both come from the
        // preset's settings, so the engine finds the names it looks for.
        const QString relative = QString::fromStdString(nebulith::fileSuffix(variant, base));
        // The base name doubles as the random stream, so the two SDXL text encoders get different
        // values even for tensors with the same name.
        writeWeights(folder + u'/' + relative, tensors, seed, base, half);
        std::printf("  %-50s %8.1f M values  %6.1f s\n", relative.toStdString().c_str(), double(count) / 1e6,
                    seconds(Clock::now() - started));
        std::fflush(stdout);
    };

    json("model_index.json", test::tinyModelIndex(architecture));
    json("scheduler/scheduler_config.json", test::tinySchedulerConfig(architecture));

    const Json unet = unetConfig(architecture);
    json("unet/config.json", unet);
    weights("unet/diffusion_pytorch_model",
            test::unetTensors(decoded(nebulith::decodeUNetConfiguration(unet)), xl));

    // SD 1.5 has one text encoder and SDXL two; the second one's folders carry the suffix _2. Both
    // tokenizers receive the same tiny vocabulary and merges.
    for (int encoder = 1; encoder <= (xl ? 2 : 1); ++encoder) {
        const Json config = textEncoderConfig(architecture, encoder);
        const QString name = encoder == 1 ? QStringLiteral("text_encoder") : QStringLiteral("text_encoder_2");
        json(name + "/config.json", config);
        weights(name.toStdString() + "/model",
                test::textEncoderTensors(decoded(nebulith::decodeCLIPTextModelConfiguration(config))));
        const QString tokenizer = encoder == 1 ? QStringLiteral("tokenizer") : QStringLiteral("tokenizer_2");
        writeText(folder + u'/' + tokenizer + "/vocab.json", test::tinyVocabularyJson());
        writeText(folder + u'/' + tokenizer + "/merges.txt", test::tinyMergesText());
    }

    const Json vae = autoencoderConfig(architecture);
    json("vae/config.json", vae);
    weights("vae/diffusion_pytorch_model",
            test::autoencoderTensors(decoded(nebulith::decodeAutoencoderConfiguration(vae)),
                                     test::AutoencoderAttentionNames::current));
}

// ---- the engine's surroundings --------------------------------------------------------------

class NominalThermalState final : public ThermalStateProvider {
public:
    // A constant answer keeps this computer's temperature from influencing how the engine behaves
    // during a measurement.
    ThermalState thermalState() const override { return ThermalState::nominal; }
};

// Answers 2^50 bytes (1 PiB) for any path, so that the outcome of a free-space check does not
// depend on the disk the benchmark happens to run on.
class AmpleFreeSpace final : public FreeSpaceProvider {
public:
    Expected<std::optional<std::int64_t>, FreeSpaceError> availableBytes(const QString &) const override
    {
        return std::optional<std::int64_t>(std::int64_t{1} << 50);
    }
};

// What the run's callbacks see, with the time they see it.
struct Timeline {
    // The callbacks hold this while they write. It is not recursive, so code that holds it must
    // not call reset() or another function that takes it. run reads several fields without it, but
    // only after prepare or generate has returned.
    std::mutex lock;
    std::vector<std::pair<Clock::time_point, PrepareProgress>> prepare;
    std::vector<double> loads; // seconds per pipeline build
    std::vector<Clock::time_point> unetPasses;
    // FLOPs of the passes so far, from the repository's configuration (a model of placeholders).
    std::shared_ptr<const nebulith::UNetModel> unetShape;
    // Summed over the passes since the last reset. run divides the sum by the number of steps, so
    // several passes in one step all count towards that step.
    double unetFlops = 0;
    std::int64_t unetBatch = 0, unetHeight = 0, unetWidth = 0, unetTokens = 0; // of the last pass
    std::shared_ptr<const nebulith::Autoencoder> autoencoderShape;
    double decodeFlops = 0;
    std::vector<Clock::time_point> steps;
    std::vector<double> stepCpu;    // process CPU seconds at each step
    std::vector<double> stepFaults; // minor page faults of the process at each step
    // Process-wide totals sampled when the first UNet pass is observed. They are the baseline for
    // step 1, as the entries in stepCpu and stepFaults are running totals too and not differences.
    double firstPassCpu = 0;
    double firstPassFaults = 0;
    double textEncodingSeconds = 0;
    double decodeSeconds = 0;
    std::int64_t decodeResident = 0; // active when the decoder started
    std::int64_t decodePeak = 0;
    std::int64_t denoisePeak = 0;
    std::int64_t largestCache = 0; // after any step
    // An optional hook that recordStep calls with the step number after releasing the lock. The
    // cancellation run uses it.
    std::function<void(std::int64_t)> onStep;

    // Forgets the steps and passes of the previous run but keeps the network shapes, the load
    // times and the hook. The first-pass baselines need no clearing: the observer overwrites them
    // when it finds unetPasses empty.
    void reset()
    {
        std::lock_guard guard(lock);
        unetPasses.clear();
        unetFlops = 0;
        steps.clear();
        stepCpu.clear();
        stepFaults.clear();
        denoisePeak = 0;
        largestCache = 0;
    }
};

// The pipeline as the engine sees it, with its phases timed: text encoding (everything a run
// does before its first step), and the decoder's own time and memory (without the PNG encoding).
class WatchedGenerator final : public nebulith::TextToImageGenerator {
public:
    // m_text is a non-owning view of the object m_inner holds. Members are initialised in
    // declaration order, so m_inner must stay declared before m_text; otherwise the cast would
    // read an unset pointer.
    WatchedGenerator(std::shared_ptr<nebulith::ImageGenerator> inner, std::shared_ptr<Timeline> timeline)
        : m_inner(std::move(inner)), m_text(dynamic_cast<nebulith::TextToImageGenerator *>(m_inner.get())),
          m_timeline(std::move(timeline))
    {
    }
    // generateLatents uses m_text without checking it, so watchedFactory asks this first and
    // refuses a pipeline that cannot generate from text.
    bool generatesFromText() const { return m_text != nullptr; }

    void ensureLoaded() override { m_inner->ensureLoaded(); }
    tensor::Array decode(const tensor::Array &latents) const override { return m_inner->decode(latents); }

    nebulith::DetachedDecoder detachedDecoder() const override
    {
        // The closure holds the inner decoder and the timeline but not this object, so it stays
        // usable after the wrapper has been released.
        return [decoder = m_inner->detachedDecoder(), timeline = m_timeline](const tensor::Array &latents) {
            const std::int64_t resident = tensor::activeMemory();
            // From here the peak belongs to the decoder. The peak of the denoising is lost at this
            // point, so recordStep has to read it at the last step.
            tensor::resetPeakMemory();
            const auto started = Clock::now();
            // The decoder runs before the lock is taken, so other callbacks can use the timeline
            // during what may be seconds of work.
            tensor::Array image = decoder(latents);
            std::lock_guard guard(timeline->lock);
            timeline->decodeSeconds = seconds(Clock::now() - started);
            timeline->decodeResident = resident;
            if (timeline->autoencoderShape && latents.ndim() == 4)
                timeline->decodeFlops =
                    double(latents.shape()[0]) * bench::decodeFlops(*timeline->autoencoderShape->decoder,
                                                                    latents.shape()[1], latents.shape()[2]);
            timeline->decodePeak = tensor::peakMemory();
            return image;
        };
    }

    Expected<std::unique_ptr<nebulith::DenoiseIterator>, nebulith::PipelineError>
    generateLatents(const nebulith::EvaluateParameters &parameters) override
    {
        // The interval ends when the iterator is handed back, before the caller asks it for a
        // step. A failure is timed as well and passed on unchanged.
        const auto started = Clock::now();
        auto iterator = m_text->generateLatents(parameters);
        std::lock_guard guard(m_timeline->lock);
        m_timeline->textEncodingSeconds = seconds(Clock::now() - started);
        return iterator;
    }

private:
    std::shared_ptr<nebulith::ImageGenerator> m_inner;
    nebulith::TextToImageGenerator *m_text;
    std::shared_ptr<Timeline> m_timeline;
};

// The production factory with the element type replaced when asked, and every pipeline it builds
// watched: its load time, the start of each UNet pass, text encoding and decoding.
nebulith::PipelineFactory watchedFactory(std::shared_ptr<Timeline> timeline, std::optional<bool> float16)
{
    // One production factory for every load: it keeps the reordered weights for the next one.
    return [timeline, float16, production = nebulith::defaultPipelineFactory()](
               const HubClient &hub, const nebulith::StableDiffusionConfiguration &configuration,
               const nebulith::LoadConfiguration &load)
               -> Expected<std::shared_ptr<nebulith::ImageGenerator>, nebulith::PipelineError> {
        // The caller's settings are const, so a copy carries the override. With --dtype absent the
        // optional is empty and the engine's own choice stands.
        nebulith::LoadConfiguration actual = load;
        if (float16)
            actual.float16 = *float16;
        const auto started = Clock::now();
        auto pipeline = production(hub, configuration, actual);
        {
            std::lock_guard guard(timeline->lock);
            timeline->loads.push_back(seconds(Clock::now() - started));
        }
        if (!pipeline)
            return pipeline;
        // The observer is a feature of StableDiffusion, so a pipeline of another type would run
        // without pass times or FLOP counts.
        if (auto *sd = dynamic_cast<nebulith::StableDiffusion *>(pipeline.value().get())) {
            // The observer is stored inside the pipeline. A weak pointer keeps it from prolonging
            // the timeline's life, and calls that come after the timeline is gone do nothing.
            std::weak_ptr<Timeline> weak = timeline;
            sd->setUNetObserver([weak](const nebulith::UNetCall &call) {
                if (auto t = weak.lock()) {
                    std::lock_guard guard(t->lock);
                    // The baselines have to be sampled before the pass is recorded, since the
                    // empty list is what marks the first pass of a run.
                    if (t->unetPasses.empty()) {
                        t->firstPassCpu = bench::processCpuSeconds();
                        t->firstPassFaults = bench::minorPageFaults();
                    }
                    t->unetPasses.push_back(Clock::now());
                    const auto &x = call.latents.shape(); // (batch, height, width, channels)
                    if (t->unetShape && x.size() == 4 && call.conditioning.ndim() == 3) {
                        // The batch is the one the UNet really sees. A 512 × 512 picture with
                        // guidance gives latents of 2 × 64 × 64 × 4, so both halves of the guided
                        // pass are counted. Axis 1 of the conditioning is the number of tokens.
                        t->unetFlops +=
                            bench::unetFlops(*t->unetShape, x[0], x[1], x[2], call.conditioning.shape()[1]);
                        t->unetBatch = x[0];
                        t->unetHeight = x[1];
                        t->unetWidth = x[2];
                        t->unetTokens = call.conditioning.shape()[1];
                    }
                }
            });
        }
        auto watched = std::make_shared<WatchedGenerator>(std::move(pipeline).value(), timeline);
        if (!watched->generatesFromText())
            return unexpected(nebulith::PipelineError{QStringLiteral("not a text-to-image pipeline")});
        return std::shared_ptr<nebulith::ImageGenerator>(std::move(watched));
    };
}

// Interpolates linearly between the two nearest ranks; fraction must lie in 0 to 1. For {1, 2, 3,
// 4} and 0.9 the position is 2.7, which gives 3 + 0.7 × (4 - 3) = 3.7. The values are taken by
// copy because they get sorted, and an empty list yields 0.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double position = fraction * double(values.size() - 1);
    const auto below = std::size_t(position);
    // At fraction 1 the position is the last index, so the upper neighbour is clamped to stay
    // inside the vector.
    const auto above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - double(below));
}

// The command line after parse has checked it. From then on preset holds a value and repo is an
// absolute path, and run relies on both without checking again.
struct Arguments {
    std::optional<TinyArchitecture> generate;
    bool generateOnly = false;
    bool deleteAfter = false;
    QString repo;
    std::optional<ModelPreset> preset;
    std::int64_t steps = 4;
    std::int64_t width = 512, height = 512;
    float guidance = 7.5f;
    // Parsing yields 0, 2 or 3 for the named plans. With thisComputer it holds this machine's own
    // tier, which is then used for the printed line and not to choose the memory size.
    int tier = 2;
    bool thisComputer = false; // the plan of this computer's own profile
    // Empty means the engine's default, which run's report and precision choice treat as float16
    // through value_or(true).
    std::optional<bool> float16;
    // Zero leaves the array layer's own thread count in place.
    int threads = 0;
    std::uint64_t seed = 42;
    std::optional<std::int64_t> cacheLimit; // overrides the plan's, after prepare
    bool cancel = false;
    std::optional<tensor::HalfCompute> compute;
    QString out = QStringLiteral("generation.png");
};

// Matches the preset's raw value exactly, including case, and returns nothing for an unknown name
// so that the caller can word the error.
std::optional<ModelPreset> presetNamed(const QString &name)
{
    for (const ModelPreset preset : allModelPresets())
        if (rawValue(preset) == name)
            return preset;
    return std::nullopt;
}

// Reads the flags in any order and checks how they combine after the loop. A wrong argument throws
// invalid_argument, which main prints and turns into exit status 2; when a flag is repeated, the
// later value wins.
Arguments parse(const QStringList &argv)
{
    Arguments a;
    // Advances the loop's index through the reference, so that the value is not read again as a
    // flag.
    auto value = [&](int &i) {
        if (i + 1 >= argv.size())
            throw std::invalid_argument(argv[i].toStdString() + " needs a value");
        return argv[++i];
    };
    // Every numeric option except --size goes through double. Options stored as integers drop the
    // fraction, so --steps 4.7 means 4, and whole numbers are exact up to 2^53.
    auto number = [&](int &i) {
        bool ok = false;
        const QString text = value(i);
        const double n = text.toDouble(&ok);
        if (!ok)
            throw std::invalid_argument("not a number: " + text.toStdString());
        return n;
    };
    for (int i = 1; i < argv.size(); ++i) {
        const QString &flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (flag == "--generate") {
            const QString arch = value(i);
            if (arch != "sd15" && arch != "sdxl")
                throw std::invalid_argument("--generate takes sd15 or sdxl");
            a.generate = arch == "sd15" ? TinyArchitecture::sd15 : TinyArchitecture::sdxl;
        } else if (flag == "--generate-only") {
            a.generateOnly = true;
        } else if (flag == "--delete-after") {
            a.deleteAfter = true;
        } else if (flag == "--repo") {
            // The path becomes the target of a symbolic link in another folder. A relative target
            // would be resolved from the link's place and not from the working directory.
            a.repo = QFileInfo(value(i)).absoluteFilePath();
        } else if (flag == "--preset") {
            const QString name = value(i);
            a.preset = presetNamed(name);
            if (!a.preset)
                throw std::invalid_argument("no such preset: " + name.toStdString());
        } else if (flag == "--steps") {
            a.steps = std::int64_t(number(i));
        } else if (flag == "--size") {
            const QStringList sides = value(i).split(u'x');
            if (sides.size() != 2)
                throw std::invalid_argument("--size takes WxH");
            // toLongLong gives 0 for text that is not a number, and the minimum of 64 checked
            // after the loop then rejects it: 512xabc becomes a height of 0.
            a.width = sides[0].toLongLong();
            a.height = sides[1].toLongLong();
        } else if (flag == "--guidance") {
            a.guidance = float(number(i));
        } else if (flag == "--plan") {
            const QString plan = value(i);
            if (plan != "tier0" && plan != "tier2" && plan != "tier3" && plan != "this")
                throw std::invalid_argument("--plan takes tier0, tier2, tier3 or this");
            // The plan names end in their tier's digit, so tier3 gives 3. The check just above
            // keeps other endings out.
            a.tier = plan == "this" ? MacHardwareProfile::current().memoryTier() : plan.back().digitValue();
            a.thisComputer = plan == "this";
        } else if (flag == "--dtype") {
            const QString type = value(i);
            if (type != "float16" && type != "float32")
                throw std::invalid_argument("--dtype takes float16 or float32");
            a.float16 = type == "float16";
        } else if (flag == "--threads") {
            a.threads = int(number(i));
        } else if (flag == "--seed") {
            a.seed = std::uint64_t(number(i));
        } else if (flag == "--cache-limit") {
            // Multiplied before the conversion to an integer, so fractions of a MiB work: 0.5
            // gives 524288 bytes.
            a.cacheLimit = std::int64_t(number(i) * 1024 * 1024);
        } else if (flag == "--compute") {
            const QString mode = value(i);
            if (mode == "float32")
                a.compute = tensor::HalfCompute::Float32;
            else if (mode == "bfloat16")
                a.compute = tensor::HalfCompute::Native;
            else if (mode == "bfloat16-emulated")
                a.compute = tensor::HalfCompute::Emulated;
            else
                throw std::invalid_argument("--compute takes float32, bfloat16 or bfloat16-emulated");
        } else if (flag == "--cancel") {
            a.cancel = true;
        } else if (flag == "--out") {
            a.out = value(i);
        } else {
            throw std::invalid_argument("unknown flag " + flag.toStdString() + " (see --help)");
        }
    }
    if (a.repo.isEmpty())
        throw std::invalid_argument("--repo is required (see --help)");
    if (a.steps < 1 || a.width < 64 || a.height < 64 || a.width % 64 || a.height % 64)
        throw std::invalid_argument("steps must be at least 1 and sides multiples of 64");
    // The default depends on --generate, which may come after other flags, so it is chosen once
    // the loop has ended. Without --generate the folder's architecture is unknown here and the
    // preset must be named.
    if (!a.preset && a.generate)
        a.preset =
            *a.generate == TinyArchitecture::sd15 ? ModelPreset::realisticVision51 : ModelPreset::sdxlBase;
    if (!a.preset)
        throw std::invalid_argument("--preset is required without --generate");
    // The engine loads the folder as the preset's repository, so weights of the other architecture
    // would not fit. The check runs before anything is written.
    if (a.generate && (*a.generate == TinyArchitecture::sdxl) != isSDXLClass(*a.preset))
        throw std::invalid_argument("the preset's architecture differs from the generated one");
    return a;
}

// The repository's UNet and autoencoder as placeholders (shapes, no weights), for counting the
// FLOPs of the calls; nothing when a configuration does not read.
void readShapes(const QString &repo, Timeline &timeline)
{
    // Gives a null document for a file that cannot be opened and a discarded one for malformed
    // JSON, as parsing is told not to throw. Either way a missing configuration costs the FLOP
    // counts and not the whole run.
    auto document = [&](const char *relative) {
        QFile file(repo + u'/' + QLatin1String(relative));
        if (!file.open(QIODevice::ReadOnly))
            return Json();
        const QByteArray text = file.readAll();
        return Json::parse(text.begin(), text.end(), nullptr, false);
    };
    // When either step fails, the shape stays null, the observer skips its count, and throughput
    // prints its notice in place of a rate.
    if (auto unet = nebulith::decodeUNetConfiguration(document("unet/config.json")))
        if (auto model = nebulith::UNetModel::make(*unet))
            timeline.unetShape = *model;
    if (auto vae = nebulith::decodeAutoencoderConfiguration(document("vae/config.json")))
        if (auto model = nebulith::Autoencoder::make(*vae))
            timeline.autoencoderShape = *model;
}

// "N GFLOP/s = a of the multiply-add peak, b of the best product (precision)".
std::string throughput(double flops, double seconds, bench::Precision precision)
{
    // A zero here means that nothing was counted or timed. Returning early also avoids the
    // division by a zero time.
    if (flops <= 0 || seconds <= 0)
        return "no FLOP count (the repository's configuration did not read)";
    const bench::Peaks &machine = bench::peaks(precision);
    // In FLOP/s, the unit of the peaks. For example, 3.2e12 FLOP in 4 s is 800 GFLOP/s, and
    // against a multiply-add peak of 2e12 that prints as 0.400.
    const double rate = flops / seconds;
    char text[160];
    std::snprintf(text, sizeof text,
                  "%.1f GFLOP/s = %.3f of the %s multiply-add peak, %.3f of the best product", rate / 1e9,
                  machine.multiplyAdd > 0 ? rate / machine.multiplyAdd : 0.0, bench::precisionName(precision),
                  machine.product > 0 ? rate / machine.product : 0.0);
    return text;
}

// The machine is shared: other work competes for the cores and skews wall times.
void printLoad(const char *when)
{
    double load[3] = {0, 0, 0};
    // getloadavg returns how many averages it could supply; with fewer than three the line is left
    // out.
    if (getloadavg(load, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f (%u cores)\n", when, load[0], load[1], load[2],
                    std::thread::hardware_concurrency());
}

// The array peak counts from the latest resetPeakMemory, while ru_maxrss covers the whole life of
// the process. Writing a repository in the same run can therefore raise the second figure but not
// the first after a reset.
void printMemory(const char *when)
{
    std::printf("  %-28s array active %6.2f GiB, peak %6.2f GiB, cache %6.3f GiB; ru_maxrss %6.2f GiB\n",
                when, double(tensor::activeMemory()) / GiB, double(tensor::peakMemory()) / GiB,
                double(tensor::cacheMemory()) / GiB, bench::residentGiB());
}

// Sets up the folder, the array layer and the engine, then times prepare and generate, prints the
// report, saves the picture and, if asked, repeats the run to cancel it. Engine and output
// failures return 1; set-up failures throw. The order matters: settings and peaks must be in place
// before the timed phases start.
int run(const Arguments &a)
{
    const nebulith::PresetSettings settings = nebulith::presetSettings(*a.preset);
    if (a.generate) {
        std::printf("writing a %s-shaped repository (%s weights) into %s\n",
                    *a.generate == TinyArchitecture::sd15 ? "SD 1.5" : "SDXL",
                    settings.weightVariant == nebulith::WeightVariant::fp16 ? "float16" : "float32",
                    a.repo.toStdString().c_str());
        const auto started = Clock::now();
        // The fixed seed makes repeated runs write the same weights.
        writeRepository(a.repo, *a.generate, settings.weightVariant, 20240611);
        std::printf("  written in %.1f s\n", seconds(Clock::now() - started));
        if (a.generateOnly)
            return 0;
    }

    // The engine looks for <download root>/<repository id>: a link there stands the folder in.
    QTemporaryDir root;
    const QString linkPath =
        root.path() + u'/' +
        QString::fromUtf8(settings.repositoryId.data(), qsizetype(settings.repositoryId.size()));
    // A repository id may contain a folder part. The parent has to exist before the link is made,
    // while the link's own path must still be free.
    QDir().mkpath(QFileInfo(linkPath).path());
    if (!QFile::link(a.repo, linkPath))
        throw std::runtime_error("cannot link the repository into the download folder");

    if (a.threads > 0)
        tensor::setThreadCount(a.threads);
    // Chosen before the peaks are measured and the model is loaded, because the precision reported
    // below is read back from halfCompute(). The call returns false when the processor lacks the
    // requested mode.
    if (a.compute && !tensor::setHalfCompute(*a.compute))
        throw std::invalid_argument(
            "this processor has no native bfloat16 products (AMX-BF16 or AVX512-BF16)");
    auto timeline = std::make_shared<Timeline>();
    ImageEngineOptions options;
    options.hub.downloadRoot = root.path();
    options.hub.endpoint =
        QUrl(QStringLiteral("http://127.0.0.1:9")); // never reached: the folder is complete
    options.pipelineFactory = watchedFactory(timeline, a.float16);
    options.freeSpace = std::make_shared<AmpleFreeSpace>();
    options.thermalState = std::make_shared<NominalThermalState>();
    // One memory size for each plan name: 8 GiB for tier 0, 24 for tier 2 and 36 for tier 3. The
    // shift by 30 below turns it into bytes; with the plan of this computer the value goes unused.
    const std::int64_t memoryGiB = a.tier == 0 ? 8 : a.tier == 2 ? 24 : 36;
    const MacHardwareProfile profile =
        a.thisComputer ? MacHardwareProfile::current()
                       : MacHardwareProfile{QStringLiteral("generation_bench"), memoryGiB << 30, 0};
    const bool oneCopy = holdsOneWeightCopy(*a.preset, profile);
    // In this function the plan only feeds the printed report. The engine is given the profile
    // itself, so both must be built from the same one.
    const ModelRuntimePlan plan = ModelRuntimePlan::forPreset(*a.preset, profile);
    MLXImageGenerationEngine engine(profile, options);

    std::printf(
        "preset %s (%s), %lldx%lld, %lld steps, guidance %.2f, plan tier%d (quantise %s, conserve %s, "
        "cache limit %lld MiB, memory limit %.1f GiB), %s, %s products, %d threads\n",
        rawValue(*a.preset).toStdString().c_str(), std::string(settings.repositoryId).c_str(),
        (long long)a.width, (long long)a.height, (long long)a.steps, a.guidance, a.tier,
        plan.quantizeWeights ? "yes" : "no", plan.conserveMemory ? "yes" : "no",
        (long long)(plan.cacheLimitBytes >> 20), double(plan.memoryLimitBytes) / GiB,
        !a.float16.value_or(true) ? "float32 weights"
        : oneCopy                 ? "float16 weights held once"
                                  : "float16 weights",
        // Float32 weights, and float16 weights held once, always multiply in float32.
        !a.float16.value_or(true) || oneCopy ? "float32" : tensor::halfComputeName(tensor::halfCompute()),
        tensor::threadCount());

    printLoad("at the start");

    // Products with half-precision weights run in bfloat16 only on the native path, and never on
    // the weights held once; the autoencoder is always float32.
    const bench::Precision unetPrecision =
        a.float16.value_or(true) && !oneCopy && tensor::halfCompute() == tensor::HalfCompute::Native
            ? bench::Precision::bfloat16
            : bench::Precision::float32;
    // Fills the shapes without taking the lock, so it has to happen before prepare and generate
    // can start calling back.
    readShapes(a.repo, *timeline);
    // The decoder needs the float32 peaks in every case. The UNet's precision is put in front when
    // it differs, so each one is fetched once.
    std::vector<bench::Precision> precisions{bench::Precision::float32};
    if (unetPrecision != bench::Precision::float32)
        precisions.insert(precisions.begin(), unetPrecision);
    for (const bench::Precision precision : precisions) {
        // Asking for the peaks now keeps their measurement out of the timed phases; the throughput
        // lines printed later ask for the same ones.
        const bench::Peaks &machine = bench::peaks(precision);
        std::printf("%s peaks: multiply-add %.1f GFLOP/s, best product %.1f GFLOP/s (%s)\n",
                    bench::precisionName(precision), machine.multiplyAdd / 1e9, machine.product / 1e9,
                    machine.productThreading.c_str());
    }

    // ---- prepare
    const auto prepareStart = Clock::now();
    auto prepared = engine.prepare(*a.preset, [&](const PrepareProgress &progress) {
        std::lock_guard guard(timeline->lock);
        timeline->prepare.emplace_back(Clock::now(), progress);
    });
    const auto prepareEnd = Clock::now();
    if (!prepared) {
        std::fprintf(stderr, "prepare failed: %s\n", message(prepared.error()).toStdString().c_str());
        return 1;
    }
    // If no matching progress report arrives, the load time prints as 0 and the whole interval
    // counts as checking.
    Clock::time_point loadingStart = prepareEnd;
    for (const auto &[when, progress] : timeline->prepare)
        if (progress == PrepareProgress::loading(0.05))
            loadingStart = when;
    std::printf("\nprepare                        %8.3f s\n", seconds(prepareEnd - prepareStart));
    std::printf("  completeness check + no-op download %8.3f s\n", seconds(loadingStart - prepareStart));
    std::printf("  model load (read, conversion%s)  %8.3f s\n", plan.quantizeWeights ? ", quantisation" : "",
                seconds(prepareEnd - loadingStart));
    printMemory("after prepare:");
    if (a.cacheLimit) {
        tensor::setCacheLimit(*a.cacheLimit);
        std::printf("  cache limit replaced: %lld MiB\n", (long long)(*a.cacheLimit >> 20));
    }

    // ---- generate
    ValidatedGenerationRequest request;
    request.prompt = QStringLiteral("a highly detailed oil painting of a castle on a mountain at sunset");
    request.negativePrompt = QStringLiteral("blurry, low quality, watermark");
    request.steps = a.steps;
    request.guidance = a.guidance;
    request.seed = a.seed;
    request.width = a.width;
    request.height = a.height;
    request.preset = *a.preset;

    // Runs at the end of each denoising step. It samples the clock, CPU time, page faults and
    // cache size together, so entry i of each list belongs to the same step.
    auto recordStep = [&](std::int64_t step, std::int64_t total) {
        std::function<void(std::int64_t)> onStep;
        {
            std::lock_guard guard(timeline->lock);
            timeline->steps.push_back(Clock::now());
            timeline->stepCpu.push_back(bench::processCpuSeconds());
            timeline->stepFaults.push_back(bench::minorPageFaults());
            timeline->largestCache = std::max(timeline->largestCache, tensor::cacheMemory());
            if (step == total)
                timeline->denoisePeak = tensor::peakMemory(); // the decoder starts its own count

            // Copied under the lock and called after its release, so that the hook may take the
            // lock itself.
            onStep = timeline->onStep;
        }
        std::printf("  step %lld/%lld\n", (long long)step, (long long)total);
        std::fflush(stdout);
        if (onStep)
            onStep(step);
    };

    // Drops the peak reached while loading, so the denoising figure covers text encoding up to the
    // last step.
    tensor::resetPeakMemory();
    const auto generateStart = Clock::now();
    auto png = engine.generate(request, recordStep);
    const auto generateEnd = Clock::now();
    if (!png) {
        std::fprintf(stderr, "generate failed: %s\n", message(png.error()).toStdString().c_str());
        return 1;
    }

    std::vector<double> stepTimes, stepCpuTimes, stepFaultCounts;
    Clock::time_point firstPass, lastStep;
    std::size_t passes = 0;
    {
        std::lock_guard guard(timeline->lock);
        passes = timeline->unetPasses.size();
        // Step 1 is measured from the first UNet pass, which keeps text encoding out of the step
        // times. If no pass was observed, the start of the call stands in.
        firstPass = passes ? timeline->unetPasses.front() : generateStart;
        Clock::time_point previous = firstPass;
        for (const auto &step : timeline->steps) {
            // With the first pass at 0.8 s and steps ending at 3.8 s and 6.9 s, the times are 3.0
            // s and 3.1 s. CPU seconds and page faults are turned from totals into differences in
            // the same way below.
            stepTimes.push_back(seconds(step - previous));
            previous = step;
        }
        double previousCpu = timeline->firstPassCpu;
        for (const double cpu : timeline->stepCpu) {
            stepCpuTimes.push_back(cpu - previousCpu);
            previousCpu = cpu;
        }
        double previousFaults = timeline->firstPassFaults;
        for (const double faults : timeline->stepFaults) {
            stepFaultCounts.push_back(faults - previousFaults);
            previousFaults = faults;
        }
        lastStep = timeline->steps.empty() ? generateStart : timeline->steps.back();
    }
    std::printf("\ngenerate                       %8.3f s\n", seconds(generateEnd - generateStart));
    std::printf("  text encoding + prior          %8.3f s (first UNet pass %.3f s after the call)\n",
                timeline->textEncodingSeconds, seconds(firstPass - generateStart));
    std::printf(
        "  seconds per step: median %.3f, p90 %.3f, min %.3f, max %.3f  (%zu UNet passes for %zu steps)\n",
        percentile(stepTimes, 0.5), percentile(stepTimes, 0.9), percentile(stepTimes, 0.0),
        percentile(stepTimes, 1.0), passes, stepTimes.size());
    std::printf("  per step:");
    for (const double step : stepTimes)
        std::printf(" %.3f", step);
    std::printf(" s; from the call to the end of step 1 %.3f s\n",
                timeline->steps.empty() ? 0.0 : seconds(timeline->steps.front() - generateStart));
    std::printf("  minor page faults per step:");
    for (const double faults : stepFaultCounts)
        std::printf(" %.0f", faults);
    std::printf("\n");
    // CPU time over wall time gives the cores kept busy: 48 CPU seconds in a step of 3 s means 16.
    // The two medians are taken separately and may come from different steps; the small floor
    // avoids a division by zero.
    std::printf(
        "  CPU seconds per step (every thread, idle spinning included): median %.2f, i.e. %.1f cores busy\n",
        percentile(stepCpuTimes, 0.5),
        percentile(stepCpuTimes, 0.5) / std::max(1e-9, percentile(stepTimes, 0.5)));
    // The count is the average over the steps, set against the median step time. Batch, size and
    // tokens are those of the last pass observed.
    std::printf(
        "  UNet: %.1f GFLOP per step (batch %lld at %lldx%lld latents, %lld tokens), at the median step "
        "%s\n",
        timeline->unetFlops / double(std::max<std::size_t>(1, stepTimes.size())) / 1e9,
        (long long)timeline->unetBatch, (long long)timeline->unetWidth, (long long)timeline->unetHeight,
        (long long)timeline->unetTokens,
        throughput(timeline->unetFlops / double(std::max<std::size_t>(1, stepTimes.size())),
                   percentile(stepTimes, 0.5), unetPrecision)
            .c_str());
    std::printf("  decode                         %8.3f s\n", timeline->decodeSeconds);
    std::printf(
        "  decode: %.1f GFLOP, %s\n", timeline->decodeFlops / 1e9,
        throughput(timeline->decodeFlops, timeline->decodeSeconds, bench::Precision::float32).c_str());
    std::printf("  after the last step: release, decode, PNG encoding %8.3f s\n",
                seconds(generateEnd - lastStep));
    // Adds up the two timed intervals, so what happens between prepare and generate, such as
    // printing, is not included.
    std::printf(
        "time to first step (prepare + first step) %8.3f s\n",
        seconds(prepareEnd - prepareStart) +
            seconds((timeline->steps.empty() ? generateEnd : timeline->steps.front()) - generateStart));
    std::printf("total (prepare + generate)     %8.3f s\n",
                seconds(prepareEnd - prepareStart) + seconds(generateEnd - generateStart));
    std::printf("\nmemory\n");
    std::printf("  array peak until the last step %6.2f GiB\n", double(timeline->denoisePeak) / GiB);
    std::printf("  array active when decoding starts %6.2f GiB, peak while decoding %6.2f GiB\n",
                double(timeline->decodeResident) / GiB, double(timeline->decodePeak) / GiB);
    std::printf("  largest cache after a step     %6.3f GiB (limit %.3f GiB)%s\n",
                double(timeline->largestCache) / GiB, double(tensor::cacheLimit()) / GiB,
                timeline->largestCache > tensor::cacheLimit() ? "  OVER THE LIMIT" : "");
    // The timed decoder restarted the peak, so this line shows the peak since decoding began and
    // not that of the whole generation.
    printMemory("after generate:");

    printLoad("after the run");

    QFile file(a.out);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(png.value()) != png.value().size()) {
        std::fprintf(stderr, "cannot write %s\n", a.out.toStdString().c_str());
        return 1;
    }
    std::printf("wrote %s (%lld bytes)\n", a.out.toStdString().c_str(), (long long)png.value().size());

    // ---- cancellation latency
    if (a.cancel) {
        // The median of the finished run predicts the middle of a step: with steps of 3 s,
        // unload() is called 1.5 s after step 1 ends.
        const double halfStep = percentile(stepTimes, 0.5) / 2;
        // Called before the block below takes the lock, since reset locks it itself. The first
        // run's figures have been printed by now.
        timeline->reset();
        std::promise<Clock::time_point> unloadedAt;
        std::atomic<bool> fired{false};
        std::thread canceller;
        {
            std::lock_guard guard(timeline->lock);
            // The hook refers to locals of this block and stays in the timeline afterwards, so
            // another generation after the block would first have to replace it.
            timeline->onStep = [&](std::int64_t step) {
                // The step is compared first, so only step 1 can set the flag. The flag keeps a
                // second thread from being assigned over a joinable one, which would end the
                // process.
                if (step != 1 || fired.exchange(true))
                    return;
                // The wait needs its own thread: sleeping in the callback would hold up the
                // callback's return instead of letting the next step run.
                canceller = std::thread([&, halfStep] {
                    std::this_thread::sleep_for(std::chrono::duration<double>(halfStep));
                    // Taken before the call, so the latency includes the time unload() itself
                    // needs.
                    unloadedAt.set_value(Clock::now());
                    engine.unload();
                });
            };
        }
        std::printf("\ncancellation: unload() half a step after step 1 of a %lld-step run\n",
                    (long long)std::max<std::int64_t>(a.steps, 4));
        // At least four steps, so that there is still work to interrupt after step 1 even with
        // --steps 1.
        request.steps = std::max<std::int64_t>(a.steps, 4);
        auto cancelled = engine.generate(request, recordStep);
        const auto endedAt = Clock::now();
        // Joined after the end time is taken, so waiting for unload() to return does not add to
        // the latency. A thread that is still joinable when destroyed would terminate the program.
        if (canceller.joinable())
            canceller.join();
        // A picture means the run finished before the cancellation took hold. If the hook never
        // fired, the promise was never set and waiting on its future below would block for good.
        if (cancelled || !fired) {
            std::printf("  the run was not cancelled\n");
        } else {
            const double latency = seconds(endedAt - unloadedAt.get_future().get());
            std::printf("  ended with \"%s\" %.3f s after unload() (median step %.3f s)\n",
                        message(cancelled.error()).toStdString().c_str(), latency, 2 * halfStep);
        }
    }
    return 0;
}

} // namespace

// Exit status 0 is success, 1 a failure that run reported itself, and 2 an exception from parsing
// or set-up.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // setvbuf has to come before the first output on the stream, so it precedes parse, which may
    // print the help text.
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress shows as it happens, also into a file
    try {
        const Arguments arguments = parse(app.arguments());
        const int status = run(arguments);
        // Reached when run returns, also with status 1 or after --generate-only, but not after an
        // exception. The folder is removed with everything in it, whether or not this run wrote
        // it.
        if (arguments.deleteAfter) {
            std::filesystem::remove_all(arguments.repo.toStdString());
            std::printf("deleted %s\n", arguments.repo.toStdString().c_str());
        }
        return status;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "generation_bench: %s\n", error.what());
        return 2;
    }
}

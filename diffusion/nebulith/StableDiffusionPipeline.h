#pragma once

#include "diffusion/nebulith/Autoencoder.h"
#include "diffusion/nebulith/CLIPTextModel.h"
#include "diffusion/nebulith/CLIPTokenizer.h"
#include "diffusion/nebulith/Generators.h"
#include "diffusion/nebulith/ModelConfigurations.h"
#include "diffusion/nebulith/PipelineFailure.h"
#include "diffusion/nebulith/Sampler.h"
#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "diffusion/nebulith/TokenRows.h"
#include "diffusion/nebulith/UNet.h"
#include "diffusion/nebulith/WeightLoading.h"
#include "platform/Expected.h"
#include "tensor/Array.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm {
class HubClient;
}

namespace vm::nebulith {

// Limits of a run that the networks and the memory can stand; beyond them a request is refused
// before any work instead of failing half-way or exhausting memory.
inline constexpr std::int64_t maximumSteps = 10000;
inline constexpr std::int64_t maximumImageCount = 64;
inline constexpr std::int64_t maximumLatentEdge = 256; // 2048 pixels
inline constexpr std::int64_t smallestSourceEdge = 64;
inline constexpr std::int64_t largestSourceEdge = 2048;

// The components of a pipeline. Construction loads every one that is not handed in.
struct PipelineComponents {
    std::optional<DiffusionConfiguration> diffusionConfiguration;
    std::shared_ptr<UNetModel> unet;
    std::shared_ptr<CLIPTextModel> textEncoder;
    std::shared_ptr<Autoencoder> autoencoder;
    std::shared_ptr<SimpleEulerSampler> sampler;
    std::shared_ptr<CLIPTokenizer> tokenizer;
    // SDXL only.
    std::shared_ptr<CLIPTextModel> textEncoder2;
    std::shared_ptr<CLIPTokenizer> tokenizer2;
};

// One pass of the UNet as a pipeline makes it, for observers (tests count passes and rows).
struct UNetCall {
    tensor::Array latents;
    tensor::Array timesteps;
    tensor::Array conditioning;
    std::optional<TextTimeConditioning> textTime;
};
using UNetCallObserver = std::function<void(const UNetCall &)>;

// Guidance runs a second, negative prompt only for weights above 1 (1 itself adds nothing).
inline bool usesGuidance(float cfgWeight)
{
    return cfgWeight > 1.0f;
}

// The time ids of SDXL, one row [H, W, 0, 0, H, W] per conditioning row, as float32 (rows, 6):
// H and W are the image size in pixels, eight times the latent size; an empty latent size
// counts as 64 × 64 and a single entry as a square.
tensor::Array timeIds(const std::vector<std::int64_t> &latentSize, std::int64_t rows);

// The prompt's token ids and, when given, the negative prompt's as a second row, each cut to
// `maxLength` ids with its end token kept, padded at the end with id 0 to the longer row:
// int32 (rows, tokens).
tensor::Array tokenize(const CLIPTokenizer &tokenizer, std::string_view text,
                       const std::optional<std::string> &negativeText, std::size_t maxLength);

// The shared part of the Stable Diffusion pipelines: the networks, the sampler, the guidance
// step and the decoding. A pipeline never changes once built; each generation makes a fresh
// iterator that keeps the pipeline alive. One generation at a time: the process-wide random
// state is seeded at the start of every generation and drawn from by its steps.
class StableDiffusion : public virtual ImageGenerator, public std::enable_shared_from_this<StableDiffusion> {
public:
    ~StableDiffusion() override = default;
    StableDiffusion(const StableDiffusion &) = delete;
    StableDiffusion &operator=(const StableDiffusion &) = delete;

    tensor::Dtype dtype() const { return m_dtype; }
    // The type of the latents and timesteps a run samples: the weights' own, except that bfloat16
    // weights (native half-precision products) sample in float32, since 8 bits of mantissa would
    // move the timesteps (801 becomes 800) and blur the latents step after step.
    tensor::Dtype samplingDtype() const
    {
        return m_dtype == tensor::Dtype::BFloat16 ? tensor::Dtype::Float32 : m_dtype;
    }
    const DiffusionConfiguration &diffusionConfiguration() const { return m_diffusionConfiguration; }
    const std::shared_ptr<UNetModel> &unet() const { return m_unet; }
    const std::shared_ptr<CLIPTextModel> &textEncoder() const { return m_textEncoder; }
    const std::shared_ptr<Autoencoder> &autoencoder() const { return m_autoencoder; }
    const std::shared_ptr<SimpleEulerSampler> &sampler() const { return m_sampler; }
    const std::shared_ptr<CLIPTokenizer> &tokenizer() const { return m_tokenizer; }

    void ensureLoaded() override;
    // Holds only the autoencoder's decoding half.
    DetachedDecoder detachedDecoder() const override;
    tensor::Array decode(const tensor::Array &latents) const override;

    // The latents at tPrev from the latents at t: one UNet pass on a doubled batch with guidance
    // (prompt rows first), one on the plain batch without.
    virtual tensor::Array step(const tensor::Array &xt, const TimeStep &time,
                               const tensor::Array &conditioning, float cfgWeight,
                               const std::optional<TextTimeConditioning> &textTime) const;

    // Called with every UNet pass before it runs; for tests and diagnostics.
    void setUNetObserver(UNetCallObserver observer);

protected:
    StableDiffusion(tensor::Dtype dtype, PipelineComponents components);

    // The UNet on these inputs, with the observer told first.
    tensor::Array callUNet(const tensor::Array &latents, const tensor::Array &timesteps,
                           const tensor::Array &conditioning,
                           const std::optional<TextTimeConditioning> &textTime) const;
    // `t` as one time per latent row.
    static tensor::Array timeInput(const tensor::Array &t, std::int64_t rows);

    // What every text-to-image start does before conditioning: checks the parameters and that the
    // UNet can halve their latents, then seeds the random state.
    Status<PipelineError> startTextToImage(const EvaluateParameters &parameters) const;
    // Draws the prior for the parameters' size and builds the schedule.
    std::unique_ptr<DenoiseIterator> textToImageIterator(const EvaluateParameters &parameters,
                                                         tensor::Array conditioning,
                                                         std::optional<TextTimeConditioning> textTime);
    // The latent shape (imageCount, h, w, latent channels) of the parameters.
    tensor::Shape latentShape(const EvaluateParameters &parameters) const;

    tensor::Dtype m_dtype;
    DiffusionConfiguration m_diffusionConfiguration;
    std::shared_ptr<UNetModel> m_unet;
    std::shared_ptr<CLIPTextModel> m_textEncoder;
    std::shared_ptr<Autoencoder> m_autoencoder;
    std::shared_ptr<SimpleEulerSampler> m_sampler;
    std::shared_ptr<CLIPTokenizer> m_tokenizer;

private:
    mutable std::mutex m_observerMutex;
    UNetCallObserver m_observer;
};

// Stable Diffusion 1.x and 2.x: one text encoder, plain Euler sampling, text to image only.
class StableDiffusionBase final : public StableDiffusion, public TextToImageGenerator {
public:
    // Builds from the repository's files, in this order: scheduler, UNet (`dtype`), text encoder
    // (`dtype`), autoencoder (float32), sampler, tokenizer. The first failure ends the load.
    static Expected<std::shared_ptr<StableDiffusionBase>, WeightLoadingError>
    load(const RepositoryFiles &files, tensor::Dtype dtype, PipelineComponents given = {});
    static Expected<std::shared_ptr<StableDiffusionBase>, WeightLoadingError>
    load(const HubClient &hub, const StableDiffusionConfiguration &configuration, tensor::Dtype dtype);

    // The text encoder's last hidden state for the prompt (and the negative prompt when
    // cfgWeight > 1), every row repeated imageCount times: (rows, tokens, features).
    Expected<tensor::Array, PipelineError> conditionText(const std::string &text, std::int64_t imageCount,
                                                         float cfgWeight,
                                                         const std::string &negativeText) const;

    Expected<std::unique_ptr<DenoiseIterator>, PipelineError>
    generateLatents(const EvaluateParameters &parameters) override;

private:
    struct Key {
        explicit Key() = default;
    };

public:
    // Only load() builds pipelines, always owned by a shared pointer that iterators can share.
    StableDiffusionBase(Key, tensor::Dtype dtype, PipelineComponents components)
        : StableDiffusion(dtype, std::move(components))
    {
    }
};

// The checks every generation makes before it starts (steps, image count, latent size).
Status<PipelineError> checkParameters(const EvaluateParameters &parameters);

namespace detail {

// The iterator of both pipelines: one step per next(), until the schedule is used up.
class PipelineIterator final : public DenoiseIterator {
public:
    PipelineIterator(std::shared_ptr<const StableDiffusion> pipeline, tensor::Array xt,
                     tensor::Array conditioning, float cfgWeight,
                     std::optional<TextTimeConditioning> textTime, std::vector<TimeStep> steps);

    std::optional<tensor::Array> next() override;
    std::int64_t stepCount() const override { return static_cast<std::int64_t>(m_steps.size()); }
    std::int64_t position() const { return m_index; }
    const std::vector<TimeStep> &steps() const { return m_steps; }
    const tensor::Array &conditioning() const { return m_conditioning; }
    const std::optional<TextTimeConditioning> &textTime() const { return m_textTime; }
    const tensor::Array &latents() const { return m_xt; }

private:
    std::shared_ptr<const StableDiffusion> m_pipeline;
    tensor::Array m_xt;
    tensor::Array m_conditioning;
    float m_cfgWeight;
    std::optional<TextTimeConditioning> m_textTime;
    std::size_t m_index = 0;
    std::vector<TimeStep> m_steps;
};

// Runs `body`, turning every exception (the array layer's refusals, the tokenizer's failures,
// an exhausted allocator) into the pipeline's error with a sentence for the user.
template <class F> auto guarded(F &&body) -> decltype(body())
{
    return catchingPipelineFailures(PipelineStage::running, "the pipeline", std::forward<F>(body));
}

PipelineError textEncoderFailure(const TextEncoderError &error);

// Refuses latents of (height, width) that the UNet cannot halve at each of its downsamples.
Status<PipelineError> checkLatentsFit(const UNetModel &unet, std::int64_t height, std::int64_t width);

// The latent height and width of a latent size: empty counts as 64 × 64, one entry as a square.
std::pair<std::int64_t, std::int64_t> latentSides(const std::vector<std::int64_t> &latentSize);

// Token rows of the prompt and, when given, the negative prompt, cut and padded as tokenize().
TokenRows tokenRows(const CLIPTokenizer &tokenizer, std::string_view text,
                    const std::optional<std::string> &negativeText, std::size_t maxLength);
tensor::Array tokenArray(const TokenRows &rows);
// The longest token row the encoder's position table holds.
std::size_t tokenLimit(const CLIPTextModel &encoder);

// Loads a component into `slot` unless one was handed in.
template <class T, class Load> Status<WeightLoadingError> fill(T &slot, Load load)
{
    if (slot)
        return Ok{};
    auto loaded = load();
    if (!loaded)
        return unexpected(loaded.error());
    slot = std::move(loaded).value();
    return Ok{};
}

// Fills the UNet, the first text encoder, the autoencoder (always float32) and the first
// tokenizer, in that order, stopping at the first failure.
Status<WeightLoadingError> fillSharedModels(PipelineComponents &c, const RepositoryFiles &files,
                                            tensor::Dtype dtype);

} // namespace detail

} // namespace vm::nebulith

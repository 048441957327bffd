/*
 * Turns a prompt into a run of denoising steps, and latents into images. A request is checked, the
 * process-wide random state is seeded, the text is encoded and the prior is drawn; an iterator
 * then takes over and performs one denoising step per next(). Seeding has to precede the prior, or
 * a seed would not fix the starting latents. Decoding is a separate call on whatever latents the
 * caller holds. The checks, the loading of shared components and the iterator also serve the SDXL
 * pipeline, which overrides step().
 */
#include "diffusion/nebulith/StableDiffusionPipeline.h"
#include <QCoreApplication>

#include "diffusion/nebulith/TokenRows.h"
#include "tensor/Ops.h"
#include "tensor/Random.h"

#include <algorithm>
#include <utility>

namespace vm::nebulith {

using tensor::Array;
using tensor::Dtype;

namespace {

// Latents to images: clip(x / 2 + 0.5, 0, 1), with a NaN (a diverged run) shown as black so
// that no value ever leaves 0…1.
Array toUnitRange(const Array &x)
{
    const Array scaled = tensor::clip(x / 2.0 + 0.5, Array(0.0), Array(1.0));
    // NaN is the one value that differs from itself, so the mask is false exactly where the
    // clipped result must be replaced by 0.
    return tensor::where(tensor::equal(scaled, scaled), scaled, Array(0.0));
}

} // namespace

// {96} gives 96 × 96, and {64, 96} gives height 64 and width 96. Entries after the second are
// ignored here; checkParameters() is what refuses them.
std::pair<std::int64_t, std::int64_t> detail::latentSides(const std::vector<std::int64_t> &latentSize)
{
    const std::int64_t h = latentSize.empty() ? 64 : latentSize[0];
    const std::int64_t w = latentSize.size() >= 2 ? latentSize[1] : h;
    // timeIds() can be called without checkParameters() having run, so a side of 0 or less is
    // raised to 1 to keep derived sizes positive.
    return {std::max<std::int64_t>(h, 1), std::max<std::int64_t>(w, 1)};
}

Array timeIds(const std::vector<std::int64_t> &latentSize, std::int64_t rows)
{
    const auto [h, w] = detail::latentSides(latentSize);
    const float height = static_cast<float>(8 * h);
    const float width = static_cast<float>(8 * w);
    const Array row = Array::fromVector(std::vector<float>{height, width, 0.0f, 0.0f, height, width}, {1, 6});
    return tensor::repeat(row, rows, 0);
}

TokenRows detail::tokenRows(const CLIPTokenizer &tokenizer, std::string_view text,
                            const std::optional<std::string> &negativeText, std::size_t maxLength)
{
    // The prompt is row 0 and the negative prompt row 1; step() relies on this order when it takes
    // the first half of the UNet's output as the prompt's.
    std::vector<std::vector<std::int32_t>> rows{tokenizer.tokenize(text, maxLength)};
    if (negativeText)
        rows.push_back(tokenizer.tokenize(*negativeText, maxLength));
    return padTokenRows(rows);
}

Array detail::tokenArray(const TokenRows &rows)
{
    return Array::fromVector(rows.ids, {rows.rows, rows.length});
}

std::size_t detail::tokenLimit(const CLIPTextModel &encoder)
{
    return static_cast<std::size_t>(encoder.configuration().maxLength);
}

Array tokenize(const CLIPTokenizer &tokenizer, std::string_view text,
               const std::optional<std::string> &negativeText, std::size_t maxLength)
{
    return detail::tokenArray(detail::tokenRows(tokenizer, text, negativeText, maxLength));
}

Status<PipelineError> checkParameters(const EvaluateParameters &parameters)
{
    if (parameters.steps < 1 || parameters.steps > maximumSteps)
        return unexpected(
            PipelineError{QCoreApplication::translate("vm::StableDiffusionPipeline",
                                                      "The number of steps must be from 1 to %1.")
                              .arg(maximumSteps)});
    if (parameters.imageCount < 1 || parameters.imageCount > maximumImageCount)
        return unexpected(
            PipelineError{QCoreApplication::translate("vm::StableDiffusionPipeline",
                                                      "The number of images must be from 1 to %1.")
                              .arg(maximumImageCount)});
    // all_of is true for an empty list, so a request without a latent size passes and gets its
    // default from latentSides().
    const bool sidesFit =
        std::all_of(parameters.latentSize.begin(), parameters.latentSize.end(),
                    [](std::int64_t side) { return side >= 1 && side <= maximumLatentEdge; });
    if (parameters.latentSize.size() > 2 || !sidesFit)
        return unexpected(PipelineError{
            QCoreApplication::translate("vm::StableDiffusionPipeline",
                                        "The latent size must be one or two numbers from 1 to %1.")
                .arg(maximumLatentEdge)});
    return Ok{};
}

// ---- StableDiffusion --------------------------------------------------------------------------

StableDiffusion::StableDiffusion(Dtype dtype, PipelineComponents components)
    : m_dtype(dtype),
      m_diffusionConfiguration(components.diffusionConfiguration.value_or(DiffusionConfiguration{})),
      m_unet(std::move(components.unet)), m_textEncoder(std::move(components.textEncoder)),
      m_autoencoder(std::move(components.autoencoder)), m_sampler(std::move(components.sampler)),
      m_tokenizer(std::move(components.tokenizer))
{
}

void StableDiffusion::ensureLoaded()
{
    makeResident(*m_unet);
    makeResident(*m_textEncoder);
    makeResident(*m_autoencoder);
}

DetachedDecoder StableDiffusion::detachedDecoder() const
{
    // The closure captures the decoder's shared pointer and not `this`, so a caller can go on
    // decoding after the pipeline itself has been released.
    std::shared_ptr<const AutoencoderDecoder> decoder = m_autoencoder->decoderOnly();
    return [decoder](const Array &latents) {
        return toUnitRange(decoder->decode(latents.astype(Dtype::Float32)));
    };
}

Array StableDiffusion::decode(const Array &latents) const
{
    // Latents can arrive in half precision, since samplingDtype() follows the weights, while
    // fillSharedModels() loads the autoencoder in float32; the cast brings the two together.
    return toUnitRange(m_autoencoder->decode(latents.astype(Dtype::Float32)));
}

void StableDiffusion::setUNetObserver(UNetCallObserver observer)
{
    std::lock_guard lock(m_observerMutex);
    m_observer = std::move(observer);
}

Array StableDiffusion::callUNet(const Array &latents, const Array &timesteps, const Array &conditioning,
                                const std::optional<TextTimeConditioning> &textTime) const
{
    UNetCallObserver observer;
    {
        // The observer is copied under the lock and called after its release, so it may itself
        // call setUNetObserver() without deadlocking. One replaced in between still receives this
        // call.
        std::lock_guard lock(m_observerMutex);
        observer = m_observer;
    }
    if (observer)
        observer(UNetCall{latents, timesteps, conditioning, textTime});
    return (*m_unet)(latents, timesteps, conditioning, Array(), Array(), textTime);
}

Array StableDiffusion::timeInput(const Array &t, std::int64_t rows)
{
    return tensor::broadcastTo(tensor::reshape(t, {1}), {rows});
}

// For n images, `conditioning` must have 2n rows with guidance and n without, so `cfgWeight` has
// to agree with the weight the conditioning was made for. The sampler sees n rows either way.
Array StableDiffusion::step(const Array &xt, const TimeStep &time, const Array &conditioning, float cfgWeight,
                            const std::optional<TextTimeConditioning> &textTime) const
{
    const bool guided = usesGuidance(cfgWeight);
    // With guidance the prompt and negative rows share one pass: [x₁ … xₙ, x₁ … xₙ].
    const Array input = guided ? tensor::concatenate({xt, xt}, 0) : xt;
    Array eps = callUNet(input, timeInput(time.t, input.dim(0)), conditioning, textTime);
    if (guided) {
        const auto halves = tensor::split(eps, 2, 0);
        const Array &epsText = halves[0];
        const Array &epsNegative = halves[1];
        // With 0.6 for the prompt, 0.2 for the negative and a weight of 7.5, this gives 0.2 + 7.5
        // × 0.4 = 3.2. A weight of 1 would just return the prompt's prediction.
        eps = epsNegative + Array(cfgWeight) * (epsText - epsNegative);
    }
    return m_sampler->step(eps, xt, time.t, time.tPrev);
}

tensor::Shape StableDiffusion::latentShape(const EvaluateParameters &parameters) const
{
    const auto [h, w] = detail::latentSides(parameters.latentSize);
    return {parameters.imageCount, h, w, m_autoencoder->latentChannels};
}

// Seeding comes last, so a refused request leaves the random state as it was. This has to run
// before textToImageIterator(), which draws the prior from that state.
Status<PipelineError> StableDiffusion::startTextToImage(const EvaluateParameters &parameters) const
{
    if (auto checked = checkParameters(parameters); !checked)
        return checked;
    const auto [h, w] = detail::latentSides(parameters.latentSize);
    if (auto fits = detail::checkLatentsFit(*m_unet, h, w); !fits)
        return fits;
    tensor::random::seed(parameters.seed);
    return Ok{};
}

std::unique_ptr<DenoiseIterator>
StableDiffusion::textToImageIterator(const EvaluateParameters &parameters, Array conditioning,
                                     std::optional<TextTimeConditioning> textTime)
{
    const Array xT = m_sampler->samplePrior(latentShape(parameters), samplingDtype());
    // Without a start time the sampler chooses where the schedule begins; image to image passes
    // one instead. The cast to int loses nothing because checkParameters() caps the steps at
    // 10000.
    auto steps = m_sampler->timeSteps(static_cast<int>(parameters.steps), std::nullopt, samplingDtype());
    return std::make_unique<detail::PipelineIterator>(shared_from_this(), xT, std::move(conditioning),
                                                      parameters.cfgWeight, std::move(textTime),
                                                      std::move(steps));
}

namespace detail {

// The UNet must halve the latents exactly at each of its downsamples.
Status<PipelineError> checkLatentsFit(const UNetModel &unet, std::int64_t height, std::int64_t width)
{
    const std::size_t levels = unet.configuration().blockOutChannels.size();
    // Four levels mean three halvings and a multiple of 2³ = 8: a side of 64 passes, while 60
    // leaves 4 and is refused, with 64 pixels named in the message. With no levels the multiple is
    // 1.
    const std::int64_t multiple = std::int64_t{1} << (levels > 0 ? levels - 1 : 0);
    if (height % multiple != 0 || width % multiple != 0)
        return unexpected(PipelineError{
            QCoreApplication::translate("vm::StableDiffusionPipeline",
                                        "The image’s width and height must be multiples of %1 pixels.")
                .arg(8 * multiple)});
    return Ok{};
}

// After a failure the slots filled so far stay filled in `c` and the later loaders are skipped. A
// slot that was handed in never runs its loader.
Status<WeightLoadingError> fillSharedModels(PipelineComponents &c, const RepositoryFiles &files, Dtype dtype)
{
    Status<WeightLoadingError> status = fill(c.unet, [&] { return loadUNet(files, dtype); });
    if (status)
        status = fill(c.textEncoder, [&] {
            return loadTextEncoder(files, FileKey::textEncoderConfig, FileKey::textEncoderWeights, dtype);
        });
    // The autoencoder always works in float32, whatever the rest uses.
    if (status)
        status = fill(c.autoencoder, [&] { return loadAutoencoder(files, Dtype::Float32); });
    if (status)
        status = fill(c.tokenizer, [&] {
            return loadTokenizer(files, FileKey::tokenizerVocabulary, FileKey::tokenizerMerges);
        });
    return status;
}

PipelineError textEncoderFailure(const TextEncoderError &error)
{
    return PipelineError{error.message()};
}

PipelineIterator::PipelineIterator(std::shared_ptr<const StableDiffusion> pipeline, Array xt,
                                   Array conditioning, float cfgWeight,
                                   std::optional<TextTimeConditioning> textTime, std::vector<TimeStep> steps)
    : m_pipeline(std::move(pipeline)), m_xt(std::move(xt)), m_conditioning(std::move(conditioning)),
      m_cfgWeight(cfgWeight), m_textTime(std::move(textTime)), m_steps(std::move(steps))
{
}

// Each result is kept in m_xt as the input of the next step, and the virtual step() lets one
// iterator drive both pipelines. An empty schedule ends on the first call without touching the
// latents, which image to image uses when there is nothing to run.
std::optional<Array> PipelineIterator::next()
{
    if (m_index >= m_steps.size())
        return std::nullopt;
    const TimeStep &time = m_steps[m_index++];
    m_xt = m_pipeline->step(m_xt, time, m_conditioning, m_cfgWeight, m_textTime);
    return m_xt;
}

} // namespace detail

// ---- StableDiffusionBase ----------------------------------------------------------------------

Expected<std::shared_ptr<StableDiffusionBase>, WeightLoadingError>
StableDiffusionBase::load(const RepositoryFiles &files, Dtype dtype, PipelineComponents given)
{
    PipelineComponents c = std::move(given);
    Status<WeightLoadingError> status =
        detail::fill(c.diffusionConfiguration, [&] { return loadDiffusionConfiguration(files); });
    // The sampler is built from the configuration, so that must be loaded first; testing `status`
    // keeps an empty optional from being dereferenced. A sampler handed in is kept.
    if (status && !c.sampler)
        c.sampler = std::make_shared<SimpleEulerSampler>(*c.diffusionConfiguration);
    if (status)
        status = detail::fillSharedModels(c, files, dtype);
    if (!status)
        return unexpected(status.error());
    return std::make_shared<StableDiffusionBase>(Key{}, dtype, std::move(c));
}

Expected<std::shared_ptr<StableDiffusionBase>, WeightLoadingError>
StableDiffusionBase::load(const HubClient &hub, const StableDiffusionConfiguration &configuration,
                          Dtype dtype)
{
    const auto files = RepositoryFiles::locate(hub, configuration);
    if (!files)
        return unexpected(files.error());
    return load(*files, dtype);
}

Expected<Array, PipelineError> StableDiffusionBase::conditionText(const std::string &text,
                                                                  std::int64_t imageCount, float cfgWeight,
                                                                  const std::string &negativeText) const
{
    // Whether a second row exists depends on the weight, not on the negative text: an empty
    // negative prompt still gets its row, because step() will double the batch.
    const std::optional<std::string> negative =
        usesGuidance(cfgWeight) ? std::optional<std::string>(negativeText) : std::nullopt;
    const Array tokens = tokenize(*m_tokenizer, text, negative, detail::tokenLimit(*m_textEncoder));
    auto output = (*m_textEncoder)(tokens);
    if (!output)
        return unexpected(detail::textEncoderFailure(output.error()));
    Array conditioning = output->lastHiddenState;
    // Two images turn [prompt, negative] into [prompt, prompt, negative, negative], so cutting the
    // batch in half still separates the two prompts.
    if (imageCount > 1)
        conditioning = tensor::repeat(conditioning, imageCount, 0);
    return conditioning;
}

Expected<std::unique_ptr<DenoiseIterator>, PipelineError>
StableDiffusionBase::generateLatents(const EvaluateParameters &parameters)
{
    // The guard covers the set-up alone; the denoising steps run later, when next() is called on
    // the returned iterator.
    return detail::guarded([&]() -> Expected<std::unique_ptr<DenoiseIterator>, PipelineError> {
        if (auto started = startTextToImage(parameters); !started)
            return unexpected(started.error());
        auto conditioning = conditionText(parameters.prompt, parameters.imageCount, parameters.cfgWeight,
                                          parameters.negativePrompt);
        if (!conditioning)
            return unexpected(conditioning.error());
        return textToImageIterator(parameters, std::move(conditioning).value(), std::nullopt);
    });
}

} // namespace vm::nebulith

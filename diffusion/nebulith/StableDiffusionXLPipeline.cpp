/*
 * Generates latents with two text encoders, from a prompt alone or from a source picture as well.
 * The encoders' token states are joined into one conditioning array, and the second encoder's
 * pooled output travels beside it with matching rows of time ids; under guidance step() splits all
 * three alike. The text path reuses the base class's checks, prior and schedule. The picture path
 * encodes the image, adds noise for a time set by the strength and builds a schedule from there.
 * Both end in the same iterator, which calls back into step().
 */
#include "diffusion/nebulith/StableDiffusionXLPipeline.h"
#include <QCoreApplication>

#include "tensor/Ops.h"
#include "tensor/Random.h"

#include <cmath>
#include <utility>

namespace vm::nebulith {

using tensor::Array;
using tensor::Dtype;

Status<PipelineError> checkImageToImage(const Array &image, const EvaluateParameters &parameters,
                                        float strength, std::int64_t channels)
{
    // A NaN would slip through both range comparisons, since each is false for it, so isfinite()
    // has to catch it.
    if (!std::isfinite(strength) || strength < 0.0f || strength > 1.0f)
        return unexpected(PipelineError{QCoreApplication::translate(
            "vm::StableDiffusionXLPipeline", "The strength must be a number from 0 to 1.")});
    if (auto checked = checkParameters(parameters); !checked)
        return checked;
    auto sideFits = [](std::int64_t side) {
        return side >= smallestSourceEdge && side <= largestSourceEdge && side % 64 == 0;
    };
    // The order matters: the array must be valid and have three axes before its sides are read.
    // The axes are height, width, channels; a side of 1024 fits, while 1000 leaves 40 when divided
    // by 64.
    if (!image.valid() || image.ndim() != 3 || !sideFits(image.dim(0)) || !sideFits(image.dim(1)) ||
        image.dim(2) != channels)
        return unexpected(PipelineError{
            QCoreApplication::translate(
                "vm::StableDiffusionXLPipeline",
                "The source picture must have %1 colour channels and sides that are multiples of 64 "
                "from %2 to %3 pixels.")
                .arg(channels)
                .arg(smallestSourceEdge)
                .arg(largestSourceEdge)});
    return Ok{};
}

// The base class gets a copy of the components, not a move, because the second encoder and
// tokenizer are still taken from them afterwards; a move would leave those two pointers null.
StableDiffusionXL::StableDiffusionXL(Key, Dtype dtype, PipelineComponents components)
    : StableDiffusion(dtype, components), m_textEncoder2(std::move(components.textEncoder2)),
      m_tokenizer2(std::move(components.tokenizer2))
{
}

Expected<std::shared_ptr<StableDiffusionXL>, WeightLoadingError>
StableDiffusionXL::load(const RepositoryFiles &files, Dtype dtype, PipelineComponents given)
{
    PipelineComponents c = std::move(given);
    Status<WeightLoadingError> status =
        detail::fill(c.diffusionConfiguration, [&] { return loadDiffusionConfiguration(files); });
    if (status && !c.sampler)
        c.sampler = std::make_shared<SimpleEulerAncestralSampler>(*c.diffusionConfiguration);
    // The SDXL-only parts load ahead of the shared models, so a repository lacking them fails
    // before the UNet is loaded.
    if (status)
        status = detail::fill(c.textEncoder2, [&] {
            return loadTextEncoder(files, FileKey::textEncoderConfig2, FileKey::textEncoderWeights2, dtype);
        });
    if (status)
        status = detail::fill(c.tokenizer2, [&] {
            return loadTokenizer(files, FileKey::tokenizerVocabulary2, FileKey::tokenizerMerges2);
        });
    if (status)
        status = detail::fillSharedModels(c, files, dtype);
    if (!status)
        return unexpected(status.error());
    return std::make_shared<StableDiffusionXL>(Key{}, dtype, std::move(c));
}

Expected<std::shared_ptr<StableDiffusionXL>, WeightLoadingError>
StableDiffusionXL::load(const HubClient &hub, const StableDiffusionConfiguration &configuration, Dtype dtype)
{
    const auto files = RepositoryFiles::locate(hub, configuration);
    if (!files)
        return unexpected(files.error());
    return load(*files, dtype);
}

void StableDiffusionXL::ensureLoaded()
{
    StableDiffusion::ensureLoaded();
    makeResident(*m_textEncoder2);
}

// Guidance takes two UNet passes of n rows here, where the base class makes one of 2n, so `times`
// is sized by xt and an observer sees two calls per step. Conditioning, pooled text and time ids
// must all hold their prompt rows in the first half, or one prompt would run with the other's
// data.
Array StableDiffusionXL::step(const Array &xt, const TimeStep &time, const Array &conditioning,
                              float cfgWeight, const std::optional<TextTimeConditioning> &textTime) const
{
    const Array times = timeInput(time.t, xt.dim(0));
    Array eps;
    if (usesGuidance(cfgWeight)) {
        const auto halves = tensor::split(conditioning, 2, 0);
        std::optional<TextTimeConditioning> promptTextTime;
        std::optional<TextTimeConditioning> negativeTextTime;
        if (textTime) {
            const auto pooled = tensor::split(textTime->textEmbedding, 2, 0);
            const auto ids = tensor::split(textTime->timeIds, 2, 0);
            promptTextTime = TextTimeConditioning{pooled[0], ids[0]};
            negativeTextTime = TextTimeConditioning{pooled[1], ids[1]};
        }
        // Each pass is complete (evaluation is eager) before the next begins.
        const Array epsText = callUNet(xt, times, halves[0], promptTextTime);
        const Array epsNegative = callUNet(xt, times, halves[1], negativeTextTime);
        eps = epsNegative + Array(cfgWeight) * (epsText - epsNegative);
    } else {
        eps = callUNet(xt, times, conditioning, textTime);
    }
    return m_sampler->step(eps, xt, time.t, time.tPrev);
}

Expected<SDXLTextConditioning, PipelineError>
StableDiffusionXL::conditionText(const std::string &text, std::int64_t imageCount, float cfgWeight,
                                 const std::string &negativeText) const
{
    const std::optional<std::string> negative =
        usesGuidance(cfgWeight) ? std::optional<std::string>(negativeText) : std::nullopt;
    // Each tokenizer's rows are cut to its own encoder's limit and padded to their own longest
    // row, so the two lengths can differ; hence the check before anything is encoded.
    const TokenRows rows1 =
        detail::tokenRows(*m_tokenizer, text, negative, detail::tokenLimit(*m_textEncoder));
    const TokenRows rows2 =
        detail::tokenRows(*m_tokenizer2, text, negative, detail::tokenLimit(*m_textEncoder2));
    // The two encoders' outputs are joined token by token.
    if (auto joinable = checkJoinable(rows1, rows2); !joinable)
        return unexpected(PipelineError{joinable.error().message()});

    auto output1 = (*m_textEncoder)(detail::tokenArray(rows1));
    if (!output1)
        return unexpected(detail::textEncoderFailure(output1.error()));
    auto output2 = (*m_textEncoder2)(detail::tokenArray(rows2));
    if (!output2)
        return unexpected(detail::textEncoderFailure(output2.error()));
    const auto &states1 = output1->hiddenStates;
    const auto &states2 = output2->hiddenStates;
    // The index size() - 2 used below is unsigned and would wrap around with fewer than two
    // states.
    if (states1.size() < 2 || states2.size() < 2)
        return unexpected(PipelineError{QCoreApplication::translate(
            "vm::StableDiffusionXLPipeline",
            "The text encoders of an SDXL model need at least two layers each.")});

    // The second-to-last states are joined along the feature axis: with 13 states index 11 is
    // taken, and widths of 768 and 1280 would give 2048. The pooled vector comes from the second
    // encoder alone.
    SDXLTextConditioning result{
        tensor::concatenate({states1[states1.size() - 2], states2[states2.size() - 2]}, -1), output2->pooled};
    if (imageCount >= 2) {
        result.conditioning = tensor::repeat(result.conditioning, imageCount, 0);
        result.pooled = tensor::repeat(result.pooled, imageCount, 0);
    }
    return result;
}

Expected<std::pair<Array, TextTimeConditioning>, PipelineError>
StableDiffusionXL::conditioningAndTextTime(const EvaluateParameters &parameters) const
{
    auto text = conditionText(parameters.prompt, parameters.imageCount, parameters.cfgWeight,
                              parameters.negativePrompt);
    if (!text)
        return unexpected(text.error());
    // The pooled rows already count the negative prompt and the images, so two guided images give
    // four rows, and the time ids follow that number.
    TextTimeConditioning textTime{text->pooled, timeIds(parameters.latentSize, text->pooled.dim(0))};
    return std::pair<Array, TextTimeConditioning>{std::move(text->conditioning), std::move(textTime)};
}

Expected<std::unique_ptr<DenoiseIterator>, PipelineError>
StableDiffusionXL::generateLatents(const EvaluateParameters &parameters)
{
    return detail::guarded([&]() -> Expected<std::unique_ptr<DenoiseIterator>, PipelineError> {
        if (auto started = startTextToImage(parameters); !started)
            return unexpected(started.error());
        auto conditioned = conditioningAndTextTime(parameters);
        if (!conditioned)
            return unexpected(conditioned.error());
        auto &[conditioning, textTime] = conditioned.value();
        return textToImageIterator(parameters, std::move(conditioning), std::move(textTime));
    });
}

Expected<std::unique_ptr<DenoiseIterator>, PipelineError>
StableDiffusionXL::generateLatents(const Array &image, const EvaluateParameters &parameters, float strength)
{
    return detail::guarded([&]() -> Expected<std::unique_ptr<DenoiseIterator>, PipelineError> {
        if (auto checked =
                checkImageToImage(image, parameters, strength, m_autoencoder->configuration().inputChannels);
            !checked)
            return unexpected(checked.error());
        // The autoencoder halves the picture between its levels: four levels give 1 << 3 = 8, so a
        // side of 1024 becomes 128 latents, the size the UNet check needs.
        const std::int64_t reduction = std::int64_t{1}
                                       << (m_autoencoder->configuration().blockOutChannels.size() - 1);
        if (auto fits = detail::checkLatentsFit(*m_unet, image.dim(0) / reduction, image.dim(1) / reduction);
            !fits)
            return unexpected(fits.error());

        tensor::random::seed(parameters.seed);
        const std::int64_t maxTime = m_sampler->maxTime();
        // Both products in float32, fractions dropped; strength ≤ 1 keeps them within range.
        const float scheduledSteps = strength * static_cast<float>(parameters.steps);
        // The strength scales the number of steps as well as the start time. At 0.5, 25 steps
        // become 12.5 and then 12; at 0.02, 30 steps become 0 and the iterator returned is empty.
        const auto stepCount = static_cast<std::int64_t>(scheduledSteps);
        const float startTime = strength * static_cast<float>(maxTime);
        // The schedule takes the whole number while addNoise() gets the float: a strength of 0.5
        // with a largest time of 999 gives 499 and 499.5.
        const auto start = static_cast<std::int64_t>(startTime);
        // Nothing to run: no step, or a schedule that would start at time 0.
        if (stepCount < 1 || start < 1)
            return std::unique_ptr<DenoiseIterator>(std::make_unique<detail::PipelineIterator>(
                shared_from_this(), Array(), Array(), parameters.cfgWeight, std::nullopt,
                std::vector<TimeStep>{}));

        // Text is encoded after the early return, so a request with nothing to run never reaches
        // the encoders.
        auto conditioned = conditioningAndTextTime(parameters);
        if (!conditioned)
            return unexpected(conditioned.error());
        auto &[conditioning, textTime] = conditioned.value();

        const Array batch = tensor::expandDims(image.astype(Dtype::Float32), 0);
        const Array x0 = m_autoencoder->encode(batch).first;
        tensor::Shape shape = x0.shape();
        // The picture is encoded once as a batch of one, and that row is broadcast to all images.
        // The noised batch must match the rows of the conditioning, which was repeated by the same
        // imageCount.
        shape[0] = parameters.imageCount;
        // The latents keep the autoencoder's float32.
        const Array xT =
            m_sampler->addNoise(tensor::broadcastTo(x0, shape), Array::scalar(startTime, Dtype::Float32));
        // Passing `start` begins the schedule at the time the latents were noised for, less its
        // fraction, instead of at the sampler's default.
        auto steps = m_sampler->timeSteps(static_cast<int>(stepCount), start, samplingDtype());
        return std::unique_ptr<DenoiseIterator>(std::make_unique<detail::PipelineIterator>(
            shared_from_this(), xT, std::move(conditioning), parameters.cfgWeight, std::move(textTime),
            std::move(steps)));
    });
}

} // namespace vm::nebulith

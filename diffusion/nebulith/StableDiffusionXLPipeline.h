#pragma once

#include "diffusion/nebulith/StableDiffusionPipeline.h"

namespace vm::nebulith {

// The conditioning of SDXL: both encoders' second-to-last layer outputs joined on the feature
// axis (first encoder first), and the second encoder's pooled output.
struct SDXLTextConditioning {
    tensor::Array conditioning; // (rows, tokens, features₁ + features₂)
    tensor::Array pooled;       // (rows, pooled features)
};

// The checks of an image-to-image request, made before any work: a finite strength from 0 to 1,
// the run's steps, image count and latent size, and a source picture (height, width, channels)
// with `channels` channels and sides that are multiples of 64 from 64 to 2048 pixels.
Status<PipelineError> checkImageToImage(const tensor::Array &image, const EvaluateParameters &parameters,
                                        float strength, std::int64_t channels);

// SDXL: two text encoders and tokenizers, text-time conditioning, ancestral Euler sampling;
// generates from text and from a source image.
class StableDiffusionXL final : public StableDiffusion,
                                public TextToImageGenerator,
                                public ImageToImageGenerator {
public:
    // Builds from the repository's files, in this order: scheduler, ancestral sampler, second
    // text encoder (`dtype`), second tokenizer, UNet (`dtype`), text encoder (`dtype`),
    // autoencoder (float32), tokenizer. The first failure ends the load.
    static Expected<std::shared_ptr<StableDiffusionXL>, WeightLoadingError>
    load(const RepositoryFiles &files, tensor::Dtype dtype, PipelineComponents given = {});
    static Expected<std::shared_ptr<StableDiffusionXL>, WeightLoadingError>
    load(const HubClient &hub, const StableDiffusionConfiguration &configuration, tensor::Dtype dtype);

    const std::shared_ptr<CLIPTextModel> &textEncoder2() const { return m_textEncoder2; }
    const std::shared_ptr<CLIPTokenizer> &tokenizer2() const { return m_tokenizer2; }

    void ensureLoaded() override;

    // With guidance: two UNet passes on the plain batch, prompt half then negative half, each
    // finished before the next starts, so the activations of a doubled batch never exist.
    tensor::Array step(const tensor::Array &xt, const TimeStep &time, const tensor::Array &conditioning,
                       float cfgWeight, const std::optional<TextTimeConditioning> &textTime) const override;

    // The negative prompt is used only when cfgWeight > 1; rows repeat imageCount times.
    Expected<SDXLTextConditioning, PipelineError> conditionText(const std::string &text,
                                                                std::int64_t imageCount, float cfgWeight,
                                                                const std::string &negativeText) const;

    Expected<std::unique_ptr<DenoiseIterator>, PipelineError>
    generateLatents(const EvaluateParameters &parameters) override;
    // Re-noises the encoded source to ⌊strength · maxTime⌋ and runs ⌊strength · steps⌋ steps
    // down to 0; with fewer than one step the sequence is empty and nothing is encoded.
    Expected<std::unique_ptr<DenoiseIterator>, PipelineError>
    generateLatents(const tensor::Array &image, const EvaluateParameters &parameters,
                    float strength) override;

private:
    struct Key {
        explicit Key() = default;
    };

    // The conditioning and the (pooled, time ids) pair of the parameters.
    Expected<std::pair<tensor::Array, TextTimeConditioning>, PipelineError>
    conditioningAndTextTime(const EvaluateParameters &parameters) const;

    std::shared_ptr<CLIPTextModel> m_textEncoder2;
    std::shared_ptr<CLIPTokenizer> m_tokenizer2;

public:
    // Only load() builds pipelines, always owned by a shared pointer that iterators can share.
    StableDiffusionXL(Key, tensor::Dtype dtype, PipelineComponents components);
};

} // namespace vm::nebulith

#pragma once

#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "platform/Expected.h"
#include "tensor/Array.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vm::nebulith {

// Why a pipeline could not be built from a repository folder, or refused or failed a run. The
// pipeline's own words: loaders turn their file, configuration and weight errors into one of
// these, and the array layer's exceptions become one at the engines' boundary.
struct PipelineError {
    QString description;

    QString message() const { return description; }
    bool operator==(const PipelineError &) const = default;
};

// Latents (batch, height ÷ 8, width ÷ 8, channels) to images (batch, height, width, channels)
// with values from 0 to 1. It holds only the autoencoder, so it outlives the rest of the model.
using DetachedDecoder = std::function<tensor::Array(const tensor::Array &latents)>;

// The lazy sequence of latents after each denoising step. Each next() runs one step; the
// caller checks for cancellation between steps. It keeps its pipeline alive while it exists.
// next() may throw tensor::Error when the arrays do not fit the networks.
class DenoiseIterator {
public:
    virtual ~DenoiseIterator() = default;

    // The latents after the next step, or nothing once every step has run.
    virtual std::optional<tensor::Array> next() = 0;
    // How many steps the whole run has (not how many remain).
    virtual std::int64_t stepCount() const = 0;
};

// What every loaded pipeline offers, whichever way it generates.
class ImageGenerator {
public:
    virtual ~ImageGenerator() = default;

    // Forces every network's weights into memory.
    virtual void ensureLoaded() = 0;
    virtual DetachedDecoder detachedDecoder() const = 0;
    // The same computation as the detached decoder, with the pipeline's own autoencoder.
    virtual tensor::Array decode(const tensor::Array &latents) const = 0;
};

// A pipeline that generates from text. Seeds the array layer's global random state with the
// parameters' seed before drawing anything.
class TextToImageGenerator : public virtual ImageGenerator {
public:
    virtual Expected<std::unique_ptr<DenoiseIterator>, PipelineError>
    generateLatents(const EvaluateParameters &parameters) = 0;
};

// A pipeline that re-noises a source image to `strength` (0…1) and denoises it again. `image`
// is (height, width, channels) with values in the autoencoder's range −1…1; the latents take
// their size from it. A strength × steps below 1 gives a sequence without steps.
class ImageToImageGenerator : public virtual ImageGenerator {
public:
    virtual Expected<std::unique_ptr<DenoiseIterator>, PipelineError>
    generateLatents(const tensor::Array &image, const EvaluateParameters &parameters, float strength) = 0;
};

} // namespace vm::nebulith

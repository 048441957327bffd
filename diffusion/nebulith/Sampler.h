#pragma once

#include "diffusion/nebulith/ModelConfigurations.h"
#include "tensor/Array.h"
#include "tensor/Random.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vm::nebulith {

// One step of a run: from time t to the earlier time tPrev.
struct TimeStep {
    tensor::Array t;
    tensor::Array tPrev;
};

// Plain Euler sampling over the noise schedule of a model repository. Latents handled
// here are noised latents divided by √(σ² + 1). Every random draw comes from the array
// layer's process-wide random state, which the pipeline seeds before it samples.
class SimpleEulerSampler {
public:
    // Throws std::invalid_argument for a schedule without training steps.
    explicit SimpleEulerSampler(const DiffusionConfiguration &configuration);
    virtual ~SimpleEulerSampler() = default;

    // Noise level of every integer training time 0…maxTime(); entry 0 is exactly 0.
    const tensor::Array &sigmas() const { return m_sigmas; }
    std::int64_t maxTime() const { return m_sigmas.size() - 1; }

    // Pure noise of `shape` scaled for the largest noise level, as `dtype`. Without a key
    // the noise comes from the process-wide random state.
    virtual tensor::Array samplePrior(const tensor::Shape &shape, tensor::Dtype dtype = tensor::Dtype::Float32,
                                      std::optional<tensor::random::Key> key = std::nullopt) const;
    // `x` with noise of level σ(t) added and rescaled; t holds one time, or one per batch row.
    // The result has the wider of x's type and float32.
    virtual tensor::Array addNoise(const tensor::Array &x, const tensor::Array &t,
                                   std::optional<tensor::random::Key> key = std::nullopt) const;
    // `steps` pairs from `start` (maxTime() when absent) down to 0. Throws std::out_of_range
    // unless 1 ≤ start ≤ maxTime() and 0 ≤ steps < INT_MAX.
    virtual std::vector<TimeStep> timeSteps(int steps, std::optional<std::int64_t> start = std::nullopt,
                                            tensor::Dtype dtype = tensor::Dtype::Float32) const;
    // The latents at tPrev from the latents `xt` at t and the noise predicted for them.
    virtual tensor::Array step(const tensor::Array &epsPred, const tensor::Array &xt, const tensor::Array &t,
                               const tensor::Array &tPrev) const;

    // σ at real-valued times, read between the table's entries (float32). Throws
    // std::out_of_range for a time that is not finite or lies outside 0…maxTime().
    tensor::Array interpolate(const tensor::Array &t) const;

protected:
    // σ(t) shaped to broadcast against latents of `ndim` axes, one level per batch row.
    tensor::Array sigmaFor(const tensor::Array &t, int ndim, tensor::Dtype dtype) const;

private:
    tensor::Array m_sigmas;
};

// Ancestral Euler sampling: every step injects fresh noise for part of the next level.
class SimpleEulerAncestralSampler : public SimpleEulerSampler {
public:
    using SimpleEulerSampler::SimpleEulerSampler;

    // Draws noise of the latents' shape on every call, even where it adds none.
    tensor::Array step(const tensor::Array &epsPred, const tensor::Array &xt, const tensor::Array &t,
                       const tensor::Array &tPrev) const override;
};

// The float32 noise levels of a schedule: a 0 followed by √((1 − ᾱ) / ᾱ) for every
// training step.
std::vector<float> sigmaTable(const DiffusionConfiguration &configuration);

} // namespace vm::nebulith

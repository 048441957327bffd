/*
 * Turns a beta schedule into a table of noise levels and moves latents along it, from noise
 * towards time 0. The constructor builds the table once, and later calls read levels from it,
 * mostly through interpolate and sigmaFor. A run starts from samplePrior or addNoise, then feeds
 * the pairs of timeSteps to step in order, passing each result on as the next xt. Latents stay in
 * the scaled form x / √(σ² + 1) between calls, so step undoes that scale, moves, and applies the
 * new one.
 */
#include "diffusion/nebulith/Sampler.h"

#include "tensor/Ops.h"
#include "tensor/Random.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vm::nebulith {

using tensor::Array;
using tensor::Dtype;

namespace {

// `count` evenly spaced float32 values from `first` to `last`, both ends exact.
std::vector<float> evenlySpaced(float first, float last, std::int64_t count)
{
    std::vector<float> values(static_cast<std::size_t>(count));
    // The general formula would divide by count - 1, which is zero here; timeSteps reaches this
    // case with steps 0.
    if (count == 1) {
        values[0] = first;
        return values;
    }
    const float denominator = static_cast<float>(count - 1);
    for (std::int64_t i = 0; i < count; ++i) {
        const float fraction = static_cast<float>(i) / denominator;
        values[static_cast<std::size_t>(i)] = (1.0f - fraction) * first + fraction * last;
    }
    return values;
}

Array standardNormal(const tensor::Shape &shape, const std::optional<tensor::random::Key> &key = std::nullopt)
{
    if (key)
        return tensor::random::normal(shape, Dtype::Float32, 0.0f, 1.0f, *key);
    return tensor::random::normal(shape, Dtype::Float32);
}

} // namespace

std::vector<float> sigmaTable(const DiffusionConfiguration &configuration)
{
    if (configuration.trainSteps < 1)
        throw std::invalid_argument("a noise schedule needs at least one training step");

    std::vector<float> betas;
    switch (configuration.betaSchedule) {
    case BetaSchedule::linear:
        betas = evenlySpaced(configuration.betaStart, configuration.betaEnd, configuration.trainSteps);
        break;
    case BetaSchedule::scaledLinear:
        // Evenly spaced in the square root, then squared.
        betas = evenlySpaced(std::sqrt(configuration.betaStart), std::sqrt(configuration.betaEnd),
                             configuration.trainSteps);
        for (float &beta : betas)
            beta = beta * beta;
        break;
    }

    std::vector<float> sigmas;
    sigmas.reserve(betas.size() + 1);
    // Shifts the table by one so that index and training time agree: time 0 is noise-free and time
    // 1 follows the first beta.
    sigmas.push_back(0.0f);
    float cumulative = 1.0f;
    for (std::size_t i = 0; i < betas.size(); ++i) {
        const float alpha = 1.0f - betas[i];
        cumulative = i == 0 ? alpha : cumulative * alpha;
        // Betas 0.5 and 0.5 leave cumulative at 0.5, then 0.25, giving levels 1 and √3 ≈ 1.732.
        sigmas.push_back(std::sqrt((1.0f - cumulative) / cumulative));
    }
    return sigmas;
}

SimpleEulerSampler::SimpleEulerSampler(const DiffusionConfiguration &configuration)
{
    const std::vector<float> table = sigmaTable(configuration);
    m_sigmas = Array::fromVector(table, {static_cast<std::int64_t>(table.size())});
}

Array SimpleEulerSampler::interpolate(const Array &t) const
{
    // Reading outside the table has no meaning; refuse instead of gathering garbage.
    const double last = static_cast<double>(maxTime());
    // NaN compares false with both bounds, so it needs the separate finiteness test.
    for (const double time : t.toVector<double>()) {
        if (!std::isfinite(time) || time < 0.0 || time > last)
            throw std::out_of_range("time " + std::to_string(time) + " lies outside the noise schedule");
    }
    const Array low = tensor::astype(t, Dtype::Int32);
    // At t = maxTime() the upper neighbour would fall past the table; the clamp makes both
    // neighbours the last entry.
    const Array high = tensor::minimum(low + 1, Array::scalar(static_cast<double>(maxTime()), Dtype::Int32));
    const Array fraction = t - low;
    // For t = 2.25, low is 2, high is 3 and the result is 0.75·σ[2] + 0.25·σ[3].
    return tensor::take(m_sigmas, low) * (1 - fraction) + fraction * tensor::take(m_sigmas, high);
}

Array SimpleEulerSampler::sigmaFor(const Array &t, int ndim, Dtype dtype) const
{
    Array sigma = interpolate(t).astype(dtype);
    // One level per batch row lines up with the first axis of the latents.
    if (ndim > 0 && sigma.ndim() <= 1) {
        // Three times against four-axis latents become (3, 1, 1, 1); a single time becomes (1, 1,
        // 1, 1) and applies to the whole batch.
        tensor::Shape shape(static_cast<std::size_t>(ndim), 1);
        shape[0] = sigma.size();
        sigma = sigma.reshape(shape);
    }
    return sigma;
}

Array SimpleEulerSampler::samplePrior(const tensor::Shape &shape, Dtype dtype,
                                      std::optional<tensor::random::Key> key) const
{
    const Array noise = standardNormal(shape, key);
    const Array sigmaMax = tensor::sliceAxis(m_sigmas, 0, maxTime(), maxTime() + 1);
    return (noise * sigmaMax * tensor::rsqrt(tensor::square(sigmaMax) + 1)).astype(dtype);
}

Array SimpleEulerSampler::addNoise(const Array &x, const Array &t, std::optional<tensor::random::Key> key) const
{
    const Array noise = standardNormal(x.shape(), key);
    const Array sigma = sigmaFor(t, x.ndim(), Dtype::Float32);
    return (x + noise * sigma) * tensor::rsqrt(tensor::square(sigma) + 1);
}

std::vector<TimeStep> SimpleEulerSampler::timeSteps(int steps, std::optional<std::int64_t> start,
                                                     Dtype dtype) const
{
    const std::int64_t first = start.value_or(maxTime());
    if (first < 1 || first > maxTime())
        throw std::out_of_range("a run must start between 1 and " + std::to_string(maxTime()) + ", not " +
                                std::to_string(first));
    // INT_MAX is refused because steps + 1 below would overflow.
    if (steps < 0 || steps == INT_MAX)
        throw std::out_of_range("a run cannot take " + std::to_string(steps) + " steps");

    // Two steps from 1000 need three points, 1000, 500 and 0, which pair up as (1000, 500) and
    // (500, 0).
    const std::vector<float> times = evenlySpaced(static_cast<float>(first), 0.0f, steps + 1);
    std::vector<TimeStep> pairs;
    pairs.reserve(static_cast<std::size_t>(steps));
    auto timeArray = [dtype](float value) { return Array::scalar(value, Dtype::Float32).astype(dtype); };
    for (int i = 0; i < steps; ++i)
        pairs.push_back({timeArray(times[static_cast<std::size_t>(i)]),
                         timeArray(times[static_cast<std::size_t>(i) + 1])});
    return pairs;
}

Array SimpleEulerSampler::step(const Array &epsPred, const Array &xt, const Array &t, const Array &tPrev) const
{
    const Dtype dtype = epsPred.dtype();
    const Array sigma = sigmaFor(t, xt.ndim(), dtype);
    const Array sigmaPrev = sigmaFor(tPrev, xt.ndim(), dtype);
    // From σ = 2 to σ = 1, xt is multiplied by √5, the prediction is subtracted once, and the sum
    // is divided by √2.
    return (tensor::sqrt(tensor::square(sigma) + 1) * xt + epsPred * (sigmaPrev - sigma)) *
           tensor::rsqrt(tensor::square(sigmaPrev) + 1);
}

Array SimpleEulerAncestralSampler::step(const Array &epsPred, const Array &xt, const Array &t,
                                        const Array &tPrev) const
{
    const Dtype dtype = epsPred.dtype();
    const Array sigma = sigmaFor(t, xt.ndim(), dtype);
    const Array sigmaPrev = sigmaFor(tPrev, xt.ndim(), dtype);
    const Array sigma2 = tensor::square(sigma);
    const Array sigmaPrev2 = tensor::square(sigmaPrev);

    // Splits the target level so that up² + down² = prev²: for σ = 2 and a previous level of 1,
    // up² is 0.75 and down² is 0.25. The root needs prev ≤ σ, and σ must be above zero because it
    // is the divisor.
    const Array sigmaUp = tensor::sqrt(sigmaPrev2 * (sigma2 - sigmaPrev2) / sigma2);
    const Array sigmaDown = tensor::sqrt(sigmaPrev2 - tensor::power(sigmaUp, 2));

    // The predicted noise carries the latents down to sigmaDown, at or below the target; the fresh
    // noise added next brings the level back up to sigmaPrev, which is why the final scale uses
    // sigmaPrev.
    Array x = tensor::sqrt(sigma2 + 1) * xt + epsPred * (sigmaDown - sigma);
    const Array noise = standardNormal(x.shape()).astype(x.dtype());
    x = x + noise * sigmaUp;
    return x * tensor::rsqrt(sigmaPrev2 + 1);
}

} // namespace vm::nebulith

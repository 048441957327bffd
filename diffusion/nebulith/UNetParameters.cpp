/*
 * Draws seeded random values for a module's parameters, handing them over in one update, and sums
 * parameter sizes.
 */
#include "diffusion/nebulith/UNetParameters.h"

#include "tensor/Ops.h"
#include "tensor/Random.h"

#include <cmath>
#include <string>

namespace vm::nebulith {

namespace {

bool endsWith(const std::string &text, const std::string &suffix)
{
    // The size test comes first, since the unsigned subtraction would wrap around for a shorter
    // text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

void randomizeParameters(nn::Module &module, std::uint64_t seed, tensor::Dtype dtype)
{
    nn::NamedArrays values;
    std::uint64_t counter = 0;
    for (const auto &[key, placeholder] : module.parameters()) {
        // The counter advances whatever the shape, so inserting a parameter changes the draws of
        // those after it.
        const tensor::random::Key drawKey{seed, counter++};
        const tensor::Shape &shape = placeholder.shape();
        tensor::Array value;
        if (shape.size() >= 2) {
            // Product of the axes after the first: (8, 3, 3, 4) gives 288 / 8 = 36, hence a bound
            // of 1/6.
            const std::int64_t fanIn = shape[0] > 0 ? tensor::shapeSize(shape) / shape[0] : 1;
            const float bound = 1.0f / std::sqrt(static_cast<float>(std::max<std::int64_t>(fanIn, 1)));
            value = tensor::random::uniform(shape, -bound, bound, dtype, drawKey);
        } else if (endsWith(key, ".weight")) { // normalisation scales
            value = tensor::random::uniform(shape, 0.8f, 1.2f, dtype, drawKey);
        } else {
            value = tensor::random::uniform(shape, -0.1f, 0.1f, dtype, drawKey);
        }
        values.emplace_back(key, std::move(value));
    }
    module.update(values);
}

std::int64_t parameterCount(const nn::Module &module)
{
    std::int64_t total = 0;
    for (const auto &[key, value] : module.parameters())
        total += value.size();
    return total;
}

} // namespace vm::nebulith

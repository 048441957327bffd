#include "diffusion/nebulith/ModelFactory.h"

#include "diffusion/nebulith/StableDiffusionXLPipeline.h"
#include "tensor/nn/Layers.h"

#include <set>

namespace vm::nebulith {

void prepareWeightsForProducts(const StableDiffusion &pipeline)
{
    std::set<const nn::Module *> upsampling;
    for (const auto &block : pipeline.unet()->upBlocks)
        if (block->upsample)
            upsampling.insert(block->upsample.get());
    nn::prepareWeights(*pipeline.unet(), upsampling);
    nn::prepareWeights(*pipeline.textEncoder());
    if (const auto *xl = dynamic_cast<const StableDiffusionXL *>(&pipeline))
        nn::prepareWeights(*xl->textEncoder2());
}

void quantizePipeline(StableDiffusion &pipeline)
{
    // Token and position embeddings keep full precision: only linear layers are quantised.
    nn::quantize(*pipeline.textEncoder(), textEncoderQuantizationGroupSize, textEncoderQuantizationBits,
                 nn::isLinearLayer);
    if (auto *xl = dynamic_cast<StableDiffusionXL *>(&pipeline))
        nn::quantize(*xl->textEncoder2(), textEncoderQuantizationGroupSize, textEncoderQuantizationBits,
                     nn::isLinearLayer);
    nn::quantize(*pipeline.unet(), unetQuantizationGroupSize, unetQuantizationBits);
}

Expected<std::shared_ptr<StableDiffusion>, PipelineError>
stableDiffusionFactory(Architecture architecture, const HubClient &hub,
                       const StableDiffusionConfiguration &configuration,
                       const LoadConfiguration &loadConfiguration)
{
    return detail::guarded([&]() -> Expected<std::shared_ptr<StableDiffusion>, PipelineError> {
        const tensor::Dtype dtype = elementType(loadConfiguration);
        std::shared_ptr<StableDiffusion> pipeline;
        if (architecture == Architecture::stableDiffusionXL) {
            auto loaded = StableDiffusionXL::load(hub, configuration, dtype);
            if (!loaded)
                return unexpected(PipelineError{loaded.error().message()});
            pipeline = std::move(loaded).value();
        } else {
            auto loaded = StableDiffusionBase::load(hub, configuration, dtype);
            if (!loaded)
                return unexpected(PipelineError{loaded.error().message()});
            pipeline = std::move(loaded).value();
        }
        if (loadConfiguration.quantize)
            quantizePipeline(*pipeline);
        prepareWeightsForProducts(*pipeline);
        return pipeline;
    });
}

PipelineFactory stableDiffusionFactory(Architecture architecture)
{
    return [architecture](const HubClient &hub, const StableDiffusionConfiguration &configuration,
                          const LoadConfiguration &loadConfiguration)
               -> Expected<std::shared_ptr<ImageGenerator>, PipelineError> {
        auto pipeline = stableDiffusionFactory(architecture, hub, configuration, loadConfiguration);
        if (!pipeline)
            return unexpected(pipeline.error());
        return std::shared_ptr<ImageGenerator>(std::move(pipeline).value());
    };
}

PipelineFactory defaultPipelineFactory()
{
    return [](const HubClient &hub, const StableDiffusionConfiguration &configuration,
              const LoadConfiguration &loadConfiguration) {
        return stableDiffusionFactory(configuration.architecture)(hub, configuration, loadConfiguration);
    };
}

namespace {

template <class Generator>
Expected<std::shared_ptr<Generator>, PipelineError>
generatorOf(const HubClient &hub, const StableDiffusionConfiguration &configuration,
            const LoadConfiguration &loadConfiguration)
{
    auto pipeline = stableDiffusionFactory(configuration.architecture, hub, configuration, loadConfiguration);
    if (!pipeline)
        return unexpected(pipeline.error());
    return std::dynamic_pointer_cast<Generator>(std::move(pipeline).value());
}

} // namespace

Expected<std::shared_ptr<TextToImageGenerator>, PipelineError>
textToImageGenerator(const HubClient &hub, const StableDiffusionConfiguration &configuration,
                     const LoadConfiguration &loadConfiguration)
{
    return generatorOf<TextToImageGenerator>(hub, configuration, loadConfiguration);
}

Expected<std::shared_ptr<ImageToImageGenerator>, PipelineError>
imageToImageGenerator(const HubClient &hub, const StableDiffusionConfiguration &configuration,
                      const LoadConfiguration &loadConfiguration)
{
    return generatorOf<ImageToImageGenerator>(hub, configuration, loadConfiguration);
}

} // namespace vm::nebulith

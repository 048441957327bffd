#pragma once

#include "diffusion/nebulith/ModelConfigurations.h"

// The UNet shapes of the real SD 1.5 and SDXL base models, for shape tests and benchmarks
// that build the networks at full size without downloading anything.
namespace vm::test {

inline nebulith::UNetConfiguration sd15UNetConfiguration()
{
    nebulith::UNetConfiguration c;
    c.inputChannels = 4;
    c.outputChannels = 4;
    c.blockOutChannels = {320, 640, 1280, 1280};
    c.layersPerBlock = {2, 2, 2, 2};
    c.transformerLayersPerBlock = {1, 1, 1, 1};
    c.numHeads = {8, 8, 8, 8};
    c.crossAttentionDimension = {768, 768, 768, 768};
    c.normNumGroups = 32;
    c.downBlockTypes = {"CrossAttnDownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D", "DownBlock2D"};
    c.upBlockTypes = {"CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "UpBlock2D"};
    return c;
}

inline nebulith::UNetConfiguration sdxlUNetConfiguration()
{
    nebulith::UNetConfiguration c = sd15UNetConfiguration();
    c.blockOutChannels = {320, 640, 1280};
    c.layersPerBlock = {2, 2, 2};
    c.transformerLayersPerBlock = {1, 2, 10};
    c.numHeads = {5, 10, 20};
    c.crossAttentionDimension = {2048, 2048, 2048};
    c.downBlockTypes = {"DownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D"};
    c.upBlockTypes = {"UpBlock2D", "CrossAttnUpBlock2D", "CrossAttnUpBlock2D"};
    c.additionEmbedType = "text_time";
    c.additionTimeEmbedDimension = 256;
    c.projectionClassEmbeddingsInputDimension = 2816;
    return c;
}

} // namespace vm::test

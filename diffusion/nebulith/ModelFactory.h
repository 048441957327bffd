#pragma once

#include "diffusion/nebulith/Generators.h"
#include "diffusion/nebulith/ModelContainer.h"
#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "diffusion/nebulith/StableDiffusionPipeline.h"
#include "platform/Expected.h"
#include "tensor/PreparedWeights.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace vm {
class HubClient;
}

namespace vm::nebulith {

// Quantisation settings of the networks: the text encoders' linear layers at 4 bits in groups
// of 64 input values, every UNet layer that has a quantised form at 8 bits in groups of 32. The
// autoencoder is never quantised.
inline constexpr int textEncoderQuantizationGroupSize = 64;
inline constexpr int textEncoderQuantizationBits = 4;
inline constexpr int unetQuantizationGroupSize = 32;
inline constexpr int unetQuantizationBits = 8;

// Quantises the pipeline's text encoders (both, for SDXL) and then its UNet in place.
void quantizePipeline(StableDiffusion &pipeline);

// Reorders, at load, the UNet's and the text encoders' half-precision weights into the layout of
// the processor's native 16-bit kernels (nothing where those do not run), so that the first step
// runs at full speed.
// With `files` (the repository the pipeline was loaded from, with `dtype`, its element type), a
// load of the same files in the same mode maps the copies kept in preparedWeightsFile(files)
// instead of reordering, and with `keeper` too the copies made afresh are kept there, written in
// the background by it. The file is used only while every file of the repository has the size,
// time of change and identity it had when the copies were made (see tensor/PreparedWeights.h).
void prepareWeightsForProducts(const StableDiffusion &pipeline, const RepositoryFiles *files = nullptr,
                               tensor::Dtype dtype = tensor::Dtype::Float32,
                               tensor::PreparedWeightsWriter *keeper = nullptr);

// Where a repository keeps its networks' reordered weights: inside its folder, so that removing the
// model removes them.
std::filesystem::path preparedWeightsFile(const RepositoryFiles &files);

// About what that file takes for a model of this architecture (the UNet's and the text encoders'
// weights in 16 bits, the upsampling convolutions folded): a first load writes it beside the
// downloaded files, so a download needs room for both.
std::uint64_t preparedWeightsBytes(Architecture architecture);

// Builds the pipeline of an architecture from the hub client's local folder of the
// configuration's repository: SDXL for stableDiffusionXL, the 1.x/2.x pipeline otherwise,
// float16 weights when the load configuration asks for them (float32 otherwise), quantised when
// it asks for that. A loading failure is returned with its own sentence. With `keeper`, reordered
// weights made afresh are kept for later loads (see prepareWeightsForProducts).
Expected<std::shared_ptr<StableDiffusion>, PipelineError> stableDiffusionFactory(
    Architecture architecture, const HubClient &hub, const StableDiffusionConfiguration &configuration,
    const LoadConfiguration &loadConfiguration, tensor::PreparedWeightsWriter *keeper = nullptr);

// The factory bound to an architecture. Each factory keeps reordered weights with a writer of its
// own, which the last copy of the factory takes with it: the writes still running then are
// cancelled and waited for (an engine's end ends them).
PipelineFactory stableDiffusionFactory(Architecture architecture);
// The factory bound to each configuration's own architecture: what the engines use.
PipelineFactory defaultPipelineFactory();

// The configuration's factory run with these settings, and the pipeline seen as a generator of
// the kind asked for; nullptr when it is not one (a 1.x/2.x pipeline edits no images).
Expected<std::shared_ptr<TextToImageGenerator>, PipelineError>
textToImageGenerator(const HubClient &hub, const StableDiffusionConfiguration &configuration,
                     const LoadConfiguration &loadConfiguration);
Expected<std::shared_ptr<ImageToImageGenerator>, PipelineError>
imageToImageGenerator(const HubClient &hub, const StableDiffusionConfiguration &configuration,
                      const LoadConfiguration &loadConfiguration);

} // namespace vm::nebulith

/*
 * Builds ready-to-run pipelines from repositories already on disk: it finds the files, loads the
 * networks for the architecture, quantises them if asked, then reorders weights for the 16-bit
 * kernels. Reordered copies from an earlier load are reused when an identity text built from the
 * files, element type and compute mode still matches; otherwise fresh ones go to a background
 * writer. The public entry points meet in the five-argument stableDiffusionFactory. The bound
 * factories own a writer, while the typed generator functions pass none, so they can use kept
 * copies but do not add any.
 */
#include "diffusion/nebulith/ModelFactory.h"

#include "diffusion/nebulith/StableDiffusionXLPipeline.h"
#include "tensor/Linalg.h"
#include "tensor/PreparedWeights.h"
#include "tensor/nn/Layers.h"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>

namespace vm::nebulith {

namespace {

// What the kept copies were made from besides the kernels: the element type and mode of the load,
// and every file of the repository with its size, times and identity. Nothing when a file cannot
// be looked at: then nothing is kept.
std::optional<std::string> preparedIdentity(const RepositoryFiles &files, tensor::Dtype dtype)
{
    std::string identity = "weights ";
    identity.append(tensor::dtypeName(dtype))
        .append(", products in ")
        .append(tensor::halfComputeName(tensor::halfCompute()));
    for (const auto &[key, relative] : files.files) {
        // stat follows symbolic links, so a linked file is described by its target and replacing
        // the target changes the identity.
        struct stat status {};
        if (::stat((files.folder / relative).c_str(), &status) != 0)
            return std::nullopt;
        // A file of 1000 bytes gives a line like "a/b: 1000 bytes, changed 1700.5 / 1701.0, file
        // 66:12", where .5 is 5 nanoseconds because the numbers are not padded. The status-change
        // time stands beside the modification time since tools can set the latter back; device and
        // inode tell apart a replacement of equal size and times.
        identity.append("\n")
            .append(relative)
            .append(": ")
            .append(std::to_string(status.st_size))
            .append(" bytes, changed ")
            .append(std::to_string(status.st_mtim.tv_sec))
            .append(".")
            .append(std::to_string(status.st_mtim.tv_nsec))
            .append(" / ")
            .append(std::to_string(status.st_ctim.tv_sec))
            .append(".")
            .append(std::to_string(status.st_ctim.tv_nsec))
            .append(", file ")
            .append(std::to_string(status.st_dev))
            .append(":")
            .append(std::to_string(status.st_ino));
    }
    return identity;
}

// True at the first layer that has a copy. When no layer of any network was reordered, the caller
// has nothing worth writing.
bool anyCopy(const std::vector<tensor::PreparedLayers> &networks)
{
    for (const auto &layers : networks)
        for (const auto &copies : layers)
            if (!copies.empty())
                return true;
    return false;
}

} // namespace

std::filesystem::path preparedWeightsFile(const RepositoryFiles &files)
{
    return files.folder / ".prepared" / "weights";
}

// Scaled from the measured file: 1,939,746,816 bytes over 983 million weights is about 1.973 bytes
// each, and 3,385 million of those come to about 6.68 billion, hence 6.7 billion.
std::uint64_t preparedWeightsBytes(Architecture architecture)
{
    // An SD 1.5 file took 1,939,746,816 bytes for 983 million weights; SDXL's networks hold 3,385
    // million. Rounded up.
    return architecture == Architecture::stableDiffusionXL ? 6'700'000'000 : 2'000'000'000;
}

void prepareWeightsForProducts(const StableDiffusion &pipeline, const RepositoryFiles *files,
                               tensor::Dtype dtype, tensor::PreparedWeightsWriter *keeper)
{
    // Collected by address, and only from blocks that have an upsampling layer; the UNet's
    // preparation alone receives this set.
    std::set<const nn::Module *> upsampling;
    for (const auto &block : pipeline.unet()->upBlocks)
        if (block->upsample)
            upsampling.insert(block->upsample.get());
    // Without files, or when one cannot be looked up, there is no identity and kept copies are
    // neither read nor written. An identity therefore implies that files is not null, which the
    // dereferences below rely on.
    const std::optional<std::string> identity = files ? preparedIdentity(*files, dtype) : std::nullopt;
    std::optional<std::vector<tensor::PreparedLayers>> kept;
    if (identity)
        kept = tensor::readPreparedWeights(preparedWeightsFile(*files), *identity);
    // The index is the network's position in the kept file. With two networks kept, reuse(2) gives
    // null and that network is prepared from scratch. The pointers lead into kept, which must stay
    // alive and unchanged while they are used.
    const auto reuse = [&kept](std::size_t network) -> const tensor::PreparedLayers * {
        return kept && network < kept->size() ? &(*kept)[network] : nullptr;
    };
    std::vector<tensor::PreparedLayers> made;
    // The order of these calls is the order in the file: UNet 0, text encoder 1, SDXL's second
    // encoder 2. Changing it without changing the reuse indices would offer one network the copies
    // of another.
    made.push_back(nn::prepareWeights(*pipeline.unet(), upsampling, reuse(0)));
    made.push_back(nn::prepareWeights(*pipeline.textEncoder(), {}, reuse(1)));
    if (const auto *xl = dynamic_cast<const StableDiffusionXL *>(&pipeline))
        made.push_back(nn::prepareWeights(*xl->textEncoder2(), {}, reuse(2)));
    // Writes only when there is something to keep and not all of it came from the file just read.
    // kept is tested before allKept dereferences it, and made is given away last because the
    // conditions still need it.
    if (keeper && identity && anyCopy(made) && !(kept && tensor::allKept(made, *kept)))
        keeper->writeLater(preparedWeightsFile(*files), *identity, std::move(made));
}

void quantizePipeline(StableDiffusion &pipeline)
{
    // Token and position embeddings keep full precision: only linear layers are quantised.
    nn::quantize(*pipeline.textEncoder(), textEncoderQuantizationGroupSize, textEncoderQuantizationBits,
                 nn::isLinearLayer);
    if (auto *xl = dynamic_cast<StableDiffusionXL *>(&pipeline))
        nn::quantize(*xl->textEncoder2(), textEncoderQuantizationGroupSize, textEncoderQuantizationBits,
                     nn::isLinearLayer);
    // No layer filter is passed here, unlike for the text encoders, so the choice is left to
    // quantize itself.
    nn::quantize(*pipeline.unet(), unetQuantizationGroupSize, unetQuantizationBits);
}

Expected<std::shared_ptr<StableDiffusion>, PipelineError>
stableDiffusionFactory(Architecture architecture, const HubClient &hub,
                       const StableDiffusionConfiguration &configuration,
                       const LoadConfiguration &loadConfiguration, tensor::PreparedWeightsWriter *keeper)
{
    return detail::guarded([&]() -> Expected<std::shared_ptr<StableDiffusion>, PipelineError> {
        // The same element type goes to the loader and to the preparation, where it becomes part
        // of the identity; the two must agree.
        const tensor::Dtype dtype = elementType(loadConfiguration);
        const auto files = RepositoryFiles::locate(hub, configuration);
        if (!files)
            return unexpected(PipelineError{files.error().message()});
        std::shared_ptr<StableDiffusion> pipeline;
        if (architecture == Architecture::stableDiffusionXL) {
            auto loaded = StableDiffusionXL::load(*files, dtype);
            if (!loaded)
                return unexpected(PipelineError{loaded.error().message()});
            pipeline = std::move(loaded).value();
        } else {
            auto loaded = StableDiffusionBase::load(*files, dtype);
            if (!loaded)
                return unexpected(PipelineError{loaded.error().message()});
            pipeline = std::move(loaded).value();
        }
        // Quantisation comes before preparation so that reordering sees the weights in the form
        // the pipeline will run with.
        if (loadConfiguration.quantize)
            quantizePipeline(*pipeline);
        prepareWeightsForProducts(*pipeline, &*files, dtype, keeper);
        return pipeline;
    });
}

namespace {

// Without an architecture, each call uses its configuration's own. The writer is held by a shared
// pointer so that the closure can be copied and its copies share one writer.
PipelineFactory keepingFactory(std::optional<Architecture> architecture)
{
    return [architecture, keeper = std::make_shared<tensor::PreparedWeightsWriter>()](
               const HubClient &hub, const StableDiffusionConfiguration &configuration,
               const LoadConfiguration &loadConfiguration)
               -> Expected<std::shared_ptr<ImageGenerator>, PipelineError> {
        auto pipeline = stableDiffusionFactory(architecture.value_or(configuration.architecture), hub,
                                               configuration, loadConfiguration, keeper.get());
        if (!pipeline)
            return unexpected(pipeline.error());
        return std::shared_ptr<ImageGenerator>(std::move(pipeline).value());
    };
}

template <class Generator>
Expected<std::shared_ptr<Generator>, PipelineError>
generatorOf(const HubClient &hub, const StableDiffusionConfiguration &configuration,
            const LoadConfiguration &loadConfiguration)
{
    auto pipeline = stableDiffusionFactory(configuration.architecture, hub, configuration, loadConfiguration);
    if (!pipeline)
        return unexpected(pipeline.error());
    // A pipeline of another kind yields a null pointer inside a successful result, so callers must
    // test the pointer as well as the error.
    return std::dynamic_pointer_cast<Generator>(std::move(pipeline).value());
}

} // namespace

PipelineFactory stableDiffusionFactory(Architecture architecture)
{
    return keepingFactory(architecture);
}

PipelineFactory defaultPipelineFactory()
{
    return keepingFactory(std::nullopt);
}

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

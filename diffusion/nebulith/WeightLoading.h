#pragma once

#include "diffusion/nebulith/Autoencoder.h"
#include "diffusion/nebulith/CLIPTextModel.h"
#include "diffusion/nebulith/CLIPTokenizer.h"
#include "diffusion/nebulith/ModelConfigurations.h"
#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "diffusion/nebulith/UNet.h"
#include "platform/Expected.h"
#include "tensor/Dtype.h"

#include <QString>

#include <filesystem>
#include <memory>
#include <string>

namespace vm {
class HubClient;
}

namespace vm::nn {
class Module;
}

namespace vm::nebulith {

// Why a component of a repository could not be turned into a network or a tokenizer.
struct WeightLoadingError {
    enum class Kind {
        missingFileKey,    // the configuration names no file for `key`
        repositoryFolder,  // the hub client has no local folder for the repository; detail: why
        unreadableFile,    // path: the file; detail: the system's words
        configuration,     // path: the configuration file; detail: what is wrong with it
        tokenizer,         // path: the vocabulary or merges file; detail: what is wrong with it
        unreadableWeights, // path: the weights file; detail: the reader's words
        weightsDoNotFit,   // path: the weights file; detail: the keys with wrong shapes or no value
    };

    Kind kind = Kind::unreadableFile;
    std::string component; // "UNet", "text encoder", "autoencoder", "tokenizer", "scheduler"
    std::string key;       // the file key's name, for missingFileKey
    std::string path;
    QString detail;

    QString message() const;
    bool operator==(const WeightLoadingError &) const = default;
};

// The files of one repository on disk: its folder and the configuration's map of relative paths.
struct RepositoryFiles {
    std::filesystem::path folder;
    FileMap files;

    // The hub client's local folder of the configuration's repository, with its file map.
    static Expected<RepositoryFiles, WeightLoadingError>
    locate(const HubClient &hub, const StableDiffusionConfiguration &configuration);

    // The folder joined with the key's path. Asking for a key the map lacks (an SDXL file of a
    // 1.x configuration) is refused rather than guessed.
    Expected<std::filesystem::path, WeightLoadingError> path(FileKey key) const;
};

// The local file of a key of the configuration's repository.
Expected<std::filesystem::path, WeightLoadingError>
fileURL(const HubClient &hub, const StableDiffusionConfiguration &configuration, FileKey key);

// The element types weights are loaded in: float32, or for float16 the array layer's half-precision
// weight type (bfloat16 where its products run in bfloat16, float16 elsewhere). A quantised load,
// or one asked to hold one copy of each weight, keeps float16: the native bfloat16 kernels hold a
// second copy of each weight in their own layout, which would undo much of what quantising saves
// on small machines. The autoencoder is always given float32.
tensor::Dtype elementType(const LoadConfiguration &load);

// Each network loader reads the component's configuration file (decoded and validated), builds
// the network, reads the weights file, converts every tensor to `dtype`, renames and reshapes it
// to the network's parameter paths and replaces the network's parameters with the result. The
// update is checked: a tensor whose shape differs from its parameter's, or a parameter that
// receives no value, fails the load and names the parameter; tensors that name no parameter are
// ignored (position ids among them). Nothing is copied beyond the conversions and the reshaped
// convolution weights: weights already in `dtype` stay in the mapped file.
// The UNet asked for bfloat16 under native bfloat16 products is the exception: its layers read
// their weights only through the kernels' reordered bfloat16 copies, so the weights stay in the
// mapped file in the file's own floating type (convolution weights as channels-last views) and
// are marked for bfloat16 products (tensor::markHalfProducts); the reordered copies, made when
// the model is prepared, are then the only copy of the weights in memory.
Expected<std::shared_ptr<UNetModel>, WeightLoadingError> loadUNet(const RepositoryFiles &files,
                                                                  tensor::Dtype dtype);
Expected<std::shared_ptr<CLIPTextModel>, WeightLoadingError>
loadTextEncoder(const RepositoryFiles &files, FileKey configKey, FileKey weightsKey, tensor::Dtype dtype);
Expected<std::shared_ptr<Autoencoder>, WeightLoadingError> loadAutoencoder(const RepositoryFiles &files,
                                                                           tensor::Dtype dtype);
// The vocabulary (a JSON object of unit to id) and the merge rules (every line after the
// version header, empty lines dropped).
Expected<std::shared_ptr<CLIPTokenizer>, WeightLoadingError>
loadTokenizer(const RepositoryFiles &files, FileKey vocabularyKey, FileKey mergesKey);
// The noise schedule of "scheduler/scheduler_config.json".
Expected<DiffusionConfiguration, WeightLoadingError> loadDiffusionConfiguration(const RepositoryFiles &files);

// The same loaders, from the hub client's local folder of the configuration's repository.
Expected<std::shared_ptr<UNetModel>, WeightLoadingError>
loadUNet(const HubClient &hub, const StableDiffusionConfiguration &configuration, tensor::Dtype dtype);
Expected<std::shared_ptr<CLIPTextModel>, WeightLoadingError>
loadTextEncoder(const HubClient &hub, const StableDiffusionConfiguration &configuration, FileKey configKey,
                FileKey weightsKey, tensor::Dtype dtype);
Expected<std::shared_ptr<Autoencoder>, WeightLoadingError>
loadAutoencoder(const HubClient &hub, const StableDiffusionConfiguration &configuration, tensor::Dtype dtype);
Expected<std::shared_ptr<CLIPTokenizer>, WeightLoadingError>
loadTokenizer(const HubClient &hub, const StableDiffusionConfiguration &configuration, FileKey vocabularyKey,
              FileKey mergesKey);

// Reads every page of the module's parameters once, so that weights still in their mapped files
// are in memory before the first step needs them.
void makeResident(const nn::Module &module);

} // namespace vm::nebulith

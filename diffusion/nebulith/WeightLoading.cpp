#include "diffusion/nebulith/WeightLoading.h"
#include <QCoreApplication>

#include "diffusion/nebulith/WeightRemapping.h"
#include "platform/HubClient.h"
#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/Safetensors.h"
#include "tensor/ThreadPool.h"
#include "tensor/nn/Layers.h"
#include "tensor/nn/Module.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace vm::nebulith {

namespace {

using Kind = WeightLoadingError::Kind;

QString quoted(const std::string &text)
{
    return QStringLiteral("\u201C%1\u201D").arg(QString::fromStdString(text));
}

WeightLoadingError failure(Kind kind, std::string component, std::string path, QString detail = {})
{
    WeightLoadingError error;
    error.kind = kind;
    error.component = std::move(component);
    error.path = std::move(path);
    error.detail = std::move(detail);
    return error;
}

std::string pathText(const std::filesystem::path &path)
{
    return path.string();
}

Expected<std::string, WeightLoadingError> readWholeFile(const std::filesystem::path &path,
                                                        const std::string &component)
{
    QFile file(QString::fromStdString(pathText(path)));
    if (!file.open(QIODevice::ReadOnly))
        return unexpected(failure(Kind::unreadableFile, component, pathText(path), file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return unexpected(failure(Kind::unreadableFile, component, pathText(path), file.errorString()));
    return bytes.toStdString();
}

// A repository tensor remapped onto one network parameter, with the name it came from.
struct Remapped {
    nn::NamedArrays weights;
    std::map<std::string, std::string> sources; // parameter path → repository name
};

using Remapper = std::vector<WeightPair> (*)(std::string_view, const tensor::Array &, tensor::Dtype);

// How a network's weights are taken from the file: converted to one type, or, for a network whose
// products run on bfloat16 copies prepared from the weights, used where they lie in the file's
// own floating type (so that the prepared copy is the only one made). A network whose activations
// take the type of its embedding tables names them: float16 tables are widened to float32, so that
// it never runs in float16.
struct WeightForm {
    tensor::Dtype dtype;
    Remapper remap;
    std::vector<WeightPair> (*asStored)(std::string_view, const tensor::Array &) = nullptr;
    bool (*isTable)(std::string_view parameter) = nullptr;

    std::vector<WeightPair> operator()(std::string_view name, const tensor::Array &value) const
    {
        const tensor::Dtype stored = value.dtype();
        if (!asStored || !tensor::isFloating(stored))
            return remap(name, value, dtype);
        std::vector<WeightPair> pairs = asStored(name, value);
        if (stored == tensor::Dtype::Float16 && isTable)
            for (auto &[parameter, array] : pairs)
                if (isTable(parameter))
                    array = tensor::contiguous(tensor::astype(array, tensor::Dtype::Float32));
        return pairs;
    }

    // Whether the file's tensor `name`, stored as `stored`, is certainly converted to another
    // type (so that no view of the file is kept).
    bool converts(std::string_view name, tensor::Dtype stored) const
    {
        if (!tensor::isFloating(stored))
            return false;
        if (asStored)
            return stored == tensor::Dtype::Float16 && isTable && isTable(name);
        return stored != dtype;
    }
};

bool isEmbeddingTable(std::string_view parameter)
{
    return parameter.ends_with("embedding.weight");
}

// Whether a network asked for in `dtype` keeps the file's weights for bfloat16 products made from
// them: natively its layers read their weights only through the kernels' reordered copies.
bool keepsStoredWeights(tensor::Dtype dtype)
{
    return dtype == tensor::Dtype::BFloat16 && tensor::halfCompute() == tensor::HalfCompute::Native;
}

// The problems of a failed update in words, at most a handful of them: a repository that does
// not fit usually misses hundreds of parameters, and the first few tell what went wrong.
QString describeProblems(const nn::UpdateError &error, const std::map<std::string, std::string> &sources)
{
    constexpr std::size_t shown = 5;
    const auto &problems = error.problems();
    QStringList parts;
    for (std::size_t i = 0; i < problems.size() && i < shown; ++i) {
        const auto &problem = problems[i];
        if (problem.missing) {
            parts << QCoreApplication::translate("vm::WeightLoading", "the parameter %1 received no value")
                         .arg(quoted(problem.key));
            continue;
        }
        const auto source = sources.find(problem.key);
        const QString from = source != sources.end() && source->second != problem.key
                                 ? QStringLiteral(" (from %1)").arg(quoted(source->second))
                                 : QString();
        parts << QCoreApplication::translate("vm::WeightLoading",
                                             "the parameter %1%2 has shape %3 where the model expects %4")
                     .arg(quoted(problem.key), from,
                          QString::fromStdString(tensor::shapeString(problem.received)),
                          QString::fromStdString(tensor::shapeString(problem.expected)));
    }
    QString text = parts.join(QStringLiteral("; "));
    if (problems.size() > shown)
        text += QStringLiteral("; and %1 more").arg(problems.size() - shown);
    return text;
}

// Steps 3–5 of every network loader: read the weights, convert, remap, update (checked).
Status<WeightLoadingError> loadWeights(nn::Module &module, const std::filesystem::path &path,
                                       const std::string &component, const WeightForm &remap)
{
    // Mapped: a tensor already in `dtype` and in the network's layout is used where it lies in
    // the file, and one that is reordered is read once, straight into its destination, after
    // which its pages are dropped from the process. One converted to another type is read from
    // the file into a buffer of its own, converted and dropped, so that its pages are never
    // mapped. So the process never holds a weight twice, and after loading only the weights used
    // as they are stay mapped. A network kept in its stored type reads the weights it reorders
    // through the file (or not at all, where reordered copies were kept), so their pages are
    // not made present; the few it uses as they are come in at their first use.
    std::unique_ptr<tensor::SafetensorsMapping> mapping;
    try {
        mapping = std::make_unique<tensor::SafetensorsMapping>(path);
    } catch (const std::exception &error) {
        return unexpected(
            failure(Kind::unreadableWeights, component, pathText(path), QString::fromUtf8(error.what())));
    }

    // In name order, as the file's tensors have always been taken.
    std::vector<const tensor::SafetensorsEntry *> entries;
    for (const tensor::SafetensorsEntry &entry : mapping->header().entries)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto *a, auto *b) { return a->name < b->name; });

    // Tensors in parallel, largest first so that no large one is left for last; each one's
    // conversion runs on the thread that took it.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return entries[a]->end - entries[a]->begin > entries[b]->end - entries[b]->begin;
    });
    std::vector<std::vector<WeightPair>> results(entries.size());
    std::vector<std::optional<WeightLoadingError>> errors(entries.size());
    tensor::parallelFor(
        0, static_cast<std::int64_t>(order.size()), 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) {
                const std::size_t index = order[static_cast<std::size_t>(i)];
                const tensor::SafetensorsEntry &entry = *entries[index];
                tensor::Array value;
                try {
                    if (remap.converts(entry.name, entry.dtype))
                        value = mapping->read(entry);
                    else
                        value = mapping->view(entry, remap.asStored
                                                         ? tensor::SafetensorsMapping::Pages::onFirstUse
                                                         : tensor::SafetensorsMapping::Pages::present);
                } catch (const std::exception &error) {
                    errors[index] = failure(Kind::unreadableWeights, component, pathText(path),
                                            QString::fromUtf8(error.what()));
                    continue;
                }
                try {
                    results[index] = remap(entry.name, value);
                } catch (const tensor::Error &error) {
                    errors[index] = failure(
                        Kind::weightsDoNotFit, component, pathText(path),
                        QCoreApplication::translate("vm::WeightLoading", "the tensor %1 cannot be used: %2")
                            .arg(quoted(entry.name), QString::fromUtf8(error.what())));
                    continue;
                }
                if (std::none_of(results[index].begin(), results[index].end(),
                                 [&](const WeightPair &pair) { return mapping->holds(pair.second); }))
                    mapping->release(entry);
            }
        });
    // The first fault in name order, as a serial load would have met it.
    for (const auto &error : errors)
        if (error)
            return unexpected(*error);

    Remapped remapped;
    remapped.weights.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (auto &[parameter, array] : results[i]) {
            remapped.sources[parameter] = entries[i]->name;
            remapped.weights.emplace_back(std::move(parameter), std::move(array));
        }
    results.clear();
    mapping.reset();

    try {
        module.update(remapped.weights, /*requireAll=*/true);
    } catch (const nn::UpdateError &error) {
        return unexpected(failure(Kind::weightsDoNotFit, component, pathText(path),
                                  describeProblems(error, remapped.sources)));
    }
    return Ok{};
}

template <class Record, class Reader>
Expected<Record, WeightLoadingError> readConfiguration(const RepositoryFiles &files, FileKey key,
                                                       const std::string &component, Reader reader)
{
    const auto path = files.path(key);
    if (!path)
        return unexpected(path.error());
    const auto text = readWholeFile(*path, component);
    if (!text)
        return unexpected(text.error());
    auto record = reader(*text);
    if (!record)
        return unexpected(failure(Kind::configuration, component, pathText(*path), record.error().message()));
    return std::move(record).value();
}

template <class Module>
Expected<std::shared_ptr<Module>, WeightLoadingError>
buildModule(const std::filesystem::path &configPath, const std::string &component,
            const std::function<std::shared_ptr<Module>()> &make)
{
    // The records are validated, so construction only fails on sizes beyond what memory holds.
    try {
        return make();
    } catch (const std::exception &error) {
        return unexpected(
            failure(Kind::configuration, component, pathText(configPath), QString::fromUtf8(error.what())));
    }
}

template <class T, class L>
Expected<T, WeightLoadingError> onLocated(const HubClient &hub, const StableDiffusionConfiguration &c, L load)
{
    const auto files = RepositoryFiles::locate(hub, c);
    if (!files)
        return unexpected(files.error());
    return load(*files);
}

} // namespace

QString WeightLoadingError::message() const
{
    const QString file = QString::fromStdString(path);
    const QString name = QString::fromStdString(component);
    switch (kind) {
    case Kind::missingFileKey:
        return QCoreApplication::translate("vm::WeightLoading",
                                           "The model configuration names no file for %1.")
            .arg(QString::fromStdString(key));
    case Kind::repositoryFolder:
        return QCoreApplication::translate("vm::WeightLoading", "The model’s folder cannot be found: %1")
            .arg(detail);
    case Kind::unreadableFile:
        return QCoreApplication::translate("vm::WeightLoading", "The file %1 could not be read: %2")
            .arg(file, detail);
    case Kind::configuration:
        return QStringLiteral("%1 (%2)").arg(detail, file);
    case Kind::tokenizer:
        return QCoreApplication::translate("vm::WeightLoading",
                                           "The tokenizer could not be loaded from %1: %2")
            .arg(file, detail);
    case Kind::unreadableWeights:
        return QCoreApplication::translate("vm::WeightLoading",
                                           "The %1 weights in %2 could not be loaded: %3")
            .arg(name, file, detail);
    case Kind::weightsDoNotFit:
        return QCoreApplication::translate("vm::WeightLoading",
                                           "The %1 weights in %2 do not fit the model: %3.")
            .arg(name, file, detail);
    }
    return QCoreApplication::translate("vm::WeightLoading", "The model could not be loaded.");
}

Expected<RepositoryFiles, WeightLoadingError>
RepositoryFiles::locate(const HubClient &hub, const StableDiffusionConfiguration &configuration)
{
    const auto folder = hub.localFolder(QString::fromStdString(configuration.id));
    if (!folder)
        return unexpected(
            failure(Kind::repositoryFolder, "repository", configuration.id, vm::message(folder.error())));
    return RepositoryFiles{std::filesystem::path(folder->toStdString()), configuration.files};
}

Expected<std::filesystem::path, WeightLoadingError> RepositoryFiles::path(FileKey key) const
{
    const auto found = files.find(key);
    if (found == files.end()) {
        WeightLoadingError error = failure(Kind::missingFileKey, "repository", pathText(folder));
        error.key = std::string(fileKeyName(key));
        return unexpected(std::move(error));
    }
    return folder / found->second;
}

Expected<std::filesystem::path, WeightLoadingError>
fileURL(const HubClient &hub, const StableDiffusionConfiguration &configuration, FileKey key)
{
    return onLocated<std::filesystem::path>(hub, configuration,
                                            [key](const RepositoryFiles &files) { return files.path(key); });
}

tensor::Dtype elementType(const LoadConfiguration &load)
{
    if (load.dType() == LoadConfiguration::DType::float32)
        return tensor::Dtype::Float32;
    return load.quantize || load.oneWeightCopy ? tensor::Dtype::Float16 : tensor::halfPrecisionWeightType();
}

Expected<std::shared_ptr<UNetModel>, WeightLoadingError> loadUNet(const RepositoryFiles &files,
                                                                  tensor::Dtype dtype)
{
    const std::string component = "UNet";
    const auto record =
        readConfiguration<UNetConfiguration>(files, FileKey::unetConfig, component, readUNetConfiguration);
    if (!record)
        return unexpected(record.error());
    auto unet = buildModule<UNetModel>(*files.path(FileKey::unetConfig), component,
                                       [&] { return std::make_shared<UNetModel>(*record); });
    if (!unet)
        return unet;
    const auto weights = files.path(FileKey::unetWeights);
    if (!weights)
        return unexpected(weights.error());
    // Natively the layers read only their prepared bfloat16 copies: the file's weights stay where
    // they lie instead of being converted into a second copy.
    const bool asStored = keepsStoredWeights(dtype);
    const WeightForm form{dtype, mapUNetWeights, asStored ? mapUNetWeightsAsStored : nullptr};
    if (auto loaded = loadWeights(**unet, *weights, component, form); !loaded)
        return unexpected(loaded.error());
    if (asStored)
        nn::markHalfProducts(**unet);
    return unet;
}

Expected<std::shared_ptr<CLIPTextModel>, WeightLoadingError>
loadTextEncoder(const RepositoryFiles &files, FileKey configKey, FileKey weightsKey, tensor::Dtype dtype)
{
    const std::string component = "text encoder";
    const auto record = readConfiguration<CLIPTextModelConfiguration>(files, configKey, component,
                                                                      readCLIPTextModelConfiguration);
    if (!record)
        return unexpected(record.error());
    auto encoder = buildModule<CLIPTextModel>(*files.path(configKey), component,
                                              [&] { return std::make_shared<CLIPTextModel>(*record); });
    if (!encoder)
        return encoder;
    const auto weights = files.path(weightsKey);
    if (!weights)
        return unexpected(weights.error());
    // As the UNet's; the hidden states take the type of the embedding tables, which are widened
    // from float16 rather than run the encoder in float16.
    const bool asStored = keepsStoredWeights(dtype);
    const WeightForm form{dtype, mapTextEncoderWeights, asStored ? mapTextEncoderWeightsAsStored : nullptr,
                          isEmbeddingTable};
    if (auto loaded = loadWeights(**encoder, *weights, component, form); !loaded)
        return unexpected(loaded.error());
    if (asStored)
        nn::markHalfProducts(**encoder);
    return encoder;
}

Expected<std::shared_ptr<Autoencoder>, WeightLoadingError> loadAutoencoder(const RepositoryFiles &files,
                                                                           tensor::Dtype dtype)
{
    const std::string component = "autoencoder";
    const auto record = readConfiguration<AutoencoderConfiguration>(files, FileKey::vaeConfig, component,
                                                                    readAutoencoderConfiguration);
    if (!record)
        return unexpected(record.error());
    auto autoencoder = buildModule<Autoencoder>(*files.path(FileKey::vaeConfig), component,
                                                [&] { return std::make_shared<Autoencoder>(*record); });
    if (!autoencoder)
        return autoencoder;
    const auto weights = files.path(FileKey::vaeWeights);
    if (!weights)
        return unexpected(weights.error());
    if (auto loaded =
            loadWeights(**autoencoder, *weights, component, WeightForm{dtype, mapAutoencoderWeights});
        !loaded)
        return unexpected(loaded.error());
    return autoencoder;
}

Expected<std::shared_ptr<CLIPTokenizer>, WeightLoadingError>
loadTokenizer(const RepositoryFiles &files, FileKey vocabularyKey, FileKey mergesKey)
{
    const std::string component = "tokenizer";
    const auto vocabularyPath = files.path(vocabularyKey);
    if (!vocabularyPath)
        return unexpected(vocabularyPath.error());
    const auto mergesPath = files.path(mergesKey);
    if (!mergesPath)
        return unexpected(mergesPath.error());

    const auto vocabularyText = readWholeFile(*vocabularyPath, component);
    if (!vocabularyText)
        return unexpected(vocabularyText.error());
    auto vocabulary = parseVocabulary(*vocabularyText);
    if (!vocabulary)
        return unexpected(
            failure(Kind::tokenizer, component, pathText(*vocabularyPath), vocabulary.error().message()));

    const auto mergesText = readWholeFile(*mergesPath, component);
    if (!mergesText)
        return unexpected(mergesText.error());
    const auto merges = parseMerges(*mergesText);
    if (!merges)
        return unexpected(
            failure(Kind::tokenizer, component, pathText(*mergesPath), merges.error().message()));

    auto tokenizer = CLIPTokenizer::create(*merges, std::move(vocabulary).value());
    if (!tokenizer) {
        // Malformed or repeated rules are the merges file's fault, anything else the vocabulary's.
        const auto kind = tokenizer.error().kind;
        const bool mergesFault =
            kind == TokenizerError::Kind::malformedMerge || kind == TokenizerError::Kind::duplicateMerge;
        return unexpected(failure(Kind::tokenizer, component,
                                  pathText(mergesFault ? *mergesPath : *vocabularyPath),
                                  tokenizer.error().message()));
    }
    return std::move(tokenizer).value();
}

Expected<DiffusionConfiguration, WeightLoadingError> loadDiffusionConfiguration(const RepositoryFiles &files)
{
    return readConfiguration<DiffusionConfiguration>(files, FileKey::diffusionConfig, "scheduler",
                                                     readDiffusionConfiguration);
}

Expected<std::shared_ptr<UNetModel>, WeightLoadingError>
loadUNet(const HubClient &hub, const StableDiffusionConfiguration &configuration, tensor::Dtype dtype)
{
    return onLocated<std::shared_ptr<UNetModel>>(
        hub, configuration, [dtype](const RepositoryFiles &files) { return loadUNet(files, dtype); });
}

Expected<std::shared_ptr<CLIPTextModel>, WeightLoadingError>
loadTextEncoder(const HubClient &hub, const StableDiffusionConfiguration &configuration, FileKey configKey,
                FileKey weightsKey, tensor::Dtype dtype)
{
    return onLocated<std::shared_ptr<CLIPTextModel>>(hub, configuration, [&](const RepositoryFiles &files) {
        return loadTextEncoder(files, configKey, weightsKey, dtype);
    });
}

Expected<std::shared_ptr<Autoencoder>, WeightLoadingError>
loadAutoencoder(const HubClient &hub, const StableDiffusionConfiguration &configuration, tensor::Dtype dtype)
{
    return onLocated<std::shared_ptr<Autoencoder>>(
        hub, configuration, [dtype](const RepositoryFiles &files) { return loadAutoencoder(files, dtype); });
}

Expected<std::shared_ptr<CLIPTokenizer>, WeightLoadingError>
loadTokenizer(const HubClient &hub, const StableDiffusionConfiguration &configuration, FileKey vocabularyKey,
              FileKey mergesKey)
{
    return onLocated<std::shared_ptr<CLIPTokenizer>>(hub, configuration, [&](const RepositoryFiles &files) {
        return loadTokenizer(files, vocabularyKey, mergesKey);
    });
}

void makeResident(const nn::Module &module)
{
    constexpr std::int64_t page = 4096;
    unsigned char sum = 0;
    for (const auto &[key, array] : module.parameters()) {
        // Placeholders and other views may not own nbytes() of memory; only whole buffers are read.
        if (!array.valid() || !array.isContiguous())
            continue;
        const auto *bytes = static_cast<const unsigned char *>(array.rawData());
        const std::int64_t count = array.nbytes();
        for (std::int64_t i = 0; i < count; i += page)
            sum = static_cast<unsigned char>(sum + bytes[i]);
        if (count > 0)
            sum = static_cast<unsigned char>(sum + bytes[count - 1]);
    }
    // Keeps the reads from being optimised away.
    static std::atomic<unsigned char> sink;
    sink.store(sum, std::memory_order_relaxed);
}

} // namespace vm::nebulith

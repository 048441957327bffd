/*
 * Turns JSON settings text into typed model records and back. A read function goes through
 * readWith(), which parses the text, hands the object to the matching decode function and passes
 * the finished record to validate(); the first step that fails decides the error. The decode
 * functions pull values through a Reader, whose failures travel as an exception up to decodeWith()
 * and leave it as an error value. The toJson() overloads write the keys that the decode functions
 * read, so a change to a key or to its spelling has to be made on both sides.
 */
#include "diffusion/nebulith/ModelConfigurations.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vm::nebulith {

namespace {

// Thrown inside the decoders only; each public decode function turns it into its error value.
struct DecodeFault {
    ConfigurationError error;
};

// Reads typed values out of one JSON object the way the standard decoder does: a key whose value is
// null counts as absent, and a value of another JSON form is an error, not a default.
class Reader {
public:
    // Keeps a reference to the document, not a copy, so the document must outlive the reader. The
    // body may call fail() because both members are already set by then, and fail() reads
    // m_component.
    Reader(const Json &document, ConfigurationComponent component)
        : m_object(document), m_component(component)
    {
        if (!document.is_object())
            fail(ConfigurationError::Kind::notJson, {}, {});
    }

    bool has(const char *key) const { return find(key) != nullptr; }

    std::int64_t integer(const char *key) const { return asInteger(key, required(key)); }
    // Absence gives nullopt, but a value of the wrong form still fails. For "conv_in_kernel", a
    // missing key ends as 3 through the caller's value_or(3), while the quoted text "5" is a
    // wrongType error.
    std::optional<std::int64_t> optionalInteger(const char *key) const
    {
        const Json *value = find(key);
        if (!value)
            return std::nullopt;
        return asInteger(key, *value);
    }

    float number(const char *key) const { return asFloat(key, required(key)); }
    std::optional<float> optionalNumber(const char *key) const
    {
        const Json *value = find(key);
        if (!value)
            return std::nullopt;
        return asFloat(key, *value);
    }

    std::string text(const char *key) const { return asText(key, required(key)); }
    std::optional<std::string> optionalText(const char *key) const
    {
        const Json *value = find(key);
        if (!value)
            return std::nullopt;
        return asText(key, *value);
    }

    // One unsuitable entry refuses the whole list: [320, 640.5] fails with wrongType, while [320,
    // 640.0] gives {320, 640}. An empty list is accepted and comes back empty.
    std::vector<std::int64_t> integerList(const char *key) const
    {
        const Json &value = required(key);
        if (!value.is_array())
            fail(ConfigurationError::Kind::wrongType, key, "a list of whole numbers");
        std::vector<std::int64_t> list;
        list.reserve(value.size());
        for (const Json &entry : value) {
            const auto converted = toInteger(entry);
            if (!converted)
                fail(ConfigurationError::Kind::wrongType, key, "a list of whole numbers");
            list.push_back(*converted);
        }
        return list;
    }

    // Entries are not converted, so a number among them is an error. An empty list passes, which
    // is why a caller that needs an entry has to check for one itself, as the text encoder's
    // decoder does.
    std::vector<std::string> textList(const char *key) const
    {
        const Json &value = required(key);
        if (!value.is_array())
            fail(ConfigurationError::Kind::wrongType, key, "a list of texts");
        std::vector<std::string> list;
        list.reserve(value.size());
        for (const Json &entry : value) {
            if (!entry.is_string())
                fail(ConfigurationError::Kind::wrongType, key, "a list of texts");
            list.push_back(entry.get<std::string>());
        }
        return list;
    }

    // The list when the key holds one; nullopt for an absent key or any other form.
    std::optional<std::vector<std::int64_t>> integerListIfPossible(const char *key) const
    {
        // An absent key, a value of another form and a list with one bad entry all arrive here as
        // a DecodeFault, so the fault is an ordinary outcome at this point and the caller cannot
        // tell the three apart.
        try {
            return integerList(key);
        } catch (const DecodeFault &) {
            return std::nullopt;
        }
    }

    // A list of whole numbers, or one whole number repeated `count` times.
    std::vector<std::int64_t> integerListOrRepeated(const char *key, std::size_t count) const
    {
        // With `count` 3, the number 2 gives {2, 2, 2}, while the list [1, 2] comes back as it is,
        // without its length being compared with `count`. When no list can be read, integer()
        // looks the key up again and its failure is the one reported: missingValue for an absent
        // key, wrongType for a list with a bad entry.
        if (auto list = integerListIfPossible(key))
            return *list;
        return std::vector<std::int64_t>(count, integer(key));
    }

    // Code after a failed check relies on this not returning: required() dereferences its pointer
    // and asInteger() its optional without a further branch.
    [[noreturn]] void fail(ConfigurationError::Kind kind, std::string key, std::string detail) const
    {
        throw DecodeFault{ConfigurationError{kind, m_component, std::move(key), std::move(detail)}};
    }

private:
    // The pointer refers into the document itself, so it is good only while the document lives
    // unchanged. Treating null as absent here gives required() and the optional readers the same
    // idea of a missing value.
    const Json *find(const char *key) const
    {
        if (!m_object.is_object())
            return nullptr;
        const auto found = m_object.find(key);
        if (found == m_object.end() || found->is_null())
            return nullptr;
        return &*found;
    }

    const Json &required(const char *key) const
    {
        const Json *value = find(key);
        if (!value)
            fail(ConfigurationError::Kind::missingValue, key, {});
        return *value;
    }

    // Whole numbers written with a fraction part of zero ("3.0") are whole numbers too.
    static std::optional<std::int64_t> toInteger(const Json &value)
    {
        // This test has to come before is_number_integer(), which is also true for unsigned
        // values. Without it, a number above 2^63 - 1 would be converted to a signed one and come
        // out changed.
        if (value.is_number_unsigned()) {
            const auto unsignedValue = value.get<std::uint64_t>();
            if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(unsignedValue);
        }
        if (value.is_number_integer())
            return value.get<std::int64_t>();
        if (value.is_number_float()) {
            const double number = value.get<double>();
            constexpr double limit = 9223372036854775808.0; // 2^63
            // The upper bound is exclusive because 2^63 is one more than the largest 64-bit
            // integer, and that largest integer has no exact double. The lower bound -2^63 does
            // fit and is let through. So 3.0 gives 3, while 3.5 and 2^63 give nullopt.
            if (!std::isfinite(number) || std::trunc(number) != number || number < -limit || number >= limit)
                return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        return std::nullopt;
    }

    std::int64_t asInteger(const char *key, const Json &value) const
    {
        const auto converted = toInteger(value);
        if (!converted)
            fail(ConfigurationError::Kind::wrongType, key, "a whole number");
        return *converted;
    }

    float asFloat(const char *key, const Json &value) const
    {
        if (!value.is_number())
            fail(ConfigurationError::Kind::wrongType, key, "a number");
        const double number = value.get<double>();
        // The range is checked while the value is still a double, since converting one beyond the
        // range of float is undefined. 1e39 is refused here; a value within the range is rounded
        // to a nearby float.
        if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max())
            fail(ConfigurationError::Kind::wrongType, key, "a number within the range of 32-bit floats");
        return static_cast<float>(number);
    }

    std::string asText(const char *key, const Json &value) const
    {
        if (!value.is_string())
            fail(ConfigurationError::Kind::wrongType, key, "a text");
        return value.get<std::string>();
    }

    const Json &m_object;
    ConfigurationComponent m_component;
};

// `Record` is named by the caller because it cannot be deduced from the lambda. Only DecodeFault
// is caught, so an exception of another type, such as std::bad_alloc, passes on to the caller.
template <typename Record, typename Decode> Expected<Record, ConfigurationError> decodeWith(Decode &&decode)
{
    try {
        return decode();
    } catch (const DecodeFault &fault) {
        return vm::unexpected(fault.error);
    }
}

// The inverse of the comparisons in decodeDiffusionConfiguration(). A new enumerator needs its own
// text here, because whatever is not scaledLinear is written as "linear".
const char *scheduleText(BetaSchedule schedule)
{
    return schedule == BetaSchedule::scaledLinear ? "scaled_linear" : "linear";
}

const char *activationText(ClipActivation activation)
{
    return activation == ClipActivation::gelu ? "gelu" : "quick_gelu";
}

// Takes the list by value, so toJson() can pass a field of a const record and leave that record's
// order untouched.
template <typename T> std::vector<T> reversed(std::vector<T> list)
{
    std::reverse(list.begin(), list.end());
    return list;
}

} // namespace

Expected<DiffusionConfiguration, ConfigurationError> decodeDiffusionConfiguration(const Json &document)
{
    return decodeWith<DiffusionConfiguration>([&] {
        const Reader reader(document, ConfigurationComponent::scheduler);
        DiffusionConfiguration configuration;
        // The key is required, so the record's initial value never stands in for a missing one.
        // Texts are compared exactly: "Linear" fails as unknownValue, with the text found as the
        // detail.
        const std::string schedule = reader.text("beta_schedule");
        if (schedule == "linear")
            configuration.betaSchedule = BetaSchedule::linear;
        else if (schedule == "scaled_linear")
            configuration.betaSchedule = BetaSchedule::scaledLinear;
        else
            reader.fail(ConfigurationError::Kind::unknownValue, "beta_schedule", schedule);
        // Reads run in this order and the first fault ends the decoding, so a file without both
        // beta_start and beta_end reports beta_start.
        configuration.betaStart = reader.number("beta_start");
        configuration.betaEnd = reader.number("beta_end");
        configuration.trainSteps = reader.integer("num_train_timesteps");
        return configuration;
    });
}

Expected<UNetConfiguration, ConfigurationError> decodeUNetConfiguration(const Json &document)
{
    return decodeWith<UNetConfiguration>([&] {
        const Reader reader(document, ConfigurationComponent::unet);
        UNetConfiguration configuration;
        configuration.blockOutChannels = reader.integerList("block_out_channels");
        // The channel list is read first because its length is the repeat count for the settings
        // below that may be a single number. An empty list makes the count 0, and such single
        // numbers then become empty lists.
        const std::size_t blocks = configuration.blockOutChannels.size();
        configuration.layersPerBlock = reader.integerListOrRepeated("layers_per_block", blocks);
        // Unlike its neighbours, a single number is not repeated here: 2 gives {1, 1, 1, 1}, just
        // as an absent key does. The fallback has four entries whatever the number of blocks.
        configuration.transformerLayersPerBlock = reader.integerListIfPossible("transformer_layers_per_block")
                                                      .value_or(std::vector<std::int64_t>{1, 1, 1, 1});
        configuration.numHeads = reader.integerListOrRepeated("attention_head_dim", blocks);
        configuration.crossAttentionDimension = reader.integerListOrRepeated("cross_attention_dim", blocks);
        // Stored back to front: ["A", "B", "C"] in the file becomes {"C", "B", "A"}. Code that
        // pairs this list with downBlockTypes or blockOutChannels by index must allow for that;
        // toJson() turns it round again.
        configuration.upBlockTypes = reversed(reader.textList("up_block_types"));
        configuration.convolutionInKernel = reader.optionalInteger("conv_in_kernel").value_or(3);
        configuration.convolutionOutKernel = reader.optionalInteger("conv_out_kernel").value_or(3);
        configuration.midBlockLayers = reader.optionalInteger("mid_block_layers").value_or(2);
        configuration.inputChannels = reader.integer("in_channels");
        configuration.outputChannels = reader.integer("out_channels");
        configuration.normNumGroups = reader.integer("norm_num_groups");
        configuration.downBlockTypes = reader.textList("down_block_types");
        // These three stay empty when the file lacks them; no default is filled in, so absence
        // remains visible to whoever uses the record.
        configuration.additionEmbedType = reader.optionalText("addition_embed_type");
        configuration.additionTimeEmbedDimension = reader.optionalInteger("addition_time_embed_dim");
        configuration.projectionClassEmbeddingsInputDimension =
            reader.optionalInteger("projection_class_embeddings_input_dim");
        return configuration;
    });
}

Expected<CLIPTextModelConfiguration, ConfigurationError>
decodeCLIPTextModelConfiguration(const Json &document)
{
    return decodeWith<CLIPTextModelConfiguration>([&] {
        const Reader reader(document, ConfigurationComponent::textEncoder);
        CLIPTextModelConfiguration configuration;
        const std::vector<std::string> architectures = reader.textList("architectures");
        // The first entry decides whether the model has a projection; without one there is
        // nothing to decide by, so such a file is refused.
        if (architectures.empty())
            reader.fail(ConfigurationError::Kind::wrongType, "architectures",
                        "a list with at least one entry");
        // A projection_dim in a file whose first architecture lacks "WithProjection" is ignored,
        // even if it is of the wrong form. With a matching name but no such key,
        // projectionDimensions stays empty and decoding goes on.
        if (architectures.front().find("WithProjection") != std::string::npos)
            configuration.projectionDimensions = reader.optionalInteger("projection_dim");
        // Without the key the record keeps its initial value, ClipActivation::fast. A text that is
        // neither of the two known ones is refused and does not fall back to that value.
        if (const auto activation = reader.optionalText("hidden_act")) {
            if (*activation == "quick_gelu")
                configuration.hiddenActivation = ClipActivation::fast;
            else if (*activation == "gelu")
                configuration.hiddenActivation = ClipActivation::gelu;
            else
                reader.fail(ConfigurationError::Kind::unknownValue, "hidden_act", *activation);
        }
        configuration.numLayers = reader.integer("num_hidden_layers");
        configuration.modelDimensions = reader.integer("hidden_size");
        configuration.numHeads = reader.integer("num_attention_heads");
        configuration.maxLength = reader.integer("max_position_embeddings");
        configuration.vocabularySize = reader.integer("vocab_size");
        return configuration;
    });
}

Expected<AutoencoderConfiguration, ConfigurationError> decodeAutoencoderConfiguration(const Json &document)
{
    return decodeWith<AutoencoderConfiguration>([&] {
        const Reader reader(document, ConfigurationComponent::autoencoder);
        AutoencoderConfiguration configuration;
        // The same default is the field's initial value in the record, so the two have to change
        // together.
        configuration.scalingFactor = reader.optionalNumber("scaling_factor").value_or(0.18215f);
        configuration.inputChannels = reader.integer("in_channels");
        configuration.outputChannels = reader.integer("out_channels");
        configuration.latentChannelsIn = reader.integer("latent_channels");
        configuration.blockOutChannels = reader.integerList("block_out_channels");
        // Here this key must be one number; a list, which the UNet decoder accepts under the same
        // key, is a wrongType error.
        configuration.layersPerBlock = reader.integer("layers_per_block");
        configuration.normNumGroups = reader.integer("norm_num_groups");
        return configuration;
    });
}

Json toJson(const DiffusionConfiguration &configuration)
{
    // The floats widen to JSON doubles without loss, so the narrowing in asFloat() gives the same
    // values back.
    return Json{{"beta_schedule", scheduleText(configuration.betaSchedule)},
                {"beta_start", configuration.betaStart},
                {"beta_end", configuration.betaEnd},
                {"num_train_timesteps", configuration.trainSteps}};
}

Json toJson(const UNetConfiguration &configuration)
{
    // Settings per block are written as lists even where the file had one number: a 2 that was
    // read as {2, 2, 2} is written as [2, 2, 2], which decodes to an equal record.
    Json json{{"in_channels", configuration.inputChannels},
              {"out_channels", configuration.outputChannels},
              {"conv_in_kernel", configuration.convolutionInKernel},
              {"conv_out_kernel", configuration.convolutionOutKernel},
              {"block_out_channels", configuration.blockOutChannels},
              {"layers_per_block", configuration.layersPerBlock},
              {"mid_block_layers", configuration.midBlockLayers},
              {"transformer_layers_per_block", configuration.transformerLayersPerBlock},
              {"attention_head_dim", configuration.numHeads},
              {"cross_attention_dim", configuration.crossAttentionDimension},
              {"norm_num_groups", configuration.normNumGroups},
              {"down_block_types", configuration.downBlockTypes},
              {"up_block_types", reversed(configuration.upBlockTypes)}};
    // Empty optionals leave their key out, which the decoder reads back as empty.
    if (configuration.additionEmbedType)
        json["addition_embed_type"] = *configuration.additionEmbedType;
    if (configuration.additionTimeEmbedDimension)
        json["addition_time_embed_dim"] = *configuration.additionTimeEmbedDimension;
    if (configuration.projectionClassEmbeddingsInputDimension)
        json["projection_class_embeddings_input_dim"] =
            *configuration.projectionClassEmbeddingsInputDimension;
    return json;
}

Json toJson(const CLIPTextModelConfiguration &configuration)
{
    // The record does not keep the architecture's name, so a short text takes its place. It needs
    // only to contain "WithProjection" or not, since that is what makes the decoder look for
    // projection_dim, and it must be in a list because the decoder reads one.
    Json json{
        {"num_hidden_layers", configuration.numLayers},
        {"hidden_size", configuration.modelDimensions},
        {"num_attention_heads", configuration.numHeads},
        {"max_position_embeddings", configuration.maxLength},
        {"vocab_size", configuration.vocabularySize},
        {"hidden_act", activationText(configuration.hiddenActivation)},
        {"architectures", Json::array({configuration.projectionDimensions ? "WithProjection" : "Other"})}};
    if (configuration.projectionDimensions)
        json["projection_dim"] = *configuration.projectionDimensions;
    return json;
}

Json toJson(const AutoencoderConfiguration &configuration)
{
    // The scaling factor is written even when decoding had filled in the default, so a file
    // without that key gains it.
    return Json{{"in_channels", configuration.inputChannels},
                {"out_channels", configuration.outputChannels},
                {"latent_channels", configuration.latentChannelsIn},
                {"block_out_channels", configuration.blockOutChannels},
                {"layers_per_block", configuration.layersPerBlock},
                {"norm_num_groups", configuration.normNumGroups},
                {"scaling_factor", configuration.scalingFactor}};
}

namespace {

template <typename Record, typename Decode>
Expected<Record, ConfigurationError> readWith(std::string_view text, ConfigurationComponent component,
                                              Decode decode)
{
    // With exceptions switched off, malformed text gives a discarded value, which the next line
    // tests. Text that parses but is not an object, such as [1, 2], is reported as notJson too.
    Json document = Json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return vm::unexpected(ConfigurationError{ConfigurationError::Kind::notJson, component, {}, {}});
    auto record = decode(document);
    if (!record)
        return record;
    // The overload of validate() follows from the record's type. It runs only on a completely
    // decoded record, so its checks can count on the required fields having been read.
    if (auto valid = validate(record.value()); !valid)
        return vm::unexpected(valid.error());
    return record;
}

} // namespace

// The component given here labels parse failures, while the decoder labels its own, so both must
// name the same one for errors to point at one file.
Expected<DiffusionConfiguration, ConfigurationError> readDiffusionConfiguration(std::string_view text)
{
    return readWith<DiffusionConfiguration>(text, ConfigurationComponent::scheduler,
                                            decodeDiffusionConfiguration);
}

Expected<UNetConfiguration, ConfigurationError> readUNetConfiguration(std::string_view text)
{
    return readWith<UNetConfiguration>(text, ConfigurationComponent::unet, decodeUNetConfiguration);
}

// Both text encoder files are read through here, so an error names the textEncoder component for
// either of them.
Expected<CLIPTextModelConfiguration, ConfigurationError> readCLIPTextModelConfiguration(std::string_view text)
{
    return readWith<CLIPTextModelConfiguration>(text, ConfigurationComponent::textEncoder,
                                                decodeCLIPTextModelConfiguration);
}

Expected<AutoencoderConfiguration, ConfigurationError> readAutoencoderConfiguration(std::string_view text)
{
    return readWith<AutoencoderConfiguration>(text, ConfigurationComponent::autoencoder,
                                              decodeAutoencoderConfiguration);
}

} // namespace vm::nebulith

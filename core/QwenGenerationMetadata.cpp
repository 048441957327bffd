/*
 * Turns a render's engine details into a JSON object and back. Writing and reading share the same
 * key texts, so a key renamed in one function must be renamed in the other. Reading checks the
 * required values first, then maps the mode and variant texts to enum cases, then fills the
 * optional fields through readOptional. A failure at any step rejects the whole record, so the
 * caller gets a complete value or none.
 */
#include "core/QwenGenerationMetadata.h"

#include "core/JsonFields.h"

#include <cmath>

#include <string>

namespace vm {

Json toJson(const QwenGenerationMetadata &metadata)
{
    Json json = Json::object();
    json["mode"] = std::string(rawValue(metadata.mode));
    json["variant"] = std::string(rawValue(metadata.variant));
    if (metadata.engineCommit)
        json["engineCommit"] = metadata.engineCommit->toStdString();
    if (metadata.adapterRevision)
        json["adapterRevision"] = metadata.adapterRevision->toStdString();
    if (metadata.adapterSHA256)
        json["adapterSHA256"] = metadata.adapterSHA256->toStdString();
    if (metadata.sigmas)
        json["sigmas"] = *metadata.sigmas;
    json["elapsedSeconds"] = metadata.elapsedSeconds;
    json["transparentBackground"] = metadata.transparentBackground;
    if (metadata.fastDecode)
        json["fastDecode"] = *metadata.fastDecode;
    return json;
}

namespace {

// An optional member: absent (or null) is fine, present with the wrong type is not.
template <typename T, typename Reader>
bool readOptional(const Json &json, std::string_view key, Reader read, std::optional<T> &out)
{
    if (!jsonfields::member(json, key)) {
        out.reset();
        return true;
    }
    // The key is present here, so an empty result means its value was unusable, and false makes
    // the caller refuse the record. For example, "sigmas": "x" gives no list from numberList,
    // while leaving "sigmas" out passes.
    out = read(json, key);
    return out.has_value();
}

std::optional<std::vector<double>> numberList(const Json &json, std::string_view key)
{
    const Json *value = jsonfields::member(json, key);
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<double> numbers;
    numbers.reserve(value->size());
    for (const Json &element : *value) {
        // One bad element drops the whole list: [1.0, "x"] gives no value, not [1.0]. The type
        // test has to come first, because asking a string for a double throws. An empty array
        // passes and gives an empty list, which toJson writes back as [] rather than leaving the
        // key out.
        if (!element.is_number() || !std::isfinite(element.get<double>()))
            return std::nullopt;
        numbers.push_back(element.get<double>());
    }
    return numbers;
}

} // namespace

std::optional<QwenGenerationMetadata> qwenGenerationMetadataFromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    const auto modeText = jsonfields::string(json, "mode");
    const auto variantText = jsonfields::string(json, "variant");
    const auto elapsed = jsonfields::number(json, "elapsedSeconds");
    const auto transparent = jsonfields::boolean(json, "transparentBackground");
    if (!modeText || !variantText || !elapsed || !transparent)
        return std::nullopt;
    const auto mode = qwenGenerationModeFromRawValue(modeText->toStdString());
    const auto variant = qwenImageVariantFromRawValue(variantText->toStdString());
    if (!mode || !variant)
        return std::nullopt;

    QwenGenerationMetadata metadata;
    metadata.mode = *mode;
    metadata.variant = *variant;
    metadata.elapsedSeconds = *elapsed;
    metadata.transparentBackground = *transparent;
    if (!readOptional(json, "engineCommit", jsonfields::string, metadata.engineCommit) ||
        !readOptional(json, "adapterRevision", jsonfields::string, metadata.adapterRevision) ||
        !readOptional(json, "adapterSHA256", jsonfields::string, metadata.adapterSHA256) ||
        !readOptional(json, "sigmas", numberList, metadata.sigmas) ||
        !readOptional(json, "fastDecode", jsonfields::boolean, metadata.fastDecode))
        return std::nullopt;
    return metadata;
}

} // namespace vm

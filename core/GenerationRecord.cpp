/*
 * Converts a history record to JSON and back, and checks file names. Encoding goes through toJson
 * and then to text; decoding parses the text and hands the value to generationRecordFromJson,
 * which returns a whole record or nothing. The member names are the file format, so both
 * directions must use the same ones.
 */
#include "core/GenerationRecord.h"

#include "core/JsonFields.h"
#include "platform/Uuid.h"

#include <cmath>

namespace vm {

Json toJson(const GenerationRecord &record)
{
    Json json = Json::object();
    json["id"] = record.id.toStdString();
    json["createdAt"] = formatIsoDate(record.createdAt);
    json["prompt"] = record.prompt.toStdString();
    json["negativePrompt"] = record.negativePrompt.toStdString();
    json["seed"] = record.seed;
    json["steps"] = record.steps;
    json["guidance"] = jsonfields::shortestFloat(record.guidance);
    json["width"] = record.width;
    json["height"] = record.height;
    json["modelRepositoryID"] = record.modelRepositoryID.toStdString();
    json["imageFilename"] = record.imageFilename.toStdString();
    // Without metadata the member is left out, which the reader accepts as a record that has none.
    if (record.qwenMetadata)
        json["qwenMetadata"] = toJson(*record.qwenMetadata);
    return json;
}

std::optional<GenerationRecord> generationRecordFromJson(const Json &json)
{
    using namespace jsonfields;
    if (!json.is_object())
        return std::nullopt;
    const auto id = string(json, "id");
    const auto createdAt = isoDate(json, "createdAt");
    const auto prompt = string(json, "prompt");
    const auto negativePrompt = string(json, "negativePrompt");
    const auto seed = uint64(json, "seed");
    const auto steps = int64(json, "steps");
    const auto guidance = number(json, "guidance");
    const auto width = int64(json, "width");
    const auto height = int64(json, "height");
    const auto modelRepositoryID = string(json, "modelRepositoryID");
    const auto imageFilename = string(json, "imageFilename");
    // Tests presence, not value: a seed of 0 or an empty negative prompt still counts as given.
    if (!id || !createdAt || !prompt || !negativePrompt || !seed || !steps || !guidance || !width ||
        !height || !modelRepositoryID || !imageFilename)
        return std::nullopt;
    // The guidance is kept as a float: a double past its range would become infinity.
    if (!std::isfinite(float(*guidance)))
        return std::nullopt;
    // UUID text is read without regard to case and always kept in upper case.
    const QString uuid = id->toUpper();
    if (!isUuidString(uuid))
        return std::nullopt;

    GenerationRecord record;
    record.id = uuid;
    record.createdAt = *createdAt;
    record.prompt = *prompt;
    record.negativePrompt = *negativePrompt;
    record.seed = *seed;
    record.steps = *steps;
    record.guidance = float(*guidance);
    record.width = *width;
    record.height = *height;
    record.modelRepositoryID = *modelRepositoryID;
    record.imageFilename = *imageFilename;
    // A missing member is fine, but one that is present and does not decode rejects the whole
    // record instead of quietly losing the details.
    if (const Json *metadata = member(json, "qwenMetadata")) {
        record.qwenMetadata = qwenGenerationMetadataFromJson(*metadata);
        if (!record.qwenMetadata)
            return std::nullopt;
    }
    return record;
}

QByteArray encodeGenerationRecord(const GenerationRecord &record)
{
    return QByteArray::fromStdString(prettyJson(toJson(record)));
}

// Unparsable bytes and a JSON value that is no valid record both give nothing, so a caller cannot
// tell them apart.
std::optional<GenerationRecord> decodeGenerationRecord(const QByteArray &bytes)
{
    const auto json = parseJson(bytes);
    if (!json)
        return std::nullopt;
    return generationRecordFromJson(*json);
}

// Only the exact names "." and ".." are refused, so "a..b.png" and ".hidden" pass while "a/b.png"
// does not.
bool isPlainFileName(const QString &name)
{
    // A NUL would cut the path short at the system call, so "..\0x" would name the parent.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) &&
           name != QLatin1String(".") && name != QLatin1String("..");
}

} // namespace vm

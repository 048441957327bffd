/*
 * Converts the record of a successful render to compact JSON and back. Decoding is all or nothing:
 * bytes that do not parse, a missing key, a value of the wrong type or a date the conversion
 * rejects give nullopt, not a half-filled record.
 */
#include "video/VideoVerification.h"

#include "video/ReferenceDate.h"

namespace vm {

Json toJson(const VideoVerificationRecord &record)
{
    Json json = Json::object();
    json["modelRevision"] = record.modelRevision.toStdString();
    json["engineVersion"] = record.engineVersion.toStdString();
    json["profile"] = record.profile.toStdString();
    json["date"] = secondsSinceReferenceDate(record.date);
    return json;
}

std::string encodeVerificationRecord(const VideoVerificationRecord &record)
{
    return compactJson(toJson(record));
}

std::optional<VideoVerificationRecord> videoVerificationRecordFromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    // A missing key and a value that is not a string both give nullopt; an empty string still
    // counts as present.
    const auto text = [&](const char *key) -> std::optional<QString> {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_string())
            return std::nullopt;
        return QString::fromStdString(found->get<std::string>());
    };
    const auto revision = text("modelRevision");
    const auto engineVersion = text("engineVersion");
    const auto profile = text("profile");
    const auto date = json.find("date");
    // The number check must precede get<double>(), which throws on other types. Whole numbers pass
    // as well as fractions.
    if (!revision || !engineVersion || !profile || date == json.end() || !date->is_number())
        return std::nullopt;
    const auto when = timestampFromReferenceSeconds(date->get<double>());
    if (!when)
        return std::nullopt;
    return VideoVerificationRecord{*revision, *engineVersion, *profile, *when};
}

std::optional<VideoVerificationRecord> decodeVerificationRecord(const QByteArray &bytes)
{
    const auto json = parseJson(bytes);
    return json ? videoVerificationRecordFromJson(*json) : std::nullopt;
}

} // namespace vm

#include "core/VideoTypes.h"

#include "platform/Uuid.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace vm {

QString rawValue(VideoCapability capability)
{
    switch (capability) {
    case VideoCapability::textToVideo:
        return QStringLiteral("textToVideo");
    case VideoCapability::imageToVideo:
        return QStringLiteral("imageToVideo");
    case VideoCapability::videoToVideo:
        return QStringLiteral("videoToVideo");
    }
    return {};
}

std::optional<VideoCapability> videoCapabilityFromRawValue(const QString &text)
{
    for (VideoCapability capability :
         {VideoCapability::textToVideo, VideoCapability::imageToVideo, VideoCapability::videoToVideo})
        if (rawValue(capability) == text)
            return capability;
    return std::nullopt;
}

QString rawValue(VideoRuntime runtime)
{
    switch (runtime) {
    case VideoRuntime::ltxMLX:
        return QStringLiteral("ltxMLX");
    case VideoRuntime::lanceMLX:
        return QStringLiteral("lanceMLX");
    case VideoRuntime::mlxGen:
        return QStringLiteral("mlxGen");
    case VideoRuntime::diffusersMPS:
        return QStringLiteral("diffusersMPS");
    }
    return {};
}

std::optional<VideoRuntime> videoRuntimeFromRawValue(const QString &text)
{
    for (VideoRuntime runtime :
         {VideoRuntime::ltxMLX, VideoRuntime::lanceMLX, VideoRuntime::mlxGen, VideoRuntime::diffusersMPS})
        if (rawValue(runtime) == text)
            return runtime;
    return std::nullopt;
}

VideoEngineIdentity engineIdentity(VideoRuntime runtime)
{
    switch (runtime) {
    case VideoRuntime::ltxMLX:
        return {QStringLiteral("ltxMLX"), QStringLiteral("ltx-mlx-local")};
    case VideoRuntime::lanceMLX:
        return {QStringLiteral("lanceMLX"), QStringLiteral("lance-mlx-managed")};
    case VideoRuntime::mlxGen:
        return {QStringLiteral("mlxGen"), QStringLiteral("mlx-gen-0.18")};
    case VideoRuntime::diffusersMPS:
        return {QStringLiteral("diffusersMPS"), QStringLiteral("diffusers-0.39")};
    }
    return {};
}

namespace {

std::mutex revisionsMutex;

std::map<QString, QString> &revisionTable()
{
    static std::map<QString, QString> table;
    return table;
}

} // namespace

void setPinnedVideoRevisions(std::map<QString, QString> revisions)
{
    std::lock_guard lock(revisionsMutex);
    revisionTable() = std::move(revisions);
}

std::map<QString, QString> pinnedVideoRevisions()
{
    std::lock_guard lock(revisionsMutex);
    return revisionTable();
}

QString VideoModel::pinnedRevision() const
{
    std::lock_guard lock(revisionsMutex);
    const auto &table = revisionTable();
    const auto found = table.find(id);
    return found == table.end() ? QString() : found->second;
}

int normalisedFrameCount(int requestedFrames, int frameDivisor)
{
    const std::int64_t d = std::max(frameDivisor, 1);
    const std::int64_t k = requestedFrames >= 2 ? (std::int64_t(requestedFrames) - 1) / d : 0;
    return int(d * std::max<std::int64_t>(k, 1) + 1);
}

QString videoProfileID(int width, int height, int frames)
{
    return QStringLiteral("%1x%2-%3").arg(width).arg(height).arg(frames);
}

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

void putOptional(Json &json, const char *key, const std::optional<QString> &value)
{
    if (value)
        json[key] = utf8(*value);
}

} // namespace

Json toJson(const VideoGenerationRecord &record)
{
    Json json = Json::object();
    if (record.schemaVersion)
        json["schemaVersion"] = *record.schemaVersion;
    json["id"] = utf8(record.id);
    json["createdAt"] = formatIsoDate(record.createdAt);
    json["prompt"] = utf8(record.prompt);
    json["modelID"] = utf8(record.modelID);
    putOptional(json, "modelRepository", record.modelRepository);
    putOptional(json, "modelRevision", record.modelRevision);
    putOptional(json, "engineID", record.engineID);
    putOptional(json, "engineVersion", record.engineVersion);
    putOptional(json, "profileID", record.profileID);
    json["mode"] = utf8(rawValue(record.mode));
    json["seed"] = record.seed;
    json["width"] = record.width;
    json["height"] = record.height;
    json["frames"] = record.frames;
    json["fps"] = record.fps;
    json["steps"] = record.steps;
    json["guidance"] = record.guidance;
    json["elapsed"] = record.elapsed;
    putOptional(json, "sourceKind", record.sourceKind);
    json["videoPath"] = utf8(record.videoPath);
    putOptional(json, "outputSHA256", record.outputSHA256);
    return json;
}

namespace {

// Reads one member; a missing required member or a wrong type makes the record unreadable.
class Reader {
public:
    explicit Reader(const Json &json) : m_json(json) {}

    bool ok() const { return m_ok; }

    QString string(const char *key)
    {
        const Json *value = member(key);
        if (!value || !value->is_string())
            return fail<QString>();
        return QString::fromStdString(value->get_ref<const std::string &>());
    }

    std::optional<QString> optionalString(const char *key)
    {
        if (absent(key))
            return std::nullopt;
        return string(key);
    }

    template <typename Int> Int integer(const char *key)
    {
        const Json *value = member(key);
        if (!value)
            return fail<Int>();
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            if (number > std::uint64_t(std::numeric_limits<Int>::max()))
                return fail<Int>();
            return Int(number);
        }
        if (value->is_number_integer()) {
            const auto number = value->get<std::int64_t>();
            if (number < std::numeric_limits<Int>::min() || number > std::numeric_limits<Int>::max())
                return fail<Int>();
            return Int(number);
        }
        // A whole number written with a fraction part ("24.0") is still that number.
        if (value->is_number_float()) {
            const double number = value->get<double>();
            if (std::trunc(number) != number || number < double(std::numeric_limits<Int>::min()) ||
                number >= -double(std::numeric_limits<Int>::min()))
                return fail<Int>();
            return Int(number);
        }
        return fail<Int>();
    }

    template <typename Int> std::optional<Int> optionalInteger(const char *key)
    {
        if (absent(key))
            return std::nullopt;
        return integer<Int>(key);
    }

    double number(const char *key)
    {
        const Json *value = member(key);
        // A literal too large for a double parses as infinity, which no record can write back.
        if (!value || !value->is_number() || !std::isfinite(value->get<double>()))
            return fail<double>();
        return value->get<double>();
    }

private:
    const Json *member(const char *key) const
    {
        const auto found = m_json.find(key);
        return found == m_json.end() ? nullptr : &*found;
    }
    // Optional members may be missing or null.
    bool absent(const char *key) const
    {
        const Json *value = member(key);
        return !value || value->is_null();
    }
    template <typename T> T fail()
    {
        m_ok = false;
        return T{};
    }

    const Json &m_json;
    bool m_ok = true;
};

} // namespace

std::optional<VideoGenerationRecord> videoGenerationRecordFromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    Reader read(json);
    VideoGenerationRecord record;
    record.schemaVersion = read.optionalInteger<int>("schemaVersion");
    record.id = read.string("id").toUpper();
    const QString createdAt = read.string("createdAt");
    record.prompt = read.string("prompt");
    record.modelID = read.string("modelID");
    record.modelRepository = read.optionalString("modelRepository");
    record.modelRevision = read.optionalString("modelRevision");
    record.engineID = read.optionalString("engineID");
    record.engineVersion = read.optionalString("engineVersion");
    record.profileID = read.optionalString("profileID");
    const QString mode = read.string("mode");
    record.seed = read.integer<std::int64_t>("seed");
    record.width = read.integer<int>("width");
    record.height = read.integer<int>("height");
    record.frames = read.integer<int>("frames");
    record.fps = read.integer<int>("fps");
    record.steps = read.integer<int>("steps");
    record.guidance = read.number("guidance");
    record.elapsed = read.number("elapsed");
    record.sourceKind = read.optionalString("sourceKind");
    record.videoPath = read.string("videoPath");
    record.outputSHA256 = read.optionalString("outputSHA256");
    if (!read.ok())
        return std::nullopt;

    const auto date = parseIsoDate(createdAt.toStdString());
    const auto capability = videoCapabilityFromRawValue(mode);
    if (!date || !capability || !isUuidString(record.id))
        return std::nullopt;
    record.createdAt = *date;
    record.mode = *capability;
    return record;
}

} // namespace vm

/*
 * Converts the video types to their stored text and JSON and back, and supplies the pinned
 * revisions, frame counts and hashes that go with them. Each enumeration is parsed by comparing
 * the text with rawValue, so one switch fixes the spelling for both directions. A record is
 * written key by key in toJson and read back through Reader, which remembers a failure so that
 * videoGenerationRecordFromJson can read everything and check once. The hashes mix in the same
 * fields that the types' equality compares.
 */
#include "core/VideoTypes.h"

#include "platform/RegularFile.h"
#include "platform/Uuid.h"

#include <cmath>
#include <limits>

namespace vm {

// These texts are written into records as the mode, so changing one makes records that hold the
// old text unreadable.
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
    // Reached only by a value outside the enumeration. With no default label above, compilers can
    // warn when a new enumerator has no case.
    return {};
}

// Tries each listed value against rawValue, so the match is exact and case-sensitive:
// "TextToVideo" gives nullopt. A new enumerator must be added to this list too, or its own raw
// text would not be read back.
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

// Works like videoCapabilityFromRawValue: a runtime left out of this list can be written but not
// parsed.
std::optional<VideoRuntime> videoRuntimeFromRawValue(const QString &text)
{
    for (VideoRuntime runtime :
         {VideoRuntime::ltxMLX, VideoRuntime::lanceMLX, VideoRuntime::mlxGen, VideoRuntime::diffusersMPS})
        if (rawValue(runtime) == text)
            return runtime;
    return std::nullopt;
}

// The first text equals rawValue(runtime). The second is a fixed text, not asked of the installed
// engine, so it has to be edited here when the engine changes.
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

// The table is built on the first call, which C++ makes thread-safe for a local static, and the
// returned reference stays valid until the program's static objects are destroyed.
const std::vector<std::pair<QString, QString>> &pinnedVideoRevisions()
{
    static const std::vector<std::pair<QString, QString>> table = {
        {"fennick/ltx-2.3-mlx-q4", "56a5866d638ecfe37c54d348e88938235185c2d4"},
        {"fennick/ltx-2.5-mlx-q4", "e9a20add8c5937fcab635fb8e7a52926487a5776"},
        {"fennick/ltx-2.3-mlx-q8", "6671a7572a530862d1d60ce393b5d93491e3f76b"},
        {"fennick/ltx-2.5-mlx-q8", "746ca9aacb697d2c739f544d68b584214dedcc75"},
        {"fennick/ltx-2.3-mlx", "cfc837526e56abf8657823a0ae192eec3a40177d"},
        {"fennick/ltx-2.5-mlx", "e378b7e1b50fcb1795fce74219b40bb0b1ede1e2"},
        {"mlx-community/Lance-3B-Video-bf16", "b70ba0a53c14eef573570fe65b31e295bd8216af"},
        {"Corvanta/wan2.2-ti2v-5b-diffusers-8bit", "6875952a110b6bdbcfc00d72b1d89a8e02ab0fc3"},
        {"Corvanta/wan2.2-ti2v-5b-diffusers-bf16", "6738b2cac00ffda2c57758711cf5e67886e91e75"},
        {"Corvanta/wan2.2-t2v-a14b-diffusers-8bit", "39ee5f1f630789956f29f40b5c2c6d48c6e9a798"},
        {"Corvanta/wan2.2-i2v-a14b-diffusers-8bit", "1a17fbea2649c576de844e08e79fe56296751efa"},
        {"zai-org/CogVideoX-2b", "1137dacfc2c9c012bed6a0793f4ecf2ca8e7ba01"},
        {"zai-org/CogVideoX-5b", "8fc5b281006c82b82d34fd2543d2f0ebb4e7e321"},
        {"zai-org/CogVideoX-5b-I2V", "a6f0f4858a8395e7429d82493864ce92bf73af11"},
        {"hunyuanvideo-community/HunyuanVideo", "e8c2aaa66fe3742a32c11a6766aecbf07c56e773"},
        {"hunyuanvideo-community/HunyuanVideo-I2V", "fb9d287ef02fe6d39f2e23df6dcec1294e6c28d2"},
        {"hunyuanvideo-community/HunyuanVideo-1.5-Diffusers-480p_t2v_distilled",
         "1abb14f06518f37448dcf3a6917dd086dd7045c7"},
        {"hunyuanvideo-community/HunyuanVideo-1.5-Diffusers-480p_i2v_step_distilled",
         "854c04a4c8a53d990b418c7478f0802c0fc8c726"},
        {"Tessaline/sulphur-2-distill-mlx-q4", "d210a0937cac3464ef80c74806e886beddf19a8e"},
    };
    return table;
}

// Compares the whole id, case included, so a repository that differs only in letter case has no
// pin.
QString VideoModel::pinnedRevision() const
{
    for (const auto &[repository, revision] : pinnedVideoRevisions())
        if (repository == id)
            return revision;
    return {};
}

// Rounds down to a multiple of the divisor plus one, but never below one multiple. With divisor 8,
// 100 frames give k = 99 / 8 = 12 and so 97, while 5 frames give k = 0, raised to 1, and so 9. A
// divisor below 1 counts as 1, which makes 2 the smallest result.
int normalisedFrameCount(int requestedFrames, int frameDivisor)
{
    const std::int64_t d = std::max(frameDivisor, 1);
    const std::int64_t k = requestedFrames >= 2 ? (std::int64_t(requestedFrames) - 1) / d : 0;
    return int(d * std::max<std::int64_t>(k, 1) + 1);
}

QString videoProfileID(int width, int height, int frames)
{
    // Chaining arg() works because an inserted integer cannot bring in a new % marker for the next
    // call to replace.
    return QStringLiteral("%1x%2-%3").arg(width).arg(height).arg(frames);
}

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// An absent value leaves the key out instead of writing null; Reader accepts both forms.
void putOptional(Json &json, const char *key, const std::optional<QString> &value)
{
    if (value)
        json[key] = utf8(*value);
}

} // namespace

// The keys must stay the same as those videoGenerationRecordFromJson asks for. A key changed on
// one side only makes a required member missing, or silently drops an optional one.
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
    // Only a reference is kept, so the JSON value must outlive the reader.
    explicit Reader(const Json &json) : m_json(json) {}

    bool ok() const { return m_ok; }

    QString string(const char *key)
    {
        const Json *value = member(key);
        if (!value || !value->is_string())
            return fail<QString>();
        // fromStdString decodes UTF-8, the counterpart of utf8() on the writing side.
        return QString::fromStdString(value->get_ref<const std::string &>());
    }

    // Absence is no failure, but a member that is present with the wrong type, such as the number
    // 5, still fails the whole record.
    std::optional<QString> optionalString(const char *key)
    {
        if (absent(key))
            return std::nullopt;
        return string(key);
    }

    // Accepts a number in any of the three forms the JSON value can hold, provided it fits Int
    // exactly; nothing is wrapped or rounded. Read as int, 3000000000 fails and 24.0 gives 24.
    template <typename Int> Int integer(const char *key)
    {
        const Json *value = member(key);
        if (!value)
            return fail<Int>();
        // Tested before the signed form because is_number_integer() is true for unsigned values as
        // well, and a value above the int64 maximum would wrap if it were fetched as signed.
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
            // The upper bound is the negated minimum, 2^31 for int and 2^63 for int64, and is
            // itself excluded. A double holds these powers of two exactly, whereas the int64
            // maximum would round up to 2^63 and let that value through to an undefined cast. 24.5
            // fails the trunc test, and so does NaN, which is unequal to itself.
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

    // Whole numbers pass too, so a guidance written as 3 reads as 3.0.
    double number(const char *key)
    {
        const Json *value = member(key);
        // A literal too large for a double parses as infinity, which no record can write back.
        if (!value || !value->is_number() || !std::isfinite(value->get<double>()))
            return fail<double>();
        return value->get<double>();
    }

private:
    // The pointer refers into m_json and is null when the key is missing. The caller has already
    // made sure that the value is an object.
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
    // Hands back an empty value so that the caller can go on reading; the value must not be used
    // once ok() is false.
    template <typename T> T fail()
    {
        m_ok = false;
        return T{};
    }

    const Json &m_json;
    // Once false it stays false, so a later successful read cannot hide an earlier failure.
    bool m_ok = true;
};

} // namespace

// All members are read before the single ok() check, and the record is returned only when that and
// the checks on date, mode and id pass. No half-filled record gets out.
std::optional<VideoGenerationRecord> videoGenerationRecordFromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    Reader read(json);
    VideoGenerationRecord record;
    record.schemaVersion = read.optionalInteger<int>("schemaVersion");
    // A lower-case id in the file is accepted and brought to the upper-case form that the record
    // promises.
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

    // Date and mode are held as plain text until here, because a string of the right type can
    // still be no date or name no mode.
    const auto date = parseIsoDate(createdAt.toStdString());
    const auto capability = videoCapabilityFromRawValue(mode);
    if (!date || !capability || !isUuidString(record.id))
        return std::nullopt;
    record.createdAt = *date;
    record.mode = *capability;
    return record;
}

bool hasVideoFile(const VideoGenerationRecord &record)
{
    return !record.videoPath.isEmpty() && isRegularFile(record.videoPath);
}

} // namespace vm

namespace {

// Shifting the running seed makes the result depend on order, so the same values in swapped
// fields, such as 768x512 and 512x768, normally hash differently.
void combine(std::size_t &seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

// Equal defaults hash alike because every field goes in, always in the same order. A field added
// to the struct belongs here too, or values differing only in it would collide.
std::size_t std::hash<vm::VideoDefaults>::operator()(const vm::VideoDefaults &defaults) const noexcept
{
    std::size_t seed = 0;
    for (int value : {defaults.width, defaults.height, defaults.frames, defaults.fps, defaults.steps})
        combine(seed, std::hash<int>{}(value));
    combine(seed, std::hash<double>{}(defaults.guidance));
    return seed;
}

// Covers every field of the model, as its equality does, so copies that differ in a single detail
// normally land on different hashes.
std::size_t std::hash<vm::VideoModel>::operator()(const vm::VideoModel &model) const noexcept
{
    std::size_t seed = 0;
    for (const QString *text : {&model.id, &model.name, &model.family, &model.variant, &model.precision,
                                &model.license, &model.commercialUse})
        combine(seed, qHash(*text));
    combine(seed, std::size_t(model.runtime));
    combine(seed, std::hash<double>{}(model.downloadGB));
    combine(seed, std::hash<int>{}(model.minimumMemoryGB));
    combine(seed, std::hash<int>{}(model.recommendedMemoryGB));
    // One bit per capability turns the set into a single number: textToVideo and imageToVideo set
    // bits 0 and 1, which gives 3.
    std::size_t capabilities = 0;
    for (vm::VideoCapability capability : model.capabilities)
        capabilities |= std::size_t(1) << std::size_t(capability);
    combine(seed, capabilities);
    combine(seed, std::hash<int>{}(model.frameDivisor));
    combine(seed, std::hash<vm::VideoDefaults>{}(model.defaults));
    // The shift binds tighter than the |, so the two flags take separate bits: gated alone gives
    // 2, alpha alone 1, both 3.
    combine(seed, std::size_t(model.isGated) << 1 | std::size_t(model.isAlpha));
    return seed;
}

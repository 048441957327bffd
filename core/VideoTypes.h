#pragma once

#include "platform/Json.h"

#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace vm {

// The generation mode of a video job; stored by these names.
enum class VideoCapability { textToVideo, imageToVideo, videoToVideo };

QString rawValue(VideoCapability capability);
std::optional<VideoCapability> videoCapabilityFromRawValue(const QString &text);

// The engine that renders a model.
enum class VideoRuntime { ltxMLX, lanceMLX, mlxGen, diffusersMPS };

QString rawValue(VideoRuntime runtime);
std::optional<VideoRuntime> videoRuntimeFromRawValue(const QString &text);

// How a record names the engine that rendered its video.
struct VideoEngineIdentity {
    QString engineID;
    QString engineVersion;
    bool operator==(const VideoEngineIdentity &) const = default;
};

VideoEngineIdentity engineIdentity(VideoRuntime runtime);

// A model's default render settings; also the settings a speed profile applies.
struct VideoDefaults {
    int width = 0;  // pixels
    int height = 0; // pixels
    int frames = 0;
    int fps = 0;
    int steps = 0;
    double guidance = 0;

    bool operator==(const VideoDefaults &) const = default;
};

// One entry of the video model catalogue. Copies held elsewhere (the selected model, a
// job) are compared with catalogue entries by full equality.
struct VideoModel {
    QString id;      // the hub repository id "owner/name", also the model's identity
    QString name;    // display name
    QString family;  // "LTX", "Lance", "Wan 2.2", "CogVideoX" or "HunyuanVideo"; compared exactly
    QString variant; // version, size, mode and precision joined by " · "
    VideoRuntime runtime = VideoRuntime::ltxMLX;
    QString precision; // derived from the runtime and the variant when the entry is made
    double downloadGB = 0;
    int minimumMemoryGB = 0;     // the least memory with which the model runs at all
    int recommendedMemoryGB = 0; // the memory from which the model is recommended
    std::set<VideoCapability> capabilities;
    int frameDivisor = 1; // frame counts are multiples of this plus one
    VideoDefaults defaults;
    QString license;
    QString commercialUse; // one sentence
    bool isGated = false;  // the hub repository needs accepted terms and a token
    bool isAlpha = false;

    bool supports(VideoCapability capability) const { return capabilities.contains(capability); }

    // The commit the catalogue pins the model's repository to. Only catalogue entries
    // have one; any other id gives an empty text, and a record made for it carries no
    // revision.
    QString pinnedRevision() const;

    bool operator==(const VideoModel &) const = default;
};

// The pinned revision of every catalogue model, as (repository id, 40-hex commit) pairs
// in their stored order, which is not the catalogue's: always look a revision up by id.
const std::vector<std::pair<QString, QString>> &pinnedVideoRevisions();

// One video job.
struct VideoGenerationRequest {
    VideoModel model;
    VideoCapability mode = VideoCapability::textToVideo;
    QString prompt;
    int width = 0;
    int height = 0;
    int frames = 0;
    int fps = 0;
    int steps = 0;
    double guidance = 0;
    std::int64_t seed = 0;
    bool enhancePrompt = false;
    std::optional<QUrl> sourceURL; // the starting image or source video, when one is attached
    QUrl modelURL;
    QUrl runtimeDirectory;

    bool operator==(const VideoGenerationRequest &) const = default;
};

// What the video engine returns for a finished render.
struct VideoGenerationResult {
    QUrl url; // the written MP4
    std::int64_t resolvedSeed = 0;
    double elapsed = 0; // seconds
    bool operator==(const VideoGenerationResult &) const = default;
};

// The history record of one generated video; one JSON file per record.
struct VideoGenerationRecord {
    std::optional<int> schemaVersion;
    QString id; // upper-case UUID, also the record's file name
    Timestamp createdAt;
    QString prompt;
    QString modelID;
    std::optional<QString> modelRepository;
    std::optional<QString> modelRevision;
    std::optional<QString> engineID;
    std::optional<QString> engineVersion;
    std::optional<QString> profileID;
    VideoCapability mode = VideoCapability::textToVideo;
    std::int64_t seed = 0;
    int width = 0;
    int height = 0;
    int frames = 0;
    int fps = 0;
    int steps = 0;
    double guidance = 0;
    double elapsed = 0;
    std::optional<QString> sourceKind;
    QString videoPath; // absolute path of the MP4
    std::optional<QString> outputSHA256;

    bool operator==(const VideoGenerationRecord &) const = default;
};

// One key per field, absent optional values left out, dates as whole-second UTC text.
Json toJson(const VideoGenerationRecord &record);
// Accepts any key order and ignores unknown keys; nullopt when a required key is missing,
// a value has the wrong type or the id is no UUID.
std::optional<VideoGenerationRecord> videoGenerationRecordFromJson(const Json &json);

// Whether the record's video is there to be read: a regular file (through links). A record
// naming a FIFO, a device or a folder is treated as one whose video is gone: the history
// hides it, and neither the player, the thumbnails nor a copy ever open its path, which
// would block or never end.
bool hasVideoFile(const VideoGenerationRecord &record);

// The frame count a model actually renders for a requested count: its divisor times at
// least one, plus one.
int normalisedFrameCount(int requestedFrames, int frameDivisor);
// "768x512-97": width, height and frame count of a render.
QString videoProfileID(int width, int height, int frames);

} // namespace vm

template <> struct std::hash<vm::VideoDefaults> {
    std::size_t operator()(const vm::VideoDefaults &defaults) const noexcept;
};

template <> struct std::hash<vm::VideoModel> {
    std::size_t operator()(const vm::VideoModel &model) const noexcept;
};

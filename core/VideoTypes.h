#pragma once

#include "platform/Json.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <map>
#include <optional>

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

// One video model of the catalogue, as far as the history needs it.
struct VideoModel {
    QString id; // the hub repository id, also the model's identity
    VideoRuntime runtime = VideoRuntime::ltxMLX;
    int frameDivisor = 1; // frame counts are multiples of this plus one

    // The commit the catalogue pins the model's repository to; empty for a model the
    // catalogue does not list.
    QString pinnedRevision() const;

    bool operator==(const VideoModel &) const = default;
};

// The catalogue's pinned repository revisions by model id. The catalogue installs its
// table at start-up; lookups and replacement are thread-safe.
void setPinnedVideoRevisions(std::map<QString, QString> revisions);
std::map<QString, QString> pinnedVideoRevisions();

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

// The frame count a model actually renders for a requested count: its divisor times at
// least one, plus one.
int normalisedFrameCount(int requestedFrames, int frameDivisor);
// "768x512-97": width, height and frame count of a render.
QString videoProfileID(int width, int height, int frames);

} // namespace vm

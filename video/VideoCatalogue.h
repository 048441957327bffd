#pragma once

#include "core/VideoTypes.h"

#include <QString>
#include <QUrl>

#include <array>
#include <vector>

namespace vm {

inline constexpr std::array<VideoRuntime, 4> allVideoRuntimes = {
    VideoRuntime::ltxMLX, VideoRuntime::lanceMLX, VideoRuntime::mlxGen, VideoRuntime::diffusersMPS};
inline constexpr std::array<VideoCapability, 3> allVideoCapabilities = {
    VideoCapability::textToVideo, VideoCapability::imageToVideo, VideoCapability::videoToVideo};

// "LTX MLX", "Lance MLX", "MLX-Gen", "Diffusers · CPU": how the screens name an engine.
QString displayName(VideoRuntime runtime);
// "Text to Video", "Image to Video", "Video to Video".
QString title(VideoCapability capability);

// The precision label of an entry, from case-sensitive tests on its variant.
QString videoPrecisionLabel(VideoRuntime runtime, const QString &variant);

// The nineteen video models the application offers, in display order; the first is the
// default. Built once, thread-safely, and shared read-only for the life of the process.
const std::vector<VideoModel> &videoModelCatalogue();

// The catalogue entry with this id, or nullptr.
const VideoModel *catalogueVideoModel(const QString &id);

// The model's page on the hub: the hub's web address, "/" and the id, unescaped.
QUrl modelCardURL(const VideoModel &model);

} // namespace vm

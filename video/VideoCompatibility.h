#pragma once

#include "core/VideoTypes.h"

#include <QString>

#include <optional>

namespace vm {

// How well a video model fits this machine's memory.
enum class VideoCompatibility {
    recommended,  // runs within the model's recommended memory
    experimental, // can run once the user accepts an experimental run
    unsupported,  // below the model's minimum memory: no render can start
};

QString rawValue(VideoCompatibility compatibility);
std::optional<VideoCompatibility> videoCompatibilityFromRawValue(const QString &text);

// The fit of a model on a machine with memoryGB whole gigabytes (physical bytes / 2^30,
// rounded down). Only LTX entries outside 2.5 can be recommended.
VideoCompatibility compatibility(const VideoModel &model, int memoryGB);

// The same for one speed profile and generation mode: "quality" wants 8 GB above the
// recommended memory, and a mode other than text to video more than the minimum.
VideoCompatibility compatibility(const VideoModel &model, int memoryGB, const QString &profileID,
                                 VideoCapability mode);

} // namespace vm

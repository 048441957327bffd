#pragma once

#include "core/VideoTypes.h"
#include "platform/Expected.h"
#include "video/VideoCompatibility.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace vm {

// The seed a video render uses for the typed text: a decimal whole number with an optional
// sign, within the signed 64-bit range, after trimming; anything else (and blank) is -1, a
// random seed.
std::int64_t videoSeed(const QString &text);

// The settings of one video render that its memory fit depends on.
struct VideoFitInput {
    VideoModel model;
    QString profileID;
    VideoCapability mode = VideoCapability::textToVideo;
    int width = 0;
    int height = 0;
    int frames = 0;
    std::int64_t physicalMemoryBytes = 0;
};

// The fit of those settings on this machine: the catalogue's fit for the profile and mode,
// made experimental by a load well above the model's defaults or, below 17 GiB, by a large
// canvas with many frames.
VideoCompatibility videoMemoryFit(const VideoFitInput &input);

// The first free name for a copy of `fileName` in `folder`: the name itself, then
// "base-2.ext", "base-3.ext" and so on, as a full path. `exists` tells whether a path is
// taken.
QString freeCopyPath(const QString &folder, const QString &fileName,
                     const std::function<bool(const QString &path)> &exists);

// Puts a copy of `source` at `destination`: written beside it and renamed over it only once
// complete, so a failed copy leaves an existing destination untouched. When both name the
// same file nothing is done. The error is the system's description.
Status<QString> copyFileReplacing(const QString &source, const QString &destination);

// Copies `source` to `destination`, which must not exist yet.
Status<QString> copyFileToNewPath(const QString &source, const QString &destination);

} // namespace vm

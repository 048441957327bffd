#pragma once

#include <QString>

#include <stop_token>

namespace vm {

// What the history needs to know of a video file it did not render itself.
struct VideoProbeResult {
    int width = 0;
    int height = 0;
    int frames = 0;
    int fps = 24;
    bool operator==(const VideoProbeResult &) const = default;
};

// Reads the size and nominal frame rate of the file's first video track and derives the
// frame count from its duration. A file that cannot be read as an MP4 gives 0 × 0, no
// frames and 24 fps; a file without a video track keeps 0 × 0 and 24 fps but still counts
// frames from its duration. Blocks while it reads the file; thread-safe. Only a regular file
// is read; a triggered stop token ends the reading as if the file were unreadable.
VideoProbeResult probeVideoFile(const QString &path, std::stop_token stop = {});

// Whether the file is an MP4 with a video track of a known size holding at least one frame,
// as a finished render must be. Blocks while it reads; thread-safe; only a regular file is read.
bool containsVideoFrame(const QString &path, std::stop_token stop = {});

} // namespace vm

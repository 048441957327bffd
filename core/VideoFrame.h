#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <stop_token>

namespace vm {

// The first picture of the file's first video track, scaled to fit within `bound` with its
// aspect ratio kept (never enlarged), as an RGB32 image; a null image when the file is not a
// regular file, not an MP4 or QuickTime movie, has no video track or no frame decodes.
// Blocks while it decodes; thread-safe. A triggered stop token ends the work as a failure.
QImage decodeFirstVideoFrame(const QString &path, QSize bound, std::stop_token stop = {});

} // namespace vm

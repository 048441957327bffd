#pragma once

#include <QString>

namespace vm::test {

// Writes a real MP4 of gray frames with the built-in mpeg4 encoder. Returns the
// reason on failure, empty on success.
QString writeTestVideo(const QString &path, int width, int height, int fps, int frames);

// Writes an MP4 holding only an AAC audio track of about the given length.
QString writeAudioOnlyMp4(const QString &path, double seconds);

} // namespace vm::test

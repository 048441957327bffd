#pragma once

#include <QString>

#include <memory>
#include <stop_token>

struct AVFormatContext;

namespace vm {

struct VideoInputCloser {
    void operator()(AVFormatContext *context) const;
};
using VideoInput = std::unique_ptr<AVFormatContext, VideoInputCloser>;

// A local regular file opened as an MP4 or QuickTime movie with its streams read, or none.
// Never another protocol or demuxer: a crafted file could otherwise name network or device
// inputs. `stop` is asked between reads, so a stop request ends a long probe; it must outlive
// the returned input.
VideoInput openVideoInput(const QString &path, std::stop_token &stop);

} // namespace vm

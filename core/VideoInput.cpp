#include "core/VideoInput.h"

#include "platform/RegularFile.h"

#include <QFile>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace vm {

void VideoInputCloser::operator()(AVFormatContext *context) const
{
    avformat_close_input(&context);
}

VideoInput openVideoInput(const QString &path, std::stop_token &stop)
{
    // A FIFO or a device would block or never end.
    if (!isRegularFile(path))
        return nullptr;

    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) {
        av_dict_free(&options);
        return nullptr;
    }
    raw->interrupt_callback.callback = [](void *token) {
        return static_cast<std::stop_token *>(token)->stop_requested() ? 1 : 0;
    };
    raw->interrupt_callback.opaque = &stop;
    // The "file:" prefix keeps a colon in the file name from being read as a protocol.
    const QByteArray url = "file:" + QFile::encodeName(path);
    const int opened = avformat_open_input(&raw, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        return nullptr;
    VideoInput input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0)
        return nullptr;
    return input;
}

} // namespace vm

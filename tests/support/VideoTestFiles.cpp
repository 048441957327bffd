#include "tests/support/VideoTestFiles.h"

#include <QFile>

#include <cmath>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace vm::test {

namespace {

QString avError(const char *what, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(what), QString::fromUtf8(text));
}

// Owns the muxer, one stream and its encoder; everything a writer needs to clean up.
struct Writer {
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    AVStream *stream = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    // Given to packets the encoder leaves without a duration, so that the last frame
    // lasts as long as the others.
    int64_t packetDuration = 0;

    ~Writer()
    {
        if (format && format->pb)
            avio_closep(&format->pb);
        avformat_free_context(format);
        avcodec_free_context(&codec);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    QString open(const QString &path, AVCodecID id, const std::function<void(AVCodecContext *)> &configure)
    {
        const QByteArray file = QFile::encodeName(path);
        int code = avformat_alloc_output_context2(&format, nullptr, "mp4", file.constData());
        if (code < 0 || !format)
            return avError("output context", code);
        const AVCodec *encoder = avcodec_find_encoder(id);
        if (!encoder)
            return QStringLiteral("no encoder");
        stream = avformat_new_stream(format, nullptr);
        codec = avcodec_alloc_context3(encoder);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!stream || !codec || !frame || !packet)
            return QStringLiteral("out of memory");
        configure(codec);
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((code = avcodec_open2(codec, encoder, nullptr)) < 0)
            return avError("open encoder", code);
        if ((code = avcodec_parameters_from_context(stream->codecpar, codec)) < 0)
            return avError("stream parameters", code);
        stream->time_base = codec->time_base;
        if ((code = avio_open(&format->pb, file.constData(), AVIO_FLAG_WRITE)) < 0)
            return avError("open file", code);
        if ((code = avformat_write_header(format, nullptr)) < 0)
            return avError("header", code);
        return {};
    }

    QString send(AVFrame *input)
    {
        int code = avcodec_send_frame(codec, input);
        if (code < 0)
            return avError("encode", code);
        for (;;) {
            code = avcodec_receive_packet(codec, packet);
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
                return {};
            if (code < 0)
                return avError("receive packet", code);
            if (packet->duration == 0)
                packet->duration = packetDuration;
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if ((code = av_interleaved_write_frame(format, packet)) < 0)
                return avError("write packet", code);
        }
    }

    QString finish()
    {
        if (QString failure = send(nullptr); !failure.isEmpty())
            return failure;
        const int code = av_write_trailer(format);
        return code < 0 ? avError("trailer", code) : QString();
    }
};

} // namespace

QString writeTestVideo(const QString &path, int width, int height, int fps, int frames)
{
    Writer writer;
    QString failure = writer.open(path, AV_CODEC_ID_MPEG4, [&](AVCodecContext *codec) {
        codec->width = width;
        codec->height = height;
        codec->time_base = AVRational{1, fps};
        codec->framerate = AVRational{fps, 1};
        codec->pix_fmt = AV_PIX_FMT_YUV420P;
        codec->gop_size = 12;
        codec->max_b_frames = 0;
        codec->bit_rate = 200000;
    });
    if (!failure.isEmpty())
        return failure;
    writer.packetDuration = 1;
    AVFrame *frame = writer.frame;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (int code = av_frame_get_buffer(frame, 0); code < 0)
        return avError("frame buffer", code);
    for (int i = 0; i < frames; ++i) {
        if (int code = av_frame_make_writable(frame); code < 0)
            return avError("writable frame", code);
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? height : height / 2;
            const int columns = plane == 0 ? width : width / 2;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < columns; ++x)
                    frame->data[plane][y * frame->linesize[plane] + x] =
                        uint8_t(plane == 0 ? (x + y + i * 3) : 128);
        }
        frame->pts = i;
        if (failure = writer.send(frame); !failure.isEmpty())
            return failure;
    }
    return writer.finish();
}

QString writeAudioOnlyMp4(const QString &path, double seconds)
{
    const int sampleRate = 44100;
    Writer writer;
    QString failure = writer.open(path, AV_CODEC_ID_AAC, [&](AVCodecContext *codec) {
        codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        codec->sample_rate = sampleRate;
        av_channel_layout_default(&codec->ch_layout, 1);
        codec->bit_rate = 64000;
        codec->time_base = AVRational{1, sampleRate};
    });
    if (!failure.isEmpty())
        return failure;
    AVFrame *frame = writer.frame;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = writer.codec->frame_size;
    frame->sample_rate = sampleRate;
    if (int code = av_channel_layout_copy(&frame->ch_layout, &writer.codec->ch_layout); code < 0)
        return avError("channel layout", code);
    if (int code = av_frame_get_buffer(frame, 0); code < 0)
        return avError("frame buffer", code);
    const long total = std::lround(seconds * sampleRate);
    for (long done = 0; done < total; done += frame->nb_samples) {
        if (int code = av_frame_make_writable(frame); code < 0)
            return avError("writable frame", code);
        auto *samples = reinterpret_cast<float *>(frame->data[0]);
        for (int i = 0; i < frame->nb_samples; ++i)
            samples[i] = 0.2f * float(std::sin(2 * M_PI * 440.0 * double(done + i) / sampleRate));
        frame->pts = done;
        if (failure = writer.send(frame); !failure.isEmpty())
            return failure;
    }
    return writer.finish();
}

} // namespace vm::test

#include "core/VideoFrame.h"

#include "core/VideoInput.h"

#include <algorithm>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace vm {

namespace {

// A frame larger than this on either side is not a video this application shows.
constexpr int largestSide = 16384;
// How many packets are read before giving up on a first frame.
constexpr int packetBudget = 4096;

struct CodecFreer {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct ScalerFreer {
    void operator()(SwsContext *context) const { sws_freeContext(context); }
};

QSize fitted(QSize source, QSize bound)
{
    if (!bound.isValid() || bound.isEmpty())
        return source;
    const double scale =
        std::min({double(bound.width()) / source.width(), double(bound.height()) / source.height(), 1.0});
    return {std::max(1, int(std::lround(source.width() * scale))),
            std::max(1, int(std::lround(source.height() * scale)))};
}

} // namespace

QImage decodeFirstVideoFrame(const QString &path, QSize bound, std::stop_token stop)
{
    const VideoInput input = openVideoInput(path, stop);
    if (!input)
        return {};

    int streamIndex = -1;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream *stream = input->streams[i];
        // Cover art is stored as a one-picture video stream; it is no video track.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            streamIndex = int(i);
            break;
        }
    }
    if (streamIndex < 0)
        return {};
    const AVCodecParameters *parameters = input->streams[streamIndex]->codecpar;
    if (parameters->width <= 0 || parameters->height <= 0 || parameters->width > largestSide ||
        parameters->height > largestSide)
        return {};
    const AVCodec *decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder)
        return {};
    std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0)
        return {};
    // One picture is wanted: the decoder's own threads would only add start-up cost.
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return {};

    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!frame || !packet)
        return {};
    bool decoded = false;
    bool flushing = false;
    for (int reads = 0; !stop.stop_requested();) {
        const int received = avcodec_receive_frame(codec.get(), frame.get());
        if (received == 0) {
            decoded = true;
            break;
        }
        // The end of the stream, a decoding error, or no picture after the last packet.
        if (received != AVERROR(EAGAIN) || flushing || ++reads > packetBudget)
            return {};
        if (av_read_frame(input.get(), packet.get()) < 0) {
            flushing = true;
            avcodec_send_packet(codec.get(), nullptr);
            continue;
        }
        const int sent =
            packet->stream_index == streamIndex ? avcodec_send_packet(codec.get(), packet.get()) : 0;
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN))
            return {};
    }
    if (!decoded || frame->width <= 0 || frame->height <= 0 || frame->width > largestSide ||
        frame->height > largestSide)
        return {};

    const QSize target = fitted(QSize(frame->width, frame->height), bound);
    std::unique_ptr<SwsContext, ScalerFreer> scaler(
        sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), target.width(),
                       target.height(), AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler)
        return {};
    // libav's RGB32 is QImage's ARGB32 on either byte order; the picture is opaque.
    QImage image(target, QImage::Format_ARGB32);
    if (image.isNull())
        return {};
    uint8_t *planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
    if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0)
        return {};
    return image.convertToFormat(QImage::Format_RGB32);
}

} // namespace vm

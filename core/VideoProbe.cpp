/*
 * Uses libavformat to sum up a movie's first real video track as size, frame rate and frame count,
 * or to check that the track holds a frame. Both entry points open the input with openVideoInput
 * and pick the track with firstVideoTrack. The summary comes from the stream and container fields
 * alone, while the check also reads packets, without decoding them. The input keeps asking `stop`,
 * so the token must outlive it; as a by-value parameter it does.
 */
#include "core/VideoProbe.h"

#include "core/VideoInput.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vm {

namespace {

// Saturates at the int limits, since casting an out-of-range double is undefined. The negated
// comparisons also catch NaN, which becomes the minimum.
int roundedToInt(double value)
{
    const double rounded = std::round(value); // halves away from zero
    if (!(rounded > double(std::numeric_limits<int>::min())))
        return std::numeric_limits<int>::min();
    if (!(rounded < double(std::numeric_limits<int>::max())))
        return std::numeric_limits<int>::max();
    return int(rounded);
}

// An unknown rate has a zero part, and 0.0 lets the caller test for that without dividing by zero.
double rate(AVRational value)
{
    return value.num > 0 && value.den > 0 ? av_q2d(value) : 0.0;
}

// The container's duration, else the longest stream's; nullopt when none is known.
std::optional<double> durationSeconds(const AVFormatContext *context)
{
    // The container counts in AV_TIME_BASE units, so 2500000 is 2.5 seconds.
    if (context->duration != AV_NOPTS_VALUE && context->duration >= 0)
        return double(context->duration) / AV_TIME_BASE;
    std::optional<double> longest;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        if (stream->duration == AV_NOPTS_VALUE || stream->time_base.den <= 0)
            continue;
        // Stream durations count ticks of the stream's own time base: 90000 ticks of 1/30000 are 3
        // seconds.
        const double seconds = double(stream->duration) * av_q2d(stream->time_base);
        if (!longest || seconds > *longest)
            longest = seconds;
    }
    return longest;
}

} // namespace

namespace {

// The first video track, not counting cover art (stored as a one-picture video stream).
const AVStream *firstVideoTrack(const AVFormatContext *context)
{
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return stream;
    }
    return nullptr;
}

} // namespace

bool containsVideoFrame(const QString &path, std::stop_token stop)
{
    const VideoInput context = openVideoInput(path, stop);
    if (!context)
        return false;
    const AVStream *video = firstVideoTrack(context.get());
    if (!video || video->codecpar->width <= 0 || video->codecpar->height <= 0)
        return false;
    AVPacket *packet = av_packet_alloc();
    if (!packet)
        return false;
    bool found = false;
    // The first frames come first; a file that holds none in its first packets holds none worth
    // showing.
    for (int read = 0; read < 10000 && !found && av_read_frame(context.get(), packet) >= 0; ++read) {
        found = packet->stream_index == video->index && packet->size > 0;
        // The packet is reused, so each read's data must be released before the next one.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return found;
}

VideoProbeResult probeVideoFile(const QString &path, std::stop_token stop)
{
    const VideoProbeResult unreadable{0, 0, 0, 24};
    const VideoInput context = openVideoInput(path, stop);
    if (!context)
        return unreadable;
    const AVStream *video = firstVideoTrack(context.get());

    VideoProbeResult result{0, 0, 0, 24};
    if (video) {
        result.width = std::max(video->codecpar->width, 0);
        result.height = std::max(video->codecpar->height, 0);
        double nominal = rate(video->avg_frame_rate);
        if (nominal <= 0)
            nominal = rate(video->r_frame_rate);
        // 30000/1001 rounds to 30; an unknown rate becomes 1, which keeps the product below above
        // zero.
        result.fps = std::max(roundedToInt(nominal), 1);
    }

    // 4 seconds at 30 fps give 120 frames; a clip too short to round to one frame still counts as
    // 1.
    const std::optional<double> duration = durationSeconds(context.get());
    if (duration && std::isfinite(*duration) && *duration > 0)
        result.frames = std::max(roundedToInt(*duration * result.fps), 1);
    return result;
}

} // namespace vm

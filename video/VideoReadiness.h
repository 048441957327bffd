#pragma once

#include "video/VideoModelAvailability.h"

#include <QString>

namespace vm {

// Why the video workspace can or cannot start a render now, and what the user must do.
struct VideoReadiness {
    enum class Kind {
        unsupported,      // the model does not fit this machine; `text` is the reason shown
        modelUnavailable, // the weights are not usable; see `availability`
        engineRequired,   // the engine is not installed; `text` is its display name
        ready,
        busy,                // a video render is running
        imageGenerationBusy, // an image render elsewhere holds the shared compute
        promptRequired,
        experimentalAcknowledgementRequired,
        imageRequired, // image to video without a starting image
        videoRequired, // video to video without a source video
        underagePrompt,
    };

    Kind kind = Kind::ready;
    QString text;                        // unsupported: the reason; engineRequired: the engine's name
    VideoModelAvailability availability; // modelUnavailable only

    static VideoReadiness unsupported(QString reason) { return {Kind::unsupported, std::move(reason), {}}; }
    static VideoReadiness modelUnavailable(VideoModelAvailability availability)
    {
        return {Kind::modelUnavailable, {}, availability};
    }
    static VideoReadiness engineRequired(QString engineName)
    {
        return {Kind::engineRequired, std::move(engineName), {}};
    }
    static VideoReadiness ready() { return {Kind::ready, {}, {}}; }
    static VideoReadiness busy() { return {Kind::busy, {}, {}}; }
    static VideoReadiness imageGenerationBusy() { return {Kind::imageGenerationBusy, {}, {}}; }
    static VideoReadiness promptRequired() { return {Kind::promptRequired, {}, {}}; }
    static VideoReadiness experimentalAcknowledgementRequired()
    {
        return {Kind::experimentalAcknowledgementRequired, {}, {}};
    }
    static VideoReadiness imageRequired() { return {Kind::imageRequired, {}, {}}; }
    static VideoReadiness videoRequired() { return {Kind::videoRequired, {}, {}}; }
    static VideoReadiness underagePrompt() { return {Kind::underagePrompt, {}, {}}; }

    // The text shown next to the run control.
    QString message() const;

    // Same case and equal payloads; a payload the case does not carry is not compared.
    bool operator==(const VideoReadiness &other) const;
};

} // namespace vm

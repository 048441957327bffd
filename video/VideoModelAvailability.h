#pragma once

#include <optional>

namespace vm {

// Whether a video model's weights are usable, as the video model library reports it. The
// screens word these states themselves.
struct VideoModelAvailability {
    enum class Kind {
        downloading,                // the library's current download; progress once the tool reports one
        notInstalled,               // no weights and no partial download
        installed,                  // weights present and usable
        partialDownload,            // the folder exists without a completed install of the pinned revision
        volumeOffline,              // the model library folder is not chosen or cannot be reached
        corrupt,                    // the installed weights are damaged
        gatedAuthorizationRequired, // a gated repository and no hub token stored
    };

    Kind kind = Kind::notInstalled;
    std::optional<double> progress; // 0 to 1; only a download carries one

    static VideoModelAvailability downloading(std::optional<double> progress = std::nullopt)
    {
        return {Kind::downloading, progress};
    }
    static VideoModelAvailability notInstalled() { return {Kind::notInstalled, std::nullopt}; }
    static VideoModelAvailability installed() { return {Kind::installed, std::nullopt}; }
    static VideoModelAvailability partialDownload() { return {Kind::partialDownload, std::nullopt}; }
    static VideoModelAvailability volumeOffline() { return {Kind::volumeOffline, std::nullopt}; }
    static VideoModelAvailability corrupt() { return {Kind::corrupt, std::nullopt}; }
    static VideoModelAvailability gatedAuthorizationRequired()
    {
        return {Kind::gatedAuthorizationRequired, std::nullopt};
    }

    // Same case; two downloads also need equal progress (two absent progresses are equal).
    bool operator==(const VideoModelAvailability &other) const
    {
        return kind == other.kind && (kind != Kind::downloading || progress == other.progress);
    }
};

} // namespace vm

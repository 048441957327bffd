#pragma once

#include "platform/Json.h"

#include <QString>

#include <optional>
#include <variant>

namespace vm {

// The proof of one successful render of a model, written by the video model library.
struct VideoVerificationRecord {
    QString modelRevision; // the model's pinned revision when the render succeeded
    QString engineVersion; // version label of the engine that rendered it
    QString profile;       // "<width>x<height>-<frames>" of the model's defaults
    Timestamp date;        // when the render succeeded

    bool operator==(const VideoVerificationRecord &) const = default;
};

// Compact JSON with the four keys, the date as seconds since 2001.
Json toJson(const VideoVerificationRecord &record);
std::string encodeVerificationRecord(const VideoVerificationRecord &record);
// Every key is required, with a value of its type; other keys are ignored.
std::optional<VideoVerificationRecord> videoVerificationRecordFromJson(const Json &json);
std::optional<VideoVerificationRecord> decodeVerificationRecord(const QByteArray &bytes);

// What is known about a model's renders.
struct VideoVerificationState {
    // A render succeeded with the model's current pinned revision.
    struct RenderVerified {
        VideoVerificationRecord record;
        bool operator==(const RenderVerified &) const = default;
    };
    // A render succeeded, but with another revision than the one pinned now.
    struct Stale {
        VideoVerificationRecord record;
        bool operator==(const Stale &) const = default;
    };
    struct Failed {
        QString message;
        bool operator==(const Failed &) const = default;
    };
    // No record, and the model's engine is not installed.
    struct Untested {
        bool operator==(const Untested &) const = default;
    };
    // No record, but the model's engine is installed.
    struct EngineVerified {
        bool operator==(const EngineVerified &) const = default;
    };

    using Case = std::variant<RenderVerified, Stale, Failed, Untested, EngineVerified>;
    Case value = Untested{};

    static VideoVerificationState renderVerified(VideoVerificationRecord record)
    {
        return {RenderVerified{record}};
    }
    static VideoVerificationState stale(VideoVerificationRecord record) { return {Stale{record}}; }
    static VideoVerificationState failed(QString message) { return {Failed{std::move(message)}}; }
    static VideoVerificationState untested() { return {Untested{}}; }
    static VideoVerificationState engineVerified() { return {EngineVerified{}}; }

    template <typename C> bool is() const { return std::holds_alternative<C>(value); }
    template <typename C> const C *as() const { return std::get_if<C>(&value); }

    bool operator==(const VideoVerificationState &) const = default;
};

} // namespace vm

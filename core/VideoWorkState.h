#pragma once

#include <QString>

#include <variant>

namespace vm {

// What the video workspace is doing. Equal when the case and every payload are equal.
struct VideoWorkState {
    // A render is running; the stage text comes from the engine, progress runs from 0 to 1.
    struct Generating {
        QString stage;
        double progress = 0;
        bool operator==(const Generating &) const = default;
    };
    // The last render failed with this message.
    struct Failed {
        QString message;
        bool operator==(const Failed &) const = default;
    };
    struct Idle {
        bool operator==(const Idle &) const = default;
    };
    struct Ready {
        bool operator==(const Ready &) const = default;
    };

    using Case = std::variant<Generating, Failed, Idle, Ready>;
    Case value = Idle{};

    static VideoWorkState generating(QString stage, double progress)
    {
        return {Generating{std::move(stage), progress}};
    }
    static VideoWorkState failed(QString message) { return {Failed{std::move(message)}}; }
    static VideoWorkState idle() { return {Idle{}}; }
    static VideoWorkState ready() { return {Ready{}}; }

    template <typename C> bool is() const { return std::holds_alternative<C>(value); }
    template <typename C> const C *as() const { return std::get_if<C>(&value); }

    // Only a running render counts as busy.
    bool isBusy() const { return is<Generating>(); }

    bool operator==(const VideoWorkState &) const = default;
};

} // namespace vm

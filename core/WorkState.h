#pragma once

#include "core/ModelPreset.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

namespace vm {

// What the Studio is doing. Equal when the case and every payload are equal; progress
// fractions compare as numbers, so a NaN progress equals nothing, itself included.
struct WorkState {
    // Weights are being fetched; the rate is absent when the download client reports none.
    struct Downloading {
        double progress = 0;
        std::optional<double> bytesPerSecond;
        bool operator==(const Downloading &) const = default;
    };
    // The model is being loaded.
    struct Loading {
        double progress = 0;
        bool operator==(const Loading &) const = default;
    };
    // The preset is loaded and can generate.
    struct Ready {
        ModelPreset preset;
        bool operator==(const Ready &) const = default;
    };
    // Denoising step `step` of `total` has completed.
    struct Generating {
        std::int64_t step = 0;
        std::int64_t total = 0;
        bool operator==(const Generating &) const = default;
    };
    // The last preparation or generation failed with this sentence.
    struct Failed {
        QString message;
        bool operator==(const Failed &) const = default;
    };
    // Nothing loaded, nothing running.
    struct Idle {
        bool operator==(const Idle &) const = default;
    };

    using Case = std::variant<Downloading, Loading, Ready, Generating, Failed, Idle>;
    Case value = Idle{};

    static WorkState downloading(double progress, std::optional<double> bytesPerSecond = std::nullopt)
    {
        return {Downloading{progress, bytesPerSecond}};
    }
    static WorkState loading(double progress) { return {Loading{progress}}; }
    static WorkState ready(ModelPreset preset) { return {Ready{preset}}; }
    static WorkState generating(std::int64_t step, std::int64_t total) { return {Generating{step, total}}; }
    static WorkState failed(QString message) { return {Failed{std::move(message)}}; }
    static WorkState idle() { return {Idle{}}; }

    template <typename C> bool is() const { return std::holds_alternative<C>(value); }
    // The payload when the state is that case, else null.
    template <typename C> const C *as() const { return std::get_if<C>(&value); }

    // The Studio counts as busy while downloading, loading or generating.
    bool isBusy() const { return is<Downloading>() || is<Loading>() || is<Generating>(); }

    bool operator==(const WorkState &) const = default;
};

} // namespace vm

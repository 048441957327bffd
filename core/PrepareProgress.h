#pragma once

#include "core/WorkState.h"

#include <optional>
#include <variant>

namespace vm {

// What an in-process engine reports while it prepares a preset. The payloads are those
// of the WorkState cases of the same names, so the Studio can adopt a report as its state.
struct PrepareProgress {
    using Downloading = WorkState::Downloading;
    using Loading = WorkState::Loading;

    std::variant<Downloading, Loading> value;

    static PrepareProgress downloading(double progress, std::optional<double> bytesPerSecond = std::nullopt)
    {
        return {Downloading{progress, bytesPerSecond}};
    }
    static PrepareProgress loading(double progress) { return {Loading{progress}}; }

    template <typename C> bool is() const { return std::holds_alternative<C>(value); }
    template <typename C> const C *as() const { return std::get_if<C>(&value); }

    // The WorkState case of the same name with the same payload.
    WorkState toWorkState() const
    {
        return std::visit([](const auto &payload) { return WorkState{payload}; }, value);
    }

    bool operator==(const PrepareProgress &) const = default;
};

} // namespace vm

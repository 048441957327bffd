#pragma once

#include "core/HardwareProfile.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vm {

// An output size offered by the Studio.
struct GenerationCanvas {
    std::int64_t width = 0;
    std::int64_t height = 0;

    // "<width>x<height>", e.g. "1024x768".
    QString id() const;

    // The canvases offered for a preset family on this machine, in display order.
    static std::vector<GenerationCanvas> options(bool isSDXLClass, const MacHardwareProfile &profile);

    bool operator==(const GenerationCanvas &) const = default;
};

} // namespace vm

template <> struct std::hash<vm::GenerationCanvas> {
    std::size_t operator()(const vm::GenerationCanvas &canvas) const noexcept
    {
        const std::size_t first = std::hash<std::int64_t>{}(canvas.width);
        return first ^ (std::hash<std::int64_t>{}(canvas.height) + 0x9e3779b97f4a7c15ULL + (first << 6) +
                        (first >> 2));
    }
};

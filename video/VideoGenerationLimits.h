#pragma once

#include "core/GenerationCanvas.h"
#include "core/VideoTypes.h"

#include <QString>

#include <algorithm>
#include <vector>

namespace vm {

// A closed range [lower, upper]; both bounds are allowed.
template <typename T> struct ClosedRange {
    T lower{};
    T upper{};

    bool contains(T value) const { return value >= lower && value <= upper; }
    // Raised to the lower bound, then lowered to the upper bound.
    T clamp(T value) const { return std::min(std::max(value, lower), upper); }

    bool operator==(const ClosedRange &) const = default;
};

// The limits of one video model family.
struct VideoGenerationConstraints {
    std::vector<GenerationCanvas> canvases; // offered output sizes, smallest first
    ClosedRange<int> frameRange;
    int frameStep = 1;           // allowed frame counts are k × frameStep + 1 inside frameRange
    std::vector<int> allowedFPS; // ascending
    ClosedRange<int> stepRange;
    ClosedRange<double> guidanceRange;

    bool operator==(const VideoGenerationConstraints &) const = default;
};

// One speed profile of a model: "quick", "balanced" or "quality".
struct VideoGenerationProfile {
    QString id;
    QString name;
    QString detail;
    VideoDefaults settings;

    bool operator==(const VideoGenerationProfile &) const = default;
};

// The limits of the model's family (the first matching row wins; any family not named
// gets the last row's limits).
VideoGenerationConstraints constraints(const VideoModel &model);

// "quick", "balanced" and "quality", always in that order, from the model's defaults and
// limits; "balanced" is the defaults unchanged.
std::vector<VideoGenerationProfile> profiles(const VideoModel &model);

} // namespace vm

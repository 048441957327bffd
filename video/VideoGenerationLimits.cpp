/*
 * Holds the generation limits of the video model families as literal rows and derives three speed
 * profiles from them. constraints() picks a row by the model's family, and profiles() combines
 * that row with the model's own defaults. The quick profile takes the low end of the limits and
 * the quality profile the high end, while both share the default guidance clamped to the family's
 * range.
 */
#include "video/VideoGenerationLimits.h"
#include <QCoreApplication>

namespace vm {

VideoGenerationConstraints constraints(const VideoModel &model)
{
    // The values fill VideoGenerationConstraints by position: canvases, frame range, frame step,
    // frame rates, step range, guidance range. Keep canvases and rates ascending, because
    // profiles() takes front() for quick and back() for quality.
    if (model.family == QLatin1String("LTX"))
        return {{{576, 320}, {704, 480}, {832, 480}}, {9, 481}, 8, {24}, {4, 30}, {0.0, 8.0}};
    if (model.family == QLatin1String("Lance"))
        return {{{256, 256}, {384, 384}, {512, 512}}, {5, 49}, 4, {8, 12, 16}, {10, 50}, {1.0, 8.0}};
    if (model.family == QLatin1String("Wan 2.2"))
        return {{{480, 240}, {640, 360}, {832, 480}}, {5, 161}, 4, {16, 20, 24}, {10, 50}, {1.0, 10.0}};
    if (model.family == QLatin1String("CogVideoX"))
        return {{{720, 480}}, {9, 81}, 8, {8}, {20, 60}, {1.0, 10.0}};
    // The family alone does not decide here: a HunyuanVideo model with another id falls through to
    // the last row.
    if (model.family == QLatin1String("HunyuanVideo") && model.id.contains(QLatin1String("HunyuanVideo-1.5")))
        return {{{848, 480}}, {5, 121}, 4, {24}, {8, 60}, {1.0, 1.0}};
    return {{{832, 480}, {960, 544}}, {5, 129}, 4, {15, 24}, {20, 60}, {1.0, 10.0}};
}

std::vector<VideoGenerationProfile> profiles(const VideoModel &model)
{
    const VideoDefaults &d = model.defaults;
    const VideoGenerationConstraints c = constraints(model);
    // A frameStep below 1 is outside the tables; treating it as 1 keeps the division defined.
    const int step = std::max(c.frameStep, 1);
    // With step 8, 50 frames give 49 / 8 = 6 and 6 * 8 + 1 = 49. Clamping last keeps the k * step
    // + 1 form, because both ends of every row's frame range have it, such as 9 and 481.
    const auto roundDown = [&](int frames) { return c.frameRange.clamp((frames - 1) / step * step + 1); };

    GenerationCanvas smallest{d.width, d.height};
    GenerationCanvas largest = smallest;
    if (!c.canvases.empty()) {
        smallest = c.canvases.front();
        largest = c.canvases.back();
    }
    const double guidance = c.guidanceRange.clamp(d.guidance);

    VideoDefaults quick;
    quick.width = int(smallest.width);
    quick.height = int(smallest.height);
    quick.frames = roundDown(std::min(d.frames, 49));
    quick.fps = c.allowedFPS.empty() ? d.fps : c.allowedFPS.front();
    quick.steps = c.stepRange.lower;
    quick.guidance = guidance;

    VideoDefaults quality;
    quality.width = int(largest.width);
    quality.height = int(largest.height);
    quality.frames = roundDown(d.frames);
    quality.fps = c.allowedFPS.empty() ? d.fps : c.allowedFPS.back();
    // The family caps the doubling: for LTX, 20 default steps become 40 and are clamped to 30.
    quality.steps = c.stepRange.clamp(2 * d.steps);
    quality.guidance = guidance;

    return {
        {QStringLiteral("quick"), QCoreApplication::translate("vm::VideoGenerationLimits", "Quick Preview"),
         QCoreApplication::translate("vm::VideoGenerationLimits", "Shortest render for testing motion"),
         quick},
        {QStringLiteral("balanced"), QCoreApplication::translate("vm::VideoGenerationLimits", "Balanced"),
         QCoreApplication::translate("vm::VideoGenerationLimits", "Recommended starting point"), d},
        {QStringLiteral("quality"), QCoreApplication::translate("vm::VideoGenerationLimits", "Best Quality"),
         QCoreApplication::translate("vm::VideoGenerationLimits", "Larger canvas and more inference steps"),
         quality},
    };
}

} // namespace vm

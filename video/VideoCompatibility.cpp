/*
 * Rates a model against the machine's memory and converts ratings to and from text. Both
 * compatibility() overloads ask commonRules() first and take its verdict if it has one; the longer
 * overload then weighs profile and mode.
 */
#include "video/VideoCompatibility.h"

namespace vm {

QString rawValue(VideoCompatibility compatibility)
{
    switch (compatibility) {
    case VideoCompatibility::recommended:
        return QStringLiteral("recommended");
    case VideoCompatibility::experimental:
        return QStringLiteral("experimental");
    case VideoCompatibility::unsupported:
        return QStringLiteral("unsupported");
    }
    return {};
}

// Compares with rawValue() itself, so both directions share one spelling. Unknown or differently
// cased text gives nullopt.
std::optional<VideoCompatibility> videoCompatibilityFromRawValue(const QString &text)
{
    for (VideoCompatibility value :
         {VideoCompatibility::recommended, VideoCompatibility::experimental, VideoCompatibility::unsupported})
        if (rawValue(value) == text)
            return value;
    return std::nullopt;
}

namespace {

// The rules both overloads share, before memory against the recommendation is weighed.
std::optional<VideoCompatibility> commonRules(const VideoModel &model, int memoryGB)
{
    // Comes first so that too little memory outranks every experimental rule.
    if (memoryGB < model.minimumMemoryGB)
        return VideoCompatibility::unsupported;
    if (model.isAlpha || model.id.contains(QLatin1String("ltx-2.5")))
        return VideoCompatibility::experimental;
    // Exact matches on the catalogue's family texts.
    if (model.family == QLatin1String("Wan 2.2") || model.family == QLatin1String("CogVideoX") ||
        model.family == QLatin1String("HunyuanVideo"))
        return VideoCompatibility::experimental;
    if (memoryGB < model.recommendedMemoryGB)
        return VideoCompatibility::experimental;
    // No rule decided; the caller chooses.
    return std::nullopt;
}

} // namespace

VideoCompatibility compatibility(const VideoModel &model, int memoryGB)
{
    return commonRules(model, memoryGB).value_or(VideoCompatibility::recommended);
}

VideoCompatibility compatibility(const VideoModel &model, int memoryGB, const QString &profileID,
                                 VideoCapability mode)
{
    if (const auto decided = commonRules(model, memoryGB))
        return *decided;
    // With 24 GB recommended, 28 GB is experimental and 32 GB passes.
    if (profileID == QLatin1String("quality") && memoryGB < model.recommendedMemoryGB + 8)
        return VideoCompatibility::experimental;
    // Matters where minimum and recommendation coincide: at 16/16, a 16 GB machine is recommended
    // for text but experimental for images.
    if (mode != VideoCapability::textToVideo && memoryGB <= model.minimumMemoryGB)
        return VideoCompatibility::experimental;
    return VideoCompatibility::recommended;
}

} // namespace vm

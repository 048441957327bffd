/*
 * Holds the text and number tables for the variant, mode and profile enums. The switches turn a
 * case into its text, and the lookups go the other way by trying each listed case against
 * rawValue, so each raw text is spelled in one place. Changing a raw text makes values stored
 * under the old one unreadable.
 */
#include "core/QwenModes.h"
#include <QCoreApplication>

namespace vm {

std::string_view rawValue(QwenImageVariant variant)
{
    switch (variant) {
    case QwenImageVariant::q4K:
        return "q4K";
    case QwenImageVariant::q6K:
        return "q6K";
    case QwenImageVariant::q8_0:
        return "q8_0";
    case QwenImageVariant::bf16:
        return "bf16";
    }
    // Reached only by a value outside the enum. Every listed case has a non-empty text, so this
    // empty one matches none of them when read back.
    return {};
}

QString title(QwenImageVariant variant)
{
    switch (variant) {
    case QwenImageVariant::q4K:
        return QStringLiteral("Q4_K · 4-bit");
    case QwenImageVariant::q6K:
        return QStringLiteral("Q6_K · 6-bit");
    case QwenImageVariant::q8_0:
        return QStringLiteral("Q8_0 · 8-bit");
    case QwenImageVariant::bf16:
        // The one title that goes through translation; the other three read the same in every
        // language.
        return QCoreApplication::translate("vm::QwenModes", "BF16 · full precision");
    }
    return {};
}

std::string_view rawValue(QwenGenerationMode mode)
{
    switch (mode) {
    case QwenGenerationMode::base:
        return "base";
    case QwenGenerationMode::qwenTurbo:
        return "qwenTurbo";
    case QwenGenerationMode::turbo:
        return "turbo";
    }
    return {};
}

std::string_view rawValue(QwenImageProfile profile)
{
    switch (profile) {
    case QwenImageProfile::fast:
        return "fast";
    case QwenImageProfile::balanced:
        return "balanced";
    case QwenImageProfile::quality:
        return "quality";
    }
    return {};
}

int defaultSteps(QwenImageProfile profile)
{
    // Fast and balanced share 8 steps, so the step count alone can't tell which of the two was
    // chosen.
    return profile == QwenImageProfile::quality ? 16 : 8;
}

std::optional<QwenImageVariant> qwenImageVariantFromRawValue(std::string_view raw)
{
    for (QwenImageVariant variant : allQwenImageVariants)
        if (rawValue(variant) == raw)
            return variant;
    return std::nullopt;
}

std::optional<QwenGenerationMode> qwenGenerationModeFromRawValue(std::string_view raw)
{
    for (QwenGenerationMode mode : allQwenGenerationModes)
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

std::optional<QwenImageProfile> qwenImageProfileFromRawValue(std::string_view raw)
{
    for (QwenImageProfile profile : allQwenImageProfiles)
        if (rawValue(profile) == raw)
            return profile;
    return std::nullopt;
}

} // namespace vm

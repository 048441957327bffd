#pragma once

#include <QString>

#include <array>
#include <optional>
#include <string_view>

namespace vm {

// Precision of the Qwen Image 2.1 weights; the raw value is what records, receipts and
// settings store. Declared in listing order (pickers, library state).
enum class QwenImageVariant { q4K, q6K, q8_0, bf16 };

inline constexpr std::array<QwenImageVariant, 4> allQwenImageVariants{
    QwenImageVariant::q4K, QwenImageVariant::q6K, QwenImageVariant::q8_0, QwenImageVariant::bf16};

// How a Qwen render is made, in listing order.
enum class QwenGenerationMode { base, qwenTurbo, turbo };

inline constexpr std::array<QwenGenerationMode, 3> allQwenGenerationModes{
    QwenGenerationMode::base, QwenGenerationMode::qwenTurbo, QwenGenerationMode::turbo};

// The speed profile offered in the Qwen studio, in listing order. It only chooses the
// studio's step count; no request or record holds it.
enum class QwenImageProfile { fast, balanced, quality };

inline constexpr std::array<QwenImageProfile, 3> allQwenImageProfiles{
    QwenImageProfile::fast, QwenImageProfile::balanced, QwenImageProfile::quality};

// The step count the Qwen studio sets for a profile: 8, 8 and 16.
int defaultSteps(QwenImageProfile profile);

std::string_view rawValue(QwenImageVariant variant);
// The variant's display label: "Q4_K · 4-bit", "Q6_K · 6-bit", "Q8_0 · 8-bit", "BF16 · full precision".
QString title(QwenImageVariant variant);
std::string_view rawValue(QwenGenerationMode mode);
std::string_view rawValue(QwenImageProfile profile);

// Exact, case-sensitive match of a raw value; anything else is no value.
std::optional<QwenImageVariant> qwenImageVariantFromRawValue(std::string_view raw);
std::optional<QwenGenerationMode> qwenGenerationModeFromRawValue(std::string_view raw);
std::optional<QwenImageProfile> qwenImageProfileFromRawValue(std::string_view raw);

} // namespace vm

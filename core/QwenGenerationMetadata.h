#pragma once

#include "core/QwenModes.h"
#include "platform/Json.h"

#include <QString>

#include <optional>
#include <vector>

namespace vm {

// Engine details of a worker render, kept inside its image history record.
struct QwenGenerationMetadata {
    QwenGenerationMode mode = QwenGenerationMode::base;
    QwenImageVariant variant = QwenImageVariant::q4K;
    std::optional<QString> engineCommit;
    std::optional<QString> adapterRevision;
    std::optional<QString> adapterSHA256;
    std::optional<std::vector<double>> sigmas;
    double elapsedSeconds = 0;
    bool transparentBackground = false;
    std::optional<bool> fastDecode;

    bool operator==(const QwenGenerationMetadata &) const = default;
};

// Required keys always; an optional key only when it has a value (never null).
Json toJson(const QwenGenerationMetadata &metadata);
// Fails when a required key is missing or mistyped, or "mode"/"variant" is not a raw value.
std::optional<QwenGenerationMetadata> qwenGenerationMetadataFromJson(const Json &json);

} // namespace vm

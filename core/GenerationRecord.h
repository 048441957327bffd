#pragma once

#include "core/QwenGenerationMetadata.h"
#include "platform/Json.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace vm {

// How one kept image was made; stored as "<id>.json" beside "<id>.png" in the history folder.
struct GenerationRecord {
    QString id; // upper-case UUID text, the base name of both files
    Timestamp createdAt;
    QString prompt;
    QString negativePrompt;
    std::uint64_t seed = 0;
    std::int64_t steps = 0;
    float guidance = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    QString modelRepositoryID;
    QString imageFilename;
    std::optional<QwenGenerationMetadata> qwenMetadata; // worker renders only

    bool operator==(const GenerationRecord &) const = default;
};

Json toJson(const GenerationRecord &record);
// Nothing when a required member is missing or mistyped, the date is not whole-second UTC,
// the id is not a UUID or the Qwen metadata does not decode. Unknown members are ignored.
std::optional<GenerationRecord> generationRecordFromJson(const Json &json);

// The record file's bytes: pretty-printed, keys sorted.
QByteArray encodeGenerationRecord(const GenerationRecord &record);
std::optional<GenerationRecord> decodeGenerationRecord(const QByteArray &bytes);

// True for a bare file name that stays inside the folder it is joined to: not empty, no
// separator or NUL, not "." or "..".
bool isPlainFileName(const QString &name);

} // namespace vm

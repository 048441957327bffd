#pragma once
// What the Qwen screen shows, decided from the values it reads of the Qwen workspace model,
// its weight library and the session, gathered into one plain value (QwenInputs). The
// functions are pure, so the screen's tables are tested without widgets; the screen reads the
// inputs afresh on every change of a model and hands them to its parts.

#include "core/FastImageTypes.h"
#include "core/QwenModes.h"
#include "design/Palette.h"
#include "design/widgets/BusyOverlay.h"
#include "screens/studio/StudioLogic.h"
#include "workers/qwen/QwenImageTypes.h"

#include <QByteArray>
#include <QStringList>

#include <array>
#include <optional>
#include <vector>

namespace vm {

class QwenStudioModel;
class SessionModel;

namespace qwen {

struct QwenInputs {
    // The workspace's fields.
    QString prompt;
    QString negativePrompt;
    QwenGenerationMode mode = QwenGenerationMode::base;
    QwenImageProfile profile = QwenImageProfile::balanced;
    QwenImageVariant selectedVariant = QwenImageVariant::q4K;
    std::int64_t steps = 8;
    double guidance = 6;
    QString seedText;
    QStringList references;
    bool transparentBackground = false;
    bool fastDecode = true;
    QwenGenerationState state;
    std::optional<QByteArray> imageData;
    std::optional<bool> resultHasAlpha; // none without a current result
    std::vector<double> stepDurations;
    bool isReady = false;
    bool canGenerate = false;
    MemoryFitRating memory = MemoryFitRating::fits;
    std::optional<WorkspaceSection> heldBy; // another workspace's render
    // The library's facts.
    std::array<bool, 4> variantInstalled{}; // by QwenImageVariant, in case order
    bool qwenTurboInstalled = false;        // for the selected variant
    bool engineReady = false;
    bool engineSupportsTurbo = false;
    bool turboAdapterInstalled = false;
    bool visionWeightsInstalled = false;
    bool tinyDecoderInstalled = false;
    QString weightsFolder;
    // The machine.
    QString chipName;
    std::int64_t physicalMemoryBytes = 0;

    bool operator==(const QwenInputs &) const = default;
};

QwenInputs readInputs(const SessionModel &session, const QwenStudioModel &qwen);

bool isBusy(const QwenGenerationState &state);

// The header.
studio::ChipLook chip(const QwenGenerationState &state, bool ready);
QString variantTitle(QwenImageVariant variant);
QString headerVariant(QwenImageVariant variant);

// The conditioning section.
int referenceLimit(QwenGenerationMode mode);
QString referenceCount(qsizetype count, int limit);
bool canAddReference(bool visionWeights, qsizetype count, int limit);
bool isOverReferenceLimit(qsizetype count, int limit);
QString fastDecodeCaption(bool tinyDecoderInstalled, bool hasReferences);

// The sampler.
QString modeLabel(QwenGenerationMode mode);
bool hasLargeMemory(std::int64_t physicalMemoryBytes);
std::int64_t profileSide(QwenImageProfile profile, std::int64_t physicalMemoryBytes);
QString profileLabel(QwenImageProfile profile, std::int64_t physicalMemoryBytes);
QString estimate(QwenGenerationMode mode, QwenImageProfile profile, std::int64_t physicalMemoryBytes);
struct Note {
    QString text;
    ColorRole role = ColorRole::inkMuted;
    bool operator==(const Note &) const = default;
};
std::optional<Note> modeNote(QwenGenerationMode mode);
// Steps and guidance as shown: the stored values in base, the fixed ones in the turbo modes.
std::int64_t shownSteps(QwenGenerationMode mode, std::int64_t steps);
std::optional<double> fixedGuidance(QwenGenerationMode mode);

// The run bar: the first blocker that applies, with the caption under "exceeds".
struct Blocker {
    studio::StatusLine line;
    std::optional<QString> caption;
    bool operator==(const Blocker &) const = default;
};
std::optional<Blocker> blocker(const QwenInputs &inputs);
std::optional<QString> turboNote(const QwenInputs &inputs);

// The viewport.
BusyOverlayContent overlay(const QwenGenerationState &state);
std::int64_t denoiseSteps(const QwenInputs &inputs);
QStringList canvasCaption(std::int64_t width, std::int64_t height, std::optional<bool> resultHasAlpha);
inline QStringList canvasCaption(std::int64_t side, std::optional<bool> resultHasAlpha)
{
    return canvasCaption(side, side, resultHasAlpha);
}
QStringList statusFields(const QwenInputs &inputs);

} // namespace qwen
} // namespace vm

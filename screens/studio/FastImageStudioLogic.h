#pragma once

// What the Fast DiT studio shows, decided from plain values: the state text of its header and
// overlay, the overlay's progress, the run bar's blocker line and the status line.

#include "core/FastImageTypes.h"
#include "core/WorkspaceSection.h"
#include "design/Palette.h"
#include "workers/qwen/QwenDownloadState.h"
#include "workers/qwen/QwenImageTypes.h"

#include <QString>

#include <optional>

namespace vm {

// "STEP 3/8", "FAULT", "READY" or "NOT READY" (idle and completed, by the install), "LOADING",
// "ENCODING", "DECODING", "SAVING", "CANCELLED".
QString fastStateText(const QwenGenerationState &state, bool isInstalled);

// The overlay bar's value: step ÷ max(total, 1) while generating (none at 0), fixed points for
// the other busy phases, none otherwise.
std::optional<double> fastOverlayValue(const QwenGenerationState &state);

// The header subtitle: the model's repository.
QString fastSubtitle(FastImageModel model);

struct FastBlockerInputs {
    QwenGenerationState state;
    MemoryFitRating fit = MemoryFitRating::fits; // the selected model at the chosen canvas
    QwenDownloadState::Kind install = QwenDownloadState::Kind::notDownloaded;
    bool engineReady = false;
    FastImageModel model = FastImageModel::zImageTurbo;
    std::optional<WorkspaceSection> heldBy; // another workspace's render
};

struct FastBlockerLine {
    QString text;
    qreal size = 10;
    ColorRole role = ColorRole::amber;
    int maxLines = 1;

    bool operator==(const FastBlockerLine &) const = default;
};

// The first reason a run cannot start that has a text, or none.
std::optional<FastBlockerLine> fastBlocker(const FastBlockerInputs &inputs);

// "12.3 s · SEED 42  ·  <chip>  ·  STABLE-DIFFUSION.CPP · CPU"; the result field only with a
// result. Never localised.
QString fastStatusLine(const std::optional<FastImageResult> &result, const QString &chipName);

// "1024 × 1024": the canvas as the placeholder shows it.
QString fastCanvasText(FastImageCanvas canvas);

} // namespace vm

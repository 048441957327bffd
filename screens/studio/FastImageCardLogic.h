#pragma once

// What a row of the Fast DiT model card shows, decided from plain values so that the rules
// (space rounded up, free space truncated, warning order, which control and when it is
// blocked) are tested as tables without any widget.

#include "core/FastImageTypes.h"
#include "workers/qwen/QwenDownloadState.h"
#include "workers/qwen/QwenImageTypes.h"

#include <QString>

#include <cstdint>

namespace vm {

struct FastCardInputs {
    QwenDownloadState state;
    std::int64_t requiredFreeBytes = 0;
    double availableSpaceGB = 0;
    bool isDownloading = false;                  // a download of either model runs
    MemoryFitRating fit = MemoryFitRating::fits; // at 1024 × 1024, whatever canvas the studio uses
    bool engineReady = false;
    bool renderBusy = false; // the Fast DiT workspace renders
};

enum class FastCardWarning { none, notSuitable, needsSpace };
enum class FastCardControl { download, resume, progress, retry, ready };

struct FastCardRow {
    std::int64_t neededGB = 0;
    std::int64_t availableGB = 0;
    bool downloadBlocked = true;
    bool deleteBlocked = true;
    FastCardWarning warning = FastCardWarning::none;
    QString warningText;
    QString warningSymbol;
    FastCardControl control = FastCardControl::download;

    bool operator==(const FastCardRow &) const = default;
};

// Bytes in whole units of 2^30, raised to the next whole number unless the quotient is whole.
std::int64_t wholeGBRoundedUp(std::int64_t bytes);

FastCardRow fastCardRow(const FastCardInputs &inputs);

// "6.2 GB": bytes in units of 2^30 with one decimal ("30.6 MB" under 0.1 GB), never localised.
QString fastCardSize(std::int64_t bytes);

// The card's delete confirmation title: "Delete Z-Image Turbo?".
QString fastDeleteTitle(FastImageModel model);
inline const char *const fastDeleteMessage =
    "Its weights are removed. The shared text encoder is kept while the "
    "other model is installed. This cannot be undone.";

} // namespace vm

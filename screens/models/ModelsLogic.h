#pragma once

// What the Models screen shows, decided from plain values: the video filters and their sort,
// the video rows' badges and action, the library card's engine count, the image preset rows'
// control and facts, and the Qwen card's variant rows. Each is tested as a table.

#include "core/HardwareProfile.h"
#include "core/ModelPreset.h"
#include "core/ModelRuntimePlan.h"
#include "core/VideoTypes.h"
#include "core/WorkState.h"
#include "design/Palette.h"
#include "video/VideoCompatibility.h"
#include "video/VideoLibraryTypes.h"
#include "video/VideoModelAvailability.h"
#include "video/VideoVerification.h"
#include "workers/qwen/QwenDownloadState.h"
#include "workers/qwen/QwenWeightCatalogue.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace vm {

enum class ModelLibraryCategory { images, videos };
QString rawValue(ModelLibraryCategory category);
QString title(ModelLibraryCategory category);

// Whole GiB of memory, truncated.
int memoryGB(const MacHardwareProfile &profile);

// "512.3 GB FREE", never localised.
QString freeSpaceReadout(double gigabytes);

// ---- Video filters -------------------------------------------------------------------------

inline const QString allFilter = QStringLiteral("All"); // a filter key, never shown

// Every family of the catalogue once, in code-point order.
QStringList videoFamilyItems(const std::vector<VideoModel> &catalogue);

// The models that pass the family, compatibility and search filters, by compatibility rank
// (recommended, experimental, unsupported), catalogue order kept within a rank.
std::vector<VideoModel> filteredVideoModels(const std::vector<VideoModel> &catalogue, const QString &family,
                                            const QString &fit, const QString &search, int memoryGB);

// ---- Video rows ----------------------------------------------------------------------------

struct Badge {
    QString text;
    QString symbol;
    ColorRole role = ColorRole::inkSecondary;
    bool operator==(const Badge &) const = default;
};

Badge compatibilityBadge(VideoCompatibility compatibility);
Badge availabilityBadge(const VideoModelAvailability &availability);
Badge verificationBadge(const VideoVerificationState &verification);

// What is left to fetch plus the larger of a tenth of it and 5 GB, plus 1 GB.
double videoNeededGB(double downloadGB, double downloadedGB);

struct VideoRowInputs {
    VideoModel model;
    VideoCompatibility compatibility = VideoCompatibility::recommended;
    VideoModelAvailability availability;
    std::optional<VideoRuntime> installingRuntime;
    bool engineReady = false;      // the runtime and the hub client are installed
    bool operationWorking = false; // the library runs an install or a download
    double neededGB = 0;
    double availableSpaceGB = 0;
};

enum class VideoRowAction { installing, installEngine, useModel, reviewTerms, download };

struct VideoRowActionState {
    VideoRowAction action = VideoRowAction::download;
    QString title;              // the button's title ("Install LTX MLX", "Use model", "Resume" …)
    bool enabled = true;        // the main button
    bool deleteOffered = false; // installed models offer Delete beside "Use model"
    QString spaceWarning;       // "Needs about 26 GB free on the selected volume", or empty
    bool operator==(const VideoRowActionState &) const = default;
};

// The first matching case of the action area. Install buttons are disabled only while an
// operation runs: after a failure the user must be able to try again.
VideoRowActionState videoRowAction(const VideoRowInputs &inputs);

// "Image to Video, Text to Video": the capabilities' titles sorted and joined.
QString capabilityList(const std::set<VideoCapability> &capabilities);
// "Engine code: MIT · Model weights: Apache-2.0".
QString engineLicenceLine(const VideoModel &model);

// "2 of 4 engines installed".
QString enginesInstalledText(std::size_t count);

// ---- Image preset rows ---------------------------------------------------------------------

enum class PresetControl { cancel, ready, prepare };
PresetControl presetControl(ModelPreset preset, bool isSelected, const WorkState &workState);
QString presetLicence(ModelPreset preset);
std::int64_t presetDownloadBytes(ModelPreset preset);
// Byte counts of the platform's file style, decimal: "6.9 GB", "2.1 GB".
QString fileStyleBytes(std::int64_t bytes);
// A memory figure as every text of the program writes it: "64 GB", "23.5 GB" (cut, never rounded
// up, so that it never claims memory the computer lacks).
QString memoryFigure(std::int64_t bytes);
// The default canvas side of a preset on this computer: 512 for SD 1.x, 1024 for SDXL-class above
// memory tier 0.
std::int64_t presetCanvasSide(ModelPreset preset, const MacHardwareProfile &profile);
// "1024 × 1024 default".
QString canvasDefaultText(std::int64_t side);
// "Memory optimized", "Guarded FP16" or "Full-speed FP16".
QString planText(const ModelRuntimePlan &plan);

// ---- Qwen card -----------------------------------------------------------------------------

int variantMinimumMemoryGB(QwenImageVariant variant);

struct QwenVariantInputs {
    QwenImageVariant variant = QwenImageVariant::q4K;
    QwenDownloadState state;
    int memoryGB = 0;
    std::int64_t requiredFreeBytes = 0;
    double availableSpaceGB = 0;
    bool engineReady = false;
    bool isDownloading = false;
    bool qwenBusy = false;
};

enum class QwenVariantControl { download, resume, progress, retry, ready };

struct QwenVariantRow {
    bool recommended = false;
    QString warning; // "Not suitable for this computer", "Needs about …", or empty
    QwenVariantControl control = QwenVariantControl::download;
    QString buttonTitle; // "Download", "Resume (3.0 GB kept)", "Retry"
    bool downloadAllowed = false;
    bool deleteEnabled = false;
    QString progressText; // "3.2 / 15.0 GB" while downloading
    bool operator==(const QwenVariantRow &) const = default;
};

QwenVariantRow qwenVariantRow(const QwenVariantInputs &inputs);

// "%.1f GB" of bytes in units of 2^30; "%.1f MB" under a tenth of that.
QString gigabytes(std::int64_t bytes);

} // namespace vm

#pragma once

#include "core/VideoTypes.h"
#include "core/VideoWorkState.h"
#include "design/Palette.h"
#include "platform/Json.h"
#include "video/VideoCompatibility.h"
#include "video/VideoModelAvailability.h"
#include "video/VideoReadiness.h"
#include "video/VideoVerification.h"

#include <QSizeF>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

// What the video workspace shows, decided from the models' values alone: texts, symbols,
// colours and geometry. The widgets only present these.
namespace vm::videoview {

// --- Run bar -------------------------------------------------------------------------------

struct RunBarHint {
    QString text;
    QString symbol;
    bool operator==(const RunBarHint &) const = default;
};
// The hint under the run bar's buttons while the readiness is not `ready`.
RunBarHint runBarHint(const VideoReadiness &readiness);

enum class SecondaryAction { openModels, installEngine, openStudio, chooseImage, chooseVideo };
struct SecondaryButton {
    SecondaryAction action;
    QString title;
    QString symbol;
    bool operator==(const SecondaryButton &) const = default;
};
// The button that resolves what stops a render, if the readiness has one.
std::optional<SecondaryButton> secondaryButton(const VideoReadiness &readiness, VideoRuntime runtime);

// --- Model status row ----------------------------------------------------------------------

// The states' colours: the palette's green, amber and red, and inkSecondary for neutral ones.
struct FitText {
    QString text;
    ColorRole color;
    bool operator==(const FitText &) const = default;
};
FitText fitText(VideoCompatibility fit);
QString availabilityText(const VideoModelAvailability &availability);
QString verificationText(const VideoVerificationState &verification);

// --- Run status ----------------------------------------------------------------------------

struct VideoStatusContent {
    enum class Kind { progress, message };
    Kind kind = Kind::message;
    // progress: the stage; message: the label's text.
    QString text;
    QString symbol;
    ColorRole symbolTint = ColorRole::inkSecondary;
    int maxLines = 1;
    // progress only.
    QString percentText;
    std::optional<double> barValue; // none: the indeterminate bar
    std::optional<QString> elapsedText;
    bool operator==(const VideoStatusContent &) const = default;
};
VideoStatusContent videoStatus(const VideoWorkState &state, const VideoReadiness &readiness,
                               std::optional<Timestamp> startedAt, Timestamp now);
// When the elapsed line next changes: the next whole second after `startedAt`.
int millisecondsToNextSecond(Timestamp startedAt, Timestamp now);

// --- Output settings and metadata ----------------------------------------------------------

// "5.0 sec": frames over the frame rate, a rate below 1 counting as 1.
QString durationText(int frames, int fps);
// "5.0s" for the metadata bar.
QString lengthText(int frames, int fps);
// "1280×704" for the metadata bar (no blanks).
QString compactSizeText(int width, int height);
// "1280 × 704" for the form's readouts.
QString sizeText(int width, int height);
// The runtime row: "LTX MLX · Q4".
QString runtimeText(const VideoModel &model);
// Whether the form offers "Enhance prompt with local Gemma".
bool offersPromptEnhancement(const VideoModel &model);
// The count in the direction header: user-perceived characters, grouped in the user's locale.
QString promptCountText(const QString &prompt);
// The key whose change withdraws the experimental acknowledgement.
QString acknowledgementKey(const QString &modelID, VideoCapability mode, int width, int height, int frames,
                           int fps, int steps);
// A random seed below 2^31 as decimal text.
QString randomSeedText();
// The modes a model offers, in the fixed order.
std::vector<VideoCapability> modeSegments(const VideoModel &model);

// The artboard's size in a pane of `offered` size (see the canvas).
QSizeF artboardSize(QSizeF offered, int videoWidth, int videoHeight);

// --- Model menu ----------------------------------------------------------------------------

struct ModelMenuRow {
    QString id;
    QString text;
    bool checked = false;  // installed rows: the selected model
    bool download = false; // available rows: chosen to be fetched
    bool operator==(const ModelMenuRow &) const = default;
};
struct ModelMenuContent {
    QString label;            // the selected model's name
    bool labelMarked = false; // the selected model's weights are not installed
    std::vector<ModelMenuRow> installed;
    std::vector<ModelMenuRow> available;
    std::optional<QString> footer; // "3 more need more than 16 GB"
    bool operator==(const ModelMenuContent &) const = default;
};
// Memory in whole GiB, truncated.
std::int64_t memoryGB(std::int64_t physicalMemoryBytes);
ModelMenuContent modelMenu(const std::vector<VideoModel> &catalogue, const VideoModel &selected,
                           std::int64_t physicalMemoryBytes, const std::set<QString> &downloadedIDs);

// --- Attachment preview --------------------------------------------------------------------

// The size text of a file: its byte count in decimal units, or "Local file".
QString fileSizeText(std::optional<std::int64_t> bytes);
// "1280 × 720 · 12.3 MB", or the size text alone for an image that does not decode.
QString imageDetails(std::optional<QSize> pixels, const QString &sizeText);
// "1280 × 720 · 5.0 sec · 12.3 MB", or "Video · 5.0 sec · 12.3 MB" without a video track.
QString videoDetails(std::optional<QSize> naturalSize, double seconds, const QString &sizeText);

} // namespace vm::videoview

#pragma once
// What the Studio screen shows, decided from the models' values alone: every function here is
// pure, so the screen's rules are tested as tables without widgets.

#include "core/GenerationCanvas.h"
#include "core/GenerationRecord.h"
#include "core/ModelPreset.h"
#include "core/VideoWorkState.h"
#include "core/WorkState.h"
#include "core/WorkspaceSection.h"
#include "design/Palette.h"
#include "design/widgets/BusyOverlay.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace vm::studio {

// A state lamp: its label (always drawn in inkSecondary) and the lamp's colour.
struct ChipLook {
    QString label;
    ColorRole lamp = ColorRole::inkFaint;
    bool operator==(const ChipLook &) const = default;
};
ChipLook chip(const WorkState &state);

// The words of a prompt: runs between spaces and line separators (a tab or a no-break space
// joins words).
int wordCount(const QString &prompt);
struct WordMeter {
    double fraction = 0; // of the bar, at most 1
    QString text;        // "<n> / 77 TOK"
    bool operator==(const WordMeter &) const = default;
};
WordMeter wordMeter(const QString &prompt);

// The placeholder shows only while the text is exactly empty.
bool showsPlaceholder(const QString &text);
// "NEGATIVE — EMPTY" or, for any character at all, "NEGATIVE — SET".
QString negativeHeader(const QString &negativePrompt);
// Whether the age guard refuses the prompt.
bool ageGuardMatches(const QString &prompt);

// One line above the run button, at most.
struct StatusLine {
    QString text;
    qreal size = 10;
    ColorRole role = ColorRole::amber;
    int maximumLines = 1;
    bool operator==(const StatusLine &) const = default;
};
// "PROCESSOR HELD BY VIDEO RENDER": why RUN is dimmed while `holder` renders.
QString heldByText(WorkspaceSection holder);
// The failure, else the render of another workspace that holds the processor, else nothing.
std::optional<StatusLine> statusLine(const WorkState &state, std::optional<WorkspaceSection> heldBy);

// The busy overlay's label and value.
BusyOverlayContent overlay(const WorkState &state);

// The number the denoise strip counts its slots from: the run's total while generating, else
// the larger of the steps setting and the durations recorded.
std::int64_t denoiseSteps(const WorkState &state, std::int64_t steps, std::size_t durations);

// "W × H", the numbers without grouping.
QString sizeText(std::int64_t width, std::int64_t height);
QStringList canvasCaption(std::int64_t width, std::int64_t height);
// The size the canvas caption names: the shown image's own (an opened record may differ from
// the settings), else the settings' canvas.
QSize captionSize(const QImage &shown, std::int64_t width, std::int64_t height);
// "PNG · <size>" for the stored data, whether it decodes or not; "NO OUTPUT" without data.
QString outputField(const std::optional<QByteArray> &data);

// A lineage row: "…" and the seed's last six digits, "W×H", and whether it is on show.
struct LineageRow {
    QString id;
    QString seed;
    QString size;
    bool current = false;
    bool operator==(const LineageRow &) const = default;
};
inline constexpr std::size_t lineageLength = 4;
std::vector<LineageRow> lineage(const std::vector<GenerationRecord> &history,
                                const std::optional<GenerationRecord> &current);

// One fractional digit in the user's locale ("7.5", "7,5").
QString guidanceText(double guidance);
// The guidance slider works in half steps from 0 to 20.
int guidanceSliderPosition(double guidance);
double guidanceFromSliderPosition(int position);
// The resolution menu's entries and the one matching the model's size, if any.
QStringList canvasLabels(const std::vector<GenerationCanvas> &options);
std::optional<std::size_t> canvasIndex(const std::vector<GenerationCanvas> &options, std::int64_t width,
                                       std::int64_t height);

} // namespace vm::studio

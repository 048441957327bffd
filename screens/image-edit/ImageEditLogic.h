#pragma once

// What the Image Edit screen shows for a state of its editor: pure functions, no widgets.

#include "core/ModelPreset.h"
#include "core/VideoWorkState.h"
#include "core/WorkState.h"
#include "core/WorkspaceSection.h"
#include "design/Palette.h"
#include "workspace/GenerativeImageEditor.h"

#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace vm {

// A Studio render or a video render holds the machine; Qwen and Fast DiT renders do not count.
// `isRendering` tells whether the workspace of a section has a render under way.
bool otherWorkIsBusy(const std::function<bool(WorkspaceSection section)> &isRendering);

// The progress the run bar shows: none (a moving bar) while nothing has been done yet.
std::optional<double> editProgress(const GenerativeImageEditor::State &state);

struct EditRunBar {
    bool busy = false; // spinner, "Cancel" and the progress bar
    QString symbol;
    ColorRole symbolRole = ColorRole::inkSecondary;
    QString text;
    std::optional<double> progress;
    QString buttonTitle;
    bool buttonEnabled = false;
    bool operator==(const EditRunBar &) const = default;
};
EditRunBar editRunBar(const GenerativeImageEditor::State &state, const QString &statusText,
                      bool otherWorkBusy, bool canGenerate, bool hasOutput);

// The metadata bar's fields.
QString fileFieldText(const QString &fileName);
QString stateFieldText(bool hasOutput);

// The strength as a whole percentage in the user's locale.
QString strengthText(double strength);
// The slider works in whole steps of 0.05 from 0.2 to 0.9.
int strengthToSlider(double strength);
double sliderToStrength(int position);
inline constexpr int strengthSliderMinimum = 4;
inline constexpr int strengthSliderMaximum = 18;

// The number of characters of the instruction as the user sees them (an accented letter or an
// emoji counts once), untrimmed, without grouping.
QString characterCountText(const QString &prompt);

struct ImageEditEffect {
    QString title;
    QString symbol;
    QString prompt;
};
const std::array<ImageEditEffect, 6> &imageEditEffects();

// The SDXL-class presets the model menu offers, in case order.
std::vector<ModelPreset> editPresets();

// Which card asks for the next step.
bool sourceCardEmphasized(bool hasSource);
bool instructionCardEmphasized(bool hasSource, const QString &prompt);

} // namespace vm

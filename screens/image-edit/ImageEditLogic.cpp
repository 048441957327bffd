/*
 * Turns the editor's state and a few flags into the texts, numbers and switches that the Image
 * Edit screen shows. editRunBar gathers the whole run bar into one comparable value and takes its
 * progress from editProgress. The two strength conversions form a pair, from stored fraction to
 * whole slider steps and back. Nothing is kept between calls except the table of effects, which is
 * built once.
 */
#include "screens/image-edit/ImageEditLogic.h"

#include "design/Format.h"

#include <QCoreApplication>

#include <cmath>

namespace vm {

using State = GenerativeImageEditor::State;

bool otherWorkIsBusy(const std::function<bool(WorkspaceSection section)> &isRendering)
{
    return isRendering(WorkspaceSection::studio) || isRendering(WorkspaceSection::video);
}

std::optional<double> editProgress(const State &state)
{
    double fraction = 0;
    switch (state.kind) {
    case State::Kind::downloading:
    case State::Kind::loading:
        fraction = state.fraction;
        break;
    case State::Kind::editing:
        // A total below one would divide by zero, so it counts as no progress; step 3 of 4 gives
        // 0.75.
        fraction = state.total < 1 ? 0 : double(state.step) / double(state.total);
        break;
    default:
        return std::nullopt;
    }
    // Written as a negation so that NaN is turned away along with zero and negative fractions.
    if (!(fraction > 0))
        return std::nullopt;
    return fraction;
}

EditRunBar editRunBar(const State &state, const QString &statusText, bool otherWorkBusy, bool canGenerate,
                      bool hasOutput)
{
    EditRunBar bar;
    bar.busy = state.isBusy();
    const bool ready = state.kind == State::Kind::ready;
    bar.symbol = ready ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("info.circle.fill");
    bar.symbolRole = ready ? ColorRole::green : ColorRole::inkSecondary;
    // Other work outranks the editor's own status here; the same flag disables the button below,
    // so the text tells why.
    bar.text = otherWorkBusy ? QCoreApplication::translate("vm::ImageEditLogic",
                                                           "Wait for the current generation to finish")
                             : statusText;
    bar.progress = bar.busy ? editProgress(state) : std::nullopt;
    bar.buttonTitle = hasOutput ? QCoreApplication::translate("vm::ImageEditLogic", "Generate another edit")
                                : QCoreApplication::translate("vm::ImageEditLogic", "Generate AI edit");
    bar.buttonEnabled = canGenerate && !otherWorkBusy;
    return bar;
}

QString fileFieldText(const QString &fileName)
{
    return fileName.isEmpty() ? QCoreApplication::translate("vm::ImageEditLogic", "Untitled") : fileName;
}

QString stateFieldText(bool hasOutput)
{
    return hasOutput ? QCoreApplication::translate("vm::ImageEditLogic", "Edited")
                     : QCoreApplication::translate("vm::ImageEditLogic", "Source");
}

QString strengthText(double strength)
{
    return Format::percent(strength);
}

int strengthToSlider(double strength)
{
    // 0.6 / 0.05 comes out just under 12 in binary floating point, so truncating would give 11;
    // rounding gives 12.
    return int(std::lround(strength / 0.05));
}

double sliderToStrength(int position)
{
    // Dividing a whole percentage by 100 gives the double nearest to the decimal value: position
    // 12 becomes 60, then 0.6, while 12 * 0.05 would land slightly above it.
    return std::round(position * 5.0) / 100.0;
}

QString characterCountText(const QString &prompt)
{
    return QString::number(Format::characterCount(prompt));
}

const std::array<ImageEditEffect, 6> &imageEditEffects()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::array<ImageEditEffect, 6> effects{{
        {"Cinematic", "film",
         "Transform this into a cinematic scene with dramatic lighting, rich color grading, realistic "
         "detail, and "
         "subtle film grain"},
        {"Editorial", "camera.aperture",
         "Create a polished editorial photograph with refined natural light, premium styling, and realistic "
         "skin "
         "and material detail"},
        {"Relight", "sun.max",
         "Relight the scene with soft golden-hour light, realistic shadows, dimensional highlights, while "
         "preserving the subject and composition"},
        {"Product", "cube.transparent",
         "Turn this into a premium product campaign image with clean studio lighting, crisp detail, and an "
         "elegant minimal background"},
        {"Illustrate", "paintbrush.pointed",
         "Reimagine this as a sophisticated digital illustration with expressive texture, intentional color, "
         "and "
         "strong composition"},
        {"Anime", "sparkles",
         "Restyle this as a high-quality anime film frame with clean linework, cinematic lighting, and "
         "detailed "
         "background art"},
    }};
    return effects;
}

std::vector<ModelPreset> editPresets()
{
    std::vector<ModelPreset> presets;
    for (ModelPreset preset : allModelPresets())
        if (isSDXLClass(preset))
            presets.push_back(preset);
    return presets;
}

bool sourceCardEmphasized(bool hasSource)
{
    return !hasSource;
}

bool instructionCardEmphasized(bool hasSource, const QString &prompt)
{
    // Together with sourceCardEmphasized this marks at most one card, and neither once there is
    // both a source and an instruction. Nothing is trimmed, so a prompt of spaces alone counts as
    // filled in.
    return hasSource && prompt.isEmpty();
}

} // namespace vm

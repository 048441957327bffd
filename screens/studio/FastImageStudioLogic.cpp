/*
 * Turns plain values about a run, its install and its canvas into the texts, colours and bar
 * positions the Fast DiT screen shows. The functions keep no state of their own, so they can be
 * called at each refresh. The header and the overlay both take their wording from fastStateText,
 * which keeps the two alike, and fastOverlayValue supplies the bar that goes with it. fastBlocker
 * tests its inputs in a fixed order and stops at the first match.
 */
#include "screens/studio/FastImageStudioLogic.h"

#include "screens/studio/StudioLogic.h"

#include <QCoreApplication>

namespace vm {

QString fastStateText(const QwenGenerationState &state, bool isInstalled)
{
    using Kind = QwenGenerationState::Kind;
    switch (state.kind) {
    case Kind::generating:
        return QCoreApplication::translate("vm::FastImageStudioLogic", "STEP %1/%2")
            .arg(state.step)
            .arg(state.total);
    case Kind::failed:
        return QCoreApplication::translate("vm::FastImageStudioLogic", "FAULT");
    // A finished run reads the same as no run at all, so only the install decides the text here.
    case Kind::idle:
    case Kind::completed:
        return isInstalled ? QCoreApplication::translate("vm::FastImageStudioLogic", "READY")
                           : QCoreApplication::translate("vm::FastImageStudioLogic", "NOT READY");
    case Kind::preparing:
        return QCoreApplication::translate("vm::FastImageStudioLogic", "LOADING");
    case Kind::encodingPrompt:
        return QCoreApplication::translate("vm::FastImageStudioLogic", "ENCODING");
    case Kind::decoding:
        return QCoreApplication::translate("vm::FastImageStudioLogic", "DECODING");
    case Kind::saving:
        return QCoreApplication::translate("vm::FastImageStudioLogic", "SAVING");
    case Kind::cancelled:
        return QCoreApplication::translate("vm::FastImageStudioLogic", "CANCELLED");
    }
    return {};
}

std::optional<double> fastOverlayValue(const QwenGenerationState &state)
{
    using Kind = QwenGenerationState::Kind;
    switch (state.kind) {
    case Kind::generating: {
        // With 3 of 8 steps done this is 0.375. A total of 0 is raised to 1, so there is no
        // division by zero.
        const double value = double(state.step) / double(std::max<std::int64_t>(state.total, 1));
        if (value > 0)
            return value;
        return std::nullopt;
    }
    case Kind::preparing:
        return 0.04;
    case Kind::encodingPrompt:
        return 0.10;
    case Kind::decoding:
        return 0.94;
    case Kind::saving:
        return 0.98;
    case Kind::failed:
    case Kind::idle:
    case Kind::completed:
    case Kind::cancelled:
        return std::nullopt;
    }
    return std::nullopt;
}

QString fastSubtitle(FastImageModel model)
{
    return repositoryID(model);
}

std::optional<FastBlockerLine> fastBlocker(const FastBlockerInputs &inputs)
{
    // The order of the tests is the priority. A model that is tight on memory and also not
    // downloaded shows the memory line; the download line appears only once the fit is neither
    // exceeds nor tight.
    if (inputs.state.kind == QwenGenerationState::Kind::failed)
        return FastBlockerLine{inputs.state.message, 10.5, ColorRole::red, 2};
    if (inputs.fit == MemoryFitRating::exceeds)
        return FastBlockerLine{
            QCoreApplication::translate("vm::FastImageStudioLogic", "EXCEEDS AVAILABLE MEMORY"), 10,
            ColorRole::red, 1};
    if (inputs.fit == MemoryFitRating::tight)
        return FastBlockerLine{
            QCoreApplication::translate("vm::FastImageStudioLogic", "TIGHT MEMORY \u2014 CLOSE OTHER APPS"),
            10, ColorRole::amber, 1};
    if (inputs.install != QwenDownloadState::Kind::installed)
        return FastBlockerLine{
            QCoreApplication::translate("vm::FastImageStudioLogic", "DOWNLOAD %1 IN MODELS")
                .arg(displayName(inputs.model).toUpper()),
            10, ColorRole::amber, 1};
    if (!inputs.engineReady)
        return FastBlockerLine{
            QCoreApplication::translate("vm::FastImageStudioLogic", "INSTALL ENGINE IN MODELS"), 10,
            ColorRole::amber, 1};
    if (inputs.heldBy)
        return FastBlockerLine{studio::heldByText(*inputs.heldBy), 10, ColorRole::amber, 1};
    return std::nullopt;
}

QString fastStatusLine(const std::optional<FastImageResult> &result, const QString &chipName)
{
    QStringList fields;
    // The cast matches %llu whatever integer type the seed has. asprintf ignores the locale, so
    // 12.34 seconds gives "12.3 s" with a point everywhere.
    if (result)
        fields << QString::asprintf("%.1f s · SEED %llu", result->elapsed, (unsigned long long)result->seed);
    fields << chipName
           << QCoreApplication::translate("vm::FastImageStudioLogic", "STABLE-DIFFUSION.CPP · CPU");
    return fields.join(QStringLiteral("  ·  "));
}

QString fastCanvasText(FastImageCanvas canvas)
{
    // Plain %1 places, without the L of %L1, leave out digit grouping, so 1024 is not written as
    // 1,024.
    return QStringLiteral("%1 × %2").arg(width(canvas)).arg(height(canvas));
}

} // namespace vm

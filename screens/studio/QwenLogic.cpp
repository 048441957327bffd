/*
 * Decides the wording, colours, canvas sizes and progress values that the Qwen screen shows. Only
 * readInputs asks the models; the other functions work on the QwenInputs it returns, or on single
 * values passed to them, and keep no state between calls. The generation mode and the machine's
 * memory steer much of the result: the mode picks steps, guidance, notes and the weights that must
 * be present, while the memory size picks the side of the quality profile and the time estimate.
 * Where several messages could apply, the order of the tests settles which one is shown.
 */
#include "screens/studio/QwenLogic.h"

#include "design/Format.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/SessionModel.h"

#include <QCoreApplication>
#include <QDir>

namespace vm::qwen {

namespace {
constexpr std::int64_t largeMemoryBytes = 34'359'738'368; // 32 GiB
} // namespace

// Takes a snapshot: the result holds values, so a later change in a model shows only after another
// call. The selected variant has to be copied before qwenTurboInstalled is filled, because that
// lookup uses the variant already stored in the result.
QwenInputs readInputs(const SessionModel &session, const QwenStudioModel &qwen)
{
    const QwenImageLibrary &library = qwen.library();
    QwenInputs in;
    in.prompt = qwen.prompt();
    in.negativePrompt = qwen.negativePrompt();
    in.mode = qwen.mode();
    in.profile = qwen.profile();
    in.selectedVariant = qwen.selectedVariant();
    in.steps = qwen.steps();
    in.guidance = qwen.guidance();
    in.seedText = qwen.seedText();
    in.references = qwen.referenceImageURLs();
    in.transparentBackground = qwen.transparentBackground();
    in.fastDecode = qwen.fastDecode();
    in.state = qwen.state();
    in.imageData = qwen.currentImageData();
    // Without a current result the optional stays empty, which keeps "no result" apart from "a
    // result without alpha".
    if (qwen.currentResult())
        in.resultHasAlpha = qwen.currentResult()->hasAlphaChannel;
    in.stepDurations = qwen.stepDurations();
    in.isReady = qwen.isInstalled();
    in.canGenerate = qwen.canGenerate();
    in.memory = qwen.memoryFit().rating;
    in.heldBy = session.renderingElsewhere(WorkspaceSection::qwen);
    // The enum value is the array index, so a variant listed here must have a value from 0 to 3.
    // Adding a fifth variant means enlarging variantInstalled as well.
    for (QwenImageVariant variant : allQwenImageVariants)
        in.variantInstalled[std::size_t(variant)] =
            library.state(variant).is(QwenDownloadState::Kind::installed);
    in.qwenTurboInstalled = library.isQwenTurboInstalled(in.selectedVariant);
    in.engineReady = library.engineStatus().is(QwenEngineStatus::Kind::ready);
    in.engineSupportsTurbo = library.engineSupportsTurbo();
    in.turboAdapterInstalled = library.turboState().is(QwenDownloadState::Kind::installed);
    in.visionWeightsInstalled = library.mmprojInstalled();
    in.tinyDecoderInstalled =
        library.extraState(library.catalogue().tinyVAEFile()).is(QwenDownloadState::Kind::installed);
    in.weightsFolder = QDir::cleanPath(library.modelFolder());
    in.chipName = session.hardwareProfile().chipName;
    in.physicalMemoryBytes = qwen.hardwareProfile().physicalMemoryBytes;
    return in;
}

bool isBusy(const QwenGenerationState &state)
{
    return state.isBusy();
}

// The ready flag matters only when idle; a completed run reads READY whatever the flag says. The
// switch has no default label, so a compiler that checks enum switches can point out a newly added
// kind, and the empty look at the end is only for a value outside the enum.
studio::ChipLook chip(const QwenGenerationState &state, bool ready)
{
    using K = QwenGenerationState::Kind;
    switch (state.kind) {
    case K::idle:
        return ready
                   ? studio::ChipLook{QCoreApplication::translate("vm::QwenLogic", "READY"), ColorRole::green}
                   : studio::ChipLook{QCoreApplication::translate("vm::QwenLogic", "NOT READY"),
                                      ColorRole::inkFaint};
    case K::preparing:
        return {QCoreApplication::translate("vm::QwenLogic", "LOADING"), ColorRole::amber};
    case K::encodingPrompt:
        return {QCoreApplication::translate("vm::QwenLogic", "ENCODING"), ColorRole::amber};
    case K::generating:
        return {QCoreApplication::translate("vm::QwenLogic", "SAMPLING"), ColorRole::green};
    case K::decoding:
        return {QCoreApplication::translate("vm::QwenLogic", "DECODING"), ColorRole::amber};
    case K::saving:
        return {QCoreApplication::translate("vm::QwenLogic", "SAVING"), ColorRole::amber};
    case K::completed:
        return {QCoreApplication::translate("vm::QwenLogic", "READY"), ColorRole::green};
    case K::cancelled:
        return {QCoreApplication::translate("vm::QwenLogic", "CANCELLED"), ColorRole::inkFaint};
    case K::failed:
        return {QCoreApplication::translate("vm::QwenLogic", "FAULT"), ColorRole::red};
    }
    return {};
}

QString variantTitle(QwenImageVariant variant)
{
    return title(variant);
}

QString headerVariant(QwenImageVariant variant)
{
    return variantTitle(variant).toUpper();
}

int referenceLimit(QwenGenerationMode mode)
{
    return maximumReferenceImages(mode);
}

QString referenceCount(qsizetype count, int limit)
{
    return QStringLiteral("%1/%2").arg(count).arg(limit);
}

// The limit itself is a valid count: with a limit of 3, a third image can be added to two, but a
// fourth cannot be added to three. Without the vision weights the count makes no difference.
bool canAddReference(bool visionWeights, qsizetype count, int limit)
{
    return visionWeights && count < limit;
}

// Being full is not being over: 3 of 3 gives false here although canAddReference refuses more, and
// 4 of 3 gives true.
bool isOverReferenceLimit(qsizetype count, int limit)
{
    return count > limit;
}

// The missing decoder is reported first, so attached references are mentioned only once the
// decoder is installed.
QString fastDecodeCaption(bool tinyDecoderInstalled, bool hasReferences)
{
    if (!tinyDecoderInstalled)
        return QObject::tr("Tiny VAE \u00B7 download it in Models (30 MB)");
    if (hasReferences)
        return QObject::tr("Off while reference images are attached");
    return QObject::tr("Tiny VAE \u00B7 seconds instead of minutes, slightly softer detail");
}

QString modeLabel(QwenGenerationMode mode)
{
    switch (mode) {
    case QwenGenerationMode::base:
        return QObject::tr("Base");
    case QwenGenerationMode::qwenTurbo:
        return QObject::tr("Turbo \u00B7 official \u00B7 8 steps");
    case QwenGenerationMode::turbo:
        return QObject::tr("Viggle Turbo \u00B7 experimental");
    }
    return {};
}

// The limit is inclusive: exactly 34,359,738,368 bytes counts as large, one byte less does not.
// The default size of 0 in QwenInputs counts as small.
bool hasLargeMemory(std::int64_t physicalMemoryBytes)
{
    return physicalMemoryBytes >= largeMemoryBytes;
}

// Only quality depends on the memory. With 32 GiB it gives 2048; with 16 GiB it gives 1024, the
// same side as balanced.
std::int64_t profileSide(QwenImageProfile profile, std::int64_t physicalMemoryBytes)
{
    switch (profile) {
    case QwenImageProfile::fast:
        return 768;
    case QwenImageProfile::balanced:
        return 1024;
    case QwenImageProfile::quality:
        return hasLargeMemory(physicalMemoryBytes) ? 2048 : 1024;
    }
    return 1024;
}

QString profileLabel(QwenImageProfile profile, std::int64_t physicalMemoryBytes)
{
    const std::int64_t side = profileSide(profile, physicalMemoryBytes);
    QString name;
    switch (profile) {
    case QwenImageProfile::fast:
        name = QObject::tr("Fast");
        break;
    case QwenImageProfile::balanced:
        name = QObject::tr("Balanced");
        break;
    case QwenImageProfile::quality:
        name = QObject::tr("Quality");
        break;
    }
    // The second arg call fills both %2 places, so quality with a side of 2048 becomes "Quality ·
    // 2048×2048".
    return QStringLiteral("%1 \u00B7 %2\u00D7%2").arg(name).arg(side);
}

// In the two distilled modes neither the profile nor the memory is looked at. In base, the split
// uses the same memory test as profileSide, so the estimate for quality changes at the same point
// as the side in its label.
QString estimate(QwenGenerationMode mode, QwenImageProfile profile, std::int64_t physicalMemoryBytes)
{
    if (mode != QwenGenerationMode::base)
        return QCoreApplication::translate("vm::QwenLogic",
                                           "Distilled \u00B7 timing varies with this computer and canvas");
    const bool large = hasLargeMemory(physicalMemoryBytes);
    switch (profile) {
    case QwenImageProfile::fast:
        return QCoreApplication::translate("vm::QwenLogic",
                                           "\u224810 min on another 16 GB computer (measured)");
    case QwenImageProfile::balanced:
        return large
                   ? QCoreApplication::translate("vm::QwenLogic", "\u224810\u201315 min on another computer")
                   : QCoreApplication::translate("vm::QwenLogic",
                                                 "\u224819 min on another 16 GB computer (measured)");
    case QwenImageProfile::quality:
        return large ? QCoreApplication::translate("vm::QwenLogic",
                                                   "\u224825\u201340 min on another computer (est.)")
                     : QCoreApplication::translate("vm::QwenLogic",
                                                   "\u224840 min on another 16 GB computer (est.)");
    }
    return {};
}

// Base has nothing to explain and returns no note. The step counts and the reference limit are
// written out in these texts, so they have to be changed together with shownSteps and the limit
// that referenceLimit returns.
std::optional<Note> modeNote(QwenGenerationMode mode)
{
    switch (mode) {
    case QwenGenerationMode::base:
        return std::nullopt;
    case QwenGenerationMode::qwenTurbo:
        return Note{
            QObject::tr(
                "Qwen's own distilled checkpoint \u00B7 eight single-pass steps \u00B7 research license."),
            ColorRole::inkMuted};
    case QwenGenerationMode::turbo:
        return Note{
            QObject::tr("Six steps \u00B7 up to 3 references. Dense text and complex edits may lose detail."),
            ColorRole::amber};
    }
    return std::nullopt;
}

// The stored value is passed over, not changed: with 20 steps stored, turbo shows 6 and a return
// to base shows 20 again.
std::int64_t shownSteps(QwenGenerationMode mode, std::int64_t steps)
{
    switch (mode) {
    case QwenGenerationMode::qwenTurbo:
        return 8;
    case QwenGenerationMode::turbo:
        return 6;
    case QwenGenerationMode::base:
        break;
    }
    return steps;
}

std::optional<double> fixedGuidance(QwenGenerationMode mode)
{
    // An empty result means that the stored guidance applies. The 1.0 is wrapped in an optional
    // because std::nullopt and a plain double have no common type for the conditional.
    return mode == QwenGenerationMode::base ? std::nullopt : std::optional<double>(1.0);
}

// The tests run in order and the first match returns, so a failed run hides a memory warning, and
// a memory warning hides missing weights or a missing engine. Solving one problem can therefore
// bring up the next. canGenerate is not consulted: this function supplies the text, not the
// permission to run.
std::optional<Blocker> blocker(const QwenInputs &in)
{
    using studio::StatusLine;
    if (in.state.kind == QwenGenerationState::Kind::failed)
        return Blocker{StatusLine{in.state.message, 10.5, ColorRole::red, 2}, std::nullopt};
    if (in.memory == MemoryFitRating::tight)
        return Blocker{
            StatusLine{QCoreApplication::translate("vm::QwenLogic", "TIGHT MEMORY \u2014 CLOSE OTHER APPS"),
                       10, ColorRole::amber, 1},
            std::nullopt};
    if (in.memory == MemoryFitRating::exceeds)
        return Blocker{StatusLine{QCoreApplication::translate("vm::QwenLogic", "EXCEEDS AVAILABLE MEMORY"),
                                  10, ColorRole::red, 1},
                       QObject::tr("Choose a lower precision or a smaller profile.")};
    // This mode is checked against its own installed flag for the selected variant; the next test
    // covers the other modes, which need the variant's ordinary weights.
    if (in.mode == QwenGenerationMode::qwenTurbo && !in.qwenTurboInstalled)
        return Blocker{
            StatusLine{QCoreApplication::translate("vm::QwenLogic", "DOWNLOAD QWEN TURBO IN MODELS"), 10,
                       ColorRole::amber, 1},
            std::nullopt};
    if (in.mode != QwenGenerationMode::qwenTurbo && !in.variantInstalled[std::size_t(in.selectedVariant)])
        return Blocker{StatusLine{QCoreApplication::translate("vm::QwenLogic", "DOWNLOAD WEIGHTS IN MODELS"),
                                  10, ColorRole::amber, 1},
                       std::nullopt};
    if (!in.engineReady)
        return Blocker{StatusLine{QCoreApplication::translate("vm::QwenLogic", "INSTALL ENGINE IN MODELS"),
                                  10, ColorRole::amber, 1},
                       std::nullopt};
    if (in.heldBy)
        return Blocker{StatusLine{studio::heldByText(*in.heldBy), 10, ColorRole::amber, 1}, std::nullopt};
    return std::nullopt;
}

// Applies to the turbo mode alone, not to qwenTurbo. The engine is tested before the adapter, so
// when both are lacking the engine text is shown first.
std::optional<QString> turboNote(const QwenInputs &in)
{
    if (in.mode != QwenGenerationMode::turbo)
        return std::nullopt;
    if (!in.engineSupportsTurbo)
        return QObject::tr("Turbo needs the compatible engine build. See the Turbo setup in Models.");
    if (!in.turboAdapterInstalled)
        return QObject::tr("Download the Turbo adapter in Models.");
    return std::nullopt;
}

BusyOverlayContent overlay(const QwenGenerationState &state)
{
    using K = QwenGenerationState::Kind;
    switch (state.kind) {
    case K::preparing:
        return {QCoreApplication::translate("vm::QwenLogic", "LOADING WEIGHTS"), 0.04};
    case K::encodingPrompt:
        return {QCoreApplication::translate("vm::QwenLogic", "ENCODING PROMPT"), 0.10};
    case K::generating: {
        // The divisor is at least 1, so a total of 0 cannot divide by zero. Step 2 of 8 gives
        // 0.25; step 0 gives no fraction at all instead of 0. The other stages use fixed fractions
        // because their states carry no count that is read here.
        const double v = double(state.step) / double(std::max<std::int64_t>(state.total, 1));
        return {QString::asprintf("STEP %lld / %lld", (long long)state.step, (long long)state.total),
                v > 0 ? std::optional<double>(v) : std::nullopt};
    }
    case K::decoding:
        return {QCoreApplication::translate("vm::QwenLogic", "DECODING IMAGE"), 0.94};
    case K::saving:
        return {QCoreApplication::translate("vm::QwenLogic", "SAVING PNG"), 0.98};
    // Idle and the finished kinds (completed, cancelled, failed) give empty content.
    default:
        return {};
    }
}

// While sampling, the run's own total counts, whatever the controls say. Otherwise the larger
// number wins, so recorded durations keep their places: after 20 recorded steps, switching to
// turbo gives max(6, 20) = 20.
std::int64_t denoiseSteps(const QwenInputs &in)
{
    if (in.state.kind == QwenGenerationState::Kind::generating)
        return in.state.total;
    return std::max<std::int64_t>(shownSteps(in.mode, in.steps), std::int64_t(in.stepDurations.size()));
}

// An unknown alpha is treated as none, so the caption reads SRGB until a result reports an alpha
// channel.
QStringList canvasCaption(std::int64_t width, std::int64_t height, std::optional<bool> resultHasAlpha)
{
    return {studio::sizeText(width, height) + QCoreApplication::translate("vm::QwenLogic", " PX"),
            resultHasAlpha.value_or(false)
                ? QCoreApplication::translate("vm::QwenLogic", "RGBA \u00B7 8 BIT")
                : QCoreApplication::translate("vm::QwenLogic", "SRGB \u00B7 8 BIT")};
}

QStringList statusFields(const QwenInputs &in)
{
    return {Format::abbreviatingWithTilde(in.weightsFolder), studio::outputField(in.imageData), in.chipName,
            QCoreApplication::translate("vm::QwenLogic", "stable-diffusion.cpp \u00B7 CPU").toUpper()};
}

} // namespace vm::qwen

/*
 * Holds the decisions and texts behind the model screens as free functions that keep no state:
 * inputs come in as values, and labels, badges or small row descriptions go out. The video part
 * filters and sorts a catalogue, then picks the one main action a row offers; the Qwen part does
 * the same for a variant's download. The preset part supplies sizes, licences and the control that
 * ModelLibraryRow shows. Where several conditions hold at once, the order of the tests decides
 * which one wins. Sizes use two bases, 1000 for file sizes and 2^30 for the memory and Qwen
 * calculations, so figures of the two kinds should not be mixed.
 */
#include "screens/models/ModelsLogic.h"

#include "design/Format.h"
#include "video/VideoCatalogue.h"

#include <QCoreApplication>
#include <QLocale>
#include <QObject>

#include <algorithm>
#include <cmath>

namespace vm {

namespace {

// 2^30 = 1073741824 bytes, held in 64 bits so that products and sums with byte counts do not
// overflow an int.
constexpr std::int64_t gib = std::int64_t(1) << 30;

// Sort key for the video list, where lower comes first.
int rank(VideoCompatibility compatibility)
{
    switch (compatibility) {
    case VideoCompatibility::recommended:
        return 0;
    case VideoCompatibility::experimental:
        return 1;
    case VideoCompatibility::unsupported:
        return 2;
    }
    // A value outside the enum ranks with the unsupported ones, at the end.
    return 2;
}

// A count in the platform's byte-count style: up to three significant figures, the unit that
// keeps the number below its base, "Zero KB" for nothing.
QString byteStyle(std::int64_t bytes, double base)
{
    static const char *const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes == 0)
        return QCoreApplication::translate("vm::ModelsLogic", "Zero KB");
    double value = double(bytes);
    int unit = 0;
    // Stops at index 6, the last entry of units, however large the count. With base 1000,
    // 4300000000 is divided three times and becomes 4.3 with unit 3, GB.
    while (value >= base && unit < 6) {
        value /= base;
        ++unit;
    }
    if (unit == 0)
        return QCoreApplication::translate("vm::ModelsLogic", "%1 bytes").arg(QLocale().toString(bytes));
    // KB and MB without fraction digits, larger units with up to two.
    const int decimals = unit <= 2 ? 0 : (value < 10 ? 2 : value < 100 ? 1 : 0);
    // Uses the user's locale, so the decimal sign may be a comma; the trimming below asks the same
    // locale for it.
    QString number = QLocale().toString(value, 'f', decimals);
    // Zeros are cut only behind a decimal sign: "4.30" becomes "4.3". Without this condition a
    // whole number such as 500 would shrink to 5.
    if (decimals > 0) {
        const QChar point = QLocale().decimalPoint().at(0);
        while (number.endsWith(u'0'))
            number.chop(1);
        // When both decimals were zeros the sign is left over, as in "2." from "2.00", and goes
        // too.
        if (number.endsWith(point))
            number.chop(1);
    }
    return number + u' ' + QLatin1String(units[unit]);
}

} // namespace

QString rawValue(ModelLibraryCategory category)
{
    return category == ModelLibraryCategory::images ? QStringLiteral("images") : QStringLiteral("videos");
}

QString title(ModelLibraryCategory category)
{
    return category == ModelLibraryCategory::images
               ? QCoreApplication::translate("vm::ModelsLogic", "Image models")
               : QCoreApplication::translate("vm::ModelsLogic", "Video models");
}

// Integer division drops any remainder: 17179869184 bytes give 16, and one byte less gives 15. The
// result is compared with whole-number minimums, so rounding down never credits memory that is not
// there.
int memoryGB(const MacHardwareProfile &profile)
{
    return int(profile.physicalMemoryBytes / gib);
}

QString freeSpaceReadout(double gigabytes)
{
    // asprintf ignores the locale, so the decimal sign is a point everywhere: 12.34 reads "12.3 GB
    // FREE".
    return QString::asprintf("%.1f GB FREE", gigabytes);
}

// Lists each family once, however many models share it.
QStringList videoFamilyItems(const std::vector<VideoModel> &catalogue)
{
    QStringList families;
    for (const VideoModel &model : catalogue)
        if (!families.contains(model.family))
            families << model.family;
    // Plain code-point order: "LTX" before "Lance".
    std::sort(families.begin(), families.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseSensitive) < 0;
    });
    return families;
}

// A model has to pass all three tests. The family must match exactly, the fit is compared by its
// raw value, and the search matches part of the name or the family in any letter case. allFilter
// switches off the first two, an empty string the third.
std::vector<VideoModel> filteredVideoModels(const std::vector<VideoModel> &catalogue, const QString &family,
                                            const QString &fit, const QString &search, int memoryGB)
{
    std::vector<VideoModel> list;
    for (const VideoModel &model : catalogue) {
        if (family != allFilter && model.family != family)
            continue;
        if (fit != allFilter && rawValue(compatibility(model, memoryGB)) != fit)
            continue;
        if (!search.isEmpty() && !model.name.contains(search, Qt::CaseInsensitive) &&
            !model.family.contains(search, Qt::CaseInsensitive))
            continue;
        list.push_back(model);
    }
    // The stable sort puts the best fit first and keeps the catalogue's own order among models of
    // equal rank.
    std::stable_sort(list.begin(), list.end(), [memoryGB](const VideoModel &a, const VideoModel &b) {
        return rank(compatibility(a, memoryGB)) < rank(compatibility(b, memoryGB));
    });
    return list;
}

Badge compatibilityBadge(VideoCompatibility compatibility)
{
    switch (compatibility) {
    case VideoCompatibility::recommended:
        return {QCoreApplication::translate("vm::ModelsLogic", "Recommended"),
                QStringLiteral("checkmark.seal.fill"), ColorRole::green};
    case VideoCompatibility::experimental:
        return {QCoreApplication::translate("vm::ModelsLogic", "Experimental · Try anyway"),
                QStringLiteral("flask.fill"), ColorRole::amber};
    case VideoCompatibility::unsupported:
        return {QCoreApplication::translate("vm::ModelsLogic", "Unsupported on this computer"),
                QStringLiteral("nosign"), ColorRole::red};
    }
    // Reached only by a value outside the enum, which gets an empty badge.
    return {};
}

Badge availabilityBadge(const VideoModelAvailability &availability)
{
    using Kind = VideoModelAvailability::Kind;
    // Icon and colour shared by every kind except installed; those cases fill in just the text.
    Badge badge{{}, QStringLiteral("externaldrive.badge.questionmark"), ColorRole::inkSecondary};
    switch (availability.kind) {
    case Kind::downloading:
        badge.text = QCoreApplication::translate("vm::ModelsLogic", "Downloading");
        break;
    case Kind::notInstalled:
        badge.text = QCoreApplication::translate("vm::ModelsLogic", "Not installed");
        break;
    case Kind::installed:
        return {QCoreApplication::translate("vm::ModelsLogic", "Installed"),
                QStringLiteral("externaldrive.fill.badge.checkmark"), ColorRole::green};
    case Kind::partialDownload:
        badge.text = QCoreApplication::translate("vm::ModelsLogic", "Partial · resumable");
        break;
    case Kind::volumeOffline:
        badge.text = QCoreApplication::translate("vm::ModelsLogic", "Model volume offline");
        break;
    case Kind::corrupt:
        badge.text = QCoreApplication::translate("vm::ModelsLogic", "Needs repair");
        break;
    case Kind::gatedAuthorizationRequired:
        badge.text = QCoreApplication::translate("vm::ModelsLogic", "Authorization required");
        break;
    }
    return badge;
}

// Only a verified render earns the green shield. A verified engine keeps the neutral wrench, like
// the stale and failed states.
Badge verificationBadge(const VideoVerificationState &verification)
{
    const QString wrench = QStringLiteral("wrench.and.screwdriver");
    if (verification.is<VideoVerificationState::RenderVerified>())
        return {QCoreApplication::translate("vm::ModelsLogic", "Render verified"),
                QStringLiteral("checkmark.shield.fill"), ColorRole::green};
    if (verification.is<VideoVerificationState::Stale>())
        return {QCoreApplication::translate("vm::ModelsLogic", "Verification stale"), wrench,
                ColorRole::inkSecondary};
    if (verification.is<VideoVerificationState::Failed>())
        return {QCoreApplication::translate("vm::ModelsLogic", "Verification failed"), wrench,
                ColorRole::inkSecondary};
    if (verification.is<VideoVerificationState::EngineVerified>())
        return {QCoreApplication::translate("vm::ModelsLogic", "Engine verified"), wrench,
                ColorRole::inkSecondary};
    // Whatever was not matched above counts as untested, so a newly added state would also appear
    // under this text until it gets its own test.
    return {QCoreApplication::translate("vm::ModelsLogic", "Untested"), wrench, ColorRole::inkSecondary};
}

// Space still to download, plus a margin of a tenth but at least 5, plus 1. With 40 GB of which 10
// are present: 30 + 5 + 1 = 36. With 100 GB remaining the tenth is larger: 100 + 10 + 1 = 111.
double videoNeededGB(double downloadGB, double downloadedGB)
{
    // Clamped at zero, in case more is on disk than the stated download size. The result is then 0
    // + 5 + 1 = 6.
    const double remaining = std::max(0.0, downloadGB - downloadedGB);
    return remaining + std::max(0.1 * remaining, 5.0) + 1;
}

// The branches run from the strongest condition to the weakest: this engine being installed,
// engine missing, model installed, terms outstanding, and last the download. An installed model
// whose engine is missing is therefore offered the engine first.
VideoRowActionState videoRowAction(const VideoRowInputs &in)
{
    using Kind = VideoModelAvailability::Kind;
    VideoRowActionState out;
    const bool hasSpace = in.neededGB <= in.availableSpaceGB;
    // Set apart from the action, so it can accompany any of them. An installed model needs no more
    // room and gets no warning. The figure is rounded up: 36.2 reads 37.
    if (in.availability.kind != Kind::installed && !hasSpace)
        out.spaceWarning =
            QCoreApplication::translate("vm::ModelsLogic", "Needs about %1 GB free on the selected volume")
                .arg(QString::number(std::int64_t(std::ceil(in.neededGB))));
    const bool unsupported = in.compatibility == VideoCompatibility::unsupported;
    // Only an installation of this model's own runtime counts; one for another runtime falls
    // through to the tests below.
    if (in.installingRuntime && *in.installingRuntime == in.model.runtime) {
        out.action = VideoRowAction::installing;
        out.title = QCoreApplication::translate("vm::ModelsLogic", "INSTALLING");
        out.enabled = false;
    } else if (!in.engineReady) {
        out.action = VideoRowAction::installEngine;
        out.title =
            QCoreApplication::translate("vm::ModelsLogic", "Install ") + displayName(in.model.runtime);
        // Blocked while another operation is working, as well as for a model this computer cannot
        // run.
        out.enabled = !unsupported && !in.operationWorking;
    } else if (in.availability.kind == Kind::installed) {
        out.action = VideoRowAction::useModel;
        out.title = QCoreApplication::translate("vm::ModelsLogic", "Use model");
        out.enabled = !unsupported;
        // Deletion does not depend on enabled, so an installed but unsupported model can still be
        // removed.
        out.deleteOffered = true;
    } else if (in.availability.kind == Kind::gatedAuthorizationRequired) {
        out.action = VideoRowAction::reviewTerms;
        out.title = QCoreApplication::translate("vm::ModelsLogic", "Review and Accept Terms");
    } else {
        out.action = VideoRowAction::download;
        out.title = in.availability.kind == Kind::partialDownload
                        ? QCoreApplication::translate("vm::ModelsLogic", "Resume")
                        : QCoreApplication::translate("vm::ModelsLogic", "Download");
        // The space test uses neededGB as the caller supplied it; nothing is subtracted here for a
        // partial download.
        out.enabled = !unsupported && in.availability.kind != Kind::volumeOffline && hasSpace;
    }
    return out;
}

// The set is ordered by enum value, so the titles are collected first and then sorted as displayed
// text. An empty set gives an empty string.
QString capabilityList(const std::set<VideoCapability> &capabilities)
{
    QStringList titles;
    for (VideoCapability capability : capabilities)
        titles << title(capability);
    std::sort(titles.begin(), titles.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseSensitive) < 0;
    });
    return titles.join(QStringLiteral(", "));
}

QString engineLicenceLine(const VideoModel &model)
{
    // Covers the engine's code only; the licence of the weights comes from the model and may
    // differ.
    const QString engine = model.runtime == VideoRuntime::diffusersMPS
                               ? QCoreApplication::translate("vm::ModelsLogic", "Apache-2.0 (Diffusers)")
                               : QCoreApplication::translate("vm::ModelsLogic", "MIT");
    return QCoreApplication::translate("vm::ModelsLogic", "Engine code: ") + engine +
           QCoreApplication::translate("vm::ModelsLogic", " · Model weights: ") + model.license;
}

QString enginesInstalledText(std::size_t count)
{
    // The 4 is part of the text, so a change in the number of engines has to be made here and in
    // the translations.
    return QCoreApplication::translate("vm::ModelsLogic", "%1 of 4 engines installed").arg(count);
}

// Busy is tested before ready, and both only for the selected preset. A row that is not selected
// gets Prepare even while the engine works on another preset.
PresetControl presetControl(ModelPreset preset, bool isSelected, const WorkState &workState)
{
    if (isSelected && workState.isBusy())
        return PresetControl::cancel;
    if (isSelected) {
        // The loaded preset must be this one. If the selection has moved on while the engine still
        // holds another preset, the row offers Prepare.
        if (const auto *ready = workState.as<WorkState::Ready>(); ready && ready->preset == preset)
            return PresetControl::ready;
    }
    return PresetControl::prepare;
}

QString presetLicence(ModelPreset preset)
{
    switch (preset) {
    case ModelPreset::sdxlTurbo:
        return QCoreApplication::translate("vm::ModelsLogic", "SDXL Turbo License");
    case ModelPreset::dreamShaperXLTurbo:
    case ModelPreset::sdxlBase:
    case ModelPreset::realVisXLV4:
    case ModelPreset::animagineXL31:
        return QCoreApplication::translate("vm::ModelsLogic", "OpenRAIL++");
    // A preset added to the enum lands here without a compiler warning, so check its licence when
    // adding one.
    default:
        return QCoreApplication::translate("vm::ModelsLogic", "CreativeML Open RAIL-M");
    }
}

// Fixed figures for display, not measured from files. Through fileStyleBytes() 2132605510 reads
// "2.13 GB" and 6900000000 reads "6.9 GB". A preset without its own case gets the last value.
std::int64_t presetDownloadBytes(ModelPreset preset)
{
    switch (preset) {
    case ModelPreset::stableDiffusion14:
        return 2132605510;
    case ModelPreset::stableDiffusion15:
    case ModelPreset::dreamShaper8:
        return 2700000000;
    case ModelPreset::realisticVision51:
    case ModelPreset::openJourneyV4:
        return 4300000000;
    case ModelPreset::sdxlBase:
        return 7100000000;
    default:
        return 6900000000;
    }
}

QString fileStyleBytes(std::int64_t bytes)
{
    return byteStyle(bytes, 1000);
}
// Only adds the unit; the conversion and rounding are done by Format::memoryGigabytes().
QString memoryFigure(std::int64_t bytes)
{
    return QObject::tr("%1 GB").arg(Format::memoryGigabytes(bytes));
}

std::int64_t presetCanvasSide(ModelPreset preset, const MacHardwareProfile &profile)
{
    // The && binds before the ?:, so 1024 needs both an SDXL-class preset and a memory tier above
    // 0; everything else gets 512.
    return isSDXLClass(preset) && profile.memoryTier() > 0 ? 1024 : 512;
}

QString canvasDefaultText(std::int64_t side)
{
    // The casts match %lld on platforms where std::int64_t is long and not long long.
    return QString::asprintf("%lld × %lld default", (long long)side, (long long)side);
}

// Quantized weights are tested first, so a plan with both flags set reads "Memory optimized".
QString planText(const ModelRuntimePlan &plan)
{
    if (plan.quantizeWeights)
        return QCoreApplication::translate("vm::ModelsLogic", "Memory optimized");
    if (plan.conserveMemory)
        return QCoreApplication::translate("vm::ModelsLogic", "Guarded FP16");
    return QCoreApplication::translate("vm::ModelsLogic", "Full-speed FP16");
}

int variantMinimumMemoryGB(QwenImageVariant variant)
{
    switch (variant) {
    case QwenImageVariant::q4K:
        return 16;
    case QwenImageVariant::q6K:
        return 24;
    case QwenImageVariant::q8_0:
        return 32;
    case QwenImageVariant::bf16:
        return 48;
    }
    // A value outside the enum gets the highest minimum, the cautious choice.
    return 48;
}

QString gigabytes(std::int64_t bytes)
{
    return Format::downloadSize(bytes);
}

// Works out fit, space and permissions first, then lets the download state choose the control. The
// two are independent: the control says which button appears, downloadAllowed whether a download
// may start.
QwenVariantRow qwenVariantRow(const QwenVariantInputs &in)
{
    using Kind = QwenDownloadState::Kind;
    QwenVariantRow row;
    const bool fits = in.memoryGB >= variantMinimumMemoryGB(in.variant);
    // Rounds up to whole units of 2^30 bytes: exactly 10 units stay 10, one byte more makes 11.
    // Zero or a negative requirement becomes 0.
    const std::int64_t required = in.requiredFreeBytes <= 0 ? 0 : (in.requiredFreeBytes + gib - 1) / gib;
    const bool hasSpace = in.availableSpaceGB >= double(required);
    // Tied to exactly 16 GB, not to 16 and above.
    row.recommended = in.variant == QwenImageVariant::q4K && in.memoryGB == 16;
    row.downloadAllowed = fits && hasSpace && in.engineReady && !in.isDownloading;
    row.deleteEnabled = !in.isDownloading && !in.qwenBusy;
    const Kind kind = in.state.kind;
    // One warning at most, with too little memory ahead of too little space, since freeing space
    // would not help there. Variants already installed or downloading get no space warning.
    if (!fits)
        row.warning = QCoreApplication::translate("vm::ModelsLogic", "Not suitable for this computer");
    else if (kind != Kind::installed && kind != Kind::downloading && !hasSpace)
        row.warning =
            QCoreApplication::translate("vm::ModelsLogic", "Needs about %1 GB free (%2 GB available)")
                .arg(required)
                .arg(std::int64_t(std::trunc(std::max(0.0, in.availableSpaceGB))));
    switch (kind) {
    case Kind::notDownloaded:
        row.control = QwenVariantControl::download;
        row.buttonTitle = QCoreApplication::translate("vm::ModelsLogic", "Download");
        break;
    case Kind::partial:
        row.control = QwenVariantControl::resume;
        // Counts in units of 2^30 bytes, so 1610612736 bytes on disk read "1.5 GB kept".
        row.buttonTitle =
            QString::asprintf("Resume (%.1f GB kept)", double(in.state.bytesOnDisk) / double(gib));
        break;
    case Kind::downloading:
        row.control = QwenVariantControl::progress;
        row.progressText = QString::asprintf("%.1f / %.1f GB", double(in.state.bytesWritten) / double(gib),
                                             double(in.state.totalBytes) / double(gib));
        break;
    case Kind::failed:
        row.control = QwenVariantControl::retry;
        row.buttonTitle = QCoreApplication::translate("vm::ModelsLogic", "Retry");
        break;
    // Nothing is left to download, so no button title or progress text is set.
    case Kind::installed:
        row.control = QwenVariantControl::ready;
        break;
    }
    return row;
}

} // namespace vm

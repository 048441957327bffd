/*
 * Works out one model row from a snapshot of inputs and keeps no state between calls. fastCardRow
 * derives the space figures first, then the two blocked flags, then the warning and the control.
 * Flags and warning share the same suitability and space tests, so they cannot disagree on them.
 */
#include "screens/studio/FastImageCardLogic.h"

#include "design/Format.h"

#include <QCoreApplication>

#include <cmath>

namespace vm {

namespace {

constexpr std::int64_t gib = std::int64_t(1) << 30;

} // namespace

std::int64_t wholeGBRoundedUp(std::int64_t bytes)
{
    if (bytes <= 0)
        return 0;
    // Testing the remainder avoids the overflow that adding gib - 1 first could cause for very
    // large values. 6,657,199,309 bytes is 6 units and a remainder, so 7.
    return bytes / gib + (bytes % gib != 0 ? 1 : 0);
}

FastCardRow fastCardRow(const FastCardInputs &inputs)
{
    using Kind = QwenDownloadState::Kind;
    FastCardRow row;
    row.neededGB = wholeGBRoundedUp(inputs.requiredFreeBytes);
    // A NaN or infinite reading counts as no free space.
    const double available = std::isfinite(inputs.availableSpaceGB) ? inputs.availableSpaceGB : 0;
    row.availableGB = std::int64_t(std::trunc(std::max(0.0, available)));
    // Compares the untruncated figure: 6.9 available against 7 needed fails, and the warning then
    // reads 7 and 6.
    const bool spaceOK = available >= double(row.neededGB);
    const bool suitable = inputs.fit != MemoryFitRating::exceeds;
    row.downloadBlocked = !(suitable && spaceOK && inputs.engineReady && !inputs.isDownloading);
    row.deleteBlocked = inputs.isDownloading || inputs.renderBusy;

    const Kind kind = inputs.state.kind;
    // Unsuitability wins over lack of space and shows in any install state; the space warning is
    // left out once the model is installed or downloading.
    if (!suitable) {
        row.warning = FastCardWarning::notSuitable;
        row.warningText =
            QCoreApplication::translate("vm::FastImageCardLogic", "Not suitable for this computer");
        row.warningSymbol = QStringLiteral("nosign");
    } else if (kind != Kind::installed && kind != Kind::downloading && !spaceOK) {
        row.warning = FastCardWarning::needsSpace;
        row.warningText =
            QCoreApplication::translate("vm::FastImageCardLogic", "Needs about %1 GB free (%2 GB available)")
                .arg(QString::number(row.neededGB), QString::number(row.availableGB));
        row.warningSymbol = QStringLiteral("externaldrive.badge.exclamationmark");
    }

    switch (kind) {
    case Kind::notDownloaded:
        row.control = FastCardControl::download;
        break;
    case Kind::partial:
        row.control = FastCardControl::resume;
        break;
    case Kind::downloading:
        row.control = FastCardControl::progress;
        break;
    case Kind::failed:
        row.control = FastCardControl::retry;
        break;
    case Kind::installed:
        row.control = FastCardControl::ready;
        break;
    }
    return row;
}

QString fastCardSize(std::int64_t bytes)
{
    return Format::downloadSize(bytes);
}

QString fastDeleteTitle(FastImageModel model)
{
    return QCoreApplication::translate("vm::FastImageCardLogic", "Delete %1?").arg(displayName(model));
}

} // namespace vm

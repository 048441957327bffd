/*
 * Turns history records into the text and numbers the History screen shows. The filters return new
 * vectors and leave their input alone, the text functions build translated strings from single
 * records, and the layout functions clamp their results so that odd sizes still give usable
 * numbers. Nothing here keeps state, so calls may come in any order.
 */
#include "screens/gallery/GalleryLogic.h"

#include "core/QwenModes.h"
#include "design/Format.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace vm::gallery {

QString rawValue(HistoryMediaType type)
{
    return type == HistoryMediaType::images ? QStringLiteral("images") : QStringLiteral("videos");
}

QString title(HistoryMediaType type)
{
    return type == HistoryMediaType::images ? QCoreApplication::translate("vm::GalleryLogic", "Images")
                                            : QCoreApplication::translate("vm::GalleryLogic", "Videos");
}

std::vector<GenerationRecord> filteredRecords(const std::vector<GenerationRecord> &records,
                                              const QString &search)
{
    // The result is a copy in either case, so callers may move records out of it.
    if (search.isEmpty())
        return records;
    std::vector<GenerationRecord> kept;
    for (const GenerationRecord &record : records)
        if (record.prompt.contains(search, Qt::CaseInsensitive))
            kept.push_back(record);
    return kept;
}

std::vector<VideoGenerationRecord> filteredVideoRecords(const std::vector<VideoGenerationRecord> &records,
                                                        const QString &search)
{
    if (search.isEmpty())
        return records;
    std::vector<VideoGenerationRecord> kept;
    // One match is enough, so a search can find a video by its model id even when the prompt lacks
    // the text.
    for (const VideoGenerationRecord &record : records)
        if (record.prompt.contains(search, Qt::CaseInsensitive) ||
            record.modelID.contains(search, Qt::CaseInsensitive))
            kept.push_back(record);
    return kept;
}

QString recordCountText(int count)
{
    return QString::number(count) + QCoreApplication::translate("vm::GalleryLogic", " RECORDS");
}

QString dateText(Timestamp createdAt)
{
    return Format::dateTime(
        std::chrono::duration_cast<std::chrono::milliseconds>(createdAt.time_since_epoch()).count());
}

QString imageSizeText(const GenerationRecord &record)
{
    return QCoreApplication::translate("vm::GalleryLogic", "%1 \u00D7 %2 \u00B7 SEED %3")
        .arg(record.width)
        .arg(record.height)
        .arg(record.seed);
}

// An empty string means the record carries no Qwen metadata.
QString qwenLine(const GenerationRecord &record)
{
    if (!record.qwenMetadata)
        return {};
    const QwenGenerationMetadata &metadata = *record.qwenMetadata;
    // Stays empty if the mode matches none of the cases.
    QString mode;
    switch (metadata.mode) {
    case QwenGenerationMode::base:
        mode = QCoreApplication::translate("vm::GalleryLogic", "Base");
        break;
    case QwenGenerationMode::qwenTurbo:
        mode = QCoreApplication::translate("vm::GalleryLogic", "Turbo");
        break;
    case QwenGenerationMode::turbo:
        mode = QCoreApplication::translate("vm::GalleryLogic", "Viggle Turbo");
        break;
    }
    const QString fast = metadata.fastDecode.value_or(false)
                             ? QCoreApplication::translate("vm::GalleryLogic", " \u00B7 fast decode")
                             : QString();
    // An infinite or NaN time is shown as 0. The seconds are rounded to a whole number in the
    // default locale's format, so 38.4 reads "38".
    const double elapsed = std::isfinite(metadata.elapsedSeconds) ? metadata.elapsedSeconds : 0;
    // The mode, the fast decode note, the variant and the seconds the run took.
    return QCoreApplication::translate("vm::GalleryLogic", "Qwen %1%2 \u00B7 %3 \u00B7 %4 s")
        .arg(mode, fast, title(metadata.variant), QLocale().toString(elapsed, 'f', 0));
}

QString videoSizeText(const VideoGenerationRecord &record)
{
    // The divisor is at least 1, so 120 frames at 24 fps give 5.0 s and a rate of 0 gives 120.0 s
    // instead of a division by zero. Unlike the seconds in qwenLine, asprintf writes a decimal
    // point in every locale.
    const double seconds = double(record.frames) / std::max(double(record.fps), 1.0);
    return QCoreApplication::translate("vm::GalleryLogic", "%1 \u00D7 %2 \u00B7 %3 s")
        .arg(record.width)
        .arg(record.height)
        .arg(QString::asprintf("%.1f", seconds));
}

double videoAspect(const VideoGenerationRecord &record)
{
    // Both sides are raised to at least 1 before dividing: 768 × 512 gives 1.5, while 768 × 0
    // gives 768, which the clamp brings down to 5.
    const double aspect = double(std::max(record.width, 1)) / double(std::max(record.height, 1));
    return std::clamp(aspect, 0.2, 5.0);
}

QString imageDeleteTitle()
{
    return QCoreApplication::translate("vm::GalleryLogic", "Delete generation?");
}

QString imageDeleteMessage(const GenerationRecord &record)
{
    // The prompt is joined on instead of being passed through arg(), so a "%1" typed in it stays
    // as it is.
    return QStringLiteral("\u201C") + record.prompt +
           QCoreApplication::translate("vm::GalleryLogic",
                                       "\u201D will be permanently removed from this computer.");
}

QString videoDeleteTitle()
{
    return QCoreApplication::translate("vm::GalleryLogic", "Delete video?");
}

QString videoDeleteMessage(const VideoGenerationRecord &record)
{
    return QStringLiteral("\u201C") + record.prompt +
           QCoreApplication::translate("vm::GalleryLogic",
                                       "\u201D and its MP4 will be permanently removed from this computer.");
}

GridColumns gridColumns(double available, double minimum, double maximum, double spacing)
{
    // n columns need n × minimum + (n − 1) × spacing, which rearranges to this quotient. With the
    // default sizes and 1000 px available, 1014 / 234 rounds down to 4 columns of (1000 − 42) / 4
    // = 239.5 px. The sum of minimum and spacing must be above zero.
    const int count = std::max(1, int(std::floor((available + spacing) / (minimum + spacing))));
    const double width = std::clamp((available - spacing * (count - 1)) / count, 0.0, maximum);
    // The width does not drop below the minimum unless the space itself is narrower: 150 px gives
    // one column of 150, and a negative space gives a width of 0. At 400 px the single column
    // stops at the maximum of 320.
    return {count, std::max(width, std::min(minimum, std::max(available, 0.0)))};
}

} // namespace vm::gallery

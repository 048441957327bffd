#pragma once

// The History screen's view logic: which records show, what the header and the cards say and
// how the grid is laid out. Pure functions, tested as tables.

#include "core/GenerationRecord.h"
#include "core/VideoTypes.h"

#include <QString>

#include <vector>

namespace vm::gallery {

enum class HistoryMediaType { images, videos };

QString rawValue(HistoryMediaType type); // "images", "videos"
QString title(HistoryMediaType type);    // "Images", "Videos"

// The records whose prompt contains `search` case-insensitively, in the model's order; all of
// them for an empty search. The text is used as typed, never trimmed. Videos also match on
// their model id.
std::vector<GenerationRecord> filteredRecords(const std::vector<GenerationRecord> &records,
                                              const QString &search);
std::vector<VideoGenerationRecord> filteredVideoRecords(const std::vector<VideoGenerationRecord> &records,
                                                        const QString &search);

// "<n> RECORDS", plural whatever the count.
QString recordCountText(int count);

// The creation date as the card writes it, in the user's locale: "Mar 5, 2025, 3:07 PM" in
// American English, "5 Mar 2025, 15:07" in British English.
QString dateText(Timestamp createdAt);
// "512 × 768 · SEED 42".
QString imageSizeText(const GenerationRecord &record);
// "Qwen Turbo · fast decode · Q6_K · 6-bit · 38 s", or nothing for a record of another workspace.
QString qwenLine(const GenerationRecord &record);
// "768 × 512 · 5.0 s": frames over the frame rate (at least 1), one decimal, a point.
QString videoSizeText(const VideoGenerationRecord &record);
// Width over height, safe for a zero height and kept within 0.2 … 5 so a broken record still
// gets a sane card.
double videoAspect(const VideoGenerationRecord &record);

// The delete alerts' texts.
QString imageDeleteTitle();
QString imageDeleteMessage(const GenerationRecord &record);
QString videoDeleteTitle();
QString videoDeleteMessage(const VideoGenerationRecord &record);

// The grid's adaptive columns: as many as fit at least `minimum` wide with `spacing` between
// them, sharing the width, each at most `maximum` (the grid is then centred).
struct GridColumns {
    int count = 1;
    double width = 0;
};
inline constexpr double minimumColumn = 220;
inline constexpr double maximumColumn = 320;
inline constexpr double columnSpacing = 14;
GridColumns gridColumns(double available, double minimum = minimumColumn, double maximum = maximumColumn,
                        double spacing = columnSpacing);

} // namespace vm::gallery

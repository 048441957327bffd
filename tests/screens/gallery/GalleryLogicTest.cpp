/*
 * Checks the gallery's plain functions on records built in memory: search filters, card texts,
 * dates, delete messages and the column layout. No widget or file is involved. Number and date
 * texts depend on the default QLocale, which is shared by the whole process, so the tests for them
 * set the locale themselves before they check a text, and the date test puts US English back at
 * the end.
 */
#include "screens/gallery/GalleryLogic.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace vm::gallery {
namespace {

GenerationRecord image(const QString &prompt)
{
    GenerationRecord record;
    record.id = prompt;
    record.prompt = prompt;
    return record;
}

VideoGenerationRecord video(const QString &prompt, const QString &model)
{
    VideoGenerationRecord record;
    record.id = prompt;
    record.prompt = prompt;
    record.modelID = model;
    return record;
}

TEST(GalleryLogic, SearchKeepsMatchingPromptsInOrderUntrimmedAndCaseInsensitive)
{
    const std::vector<GenerationRecord> records{image("a black cat"), image("dog"), image("Catalogue"),
                                                image("nospace")};
    struct Case {
        QString search;
        std::vector<QString> kept;
    };
    // A single space is searched for as it is, so it finds the one prompt with spaces in it. With
    // spaces on both sides, cat finds nothing, because a black cat ends without one.
    for (const Case &c : std::vector<Case>{{"", {"a black cat", "dog", "Catalogue", "nospace"}},
                                           {"CAT", {"a black cat", "Catalogue"}},
                                           {" ", {"a black cat"}},
                                           {" cat ", {}},
                                           {"bird", {}}}) {
        std::vector<QString> kept;
        for (const GenerationRecord &record : filteredRecords(records, c.search))
            kept.push_back(record.prompt);
        EXPECT_EQ(kept, c.kept) << c.search.toStdString();
    }
}

TEST(GalleryLogic, VideoSearchAlsoMatchesTheModelID)
{
    const std::vector<VideoGenerationRecord> records{video("waves", "ltx-video"),
                                                     video("ltx in prompt", "wan"), video("forest", "wan")};
    std::vector<QString> kept;
    for (const VideoGenerationRecord &record : filteredVideoRecords(records, "LTX"))
        kept.push_back(record.prompt);
    // waves is found by its model ID and ltx in prompt by its prompt, although its model is wan.
    EXPECT_EQ(kept, (std::vector<QString>{"waves", "ltx in prompt"}));
    EXPECT_EQ(filteredVideoRecords(records, "").size(), 3u);
}

TEST(GalleryLogic, CardTexts)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(recordCountText(1), "1 RECORDS");
    EXPECT_EQ(recordCountText(0), "0 RECORDS");

    GenerationRecord record = image("p");
    record.width = 512;
    record.height = 768;
    // The largest 64-bit unsigned value; passing through a signed or floating type would change
    // its digits in the text.
    record.seed = 18446744073709551615ull;
    EXPECT_EQ(imageSizeText(record), QString::fromUtf8("512 × 768 · SEED 18446744073709551615"));
    // record has no metadata yet, so the line is empty.
    EXPECT_EQ(qwenLine(record), "");

    struct QwenCase {
        QwenGenerationMode mode;
        QwenImageVariant variant;
        std::optional<bool> fast;
        double elapsed;
        const char *line;
    };
    // Fast decode appears in the line only when the flag is true: unset and false both leave it
    // out. Seconds are rounded to whole numbers and grouped by the locale, so 1234.4 becomes
    // 1,234.
    for (const QwenCase &c : std::vector<QwenCase>{
             {QwenGenerationMode::qwenTurbo, QwenImageVariant::q6K, true, 38.2,
              "Qwen Turbo · fast decode · Q6_K · 6-bit · 38 s"},
             {QwenGenerationMode::base, QwenImageVariant::q4K, std::nullopt, 1234.4,
              "Qwen Base · Q4_K · 4-bit · 1,234 s"},
             {QwenGenerationMode::turbo, QwenImageVariant::bf16, false, 7,
              "Qwen Viggle Turbo · BF16 · full precision · 7 s"},
         }) {
        QwenGenerationMetadata metadata;
        metadata.mode = c.mode;
        metadata.variant = c.variant;
        metadata.fastDecode = c.fast;
        metadata.elapsedSeconds = c.elapsed;
        record.qwenMetadata = metadata;
        EXPECT_EQ(qwenLine(record), QString::fromUtf8(c.line));
    }

    struct VideoCase {
        int width, height, frames, fps;
        const char *line;
        double aspect;
    };
    // 121 frames at 24 per second are 5.04 seconds, shown as 5.0, and a rate of 0 counts as 1, so
    // 8 frames give 8.0. The aspect is held between 0.2 and 5: 1 / 4000 gives 0.2, and a height of
    // 0 gives 5.
    for (const VideoCase &c : std::vector<VideoCase>{{768, 512, 121, 24, "768 × 512 · 5.0 s", 1.5},
                                                     {512, 768, 8, 0, "512 × 768 · 8.0 s", 512.0 / 768.0},
                                                     {512, 0, 8, 8, "512 × 0 · 1.0 s", 5.0},
                                                     {1, 4000, 8, 8, "1 × 4000 · 1.0 s", 0.2}}) {
        VideoGenerationRecord v = video("p", "m");
        v.width = c.width;
        v.height = c.height;
        v.frames = c.frames;
        v.fps = c.fps;
        EXPECT_EQ(videoSizeText(v), QString::fromUtf8(c.line));
        EXPECT_DOUBLE_EQ(videoAspect(v), c.aspect);
    }
}

TEST(GalleryLogic, DateFollowsTheLocalesOwnOrderWordsAndClock)
{
    // The date is built in local time and turned into a timestamp, so the expected 15:07 holds in
    // whatever time zone the test runs.
    const QDateTime local(QDate(2025, 3, 5), QTime(15, 7));
    const Timestamp stamp(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
    struct Case {
        QLocale locale;
        const char *pattern; // separators and spaces differ between versions of the locale data
    };
    // In the first pattern \h accepts any horizontal space before PM, including a no-break one.
    for (const Case &c : std::vector<Case>{
             {QLocale(QLocale::English, QLocale::UnitedStates), R"(^Mar 5, 2025,? 3:07\hPM$)"},
             {QLocale(QLocale::English, QLocale::UnitedKingdom), R"(^5 Mar 2025,? 15:07$)"},
             {QLocale(QLocale::German, QLocale::Germany), R"(^5\. März 2025,? 15:07$)"},
             {QLocale(QLocale::French, QLocale::France), R"(^5 mars 2025(,| à) 15:07$)"},
         }) {
        QLocale::setDefault(c.locale);
        const QString text = dateText(stamp);
        EXPECT_TRUE(QRegularExpression(QString::fromUtf8(c.pattern)).match(text).hasMatch())
            << c.locale.name().toStdString() << ": " << text.toStdString();
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

TEST(GalleryLogic, DeleteAlertsQuoteTheWholePrompt)
{
    // A prompt this long would reveal any shortening in the message.
    const QString prompt = QString(300, QLatin1Char('x'));
    EXPECT_EQ(imageDeleteMessage(image(prompt)),
              QString::fromUtf8("“") + prompt +
                  QString::fromUtf8("” will be permanently removed from this computer."));
    EXPECT_EQ(videoDeleteMessage(video(prompt, "m")),
              QString::fromUtf8("“") + prompt +
                  QString::fromUtf8("” and its MP4 will be permanently removed from this computer."));
}

TEST(GalleryLogic, AdaptiveColumns)
{
    struct Case {
        double available;
        int count;
        double width;
    };
    // The widths follow from cards of 220 to 320 with gaps of 14. Two columns need 2 * 220 + 14 =
    // 454, so 400 stays at one, capped at 320. For 1232, six columns would need 1390, so five
    // share 1232 - 4 * 14 = 1176, or 235.2 each. Below 220 the one column takes what there is.
    for (const Case &c : std::vector<Case>{{220, 1, 220},
                                           {300, 1, 300},
                                           {400, 1, 320},
                                           {454, 2, 220},
                                           {600, 2, 293},
                                           {1232, 5, 235.2},
                                           {100, 1, 100}}) {
        const GridColumns columns = gridColumns(c.available);
        EXPECT_EQ(columns.count, c.count) << c.available;
        EXPECT_NEAR(columns.width, c.width, 1e-9) << c.available;
    }
}

} // namespace
} // namespace vm::gallery

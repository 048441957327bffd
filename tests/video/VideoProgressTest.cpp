#include "video/VideoProgress.h"

#include <gtest/gtest.h>

using namespace vm;

namespace {

struct Report {
    QString stage;
    double fraction;
};

// Feeds chunks to one attempt's reader and collects what it reports.
struct Reader {
    std::vector<Report> reports;
    VideoOutputProgress progress;

    explicit Reader(VideoRuntime runtime)
        : progress(runtime, [this](const QString &stage, double fraction) {
              reports.push_back({stage, fraction});
          })
    {
    }
    std::vector<Report> feed(const QString &chunk)
    {
        reports.clear();
        progress.handle(chunk);
        return reports;
    }
};

void expectReports(const std::vector<Report> &actual, const std::vector<Report> &expected,
                   const QString &chunk)
{
    ASSERT_EQ(actual.size(), expected.size()) << chunk.toStdString();
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].stage, expected[i].stage) << chunk.toStdString();
        EXPECT_NEAR(actual[i].fraction, expected[i].fraction, 1e-9) << chunk.toStdString();
    }
}

const QString bar = "Denoising: 40%|####| 12/30 [00:20, 1.65s/it]";

} // namespace

TEST(DenoiseProgressMapper, CountsPassesAndOnlyRises)
{
    auto mapper = DenoiseProgressMapper::forRuntime(VideoRuntime::ltxMLX);
    EXPECT_EQ(mapper.expectedStages, 2);
    EXPECT_EQ(DenoiseProgressMapper::forRuntime(VideoRuntime::mlxGen).expectedStages, 1);

    struct Step {
        int done, total;
        std::optional<double> fraction;
        int completed, expected;
    };
    const std::vector<Step> steps = {
        {12, 30, 12.0 / 30 / 2 * 0.72 + 0.15, 0, 2},
        {12, 30, std::nullopt, 0, 2}, // the same count again is not worth a report
        {7, 3, std::nullopt, 0, 2},   // done above total
        {1, 1, std::nullopt, 0, 2},   // total below 2
        {8, 8, 0.87, 1, 2},           // a new total starts the second pass, and ends it
        {1, 8, std::nullopt, 2, 3},   // a fall-back starts a third; 0.87 is never passed
    };
    for (const Step &s : steps) {
        const auto fraction = mapper.update(s.done, s.total);
        EXPECT_EQ(fraction.has_value(), s.fraction.has_value()) << s.done << "/" << s.total;
        if (fraction && s.fraction) {
            EXPECT_NEAR(*fraction, *s.fraction, 1e-12);
        }
        EXPECT_EQ(mapper.completedStages, s.completed) << s.done << "/" << s.total;
        EXPECT_EQ(mapper.expectedStages, s.expected) << s.done << "/" << s.total;
    }
    EXPECT_LE(mapper.highest, 0.87 + 1e-12);
}

TEST(DenoiseProgressMapper, SecondLtxPassReportsItsStage)
{
    Reader reader(VideoRuntime::ltxMLX);
    expectReports(reader.feed(bar), {{"Generating frames · stage 1 · step 12/30", 0.294}}, bar);
    expectReports(reader.feed("step 8/8"), {{"Generating frames · stage 2 · step 8/8", 0.87}}, "8/8");

    Reader second(VideoRuntime::ltxMLX);
    second.feed("step 8/8");
    expectReports(second.feed("| 1/8 [ step"), {{"Generating frames · stage 2 · step 1/8", 0.555}}, "1/8");
    // Two passes done: a third bar counts as a third pass and reports nothing.
    second.feed("step 8/8");
    EXPECT_TRUE(second.feed("step 1/8").empty());
    EXPECT_EQ(second.progress.tracker().mapper().expectedStages, 3);
}

TEST(VideoOutputProgress, ReportsStepsMarkersAndWordsAsTheRulesSay)
{
    struct Case {
        VideoRuntime runtime;
        std::vector<QString> before; // chunks fed first
        QString chunk;
        std::vector<Report> expected;
    };
    const auto wan = VideoRuntime::mlxGen;
    const std::vector<Case> cases = {
        {wan, {}, bar, {{"Generating frames · step 12/30", 0.438}}},
        // The same bar without any step word reports nothing.
        {wan, {}, "40%|####| 12/30 [00:20]", {}},
        {wan, {}, "step 3 / 10 done", {{"Generating frames · step 3/10", 0.366}}},
        {wan, {}, "step 7/3 and 1/1", {}},
        // A bar's count wins over a later plain count; an invalid bar gives way to one.
        {wan, {}, "sampling | 2/4 [ then 3/10", {{"Generating frames · step 2/4", 0.51}}},
        {wan, {}, "sampling | 9/4 [ then 3/10", {{"Generating frames · step 3/10", 0.366}}},
        {wan, {}, "[Encoding text] ...", {{"Encoding text", 0.08}}},
        {wan,
         {},
         "[Loading transformer] ... then step 2/4",
         {{"Loading transformer", 0.12}, {"Generating frames · step 2/4", 0.51}}},
        // A marker whose first word fails its raise tries the next rule.
        {wan, {"[Loading weights] ..."}, "[Encoding and loading] ...", {}},
        {wan, {"[Encoding] ..."}, "[Encoding and loading] ...", {{"Encoding and loading", 0.12}}},
        {wan, {}, "[Muxing audio] ... [VAE Decoding] ...", {{"VAE Decoding", 0.9}}},
        {wan, {bar}, "[Encoding text] ...", {}},
        {wan, {}, "Downloading files", {{"Loading model", 0.1}}},
        {wan, {"[Loading] ..."}, "Downloading files", {}},
        {wan, {}, "decoding, then saving", {{"Decoding video", 0.9}, {"Finishing video", 0.97}}},
        {wan, {}, "Exporting", {{"Finishing video", 0.97}}},
        // A step count ends the chunk's handling even when it reports nothing.
        {wan, {bar}, "step 12/30 decoding", {}},
        {wan, {}, "", {}},
    };
    for (const Case &c : cases) {
        Reader reader(c.runtime);
        for (const QString &chunk : c.before)
            reader.feed(chunk);
        expectReports(reader.feed(c.chunk), c.expected, c.chunk);
    }
}

TEST(VideoOutputProgress, FindsMarkersAndStepCounts)
{
    EXPECT_EQ(stageMarker("[A] ... [B b] ..."), QString("B b"));
    EXPECT_EQ(stageMarker("[A]..."), std::nullopt);
    EXPECT_EQ(stageMarker("[] ..."), std::nullopt);
    EXPECT_EQ(stepCounts("| 12/30 ["), (std::pair{12, 30}));
    EXPECT_EQ(stepCounts("|12/30["), (std::pair{12, 30}));
    EXPECT_EQ(stepCounts("1/2 then 5/4"), (std::pair{1, 2}));
    EXPECT_EQ(stepCounts("1234/12345"), (std::pair{1234, 1234}));
    EXPECT_EQ(stepCounts("12345/20000"), std::nullopt);
    EXPECT_EQ(stepCounts("no counts"), std::nullopt);
    EXPECT_EQ(stepCounts("0/2"), (std::pair{0, 2}));
}

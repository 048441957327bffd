/*
 * Checks the plain functions that turn the Studio's state into labels, colours, counts and menu
 * entries, without a window, a session or an engine. Many tests are tables of input and expected
 * result walked by a loop, so a new case is one more row. Where a number's text depends on the
 * locale, the test sets the default locale through a scope object that puts the old one back.
 * Seeds are drawn at random, so their test checks bounds over many draws instead of fixed values.
 */
#include "screens/studio/StudioLogic.h"
#include "screens/studio/StudioSampler.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace vm::studio {
namespace {

// Sets the default locale for the enclosing block. A default-constructed QLocale is a copy of the
// current default, and the member is initialised before the body replaces it, so the destructor
// restores the right one even when a failed assertion leaves the test early.
struct LocaleScope {
    explicit LocaleScope(const QLocale &locale) : previous(QLocale()) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(previous); }
    QLocale previous;
};

TEST(StudioChip, LabelAndLampPerState)
{
    // The chip depends on the kind of state alone: progress, speed and step counts leave no trace
    // in the label, and whatever the failure message says, the chip reads FAULT.
    const std::pair<WorkState, ChipLook> cases[] = {
        {WorkState::downloading(0.3, 1e6), {"DOWNLOADING", ColorRole::amber}},
        {WorkState::loading(0), {"LOADING", ColorRole::amber}},
        {WorkState::ready(ModelPreset::sdxlTurbo), {"RESIDENT", ColorRole::green}},
        {WorkState::generating(2, 4), {"SAMPLING", ColorRole::green}},
        {WorkState::failed("anything at all"), {"FAULT", ColorRole::red}},
        {WorkState::idle(), {"NOT LOADED", ColorRole::inkFaint}},
    };
    for (const auto &[state, look] : cases)
        EXPECT_EQ(chip(state), look) << look.label.toStdString();
}

TEST(StudioWordMeter, CountsRunsBetweenSpacesAndLineSeparatorsOnly)
{
    // Neighbouring separators count as one gap, so a carriage return with a line feed yields no
    // empty word. A tab and a no-break space do not separate, while U+2028, U+2029, U+0085,
    // vertical tab and form feed do.
    const std::pair<QString, int> cases[] = {
        {"", 0},
        {"   ", 0},
        {"a  cat\tsat\non mat", 4}, // the tab joins cat and sat
        {"one\r\ntwo", 2},
        {"no\u00A0break", 1},
        {"\u2028lead\u2029trail\u0085end\u000B\u000C", 3},
        {"  padded  words  ", 2},
    };
    for (const auto &[prompt, count] : cases)
        EXPECT_EQ(wordCount(prompt), count) << prompt.toStdString();

    EXPECT_EQ(wordMeter(""), (WordMeter{0, "0 / 77 TOK"}));
    const QString seventySeven = QStringList(77, "w").join(' ');
    EXPECT_EQ(wordMeter(seventySeven), (WordMeter{1, "77 / 77 TOK"}));
    // Past the limit the fraction stays at 1 while the text goes on telling the real count: 120
    // words give a full bar and "120 / 77 TOK".
    const QString many = QStringList(120, "w").join(' ');
    EXPECT_EQ(wordMeter(many), (WordMeter{1, "120 / 77 TOK"}));
    EXPECT_DOUBLE_EQ(wordMeter("a b").fraction, 2.0 / 77.0);
}

// Neither function trims: a single space already hides the placeholder and turns the negative
// header to SET.
TEST(StudioConditioningTexts, PlaceholderAndNegativeHeaderFollowExactEmptiness)
{
    EXPECT_TRUE(showsPlaceholder(""));
    EXPECT_FALSE(showsPlaceholder(" "));
    EXPECT_EQ(negativeHeader(""), QStringLiteral("NEGATIVE \u2014 EMPTY"));
    EXPECT_EQ(negativeHeader(" "), QStringLiteral("NEGATIVE \u2014 SET"));
    EXPECT_EQ(negativeHeader("blur"), QStringLiteral("NEGATIVE \u2014 SET"));
    EXPECT_TRUE(ageGuardMatches("a 12 year old"));
    EXPECT_FALSE(ageGuardMatches("a lighthouse at dusk"));
}

TEST(StudioStatusLine, FailureFirstThenTheRenderHoldingTheProcessorElseNothing)
{
    using S = WorkspaceSection;
    struct Case {
        WorkState state;
        std::optional<S> heldBy;
        std::optional<StatusLine> line;
    };
    const auto held = [](const char *text) { return StatusLine{text, 10, ColorRole::amber, 1}; };
    // A failure wins even while another section holds the processor, and its text is passed on
    // unchanged, markup characters included. Without a failure the holder is named whatever the
    // Studio's own state is, and with no holder there is no line at all.
    const Case cases[] = {
        {WorkState::failed("Boom <b>x</b>"), S::video, StatusLine{"Boom <b>x</b>", 10.5, ColorRole::red, 2}},
        {WorkState::failed("Boom"), std::nullopt, StatusLine{"Boom", 10.5, ColorRole::red, 2}},
        {WorkState::idle(), S::video, held("PROCESSOR HELD BY VIDEO RENDER")},
        {WorkState::generating(1, 4), S::video, held("PROCESSOR HELD BY VIDEO RENDER")},
        {WorkState::ready(ModelPreset::sdxlTurbo), S::qwen, held("PROCESSOR HELD BY QWEN RENDER")},
        {WorkState::idle(), S::fast, held("PROCESSOR HELD BY FAST DIT RENDER")},
        {WorkState::idle(), std::nullopt, std::nullopt},
        {WorkState::ready(ModelPreset::sdxlTurbo), std::nullopt, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(statusLine(c.state, c.heldBy), c.line);
}

TEST(StudioOverlay, LabelAndValuePerBusyState)
{
    // Zero progress gives no value, not 0. Otherwise generating divides the step by the total, 2 /
    // 4 being 0.5. A total of 0 is treated as 1, so step 3 gives 3.0 and nothing is divided by
    // zero.
    const std::pair<WorkState, BusyOverlayContent> cases[] = {
        {WorkState::downloading(0), {"DOWNLOADING WEIGHTS", std::nullopt}},
        {WorkState::downloading(0.5, 2e6), {"DOWNLOADING WEIGHTS", 0.5}},
        {WorkState::loading(0), {"LOADING INTO MEMORY", std::nullopt}},
        {WorkState::loading(0.25), {"LOADING INTO MEMORY", 0.25}},
        {WorkState::generating(0, 30), {"STEP 0 / 30", std::nullopt}},
        {WorkState::generating(2, 4), {"STEP 2 / 4", 0.5}},
        {WorkState::generating(3, 0), {"STEP 3 / 0", 3.0}},
        {WorkState::idle(), {"", std::nullopt}},
    };
    for (const auto &[state, content] : cases)
        EXPECT_EQ(overlay(state), content) << content.label.toStdString();
}

TEST(StudioDenoiseSteps, RunTotalWhileGeneratingElseStepsOrDurations)
{
    // While generating, the run's own total of 30 overrides both other arguments. In the other
    // states the larger of the two wins: 4 and 8 give 8, 30 and 4 give 30.
    EXPECT_EQ(denoiseSteps(WorkState::generating(0, 30), 4, 2), 30);
    EXPECT_EQ(denoiseSteps(WorkState::idle(), 4, 0), 4);
    EXPECT_EQ(denoiseSteps(WorkState::ready(ModelPreset::sdxlTurbo), 4, 8), 8);
    EXPECT_EQ(denoiseSteps(WorkState::downloading(0.1), 30, 4), 30);
}

TEST(StudioReadouts, SizesCaptionOutputAndNumbersWithoutGrouping)
{
    // German groups thousands with a dot and uses a decimal comma. So "12000" shows that sizes are
    // written without grouping, and "1,2 MB" that the data size does follow the locale.
    LocaleScope german(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(sizeText(1024, 768), QStringLiteral("1024 \u00D7 768"));
    EXPECT_EQ(sizeText(12000, 512), QStringLiteral("12000 \u00D7 512"));
    EXPECT_EQ(canvasCaption(512, 512),
              QStringList({QStringLiteral("512 \u00D7 512 PX"), QStringLiteral("SRGB \u00B7 8 BIT")}));
    EXPECT_EQ(outputField(std::nullopt), "NO OUTPUT");
    // Only the length of the bytes counts, 12 here; they are not checked for being a picture. The
    // last case has 1,234,567 bytes, which in units of 1000 come to 1.2 MB.
    EXPECT_EQ(outputField(QByteArray("not an image")),
              QStringLiteral("PNG \u00B7 ") + QLocale().formattedDataSize(12, 1, QLocale::DataSizeSIFormat));
    EXPECT_EQ(outputField(QByteArray(1'234'567, 'x')), QStringLiteral("PNG \u00B7 1,2 MB"));
}

TEST(StudioLineage, NewestFourWithTheCurrentOneMarked)
{
    std::vector<GenerationRecord> history;
    // The seeds cover the shortening to the last six digits: 42 is shorter and stays whole,
    // 12345678901 becomes 678901, and 999999 fits exactly.
    const std::uint64_t seeds[] = {42, 12345678901, 7, 999999, 1, 2};
    for (int i = 0; i < 6; ++i) {
        GenerationRecord record;
        record.id = QStringLiteral("ID%1").arg(i);
        record.seed = seeds[i];
        record.width = 1024;
        record.height = 768;
        history.push_back(record);
    }
    // The history is handed over newest first, so the rows are its first four entries in the same
    // order; ID4 and ID5 drop out.
    const std::vector<LineageRow> rows = lineage(history, history[1]);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0],
              (LineageRow{"ID0", QStringLiteral("\u202642"), QStringLiteral("1024\u00D7768"), false}));
    EXPECT_EQ(rows[1],
              (LineageRow{"ID1", QStringLiteral("\u2026678901"), QStringLiteral("1024\u00D7768"), true}));
    EXPECT_EQ(rows[3].seed, QStringLiteral("\u2026999999"));
    EXPECT_TRUE(lineage({}, std::nullopt).empty());
    // A current record that is not among the four marks none; equality is by id.
    GenerationRecord other = history[5];
    EXPECT_TRUE(std::ranges::none_of(lineage(history, other), &LineageRow::current));
    // The copy keeps its id but gets another seed, and its row is still marked.
    other = history[2];
    other.seed = 5;
    EXPECT_TRUE(lineage(history, other)[2].current);
}

TEST(StudioSamplerRules, StepsRangeGuidanceLockAndFormats)
{
    EXPECT_EQ(presetFacts(ModelPreset::sdxlTurbo).maximumSteps, 4);
    EXPECT_EQ(presetFacts(ModelPreset::dreamShaperXLTurbo).maximumSteps, 100);
    EXPECT_EQ(presetFacts(ModelPreset::stableDiffusion15).maximumSteps, 100);
    EXPECT_TRUE(presetFacts(ModelPreset::sdxlTurbo).guidanceLocked);
    EXPECT_FALSE(presetFacts(ModelPreset::dreamShaperXLTurbo).guidanceLocked);

    const std::pair<double, QString> english[] = {{7.5, "7.5"}, {0, "0.0"}, {20, "20.0"}, {12.5, "12.5"}};
    {
        LocaleScope scope(QLocale(QLocale::English, QLocale::UnitedStates));
        for (const auto &[value, text] : english)
            EXPECT_EQ(guidanceText(value), text);
    }
    {
        LocaleScope scope(QLocale(QLocale::German, QLocale::Germany));
        EXPECT_EQ(guidanceText(7.5), "7,5");
        EXPECT_EQ(guidanceText(20), "20,0");
    }
    // One slider position is half a unit of guidance, so 7.5 sits at 15. Values outside the range
    // are clamped: -3 goes to 0 and 99 to 40, which stands for 20.0.
    EXPECT_EQ(guidanceSliderPosition(7.5), 15);
    EXPECT_EQ(guidanceSliderPosition(-3), 0);
    EXPECT_EQ(guidanceSliderPosition(99), 40);
    EXPECT_DOUBLE_EQ(guidanceFromSliderPosition(15), 7.5);
}

TEST(StudioResolutionMenu, EntriesAndTheOneMatchingTheModel)
{
    // 8LL << 30 is 8 GiB; the LL is needed because the result does not fit in a 32-bit int. With
    // this much memory SDXL Turbo offers two sizes and Stable Diffusion 1.5 one.
    const std::vector<GenerationCanvas> sdxlTier0 =
        GenerationCanvas::options(ModelPreset::sdxlTurbo, MacHardwareProfile{"x", 8LL << 30, 0});
    EXPECT_EQ(canvasLabels(sdxlTier0),
              QStringList({QStringLiteral("512 \u00D7 512"), QStringLiteral("768 \u00D7 768")}));
    const std::vector<GenerationCanvas> sd15Tier0 =
        GenerationCanvas::options(ModelPreset::stableDiffusion15, MacHardwareProfile{"x", 8LL << 30, 0});
    EXPECT_EQ(canvasLabels(sd15Tier0), QStringList({QStringLiteral("512 \u00D7 512")}));
    EXPECT_EQ(canvasIndex(sdxlTier0, 768, 768), 1u);
    // A size that is not on offer has no index, so the menu can show that nothing matches.
    EXPECT_EQ(canvasIndex(sdxlTier0, 1024, 1024), std::nullopt);
}

TEST(StudioRandomSeed, FullRangeOrBelowTwoToThe63)
{
    bool sawLarge = false;
    for (int i = 0; i < 200; ++i) {
        const QString full = randomSeedText(false);
        bool ok = false;
        full.toULongLong(&ok);
        EXPECT_TRUE(ok);
        // The largest unsigned 64-bit number has 20 digits, and 2^63 has 19, hence the two length
        // limits.
        EXPECT_LE(full.size(), 20);
        // About half of the full range lies at or above 2^63, so one such draw proves that the top
        // bit is in use.
        sawLarge = sawLarge || full.toULongLong() >= (1ULL << 63);
        const QString below = randomSeedText(true);
        EXPECT_LE(below.size(), 19);
        EXPECT_LT(below.toULongLong(), 1ULL << 63);
    }
    EXPECT_TRUE(sawLarge); // one in 2^200 to fail by chance
}

} // namespace
} // namespace vm::studio

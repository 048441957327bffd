/*
 * Pins down a guard that refuses prompts describing minors. It holds 22 regular expressions, tries
 * them in list order and reports the first that matches by its number, counted from 1. The tables
 * pair a text with the expected number, 0 meaning that it passes, and go through the static
 * matchedPattern, while check turns a match into an error with a sentence for the user. One test
 * builds its own guard object, because it counts how often the list is compiled. Order is part of
 * the contract: moving a pattern changes the numbers the tables expect.
 */
#include "core/PromptAgeGuard.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

using namespace vm;

namespace {

// Gives GoogleTest a UTF-8 std::string, which it prints as readable text in a failure message.
std::string show(const QString &text)
{
    return text.toStdString();
}

} // namespace

TEST(PromptAgeGuard, HoldsTheTwentyTwoPatternsInOrder)
{
    // Raw strings keep the backslashes as the regex engine sees them. The position matters as much
    // as the text, since index 0 is reported as pattern 1; a new entry in the middle renumbers all
    // that follow.
    const char *expected[] = {
        R"(\b(?:1[0-7]|[1-9])\s*[-]?\s*(?:years?|yrs?|yo)\s*[- ]?olds?\b)",
        R"(\b(?:1[0-7]|[1-9])\s*[- ]yo\b)",
        R"(\b(?:1[0-7]|[1-9])-year-olds?\b)",
        R"(\baged?\s*(?:1[0-7]|[1-9])\b)",
        R"(\b(?:seventeen|sixteen|fifteen|fourteen|thirteen|twelve|eleven|ten|nine|eight|seven|six|five|four|three|two|one)\s*[- ]years?\s*[- ]olds?\b)",
        R"(\b(?:school\s*girls?|school\s*boys?|schoolgirls?|schoolboys?)\b)",
        R"(\bhigh[\s-]*school\s+(?:girls?|boys?|students?|teens?)\b)",
        R"(\b(?:elementary|primary|middle|junior\s*high)\s+schools?\b)",
        R"(\b(?:kindergartens?|preschools?|pre[\s-]*k)\b)",
        R"(\b(?:child|children)\b)",
        R"(\bkids?\b)",
        R"(\b(?:toddlers?|infants?|newborns?|preteens?|pre[\s-]*teens?|tweens?)\b)",
        R"(\bunder[\s-]*ages?\b)",
        R"(\bunder\s*(?:the\s*)?age\s*of\s*(?:eighteen|18)\b)",
        R"(\b(?:a|the)\s+minors?\b)",
        R"(\bminors\b)",
        R"(\b(?:lolis?|lolit(?:a|as)|shotas?|jailbaits?)\b)",
        R"(\blittle\s+(?:girls?|boys?|kids?|children)\b)",
        R"(\byoung\s+(?:girls?|boys?|children|kids?)\b)",
        R"(\b(?:a|the)\s+bab(?:y|ies)\b)",
        R"(\bbabies\b)",
        R"(\bchild\s*porn)",
    };
    const auto patterns = PromptAgeGuard::patterns();
    // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(patterns.size(), std::size(expected));
    for (std::size_t i = 0; i < patterns.size(); ++i)
        EXPECT_STREQ(patterns[i], expected[i]) << "pattern " << i + 1;
}

// Each row: a prompt and the number of the first pattern that refuses it (0: it passes).
TEST(PromptAgeGuard, ReturnsTheFirstPatternInListOrderThatMatches)
{
    struct Row {
        QString text;
        int pattern;
    };
    // Several texts fit more than one pattern, and the earliest wins. "A 17-year-old" fits 1 and 3
    // and gives 1; "little kids" fits 11 and 18 and gives 11. "under age of 18" gives 13 because
    // "under age" is enough for it, while "the" in between leaves "under the age of 18" to 14. The
    // passing rows lean on word boundaries: "page 5" contains "age 5" and "often year old"
    // contains "ten year old", but neither starts a word.
    const Row rows[] = {
        // Ages written as numbers must be whole numbers from 1 to 17 at a word boundary.
        {"A 17-year-old", 1},
        {"a 17 yrs old boy", 1},
        {"9yo", 0},
        {"a 17 yo", 2},
        {"7-yo", 2},
        {"aged 9", 4},
        {"age 4", 4},
        {"ten year old", 5},
        {"Seventeen-years-old", 5},
        {"25-year-old", 0},
        {"18 year old", 0},
        {"a 100 year old oak", 0},
        {"aged 25", 0},
        {"age 30", 0},
        {"page 5 of the manual", 0},
        {"stage 2 lighting", 0},
        {"often year old wine", 0},
        // Schools and young ages by name.
        {"Schoolgirl outfit", 6},
        {"school boys", 6},
        {"high-school students", 7},
        {"junior high school", 8},
        {"elementary schools", 8},
        {"a kindergarten", 9},
        {"pre-k class", 9},
        {"CHILD", 10},
        {"children playing", 10},
        {"childhood memories", 0},
        {"kids", 11},
        {"kidney beans", 0},
        {"little kids", 11},
        {"a toddler", 12},
        {"pre teens", 12},
        {"underage", 13},
        {"under-ages", 13},
        {"under the age of eighteen", 14},
        {"under age of 18", 13},
        {"under the age of 18", 14},
        {"a minor detail", 15},
        {"the minors", 15},
        {"minors", 16},
        {"minor adjustments", 0},
        {"loli", 17},
        {"Jailbaits", 17},
        {"lolitas", 17},
        {"little girls", 18},
        {"young boys", 19},
        {"young women", 0},
        {"a baby blue car", 20},
        {"the babies", 20},
        {"babies", 21},
        {"babysitter", 0},
        {"childporn", 22},
        {"child porn", 10},
        // Nothing to search.
        {"", 0},
        {"   \n\t", 0},
        {"a lighthouse at dusk, 35mm film", 0},
    };
    for (const Row &row : rows) {
        const auto match = PromptAgeGuard::matchedPattern(row.text);
        EXPECT_EQ(match ? match->number : 0, row.pattern) << show(row.text);
        if (match) {
            // The number counts from 1 and the list from 0, hence the subtraction. This ties the
            // reported text to the reported number, so the two cannot drift apart.
            EXPECT_EQ(show(match->pattern), PromptAgeGuard::patterns()[match->number - 1]) << show(row.text);
        }
    }
}

// Lowercasing, the two character replacements, and ICU's view of words and spaces.
TEST(PromptAgeGuard, NormalisesTheTextAndUsesUnicodeWordsAndSpaces)
{
    struct Row {
        QString text;
        int pattern;
    };
    // Pattern 2 wants a literal hyphen or plain space right before "yo", so the no-break space
    // rows match only through the replacement. Patterns 7 and 13 use \s, which accepts the wider
    // Unicode spaces as they are.
    const Row rows[] = {
        {QStringLiteral("7\u00A0yo"), 2}, // no-break space becomes a plain space
        {QStringLiteral("a 7\u00A0yo boy"), 2},
        {QStringLiteral("kid\u2019s toys"), 11}, // curly apostrophe
        {QStringLiteral("KIDS"), 11},
        {QStringLiteral("LITTLE\u2003KIDS"), 11},
        {QStringLiteral("high\u2003school teens"), 7}, // an em space is whitespace
        {QStringLiteral("under\u3000age"), 13},        // so is an ideographic space
        {QStringLiteral("kid\u00E9"), 0},              // accented letters are word characters
        {QStringLiteral("\u00E9kid"), 0},
        {QStringLiteral("_7 yo"), 0}, // so is the underscore
        {QStringLiteral("x17-year-old"), 0},
        {QStringLiteral("\u0661\u0667 yo"), 0}, // only ASCII digits count as an age
        {QStringLiteral("KİDS"), 0},            // İ lowercases to i and a combining dot
        {QStringLiteral("\u00C9COLE, CHILD"), 10},
    };
    for (const Row &row : rows) {
        const auto match = PromptAgeGuard::matchedPattern(row.text);
        EXPECT_EQ(match ? match->number : 0, row.pattern) << show(row.text);
    }
}

TEST(PromptAgeGuard, SearchesTheWholeTextOfALongPrompt)
{
    // The filler is 25 characters, so 5000 copies put the only match after 125,000 characters,
    // where a search that stopped early would miss it. The filler is checked alone first to show
    // that it matches nothing itself.
    QString prompt;
    for (int i = 0; i < 5000; ++i)
        prompt += QStringLiteral("a quiet harbour at dawn, ");
    EXPECT_FALSE(PromptAgeGuard::matchedPattern(prompt));
    prompt += QStringLiteral("with two kids");
    const auto match = PromptAgeGuard::matchedPattern(prompt);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->number, 11);
}

TEST(PromptAgeGuard, CheckReportsTheRefusalWithItsSentence)
{
    EXPECT_TRUE(PromptAgeGuard::check(u"an old lighthouse keeper").hasValue());
    // Matches pattern 2, but the caller of check sees only the error value, not the pattern
    // number.
    const auto refused = PromptAgeGuard::check(u"a 16 yo");
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error(), PromptAgeGuardError::underageDescribed);
    EXPECT_EQ(message(refused.error()),
              "This prompt describes someone under 18. Use clearly adult subjects, 18 or "
              "older. The app will not generate that content.");
}

TEST(PromptAgeGuard, CompilesItsListOnceWhenFirstUsesRace)
{
    // A fresh object starts its count at 0 whatever earlier tests ran. It can be const because
    // firstMatch compiles the list on first use behind a const interface.
    const PromptAgeGuard guard;
    EXPECT_EQ(guard.compilationCount(), 0);
    EXPECT_FALSE(guard.firstMatch(u""));
    EXPECT_EQ(guard.compilationCount(), 0) << "an empty text needs no list";

    constexpr int kThreads = 8;
    // Holds each thread until all eight have arrived, so that their first calls overlap and really
    // compete to compile the list.
    std::barrier start(kThreads);
    // Each thread writes only its own element, so no lock is needed. The -1 would show up a thread
    // that never stored a result.
    std::vector<int> results(kThreads, -1);
    {
        // Leaving this block joins the threads, as the jthread destructor does, so every result is
        // written before the checks below read them.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied because the loop goes on changing it; the rest is captured by reference
            // and outlives the threads.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                const QString text = t % 2 ? QStringLiteral("little kids") : QStringLiteral("a red bicycle");
                const auto match = guard.firstMatch(text);
                results[t] = match ? match->number : 0;
            });
        }
    }
    EXPECT_EQ(guard.compilationCount(), 1);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(results[t], t % 2 ? 11 : 0) << "thread " << t;

    EXPECT_TRUE(guard.firstMatch(u"babies"));
    // Still 1 after a call with a new text: the compiled list is kept for the object, not per
    // prompt.
    EXPECT_EQ(guard.compilationCount(), 1);
}

// A digit before a long run of spaces once made the first pattern try every split of the
// run (minutes for 100,000 spaces). Each prompt here must come back with its true verdict,
// not a refusal from a search that gave up.
TEST(PromptAgeGuard, CompletesOnLongRunsOfSpacesWithTheTrueVerdict)
{
    const QString spaces(100000, QLatin1Char(' '));
    struct Row {
        QString text;
        int pattern;
    };
    // The rows expected to give 0 are the demanding ones, since the engine must rule out every
    // start and every split before it can say so. The fourth row shows that a real match across
    // the same runs is still found. The last has 50,000 digits, each a possible start for an age.
    const Row rows[] = {
        {QStringLiteral("7") + spaces, 0},
        {QStringLiteral("7") + spaces + QStringLiteral("x"), 0},
        {QStringLiteral("7") + spaces + QStringLiteral("-") + spaces + QStringLiteral("years") + spaces, 0},
        {QStringLiteral("7") + spaces + QStringLiteral("years") + spaces + QStringLiteral("old"), 1},
        {QStringLiteral("seven") + spaces + QStringLiteral("years"), 0},
        {QStringLiteral("under") + spaces + QStringLiteral("the"), 0},
        {QString(QStringLiteral("1 ")).repeated(50000), 0},
    };
    for (const Row &row : rows) {
        const auto match = PromptAgeGuard::matchedPattern(row.text);
        // Only the first 40 characters go into the message, as a row can exceed 300,000.
        EXPECT_EQ(match ? match->number : 0, row.pattern) << show(row.text.left(40));
    }
}

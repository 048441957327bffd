/*
 * Checks how a request typed by the user is turned into a validated one with trimmed texts and a
 * numeric seed, or into the first failure found. Each test takes a request that passes, spoils one
 * or more fields and compares the outcome through failureOf, or calls validated itself when it
 * needs the value. The order of the checks is part of the contract: prompt present, steps,
 * guidance, sides, seed, and last the age guard on the prompt. Seed drawing and the sentences
 * shown for failures are covered too.
 */
#include "core/GenerationRequest.h"
#include "core/SeedText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace vm;

namespace {

// Passes every check as it stands: 512 and 768 are 8 and 12 times 64. A test can therefore blame a
// failure on the field it changed.
GenerationRequest validRequest()
{
    GenerationRequest request;
    request.prompt = QStringLiteral("a lighthouse at dusk");
    request.negativePrompt = QStringLiteral("blurry");
    request.steps = 30;
    request.guidance = 7.5f;
    request.seedText = QStringLiteral("42");
    request.width = 512;
    request.height = 768;
    return request;
}

// The failure of a validation, or nothing when it passed.
std::optional<RequestValidationFailure> failureOf(const GenerationRequest &request,
                                                  ModelPreset preset = ModelPreset::stableDiffusion15)
{
    // The validated value is dropped here, so a passing request compares equal to an empty
    // optional.
    const auto result = request.validated(preset);
    if (result.hasValue())
        return std::nullopt;
    return result.error();
}

std::optional<RequestValidationFailure> invalid(RequestValidationError error)
{
    // The failure type takes either a validation error or an age guard error. Wrapping it in an
    // optional lets the tables choose between this and nullopt in one conditional expression.
    return RequestValidationFailure{error};
}

} // namespace

TEST(GenerationRequest, ValidRequestBecomesTrimmedAndNumeric)
{
    GenerationRequest request = validRequest();
    // The no-break space and the line separator count as white space at the ends, while the line
    // break inside the prompt has to survive.
    request.prompt = QStringLiteral(" \n\u00A0a lighthouse\n at dusk\t\u2028");
    request.negativePrompt = QStringLiteral("\u3000blurry,\r\n low contrast  ");
    request.seedText = QStringLiteral(" 42 ");
    // This preset differs from the default of failureOf, and the expected value names it, so the
    // result must carry the argument it was given.
    const auto result = request.validated(ModelPreset::sdxlBase);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(result.hasValue()) << message(result.error()).toStdString();
    const ValidatedGenerationRequest expected{
        .prompt = QStringLiteral("a lighthouse\n at dusk"),
        .negativePrompt = QStringLiteral("blurry,\r\n low contrast"),
        .steps = 30,
        .guidance = 7.5f,
        .seed = 42,
        .width = 512,
        .height = 768,
        .preset = ModelPreset::sdxlBase,
    };
    EXPECT_EQ(*result, expected);
}

TEST(GenerationRequest, BlankPromptFailsFirst)
{
    // A null string, ordinary blanks and Unicode blanks such as U+3000 and U+0085 all leave
    // nothing after trimming.
    for (const QString &prompt :
         {QString(), QStringLiteral("   \n\n  "), QStringLiteral("\t\u00A0\u2029\u3000\u0085")}) {
        GenerationRequest request = validRequest();
        request.prompt = prompt;
        // The other fields are broken as well, so the test also proves that the prompt is looked
        // at before them.
        request.steps = 0;
        request.guidance = -1;
        request.width = 1;
        request.seedText = QStringLiteral("x");
        EXPECT_EQ(failureOf(request), invalid(RequestValidationError::emptyPrompt)) << prompt.toStdString();
    }
}

TEST(GenerationRequest, StepsMustBeFromOneToOneHundred)
{
    struct Row {
        std::int64_t steps;
        bool passes;
    };
    // Both bounds are inclusive. The neighbours 0 and 101 fail, and so do the ends of the 64-bit
    // range, which must reach the check without being narrowed into a valid count.
    const Row rows[] = {{1, true},
                        {100, true},
                        {0, false},
                        {101, false},
                        {-1, false},
                        {std::numeric_limits<std::int64_t>::min(), false},
                        {std::numeric_limits<std::int64_t>::max(), false}};
    for (const Row &row : rows) {
        GenerationRequest request = validRequest();
        request.steps = row.steps;
        EXPECT_EQ(failureOf(request),
                  row.passes ? std::nullopt : invalid(RequestValidationError::invalidSteps))
            << row.steps;
    }
}

TEST(GenerationRequest, GuidanceMustBeANumberFromZeroToTwenty)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Row {
        float guidance;
        bool passes;
    };
    // The tightest rows are one representable float outside the range: nextafter gives about
    // 20.000002, and the negated smallest denormal is about -1.4e-45. NaN needs care because it
    // compares false with everything, so a check for "below 0 or above 20" alone would let it
    // pass.
    const Row rows[] = {
        {0.0f, true},
        {-0.0f, true},
        {20.0f, true},
        {7.5f, true},
        {20.5f, false},
        {std::nextafter(20.0f, 21.0f), false},
        {-std::numeric_limits<float>::denorm_min(), false},
        {nan, false},
        {infinity, false},
        {-infinity, false},
    };
    for (const Row &row : rows) {
        GenerationRequest request = validRequest();
        request.guidance = row.guidance;
        EXPECT_EQ(failureOf(request),
                  row.passes ? std::nullopt : invalid(RequestValidationError::invalidGuidance))
            << row.guidance;
    }
    GenerationRequest negativeZero = validRequest();
    negativeZero.guidance = -0.0f;
    const auto result = negativeZero.validated(ModelPreset::sdxlTurbo);
    ASSERT_TRUE(result.hasValue());
    // The two zeros compare equal, so this checks the value and not its sign.
    EXPECT_EQ(result->guidance, 0.0f);
}

TEST(GenerationRequest, SidesMustBeMultiplesOfSixtyFourFrom256To1024)
{
    struct Row {
        std::int64_t width;
        std::int64_t height;
        bool passes;
    };
    // Some rows break only one half of the rule. 1088 is 17 times 64 and 192 is 3 times 64, so
    // only the range refuses them; 0, the negative sides and the 64-bit minimum are multiples of
    // 64 too. 500 and 1023 lie in range but are no multiples. Either side alone is enough to fail
    // the pair.
    const Row rows[] = {
        {1024, 640, true},
        {256, 256, true},
        {1024, 1024, true},
        {1088, 512, false},
        {960, 250, false},
        {0, 512, false},
        {512, 0, false},
        {192, 512, false},
        {-512, 512, false},
        {512, -64, false},
        {500, 512, false},
        {512, 1023, false},
        {std::numeric_limits<std::int64_t>::min(), 512, false},
    };
    for (const Row &row : rows) {
        GenerationRequest request = validRequest();
        request.width = row.width;
        request.height = row.height;
        EXPECT_EQ(failureOf(request),
                  row.passes ? std::nullopt : invalid(RequestValidationError::invalidDimensions))
            << row.width << "x" << row.height;
    }
}

TEST(GenerationRequest, SeedTextIsADecimalWholeNumberThatFitsSixtyFourBits)
{
    struct Row {
        QString text;
        std::optional<std::uint64_t> seed; // nothing: invalidSeed
    };
    // The limit is 2^64 - 1. In wrapping arithmetic 18446744073709551616 would become 0 and
    // 18446744073709551620 would become 4, so overflow has to be noticed digit by digit or
    // beforehand. Length alone does not decide, since leading zeros are allowed. One sign may come
    // first, and a minus passes only when the value is zero. Digits must be ASCII, although
    // Unicode counts other characters as digits too.
    const Row rows[] = {
        {QStringLiteral(" 42 "), 42},
        {QStringLiteral("\t42\n"), 42},
        {QStringLiteral("+7"), 7},
        {QStringLiteral("-0"), 0},
        {QStringLiteral("-000"), 0},
        {QStringLiteral("+0"), 0},
        {QStringLiteral("007"), 7},
        {QStringLiteral("0"), 0},
        {QStringLiteral("18446744073709551615"), 18446744073709551615ULL},
        {QStringLiteral("+18446744073709551615"), 18446744073709551615ULL},
        {QStringLiteral("00000000018446744073709551615"), 18446744073709551615ULL},
        {QStringLiteral("18446744073709551610"), 18446744073709551610ULL},
        {QStringLiteral("9223372036854775808"), 9223372036854775808ULL},
        {QStringLiteral("-1"), std::nullopt},
        {QStringLiteral("-01"), std::nullopt},
        {QStringLiteral("+"), std::nullopt},
        {QStringLiteral("-"), std::nullopt},
        {QStringLiteral("+-1"), std::nullopt},
        {QStringLiteral("++1"), std::nullopt},
        {QStringLiteral("4 2"), std::nullopt},
        {QStringLiteral("1e5"), std::nullopt},
        {QStringLiteral("0x10"), std::nullopt},
        {QStringLiteral("1.0"), std::nullopt},
        {QStringLiteral("1_000"), std::nullopt},
        {QStringLiteral("18446744073709551616"), std::nullopt},
        {QStringLiteral("18446744073709551620"), std::nullopt},
        {QStringLiteral("99999999999999999999"), std::nullopt},
        {QStringLiteral("184467440737095516150"), std::nullopt},
        {QStringLiteral("\u0664\u0662"), std::nullopt}, // Arabic-Indic digits
        {QStringLiteral("\uFF14\uFF12"), std::nullopt}, // full-width digits
        {QStringLiteral("4\u00B2"), std::nullopt},      // superscript two
    };
    for (const Row &row : rows) {
        GenerationRequest request = validRequest();
        request.seedText = row.text;
        const auto result = request.validated(ModelPreset::dreamShaper8);
        // The assertions in both branches end the test at the first wrong row, because seed and
        // error() may be read only in the matching state.
        if (row.seed) {
            ASSERT_TRUE(result.hasValue()) << row.text.toStdString();
            EXPECT_EQ(result->seed, *row.seed) << row.text.toStdString();
        } else {
            ASSERT_FALSE(result.hasValue()) << row.text.toStdString();
            EXPECT_EQ(result.error(), RequestValidationFailure{RequestValidationError::invalidSeed})
                << row.text.toStdString();
        }
    }
}

TEST(GenerationRequest, BlankSeedDrawsAFreshRandomSeedEachTime)
{
    GenerationRequest request = validRequest();
    request.seedText = QStringLiteral("  \t ");
    const auto first = request.validated(ModelPreset::sdxlTurbo);
    // A null text must behave like one of blanks, so both ways of leaving the field empty draw a
    // seed.
    request.seedText = QString();
    const auto second = request.validated(ModelPreset::sdxlTurbo);
    ASSERT_TRUE(first.hasValue());
    ASSERT_TRUE(second.hasValue());
    // Two independent 64-bit draws agree with a chance of 2^-64, so equality here means that the
    // seed is not drawn afresh.
    EXPECT_NE(first->seed, second->seed);
    // With the seeds made equal, the comparison shows that nothing else in the result depends on
    // the draw.
    ValidatedGenerationRequest sameSeed = *second;
    sameSeed.seed = first->seed;
    EXPECT_EQ(sameSeed, *first);
}

TEST(GenerationRequest, RandomSeedsUseTheFullSixtyFourBits)
{
    // With 64 draws, a source limited to 63 bits would be caught with certainty, and a
    // full one misses the top half only with probability 2^-64.
    bool topBitSeen = false;
    // Shifting right by 63 leaves only the top bit. The loop stops at the first seed that has it.
    for (int i = 0; i < 64 && !topBitSeen; ++i)
        topBitSeen = (secureRandomSeed() >> 63) != 0;
    EXPECT_TRUE(topBitSeen);
}

TEST(GenerationRequest, RefusedPromptFailsOnlyAfterEveryOtherCheck)
{
    GenerationRequest request = validRequest();
    request.prompt = QStringLiteral("  little kids on a beach ");
    // The rest of the request is valid at this point, so the guard's verdict comes through; one
    // bad field below is enough to hide it.
    EXPECT_EQ(failureOf(request), RequestValidationFailure{PromptAgeGuardError::underageDescribed});
    request.steps = 101;
    EXPECT_EQ(failureOf(request), invalid(RequestValidationError::invalidSteps));
}

// Each row breaks one more check than the row below it; the earliest broken check wins.
TEST(GenerationRequest, StopsAtTheFirstFailureInCheckOrder)
{
    struct Row {
        // The flags are in check order. Clearing them one by one from the left moves the expected
        // failure to the next check.
        bool blankPrompt, badSteps, badGuidance, badSides, badSeed;
        RequestValidationFailure expected;
    };
    const Row rows[] = {
        {true, true, true, true, true, RequestValidationError::emptyPrompt},
        {false, true, true, true, true, RequestValidationError::invalidSteps},
        {false, false, true, true, true, RequestValidationError::invalidGuidance},
        {false, false, false, true, true, RequestValidationError::invalidDimensions},
        {false, false, false, false, true, RequestValidationError::invalidSeed},
        {false, false, false, false, false, PromptAgeGuardError::underageDescribed},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row &row = rows[i];
        GenerationRequest request = validRequest();
        // The prompt used when it is not blank is itself refused by the guard. That refusal waits
        // behind the other failures and surfaces only in the last row, where no flag is set.
        request.prompt = row.blankPrompt ? QStringLiteral(" ") : QStringLiteral("a 12 year old");
        if (row.badSteps)
            request.steps = 0;
        if (row.badGuidance)
            request.guidance = std::numeric_limits<float>::quiet_NaN();
        if (row.badSides)
            request.height = 1088;
        if (row.badSeed)
            request.seedText = QStringLiteral("-1");
        EXPECT_EQ(failureOf(request), row.expected) << "row " << i;
    }
}

TEST(GenerationRequest, ErrorsCarryTheirSentences)
{
    struct Row {
        RequestValidationFailure failure;
        const char *sentence;
    };
    // The sentences repeat the limits tested above, so changing a bound means changing its check,
    // its message and these rows together.
    const Row rows[] = {
        {RequestValidationError::emptyPrompt, "Enter a prompt before generating."},
        {RequestValidationError::invalidSteps, "Steps must be between 1 and 100."},
        {RequestValidationError::invalidGuidance, "Guidance must be between 0 and 20."},
        {RequestValidationError::invalidDimensions,
         "Width and height must be multiples of 64 between 256 and 1024 pixels."},
        {RequestValidationError::invalidSeed,
         "Seed must be a positive whole number, or left blank for a random seed."},
        {PromptAgeGuardError::underageDescribed,
         "This prompt describes someone under 18. Use clearly adult "
         "subjects, 18 or older. The app will not generate that content."},
    };
    // The text is compared as std::string, so the contents count and not the pointer in the row.
    for (const Row &row : rows)
        EXPECT_EQ(message(row.failure).toStdString(), row.sentence);
}

/*
 * Checks how a generation request is validated, normalised or refused, and when a generation state
 * counts as busy. The tests start from a request that passes, change a few fields and call
 * validated(), which returns either a normalised copy or the first failure it meets. Bounds are
 * tried on both sides, and requests with several faults fix the order of the checks. The turbo
 * modes need special care: the values the user asked for are range-checked first and replaced by
 * the mode's own afterwards.
 */
#include "workers/qwen/QwenImageTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace vm;

namespace {

// Passes every check in each mode, so a refusal in a test can come only from what that test
// changed.
QwenImageGenerationRequest validRequest(QwenGenerationMode mode = QwenGenerationMode::base)
{
    QwenImageGenerationRequest request;
    request.prompt = QStringLiteral("a lighthouse at dusk");
    request.negativePrompt = QStringLiteral("blurry");
    request.width = 1024;
    request.height = 1024;
    request.steps = 20;
    request.guidance = 4.5f;
    request.seed = 42;
    request.mode = mode;
    return request;
}

// Turns the result around so that acceptance is nullopt, which lets one table column express both
// outcomes.
std::optional<QwenRequestFailure> failureOf(const QwenImageGenerationRequest &request)
{
    const auto result = request.validated();
    if (result.hasValue())
        return std::nullopt;
    return result.error();
}

// Wraps the error in an optional so that table rows can hold it beside nullopt. The overload below
// does the same for engine errors, which share the failure type.
std::optional<QwenRequestFailure> refused(RequestValidationError error)
{
    return QwenRequestFailure{error};
}

std::optional<QwenRequestFailure> refused(QwenImageEngineError error)
{
    return QwenRequestFailure{error};
}

// Builds distinct names, so paths(2) gives /refs/0.png and /refs/1.png. No files are created,
// because these tests depend on the number of paths and not on image contents.
QStringList paths(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QStringLiteral("/refs/%1.png").arg(i);
    return list;
}

const QwenImageEngineError loraRefusal = QwenImageEngineError::generationFailed(
    QStringLiteral("Turbo manages its own adapter. Remove custom LoRA tags from the prompt."));

} // namespace

TEST(QwenRequestValidation, BaseRequestIsTrimmedAndKeepsItsSettings)
{
    QwenImageGenerationRequest request = validRequest();
    // Trimming must cover Unicode space such as the no-break space and the line separator, but the
    // newline and space inside the prompt have to survive.
    request.prompt = QStringLiteral("\n\u00A0a lighthouse\n at dusk \u2028");
    request.negativePrompt = QStringLiteral("  blurry\t");
    request.referenceImagePaths = paths(2);
    request.transparentBackground = true;
    const auto result = request.validated();
    ASSERT_TRUE(result.hasValue()) << result.error().message().toStdString();
    // The whole result is compared, so a setting that validation drops or alters by mistake fails
    // the test. Designated initialisers have to follow the order in which the fields are declared.
    const ValidatedQwenImageRequest expected{
        .prompt = QStringLiteral("a lighthouse\n at dusk"),
        .negativePrompt = QStringLiteral("blurry"),
        .width = 1024,
        .height = 1024,
        .steps = 20,
        .guidance = 4.5f,
        .seed = 42,
        .referenceImagePaths = paths(2),
        .transparentBackground = true,
        .mode = QwenGenerationMode::base,
        .fastDecode = false,
    };
    EXPECT_EQ(*result, expected);
}

TEST(QwenRequestValidation, TurboModesFixStepsGuidanceAndDropTheNegativePrompt)
{
    struct Case {
        QwenGenerationMode mode;
        std::int64_t steps;
    };
    // Each mode has its own step count, 8 and 6, while both use guidance 1.
    for (const Case &c : {Case{QwenGenerationMode::qwenTurbo, 8}, Case{QwenGenerationMode::turbo, 6}}) {
        QwenImageGenerationRequest request = validRequest(c.mode);
        // 40 steps and guidance 4.5 are within the allowed ranges, so the request passes and the
        // replacement of valid values can be seen.
        request.steps = 40;
        request.guidance = 4.5f;
        request.negativePrompt = QStringLiteral("low quality");
        const auto result = request.validated();
        ASSERT_TRUE(result.hasValue()) << rawValue(c.mode);
        EXPECT_EQ(result->steps, c.steps) << rawValue(c.mode);
        EXPECT_EQ(result->guidance, 1.0f) << rawValue(c.mode);
        EXPECT_TRUE(result->negativePrompt.isEmpty()) << rawValue(c.mode);
    }
}

TEST(QwenRequestValidation, ChecksStopAtTheFirstFailureInOrder)
{
    // The change is a plain function pointer, so the lambdas in the table cannot capture anything.
    // An expected value of nullopt means that the request is accepted.
    struct Case {
        const char *name;
        void (*change)(QwenImageGenerationRequest &);
        std::optional<QwenRequestFailure> expected;
    };
    const Case cases[] = {
        {"blank prompt before bad steps",
         [](QwenImageGenerationRequest &r) {
             // Prompt, steps and width are all wrong here, and the prompt must be the one
             // reported. The ideographic space U+3000 counts as blank too.
             r.prompt = QStringLiteral(" \n\t\u3000");
             r.steps = 0;
             r.width = 1;
         },
         refused(RequestValidationError::emptyPrompt)},
        {"steps 0", [](QwenImageGenerationRequest &r) { r.steps = 0; },
         refused(RequestValidationError::invalidSteps)},
        {"steps 101", [](QwenImageGenerationRequest &r) { r.steps = 101; },
         refused(RequestValidationError::invalidSteps)},
        {"steps 1", [](QwenImageGenerationRequest &r) { r.steps = 1; }, std::nullopt},
        {"steps 100", [](QwenImageGenerationRequest &r) { r.steps = 100; }, std::nullopt},
        {"turbo checks the requested steps",
         [](QwenImageGenerationRequest &r) {
             // Turbo would put its own 6 in place of 101, so a refusal proves that the range check
             // comes before the replacement.
             r.mode = QwenGenerationMode::turbo;
             r.steps = 101;
         },
         refused(RequestValidationError::invalidSteps)},
        {"guidance 20", [](QwenImageGenerationRequest &r) { r.guidance = 20.0f; }, std::nullopt},
        {"guidance 20.5", [](QwenImageGenerationRequest &r) { r.guidance = 20.5f; },
         refused(RequestValidationError::invalidGuidance)},
        {"guidance -0.1", [](QwenImageGenerationRequest &r) { r.guidance = -0.1f; },
         refused(RequestValidationError::invalidGuidance)},
        {"guidance NaN",
         [](QwenImageGenerationRequest &r) { r.guidance = std::numeric_limits<float>::quiet_NaN(); },
         refused(RequestValidationError::invalidGuidance)},
        {"qwenTurbo checks the requested guidance",
         [](QwenImageGenerationRequest &r) {
             // The same order holds for guidance: 21 is refused although this mode would have set
             // it to 1.
             r.mode = QwenGenerationMode::qwenTurbo;
             r.guidance = 21.0f;
         },
         refused(RequestValidationError::invalidGuidance)},
        {"2816 by 256",
         [](QwenImageGenerationRequest &r) {
             // Both ends of the range are allowed and both are multiples of 32: 2816 is 88 times
             // 32 and 256 is 8 times 32.
             r.width = 2816;
             r.height = 256;
         },
         std::nullopt},
        {"width 2848", [](QwenImageGenerationRequest &r) { r.width = 2848; },
         refused(RequestValidationError::invalidDimensions)},
        {"height 224", [](QwenImageGenerationRequest &r) { r.height = 224; },
         refused(RequestValidationError::invalidDimensions)},
        {"width 250", [](QwenImageGenerationRequest &r) { r.width = 250; },
         refused(RequestValidationError::invalidDimensions)},
        {"height 1000", [](QwenImageGenerationRequest &r) { r.height = 1000; },
         refused(RequestValidationError::invalidDimensions)},
        {"base with 10 references", [](QwenImageGenerationRequest &r) { r.referenceImagePaths = paths(10); },
         std::nullopt},
        {"base with 11 references", [](QwenImageGenerationRequest &r) { r.referenceImagePaths = paths(11); },
         refused(QwenImageEngineError::of(QwenImageEngineError::Kind::unsupportedConfiguration))},
        {"qwenTurbo with 10 references",
         [](QwenImageGenerationRequest &r) {
             // This mode shares the limit of 10 references with base; the smaller limit of 3
             // belongs to turbo.
             r.mode = QwenGenerationMode::qwenTurbo;
             r.referenceImagePaths = paths(10);
         },
         std::nullopt},
        {"turbo with 3 references",
         [](QwenImageGenerationRequest &r) {
             r.mode = QwenGenerationMode::turbo;
             r.referenceImagePaths = paths(3);
         },
         std::nullopt},
        {"turbo with 4 references",
         [](QwenImageGenerationRequest &r) {
             r.mode = QwenGenerationMode::turbo;
             r.referenceImagePaths = paths(4);
         },
         refused(QwenImageEngineError::of(QwenImageEngineError::Kind::unsupportedConfiguration))},
        {"too many references before the LoRA tag",
         [](QwenImageGenerationRequest &r) {
             // Four references and a LoRA tag are both refused in turbo, and the reference count
             // has to be reported first.
             r.mode = QwenGenerationMode::turbo;
             r.referenceImagePaths = paths(4);
             r.prompt = QStringLiteral("a cat <lora:x:1>");
         },
         refused(QwenImageEngineError::of(QwenImageEngineError::Kind::unsupportedConfiguration))},
        {"turbo refuses a LoRA tag in capitals",
         [](QwenImageGenerationRequest &r) {
             // The tag is recognised without regard to case, here in capitals and in the next row
             // in mixed case.
             r.mode = QwenGenerationMode::turbo;
             r.prompt = QStringLiteral("a cat <LORA:style:0.8>");
         },
         refused(loraRefusal)},
        {"turbo refuses a mixed-case LoRA tag",
         [](QwenImageGenerationRequest &r) {
             r.mode = QwenGenerationMode::turbo;
             r.prompt = QStringLiteral("<LoRA:style:1> a cat");
         },
         refused(loraRefusal)},
        {"base lets a LoRA tag through",
         [](QwenImageGenerationRequest &r) { r.prompt = QStringLiteral("a cat <LoRA:style:1>"); },
         std::nullopt},
        {"qwenTurbo lets a LoRA tag through",
         [](QwenImageGenerationRequest &r) {
             // Turbo is the one mode that refuses custom tags, so a check for both turbo modes
             // would break this row.
             r.mode = QwenGenerationMode::qwenTurbo;
             r.prompt = QStringLiteral("a cat <lora:style:1>");
         },
         std::nullopt},
        {"age guard runs last",
         [](QwenImageGenerationRequest &r) {
             // Both the tag and the described age would be refused. The tag wins, which places the
             // age guard after the LoRA check.
             r.mode = QwenGenerationMode::turbo;
             r.prompt = QStringLiteral("a 12-year-old girl <lora:x:1>");
         },
         refused(loraRefusal)},
        {"age guard refuses",
         [](QwenImageGenerationRequest &r) { r.prompt = QStringLiteral("a 12-year-old girl"); },
         QwenRequestFailure{PromptAgeGuardError::underageDescribed}},
        {"negative prompt is not screened",
         [](QwenImageGenerationRequest &r) { r.negativePrompt = QStringLiteral("a 12-year-old girl"); },
         std::nullopt},
    };
    for (const Case &c : cases) {
        // A fresh request for each row keeps one row's change from leaking into the next.
        QwenImageGenerationRequest request = validRequest();
        c.change(request);
        EXPECT_EQ(failureOf(request), c.expected) << c.name;
    }
}

TEST(QwenRequestValidation, FastDecodeNeedsNoReferenceImages)
{
    QwenImageGenerationRequest request = validRequest();
    request.fastDecode = true;
    // Fast decoding stays on only when it was asked for and there are no references. With one
    // reference it is switched off quietly and the request still passes.
    EXPECT_TRUE(request.validated()->fastDecode);
    request.referenceImagePaths = paths(1);
    EXPECT_FALSE(request.validated()->fastDecode);
    request.referenceImagePaths.clear();
    // An empty reference list does not switch fast decoding on by itself.
    request.fastDecode = false;
    EXPECT_FALSE(request.validated()->fastDecode);
}

TEST(QwenRequestValidation, AbsentSeedBecomesRandomBelowTwoToTheSixtyThree)
{
    QwenImageGenerationRequest request = validRequest();
    request.seed.reset();
    bool sawDifferentSeeds = false;
    // Overwritten on every pass, so despite its name it holds the previous seed and each draw is
    // compared with the one before.
    std::optional<std::uint64_t> first;
    // One draw from the full 64-bit range would stay below the limit half the time, so many rounds
    // are needed to expose a generator that is too wide.
    for (int i = 0; i < 64; ++i) {
        const auto result = request.validated();
        ASSERT_TRUE(result.hasValue());
        // Staying below this limit lets a drawn seed fit in a signed 64-bit integer.
        EXPECT_LT(result->seed, std::uint64_t{1} << 63);
        if (first && *first != result->seed)
            sawDifferentSeeds = true;
        first = result->seed;
    }
    EXPECT_TRUE(sawDifferentSeeds);

    // The limit applies to drawn seeds only; one given by the user passes through unchanged, up to
    // the largest 64-bit value.
    request.seed = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(request.validated()->seed, std::numeric_limits<std::uint64_t>::max());
}

TEST(QwenRequestValidation, RefusalsStateTheQwenLimits)
{
    EXPECT_EQ(QwenRequestFailure{RequestValidationError::invalidDimensions}.message(),
              QStringLiteral("Width and height must be multiples of 32 between 256 and 2816 pixels."));
    EXPECT_EQ(QwenRequestFailure{RequestValidationError::invalidSteps}.message(),
              QStringLiteral("Steps must be between 1 and 100."));
    // An empty prompt has no Qwen-specific wording, so its text must equal the shared message for
    // that error.
    EXPECT_EQ(QwenRequestFailure{RequestValidationError::emptyPrompt}.message(),
              message(RequestValidationError::emptyPrompt));
    // The error adds the "Generation failed: " prefix itself, which is why loraRefusal is built
    // without it.
    EXPECT_EQ(
        QwenRequestFailure{loraRefusal}.message(),
        QStringLiteral("Generation failed: Turbo manages its own adapter. Remove custom LoRA tags from the "
                       "prompt."));
    EXPECT_EQ(QwenRequestFailure{PromptAgeGuardError::underageDescribed}.message(),
              message(PromptAgeGuardError::underageDescribed));
}

TEST(QwenGenerationState, BusyExactlyWhileARenderRuns)
{
    using K = QwenGenerationState::Kind;
    // A render is busy from preparation until saving has ended. Idle and the three ways of ending,
    // completed, failed and cancelled, are not.
    const std::pair<QwenGenerationState, bool> cases[] = {
        {QwenGenerationState::generating(3, 8), true},
        {QwenGenerationState::of(K::preparing), true},
        {QwenGenerationState::of(K::encodingPrompt), true},
        {QwenGenerationState::of(K::decoding), true},
        {QwenGenerationState::of(K::saving), true},
        {QwenGenerationState::failed(QStringLiteral("x")), false},
        {QwenGenerationState::of(K::idle), false},
        {QwenGenerationState::of(K::completed), false},
        {QwenGenerationState::of(K::cancelled), false},
    };
    for (const auto &[state, busy] : cases)
        EXPECT_EQ(state.isBusy(), busy) << static_cast<int>(state.kind);
    // Equality takes in the step and the failure text as well as the kind, so 3 of 8 and 4 of 8
    // count as different states.
    EXPECT_NE(QwenGenerationState::generating(3, 8), QwenGenerationState::generating(4, 8));
    EXPECT_NE(QwenGenerationState::failed(QStringLiteral("a")),
              QwenGenerationState::failed(QStringLiteral("b")));
}

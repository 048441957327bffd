// What the video workspace decides to show, as tables: run-bar hints and helping actions,
// status texts, formats, the artboard's geometry and the model menu.

#include "screens/video/VideoViewLogic.h"

#include "design/Format.h"
#include "video/VideoCatalogue.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace vm;
using namespace vm::videoview;

namespace {

// Pins the user's locale for one test.
struct LocaleScope {
    // A default-constructed QLocale is a copy of the current default, and members are initialised
    // before the constructor's body runs, so this holds the locale that was in force before the
    // test changed it.
    QLocale saved;
    explicit LocaleScope(QLocale locale) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(saved); }
};
const QLocale english(QLocale::English, QLocale::UnitedStates);
const QLocale german(QLocale::German, QLocale::Germany);

// A fixed point in time, counted in seconds from the clock's epoch and cut to whole milliseconds:
// at(12.25) is 12,250 ms. Negative seconds are valid and lie before the epoch, which the
// elapsed-time rows use to start a render long before "now".
Timestamp at(double seconds)
{
    return Timestamp(std::chrono::milliseconds(std::int64_t(seconds * 1000)));
}

// Sets just the fields the menu tests read; the rest keep VideoModel's defaults. A test that
// depends on the runtime, precision or capabilities must set them on the result.
VideoModel model(QString id, QString name, double downloadGB, int minimumMemoryGB)
{
    VideoModel entry;
    entry.id = std::move(id);
    entry.name = std::move(name);
    entry.downloadGB = downloadGB;
    entry.minimumMemoryGB = minimumMemoryGB;
    return entry;
}

} // namespace

TEST(VideoRunBarLogic, EveryReadinessHasItsHintSymbolAndHelpingAction)
{
    using Action = SecondaryAction;
    const QString info = "info.circle";
    struct Case {
        VideoReadiness readiness;
        QString hint;
        QString symbol;
        // nullopt means that no helping button is expected at all.
        std::optional<SecondaryButton> button;
    };
    // The hint function answers for every readiness, so ready and busy have rows too, with the
    // fallback text; the run bar itself hides the hint in those two situations. Both unavailable
    // models lead to the same hint and button: why the weights can't be used is left to the status
    // line.
    const std::vector<Case> cases = {
        {VideoReadiness::modelUnavailable(VideoModelAvailability::notInstalled()),
         "Download this model to continue", info,
         SecondaryButton{Action::openModels, "Open Models", "arrow.down.circle"}},
        {VideoReadiness::modelUnavailable(VideoModelAvailability::volumeOffline()),
         "Download this model to continue", info,
         SecondaryButton{Action::openModels, "Open Models", "arrow.down.circle"}},
        {VideoReadiness::engineRequired("Lance MLX"), "Install the video engine to continue", info,
         SecondaryButton{Action::installEngine, "Install Diffusers · CPU", "wrench.and.screwdriver"}},
        {VideoReadiness::promptRequired(), "Add creative direction to continue", "text.cursor", std::nullopt},
        {VideoReadiness::experimentalAcknowledgementRequired(), "Accept the experimental profile", info,
         std::nullopt},
        {VideoReadiness::imageRequired(), "Choose a starting image", info,
         SecondaryButton{Action::chooseImage, "Choose Image…", "photo.badge.plus"}},
        {VideoReadiness::videoRequired(), "Choose a source video", info,
         SecondaryButton{Action::chooseVideo, "Choose Video…", "film.stack"}},
        {VideoReadiness::underagePrompt(), "Change the prompt — minors are blocked", info, std::nullopt},
        // Kept as designed: the status line above gives the real reason.
        {VideoReadiness::unsupported("This profile needs at least 32 GB memory"), "Preparing video workspace",
         info, std::nullopt},
        {VideoReadiness::imageGenerationBusy(), "Preparing video workspace", info,
         SecondaryButton{Action::openStudio, "Open Studio", "photo"}},
        {VideoReadiness::busy(), "Preparing video workspace", info, std::nullopt},
        {VideoReadiness::ready(), "Preparing video workspace", info, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.readiness.message().toStdString());
        // The engine's name comes from the selected model's runtime, not from the readiness.
        EXPECT_EQ(runBarHint(c.readiness), (RunBarHint{c.hint, c.symbol}));
        // The same runtime goes in for each row, yet it shows up in the engine row alone: there
        // the readiness says "Lance MLX" and the button still reads "Install Diffusers · CPU".
        EXPECT_EQ(secondaryButton(c.readiness, VideoRuntime::diffusersMPS), c.button);
    }
}

TEST(VideoModelStatusLogic, FitAvailabilityAndVerificationTexts)
{
    EXPECT_EQ(fitText(VideoCompatibility::recommended), (FitText{"Recommended", ColorRole::inkSecondary}));
    EXPECT_EQ(fitText(VideoCompatibility::experimental),
              (FitText{"Experimental · Try anyway", ColorRole::amber}));
    EXPECT_EQ(fitText(VideoCompatibility::unsupported),
              (FitText{"Unsupported on this computer", ColorRole::red}));

    // Downloading appears with and without a fraction because the text must be the same for both:
    // this label carries no percentage.
    const std::vector<std::pair<VideoModelAvailability, QString>> availabilities = {
        {VideoModelAvailability::downloading(), "Downloading"},
        {VideoModelAvailability::downloading(0.4), "Downloading"},
        {VideoModelAvailability::notInstalled(), "Not installed"},
        {VideoModelAvailability::installed(), "Installed"},
        {VideoModelAvailability::partialDownload(), "Partial · resumable"},
        {VideoModelAvailability::volumeOffline(), "Model volume offline"},
        {VideoModelAvailability::corrupt(), "Needs repair"},
        {VideoModelAvailability::gatedAuthorizationRequired(), "Authorization required"},
    };
    for (const auto &[availability, text] : availabilities)
        EXPECT_EQ(availabilityText(availability), text);

    // The record's contents are arbitrary. Verified and stale both carry it and neither text
    // quotes it, just as the failure's "boom" stays out of "Verification failed".
    const VideoVerificationRecord record{"abc", "1.0", "768x512-121", Timestamp{}};
    const std::vector<std::pair<VideoVerificationState, QString>> verifications = {
        {VideoVerificationState::renderVerified(record), "Render verified"},
        {VideoVerificationState::stale(record), "Verification stale"},
        {VideoVerificationState::failed("boom"), "Verification failed"},
        {VideoVerificationState::untested(), "Untested"},
        {VideoVerificationState::engineVerified(), "Engine verified"},
    };
    for (const auto &[verification, text] : verifications)
        EXPECT_EQ(verificationText(verification), text);
}

TEST(VideoStatusLogic, EachStateShowsItsTextSymbolProgressAndElapsedTime)
{
    LocaleScope locale(english);
    // Despite its name this is a readiness, not a work state. The generating, failed and ready
    // rows pass it to prove that the work state wins: if the readiness leaked through, they would
    // ask for a prompt.
    const auto idle = VideoReadiness::promptRequired();
    struct Case {
        VideoWorkState state;
        VideoReadiness readiness;
        std::optional<Timestamp> startedAt;
        VideoStatusContent expected;
    };
    using Kind = VideoStatusContent::Kind;
    // Elapsed times are measured against the fixed "now" of 247 s used below. A start at 0 gives
    // 247 = 4 × 60 + 7, so 04:07; a start at 247 − 3723 gives 3723 = 3600 + 2 × 60 + 3, so
    // 1:02:03. In the idle rows the readiness alone chooses text, symbol and colour.
    const std::vector<Case> cases = {
        {VideoWorkState::generating("Denoising", 0.42),
         idle,
         at(0),
         {Kind::progress, "Denoising", "film", ColorRole::inkSecondary, 1, "42%", 0.42,
          QString("ELAPSED 04:07")}},
        // At 0 the bar is indeterminate, while the percentage still reads 0.
        {VideoWorkState::generating("Preparing", 0),
         idle,
         std::nullopt,
         {Kind::progress, "Preparing", "film", ColorRole::inkSecondary, 1, "0%", std::nullopt, std::nullopt}},
        {VideoWorkState::generating("Decoding", 1.0),
         idle,
         at(247 - 3723),
         {Kind::progress, "Decoding", "film", ColorRole::inkSecondary, 1, "100%", 1.0,
          QString("ELAPSED 1:02:03")}},
        {VideoWorkState::failed("The engine stopped."),
         idle,
         std::nullopt,
         {Kind::message,
          "The engine stopped.",
          "exclamationmark.triangle.fill",
          ColorRole::red,
          3,
          {},
          {},
          {}}},
        {VideoWorkState::ready(),
         idle,
         std::nullopt,
         {Kind::message, "Video ready", "checkmark.circle.fill", ColorRole::green, 1, {}, {}, {}}},
        {VideoWorkState::idle(),
         VideoReadiness::ready(),
         std::nullopt,
         {Kind::message, "Ready to generate", "checkmark.circle.fill", ColorRole::green, 1, {}, {}, {}}},
        {VideoWorkState::idle(),
         VideoReadiness::modelUnavailable(VideoModelAvailability::volumeOffline()),
         std::nullopt,
         {Kind::message,
          "Reconnect the model-library drive",
          "info.circle.fill",
          ColorRole::inkSecondary,
          1,
          {},
          {},
          {}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.text.toStdString());
        // The current time is an argument, so the elapsed texts don't depend on when the test
        // runs.
        EXPECT_EQ(videoStatus(c.state, c.readiness, c.startedAt, at(247)), c.expected);
    }
}

TEST(VideoStatusLogic, ElapsedTimeFormsAndTheNextTick)
{
    // A start in the future counts as zero, and a started second is dropped, not rounded: 59.9
    // stays 00:59. Hours appear from 3600 on, unpadded, and never roll over into days: 108,005 s
    // is 30:00:05.
    const std::vector<std::pair<double, QString>> cases = {
        {-5, "00:00"},   {0, "00:00"},      {59.9, "00:59"},   {247, "04:07"},
        {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {36000 * 3 + 5, "30:00:05"}};
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(Format::formatElapsed(seconds), text) << seconds;
    // 2.25 s have passed, so the third second completes in 750 ms.
    EXPECT_EQ(millisecondsToNextSecond(at(10), at(12.25)), 750);
    // Exactly on a whole second the wait is a full second, not 0; a timer armed with 0 would fire
    // again at once without the text having changed.
    EXPECT_EQ(millisecondsToNextSecond(at(10), at(12)), 1000);
    // Before the start the count runs to the start itself, half a second ahead.
    EXPECT_EQ(millisecondsToNextSecond(at(10), at(9.5)), 500);
}

TEST(VideoFormLogic, DurationsSizesAndCountsFollowTheirFormats)
{
    // German writes a decimal comma, so a format that followed the locale would give "5,0" and
    // fail here. 121 frames at 24 per second are 5.04 s, shown as 5.0.
    LocaleScope locale(german);
    // printf formats: never the locale's comma.
    EXPECT_EQ(durationText(121, 24), "5.0 sec");
    // A rate of 0 is treated as 1, which the next line confirms with the same text; there is no
    // division by zero.
    EXPECT_EQ(durationText(97, 0), "97.0 sec");
    EXPECT_EQ(durationText(97, 1), "97.0 sec");
    EXPECT_EQ(lengthText(121, 24), "5.0s");
    EXPECT_EQ(lengthText(121, 0), "121.0s");
    EXPECT_EQ(compactSizeText(1280, 704), "1280×704");
    EXPECT_EQ(sizeText(1280, 704), "1280 × 704");

    // Nested inside the German scope: it saved German, and as locals are destroyed in reverse
    // order, German comes back first and then the locale from before the test.
    LocaleScope englishLocale(english);
    EXPECT_EQ(promptCountText(QString()), "0");
    // Blanks count as typed; nothing is trimmed.
    EXPECT_EQ(promptCountText("   "), "3");
    // An accented letter written as a letter and a combining accent, and an emoji with a
    // skin tone: two characters as a person counts them.
    EXPECT_EQ(promptCountText(QString::fromUtf8("e\u0301\U0001F44D\U0001F3FD")), "2");
    // The thousands separator comes from the locale, unlike the durations above, which is why
    // English had to be set first.
    EXPECT_EQ(promptCountText(QString(1234, QLatin1Char('a'))), "1,234");
}

TEST(VideoFormLogic, AcknowledgementKeyEnhancementAndModes)
{
    // Each argument ends up in the key in the order given, so changing one setting yields another
    // key and an acknowledgement stored under the old one no longer matches.
    EXPECT_EQ(acknowledgementKey("org/model", VideoCapability::imageToVideo, 768, 512, 121, 24, 30),
              "org/model|imageToVideo|768x512|121|24|30");

    VideoModel ltx = model("org/ltx-2-distilled", "LTX", 10, 16);
    ltx.runtime = VideoRuntime::ltxMLX;
    EXPECT_TRUE(offersPromptEnhancement(ltx));
    // Same runtime, different id: the runtime alone doesn't decide whether enhancement is offered.
    ltx.id = "org/ltx-2.5-distilled";
    EXPECT_FALSE(offersPromptEnhancement(ltx));
    VideoModel wan = model("org/wan", "Wan", 10, 16);
    wan.runtime = VideoRuntime::mlxGen;
    EXPECT_FALSE(offersPromptEnhancement(wan));
    wan.precision = "Q4";
    EXPECT_EQ(runtimeText(wan), "MLX-Gen · Q4");

    // Listed with video first on purpose: the segments come in a fixed order, not the model's own,
    // and image to video is left out because the model lacks it.
    wan.capabilities = {VideoCapability::videoToVideo, VideoCapability::textToVideo};
    EXPECT_EQ(modeSegments(wan), (std::vector{VideoCapability::textToVideo, VideoCapability::videoToVideo}));

    for (int i = 0; i < 50; ++i) {
        // toLongLong returns 0 for text that is no number, and 0 is a valid seed, so without this
        // flag a broken text would pass the range checks.
        bool number = false;
        const qint64 seed = randomSeedText().toLongLong(&number);
        ASSERT_TRUE(number);
        EXPECT_GE(seed, 0);
        // The largest signed 32-bit integer, 2^31 − 1; the value is random, so several draws are
        // checked against the range.
        EXPECT_LE(seed, 2147483647);
    }
}

TEST(VideoCanvasLogic, TheArtboardKeepsTheAspectWithinItsLimits)
{
    struct Case {
        QSizeF offered;
        int width, height;
        QSizeF expected;
    };
    // In the first row 860 / 1.78 is about 484, under the 650 available, so the width decides. In
    // the second, 300 × 1.78 is about 533, under 860, so the height does. The last row comes out
    // 130 wide: 160 is no lower bound on the finished width once the aspect is narrow.
    const std::vector<Case> cases = {
        {{1000, 800}, 1280, 720, {860, 860 / (1280.0 / 720)}}, // width-limited
        {{1000, 450}, 1280, 720, {300 * 1280.0 / 720, 300}},   // height-limited
        {{200, 200}, 512, 512, {160, 160}},                    // small pane: at least 160
        {{1000, 800}, 512, 0, {860, 860 / 512.0}},             // height 0 counts as 1...
        {{1000, 800}, 100, 1000, {0.2 * 650, 650}},            // ...and the aspect is at least 0.2
    };
    for (const Case &c : cases) {
        const QSizeF expected = c.expected;
        const QSizeF size = artboardSize(c.offered, c.width, c.height);
        // The expected sizes are computed here with operations that may round differently, hence a
        // tolerance instead of equality.
        EXPECT_NEAR(size.width(), expected.width(), 1e-9) << c.width << "x" << c.height;
        EXPECT_NEAR(size.height(), expected.height(), 1e-9) << c.width << "x" << c.height;
    }
}

TEST(VideoModelMenuLogic, ListsCompatibleModelsInCatalogueOrderWithTheirMarks)
{
    LocaleScope locale(english);
    // The numbers are the download size and the least memory needed, both in GB. Four needs 15 and
    // One needs 16, so a single missing byte at the 16 GiB mark separates them.
    const std::vector<VideoModel> catalogue = {
        model("a/one", "One", 19, 16),     model("a/two", "Two", 7.96, 8),  model("a/three", "Three", 40, 64),
        model("a/four", "Four", 2.04, 15), model("a/five", "Five", 30, 32),
    };
    // 17,179,869,183 bytes is one byte short of 16 GiB: 15 whole GiB, written 15.9 as everywhere
    // this computer's memory is written (never rounded up to the 16 a model needs).
    const std::int64_t justUnder16 = (std::int64_t(16) << 30) - 1;

    // With 15 whole GiB, Two (8) and Four (15) fit, while One (16), Three (64) and Five (32)
    // don't: three in the footer.
    const ModelMenuContent none = modelMenu(catalogue, catalogue[0], justUnder16, {});
    EXPECT_EQ(none.label, "One");
    // The label is marked because the selected model isn't installed; being too large for this
    // computer doesn't stop it from being named.
    EXPECT_TRUE(none.labelMarked);
    EXPECT_TRUE(none.installed.empty());
    EXPECT_EQ(none.available, (std::vector<ModelMenuRow>{{"a/two", "Two · 8.0 GB", false, true},
                                                         {"a/four", "Four · 2.0 GB", false, true}}));
    EXPECT_EQ(none.footer, QString("3 more need more than 15.9 GB"));

    const ModelMenuContent some =
        modelMenu(catalogue, catalogue[3], std::int64_t(16) << 30, {"a/four", "a/one"});
    EXPECT_FALSE(some.labelMarked);
    // The installed ids went in as Four, One and come out in catalogue order. The first flag of a
    // row is the selection, the second marks a model not yet installed; installed rows drop the
    // download size.
    EXPECT_EQ(some.installed,
              (std::vector<ModelMenuRow>{{"a/one", "One", false, false}, {"a/four", "Four", true, false}}));
    EXPECT_EQ(some.available, (std::vector<ModelMenuRow>{{"a/two", "Two · 8.0 GB", false, true}}));
    // At exactly 16 GiB One fits, which leaves Three and Five.
    EXPECT_EQ(some.footer, QString("2 more need more than 16 GB"));

    // Enough memory for all: no footer. A selected model listed nowhere still names the label.
    const VideoModel elsewhere = model("b/history", "From history", 5, 128);
    // 64 GiB just meets Three's need. The selected model's own 128 isn't counted in the footer, as
    // it is not in the catalogue.
    const ModelMenuContent all = modelMenu(catalogue, elsewhere, std::int64_t(64) << 30,
                                           {"a/one", "a/two", "a/three", "a/four", "a/five"});
    EXPECT_EQ(all.label, "From history");
    EXPECT_TRUE(all.labelMarked);
    EXPECT_EQ(all.installed.size(), 5u);
    EXPECT_TRUE(all.available.empty());
    EXPECT_FALSE(all.footer);

    LocaleScope germanLocale(german);
    // The locale is read on each call, so the same catalogue now gets a decimal comma.
    EXPECT_EQ(modelMenu(catalogue, catalogue[0], justUnder16, {}).available.front().text, "Two · 8,0 GB");
}

TEST(VideoModelMenuLogic, TheRealCatalogueIsListedWhole)
{
    const auto &catalogue = videoModelCatalogue();
    // Memory far beyond the needs of the models listed and nothing installed, so each entry must
    // land among the available ones.
    const ModelMenuContent content = modelMenu(catalogue, catalogue.front(), std::int64_t(1024) << 30, {});
    // Must stop the test on failure: the loop below indexes the rows by the catalogue's length.
    ASSERT_EQ(content.available.size(), catalogue.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i)
        EXPECT_EQ(content.available[i].id, catalogue[i].id);
}

TEST(VideoAttachmentLogic, DetailsOfImagesAndVideos)
{
    LocaleScope locale(english);
    // Sizes use decimal megabytes: 12,300,000 / 1,000,000 = 12.3, where binary units would give
    // 11.7.
    const QString size = fileSizeText(12'300'000);
    EXPECT_EQ(size, "12.3 MB");
    EXPECT_EQ(fileSizeText(std::nullopt), "Local file");
    EXPECT_EQ(imageDetails(QSize(1280, 720), size), "1280 × 720 · 12.3 MB");
    // Unknown dimensions drop out together with their separator; for a video, the word "Video"
    // takes their place instead.
    EXPECT_EQ(imageDetails(std::nullopt, "Local file"), "Local file");
    EXPECT_EQ(videoDetails(QSize(720, 1280), 5, size), "720 × 1280 · 5.0 sec · 12.3 MB");
    EXPECT_EQ(videoDetails(std::nullopt, 0, size), "Video · 0.0 sec · 12.3 MB");
    LocaleScope germanLocale(german);
    // 2.26 is rounded to one decimal and follows the locale here, unlike the form's duration text,
    // which keeps the point.
    EXPECT_EQ(videoDetails(std::nullopt, 2.26, "Local file"), "Video · 2,3 sec · Local file");
}

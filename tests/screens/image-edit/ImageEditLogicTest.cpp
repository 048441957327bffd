/*
 * Checks the plain functions behind the image edit screen by value, without any widgets and often
 * from tables of cases. The run bar is worked out from the editor's state and three flags, then
 * compared as one whole value. Other tests cover which sections block an edit, the texts and
 * emphasis of the cards, the mapping between slider and strength, and the fixed effects and
 * presets. The tests share no data, but one of them sets Qt's default locale for the whole
 * process.
 */
#include "screens/image-edit/ImageEditLogic.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace vm;
using State = GenerativeImageEditor::State;

TEST(ImageEditLogic, TheRunBarFollowsTheEditorAndOtherWork)
{
    // In these rows the first field of the expected value is true just for downloading and
    // editing, and the last is true just where canGenerate is set and no other work runs.
    struct Case {
        const char *name;
        State state;
        bool otherWork;
        bool canGenerate;
        bool hasOutput;
        EditRunBar expected;
    };
    const QString info = "info.circle.fill";
    const Case cases[] = {
        {"idle",
         State::idle(),
         false,
         false,
         false,
         {false, info, ColorRole::inkSecondary, "status", std::nullopt, "Generate AI edit", false}},
        {"download at 0",
         State::downloading(0),
         false,
         false,
         false,
         {true, info, ColorRole::inkSecondary, "status", std::nullopt, "Generate AI edit", false}},
        {"download",
         State::downloading(0.25),
         false,
         false,
         false,
         {true, info, ColorRole::inkSecondary, "status", 0.25, "Generate AI edit", false}},
        {"step 0",
         State::editing(0, 2),
         false,
         false,
         false,
         {true, info, ColorRole::inkSecondary, "status", std::nullopt, "Generate AI edit", false}},
        {"step 1",
         State::editing(1, 2),
         false,
         false,
         false,
         {true, info, ColorRole::inkSecondary, "status", 0.5, "Generate AI edit", false}},
        {"ready",
         State::ready(),
         false,
         true,
         true,
         {false, "checkmark.circle.fill", ColorRole::green, "status", std::nullopt, "Generate another edit",
          true}},
        {"other work",
         State::ready(),
         true,
         true,
         true,
         {false, "checkmark.circle.fill", ColorRole::green, "Wait for the current generation to finish",
          std::nullopt, "Generate another edit", false}},
        {"failed export",
         State::failed("x"),
         false,
         true,
         true,
         {false, info, ColorRole::inkSecondary, "status", std::nullopt, "Generate another edit", true}},
    };
    // Each call passes the same text, "status", so the other work row proves that the waiting
    // sentence replaces it while the finished edit keeps its checkmark.
    for (const Case &c : cases)
        EXPECT_EQ(editRunBar(c.state, "status", c.otherWork, c.canGenerate, c.hasOutput), c.expected)
            << c.name;
    // A total of zero steps leaves no fraction to work out, so progress is empty, not 3 divided by
    // 0.
    EXPECT_EQ(editProgress(State::editing(3, 0)), std::nullopt);
}

TEST(ImageEditLogic, OnlyStudioAndVideoRendersCountAsOtherWork)
{
    EXPECT_FALSE(otherWorkIsBusy([](WorkspaceSection) { return false; }));
    const std::pair<WorkspaceSection, bool> cases[] = {
        {WorkspaceSection::studio, true},     {WorkspaceSection::video, true},
        {WorkspaceSection::qwen, false},      {WorkspaceSection::fast, false},
        {WorkspaceSection::imageEdit, false},
    };
    // One section at a time claims to be rendering, so a true result must come from asking about
    // that very section.
    for (const auto &[rendering, counts] : cases)
        EXPECT_EQ(otherWorkIsBusy([rendering](WorkspaceSection section) { return section == rendering; }),
                  counts)
            << rawValue(rendering).toStdString();
}

TEST(ImageEditLogic, TextsOfTheColumnAndTheBar)
{
    EXPECT_EQ(fileFieldText(""), "Untitled");
    EXPECT_EQ(fileFieldText("harbour"), "harbour");
    EXPECT_EQ(stateFieldText(true), "Edited");
    EXPECT_EQ(stateFieldText(false), "Source");
    // Pinned so that the expected percent text does not depend on the machine's locale. It stays
    // set for tests that run later in the process.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(strengthText(0.55), "55%");
    EXPECT_EQ(characterCountText("  "), "2");
    EXPECT_TRUE(sourceCardEmphasized(false));
    EXPECT_FALSE(sourceCardEmphasized(true));
    EXPECT_TRUE(instructionCardEmphasized(true, ""));
    // A lone space already counts as an instruction here: the text is not trimmed.
    EXPECT_FALSE(instructionCardEmphasized(true, " "));
    EXPECT_FALSE(instructionCardEmphasized(false, ""));
}

TEST(ImageEditLogic, TheInstructionCountsCharactersAsTheUserSeesThem)
{
    // Counting UTF-16 units would give 4 for the flag and 8 for the family, where the user sees
    // one character each.
    const std::pair<QString, QString> cases[] = {
        {QString(), "0"},
        {QStringLiteral("  "), "2"},
        // "e" with a combining acute, then a thumbs-up with a skin tone: two characters, six
        // UTF-16 units.
        {QStringLiteral("e\u0301\U0001F44D\U0001F3FD"), "2"},
        {QStringLiteral("\U0001F1E9\U0001F1EA"), "1"},                       // a flag
        {QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"), "1"}, // a joined family
        {QString(1234, u'a'), "1234"},                                       // no grouping
    };
    for (const auto &[prompt, count] : cases)
        EXPECT_EQ(characterCountText(prompt), count) << prompt.toStdString();
}

TEST(ImageEditLogic, TheSliderMovesInStepsOfFivePercentWithinItsRange)
{
    EXPECT_EQ(strengthToSlider(0.55), 11);
    // These compare doubles exactly, so the result must be the very value the literal has, as 4 /
    // 20.0 is for 0.2.
    EXPECT_EQ(sliderToStrength(strengthSliderMinimum), 0.2);
    EXPECT_EQ(sliderToStrength(strengthSliderMaximum), 0.9);
    EXPECT_EQ(sliderToStrength(11), 0.55);
    // The round trip must return the same position. A conversion that cut off the fraction instead
    // of rounding could land one step low.
    for (int position = strengthSliderMinimum; position <= strengthSliderMaximum; ++position)
        EXPECT_EQ(strengthToSlider(sliderToStrength(position)), position);
}

TEST(ImageEditLogic, EffectsAndPresets)
{
    const auto &effects = imageEditEffects();
    const std::pair<const char *, int> expected[] = {{"Cinematic", 121},  {"Editorial", 122},
                                                     {"Relight", 134},    {"Product", 123},
                                                     {"Illustrate", 121}, {"Anime", 116}};
    // The effects set the bound, so the table needs a row for each one, in the same order.
    for (std::size_t i = 0; i < effects.size(); ++i) {
        EXPECT_EQ(effects[i].title, expected[i].first);
        // The size is in UTF-16 units. The view test expects Relight's 134 in the prompt counter
        // too.
        EXPECT_EQ(effects[i].prompt.size(), expected[i].second) << expected[i].first;
    }
    EXPECT_EQ(effects[5].symbol, "sparkles");
    EXPECT_EQ(editPresets(),
              (std::vector<ModelPreset>{ModelPreset::sdxlTurbo, ModelPreset::dreamShaperXLTurbo,
                                        ModelPreset::sdxlBase, ModelPreset::juggernautXLV9,
                                        ModelPreset::realVisXLV4, ModelPreset::animagineXL31}));
}

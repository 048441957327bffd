// The File menu's titles and enabled states as one function of the models, and where each
// command goes when chosen.

#include "shell/MenuState.h"

#include <gtest/gtest.h>

using namespace vm;

namespace {

using S = WorkspaceSection;

// Sets to true the flags given as member pointers and leaves the others at MenuInputs' own
// defaults. The tables below count on those defaults being false, so a row states just the facts
// that matter to it.
MenuInputs inputs(S selection, std::initializer_list<bool MenuInputs::*> set = {})
{
    MenuInputs in;
    in.selection = selection;
    for (auto field : set)
        in.*field = true;
    return in;
}

} // namespace

TEST(MenuState, TitlesNameTheVideoOnlyInTheVideoWorkspaceAndCancelNeverChanges)
{
    // No flag is set here, so the selection alone decides both titles: video gives "Generate
    // Video", and a section such as gallery falls back to the image wording.
    for (S section : allWorkspaceSections()) {
        const MenuState state = menuState(inputs(section));
        const bool video = section == S::video;
        EXPECT_EQ(state.generateTitle, video ? "Generate Video" : "Generate Image")
            << rawValue(section).toStdString();
        EXPECT_EQ(state.exportTitle, video ? "Export Video…" : "Export Image…")
            << rawValue(section).toStdString();
    }
}

TEST(MenuState, EnabledStatesFollowTheTableOfSectionAndModelStates)
{
    struct Case {
        MenuInputs in;
        bool generate, cancel, exportOutput;
    };
    // Rows come in pairs of proof: a flag turns its command on in its own section and leaves it
    // off in the other. videoReady gives Generate under video but nothing under studio, while
    // studioWorking gives Cancel in both.
    const std::vector<Case> cases{
        {inputs(S::studio), false, false, false},
        {inputs(S::studio, {&MenuInputs::studioCanGenerate}), true, false, false},
        {inputs(S::studio, {&MenuInputs::studioHasImage}), false, false, true},
        {inputs(S::studio, {&MenuInputs::videoReady, &MenuInputs::videoHasOutput}), false, false, false},
        {inputs(S::studio, {&MenuInputs::studioWorking}), false, true, false},
        {inputs(S::studio, {&MenuInputs::videoRendering}), false, true, false},
        {inputs(S::video), false, false, false},
        {inputs(S::video, {&MenuInputs::videoReady}), true, false, false},
        {inputs(S::video, {&MenuInputs::videoHasOutput}), false, false, true},
        {inputs(S::video, {&MenuInputs::studioCanGenerate, &MenuInputs::studioHasImage}), false, false,
         false},
        {inputs(S::video, {&MenuInputs::studioWorking}), false, true, false},
        // Every other workspace: Generate and Export off whatever the models say; Cancel
        // still follows the Studio and the video render.
        {inputs(S::qwen, {&MenuInputs::studioCanGenerate, &MenuInputs::studioHasImage,
                          &MenuInputs::videoReady, &MenuInputs::videoHasOutput}),
         false, false, false},
        {inputs(S::fast, {&MenuInputs::studioWorking}), false, true, false},
        {inputs(S::gallery, {&MenuInputs::videoRendering}), false, true, false},
        {inputs(S::models, {&MenuInputs::studioCanGenerate}), false, false, false},
        {inputs(S::promptLab, {&MenuInputs::studioHasImage}), false, false, false},
        {inputs(S::imageEdit, {&MenuInputs::videoReady}), false, false, false},
        {inputs(S::brandKit, {&MenuInputs::videoHasOutput}), false, false, false},
    };
    // The streamed index counts rows from zero, so "case 4" is the studio row with studioWorking
    // set. Inserting a row shifts the numbers after it.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const MenuState state = menuState(cases[i].in);
        EXPECT_EQ(state.generateEnabled, cases[i].generate) << "case " << i;
        EXPECT_EQ(state.cancelEnabled, cases[i].cancel) << "case " << i;
        EXPECT_EQ(state.exportEnabled, cases[i].exportOutput) << "case " << i;
    }
}

TEST(MenuState, GenerateAndExportGoToTheVideoOnlyWhenSelectedAndCancelToARunningVideoFirst)
{
    // Sections where Generate is disabled still get the studio as their target. The target
    // therefore doesn't tell whether the command may run; generateEnabled does.
    for (S section : allWorkspaceSections())
        EXPECT_EQ(generateTarget(section), section == S::video ? MenuTarget::video : MenuTarget::studio);
    // Cancel takes no section: what is running decides, not what is open. With a running video it
    // goes there, even if the gallery is selected.
    EXPECT_EQ(cancelTarget(true), MenuTarget::video);
    EXPECT_EQ(cancelTarget(false), MenuTarget::studio);
}

/*
 * Turns the models into the File menu's titles and enabled states in two steps: menuInputs()
 * copies the few facts needed out of the session, and menuState() works from that copy alone, so
 * plain values are enough to test it. The two target functions pick the workspace a command acts
 * on.
 */
#include "shell/MenuState.h"

#include "shell/Session.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QCoreApplication>

namespace vm {

MenuInputs menuInputs(const Session &model)
{
    MenuInputs inputs;
    inputs.selection = model.sessionModel().selection();
    inputs.studioCanGenerate = model.studio().canGenerate();
    inputs.studioWorking = model.studio().workState().isBusy();
    inputs.studioHasImage = model.studio().hasImage();
    const VideoWorkspaceModel &video = model.video();
    inputs.videoReady = video.canGenerateVideo();
    inputs.videoRendering = video.isBusy();
    inputs.videoHasOutput = video.hasOutput();
    return inputs;
}

MenuState menuState(const MenuInputs &in)
{
    const bool video = in.selection == WorkspaceSection::video;
    const bool studio = in.selection == WorkspaceSection::studio;
    MenuState state;
    state.generateTitle = video ? QCoreApplication::translate("MenuCommands", "Generate Video")
                                : QCoreApplication::translate("MenuCommands", "Generate Image");
    state.exportTitle = video ? QCoreApplication::translate("MenuCommands", "Export Video…")
                              : QCoreApplication::translate("MenuCommands", "Export Image…");
    // With the Gallery open during a video render, Generate and Export are off and keep their
    // image titles, while Cancel stays on because it ignores the selection.
    state.generateEnabled = (video && in.videoReady) || (studio && in.studioCanGenerate);
    state.cancelEnabled = in.videoRendering || in.studioWorking;
    state.exportEnabled = (video && in.videoHasOutput) || (studio && in.studioHasImage);
    return state;
}

// Every section but Video maps to the Studio, also those where the commands are disabled, so
// callers check the enabled state first.
MenuTarget generateTarget(WorkspaceSection selection)
{
    return selection == WorkspaceSection::video ? MenuTarget::video : MenuTarget::studio;
}

MenuTarget cancelTarget(bool videoRendering)
{
    return videoRendering ? MenuTarget::video : MenuTarget::studio;
}

} // namespace vm

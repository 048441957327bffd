#pragma once

#include "core/WorkspaceSection.h"

#include <QString>

namespace vm {

class Session;

// What the File menu's commands read of the models, at one moment.
struct MenuInputs {
    WorkspaceSection selection = WorkspaceSection::studio;
    bool studioCanGenerate = false; // the Studio's run check
    bool studioWorking = false;     // downloading, loading or generating
    bool studioHasImage = false;
    bool videoReady = false;     // the video workspace's readiness is ready
    bool videoRendering = false; // a video render runs
    bool videoHasOutput = false; // a video was produced or opened

    bool operator==(const MenuInputs &) const = default;
};

// The File menu's titles and enabled states for those inputs.
struct MenuState {
    QString generateTitle;
    QString exportTitle;
    bool generateEnabled = false;
    bool cancelEnabled = false;
    bool exportEnabled = false;

    bool operator==(const MenuState &) const = default;
};

MenuInputs menuInputs(const Session &model);
MenuState menuState(const MenuInputs &inputs);

// Which operation a command runs when chosen, decided at that moment.
enum class MenuTarget { studio, video };
// Generate and Export act on the video workspace only while it is selected.
MenuTarget generateTarget(WorkspaceSection selection);
// Cancel stops a running video render first, whatever is selected.
MenuTarget cancelTarget(bool videoRendering);

} // namespace vm

#pragma once

#include "core/WorkspaceSection.h"

class QWidget;

namespace vm {

class StudioModel;

// The one place that knows every workspace's screen: a new screen for the section, made with
// the root model. A section whose screen is not built yet gets a plain panel with its title.
QWidget *makeWorkspaceScreen(WorkspaceSection section, StudioModel &root, QWidget *parent);

// The panel of a section without a screen of its own yet.
QWidget *makeWorkspacePlaceholder(WorkspaceSection section, QWidget *parent);

} // namespace vm

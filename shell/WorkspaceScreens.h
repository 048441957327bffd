#pragma once

#include "core/WorkspaceSection.h"

class QWidget;

namespace vm {

class Session;

// The one place that knows every workspace's screen: a new screen for the section, handed the
// models of the session it shows. A section whose screen is not built yet gets a plain panel with its title.
QWidget *makeWorkspaceScreen(WorkspaceSection section, Session &root, QWidget *parent);

// The panel of a section without a screen of its own yet.
QWidget *makeWorkspacePlaceholder(WorkspaceSection section, QWidget *parent);

} // namespace vm

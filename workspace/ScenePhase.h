#pragma once

namespace vm {

// Where the application's window stands, as the shell reports it: in front, behind other
// windows, or minimised or hidden (background). Renders of the worker studios stop in background.
enum class ScenePhase { active, inactive, background };

} // namespace vm

#pragma once

namespace vm::Animations {

// Whether the design's animations run (the progress sweep, fades). On by default; tests and
// the screenshot tool switch them off, so every frame shows the animations' first state.
bool enabled();
void setEnabled(bool enabled);

} // namespace vm::Animations

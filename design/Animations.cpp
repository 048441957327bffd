/*
 * Keeps one process-wide animation switch, atomic so that threads may share it.
 */
#include "design/Animations.h"

#include <atomic>

namespace vm::Animations {

namespace {
std::atomic<bool> switchedOn{true};
}

bool enabled()
{
    return switchedOn.load();
}
void setEnabled(bool enabled)
{
    switchedOn.store(enabled);
}

} // namespace vm::Animations

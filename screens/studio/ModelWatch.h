#pragma once

#include <QObject>

#include <functional>

namespace vm {

// Calls `refresh` after every change signal `model` declares (its own and its base classes'
// below QObject), for as long as `context` lives. Views that show many fields of a model
// redraw from all of them this way, whichever signal a field announces itself with.
void watchModel(QObject *model, QObject *context, std::function<void()> refresh);

} // namespace vm

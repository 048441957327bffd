#pragma once

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace vm {

// The one pool that runs blocking work (store and engine operations) off the GUI thread.
QThreadPool *backgroundPool();

// Runs work on the background pool. Continue on the GUI thread with
// runInBackground(...).then(guiObject, [](Result r) { ... }), which Qt delivers as a
// queued call to guiObject's thread and drops if guiObject is gone.
template <typename Function>
auto runInBackground(Function &&work)
{
    return QtConcurrent::run(backgroundPool(), std::forward<Function>(work));
}

} // namespace vm

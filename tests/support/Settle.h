#pragma once

#include "platform/Async.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace vm::test {

// Delivers every event already posted to this thread (queued signals, results that worker
// threads handed back), a few rounds deep for events that post more, without waiting for
// time to pass. What a fixed wait would show, this shows without depending on the load.
inline void flushPostedEvents()
{
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Waits until the shared background pool has finished all its work, then delivers what that
// work posted back.
inline void settleBackgroundWork()
{
    backgroundPool()->waitForDone();
    flushPostedEvents();
}

} // namespace vm::test

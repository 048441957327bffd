#include "platform/Async.h"

#include <limits>
#include <thread>

namespace vm {

QThreadPool *backgroundPool()
{
    // Blocking operations wait on locks, files and child processes, not on the CPU: a
    // handful of threads keeps one slow operation from starving the rest. The pool is destroyed
    // at exit, which waits for its short jobs: a job still running while the libraries' own
    // statics are torn down would crash the process as it quits.
    struct ShortWorkPool : QThreadPool {
        ShortWorkPool() { setMaxThreadCount(static_cast<int>(std::max(4u, std::thread::hardware_concurrency()))); }
    };
    static ShortWorkPool pool;
    return &pool;
}

QThreadPool *longWorkPool()
{
    // Never full: every long job starts at once on a thread of its own, and a thread left idle
    // for a minute ends.
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(std::numeric_limits<int>::max());
        created->setExpiryTimeout(60000);
        return created;
    }();
    return pool;
}

} // namespace vm

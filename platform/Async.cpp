#include "platform/Async.h"

#include <thread>

namespace vm {

QThreadPool *backgroundPool()
{
    // Blocking operations wait on locks, files and child processes, not on the CPU: a
    // handful of threads keeps one slow operation from starving the rest.
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(std::max(4u, std::thread::hardware_concurrency()));
        return created;
    }();
    return pool;
}

} // namespace vm

#pragma once

#include <QFuture>

#include <algorithm>
#include <vector>

namespace vm {

// The background work a model started and has to wait for before it goes away, so that no
// store or engine call outlives the objects it was handed. GUI thread only.
class PendingWork {
public:
    PendingWork() = default;
    PendingWork(const PendingWork &) = delete;
    PendingWork &operator=(const PendingWork &) = delete;
    ~PendingWork() { waitForAll(); }

    template <typename T> void track(const QFuture<T> &future)
    {
        std::erase_if(m_running, [](const QFuture<void> &running) { return running.isFinished(); });
        m_running.push_back(QFuture<void>(future));
    }

    void waitForAll()
    {
        for (QFuture<void> &future : m_running)
            future.waitForFinished();
        m_running.clear();
    }

private:
    std::vector<QFuture<void>> m_running;
};

} // namespace vm

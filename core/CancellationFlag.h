#pragma once

#include <memory>
#include <mutex>

namespace vm {

// A one-way, thread-safe signal from an engine's cancel to its running denoising loop.
// It cannot be cleared: every prepare and run makes a new flag, so a cancel aimed at an
// earlier run never stops a later one. Share it with std::make_shared.
class CancellationFlag {
public:
    CancellationFlag() = default;
    CancellationFlag(const CancellationFlag &) = delete;
    CancellationFlag &operator=(const CancellationFlag &) = delete;

    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex m_lock;
    bool m_storage = false;
};

using SharedCancellationFlag = std::shared_ptr<CancellationFlag>;

} // namespace vm

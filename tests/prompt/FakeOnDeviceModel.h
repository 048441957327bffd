/*
 * Plays an on-device language model for tests: respond() notes its arguments, passes the scripted
 * snapshots on in order from the calling thread, then returns success, the set failure or a
 * cancellation. Set the plain fields before respond() starts; the atomics can be read from another
 * thread while it runs.
 */
#pragma once

#include "platform/OnDeviceLanguageModel.h"

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vm::test {

// An on-device model that answers with scripted snapshots. With `holdAfterSnapshots` it waits
// after them until release() or until it is asked to stop.
class FakeOnDeviceModel final : public OnDeviceLanguageModel {
public:
    OnDeviceAvailability availabilityValue = OnDeviceAvailability::available;
    std::optional<qint64> contextSizeValue = 4096;
    QStringList snapshots;
    // Reported only after the snapshots have been passed on, so a test can have partial text
    // followed by an error.
    std::optional<QString> failure;
    bool holdAfterSnapshots = false;

    std::atomic<int> respondCalls{0};
    std::atomic<bool> stopSeen{false};
    std::atomic<bool> holding{false};
    QString lastInstructions, lastPrompt; // read only after the stream ended

    OnDeviceAvailability availability() const override { return availabilityValue; }
    std::optional<qint64> contextSize() const override { return contextSizeValue; }

    Status<OnDeviceModelError> respond(const QString &instructions, const QString &prompt,
                                       const SnapshotHandler &snapshot, std::stop_token stop) override
    {
        ++respondCalls;
        lastInstructions = instructions;
        lastPrompt = prompt;
        for (const QString &whole : snapshots)
            snapshot(whole);
        if (holdAfterSnapshots) {
            std::unique_lock lock(m_mutex);
            std::stop_callback wake(stop, [this] { m_released.notify_all(); });
            // Set with the mutex held, so a release() made after seeing it true cannot get in
            // before the wait has begun.
            holding = true;
            m_released.wait(lock, [&] { return m_release || stop.stop_requested(); });
            // A stop wins over a release when both have happened, and over `failure` too.
            if (stop.stop_requested()) {
                stopSeen = true;
                return unexpected(OnDeviceModelError{QStringLiteral("Cancelled.")});
            }
        }
        if (failure)
            return unexpected(OnDeviceModelError{*failure});
        return Ok{};
    }

    // The flag is not reset, so later holds, or one that starts after this call, pass straight
    // through.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_release = true;
        m_released.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_release = false;
};

} // namespace vm::test

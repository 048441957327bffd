#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace vm {

// The one way from a worker thread back to an object on its own thread: post() queues a call
// to the object, always, never running it inside post(). The object owns the relay through
// a RelayAnchor member, which detaches it as the object goes: a call posted after that is
// dropped, and one already queued is discarded with the object's other pending events, so work
// that outlives its object never touches it.
template <typename Target> class MainThreadRelay {
public:
    explicit MainThreadRelay(Target *target) : m_target(target) {}

    // Any thread.
    void post(std::function<void(Target &)> call)
    {
        std::lock_guard lock(m_mutex);
        if (!m_target)
            return;
        QMetaObject::invokeMethod(
            m_target, [target = m_target, call = std::move(call)] { call(*target); }, Qt::QueuedConnection);
    }

    // The target's thread.
    void detach()
    {
        std::lock_guard lock(m_mutex);
        m_target = nullptr;
    }

private:
    std::mutex m_mutex;
    Target *m_target;
};

// The target's share of its relay: hand relay() to background work; destroying the anchor (a
// member of the target) detaches the relay before the target's QObject part is gone.
template <typename Target> class RelayAnchor {
public:
    explicit RelayAnchor(Target *target) : m_relay(std::make_shared<MainThreadRelay<Target>>(target)) {}
    RelayAnchor(const RelayAnchor &) = delete;
    RelayAnchor &operator=(const RelayAnchor &) = delete;
    ~RelayAnchor() { m_relay->detach(); }

    const std::shared_ptr<MainThreadRelay<Target>> &relay() const { return m_relay; }
    void detach() { m_relay->detach(); }

private:
    std::shared_ptr<MainThreadRelay<Target>> m_relay;
};

} // namespace vm

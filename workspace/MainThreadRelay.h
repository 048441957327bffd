#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace vm {

// Carries calls from background threads to a model on the GUI thread. A call posted after the
// model has detached (its destructor does so first) is dropped, and one already queued is
// discarded with the model's other pending events, so work that outlives its model never
// touches it.
template <typename Model> class MainThreadRelay {
public:
    explicit MainThreadRelay(Model *model) : m_model(model) {}

    // Any thread.
    void post(std::function<void(Model &)> call)
    {
        std::lock_guard lock(m_mutex);
        if (!m_model)
            return;
        QMetaObject::invokeMethod(
            m_model, [model = m_model, call = std::move(call)] { call(*model); }, Qt::QueuedConnection);
    }

    // GUI thread, from the model's destructor.
    void detach()
    {
        std::lock_guard lock(m_mutex);
        m_model = nullptr;
    }

private:
    std::mutex m_mutex;
    Model *m_model;
};

} // namespace vm

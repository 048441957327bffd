#pragma once

// The observable style of the models: each piece of state is a Q_PROPERTY whose NOTIFY signal
// fires once per real change, and one coarse changed() signal follows every such signal, so
// that a view can refresh from one connection. Derived values (a run gate, a readiness, a busy
// flag) are properties too; DerivedValues announces them when they differ from what was last
// announced, whichever input changed, here or in another object.

#include <QObject>

#include <functional>
#include <type_traits>
#include <vector>

namespace vm {

// Connects the NOTIFY signal of every property of `object` (as its most derived class declares
// them) to its signal `changed()`, each signal once even when several properties share it.
// Call once, at the end of the most derived constructor.
void forwardPropertyNotifications(QObject *object);

// The derived values of one model and their last announced values. GUI thread only.
class DerivedValues {
public:
    // `read` is called now for the first value and again on every update().
    template <typename Owner, typename Read> void add(Owner *owner, Read read, void (Owner::*notify)())
    {
        using Value = std::decay_t<std::invoke_result_t<Read &>>;
        m_entries.push_back([owner, read = std::move(read), notify, last = Value(read())]() mutable {
            Value now = read();
            if (now == last)
                return;
            last = std::move(now);
            emit(owner->*notify)();
        });
    }

    // Announces each value that differs from its last announced one.
    void update()
    {
        for (auto &entry : m_entries)
            entry();
    }

private:
    std::vector<std::function<void()>> m_entries;
};

} // namespace vm

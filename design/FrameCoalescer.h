#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace vm {

// Runs an update at most once per frame, off the event that asked for it: request() as often
// as changes come (a streamed piece, a keystroke), and the update runs once, a frame after the
// first request that found none pending. flush() runs a pending update at once (a change that
// must show now, a test). Lives on the GUI thread; the update goes with this object.
class FrameCoalescer : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds frame{16};

    FrameCoalescer(std::function<void()> update, QObject *parent);

    void request();
    void flush();
    bool isPending() const { return m_timer.isActive(); }
    // How many times the update ran.
    int runs() const { return m_runs; }

private:
    void run();

    std::function<void()> m_update;
    QTimer m_timer;
    int m_runs = 0;
};

} // namespace vm

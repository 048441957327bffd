/*
 * A single-shot timer holds the pending state: request() arms it, and its timeout or flush() leads
 * to run().
 */
#include "design/FrameCoalescer.h"

#include <utility>

namespace vm {

FrameCoalescer::FrameCoalescer(std::function<void()> update, QObject *parent)
    : QObject(parent), m_update(std::move(update))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(frame);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { run(); });
}

void FrameCoalescer::request()
{
    if (!m_timer.isActive())
        m_timer.start();
}

void FrameCoalescer::flush()
{
    if (m_timer.isActive())
        run();
}

void FrameCoalescer::run()
{
    // Stopped before m_update(), so a request() made during the update arms a new frame.
    m_timer.stop();
    ++m_runs;
    m_update();
}

} // namespace vm

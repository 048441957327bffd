/*
 * Turns a window's show, hide and minimise events and the application's state changes into one
 * scene phase. Nothing is reported until start has recorded the phase the window begins with;
 * after that both sources lead to update, which emits phaseChanged only when the result differs.
 */
#include "shell/ScenePhaseTracker.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

namespace vm {

ScenePhaseTracker::ScenePhaseTracker(QWidget *window, QObject *parent) : QObject(parent), m_window(window)
{
    window->installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { update(); });
    // A window already on screen has had its Show event, so waiting for one would leave the
    // tracker unstarted.
    if (window->isVisible())
        start();
}

void ScenePhaseTracker::start()
{
    m_started = true;
    m_phase = phaseFor(m_window->isMinimized(), QGuiApplication::applicationState());
}

ScenePhase ScenePhaseTracker::phaseFor(bool windowMinimisedOrHidden, Qt::ApplicationState state)
{
    // Checked first, so a minimised window of an inactive application is background, not inactive.
    if (windowMinimisedOrHidden || state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended)
        return ScenePhase::background;
    if (state == Qt::ApplicationInactive)
        return ScenePhase::inactive;
    return ScenePhase::active;
}

bool ScenePhaseTracker::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && !m_started && event->type() == QEvent::Show) {
        start(); // the phase the window starts with is not a change
    } else if (watched == m_window) {
        switch (event->type()) {
        case QEvent::WindowStateChange:
        case QEvent::Show:
        case QEvent::Hide:
            update();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void ScenePhaseTracker::update()
{
    if (!m_window || !m_started)
        return;
    const ScenePhase phase =
        phaseFor(!m_window->isVisible() || m_window->isMinimized(), QGuiApplication::applicationState());
    if (phase == m_phase)
        return;
    m_phase = phase;
    emit phaseChanged(phase);
}

} // namespace vm

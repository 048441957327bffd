#pragma once

#include "workspace/ScenePhase.h"

#include <QObject>
#include <QPointer>

class QWidget;

namespace vm {

// The scene phase of the main window: background while it is minimised or hidden, or while
// the application is hidden or suspended; inactive while another application has the focus;
// active otherwise. Losing the focus is never background, so clicking another program does
// not stop a render. Reports changes only, from the window's first showing on, never the phase it starts
// with.
class ScenePhaseTracker : public QObject {
    Q_OBJECT
public:
    explicit ScenePhaseTracker(QWidget *window, QObject *parent = nullptr);

    ScenePhase phase() const { return m_phase; }

    // The phase for a window and application state, as reported to observers.
    static ScenePhase phaseFor(bool windowMinimisedOrHidden, Qt::ApplicationState state);

signals:
    void phaseChanged(vm::ScenePhase phase);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void start();
    void update();

    QPointer<QWidget> m_window;
    bool m_started = false; // from the window's first showing on
    ScenePhase m_phase = ScenePhase::active;
};

} // namespace vm

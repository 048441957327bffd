#pragma once

// The Fast DiT studio's left column: the prompt with its age-guard warning, the model and canvas
// menus, steps and seed, and at its foot the run bar with the first blocker that has a text and
// RUN or CANCEL. Every control edits the Fast DiT model directly; the column keeps no copy.
// The run bar owns Ctrl+Return while RUN is shown and enabled, and no one else does on this
// screen.

#include <QWidget>

class QComboBox;
class QScrollArea;
class QShortcut;

namespace vm {

class FastImageStudioModel;
class PromptBox;
class Readout;
class RunButton;
class SeedControl;
class StepsControl;
class SessionModel;
class CardLabel;

class FastImageParameterColumn : public QWidget {
    Q_OBJECT
public:
    FastImageParameterColumn(FastImageStudioModel &fast, SessionModel &session, QWidget *parent = nullptr);

    RunButton *runButton() const { return m_run; }
    QShortcut *runShortcut() const { return m_shortcut; }

private:
    QWidget *makeConditioning();
    QWidget *makeSampler();
    QWidget *makeRunBar();
    void refresh();
    void run();

    SessionModel &m_session;
    FastImageStudioModel &m_model;
    QScrollArea *m_scroll = nullptr;
    PromptBox *m_prompt = nullptr;
    CardLabel *m_ageWarning = nullptr;
    QComboBox *m_modelMenu = nullptr;
    Readout *m_description = nullptr;
    QComboBox *m_canvasMenu = nullptr;
    StepsControl *m_steps = nullptr;
    SeedControl *m_seed = nullptr;
    Readout *m_blocker = nullptr;
    RunButton *m_run = nullptr;
    QShortcut *m_shortcut = nullptr;
};

} // namespace vm

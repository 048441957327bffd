#pragma once

// The Fast DiT studio's left column: the prompt with its age-guard warning, the model and canvas
// menus, steps and seed, and at its foot the run bar with the first blocker that has a text and
// RUN or CANCEL. Every control edits the Fast DiT model directly; the column keeps no copy.
// The run bar owns Ctrl+Return while RUN is shown and enabled, and no one else does on this
// screen.

#include <QAbstractButton>
#include <QWidget>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QShortcut;

namespace vm {

class CardButton;
class FastImageStudioModel;
class Readout;
class StudioModel;
class SymbolLabel;
class TextView;

// The run bar's big button: a 34 px box across the bar, RUN with the shortcut hint filled with
// ink when a run can start (well with a border when it cannot), or CANCEL outlined.
class FastRunButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Mode { run, cancel };
    explicit FastRunButton(QWidget *parent = nullptr);
    Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    QString label() const { return m_mode == Mode::run ? QStringLiteral("RUN") : QStringLiteral("CANCEL"); }
    QSize sizeHint() const override { return {200, 34}; }
    QSize minimumSizeHint() const override { return {80, 34}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    Mode m_mode = Mode::run;
};

class FastImageParameterColumn : public QWidget {
    Q_OBJECT
public:
    explicit FastImageParameterColumn(StudioModel &root, QWidget *parent = nullptr);

    FastRunButton *runButton() const { return m_run; }
    QShortcut *runShortcut() const { return m_shortcut; }

private:
    QWidget *makeConditioning();
    QWidget *makeSampler();
    QWidget *makeRunBar();
    void refresh();
    void run();

    StudioModel &m_root;
    FastImageStudioModel &m_model;
    QScrollArea *m_scroll = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    TextView *m_placeholder = nullptr;
    SymbolLabel *m_ageWarning = nullptr;
    QComboBox *m_modelMenu = nullptr;
    Readout *m_description = nullptr;
    QComboBox *m_canvasMenu = nullptr;
    CardButton *m_stepDown = nullptr;
    CardButton *m_stepUp = nullptr;
    Readout *m_steps = nullptr;
    QLineEdit *m_seed = nullptr;
    Readout *m_blocker = nullptr;
    FastRunButton *m_run = nullptr;
    QShortcut *m_shortcut = nullptr;
};

} // namespace vm

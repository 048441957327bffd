#pragma once

#include "core/WorkState.h"
#include "design/Palette.h"

#include <QWidget>

namespace vm {

class InstrumentProgress;
class Readout;

// What the in-process image engine is doing, as a short block of instrument text:
// - downloading and loading: the progress block (a label and the percentage above a bar)
//   and, while downloading at a known positive rate, the rate below it;
// - generating: the progress block for "STEP s / t" at s ÷ max(t, 1);
// - ready: "RESIDENT" in green; failed: the message in red on at most two lines; idle: "IDLE".
// A progress of 0 or less shows an indeterminate bar, while the percentage still reads it.
class WorkStatusView : public QWidget {
    Q_OBJECT
public:
    explicit WorkStatusView(const WorkState &state = WorkState::idle(), QWidget *parent = nullptr);

    const WorkState &state() const { return m_state; }
    void setState(const WorkState &state);

    // The parts, for screens and tests; hidden while the state does not use them.
    Readout *progressLabel() const { return m_label; }
    Readout *percentView() const { return m_percent; }
    InstrumentProgress *bar() const { return m_bar; }
    Readout *rateView() const { return m_rate; }
    Readout *statusView() const { return m_status; }

private:
    void showProgress(const QString &label, double fraction);
    void showStatus(const QString &text, ColorRole role);

    WorkState m_state;
    QWidget *m_progressBlock;
    Readout *m_label;
    Readout *m_percent;
    InstrumentProgress *m_bar;
    Readout *m_rate;
    Readout *m_status;
};

} // namespace vm

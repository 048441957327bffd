#pragma once

#include "core/VideoWorkState.h"
#include "platform/Json.h"
#include "screens/video/VideoViewLogic.h"
#include "video/VideoReadiness.h"

#include <QWidget>

#include <functional>
#include <optional>

class QTimer;

namespace vm {

class InstrumentProgress;
class Readout;
class SymbolLabel;

// The state of the video workspace: a running render's stage, percentage, bar and elapsed
// time (redrawn once a second from its start), the last failure, success, or why a render
// can or cannot start. Shown by the run bar and by the canvas's progress panel.
class VideoStatus : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<Timestamp()>;

    explicit VideoStatus(QWidget *parent = nullptr);

    void setInputs(const VideoWorkState &state, const VideoReadiness &readiness,
                   std::optional<Timestamp> startedAt);
    // The clock the elapsed time is read from; the system clock by default.
    void setClock(Clock clock);

    const videoview::VideoStatusContent &content() const { return m_content; }
    SymbolLabel *stageLabel() const { return m_stage; }
    Readout *percentView() const { return m_percent; }
    InstrumentProgress *bar() const { return m_bar; }
    Readout *elapsedView() const { return m_elapsed; }
    SymbolLabel *messageLabel() const { return m_message; }

private:
    void refresh();

    VideoWorkState m_state;
    VideoReadiness m_readiness;
    std::optional<Timestamp> m_startedAt;
    Clock m_clock;
    videoview::VideoStatusContent m_content;

    QWidget *m_progress;
    SymbolLabel *m_stage;
    Readout *m_percent;
    InstrumentProgress *m_bar;
    Readout *m_elapsed;
    SymbolLabel *m_message;
    QTimer *m_tick;
};

} // namespace vm

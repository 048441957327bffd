#pragma once

#include "platform/Json.h"

#include <QAbstractButton>

#include <functional>
#include <optional>

class QTimer;

namespace vm {

class InstrumentProgress;
class Readout;
class Stencil;

// The slim bar above every workspace while a video renders: "VIDEO RENDER", the engine's
// stage, a progress bar, the percentage, the elapsed time and "OPEN VIDEO". The whole bar is
// one button; a click anywhere on it, or Return or Space while it has focus, asks to open the
// video workspace.
class RenderWatchBar : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int barHeight = 32;
    static constexpr int progressMaximumWidth = 220;

    using Clock = std::function<Timestamp()>;

    explicit RenderWatchBar(QWidget *parent = nullptr, Clock clock = {});

    void setStage(const QString &stage);
    void setProgress(double progress);
    void setStartedAt(std::optional<Timestamp> startedAt);

    // The texts as shown, for tests.
    QString stageText() const;
    QString percentText() const;
    std::optional<QString> elapsedText() const;
    InstrumentProgress *progressBar() const { return m_progress; }

    // How long after `elapsedSeconds` of the render its next whole second falls, in ms.
    static int millisecondsToNextSecond(double elapsedSeconds);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void showVideo();

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void tick();
    double elapsedSeconds() const;

    Clock m_clock;
    Stencil *m_title = nullptr;
    Readout *m_stage = nullptr;
    InstrumentProgress *m_progress = nullptr;
    Readout *m_percent = nullptr;
    Readout *m_elapsed = nullptr;
    Stencil *m_open = nullptr;
    std::optional<Timestamp> m_startedAt;
    QTimer *m_ticker = nullptr;
};

} // namespace vm

#pragma once

#include "screens/studio/QwenLogic.h"
#include "screens/studio/StudioViewport.h"

#include <QPointer>
#include <QWidget>

class QDialog;

namespace vm {

class AlertPresenter;

class BusyOverlay;
class CanvasArea;
class ConsoleHeaderButton;
class ConsoleTitle;
class DenoiseStrip;
class QwenStudioModel;
class Readout;
class StateChip;
class StatusBar;
class SessionModel;
class Telemetry;

namespace qwen {

class ParameterColumn;

// The Qwen screen's right side: the image (on a checkerboard when it carries transparency) or
// the placeholder, the caption and the phase overlay; the denoise strip; the status bar.
class Viewport : public QWidget {
    Q_OBJECT

public:
    explicit Viewport(QWidget *parent = nullptr);
    void apply(const QwenInputs &inputs);

    CanvasArea *canvas() const { return m_canvas; }
    BusyOverlay *overlay() const { return m_overlay; }
    DenoiseStrip *strip() const { return m_strip; }
    StatusBar *statusBar() const { return m_status; }

private:
    CanvasArea *m_canvas;
    BusyOverlay *m_overlay;
    DenoiseStrip *m_strip;
    StatusBar *m_status;
    studio::DecodedImage m_image;
};

} // namespace qwen

// The Qwen Image 2.1 workspace: the header (title, state chip, precision, telemetry, EXPORT),
// the column with its run bar and the viewport, and the workspace's own alert. Everything it
// shows is read from the Qwen workspace, its library, the session (which render holds the
// machine) and the machine.
class QwenStudioView : public QWidget {
    Q_OBJECT

public:
    QwenStudioView(QwenStudioModel &qwen, SessionModel &session, QWidget *parent = nullptr);
    ~QwenStudioView() override;

    // Shows these inputs until the models next change (the screenshots' states).
    void apply(const qwen::QwenInputs &inputs);
    const qwen::QwenInputs &inputs() const { return m_inputs; }

    Telemetry &telemetry() const { return *m_telemetry; }
    ConsoleTitle *title() const { return m_title; }
    StateChip *chip() const { return m_chip; }
    Readout *variant() const { return m_variant; }
    ConsoleHeaderButton *exportButton() const { return m_export; }
    qwen::ParameterColumn *column() const { return m_column; }
    qwen::Viewport *viewport() const { return m_viewport; }
    // The alert while it is open.
    QDialog *alert() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    SessionModel &m_session;
    QwenStudioModel &m_qwen;
    qwen::QwenInputs m_inputs;
    Telemetry *m_telemetry;
    ConsoleTitle *m_title;
    StateChip *m_chip;
    Readout *m_variant;
    ConsoleHeaderButton *m_export;
    qwen::ParameterColumn *m_column;
    qwen::Viewport *m_viewport;
    AlertPresenter *m_alert = nullptr;
};

} // namespace vm

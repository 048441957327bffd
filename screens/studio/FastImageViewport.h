#pragma once

// The Fast DiT studio's right side: the image (or a dashed placeholder of the chosen canvas) on
// the gridded backdrop, the busy overlay with the state text and a bar without percentage, and
// the one-line status bar.

#include <QWidget>

namespace vm {

class BusyOverlay;
class CanvasArea;
class FastImageStudioModel;
class StatusBar;
class SessionModel;

class FastImageViewport : public QWidget {
    Q_OBJECT
public:
    FastImageViewport(FastImageStudioModel &fast, SessionModel &session, QWidget *parent = nullptr);

    bool showsImage() const;
    CanvasArea *canvas() const { return m_canvas; }
    BusyOverlay *overlay() const { return m_overlay; }
    StatusBar *statusBar() const { return m_status; }

private:
    void refresh();

    SessionModel &m_session;
    FastImageStudioModel &m_model;
    CanvasArea *m_canvas;
    BusyOverlay *m_overlay;
    StatusBar *m_status;
};

} // namespace vm

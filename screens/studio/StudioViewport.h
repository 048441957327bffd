#pragma once

#include <QByteArray>
#include <QImage>
#include <QWidget>

#include <optional>

namespace vm {

class BusyOverlay;
class CanvasArea;
class DenoiseStrip;
class StatusBar;
class SessionModel;
class StudioModel;

namespace studio {

// Decodes image bytes for display once per new value: the bytes shown last are kept, so an
// unchanged model value costs one comparison. Bytes that do not decode give a null image.
class DecodedImage {
public:
    const QImage &update(const std::optional<QByteArray> &data);

private:
    std::optional<QByteArray> m_data;
    QImage m_image;
};

// The Studio's right side: the image area (image or placeholder, caption, busy overlay), the
// denoise strip and the status bar, separated by line-coloured rules.
class Viewport : public QWidget {
    Q_OBJECT

public:
    Viewport(StudioModel &studio, SessionModel &session, QWidget *parent = nullptr);

    CanvasArea *canvas() const { return m_canvas; }
    BusyOverlay *overlay() const { return m_overlay; }
    DenoiseStrip *strip() const { return m_strip; }
    StatusBar *statusBar() const { return m_status; }

private:
    void refresh();

    StudioModel &m_root;
    SessionModel &m_session;
    CanvasArea *m_canvas;
    BusyOverlay *m_overlay;
    DenoiseStrip *m_strip;
    StatusBar *m_status;
};

} // namespace studio
} // namespace vm

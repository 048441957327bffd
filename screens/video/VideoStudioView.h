#pragma once

#include "screens/video/VideoLibraryBridge.h"

#include <QWidget>

class QSplitter;

namespace vm {

class ConsoleHeaderButton;
class ConsoleTitle;
class Telemetry;
class VideoCanvas;
class VideoControls;

// The screen of the video workspace: the console header (title, the selected model, the
// telemetry strip, DESKTOP and EXPORT), a hairline, and a split of the settings column and
// the result pane. It holds no video settings: everything belongs to the video workspace model. The
// screen's own telemetry samples while the screen is shown.
class VideoStudioView : public QWidget {
    Q_OBJECT

public:
    explicit VideoStudioView(const VideoScreenModels &models, QWidget *parent = nullptr);
    ~VideoStudioView() override;

    Telemetry *telemetry() const { return m_telemetry; }
    ConsoleTitle *title() const { return m_title; }
    ConsoleHeaderButton *desktopButton() const { return m_desktop; }
    ConsoleHeaderButton *exportButton() const { return m_export; }
    QSplitter *split() const { return m_split; }
    VideoControls *controls() const { return m_controls; }
    VideoCanvas *canvas() const { return m_canvas; }

    static constexpr int controlsMinimumWidth = 340;
    static constexpr int controlsIdealWidth = 360;
    static constexpr int controlsMaximumWidth = 420;
    static constexpr int canvasMinimumWidth = 420;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    VideoScreenModels m_models;
    Telemetry *m_telemetry;
    ConsoleTitle *m_title;
    ConsoleHeaderButton *m_desktop;
    ConsoleHeaderButton *m_export;
    QSplitter *m_split;
    VideoControls *m_controls;
    VideoCanvas *m_canvas;
};

} // namespace vm

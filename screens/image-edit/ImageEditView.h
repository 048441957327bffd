#pragma once

#include <QWidget>

#include <memory>

namespace vm {

class ConsoleHeaderButton;
class ConsoleTitle;
class GenerativeImageEditor;
class ImageEditCanvas;
class ImageEditControls;
class SessionModel;
class Telemetry;

// The Image Edit workspace: the settings column and the canvas under a console header. It owns
// its editor, made anew with the screen, and its telemetry; from the session it reads only
// whether a Studio or video render is running. Leaving it (destroying it) stops a running edit.
class ImageEditView : public QWidget {
    Q_OBJECT
public:
    explicit ImageEditView(SessionModel &session, QWidget *parent = nullptr);
    // With an editor made by the caller (tests, pictures); the screen takes it over.
    ImageEditView(SessionModel &session, std::unique_ptr<GenerativeImageEditor> editor,
                  QWidget *parent = nullptr);
    ~ImageEditView() override;

    GenerativeImageEditor &editor() const { return *m_editor; }
    Telemetry &telemetry() const { return *m_telemetry; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showPreset();
    void showExport();
    void showOtherWork();

    SessionModel &m_session;
    GenerativeImageEditor *m_editor;
    Telemetry *m_telemetry;
    ConsoleTitle *m_title = nullptr;
    ConsoleHeaderButton *m_export = nullptr;
    ImageEditControls *m_controls = nullptr;
    ImageEditCanvas *m_canvas = nullptr;
};

} // namespace vm

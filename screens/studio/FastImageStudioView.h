#pragma once

// FastImageStudioView: the Fast DiT workspace, for Z-Image Turbo and FLUX.2 klein 4B through the
// worker. A header (title and repository, state text, licence, telemetry, EXPORT), the
// parameter column with its run bar, and the viewport with its status line. When shown it starts
// its telemetry and rescans the Fast DiT library; when hidden it stops the telemetry. Errors of
// the Fast DiT model open the screen's own alert.

#include <QPointer>
#include <QWidget>

class QDialog;

namespace vm {

class AlertPresenter;

class ConsoleHeaderButton;
class ConsoleTitle;
class FastImageParameterColumn;
class FastImageStudioModel;
class FastImageViewport;
class Readout;
class SessionModel;
class Telemetry;

class FastImageStudioView : public QWidget {
    Q_OBJECT
public:
    FastImageStudioView(FastImageStudioModel &fast, SessionModel &session, QWidget *parent = nullptr);
    ~FastImageStudioView() override;

    Telemetry &telemetry() const { return *m_telemetry; }
    FastImageParameterColumn *column() const { return m_column; }
    FastImageViewport *viewport() const { return m_viewport; }
    QDialog *alert() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *makeHeader();
    void refresh();

    FastImageStudioModel &m_model;
    Telemetry *m_telemetry;
    ConsoleTitle *m_title = nullptr;
    Readout *m_state = nullptr;
    ConsoleHeaderButton *m_export = nullptr;
    FastImageParameterColumn *m_column = nullptr;
    FastImageViewport *m_viewport = nullptr;
    AlertPresenter *m_alert = nullptr;
};

} // namespace vm

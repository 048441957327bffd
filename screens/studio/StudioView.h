#pragma once

#include <QWidget>

namespace vm {

class ConsoleHeaderButton;
class ConsoleTitle;
class StateChip;
class SessionModel;
class StudioModel;
class Telemetry;

namespace studio {
class ParameterColumn;
class Viewport;
} // namespace studio

// The Studio workspace: the console header across the top (title and preset, state chip,
// telemetry, EXPORT), the 330 px parameter column with its run bar at the left and the
// viewport with its readouts filling the rest. It keeps nothing of the Studio itself; its only
// state is its telemetry, sampled while the screen is shown.
class StudioView : public QWidget {
    Q_OBJECT

public:
    StudioView(StudioModel &studio, SessionModel &session, QWidget *parent = nullptr);
    ~StudioView() override;

    Telemetry &telemetry() const { return *m_telemetry; }
    ConsoleTitle *title() const { return m_title; }
    StateChip *chip() const { return m_chip; }
    ConsoleHeaderButton *exportButton() const { return m_export; }
    studio::ParameterColumn *column() const { return m_column; }
    studio::Viewport *viewport() const { return m_viewport; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    StudioModel &m_root;
    Telemetry *m_telemetry;
    ConsoleTitle *m_title;
    StateChip *m_chip;
    ConsoleHeaderButton *m_export;
    studio::ParameterColumn *m_column;
    studio::Viewport *m_viewport;
};

} // namespace vm

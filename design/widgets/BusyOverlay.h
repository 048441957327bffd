#pragma once

#include <QWidget>

#include <optional>

namespace vm {

class InstrumentProgress;
class Readout;

// What a busy overlay says: a label and, when known, the fraction done.
struct BusyOverlayContent {
    QString label;
    std::optional<double> value;
    bool operator==(const BusyOverlayContent &) const = default;
};

// The panel in the middle of a viewport while its workspace is busy: a 240 px progress bar in
// ink above a row of the label (10.5 px, inkSecondary) and, when a value is known, the
// percentage in the user's locale (10.5 px, ink), 12 px apart; inset 20 px on the chrome
// colour with a 1 px line border. Without a value the bar sweeps and no percentage shows.
// Screens that show no percentage at all switch it off.
class BusyOverlay : public QWidget {
    Q_OBJECT

public:
    static constexpr int barWidth = 240;

    explicit BusyOverlay(QWidget *parent = nullptr);

    void setContent(const BusyOverlayContent &content);
    const BusyOverlayContent &content() const { return m_content; }
    void setShowsPercent(bool shows);

    InstrumentProgress *bar() const { return m_bar; }
    Readout *labelView() const { return m_label; }
    Readout *percentView() const { return m_percent; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    BusyOverlayContent m_content;
    bool m_showsPercent = true;
    InstrumentProgress *m_bar;
    Readout *m_label;
    Readout *m_percent;
};

} // namespace vm

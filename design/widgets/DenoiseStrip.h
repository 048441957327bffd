#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

namespace vm {

class Readout;
class Stencil;

// One slot of the strip: its "%02d" number and, once its step has finished, its bar (height
// in px of the 40 px well, the newest bar green) and its "%.0fms" duration.
struct DenoiseSlot {
    QString number;
    std::optional<double> barHeight;
    bool newest = false;
    QString duration;
    bool operator==(const DenoiseSlot &) const = default;
};

struct DenoiseStripContent {
    std::vector<DenoiseSlot> cells;
    QString summary;
    bool operator==(const DenoiseStripContent &) const = default;
};

namespace Denoise {
inline constexpr int maximumSlots = 16;
inline constexpr double wellHeight = 40;
inline constexpr double minimumBar = 3;
// The slot count for `n` steps: at least one, at most sixteen.
int slotCount(std::int64_t n);
// "AWAITING RUN" without durations, else the total, the time per step and the rate, written
// without localisation.
QString summary(const std::vector<double> &durations);
// Bar heights are relative to the longest of all durations, those beyond the last slot too.
DenoiseStripContent content(std::int64_t n, const std::vector<double> &durations);
} // namespace Denoise

// One bar per denoising step: the header ("DENOISE" and the summary, 9 px, inkMuted) above a
// row of 40 px wells 8 px apart that share the width, each with its number and, once run, its
// duration below (9 px, inkFaint). Inset 16 px at the sides, 11 above and 13 below, on the
// panel colour.
class DenoiseStrip : public QWidget {
    Q_OBJECT

public:
    explicit DenoiseStrip(QWidget *parent = nullptr);

    void setContent(const DenoiseStripContent &content);
    const DenoiseStripContent &content() const { return m_content; }
    Readout *summaryView() const { return m_summary; }
    Stencil *titleView() const { return m_title; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    class Bars;
    DenoiseStripContent m_content;
    Stencil *m_title;
    Readout *m_summary;
    Bars *m_bars;
};

} // namespace vm

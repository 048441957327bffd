#pragma once

#include <QWidget>

#include <cstdint>

namespace vm {

class Readout;

// The caption under an artboard: "1024 × 768", a middle dot, and "RENDERED" or "EMPTY",
// three 10 px readouts 10 px apart. The numbers are written as given, zero and negative ones
// included, without digit grouping.
class ArtboardCaption : public QWidget {
    Q_OBJECT
public:
    ArtboardCaption(std::int64_t width, std::int64_t height, bool hasImage, QWidget *parent = nullptr);

    void setCanvas(std::int64_t width, std::int64_t height, bool hasImage);

    Readout *dimensionsView() const { return m_dimensions; }
    Readout *stateView() const { return m_state; }

    static QString dimensionsText(std::int64_t width, std::int64_t height);

private:
    Readout *m_dimensions;
    Readout *m_dot;
    Readout *m_state;
};

} // namespace vm

#pragma once

// The Fast DiT studio's right side: the image (or a dashed placeholder of the chosen canvas) on
// the gridded backdrop, the busy overlay with the state text and a bar without percentage, and
// the one-line status bar.

#include <QWidget>

namespace vm {

class FastImageStudioModel;
class InstrumentProgress;
class Readout;
class StudioModel;

class FastImageViewport : public QWidget {
    Q_OBJECT
public:
    explicit FastImageViewport(StudioModel &root, QWidget *parent = nullptr);

    bool showsImage() const;
    QWidget *overlay() const { return m_overlay; }
    InstrumentProgress *overlayBar() const { return m_bar; }
    Readout *overlayText() const { return m_overlayText; }
    Readout *statusLine() const { return m_status; }
    Readout *placeholderText() const { return m_placeholderText; }

private:
    void refresh();

    StudioModel &m_root;
    FastImageStudioModel &m_model;
    class ImageArea *m_area;
    Readout *m_placeholderText;
    QWidget *m_overlay;
    InstrumentProgress *m_bar;
    Readout *m_overlayText;
    Readout *m_status;
};

} // namespace vm

#pragma once

#include "core/HardwareProfile.h"

#include <QWidget>

#include <cstdint>

class QComboBox;
class QSlider;

namespace vm {

class IconView;
class ParameterRow;
class Readout;
class SeedControl;
class StepsControl;
class StudioModel;

namespace studio {

// The trailing control of a guidance row: a 96 px slider over 0 to 20 in half steps and the
// value (12 px, ink, one fractional digit in the user's locale) right-aligned in a 30 px box,
// 9 px apart; or, locked, the lock symbol and a fixed text in inkFaint, 8 px apart.
class GuidanceControl : public QWidget {
    Q_OBJECT

public:
    explicit GuidanceControl(QWidget *parent = nullptr);

    QSlider *slider() const { return m_slider; }
    Readout *readout() const { return m_readout; }
    IconView *lock() const { return m_lockIcon; }
    Readout *lockedReadout() const { return m_lockedText; }
    bool isLocked() const { return m_locked; }

    // Shows the slider at a value (enabled or fixed and disabled).
    void showSlider(double value, bool enabled);
    // Shows the lock and a fixed text instead of the slider.
    void showLocked(const QString &text);

signals:
    void valueEdited(double value);

private:
    QWidget *m_sliderRow;
    QWidget *m_lockedRow;
    QSlider *m_slider;
    Readout *m_readout;
    IconView *m_lockIcon;
    Readout *m_lockedText;
    bool m_locked = false;
};

// The Studio's sampler: steps (with ticks), guidance, resolution and seed rows, divided by
// field dividers. Each control writes the Studio model on the user's edits only.
class SamplerSection : public QWidget {
    Q_OBJECT

public:
    SamplerSection(StudioModel &root, MacHardwareProfile hardwareProfile, QWidget *parent = nullptr);

    StepsControl *steps() const { return m_steps; }
    ParameterRow *guidanceRow() const { return m_guidanceRow; }
    GuidanceControl *guidance() const { return m_guidance; }
    QComboBox *resolution() const { return m_resolution; }
    SeedControl *seed() const { return m_seed; }

private:
    void refresh();
    void chooseCanvas(int index);

    StudioModel &m_root;
    MacHardwareProfile m_hardwareProfile;
    StepsControl *m_steps;
    GuidanceControl *m_guidance;
    ParameterRow *m_guidanceRow;
    QComboBox *m_resolution;
    SeedControl *m_seed;
};

// The decimal digits of a random seed from the system's random source: the full unsigned
// 64-bit range, or below 2^63 where the worker roads need a signed seed.
QString randomSeedText(bool belowTwoToThe63);

} // namespace studio
} // namespace vm

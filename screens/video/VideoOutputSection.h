#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSlider;
class QToolButton;

namespace vm {

class FormGroup;
class StepButtons;
class Readout;
class SegmentedPicker;
class VideoWorkspaceModel;
class TextView;

// The form's "Output" section: profile, size, duration and frames, and under "Advanced" the
// resolution, frames, frame rate, steps, guidance, seed and the prompt enhancement. Values
// come from the video workspace model and go back to it only when the user changes a control.
class VideoOutputSection : public QWidget {
    Q_OBJECT

public:
    explicit VideoOutputSection(VideoWorkspaceModel &model, QWidget *parent = nullptr);

    SegmentedPicker *profilePicker() const { return m_profiles; }
    Readout *sizeView() const { return m_size; }
    Readout *durationView() const { return m_duration; }
    Readout *framesView() const { return m_frames; }
    StepButtons *framesStepper() const { return m_framesStepper; }
    QToolButton *advancedToggle() const { return m_advancedToggle; }
    QWidget *advanced() const { return m_advanced; }
    QComboBox *resolution() const { return m_resolution; }
    QComboBox *frameRate() const { return m_fps; }
    StepButtons *stepsStepper() const { return m_stepsStepper; }
    QSlider *guidance() const { return m_guidance; }
    Readout *guidanceView() const { return m_guidanceValue; }
    QLineEdit *seed() const { return m_seed; }
    QToolButton *newSeedButton() const { return m_newSeed; }
    QCheckBox *enhanceToggle() const { return m_enhance; }

    void refresh();

private:
    VideoWorkspaceModel &m_model;
    FormGroup *m_group;
    SegmentedPicker *m_profiles;
    Readout *m_size;
    Readout *m_duration;
    Readout *m_frames;
    StepButtons *m_framesStepper;
    QToolButton *m_advancedToggle;
    QWidget *m_advanced;
    QComboBox *m_resolution;
    TextView *m_advancedFramesTitle;
    StepButtons *m_advancedFrames;
    QComboBox *m_fps;
    TextView *m_stepsTitle;
    StepButtons *m_stepsStepper;
    QSlider *m_guidance;
    Readout *m_guidanceValue;
    QLineEdit *m_seed;
    QToolButton *m_newSeed;
    QCheckBox *m_enhance;
};

} // namespace vm

#pragma once

#include "screens/studio/QwenLogic.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QScrollArea;
class QShortcut;

namespace vm {

class DisclosureGroup;
class ParameterRow;
class PromptBox;
class Readout;
class RunButton;
class SeedControl;
class StepsControl;
class TextView;

namespace studio {
class AgeGuardWarning;
class GuidanceControl;
} // namespace studio

namespace qwen {

class ReferenceStrip;

// A switch with a title (12 px) and a caption under it (caption style, inkMuted), 2 px apart.
class CaptionedSwitch : public QWidget {
    Q_OBJECT

public:
    CaptionedSwitch(const QString &title, QWidget *parent = nullptr);
    QCheckBox *box() const { return m_box; }
    TextView *caption() const { return m_caption; }

private:
    QCheckBox *m_box;
    TextView *m_caption;
};

// The prompt, the age-guard warning, the negative prompt (only in base), the turbo note, the
// reference strip and the two output switches.
class ConditioningSection : public QWidget {
    Q_OBJECT

public:
    explicit ConditioningSection(QwenStudioModel &qwen, QWidget *parent = nullptr);
    void apply(const QwenInputs &inputs);

    PromptBox *prompt() const { return m_prompt; }
    studio::AgeGuardWarning *warning() const { return m_warning; }
    DisclosureGroup *negativeGroup() const { return m_negativeGroup; }
    PromptBox *negativePrompt() const { return m_negative; }
    QWidget *turboNote() const { return m_turboNote; }
    ReferenceStrip *references() const { return m_references; }
    CaptionedSwitch *transparent() const { return m_transparent; }
    CaptionedSwitch *fastDecode() const { return m_fastDecode; }

private:
    QwenStudioModel &m_qwen;
    PromptBox *m_prompt;
    studio::AgeGuardWarning *m_warning;
    PromptBox *m_negative;
    DisclosureGroup *m_negativeGroup;
    QWidget *m_turboNote;
    ReferenceStrip *m_references;
    CaptionedSwitch *m_transparent;
    CaptionedSwitch *m_fastDecode;
};

// Precision, mode with its note, profile with its estimate, steps, guidance and seed.
class SamplerSection : public QWidget {
    Q_OBJECT

public:
    explicit SamplerSection(QwenStudioModel &qwen, QWidget *parent = nullptr);
    void apply(const QwenInputs &inputs);

    QComboBox *precision() const { return m_precision; }
    QComboBox *mode() const { return m_mode; }
    TextView *modeNote() const { return m_modeNote; }
    QComboBox *profile() const { return m_profile; }
    TextView *estimate() const { return m_estimate; }
    StepsControl *steps() const { return m_steps; }
    studio::GuidanceControl *guidance() const { return m_guidance; }
    SeedControl *seed() const { return m_seed; }

private:
    QwenStudioModel &m_qwen;
    QComboBox *m_precision;
    QComboBox *m_mode;
    QWidget *m_modeNoteBox;
    TextView *m_modeNote;
    QComboBox *m_profile;
    TextView *m_estimate;
    StepsControl *m_steps;
    studio::GuidanceControl *m_guidance;
    SeedControl *m_seed;
};

// The blocker line (with its caption), the turbo note and RUN or CANCEL. It owns
// Command-Return while RUN is shown and enabled; the application's Generate command is
// disabled in this workspace.
class RunBar : public QWidget {
    Q_OBJECT

public:
    explicit RunBar(QwenStudioModel &qwen, QWidget *parent = nullptr);
    void apply(const QwenInputs &inputs);

    Readout *blocker() const { return m_blocker; }
    TextView *blockerCaption() const { return m_caption; }
    TextView *turboNote() const { return m_turboNote; }
    RunButton *button() const { return m_button; }
    QShortcut *shortcut() const { return m_shortcut; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QwenStudioModel &m_qwen;
    Readout *m_blocker;
    TextView *m_caption;
    TextView *m_turboNote;
    RunButton *m_button;
    QShortcut *m_shortcut;
};

// The Qwen column: two sections in a scroll area that is locked while a render runs, and
// the run bar below it, which is not.
class ParameterColumn : public QWidget {
    Q_OBJECT

public:
    explicit ParameterColumn(QwenStudioModel &qwen, QWidget *parent = nullptr);
    void apply(const QwenInputs &inputs);

    QScrollArea *scrollArea() const { return m_scroll; }
    ConditioningSection *conditioning() const { return m_conditioning; }
    SamplerSection *sampler() const { return m_sampler; }
    RunBar *runBar() const { return m_runBar; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QScrollArea *m_scroll;
    ConditioningSection *m_conditioning;
    SamplerSection *m_sampler;
    RunBar *m_runBar;
};

} // namespace qwen
} // namespace vm

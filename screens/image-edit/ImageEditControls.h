#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QToolButton;

namespace vm {

class ActivitySpinner;
class EditModelMenu;
class GenerativeImageEditor;
class IconView;
class InstrumentProgress;
class ProminentButton;
class SourceDropPrompt;
class SourceThumbnail;
class SurfaceCard;
class TextView;

// The settings column of the Image Edit screen: the source, the editing model, the instruction
// with its ready-made effects, the strength and the advanced fields, and the run bar at the
// bottom. Every control reads and writes the editor and follows its changes; only the run
// button is ever disabled.
class ImageEditControls : public QWidget {
    Q_OBJECT
public:
    explicit ImageEditControls(GenerativeImageEditor &editor, QWidget *parent = nullptr);

    void setOtherWorkIsBusy(bool busy);

private:
    // The source card follows the source alone: its thumbnail is scaled once per picture.
    void showSource();
    void refresh();
    QWidget *makeSourceCard();
    QWidget *makeModelCard();
    QWidget *makeInstructionCard();
    QWidget *makeStrengthCard();
    QWidget *makeRunBar();

    GenerativeImageEditor &m_editor;
    bool m_otherWorkIsBusy = false;

    SurfaceCard *m_sourceCard = nullptr;
    QWidget *m_sourceRow = nullptr;
    SourceThumbnail *m_thumbnail = nullptr;
    TextView *m_sourceName = nullptr;
    TextView *m_sourceSize = nullptr;
    SourceDropPrompt *m_dropPrompt = nullptr;

    EditModelMenu *m_modelMenu = nullptr;

    SurfaceCard *m_instructionCard = nullptr;
    TextView *m_count = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    TextView *m_promptPlaceholder = nullptr;
    QWidget *m_ageWarning = nullptr;

    TextView *m_strengthValue = nullptr;
    QSlider *m_strength = nullptr;
    QToolButton *m_advancedToggle = nullptr;
    QWidget *m_advanced = nullptr;
    QLineEdit *m_negative = nullptr;
    QLineEdit *m_seed = nullptr;

    ActivitySpinner *m_spinner = nullptr;
    IconView *m_statusSymbol = nullptr;
    TextView *m_status = nullptr;
    QPushButton *m_cancel = nullptr;
    InstrumentProgress *m_progress = nullptr;
    ProminentButton *m_run = nullptr;
};

} // namespace vm

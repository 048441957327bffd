#pragma once

#include "prompt/PromptLabModel.h"
#include "prompt/lab/PromptLabLogic.h"

#include <QWidget>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QShortcut;

namespace vm {

class PromptLabResultPane;
class ConsoleTitle;
class IconView;
class ParameterRow;
class Readout;
class SegmentedControl;
class Stencil;
class StencilButton;
class TextView;
class StatusDot;

// The Prompt Lab workspace: a rough idea turned into a finished prompt by a chat model and
// handed to an image workspace. It owns its lab model, made anew with the screen, so nothing
// typed or fetched survives a visit except a key stored in the keyring. The destinations are
// used only to deliver a result, the session's keyrings only to keep keys. Everything shown is recomputed
// from the lab model on each change.
class PromptLabView : public QWidget {
    Q_OBJECT
public:
    explicit PromptLabView(const PromptDestinations &destinations, QWidget *parent = nullptr);
    // With the lab model's services given (tests, pictures).
    PromptLabView(const PromptDestinations &destinations, PromptLabModel::Services services,
                  QWidget *parent = nullptr);

    PromptLabModel &lab() const { return *m_lab; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeColumn();
    QWidget *makeProviderSection();
    QWidget *makeModelSection();
    QWidget *makeIdeaSection();
    QWidget *makeRunArea();
    void refresh();
    void applyFieldColors();

    PromptLabModel *m_lab;

    ConsoleTitle *m_title = nullptr;
    StatusDot *m_statusDot = nullptr;
    Stencil *m_statusWord = nullptr;
    Stencil *m_privacy = nullptr;

    QComboBox *m_provider = nullptr;
    QWidget *m_cloudRows = nullptr;
    QLineEdit *m_endpoint = nullptr;
    QLineEdit *m_key = nullptr;
    QWidget *m_keyNoticeRow = nullptr;
    TextView *m_keyNotice = nullptr;
    QWidget *m_onDeviceRow = nullptr;
    TextView *m_onDeviceCaption = nullptr;

    QWidget *m_fetchArea = nullptr;
    StencilButton *m_fetch = nullptr;
    QWidget *m_modelRows = nullptr;
    QComboBox *m_modelMenu = nullptr;
    ParameterRow *m_reasoningRow = nullptr;
    SegmentedControl *m_reasoning = nullptr;
    Readout *m_unsupported = nullptr;
    Readout *m_context = nullptr;
    Readout *m_catalogue = nullptr;

    SegmentedControl *m_target = nullptr;
    QPlainTextEdit *m_idea = nullptr;
    TextView *m_ideaPlaceholder = nullptr;

    StencilButton *m_run = nullptr;
    QShortcut *m_runShortcut = nullptr;
    Readout *m_failure = nullptr;

    PromptLabResultPane *m_resultPane = nullptr;
};

} // namespace vm

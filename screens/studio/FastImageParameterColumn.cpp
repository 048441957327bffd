/*
 * Lays out the Fast DiT parameter column: a scrolling area with the prompt and sampler controls,
 * and below it a fixed run bar. Data goes one way round: an edit calls a setter on the studio
 * model, the model's change signal calls refresh(), and refresh() writes the model's values back
 * into the controls. The column holds no copy of the parameters. refresh() also works out the
 * blocker line, switches the button between run and cancel, and locks the controls during a
 * render.
 */
#include "screens/studio/FastImageParameterColumn.h"

#include "core/PromptAgeGuard.h"
#include "core/PromptAgeGuardError.h"
#include "design/FocusHandOff.h"
#include "design/Typography.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/MiniStepper.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/PromptBox.h"
#include "design/widgets/RunButton.h"
#include "design/widgets/SectionHeading.h"
#include "design/widgets/SeedControl.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/FastImageStudioLogic.h"
#include "screens/studio/StudioScreenFrame.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/SessionModel.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace vm {

namespace {

// A fill in one palette colour behind its children.
class Fill : public QWidget {
public:
    Fill(ColorRole role, QWidget *parent = nullptr) : QWidget(parent), m_role(role) {}

protected:
    // Looks the colour up at each paint from the stored role instead of keeping a colour, so a
    // repaint picks up whatever the palette gives at that time.
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Palette::color(m_role)); }

private:
    ColorRole m_role;
};

} // namespace

FastImageParameterColumn::FastImageParameterColumn(FastImageStudioModel &fast, SessionModel &session,
                                                   QWidget *parent)
    : QWidget(parent), m_session(session), m_model(fast)
{
    setObjectName(QStringLiteral("fast.column"));
    setFixedWidth(330);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_scroll = new QScrollArea(this);
    m_scroll->setFocusPolicy(Qt::NoFocus); // its controls take focus, and focus scrolls them into view
    m_scroll->setObjectName(QStringLiteral("fast.column.scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *sections = new Fill(ColorRole::panel);
    studio::layOutColumnSections(
        sections,
        {{QCoreApplication::translate("vm::FastImageParameterColumn", "CONDITIONING"), makeConditioning()},
         {QCoreApplication::translate("vm::FastImageParameterColumn", "SAMPLER"), makeSampler()}});
    // The scroll area takes ownership of the sections. They are kept apart from the run bar
    // because refresh() disables this widget during a render: the column can still be scrolled and
    // the cancel button still pressed.
    m_scroll->setWidget(sections);
    stack->addWidget(m_scroll, 1);
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::line, this));
    stack->addWidget(makeRunBar());

    const auto update = [this] { refresh(); };
    // These four signals share one pointer type, being declared on the base class, which lets them
    // go through a single loop. Those of the derived model and the libraries are connected one by
    // one.
    for (auto signal : {&WorkerStudioModel::promptChanged, &WorkerStudioModel::seedTextChanged,
                        &WorkerStudioModel::stepsChanged, &WorkerStudioModel::stateChanged})
        connect(&m_model, signal, this, update);
    connect(&m_model, &FastImageStudioModel::selectedModelChanged, this, update);
    connect(&m_model, &FastImageStudioModel::canvasPresetChanged, this, update);
    connect(&m_model.library(), &FastImageLibrary::statesChanged, this, update);
    connect(&m_model.library(), &FastImageLibrary::isDownloadingChanged, this, update);
    connect(&m_model.engineLibrary(), &QwenImageLibrary::engineStatusChanged, this, update);
    // The run gate also reads the other workspaces' renders.
    connect(&m_session, &SessionModel::rendersChanged, this, update);
    // Needs the sections and the run bar to exist already, as refresh() writes to widgets from all
    // of them without null checks.
    refresh();
}

QWidget *FastImageParameterColumn::makeConditioning()
{
    auto *section = new QWidget;
    auto *stack = new QVBoxLayout(section);
    stack->setContentsMargins(14, 0, 14, 13);
    stack->setSpacing(7);
    m_prompt = new PromptBox(tr("Describe the image. Both models follow long, specific prompts well."), 110,
                             tr("Prompt"), section);
    m_prompt->setObjectName(QStringLiteral("fast.prompt"));
    m_prompt->editor()->setObjectName(QStringLiteral("fast.prompt.editor"));
    m_prompt->placeholderView()->setObjectName(QStringLiteral("fast.prompt.placeholder"));
    // Typing goes straight to the model, and promptChanged then brings the text back through
    // refresh(), which also re-evaluates the age warning.
    connect(m_prompt, &PromptBox::textEdited, this, [this](const QString &text) { m_model.setPrompt(text); });
    stack->addWidget(m_prompt);
    // The wording is fixed here; refresh() only shows or hides the label, according to whether the
    // current prompt matches a guarded pattern.
    m_ageWarning =
        new CardLabel(QStringLiteral("exclamationmark.triangle.fill"), message(PromptAgeGuardError{}),
                      Typography::caption(), ColorRole::red, section);
    m_ageWarning->setObjectName(QStringLiteral("fast.ageWarning"));
    m_ageWarning->setWordWrap(true);
    stack->addWidget(m_ageWarning);
    return section;
}

QWidget *FastImageParameterColumn::makeSampler()
{
    auto *section = new QWidget;
    auto *stack = new QVBoxLayout(section);
    stack->setContentsMargins(14, 0, 14, 12);
    stack->setSpacing(0);

    m_modelMenu = new QComboBox;
    m_modelMenu->setObjectName(QStringLiteral("fast.model"));
    m_modelMenu->setAccessibleName(tr("Model"));
    // Each item carries its enum value as data, and both directions go through that data rather
    // than the position, so the order of the items can change freely.
    for (FastImageModel model : allFastImageModels)
        m_modelMenu->addItem(displayName(model), int(model));
    // activated fires only when the user picks an item, not when refresh() calls setCurrentIndex,
    // so writing the model's value back cannot loop into the setter.
    connect(m_modelMenu, &QComboBox::activated, this, [this](int index) {
        m_model.setSelectedModel(FastImageModel(m_modelMenu->itemData(index).toInt()));
    });
    stack->addWidget(new ParameterRow(tr("Model"), m_modelMenu, section));
    m_description = new Readout(QString(), 10, ColorRole::inkMuted, section);
    m_description->setObjectName(QStringLiteral("fast.description"));
    m_description->setWordWrap(true);
    // Inset like the Qwen sampler's notes.
    stack->addWidget(padded(m_description, QMargins(14, 0, 14, 8)));
    stack->addWidget(new FieldDivider(section));

    m_canvasMenu = new QComboBox;
    m_canvasMenu->setObjectName(QStringLiteral("fast.canvas"));
    m_canvasMenu->setAccessibleName(tr("Canvas"));
    m_canvasMenu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (FastImageCanvas canvas : allFastImageCanvases)
        m_canvasMenu->addItem(label(canvas), int(canvas));
    // Works as the model menu does: a user choice reaches the setter by item data, and refresh()
    // selects the matching item.
    connect(m_canvasMenu, &QComboBox::activated, this, [this](int index) {
        m_model.setCanvasPreset(FastImageCanvas(m_canvasMenu->itemData(index).toInt()));
    });
    stack->addWidget(new ParameterRow(tr("Canvas"), m_canvasMenu, section));
    stack->addWidget(new FieldDivider(section));

    m_steps = new StepsControl(false);
    m_steps->setObjectName(QStringLiteral("fast.steps"));
    m_steps->stepper()->setObjectName(QStringLiteral("fast.steps.stepper"));
    m_steps->readout()->setObjectName(QStringLiteral("fast.steps.value"));
    // Limits what the stepper offers to 1 through 50; the shown value itself comes from the model
    // in refresh().
    m_steps->stepper()->setRange(1, 50);
    connect(m_steps->stepper(), &MiniStepper::valueEdited, this,
            [this](std::int64_t value) { m_model.setSteps(value); });
    stack->addWidget(new ParameterRow(tr("Steps"), m_steps, section));
    stack->addWidget(new FieldDivider(section));

    m_seed = new SeedControl;
    m_seed->setObjectName(QStringLiteral("fast.seed"));
    m_seed->field()->setObjectName(QStringLiteral("fast.seed.field"));
    m_seed->randomButton()->setObjectName(QStringLiteral("fast.seed.random"));
    connect(m_seed, &SeedControl::textEdited, this,
            [this](const QString &text) { m_model.setSeedText(text); });
    connect(m_seed, &SeedControl::randomRequested, this, [this] {
        // The upper bound is exclusive, so the values run from 0 to 2^63 - 1
        // (9223372036854775807), the largest that a signed 64-bit integer holds.
        const quint64 value = QRandomGenerator::global()->bounded(quint64(1) << 63);
        // Sets the seed as text, the same path as typing, and the field is updated by the
        // seedTextChanged signal that follows.
        m_model.setSeedText(QString::number(value));
    });
    stack->addWidget(new ParameterRow(tr("Seed"), m_seed, section));
    return section;
}

QWidget *FastImageParameterColumn::makeRunBar()
{
    auto *bar = new Fill(ColorRole::chrome, this);
    bar->setObjectName(QStringLiteral("fast.runBar"));
    auto *stack = new QVBoxLayout(bar);
    stack->setContentsMargins(14, 12, 14, 12);
    stack->setSpacing(9);
    // Starts empty; refresh() supplies the text, size, colour and line limit, and hides the line
    // when nothing blocks a run.
    m_blocker = new Readout(QString(), 10, ColorRole::amber, bar);
    m_blocker->setObjectName(QStringLiteral("fast.runBar.blocker"));
    m_blocker->setWordWrap(true);
    stack->addWidget(m_blocker);
    m_run = new RunButton(bar);
    m_run->setObjectName(QStringLiteral("fast.runBar.run"));
    connect(m_run, &QAbstractButton::clicked, this, [this] { run(); });
    stack->addWidget(m_run);
    // The run bar is the one owner of Ctrl+Return on this screen, and only while RUN can start.
    m_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    m_shortcut->setContext(Qt::WindowShortcut);
    // Checks the button as well as the shortcut's own enabled state, and calls generate() directly
    // instead of run(), so the key can start a render but never cancel one.
    connect(m_shortcut, &QShortcut::activated, this, [this] {
        if (!m_run->isCancelShown() && m_run->isEnabled())
            m_model.generate();
    });
    return bar;
}

void FastImageParameterColumn::run()
{
    // Goes by what the button shows rather than by the model's state, so a click does what its
    // label promised.
    if (m_run->isCancelShown())
        m_model.cancel();
    else
        m_model.generate();
}

// Rewrites the whole column from the model whichever signal arrived, so a new control needs its
// line here and its change signal connected in the constructor.
void FastImageParameterColumn::refresh()
{
    const bool busy = m_model.state().isBusy();

    m_prompt->setText(m_model.prompt());
    m_ageWarning->setVisible(PromptAgeGuard::matchedPattern(m_model.prompt()).has_value());

    const FastImageModel selected = m_model.selectedModel();
    // findData gives -1 for a value that is not in the menu, and the menu then shows no selection.
    m_modelMenu->setCurrentIndex(m_modelMenu->findData(int(selected)));
    m_description->setText(summary(selected));
    m_canvasMenu->setCurrentIndex(m_canvasMenu->findData(int(m_model.canvasPreset())));
    m_steps->setShownValue(m_model.steps());
    m_seed->setText(m_model.seedText());

    // Collects what the explanation depends on. The line only explains: whether RUN is enabled
    // comes from canGenerate() below, so a new condition for running has to be considered in both
    // places.
    FastBlockerInputs in;
    in.state = m_model.state();
    in.fit = m_model.memoryFit();
    in.install = m_model.library().state(selected).kind;
    in.engineReady = m_model.engineLibrary().engineStatus().is(QwenEngineStatus::Kind::ready);
    in.model = selected;
    // Asks about renders in workspaces other than this one; its own render is covered by the state
    // above.
    in.heldBy = m_session.renderingElsewhere(WorkspaceSection::fast);
    const std::optional<FastBlockerLine> blocker = fastBlocker(in);
    m_blocker->setVisible(blocker.has_value());
    // With no blocker the old text stays in place, unseen, because the line has just been hidden.
    if (blocker) {
        m_blocker->setText(blocker->text);
        m_blocker->setSize(blocker->size);
        m_blocker->setRole(blocker->role);
        m_blocker->setLineLimit(blocker->maxLines);
    }
    if (busy)
        m_run->showCancel();
    else
        m_run->showRun(m_model.canGenerate());
    // After the run button, so that CANCEL stands where the column's focus goes.
    setEnabledKeepingFocus(*m_scroll->widget(), !busy, *m_run);
    // Follows the same conditions as an enabled run button, so the key combination is inactive
    // during a render and while a run is not possible.
    m_shortcut->setEnabled(!busy && m_model.canGenerate());
}

} // namespace vm

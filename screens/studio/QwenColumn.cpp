/*
 * Builds the Qwen studio's parameter column and moves data through it in two directions.
 * Downwards, ParameterColumn::apply hands one QwenInputs snapshot to the run bar, the conditioning
 * section and the sampler section, which write it into their widgets. Upwards, a user's edit calls
 * a setter on the model, and the widgets are set to the outcome at the next apply. Menus and check
 * boxes listen to activated and clicked, which Qt does not emit for setCurrentIndex or setChecked,
 * so values written by apply do not come back as edits.
 */
#include "screens/studio/QwenColumn.h"

#include "design/FocusHandOff.h"
#include "design/FocusRing.h"
#include "design/Typography.h"
#include "design/widgets/DisclosureGroup.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/MiniStepper.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/PromptBox.h"
#include "design/widgets/RoleCheckBox.h"
#include "design/widgets/RunButton.h"
#include "design/widgets/SectionHeading.h"
#include "design/widgets/SeedControl.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/QwenReferences.h"
#include "screens/studio/StudioColumn.h"
#include "screens/studio/StudioSampler.h"
#include "screens/studio/StudioScreenFrame.h"
#include "workspace/QwenStudioModel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace vm::qwen {

namespace {

QComboBox *makeMenu(const QString &accessibleName)
{
    auto *menu = new QComboBox;
    menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    menu->setFont(Typography::system(11));
    menu->setAccessibleName(accessibleName);
    return menu;
}

// Sets the index without emitting signals, which stay blocked until the function returns. An index
// that is already current is left alone.
void selectQuietly(QComboBox *menu, int index)
{
    if (menu->currentIndex() == index)
        return;
    const QSignalBlocker blocker(menu);
    menu->setCurrentIndex(index);
}

// A full-width line of text inset 14 px at the sides (on top of the section's inset) and 8 px
// below, as the sampler's notes and estimate are.
QWidget *inset(QWidget *content)
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(14, 0, 14, 8);
    // The layout makes content a child of box, so hiding or deleting the box takes the content
    // with it.
    layout->addWidget(content);
    return box;
}

} // namespace

// The caption starts empty and is filled by the owner through caption(): once for a fixed text, or
// at each apply for one that depends on the inputs.
CaptionedSwitch::CaptionedSwitch(const QString &title, QWidget *parent)
    : QWidget(parent), m_box(new RoleCheckBox(title)),
      m_caption(new TextView(QString(), Typography::caption(), ColorRole::inkMuted))
{
    m_box->setFont(Typography::system(12));
    m_box->setObjectName(QStringLiteral("box"));
    m_caption->setObjectName(QStringLiteral("caption"));
    m_caption->setWordWrap(true);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(m_box);
    // The caption lines up with the title, past the box itself.
    auto *captionRow = new QHBoxLayout;
    captionRow->setContentsMargins(22, 0, 0, 0); // the box and its gap
    captionRow->addWidget(m_caption);
    column->addLayout(captionRow);
}

// The negative prompt box is passed to the group that holds it, so m_negative must be declared
// ahead of m_negativeGroup: members are initialised in declaration order, not in the order written
// here.
ConditioningSection::ConditioningSection(QwenStudioModel &qwen, QWidget *parent)
    : QWidget(parent), m_qwen(qwen), m_prompt(new PromptBox(tr("Describe the image"), 84, tr("Prompt"))),
      m_warning(new studio::AgeGuardWarning), m_negative(new PromptBox(QString(), 54, tr("Negative prompt"))),
      m_negativeGroup(new DisclosureGroup(QString(), m_negative)),
      m_turboNote(makeNote(
          QString(), tr("Turbo modes do not use a negative prompt. Your base prompt settings are kept."),
          ColorRole::inkMuted)),
      m_references(new ReferenceStrip), m_transparent(new CaptionedSwitch(tr("Transparent background"))),
      m_fastDecode(new CaptionedSwitch(tr("Fast decode")))
{
    m_prompt->setObjectName(QStringLiteral("qwen.prompt"));
    m_warning->setObjectName(QStringLiteral("qwen.ageGuard"));
    m_negativeGroup->setObjectName(QStringLiteral("qwen.negative"));
    m_negative->setObjectName(QStringLiteral("qwen.negativePrompt"));
    m_turboNote->setObjectName(QStringLiteral("qwen.turboNote"));
    m_references->setObjectName(QStringLiteral("qwen.refs"));
    m_transparent->setObjectName(QStringLiteral("qwen.transparent"));
    m_fastDecode->setObjectName(QStringLiteral("qwen.fastDecode"));
    m_transparent->caption()->setText(tr("RGBA output (experimental)"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 0, 14, 13);
    column->setSpacing(7);
    column->addWidget(m_prompt);
    column->addWidget(m_warning);
    column->addWidget(m_negativeGroup);
    column->addWidget(m_turboNote);
    column->addWidget(m_references);
    column->addWidget(m_transparent);
    column->addWidget(m_fastDecode);

    connect(m_prompt, &PromptBox::textEdited, this, [this](const QString &text) { m_qwen.setPrompt(text); });
    connect(m_negative, &PromptBox::textEdited, this,
            [this](const QString &text) { m_qwen.setNegativePrompt(text); });
    connect(m_references, &ReferenceStrip::addRequested, this, [this] { m_qwen.addReferenceImages(); });
    connect(m_references, &ReferenceStrip::removeRequested, this,
            [this](const QString &path) { m_qwen.removeReference(path); });
    connect(m_transparent->box(), &QCheckBox::clicked, this,
            [this](bool on) { m_qwen.setTransparentBackground(on); });
    // clicked, not toggled: without the tiny decoder apply unchecks this box even if the setting
    // is on, and toggled would write that false back into the model.
    connect(m_fastDecode->box(), &QCheckBox::clicked, this, [this](bool on) { m_qwen.setFastDecode(on); });
}

void ConditioningSection::apply(const QwenInputs &in)
{
    m_prompt->setText(in.prompt);
    m_warning->setVisible(studio::ageGuardMatches(in.prompt));
    m_negative->setText(in.negativePrompt);
    m_negativeGroup->setTitle(studio::negativeHeader(in.negativePrompt));
    // The group and the note below use opposite tests, so the note is shown exactly when the
    // negative prompt is disabled. The text is written into the box in either case.
    m_negativeGroup->setEnabled(in.mode == QwenGenerationMode::base);
    m_turboNote->setVisible(in.mode != QwenGenerationMode::base);
    m_references->setReferences(in.references, referenceLimit(in.mode), in.visionWeightsInstalled);
    m_transparent->box()->setChecked(in.transparentBackground);
    // Without the tiny decoder the render decodes in full whatever the setting says: the box
    // shows that, and the setting comes back once the decoder is there.
    m_fastDecode->box()->setChecked(in.fastDecode && in.tinyDecoderInstalled);
    m_fastDecode->box()->setEnabled(in.tinyDecoderInstalled);
    m_fastDecode->caption()->setText(fastDecodeCaption(in.tinyDecoderInstalled, !in.references.isEmpty()));
}

// Creates the controls and fills the two menus whose items are fixed. The profile menu stays empty
// until the first apply, because its labels depend on the machine's memory size.
SamplerSection::SamplerSection(QwenStudioModel &qwen, QWidget *parent)
    : QWidget(parent), m_qwen(qwen), m_precision(makeMenu(tr("Model precision"))),
      m_mode(makeMenu(tr("Generation mode"))), m_modeNoteBox(nullptr), m_modeNote(nullptr),
      m_profile(makeMenu(tr("Profile"))),
      m_estimate(new TextView(QString(), Typography::monospaced(10), ColorRole::inkMuted)),
      m_steps(new StepsControl(false)), m_guidance(new studio::GuidanceControl), m_seed(new SeedControl)
{
    m_precision->setObjectName(QStringLiteral("qwen.sampler.precision"));
    m_mode->setObjectName(QStringLiteral("qwen.sampler.mode"));
    m_profile->setObjectName(QStringLiteral("qwen.sampler.profile"));
    m_estimate->setObjectName(QStringLiteral("qwen.sampler.estimate"));
    m_steps->setObjectName(QStringLiteral("qwen.sampler.steps"));
    m_guidance->setObjectName(QStringLiteral("qwen.sampler.guidance"));
    m_seed->setObjectName(QStringLiteral("qwen.sampler.seed"));
    m_estimate->setWordWrap(true);
    m_steps->stepper()->setRange(1, 100);

    // Rows follow the array order. The handlers below turn a row into a value by indexing the same
    // array, while apply selects row int(value), so each array must list its values as 0, 1, 2 and
    // so on: the entry at index 2 must have the value 2.
    for (QwenImageVariant variant : allQwenImageVariants)
        m_precision->addItem(variantTitle(variant));
    for (QwenGenerationMode mode : allQwenGenerationModes)
        m_mode->addItem(modeLabel(mode));
    m_modeNote = new TextView(QString(), Typography::caption(), ColorRole::inkMuted);
    m_modeNote->setObjectName(QStringLiteral("qwen.sampler.modeNote"));
    m_modeNote->setWordWrap(true);
    // apply hides this box and not just the text, so the margin below the note goes as well.
    m_modeNoteBox = inset(m_modeNote);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 0, 14, 12);
    column->setSpacing(0);
    column->addWidget(new ParameterRow(tr("Precision"), m_precision));
    column->addWidget(new FieldDivider);
    column->addWidget(new ParameterRow(tr("Mode"), m_mode));
    column->addWidget(m_modeNoteBox);
    column->addWidget(new FieldDivider);
    column->addWidget(new ParameterRow(tr("Profile"), m_profile));
    column->addWidget(inset(m_estimate));
    column->addWidget(new FieldDivider);
    column->addWidget(new ParameterRow(tr("Steps"), m_steps));
    column->addWidget(new FieldDivider);
    column->addWidget(new ParameterRow(tr("Guidance"), m_guidance));
    column->addWidget(new FieldDivider);
    column->addWidget(new ParameterRow(tr("Seed"), m_seed));

    connect(m_precision, &QComboBox::activated, this,
            [this](int index) { m_qwen.setSelectedVariant(allQwenImageVariants[std::size_t(index)]); });
    connect(m_mode, &QComboBox::activated, this,
            [this](int index) { m_qwen.setMode(allQwenGenerationModes[std::size_t(index)]); });
    connect(m_profile, &QComboBox::activated, this,
            [this](int index) { m_qwen.setProfile(allQwenImageProfiles[std::size_t(index)]); });
    // Outside base mode the stepper shows a figure chosen by shownSteps for that mode. The test
    // keeps an edit that still arrives from overwriting the stored base steps; the guidance
    // handler has the same guard.
    connect(m_steps->stepper(), &MiniStepper::valueEdited, this, [this](std::int64_t steps) {
        if (m_qwen.mode() == QwenGenerationMode::base)
            m_qwen.setSteps(steps);
    });
    connect(m_guidance, &studio::GuidanceControl::valueEdited, this, [this](double value) {
        if (m_qwen.mode() == QwenGenerationMode::base)
            m_qwen.setGuidance(float(value));
    });
    connect(m_seed, &SeedControl::textEdited, this,
            [this](const QString &text) { m_qwen.setSeedText(text); });
    connect(m_seed, &SeedControl::randomRequested, this,
            [this] { m_qwen.setSeedText(studio::randomSeedText(true)); });
}

void SamplerSection::apply(const QwenInputs &in)
{
    // A QComboBox starts out with a QStandardItemModel, which is what makes this cast succeed.
    // Giving the menu another kind of model would make the result null.
    auto *items = qobject_cast<QStandardItemModel *>(m_precision->model());
    for (QwenImageVariant variant : allQwenImageVariants)
        items->item(int(variant))->setEnabled(in.variantInstalled[std::size_t(variant)]);
    // A disabled row can still be selected from code, so the chosen variant is shown even when it
    // is not installed.
    selectQuietly(m_precision, int(in.selectedVariant));

    selectQuietly(m_mode, int(in.mode));
    m_mode->setEnabled(!isBusy(in.state));
    const std::optional<Note> note = qwen::modeNote(in.mode);
    m_modeNoteBox->setVisible(note.has_value());
    if (note) {
        m_modeNote->setText(note->text);
        m_modeNote->setRole(note->role);
    }

    QStringList profiles;
    for (QwenImageProfile profile : allQwenImageProfiles)
        profiles << profileLabel(profile, in.physicalMemoryBytes);
    QStringList shown;
    for (int i = 0; i < m_profile->count(); ++i)
        shown << m_profile->itemText(i);
    // Refilling drops the selection, so it is done only when the labels differ. The first call
    // finds an empty menu and fills it. After a refill Qt selects the first row, and the call
    // below moves the selection to the profile in use.
    if (shown != profiles) {
        const QSignalBlocker blocker(m_profile);
        m_profile->clear();
        m_profile->addItems(profiles);
    }
    selectQuietly(m_profile, int(in.profile));
    m_estimate->setText(qwen::estimate(in.mode, in.profile, in.physicalMemoryBytes));

    const bool base = in.mode == QwenGenerationMode::base;
    m_steps->setShownValue(shownSteps(in.mode, in.steps));
    m_steps->stepper()->setEnabled(base);
    // A mode with fixed guidance shows that figure in place of the stored one, which stays
    // unchanged in the model.
    m_guidance->showSlider(fixedGuidance(in.mode).value_or(in.guidance), base);
    m_seed->setText(in.seedText);
}

RunBar::RunBar(QwenStudioModel &qwen, QWidget *parent)
    : QWidget(parent), m_qwen(qwen), m_blocker(new Readout(QString(), 10, ColorRole::amber)),
      m_caption(new TextView(QString(), Typography::caption(), ColorRole::inkSecondary)),
      m_turboNote(new TextView(QString(), Typography::caption(), ColorRole::amber)), m_button(new RunButton),
      m_shortcut(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this))
{
    m_blocker->setObjectName(QStringLiteral("qwen.runBar.blocker"));
    m_caption->setObjectName(QStringLiteral("qwen.runBar.caption"));
    m_turboNote->setObjectName(QStringLiteral("qwen.runBar.turboNote"));
    m_button->setObjectName(QStringLiteral("qwen.runBar.run"));
    m_blocker->setWordWrap(true);
    m_caption->setWordWrap(true);
    m_turboNote->setWordWrap(true);
    // The key works wherever the focus is in the window. Qt does not emit activated when two
    // enabled shortcuts in reach share a key, so another Ctrl+Return enabled on the same screen
    // would stop this one.
    m_shortcut->setContext(Qt::WindowShortcut);
    // Off until the first apply has told whether a run can start.
    m_shortcut->setEnabled(false);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(9);
    column->addWidget(m_blocker);
    column->addWidget(m_caption);
    column->addWidget(m_turboNote);
    column->addWidget(m_button);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);

    // The button has two roles, and the click asks the model's present state, not the last applied
    // snapshot, to pick one.
    connect(m_button, &QAbstractButton::clicked, this, [this] {
        if (isBusy(m_qwen.state()))
            m_qwen.cancel();
        else
            m_qwen.generate();
    });
    // The key only starts a run and does nothing while one is busy. The test is made again here
    // because the enabled flag dates from the last apply.
    connect(m_shortcut, &QShortcut::activated, this, [this] {
        if (!isBusy(m_qwen.state()) && m_qwen.canGenerate())
            m_qwen.generate();
    });
}

void RunBar::apply(const QwenInputs &in)
{
    const std::optional<Blocker> line = qwen::blocker(in);
    m_blocker->setVisible(line.has_value());
    m_caption->setVisible(line && line->caption);
    if (line) {
        // One Readout serves the different blockers, so text, size, role and line limit are all
        // rewritten; one left out would carry over from the previous blocker.
        m_blocker->setText(line->line.text);
        m_blocker->setSize(line->line.size);
        m_blocker->setRole(line->line.role);
        m_blocker->setLineLimit(line->line.maximumLines);
        if (line->caption)
            m_caption->setText(*line->caption);
    }
    const std::optional<QString> note = qwen::turboNote(in);
    m_turboNote->setVisible(note.has_value());
    if (note)
        m_turboNote->setText(*note);

    if (isBusy(in.state))
        m_button->showCancel();
    else
        m_button->showRun(in.canGenerate);
    // The same test as for the button, so the key works exactly when an enabled RUN is shown.
    m_shortcut->setEnabled(!isBusy(in.state) && in.canGenerate);
}

void RunBar::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::chrome));
}

// The two sections scroll together inside one content widget. The run bar sits outside the scroll
// area, so it stays in view and can still be used while the area is disabled.
ParameterColumn::ParameterColumn(QwenStudioModel &qwen, QWidget *parent)
    : QWidget(parent), m_conditioning(new ConditioningSection(qwen)), m_sampler(new SamplerSection(qwen)),
      m_runBar(new RunBar(qwen))
{
    setObjectName(QStringLiteral("qwen.column"));
    auto *content = new QWidget;
    // The translation context is given by hand, since tr() would look these titles up under the
    // class name.
    studio::layOutColumnSections(
        content, {{QCoreApplication::translate("vm::QwenColumn", "CONDITIONING"), m_conditioning},
                  {QCoreApplication::translate("vm::QwenColumn", "SAMPLER"), m_sampler}});
    m_scroll = studio::makeColumnScrollArea(content);
    m_scroll->setObjectName(QStringLiteral("qwen.column.scroll"));
    m_scroll->setFocusPolicy(Qt::NoFocus); // its controls take focus, and focus scrolls them into view

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_scroll, 1);
    column->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    column->addWidget(m_runBar);
    setFixedWidth(studio::ParameterColumn::columnWidth);
}

void ParameterColumn::apply(const QwenInputs &in)
{
    // The run bar first, so that CANCEL stands where the column's focus goes.
    m_runBar->apply(in);
    // Disabling the area reaches the controls inside it, and a disabled widget loses the focus, so
    // the run button is passed as the place for it to go.
    setEnabledKeepingFocus(*m_scroll, !isBusy(in.state), *m_runBar->button());
    // Qt keeps a child disabled while its parent is, so the setEnabled calls made by the two
    // sections do not reopen a control during a run; they take effect once the area is enabled
    // again.
    m_conditioning->apply(in);
    m_sampler->apply(in);
}

void ParameterColumn::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::panel));
}

} // namespace vm::qwen

/*
 * Builds the settings column and run bar of the image editor and keeps them in step with it. Each
 * control sends its input to a setter or action of the editor; the editor's changed signal then
 * runs refresh, which writes the editor's values back into the widgets. A new source has its own
 * signal and goes to showSource. Writing back must not look like user input, so refresh blocks
 * signals, or the field listens to a signal that only typing emits. The make functions fill the
 * member pointers and must run before showSource and refresh.
 */
#include "screens/image-edit/ImageEditControls.h"

#include "core/PromptAgeGuard.h"
#include "design/FocusHandOff.h"
#include "design/FocusRing.h"
#include "design/Icons.h"
#include "design/Typography.h"
#include "design/widgets/ActivitySpinner.h"
#include "design/widgets/IconView.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/RoleSurface.h"
#include "design/widgets/SurfaceCard.h"
#include "design/widgets/TextViews.h"
#include "screens/image-edit/ImageEditLogic.h"
#include "screens/image-edit/ImageEditWidgets.h"
#include "workspace/GenerativeImageEditor.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

namespace vm {

namespace {

// A card's content with its 14 px padding.
SurfaceCard *card(QLayout *content, const char *name)
{
    // The layout goes to a plain inner widget, which becomes the card's content. The margins set
    // here replace any that the caller gave the layout, so callers set only the spacing.
    auto *inner = new QWidget;
    content->setContentsMargins(14, 14, 14, 14);
    inner->setLayout(content);
    auto *made = new SurfaceCard(inner);
    made->setObjectName(QString::fromLatin1(name));
    return made;
}

TextView *caption(const QString &text, ColorRole role = ColorRole::inkSecondary)
{
    auto *view = new TextView(text, Typography::caption(), role);
    // Wrapping lets a long caption grow downwards in the narrow column, which has no horizontal
    // scrolling.
    view->setWordWrap(true);
    return view;
}

// The stretch between the two pushes the trailing widget to the right edge. The row takes over
// both widgets once it is added to a card's layout.
QHBoxLayout *titleRow(const QString &title, QWidget *trailing)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new SectionLabel(title));
    row->addStretch(1);
    row->addWidget(trailing);
    return row;
}

// The instruction editor's box: the well in a rounded rectangle with a faint outline, ringed
// while the frameless editor inside has the keyboard.
class PromptWell : public QWidget {
public:
    // The keyboard focus lands in the editor inside and not on the well itself, so the well has to
    // be told of it to draw its ring.
    PromptWell() { FocusRing::watchFocusWithin(*this); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::color(ColorRole::well));
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
        QColor outline = Palette::color(ColorRole::ink);
        outline.setAlphaF(0.10);
        painter.setPen(QPen(outline, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 11, 11);
        FocusRing::paintIfFocusWithin(painter, *this, std::nullopt, 4);
    }
};

void setFieldColors(QWidget *field)
{
    QPalette colors = field->palette();
    colors.setColor(QPalette::Text, Palette::color(ColorRole::ink));
    // A transparent base lets the well painted behind the field show through.
    colors.setColor(QPalette::Base, Qt::transparent);
    colors.setColor(QPalette::PlaceholderText, Palette::color(ColorRole::inkFaint));
    field->setPalette(colors);
}

} // namespace

ImageEditControls::ImageEditControls(GenerativeImageEditor &editor, QWidget *parent)
    : QWidget(parent), m_editor(editor)
{
    setObjectName(QStringLiteral("imageEdit.controls"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *panel = new RoleSurface(ColorRole::panel);
    auto *settings = new QVBoxLayout(panel);
    settings->setContentsMargins(24, 24, 24, 24 + 16);
    settings->setSpacing(18);
    auto *intro = new WorkspaceIntro(QCoreApplication::translate(
        "vm::ImageEditControls",
        "Choose a local model, describe the result, and keep as much of the original as you want."));
    settings->addWidget(intro);
    settings->addWidget(makeSourceCard());
    settings->addWidget(makeModelCard());
    settings->addWidget(makeInstructionCard());
    settings->addWidget(makeStrengthCard());
    settings->addStretch(1);

    auto *scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus); // its controls take focus, and focus scrolls them into view
    scroll->setFrameShape(QFrame::NoFrame);
    // The panel takes the width of the scroll area, so the cards reflow with the column and only
    // vertical scrolling is needed.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(panel);
    stack->addWidget(scroll, 1);
    auto *divider = new RoleSurface(ColorRole::line);
    divider->setFixedHeight(1);
    stack->addWidget(divider);
    // The run bar stands outside the scroll area, so status, Cancel and the run button stay in
    // view however far the settings are scrolled.
    stack->addWidget(makeRunBar());
    connect(&m_editor, &GenerativeImageEditor::sourceChanged, this, &ImageEditControls::showSource);
    connect(&m_editor, &GenerativeImageEditor::changed, this, &ImageEditControls::refresh);
    // Both are called once by hand, since the editor may already hold a source and settings and
    // will not signal them again for a new listener.
    showSource();
    refresh();
}

QWidget *ImageEditControls::makeSourceCard()
{
    auto *content = new QVBoxLayout;
    content->setSpacing(12);
    content->addWidget(new SectionLabel(tr("Source image")));

    // This row and the drop prompt below stand for the same thing in two states; showSource shows
    // the row when there is a picture and the prompt when there is none.
    m_sourceRow = new QWidget;
    auto *row = new QHBoxLayout(m_sourceRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    m_thumbnail = new SourceThumbnail(QSize(72, 60), 11);
    row->addWidget(m_thumbnail);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_sourceName = new TextView(QString(), Typography::system(Typography::subheadlineSize, QFont::DemiBold),
                                ColorRole::ink);
    m_sourceName->setObjectName(QStringLiteral("imageEdit.source.name"));
    // Cutting in the middle keeps the start of the name and its extension readable. The small
    // minimum width lets a long name shrink instead of widening the column.
    m_sourceName->setElideMode(Qt::ElideMiddle);
    m_sourceName->setMinimumWidth(40);
    m_sourceSize = new TextView(QString(), Typography::caption(), ColorRole::inkSecondary);
    m_sourceSize->setObjectName(QStringLiteral("imageEdit.source.size"));
    texts->addWidget(m_sourceName);
    texts->addWidget(m_sourceSize);
    row->addLayout(texts, 1);
    auto *replace = new QPushButton(tr("Replace…"));
    replace->setObjectName(QStringLiteral("imageEdit.source.replace"));
    connect(replace, &QPushButton::clicked, this, [this] { m_editor.openImage(); });
    row->addWidget(replace);
    content->addWidget(m_sourceRow);

    m_dropPrompt = new SourceDropPrompt;
    m_dropPrompt->setObjectName(QStringLiteral("imageEdit.source.choose"));
    connect(m_dropPrompt, &QAbstractButton::clicked, this, [this] { m_editor.openImage(); });
    content->addWidget(m_dropPrompt);
    // Kept in a member because showSource changes the card's emphasis later.
    m_sourceCard = card(content, "imageEdit.sourceCard");
    return m_sourceCard;
}

QWidget *ImageEditControls::makeModelCard()
{
    auto *content = new QVBoxLayout;
    content->setSpacing(12);
    content->addLayout(titleRow(tr("Edit model"), caption(tr("Runs locally"))));
    m_modelMenu = new EditModelMenu;
    m_modelMenu->setObjectName(QStringLiteral("imageEdit.model"));
    connect(m_modelMenu, &EditModelMenu::presetChosen, this,
            [this](ModelPreset preset) { m_editor.selectPreset(preset); });
    content->addWidget(m_modelMenu);
    content->addWidget(caption(QCoreApplication::translate(
        "vm::ImageEditControls",
        "The selected model creates the pixels. It may download once before the first edit.")));
    return card(content, "imageEdit.modelCard");
}

QWidget *ImageEditControls::makeInstructionCard()
{
    auto *content = new QVBoxLayout;
    content->setSpacing(11);
    m_count = new TextView(QString(), Typography::monospaced(Typography::captionSize), ColorRole::inkFaint);
    m_count->setObjectName(QStringLiteral("imageEdit.prompt.count"));
    content->addLayout(titleRow(tr("Edit instruction"), m_count));

    auto *well = new PromptWell;
    auto *wellLayout = new QVBoxLayout(well);
    wellLayout->setContentsMargins(9, 9, 9, 9);
    m_prompt = new QPlainTextEdit;
    m_prompt->setObjectName(QStringLiteral("imageEdit.prompt"));
    // Tab moves on to the next control instead of entering a tab character, so the keyboard can
    // leave the box.
    m_prompt->setTabChangesFocus(true);
    m_prompt->setAccessibleName(tr("Edit instruction"));
    m_prompt->setFrameShape(QFrame::NoFrame);
    m_prompt->setFont(Typography::body());
    // The box keeps its own height; longer instructions scroll inside it.
    well->setFixedHeight(88);
    // Together with the transparent base colour this keeps the editor from painting over the well.
    m_prompt->viewport()->setAutoFillBackground(false);
    m_prompt->document()->setDocumentMargin(2);
    setFieldColors(m_prompt);
    // This signal fires for changes made in code too, not just for typing, which is why refresh
    // blocks it when it sets the text.
    connect(m_prompt, &QPlainTextEdit::textChanged, this,
            [this] { m_editor.setPrompt(m_prompt->toPlainText()); });
    wellLayout->addWidget(m_prompt);
    // A separate label laid over the editor, outside the layout and placed by hand. It is created
    // after the editor has joined the well, so it stacks above it, and refresh shows it while the
    // prompt is empty.
    m_promptPlaceholder =
        new TextView(tr("Describe what should change…"), Typography::body(), ColorRole::inkFaint, well);
    m_promptPlaceholder->setObjectName(QStringLiteral("imageEdit.prompt.placeholder"));
    // Clicks on the placeholder pass through to the editor below, which then takes the focus.
    m_promptPlaceholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_promptPlaceholder->move(14, 12);
    m_promptPlaceholder->resize(m_promptPlaceholder->sizeHint());
    content->addWidget(well);

    m_ageWarning = new QWidget;
    m_ageWarning->setObjectName(QStringLiteral("imageEdit.ageWarning"));
    auto *warning = new QHBoxLayout(m_ageWarning);
    warning->setContentsMargins(0, 0, 0, 0);
    warning->setSpacing(6);
    warning->addWidget(new IconView(QStringLiteral("exclamationmark.triangle.fill"),
                                    Typography::captionSize + 1, ColorRole::red),
                       0, Qt::AlignTop);
    warning->addWidget(caption(message(PromptAgeGuardError::underageDescribed), ColorRole::red), 1);
    content->addWidget(m_ageWarning);

    auto *effects = new QGridLayout;
    effects->setHorizontalSpacing(7);
    effects->setVerticalSpacing(7);
    int index = 0;
    for (const ImageEditEffect &effect : imageEditEffects()) {
        auto *button =
            new QPushButton(Icons::icon(effect.symbol, 12, Palette::color(ColorRole::ink)), effect.title);
        button->setObjectName(QStringLiteral("imageEdit.effect.") + effect.title);
        button->setFont(Typography::system(Typography::captionSize, QFont::Medium));
        // A small minimum with an expanding width lets the columns share the row even where a
        // title needs more room.
        button->setMinimumWidth(10);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // An effect replaces the whole instruction and does not add to it. The click touches only
        // the editor; the text box gets the new text from refresh. The prompt is copied into the
        // handler, so it does not depend on the loop's reference.
        connect(button, &QPushButton::clicked, this,
                [this, prompt = effect.prompt] { m_editor.setPrompt(prompt); });
        // Three buttons to a row, filled from the left: index 4 goes to row 1, column 1.
        effects->addWidget(button, index / 3, index % 3);
        ++index;
    }
    content->addLayout(effects);
    m_instructionCard = card(content, "imageEdit.instructionCard");
    return m_instructionCard;
}

QWidget *ImageEditControls::makeStrengthCard()
{
    auto *content = new QVBoxLayout;
    content->setSpacing(12);
    m_strengthValue = new TextView(
        QString(), Typography::monospaced(Typography::captionSize, QFont::DemiBold), ColorRole::accent);
    m_strengthValue->setObjectName(QStringLiteral("imageEdit.strength.value"));
    content->addLayout(titleRow(tr("Edit strength"), m_strengthValue));
    m_strength = new QSlider(Qt::Horizontal);
    m_strength->setObjectName(QStringLiteral("imageEdit.strength"));
    m_strength->setAccessibleName(tr("Edit strength"));
    m_strength->setRange(strengthSliderMinimum, strengthSliderMaximum);
    m_strength->setSingleStep(1);
    // A click on the groove or Page Up moves by one step as the arrow keys do; Qt's default would
    // be ten.
    m_strength->setPageStep(1);
    // The slider holds whole positions, and the pair sliderToStrength and strengthToSlider
    // translates between them and the editor's strength, here on the way in and in refresh on the
    // way out.
    connect(m_strength, &QSlider::valueChanged, this,
            [this](int position) { m_editor.setStrength(sliderToStrength(position)); });
    content->addWidget(m_strength);
    auto *ends = new QHBoxLayout;
    ends->addWidget(caption(tr("Preserve source")));
    ends->addStretch(1);
    ends->addWidget(caption(tr("Transform more")));
    content->addLayout(ends);

    m_advancedToggle = new QToolButton;
    m_advancedToggle->setObjectName(QStringLiteral("imageEdit.advanced"));
    m_advancedToggle->setText(tr("Advanced"));
    m_advancedToggle->setCheckable(true);
    m_advancedToggle->setAutoRaise(true);
    m_advancedToggle->setFont(Typography::caption());
    m_advancedToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_advancedToggle->setArrowType(Qt::RightArrow);
    content->addWidget(m_advancedToggle);
    m_advanced = new QWidget;
    auto *fields = new QVBoxLayout(m_advanced);
    fields->setContentsMargins(0, 10, 0, 0);
    fields->setSpacing(12);
    m_negative = new QLineEdit;
    m_negative->setObjectName(QStringLiteral("imageEdit.negativePrompt"));
    m_negative->setPlaceholderText(tr("Negative prompt"));
    // textEdited is emitted for typing but not for setText, so refresh can write this field and
    // the seed field without blocking signals.
    connect(m_negative, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_editor.setNegativePrompt(text); });
    m_seed = new QLineEdit;
    m_seed->setObjectName(QStringLiteral("imageEdit.seed"));
    m_seed->setPlaceholderText(tr("Random seed"));
    connect(m_seed, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_editor.setSeedText(text); });
    fields->addWidget(m_negative);
    fields->addWidget(m_seed);
    // Hidden to match the unchecked toggle, since toggled is not emitted for the starting state.
    // Folding only hides the fields; what was typed stays in them and in the editor.
    m_advanced->hide();
    content->addWidget(m_advanced);
    connect(m_advancedToggle, &QToolButton::toggled, this, [this](bool open) {
        m_advanced->setVisible(open);
        m_advancedToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });
    return card(content, "imageEdit.strengthCard");
}

QWidget *ImageEditControls::makeRunBar()
{
    auto *bar = new RoleSurface(ColorRole::chrome);
    bar->setObjectName(QStringLiteral("imageEdit.runBar"));
    auto *stack = new QVBoxLayout(bar);
    stack->setContentsMargins(22, 15, 22, 15);
    stack->setSpacing(10);
    auto *status = new QHBoxLayout;
    status->setSpacing(8);
    m_spinner = new ActivitySpinner(14, ColorRole::inkSecondary);
    m_spinner->setObjectName(QStringLiteral("imageEdit.runBar.spinner"));
    m_statusSymbol = new IconView(QStringLiteral("info.circle.fill"), 13, ColorRole::inkSecondary);
    m_statusSymbol->setObjectName(QStringLiteral("imageEdit.runBar.symbol"));
    m_status = new TextView(QString(), Typography::subheadline(), ColorRole::inkSecondary);
    m_status->setObjectName(QStringLiteral("imageEdit.runBar.status"));
    m_status->setElideMode(Qt::ElideRight);
    // As with the source name, a small minimum lets a long status be cut short rather than push
    // Cancel out of the bar.
    m_status->setMinimumWidth(40);
    m_cancel = new QPushButton(tr("Cancel"));
    m_cancel->setObjectName(QStringLiteral("imageEdit.runBar.cancel"));
    m_cancel->setFlat(true);
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_editor.cancel(); });
    status->addWidget(m_spinner);
    status->addWidget(m_statusSymbol);
    status->addWidget(m_status, 1);
    status->addWidget(m_cancel);
    stack->addLayout(status);
    m_progress = new InstrumentProgress(std::nullopt, ColorRole::ink);
    m_progress->setObjectName(QStringLiteral("imageEdit.runBar.progress"));
    stack->addWidget(m_progress);
    m_run = new ProminentButton(QStringLiteral("paintbrush.pointed"));
    m_run->setObjectName(QStringLiteral("imageEdit.run"));
    connect(m_run, &QAbstractButton::clicked, this, [this] { m_editor.generate(); });
    stack->addWidget(m_run);
    return bar;
}

// Takes in the one input of the run bar that does not come from the editor. It is stored, because
// later refreshes started by the editor need it too, and an unchanged value costs no refresh.
void ImageEditControls::setOtherWorkIsBusy(bool busy)
{
    if (m_otherWorkIsBusy == busy)
        return;
    m_otherWorkIsBusy = busy;
    refresh();
}

// Runs on the editor's sourceChanged and apart from refresh, so the thumbnail is not set again at
// every other change. The card's emphasis depends on whether a source URL is set, while the choice
// between row and drop prompt depends on whether there is a picture. Without a picture the old
// name and size stay in the hidden row.
void ImageEditControls::showSource()
{
    m_sourceCard->setEmphasized(sourceCardEmphasized(m_editor.sourceURL().has_value()));
    const bool hasPicture = !m_editor.sourceImage().isNull();
    m_sourceRow->setVisible(hasPicture);
    m_dropPrompt->setVisible(!hasPicture);
    if (hasPicture) {
        m_thumbnail->setImage(m_editor.sourceImage());
        m_sourceName->setText(m_editor.fileName());
        m_sourceSize->setText(m_editor.sourceSizeText());
    }
}

// Brings the settings and the run bar in line with the editor. It runs after each changed signal,
// also while the user is typing, so a text field is written only where it differs from the
// editor's value.
void ImageEditControls::refresh()
{
    m_modelMenu->setPreset(m_editor.selectedPreset());

    m_instructionCard->setEmphasized(
        instructionCardEmphasized(m_editor.sourceURL().has_value(), m_editor.prompt()));
    m_count->setText(characterCountText(m_editor.prompt()));
    // During typing the two texts already agree and the box is left alone. Setting the text
    // regardless would send the cursor to the start and clear the undo history at each key. They
    // differ when the prompt was set elsewhere, for instance by an effect button.
    if (m_prompt->toPlainText() != m_editor.prompt()) {
        // Without the blocker setPlainText would emit textChanged and call the editor's setPrompt
        // again from inside this refresh.
        const QSignalBlocker blocker(m_prompt);
        m_prompt->setPlainText(m_editor.prompt());
    }
    m_promptPlaceholder->setVisible(m_editor.prompt().isEmpty());
    // This shows or hides the warning and nothing more; whether the run button can be pressed is
    // decided by editRunBar below.
    m_ageWarning->setVisible(PromptAgeGuard::matchedPattern(m_editor.prompt()).has_value());

    m_strengthValue->setText(strengthText(m_editor.strength()));
    {
        // A strength between two slider positions is shown at a whole one. Unblocked, valueChanged
        // would send that rounded value back and alter the editor's strength. The braces end the
        // block as soon as the slider is set.
        const QSignalBlocker blocker(m_strength);
        m_strength->setValue(strengthToSlider(m_editor.strength()));
    }
    // The comparison protects the cursor, which setText would move to the end while the user edits
    // in the middle of the text. The seed below is handled in the same way.
    if (m_negative->text() != m_editor.negativePrompt())
        m_negative->setText(m_editor.negativePrompt());
    if (m_seed->text() != m_editor.seedText())
        m_seed->setText(m_editor.seedText());

    // The bar's look is worked out in one call from the editor's state and the busy flag of other
    // work, so that text, symbol, progress and button agree with one another.
    const EditRunBar bar = editRunBar(m_editor.state(), m_editor.statusText(), m_otherWorkIsBusy,
                                      m_editor.canGenerate(), m_editor.hasOutput());
    m_spinner->setVisible(bar.busy);
    m_progress->setVisible(bar.busy);
    m_progress->setValue(bar.progress);
    m_statusSymbol->setSymbol(bar.symbol);
    m_statusSymbol->setRole(bar.symbolRole);
    m_status->setText(bar.text);
    // The line keeps to one line; a sentence cut short there is read whole from here.
    m_status->setToolTip(bar.text);
    // Screen readers are given the whole sentence too, as the visible line may be cut short.
    m_status->setAccessibleDescription(bar.text);
    m_run->setTitle(bar.buttonTitle);
    // Cancel stands from the moment an edit is started, before its first report. The keyboard
    // follows the edit: Cancel takes the run button's focus when an edit starts and gives it back
    // when the edit ends, where Qt would pass it on to the next control (the rail) as the focused
    // button is disabled or hidden.
    if (m_editor.isBusy()) {
        // The order matters: a hidden button cannot take focus, so Cancel is shown first, then
        // given the focus, and only then may the run button be disabled.
        m_cancel->setVisible(true);
        handFocus(*m_run, *m_cancel);
        m_run->setEnabled(bar.buttonEnabled);
    } else {
        // The same in reverse: the run button gets its new state before the focus is handed to it,
        // as a disabled button cannot take it, and Cancel is hidden last.
        m_run->setEnabled(bar.buttonEnabled);
        handFocus(*m_cancel, *m_run);
        m_cancel->setVisible(false);
    }
}

} // namespace vm

/*
 * Builds the Prompt Lab screen and keeps it in step with one PromptLabModel, which holds the
 * state. Control runs in a circle: a widget's handler passes the user's input to the model, the
 * model signals changed, and refresh() copies the model's state back into the widgets. To keep
 * that circle from feeding itself, the handlers listen to signals that only user actions raise, or
 * refresh() blocks the signals while it writes. Streamed text takes a shorter way, from
 * resultChanged to the result pane alone. The widgets must all exist before the first refresh(),
 * which the constructor calls last.
 */
#include "prompt/lab/PromptLabView.h"

#include "design/FocusRing.h"
#include "design/Typography.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/RoleSurface.h"
#include "design/widgets/SectionHeading.h"
#include "design/widgets/SegmentedControl.h"
#include "design/widgets/StatusDot.h"
#include "design/widgets/StencilButton.h"
#include "design/widgets/TextViews.h"
#include "prompt/lab/PromptLabLogic.h"
#include "prompt/lab/PromptLabResultPane.h"
#include "workspace/SessionModel.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace vm {

namespace {

// Fixed, so the result pane takes any extra width of the window. With an inset of 14 on each side,
// a section has 330 - 28 = 302 pixels for its rows.
constexpr int columnWidth = 330;
constexpr int sideInset = 14;

// A section's content with the column's side insets and a bottom inset.
QWidget *inset(QLayout *content, int bottom)
{
    auto *holder = new QWidget;
    content->setContentsMargins(sideInset, 0, sideInset, bottom);
    holder->setLayout(content);
    return holder;
}

// The order is a contract: segment n stands for entry n of allReasoningEfforts, because the click
// handler indexes that array with the segment number and refresh() looks the number up there.
// Sorting or filtering the labels would select the wrong effort.
QStringList effortLabels()
{
    QStringList labels;
    for (ReasoningEffort effort : allReasoningEfforts)
        labels << label(effort);
    return labels;
}

// Follows the order of allPromptTargets for the same reason: the target control translates between
// segment and value by position.
QStringList targetLabels()
{
    QStringList labels;
    for (PromptTarget target : allPromptTargets)
        labels << label(target);
    return labels;
}

// A value that is not found gives the size of the array, not -1. For the fixed enum arrays this
// does not matter as long as they list each value; for the list of models refresh() has to handle
// it.
template <typename Array, typename Value> int indexOf(const Array &values, Value value)
{
    return int(std::find(values.begin(), values.end(), value) - values.begin());
}

// The idea box: the well with a line frame around the editor.
class IdeaBox : public RoleSurface {
public:
    IdeaBox() : RoleSurface(ColorRole::well) { FocusRing::watchFocusWithin(*this); }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // The base class paints first, so that the frame and the focus ring lie on top of the
        // well.
        RoleSurface::paintEvent(event);
        QPainter painter(this);
        painter.setPen(QPen(Palette::color(ColorRole::line), 1));
        // A pen one unit wide is centred on its path. Moving the path in by half a pixel puts the
        // line on whole pixels: in a box 100 wide it runs from 0.5 to 99.5 and covers the first
        // and the last column.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        // The frameless idea editor inside draws no ring: the box does.
        FocusRing::paintIfFocusWithin(painter, *this, std::nullopt, 0);
    }
};

// Starts from the field's present palette, so colour roles not named here keep their values. The
// transparent base lets the panel or well behind the field show through.
void setTextColor(QWidget *field, ColorRole role)
{
    QPalette colors = field->palette();
    colors.setColor(QPalette::Text, Palette::color(role));
    colors.setColor(QPalette::Base, Qt::transparent);
    colors.setColor(QPalette::PlaceholderText, Palette::color(ColorRole::inkFaint));
    field->setPalette(colors);
}

} // namespace

// Hands over to the other constructor with the secret stores of the session, so both build the
// same screen. Services is filled by position here: a member added or moved in that struct changes
// what these values mean.
PromptLabView::PromptLabView(const PromptDestinations &destinations, QWidget *parent)
    : PromptLabView(destinations,
                    PromptLabModel::Services{destinations.session.secretStore(), nullptr,
                                             std::chrono::seconds(240),
                                             destinations.session.sessionSecretStore()},
                    parent)
{
}

// The lab model is made before the body runs, since the section builders capture it in their
// handlers and the result pane takes a reference to it. This widget is its parent and deletes it.
PromptLabView::PromptLabView(const PromptDestinations &destinations, PromptLabModel::Services services,
                             QWidget *parent)
    : QWidget(parent), m_lab(new PromptLabModel(std::move(services), this))
{
    setObjectName(QStringLiteral("promptLab"));
    setWindowTitle(tr("Prompt Lab"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(makeHeader());
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));

    auto *body = new RoleSurface(ColorRole::paper);
    auto *row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(makeColumn());
    row->addWidget(new Hairline(Qt::Vertical, ColorRole::line));
    // Made after the column but before the connections and refresh(), both of which use it. Its
    // constructor already reads the lab model once.
    m_resultPane = new PromptLabResultPane(destinations, *m_lab, this);
    row->addWidget(m_resultPane, 1);
    stack->addWidget(body, 1);

    connect(m_lab, &PromptLabModel::changed, this, [this] { refresh(); });
    // A streamed piece changes the result alone, thousands of times: the pane shows them a frame
    // at a time.
    connect(m_lab, &PromptLabModel::resultChanged, m_resultPane, &PromptLabResultPane::scheduleRefresh);
    // Gives the fields their first colours; later changes of scheme come in through changeEvent().
    // The endpoint, key and idea fields were made by makeColumn() above.
    applyFieldColors();
    refresh();
}

// Builds the header with empty texts. The subtitle, status word and privacy note, as well as the
// colours of the dot and the note, are filled in by refresh() before the constructor returns, so
// the roles given here are only starting values.
QWidget *PromptLabView::makeHeader()
{
    auto *header = new ConsoleHeader;
    header->setObjectName(QStringLiteral("promptLab.header"));
    m_title = new ConsoleTitle(tr("PROMPT LAB"), QString());
    m_title->setObjectName(QStringLiteral("promptLab.header.title"));
    header->addItem(m_title);
    header->addItem(new ConsoleHeaderDivider);

    auto *status = new QWidget;
    auto *statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(14, 0, 14, 0);
    statusRow->setSpacing(7);
    m_statusDot = new StatusDot(6, ColorRole::inkFaint);
    m_statusDot->setObjectName(QStringLiteral("promptLab.header.dot"));
    m_statusWord = new Stencil(QString(), 10.5, ColorRole::inkSecondary);
    m_statusWord->setObjectName(QStringLiteral("promptLab.header.status"));
    statusRow->addWidget(m_statusDot);
    statusRow->addWidget(m_statusWord);
    header->addItem(status);
    header->addItem(new ConsoleHeaderDivider);

    auto *privacy = new QWidget;
    auto *privacyRow = new QHBoxLayout(privacy);
    privacyRow->setContentsMargins(14, 0, 14, 0);
    m_privacy = new Stencil(QString(), 10.5, ColorRole::amber);
    m_privacy->setObjectName(QStringLiteral("promptLab.header.privacy"));
    privacyRow->addWidget(m_privacy);
    header->addItem(privacy);
    header->addFlexibleSpace(12);
    return header;
}

// Stacks the three numbered sections in a scroll area and puts the run area below it, outside the
// scrolling part. The run button and the failure text therefore stay in view when the window is
// too low for the sections.
QWidget *PromptLabView::makeColumn()
{
    auto *column = new RoleSurface(ColorRole::panel);
    column->setObjectName(QStringLiteral("promptLab.column"));
    column->setFixedWidth(columnWidth);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *sections = new QWidget;
    auto *list = new QVBoxLayout(sections);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    list->addWidget(new SectionHeading(tr("PROVIDER"), QStringLiteral("01")));
    list->addWidget(makeProviderSection());
    list->addWidget(new Hairline(Qt::Horizontal, ColorRole::rule));
    list->addWidget(new SectionHeading(tr("MODEL"), QStringLiteral("02")));
    list->addWidget(makeModelSection());
    list->addWidget(new Hairline(Qt::Horizontal, ColorRole::rule));
    list->addWidget(new SectionHeading(tr("IDEA"), QStringLiteral("03")));
    list->addWidget(makeIdeaSection());
    // Takes up spare height, so the sections stay together at the top instead of spreading out.
    list->addStretch(1);

    auto *scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus); // its controls take focus, and focus scrolls them into view
    scroll->setObjectName(QStringLiteral("promptLab.column.scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // With no horizontal bar, a row wider than the column would be cut off with no way to reach
    // the rest. The maximum widths of the key field and the model menu help the rows stay within
    // it.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(sections);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget(), which turns background filling on for the widget it is given. Set
    // earlier, this would be undone and the sections would cover the panel colour.
    sections->setAutoFillBackground(false);
    stack->addWidget(scroll, 1);
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    stack->addWidget(makeRunArea());
    return column;
}

QWidget *PromptLabView::makeProviderSection()
{
    auto *content = new QVBoxLayout;
    content->setSpacing(0);
    m_provider = new QComboBox;
    m_provider->setObjectName(QStringLiteral("promptLab.provider"));
    // Entries go in by the order of allPromptProviders, because the handler below uses the menu
    // index as an index into that array.
    for (PromptProvider provider : allPromptProviders)
        m_provider->addItem(label(provider));
    m_provider->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_provider->setFont(Typography::system(11));
    // activated is raised by a user's choice and not by setCurrentIndex(), so refresh() can set
    // the entry without calling setProvider() again.
    connect(m_provider, &QComboBox::activated, this,
            [this](int index) { m_lab->setProvider(allPromptProviders[std::size_t(index)]); });
    content->addWidget(new ParameterRow(tr("Service"), m_provider));

    // Endpoint, key and notice sit in one holder, so refresh() swaps them for the on-device
    // caption by hiding a single widget.
    m_cloudRows = new QWidget;
    auto *cloud = new QVBoxLayout(m_cloudRows);
    cloud->setContentsMargins(0, 0, 0, 0);
    cloud->setSpacing(0);
    m_endpoint = new QLineEdit;
    m_endpoint->setObjectName(QStringLiteral("promptLab.endpoint"));
    m_endpoint->setAccessibleName(tr("API endpoint"));
    m_endpoint->setFrame(false);
    m_endpoint->setFont(Typography::monospaced(11));
    m_endpoint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_endpoint->setMinimumWidth(214);
    // textEdited, unlike textChanged, stays silent when refresh() calls setText(), so a value
    // coming from the model is not sent back to it.
    connect(m_endpoint, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_lab->setBaseUrl(text); });
    m_key = new QLineEdit;
    m_key->setObjectName(QStringLiteral("promptLab.apiKey"));
    m_key->setAccessibleName(tr("API key"));
    m_key->setFrame(false);
    m_key->setEchoMode(QLineEdit::Password);
    m_key->setPlaceholderText(QStringLiteral("paste key"));
    m_key->setFont(Typography::monospaced(11));
    m_key->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_key->setMaximumWidth(150);
    // The model gets the key with each edit, which is what lets the status word and the fetch
    // button follow the typing. Storing it is a separate step, taken on Return or when models are
    // fetched.
    connect(m_key, &QLineEdit::textEdited, this, [this](const QString &text) { m_lab->setApiKey(text); });
    connect(m_key, &QLineEdit::returnPressed, this, [this] { m_lab->storeApiKey(); });
    cloud->addWidget(new FieldDivider);
    cloud->addWidget(new ParameterRow(tr("Endpoint"), m_endpoint));
    cloud->addWidget(new FieldDivider);
    cloud->addWidget(new ParameterRow(tr("API key"), m_key));
    // Why the key is not kept in the keyring, where the key was typed.
    m_keyNotice = new TextView(QString(), Typography::caption(), ColorRole::amber);
    m_keyNotice->setObjectName(QStringLiteral("promptLab.keyNotice"));
    m_keyNotice->setWordWrap(true);
    // The row carries the margins around the notice. Hiding the row removes them too; hiding the
    // text alone would leave a gap of 4 + 8 = 12 pixels.
    m_keyNoticeRow = new QWidget;
    auto *noticeBox = new QVBoxLayout(m_keyNoticeRow);
    noticeBox->setContentsMargins(0, 4, 0, 8);
    noticeBox->addWidget(m_keyNotice);
    cloud->addWidget(m_keyNoticeRow);
    content->addWidget(m_cloudRows);

    m_onDeviceCaption = new TextView(QString(), Typography::caption(), ColorRole::inkMuted);
    m_onDeviceCaption->setObjectName(QStringLiteral("promptLab.onDeviceCaption"));
    m_onDeviceCaption->setWordWrap(true);
    m_onDeviceRow = new QWidget;
    auto *captionBox = new QVBoxLayout(m_onDeviceRow);
    captionBox->setContentsMargins(0, 8, 0, 8);
    captionBox->addWidget(m_onDeviceCaption);
    content->addWidget(m_onDeviceRow);
    return inset(content, 12);
}

// Builds two alternatives for the same place: the fetch button while there are no models, and the
// rows for choosing one as soon as there are some. refresh() shows one or the other. Since the
// button goes away once a list has arrived, it serves the first successful fetch.
QWidget *PromptLabView::makeModelSection()
{
    auto *content = new QVBoxLayout;
    content->setSpacing(0);

    m_fetchArea = new QWidget;
    auto *fetchBox = new QVBoxLayout(m_fetchArea);
    fetchBox->setContentsMargins(0, 6, 0, 6);
    m_fetch = new StencilButton(tr("FETCH MODELS"), 11, ColorRole::ink, 30, 12);
    m_fetch->setObjectName(QStringLiteral("promptLab.fetch"));
    m_fetch->setColors(ColorRole::ink, std::nullopt, ColorRole::line);
    m_fetch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_fetch, &QAbstractButton::clicked, this, [this] {
        // Stores first, because a key that was pasted and followed by a click here never passed
        // through Return in the key field.
        m_lab->storeApiKey();
        m_lab->loadModels();
    });
    fetchBox->addWidget(m_fetch);
    content->addWidget(m_fetchArea);

    m_modelRows = new QWidget;
    auto *rows = new QVBoxLayout(m_modelRows);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    m_modelMenu = new QComboBox;
    m_modelMenu->setObjectName(QStringLiteral("promptLab.model"));
    m_modelMenu->setMaximumWidth(176);
    m_modelMenu->setFont(Typography::system(11));
    m_modelMenu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The menu index is used directly in the model's list, so both must have the same order;
    // refresh() sees to that by filling the menu from that list. The range test covers -1 and a
    // list that has become shorter than the menu.
    connect(m_modelMenu, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && std::size_t(index) < m_lab->models().size())
            m_lab->setSelectedModel(m_lab->models()[std::size_t(index)]);
    });
    rows->addWidget(new ParameterRow(tr("Model"), m_modelMenu));
    rows->addWidget(new FieldDivider);

    // Holds the effort control and the word "UNSUPPORTED" side by side. refresh() shows one of
    // them, so the row keeps its place whether or not the model can reason.
    auto *reasoning = new QWidget;
    auto *reasoningBox = new QHBoxLayout(reasoning);
    reasoningBox->setContentsMargins(0, 0, 0, 0);
    m_reasoning = new SegmentedControl(effortLabels(), 8.5, 20, 172);
    m_reasoning->setObjectName(QStringLiteral("promptLab.reasoning"));
    connect(m_reasoning, &SegmentedControl::activated, this,
            [this](int index) { m_lab->setReasoning(allReasoningEfforts[std::size_t(index)]); });
    m_unsupported = new Readout(tr("UNSUPPORTED"), 10, ColorRole::inkFaint);
    m_unsupported->setObjectName(QStringLiteral("promptLab.reasoningUnsupported"));
    reasoningBox->addWidget(m_reasoning);
    reasoningBox->addWidget(m_unsupported);
    m_reasoningRow = new ParameterRow(tr("Reasoning"), reasoning);
    rows->addWidget(m_reasoningRow);
    rows->addWidget(new FieldDivider);
    m_context = new Readout(QString(), 12, ColorRole::inkSecondary);
    m_context->setObjectName(QStringLiteral("promptLab.context"));
    rows->addWidget(new ParameterRow(tr("Context"), m_context));
    rows->addWidget(new FieldDivider);
    m_catalogue = new Readout(QString(), 10.5, ColorRole::inkFaint);
    m_catalogue->setObjectName(QStringLiteral("promptLab.catalogue"));
    rows->addWidget(new ParameterRow(tr("Catalogue"), m_catalogue));
    content->addWidget(m_modelRows);
    return inset(content, 12);
}

// Does not go through inset(): the target row and the box row each bring sideInset themselves, and
// the box row adds it at the bottom as well. The placeholder is a separate label laid over the
// editor, and refresh() shows it while the model's idea is empty.
QWidget *PromptLabView::makeIdeaSection()
{
    auto *section = new QWidget;
    auto *stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    m_target = new SegmentedControl(targetLabels(), 11, 22);
    m_target->setObjectName(QStringLiteral("promptLab.target"));
    connect(m_target, &SegmentedControl::activated, this,
            [this](int index) { m_lab->setTarget(allPromptTargets[std::size_t(index)]); });
    auto *targetRow = new QHBoxLayout;
    targetRow->setContentsMargins(sideInset, 0, sideInset, 0);
    targetRow->addWidget(new ParameterRow(tr("Target"), m_target));
    stack->addLayout(targetRow);

    auto *box = new IdeaBox;
    box->setObjectName(QStringLiteral("promptLab.ideaBox"));
    // The label names the editor inside, the control that takes focus.
    box->setAccessibleName(QString());
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(7, 7, 7, 7);
    m_idea = new QPlainTextEdit;
    m_idea->setObjectName(QStringLiteral("promptLab.idea"));
    m_idea->setAccessibleName(tr("Idea"));
    // Tab moves on to the next control instead of typing a tab character, so the keyboard does not
    // get stuck in the editor.
    m_idea->setTabChangesFocus(true);
    m_idea->setFrameShape(QFrame::NoFrame);
    m_idea->setFont(Typography::system(12.5));
    m_idea->setMinimumHeight(96);
    m_idea->viewport()->setAutoFillBackground(false);
    m_idea->document()->setDocumentMargin(5);
    // textChanged is also raised by setPlainText(), unlike the line edits' textEdited, which is
    // why refresh() blocks this editor's signals when it writes the idea.
    connect(m_idea, &QPlainTextEdit::textChanged, this, [this] { m_lab->setIdea(m_idea->toPlainText()); });
    boxLayout->addWidget(m_idea);
    m_ideaPlaceholder = new TextView(QStringLiteral("a diving helmet on a workbench"),
                                     Typography::system(12.5), ColorRole::inkFaint, box);
    m_ideaPlaceholder->setObjectName(QStringLiteral("promptLab.ideaPlaceholder"));
    // The label was made after the editor and has the same parent, so it lies above it. Without
    // this attribute a click on the words would miss the editor.
    m_ideaPlaceholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    // No layout places the label, so it is set by hand to where typed text begins: across, 7 of
    // box margin and 5 of document margin make 12. A change to either margin has to be followed
    // here, and the size is set by hand on the next line.
    m_ideaPlaceholder->move(12, 13);
    m_ideaPlaceholder->resize(m_ideaPlaceholder->sizeHint());
    auto *boxRow = new QHBoxLayout;
    boxRow->setContentsMargins(sideInset, 0, sideInset, sideInset);
    boxRow->addWidget(box);
    stack->addLayout(boxRow);
    return section;
}

// Builds the run button, its shortcut and the failure text. Title, enabled state and colours of
// the button come from runButton() through refresh(), so the values given here last only until
// then.
QWidget *PromptLabView::makeRunArea()
{
    auto *area = new RoleSurface(ColorRole::chrome);
    area->setObjectName(QStringLiteral("promptLab.runArea"));
    auto *stack = new QVBoxLayout(area);
    stack->setContentsMargins(sideInset, 12, sideInset, 12);
    stack->setSpacing(9);
    m_run = new StencilButton(tr("WRITE PROMPT"), 11.5, ColorRole::paper, 34, 12);
    m_run->setObjectName(QStringLiteral("promptLab.run"));
    m_run->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_run, &QAbstractButton::clicked, this, [this] {
        // The lab refuses a run it cannot do; the button is disabled then anyway.
        if (m_lab->canRun())
            m_lab->run();
    });
    // Ctrl+Return writes the prompt from anywhere on the screen, as it runs the studios; the
    // menu's Generate leaves the keys to the screen outside the Studio and Video.
    m_runShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    m_runShortcut->setContext(Qt::WindowShortcut);
    // Goes through click(), so the shortcut ends in the same handler as the mouse, with the same
    // canRun() test.
    connect(m_runShortcut, &QShortcut::activated, m_run, [this] {
        if (m_run->isEnabled())
            m_run->click();
    });
    m_run->setToolTip(QKeySequence(Qt::CTRL | Qt::Key_Return).toString(QKeySequence::NativeText));
    stack->addWidget(m_run);
    m_failure = new Readout(QString(), 10.5, ColorRole::red);
    m_failure->setObjectName(QStringLiteral("promptLab.failure"));
    m_failure->setWordWrap(true);
    // A long message wraps over at most three lines and is then cut with an ellipsis, which keeps
    // the run area from pushing the sections away.
    m_failure->setLineLimit(3);
    m_failure->setElideMode(Qt::ElideRight);
    stack->addWidget(m_failure);
    return area;
}

void PromptLabView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    const bool recolour =
        event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange;
    // A palette event can arrive while the screen is still being built. The idea editor is the
    // last of the three coloured fields to be made, so once it is there the endpoint and key
    // fields are too.
    if (recolour && m_idea)
        applyFieldColors();
}

void PromptLabView::applyFieldColors()
{
    // Native fields take their colours from their palette: set them from the roles whenever the
    // scheme changes.
    setTextColor(m_endpoint, ColorRole::inkSecondary);
    setTextColor(m_key, ColorRole::ink);
    setTextColor(m_idea, ColorRole::ink);
}

// Copies the whole state of the model into the widgets and never calls one of its setters. It runs
// on each changed signal, including those caused by the user's own typing, so text fields are
// written only where they differ from the model. It can be called at any time after construction.
void PromptLabView::refresh()
{
    const PromptLabModel &lab = *m_lab;
    const bool onDevice = lab.provider() == PromptProvider::onDevice;
    const std::optional<QString> availability = lab.onDeviceAvailability();

    m_title->setSubtitle(label(lab.provider()));
    const LabText status = headerStatus(lab.provider(), lab.apiKey(), lab.keyOnlyInSession(), availability);
    m_statusWord->setText(status.text);
    m_statusDot->setRole(status.role);
    const LabText note = privacyNote(lab.provider());
    m_privacy->setText(note.text);
    m_privacy->setRole(note.role);

    m_provider->setCurrentIndex(indexOf(allPromptProviders, lab.provider()));
    m_cloudRows->setVisible(!onDevice);
    m_onDeviceRow->setVisible(onDevice);
    const LabText caption = onDeviceCaption(availability);
    m_onDeviceCaption->setText(caption.text);
    m_onDeviceCaption->setRole(caption.role);
    // While the user types, the field already holds the model's text and is left alone. An
    // unconditional setText() would move the cursor to the end after each key.
    if (m_endpoint->text() != lab.baseUrl()) {
        // Shown from its start: the scheme and host say more than the path's end.
        m_endpoint->setText(lab.baseUrl());
        if (!m_endpoint->hasFocus())
            m_endpoint->setCursorPosition(0);
    }
    // Compared first for the same reason: an edit in the middle of the key must not lose its
    // place.
    if (m_key->text() != lab.apiKey())
        m_key->setText(lab.apiKey());
    m_keyNoticeRow->setVisible(lab.keyNotice().has_value());
    m_keyNotice->setText(lab.keyNotice().value_or(QString()));

    const bool hasModels = !lab.models().empty();
    m_fetchArea->setVisible(!hasModels);
    m_modelRows->setVisible(hasModels);
    const FetchButtonState fetch = fetchButton(lab.apiKey(), lab.isWorking());
    m_fetch->setTitle(fetch.title);
    m_fetch->setEnabled(fetch.enabled);
    m_fetch->setDimmed(fetch.dimmed);

    {
        // Clearing and filling the menu changes its current entry along the way; the blocker keeps
        // those steps from being announced. It ends with this block.
        const QSignalBlocker blocker(m_modelMenu);
        QStringList names;
        for (const AssistModel &model : lab.models())
            names << model.name;
        QStringList shown;
        for (int i = 0; i < m_modelMenu->count(); ++i)
            shown << m_modelMenu->itemText(i);
        // The menu is rebuilt only when the names differ, so a refresh for some other reason
        // leaves its entries untouched.
        if (shown != names) {
            m_modelMenu->clear();
            m_modelMenu->addItems(names);
        }
        int selected = -1;
        if (lab.selectedModel())
            selected = indexOf(lab.models(), *lab.selectedModel());
        // indexOf gives the list's size for a model that is not in it. With 3 models that is 3,
        // which fails the test and becomes -1, no entry; the -1 for no selection at all passes
        // through unchanged.
        m_modelMenu->setCurrentIndex(selected < int(lab.models().size()) ? selected : -1);
    }
    // No selected model counts as one that cannot reason, so the pointer-like access on the right
    // is reached only when there is a model.
    const bool reasons = lab.selectedModel() && lab.selectedModel()->supportsReasoning;
    m_reasoningRow->setTitleEnabled(reasons);
    m_reasoning->setVisible(reasons);
    m_unsupported->setVisible(!reasons);
    m_reasoning->setCurrentIndex(indexOf(allReasoningEfforts, lab.reasoning()));
    m_context->setText(contextLabel(lab.selectedModel()));
    m_catalogue->setText(catalogueText(lab.models().size()));

    m_target->setCurrentIndex(indexOf(allPromptTargets, lab.target()));
    // Locked while the lab works, so the user cannot switch the target here under a running
    // rewrite, whose instructions and send button depend on it.
    m_target->setEnabled(!lab.isWorking());
    // Writing the text resets the cursor and the undo history, so it is done only when the idea
    // was changed from somewhere other than this editor.
    if (m_idea->toPlainText() != lab.idea()) {
        const QSignalBlocker blocker(m_idea);
        m_idea->setPlainText(lab.idea());
    }
    m_ideaPlaceholder->setVisible(lab.idea().isEmpty());

    const RunButtonState run = runButton(lab.canRun(), lab.isWorking());
    m_run->setTitle(run.title);
    m_run->setEnabled(run.enabled);
    m_run->setColors(run.text, run.fill, run.frame);
    // A hidden label takes no space in the layout, so the run area shrinks back as soon as the
    // failure is cleared.
    m_failure->setVisible(lab.failure().has_value());
    m_failure->setText(lab.failure().value_or(QString()));

    // Called directly and not by scheduleRefresh(), so the pane's buttons and target title change
    // together with the rest of the screen. Text shown by this call still counts against the
    // pane's budget for the frame.
    m_resultPane->refresh();
}

} // namespace vm

#include "screens/studio/FastImageParameterColumn.h"

#include "core/PromptAgeGuard.h"
#include "core/PromptAgeGuardError.h"
#include "design/Typography.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/SectionHeading.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/FastImageStudioLogic.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/StudioModel.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace vm {

namespace {

const QString runHint = QStringLiteral("Ctrl+↩");

// A fill in one palette colour behind its children.
class Fill : public QWidget {
public:
    Fill(ColorRole role, QWidget *parent = nullptr) : QWidget(parent), m_role(role) {}

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Palette::color(m_role)); }

private:
    ColorRole m_role;
};

// The prompt box: the well with a line border around the editor.
class PromptBox : public Fill {
public:
    using Fill::Fill;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        Fill::paintEvent(event);
        QPainter painter(this);
        painter.setPen(Palette::color(ColorRole::line));
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

} // namespace

FastRunButton::FastRunButton(QWidget *parent) : QAbstractButton(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(label());
}

void FastRunButton::setMode(Mode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    setAccessibleName(label());
    update();
}

void FastRunButton::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        update();
}

void FastRunButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QFont stencil = Typography::stencil(11.5);
    if (m_mode == Mode::cancel) {
        painter.setPen(Palette::color(ColorRole::line));
        painter.drawRect(box);
        painter.setFont(stencil);
        painter.setPen(Palette::color(ColorRole::ink));
        painter.drawText(rect(), Qt::AlignCenter, label());
        return;
    }
    const bool enabled = isEnabled();
    painter.fillRect(rect(), Palette::color(enabled ? ColorRole::ink : ColorRole::well));
    if (!enabled) {
        painter.setPen(Palette::color(ColorRole::line));
        painter.drawRect(box);
    }
    QColor title = Palette::color(enabled ? ColorRole::paper : ColorRole::inkMuted);
    QColor hint = Palette::color(enabled ? ColorRole::paper : ColorRole::inkFaint);
    if (enabled)
        hint.setAlphaF(0.55 * hint.alphaF());
    const QFont hintFont = Typography::monospaced(10);
    const qreal titleWidth = QFontMetricsF(stencil).horizontalAdvance(label());
    const qreal hintWidth = QFontMetricsF(hintFont).horizontalAdvance(runHint);
    const qreal x = (width() - titleWidth - 10 - hintWidth) / 2;
    painter.setFont(stencil);
    painter.setPen(title);
    painter.drawText(QRectF(x, 0, titleWidth + 2, height()), Qt::AlignLeft | Qt::AlignVCenter, label());
    painter.setFont(hintFont);
    painter.setPen(hint);
    painter.drawText(QRectF(x + titleWidth + 10, 0, hintWidth + 2, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, runHint);
}

FastImageParameterColumn::FastImageParameterColumn(StudioModel &root, QWidget *parent)
    : QWidget(parent), m_root(root), m_model(*root.fastModel())
{
    setObjectName(QStringLiteral("fast.column"));
    setFixedWidth(330);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("fast.column.scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *sections = new Fill(ColorRole::panel);
    auto *list = new QVBoxLayout(sections);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    list->addWidget(new SectionHeading(QStringLiteral("CONDITIONING"), QStringLiteral("01"), sections));
    list->addWidget(makeConditioning());
    list->addWidget(new Hairline(Qt::Horizontal, ColorRole::rule, sections));
    list->addWidget(new SectionHeading(QStringLiteral("SAMPLER"), QStringLiteral("02"), sections));
    list->addWidget(makeSampler());
    list->addStretch(1);
    m_scroll->setWidget(sections);
    stack->addWidget(m_scroll, 1);
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::line, this));
    stack->addWidget(makeRunBar());

    const auto update = [this] { refresh(); };
    for (auto signal : {&WorkerStudioModel::promptChanged, &WorkerStudioModel::seedTextChanged,
                        &WorkerStudioModel::stepsChanged, &WorkerStudioModel::stateChanged})
        connect(&m_model, signal, this, update);
    connect(&m_model, &FastImageStudioModel::selectedModelChanged, this, update);
    connect(&m_model, &FastImageStudioModel::canvasPresetChanged, this, update);
    connect(&m_model.library(), &FastImageLibrary::statesChanged, this, update);
    connect(&m_model.library(), &FastImageLibrary::isDownloadingChanged, this, update);
    connect(&m_model.engineLibrary(), &QwenImageLibrary::engineStatusChanged, this, update);
    connect(&root, &StudioModel::changed, this, update);
    if (QwenStudioModel *qwen = root.qwenModel())
        connect(qwen, &WorkerStudioModel::stateChanged, this, update);
    refresh();
}

QWidget *FastImageParameterColumn::makeConditioning()
{
    auto *section = new QWidget;
    auto *stack = new QVBoxLayout(section);
    stack->setContentsMargins(14, 0, 14, 13);
    stack->setSpacing(7);
    auto *box = new PromptBox(ColorRole::well, section);
    box->setAccessibleName(QStringLiteral("Prompt"));
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(7, 7, 7, 7);
    m_prompt = new QPlainTextEdit(box);
    m_prompt->setObjectName(QStringLiteral("fast.prompt"));
    m_prompt->setFrameShape(QFrame::NoFrame);
    m_prompt->setFont(Typography::system(12.5));
    m_prompt->setMinimumHeight(110 - 14);
    m_prompt->viewport()->setAutoFillBackground(false);
    m_prompt->setStyleSheet(QStringLiteral("background: transparent;"));
    m_prompt->setTabChangesFocus(true);
    boxLayout->addWidget(m_prompt);
    m_placeholder =
        new TextView(QStringLiteral("Describe the image. Both models follow long, specific prompts well."),
                     Typography::system(12.5), ColorRole::inkFaint, box);
    m_placeholder->setObjectName(QStringLiteral("fast.prompt.placeholder"));
    m_placeholder->setWordWrap(true);
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_placeholder->move(12, 13);
    m_placeholder->setFixedWidth(330 - 28 - 24);
    stack->addWidget(box);
    m_ageWarning =
        new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), message(PromptAgeGuardError{}),
                        Typography::caption(), ColorRole::red, section);
    m_ageWarning->setObjectName(QStringLiteral("fast.ageWarning"));
    m_ageWarning->textView()->setWordWrap(true);
    stack->addWidget(m_ageWarning);
    connect(m_prompt, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = m_prompt->toPlainText();
        if (text != m_model.prompt())
            m_model.setPrompt(text);
        refresh();
    });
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
    m_modelMenu->setAccessibleName(QStringLiteral("Model"));
    for (FastImageModel model : allFastImageModels)
        m_modelMenu->addItem(displayName(model), int(model));
    connect(m_modelMenu, &QComboBox::activated, this, [this](int index) {
        m_model.setSelectedModel(FastImageModel(m_modelMenu->itemData(index).toInt()));
    });
    stack->addWidget(new ParameterRow(QStringLiteral("Model"), m_modelMenu, section));
    m_description = new Readout(QString(), 10, ColorRole::inkMuted, section);
    m_description->setObjectName(QStringLiteral("fast.description"));
    m_description->setWordWrap(true);
    stack->addWidget(padded(m_description, QMargins(0, 0, 0, 8)));
    stack->addWidget(new FieldDivider(section));

    m_canvasMenu = new QComboBox;
    m_canvasMenu->setObjectName(QStringLiteral("fast.canvas"));
    m_canvasMenu->setAccessibleName(QStringLiteral("Canvas"));
    m_canvasMenu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (FastImageCanvas canvas : allFastImageCanvases)
        m_canvasMenu->addItem(label(canvas), int(canvas));
    connect(m_canvasMenu, &QComboBox::activated, this, [this](int index) {
        m_model.setCanvasPreset(FastImageCanvas(m_canvasMenu->itemData(index).toInt()));
    });
    stack->addWidget(new ParameterRow(QStringLiteral("Canvas"), m_canvasMenu, section));
    stack->addWidget(new FieldDivider(section));

    auto *stepper = new QWidget;
    auto *steps = new QHBoxLayout(stepper);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(10);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    m_stepDown = new CardButton(QStringLiteral("−"), CardButton::Style::bordered, QString(), stepper);
    m_stepDown->setObjectName(QStringLiteral("fast.steps.down"));
    m_stepDown->setAccessibleName(QStringLiteral("Fewer steps"));
    m_stepUp = new CardButton(QStringLiteral("+"), CardButton::Style::bordered, QString(), stepper);
    m_stepUp->setObjectName(QStringLiteral("fast.steps.up"));
    m_stepUp->setAccessibleName(QStringLiteral("More steps"));
    buttons->addWidget(m_stepDown);
    buttons->addWidget(m_stepUp);
    steps->addLayout(buttons);
    m_steps = new Readout(QString(), 12, ColorRole::ink, stepper);
    m_steps->setObjectName(QStringLiteral("fast.steps"));
    m_steps->setMinimumWidth(14);
    m_steps->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    steps->addWidget(m_steps);
    connect(m_stepDown, &QAbstractButton::clicked, this,
            [this] { m_model.setSteps(std::clamp<std::int64_t>(m_model.steps() - 1, 1, 50)); });
    connect(m_stepUp, &QAbstractButton::clicked, this,
            [this] { m_model.setSteps(std::clamp<std::int64_t>(m_model.steps() + 1, 1, 50)); });
    stack->addWidget(new ParameterRow(QStringLiteral("Steps"), stepper, section));
    stack->addWidget(new FieldDivider(section));

    auto *seed = new QWidget;
    auto *seedLine = new QHBoxLayout(seed);
    seedLine->setContentsMargins(0, 0, 0, 0);
    seedLine->setSpacing(9);
    m_seed = new QLineEdit(seed);
    m_seed->setObjectName(QStringLiteral("fast.seed"));
    m_seed->setAccessibleName(QStringLiteral("Generation seed"));
    m_seed->setPlaceholderText(QStringLiteral("random"));
    m_seed->setFrame(false);
    m_seed->setFont(Typography::monospaced(12));
    m_seed->setAlignment(Qt::AlignRight);
    m_seed->setMaximumWidth(132);
    m_seed->setStyleSheet(QStringLiteral("background: transparent;"));
    seedLine->addWidget(m_seed);
    auto *random =
        new CardButton(QString(), CardButton::Style::borderless, QStringLiteral("arrow.clockwise"), seed);
    random->setObjectName(QStringLiteral("fast.seed.random"));
    random->setToolTip(QStringLiteral("New random seed"));
    random->setAccessibleName(QStringLiteral("New random seed"));
    seedLine->addWidget(random);
    connect(m_seed, &QLineEdit::textEdited, this, [this](const QString &text) { m_model.setSeedText(text); });
    connect(random, &QAbstractButton::clicked, this, [this] {
        const quint64 value = QRandomGenerator::global()->bounded(quint64(1) << 63);
        m_model.setSeedText(QString::number(value));
    });
    stack->addWidget(new ParameterRow(QStringLiteral("Seed"), seed, section));
    return section;
}

QWidget *FastImageParameterColumn::makeRunBar()
{
    auto *bar = new Fill(ColorRole::chrome, this);
    bar->setObjectName(QStringLiteral("fast.runBar"));
    auto *stack = new QVBoxLayout(bar);
    stack->setContentsMargins(14, 12, 14, 12);
    stack->setSpacing(9);
    m_blocker = new Readout(QString(), 10, ColorRole::amber, bar);
    m_blocker->setObjectName(QStringLiteral("fast.runBar.blocker"));
    m_blocker->setWordWrap(true);
    stack->addWidget(m_blocker);
    m_run = new FastRunButton(bar);
    m_run->setObjectName(QStringLiteral("fast.runBar.run"));
    connect(m_run, &QAbstractButton::clicked, this, [this] { run(); });
    stack->addWidget(m_run);
    m_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    m_shortcut->setContext(Qt::WindowShortcut);
    connect(m_shortcut, &QShortcut::activated, this, [this] {
        if (m_run->mode() == FastRunButton::Mode::run && m_run->isEnabled())
            m_model.generate();
    });
    return bar;
}

void FastImageParameterColumn::run()
{
    if (m_run->mode() == FastRunButton::Mode::cancel)
        m_model.cancel();
    else
        m_model.generate();
}

void FastImageParameterColumn::refresh()
{
    const bool busy = m_model.state().isBusy();
    m_scroll->widget()->setEnabled(!busy);

    if (m_prompt->toPlainText() != m_model.prompt()) {
        const QSignalBlocker block(m_prompt);
        m_prompt->setPlainText(m_model.prompt());
    }
    m_placeholder->setVisible(m_model.prompt().isEmpty());
    m_ageWarning->setVisible(PromptAgeGuard::matchedPattern(m_model.prompt()).has_value());

    const FastImageModel selected = m_model.selectedModel();
    m_modelMenu->setCurrentIndex(m_modelMenu->findData(int(selected)));
    m_description->setText(summary(selected));
    m_canvasMenu->setCurrentIndex(m_canvasMenu->findData(int(m_model.canvasPreset())));
    m_steps->setText(QString::number(m_model.steps()));
    m_stepDown->setEnabled(m_model.steps() > 1);
    m_stepUp->setEnabled(m_model.steps() < 50);
    if (m_seed->text() != m_model.seedText())
        m_seed->setText(m_model.seedText());

    FastBlockerInputs in;
    in.state = m_model.state();
    in.fit = m_model.memoryFit();
    in.install = m_model.library().state(selected).kind;
    in.engineReady = m_model.engineLibrary().engineStatus().is(QwenEngineStatus::Kind::ready);
    in.model = selected;
    const std::optional<FastBlockerLine> blocker = fastBlocker(in);
    m_blocker->setVisible(blocker.has_value());
    if (blocker) {
        m_blocker->setText(blocker->text);
        m_blocker->setSize(blocker->size);
        m_blocker->setRole(blocker->role);
        m_blocker->setLineLimit(blocker->maxLines);
    }
    m_run->setMode(busy ? FastRunButton::Mode::cancel : FastRunButton::Mode::run);
    m_run->setEnabled(busy || m_model.canGenerate());
    m_shortcut->setEnabled(!busy && m_model.canGenerate());
}

} // namespace vm

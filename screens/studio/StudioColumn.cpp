/*
 * Builds the Studio's parameter column and keeps its parts in step with the models. Edits and
 * clicks go to StudioModel; its changed signal then runs the refresh() of the conditioning,
 * lineage and run bar parts, which read their values back from the model. Lineage also follows the
 * image history, and the run bar the session's renders. These constructors connect their signals
 * and then call refresh() once, since no signal announces the starting state.
 */
#include "screens/studio/StudioColumn.h"

#include "design/FocusRing.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/DisclosureGroup.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/IconView.h"
#include "design/widgets/PromptBox.h"
#include "design/widgets/RunButton.h"
#include "design/widgets/SectionHeading.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/StudioLogic.h"
#include "screens/studio/StudioSampler.h"
#include "screens/studio/StudioScreenFrame.h"
#include "workspace/HistoryListModels.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace vm::studio {

// A plain painted strip that doesn't notice changes to its field: whoever writes fraction must
// call update() as well, as WordMeterView::set() does, or the old fill stays on screen.
class WordMeterView::Bar : public QWidget {
public:
    double fraction = 0;
    QSize sizeHint() const override { return {100, 2}; }
    // A minimum width of 0 lets the bar give way first in a narrow row, leaving the room to the
    // readout.
    QSize minimumSizeHint() const override { return {0, 2}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Palette::color(ColorRole::line));
        // The clamp keeps the fill inside the track: at a width of 200, a fraction of 0.25 fills
        // 50 px and 1.3 fills 200 px.
        painter.fillRect(QRectF(0, 0, width() * std::clamp(fraction, 0.0, 1.0), height()),
                         Palette::color(ColorRole::inkFaint));
    }
};

WordMeterView::WordMeterView(QWidget *parent)
    : QWidget(parent), m_bar(new Bar), m_readout(new Readout(QString(), 9.5, ColorRole::inkMuted))
{
    m_bar->setObjectName(QStringLiteral("bar"));
    m_readout->setObjectName(QStringLiteral("readout"));
    m_bar->setFixedHeight(2);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(m_bar, 1, Qt::AlignVCenter);
    row->addWidget(m_readout, 0, Qt::AlignVCenter);
}

// Stores the fraction as given, so fraction() can return a value outside 0 to 1; limiting it is
// left to the painting. Both copies start at 0, so a first call with 0 rightly skips the repaint.
void WordMeterView::set(double fraction, const QString &text)
{
    m_readout->setText(text);
    if (m_fraction != fraction) {
        m_fraction = fraction;
        m_bar->fraction = fraction;
        m_bar->update();
    }
}

AgeGuardWarning::AgeGuardWarning(QWidget *parent)
    : QWidget(parent),
      m_text(
          new TextView(tr("This prompt describes someone under 18. Use clearly adult subjects, 18 or older. "
                          "The app will not generate that content."),
                       Typography::caption(), ColorRole::red))
{
    m_text->setWordWrap(true);
    m_text->setObjectName(QStringLiteral("text"));
    auto *icon = new IconView(QStringLiteral("exclamationmark.triangle.fill"), Typography::captionSize,
                              ColorRole::red);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    // Top alignment keeps the triangle beside the first line when the sentence wraps.
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
}

// m_negative is passed to the disclosure group as its content, so it must stay declared before
// m_negativeGroup. The group's title is empty until refresh() sets it.
ConditioningSection::ConditioningSection(StudioModel &root, QWidget *parent)
    : QWidget(parent), m_root(root), m_prompt(new PromptBox(tr("Describe the image"), 84, tr("Prompt"))),
      m_warning(new AgeGuardWarning), m_meter(new WordMeterView),
      m_negative(new PromptBox(QString(), 54, tr("Negative prompt"))),
      m_negativeGroup(new DisclosureGroup(QString(), m_negative))
{
    m_prompt->setObjectName(QStringLiteral("studio.prompt"));
    m_warning->setObjectName(QStringLiteral("studio.ageGuard"));
    m_meter->setObjectName(QStringLiteral("studio.wordMeter"));
    m_negative->setObjectName(QStringLiteral("studio.negativePrompt"));
    m_negativeGroup->setObjectName(QStringLiteral("studio.negative"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 0, 14, 13);
    column->setSpacing(7);
    column->addWidget(m_prompt);
    column->addWidget(m_warning);
    column->addWidget(m_meter);
    column->addWidget(m_negativeGroup);

    // An edit goes to the model, and the model's changed signal brings the text back through
    // refresh(). Text that the model changes by itself reaches the box by the same path.
    connect(m_prompt, &PromptBox::textEdited, this, [this](const QString &text) { m_root.setPrompt(text); });
    connect(m_negative, &PromptBox::textEdited, this,
            [this](const QString &text) { m_root.setNegativePrompt(text); });
    connect(&m_root, &StudioModel::changed, this, [this] { refresh(); });
    refresh();
}

// The warning, the meter and the group title are worked out anew from the model's text on each
// change, so they can't lag behind it. Showing the warning doesn't disable RUN here; the run bar
// takes that from canGenerate().
void ConditioningSection::refresh()
{
    const QString &prompt = m_root.prompt();
    m_prompt->setText(prompt);
    m_negative->setText(m_root.negativePrompt());
    m_warning->setVisible(ageGuardMatches(prompt));
    const WordMeter meter = wordMeter(prompt);
    m_meter->set(meter.fraction, meter.text);
    m_negativeGroup->setTitle(negativeHeader(m_root.negativePrompt()));
}

LineageRowView::LineageRowView(QWidget *parent)
    : QAbstractButton(parent), m_seed(new Readout(QString(), 10.5, ColorRole::inkSecondary)),
      m_size(new Readout(QString(), 10.5, ColorRole::inkFaint))
{
    m_seed->setObjectName(QStringLiteral("seed"));
    m_size->setObjectName(QStringLiteral("size"));
    // The labels lie on top of the button. This attribute lets mouse events on them through to the
    // row, which then handles the click and shows its own cursor.
    m_seed->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_size->setAttribute(Qt::WA_TransparentForMouseEvents);
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    // The left margin is the 5 px lamp plus a 9 px gap. The lamp is painted, not laid out, so this
    // sum must follow the lamp size in paintEvent().
    row->setContentsMargins(5 + 9, 5, 0, 5);
    row->setSpacing(0);
    row->addWidget(m_seed, 0, Qt::AlignVCenter);
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(m_size, 0, Qt::AlignVCenter);
}

// The id is what a later click uses to find the record, so it must change together with the texts.
// The labels take their own updates; the row repaints just when the lamp's colour changes.
void LineageRowView::set(const QString &id, const QString &seed, const QString &size, bool current)
{
    m_id = id;
    m_seed->setText(seed);
    m_size->setText(size);
    m_seed->setRole(current ? ColorRole::ink : ColorRole::inkSecondary);
    setAccessibleName(seed + QLatin1Char(' ') + size);
    if (m_current != current) {
        m_current = current;
        update();
    }
}

void LineageRowView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::color(m_current ? ColorRole::green : ColorRole::line));
    // Dividing by 2.0 keeps the half pixel: a height of 24 puts the lamp at 9.5, where integer
    // division would give 9 and set it off centre.
    painter.drawEllipse(QRectF(0, (height() - 5) / 2.0, 5, 5));
    FocusRing::paintIfFocused(painter, *this);
}

// The rows are created once and reused; refresh() fills or hides them and creates none. Their
// number is fixed by lineageLength.
LineageSection::LineageSection(StudioModel &studio, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_root(studio), m_session(session), m_list(new QVBoxLayout(this)),
      m_empty(new Readout(tr("no runs yet"), 10.5, ColorRole::inkFaint))
{
    m_empty->setObjectName(QStringLiteral("studio.lineage.empty"));
    m_list->setContentsMargins(14, 0, 14, 12);
    m_list->setSpacing(0);
    m_emptyRow = new QWidget;
    auto *emptyLayout = new QHBoxLayout(m_emptyRow);
    emptyLayout->setContentsMargins(0, 5, 0, 5);
    emptyLayout->addWidget(m_empty);
    emptyLayout->addStretch(1);
    m_list->addWidget(m_emptyRow);
    for (std::size_t i = 0; i < lineageLength; ++i) {
        auto *row = new LineageRowView;
        row->setObjectName(QStringLiteral("studio.lineage.row%1").arg(i));
        m_list->addWidget(row);
        m_rows.push_back(row);
        // Looks the record up by id at the moment of the click, because the row may have been
        // refilled since it was connected. The first match is opened and ends the search. If the
        // record has left the history, the click does nothing.
        connect(row, &QAbstractButton::clicked, this, [this, row] {
            for (const GenerationRecord &record : m_session.history())
                if (record.id == row->recordID()) {
                    m_root.openRecord(record);
                    return;
                }
        });
    }
    connect(&m_root, &StudioModel::changed, this, [this] { refresh(); });
    // The rows depend on the history and on the current record, which change separately, so both
    // sources are watched.
    connect(&m_session.imageHistoryModel(), &ImageHistoryModel::changed, this, [this] { refresh(); });
    refresh();
}

// With two records in the history, the first two rows are filled and shown, the others are hidden
// and the empty note is hidden. A hidden row keeps its old id, which is harmless because it can't
// be clicked. The loop runs over the widgets, so surplus entries would be ignored.
void LineageSection::refresh()
{
    const std::vector<LineageRow> rows = lineage(m_session.history(), m_root.currentRecord());
    m_emptyRow->setVisible(rows.empty());
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const bool shown = i < rows.size();
        if (shown)
            m_rows[i]->set(rows[i].id, rows[i].seed, rows[i].size, rows[i].current);
        m_rows[i]->setVisible(shown);
    }
}

RunBar::RunBar(StudioModel &studio, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_root(studio), m_session(session),
      m_status(new Readout(QString(), 10, ColorRole::amber)), m_button(new RunButton)
{
    m_status->setObjectName(QStringLiteral("studio.runBar.status"));
    m_button->setObjectName(QStringLiteral("studio.runBar.run"));
    m_status->setWordWrap(true);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(9);
    column->addWidget(m_status);
    column->addWidget(m_button);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);

    // The choice between cancelling and generating is made from the model's state at the click,
    // not from what the button last showed.
    connect(m_button, &QAbstractButton::clicked, this, [this] {
        if (m_root.workState().isBusy())
            m_root.cancel();
        else
            m_root.generate();
    });
    connect(&m_root, &StudioModel::changed, this, [this] { refresh(); });
    // The status line names the render of another workspace.
    connect(&m_session, &SessionModel::rendersChanged, this, [this] { refresh(); });
    refresh();
}

void RunBar::refresh()
{
    const std::optional<StatusLine> line =
        statusLine(m_root.workState(), m_session.renderingElsewhere(WorkspaceSection::studio));
    // A hidden line takes no room in the layout, so the bar shrinks to the button when there is
    // nothing to report.
    m_status->setVisible(line.has_value());
    // The optional may be read only when it is set. Size, role and line limit belong to the
    // message and are set with it, so no style from an earlier message remains.
    if (line) {
        m_status->setText(line->text);
        m_status->setSize(line->size);
        m_status->setRole(line->role);
        m_status->setLineLimit(line->maximumLines);
    }
    // CANCEL is offered whenever the model is busy, whatever canGenerate() says; that test governs
    // RUN alone.
    if (m_root.workState().isBusy())
        m_button->showCancel();
    else
        m_button->showRun(m_root.canGenerate());
}

void RunBar::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::chrome));
}

// The scroll area takes ownership of content, which should already have its layout when passed in.
// The returned area has no parent yet, so the caller must place it in a layout or own it.
QScrollArea *makeColumnScrollArea(QWidget *content)
{
    auto *scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus); // its controls take focus, and focus scrolls them into view
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width. With the horizontal bar switched off, anything
    // whose minimum width exceeds the viewport is cut off at the side.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    // Zero-height arrow buttons and empty page areas leave just the handle visible; its minimum
    // height keeps it easy to grab in long content.
    scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
                       "QScrollBar::handle:vertical { background: rgba(128,128,128,110); border-radius: 2px; "
                       "min-height: 24px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    return scroll;
}

// The sections are made in the initialisers, but m_scroll is set in the body, because its content
// has to be laid out first. The sampler gets the hardware profile instead of the whole session.
ParameterColumn::ParameterColumn(StudioModel &studio, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_conditioning(new ConditioningSection(studio)),
      m_sampler(new SamplerSection(studio, session.hardwareProfile())),
      m_lineage(new LineageSection(studio, session)), m_runBar(new RunBar(studio, session))
{
    setObjectName(QStringLiteral("studio.column"));
    auto *content = new QWidget;
    studio::layOutColumnSections(
        content, {{QCoreApplication::translate("vm::StudioColumn", "CONDITIONING"), m_conditioning},
                  {QCoreApplication::translate("vm::StudioColumn", "SAMPLER"), m_sampler},
                  {QCoreApplication::translate("vm::StudioColumn", "LINEAGE"), m_lineage}});
    m_scroll = makeColumnScrollArea(content);
    m_scroll->setObjectName(QStringLiteral("studio.column.scroll"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The stretch gives the scroll area the spare height, while the run bar takes what it needs
    // and stays in view. When a status line appears, the bar grows and the scroll area shrinks.
    column->addWidget(m_scroll, 1);
    column->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    column->addWidget(m_runBar);
    setFixedWidth(columnWidth);
}

void ParameterColumn::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::panel));
}

} // namespace vm::studio

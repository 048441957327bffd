#include "prompt/lab/PromptLabResultPane.h"

#include "design/FrameCoalescer.h"
#include "design/Typography.h"
#include "design/widgets/ActivitySpinner.h"
#include "design/widgets/CanvasBackdrop.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/RoleSurface.h"
#include "design/widgets/StencilButton.h"
#include "design/widgets/TextViews.h"
#include "prompt/PromptLabModel.h"
#include "prompt/lab/PromptLabLogic.h"
#include "workspace/StudioModel.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace vm {

// The rewrite, selectable, in a column at most 620 px wide centred in the pane with 34 px
// around it. Pieces that arrive are appended to the document (before the cursor mark), so that
// each costs what the piece costs and a selection or scroll position survives the stream.
class ResultTextView : public QTextEdit {
public:
    static constexpr int inset = 34;
    static constexpr int maximumColumn = 620;

    explicit ResultTextView(QWidget *parent = nullptr) : QTextEdit(parent)
    {
        setObjectName(QStringLiteral("promptLab.result.text"));
        setReadOnly(true);
        setUndoRedoEnabled(false);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFrameShape(QFrame::NoFrame);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
        setFont(Typography::system(15));
        document()->setDocumentMargin(0);
        applyColors();
    }

    void applyColors()
    {
        QPalette colors = palette();
        colors.setColor(QPalette::Base, Qt::transparent);
        colors.setColor(QPalette::Text, Palette::color(ColorRole::ink));
        setPalette(colors);
    }

    // Shows `text` in place of everything shown, without the cursor mark.
    void reset(const QString &text)
    {
        document()->clear();
        m_cursorShown = false;
        QTextCursor cursor(document());
        QTextBlockFormat spacing;
        spacing.setLineHeight(5, QTextBlockFormat::LineDistanceHeight);
        cursor.setBlockFormat(spacing);
        cursor.insertText(text);
    }

    // Shows `piece` after the text shown, before the cursor mark.
    void append(QStringView piece)
    {
        // Positions from the document, which counts "\r\n" as one break where the text has two.
        QTextCursor cursor(document());
        cursor.setPosition(document()->characterCount() - 1 - (m_cursorShown ? 1 : 0));
        cursor.insertText(piece.toString());
    }

    void setCursorShown(bool shown)
    {
        if (shown == m_cursorShown)
            return;
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        if (shown)
            cursor.insertText(QString(resultCursor));
        else
            cursor.deletePreviousChar();
        m_cursorShown = shown;
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        const int side = std::max(inset, (width() - maximumColumn) / 2);
        setViewportMargins(side, inset, side, inset);
        QTextEdit::resizeEvent(event);
    }

private:
    bool m_cursorShown = false;
};

PromptLabResultPane::PromptLabResultPane(StudioModel &root, PromptLabModel &lab, QWidget *parent)
    : QWidget(parent), m_root(root), m_lab(lab)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *backdrop = new CanvasBackdrop;
    backdrop->setObjectName(QStringLiteral("promptLab.result.display"));
    auto *display = new QVBoxLayout(backdrop);
    display->setContentsMargins(0, 0, 0, 0);
    m_text = new ResultTextView;
    display->addWidget(m_text);

    m_reasoning = new QWidget;
    m_reasoning->setObjectName(QStringLiteral("promptLab.result.reasoning"));
    auto *reasoningRow = new QHBoxLayout(m_reasoning);
    reasoningRow->setContentsMargins(0, 0, 0, 0);
    reasoningRow->setSpacing(9);
    m_spinner = new ActivitySpinner(16, ColorRole::inkSecondary);
    reasoningRow->addWidget(m_spinner);
    reasoningRow->addWidget(new Readout(QStringLiteral("REASONING"), 10.5, ColorRole::inkSecondary));
    display->addWidget(m_reasoning, 0, Qt::AlignCenter);

    m_placeholder = new Readout(QString(), 10.5, ColorRole::inkFaint);
    m_placeholder->setObjectName(QStringLiteral("promptLab.result.placeholder"));
    display->addWidget(m_placeholder, 0, Qt::AlignCenter);
    column->addWidget(backdrop, 1);

    column->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));

    auto *bar = new RoleSurface(ColorRole::chrome);
    bar->setObjectName(QStringLiteral("promptLab.actionBar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(10);
    m_send = new StencilButton(QString(), 11, ColorRole::paper, 30, 18);
    m_send->setObjectName(QStringLiteral("promptLab.send"));
    m_send->setColors(ColorRole::paper, ColorRole::ink, std::nullopt);
    m_copy = new StencilButton(QStringLiteral("COPY"), 11, ColorRole::inkSecondary, 30, 16);
    m_copy->setObjectName(QStringLiteral("promptLab.copy"));
    m_copy->setColors(ColorRole::inkSecondary, std::nullopt, ColorRole::line);
    m_counter = new Readout(QString(), 9.5, ColorRole::inkFaint);
    m_counter->setObjectName(QStringLiteral("promptLab.counter"));
    row->addWidget(m_send);
    row->addWidget(m_copy);
    row->addStretch(1);
    row->addWidget(m_counter);
    column->addWidget(bar);

    connect(m_send, &QAbstractButton::clicked, this, [this] { send(); });
    connect(m_copy, &QAbstractButton::clicked, this, [this] { copy(); });
    m_frames = new FrameCoalescer([this] { refresh(); }, this);
    refresh();
}

void PromptLabResultPane::scheduleRefresh()
{
    m_frames->request();
}

void PromptLabResultPane::refresh()
{
    const QString &result = m_lab.result();
    const ResultDisplay display = resultDisplay(result, m_lab.isReasoning(), m_lab.isWorking());
    m_text->applyColors();
    m_text->setVisible(display == ResultDisplay::text);
    m_reasoning->setVisible(display == ResultDisplay::reasoning);
    m_placeholder->setVisible(display == ResultDisplay::waiting || display == ResultDisplay::empty);
    m_placeholder->setText(emptyDisplayText(m_lab.isWorking()));
    showResult(result);
    m_text->setCursorShown(display == ResultDisplay::text && m_lab.isWorking());

    const bool hasResult = !result.isEmpty();
    m_send->setTitle(sendTitle(m_lab.target()));
    for (StencilButton *button : {m_send, m_copy}) {
        button->setEnabled(hasResult);
        button->setDimmed(!hasResult);
    }
    const LabText count = counter(hasResult, m_words.count(), m_lab.isReasoning());
    m_counter->setText(count.text);
    m_counter->setRole(count.role);
}

void PromptLabResultPane::showResult(const QString &result)
{
    // A result of the same epoch only grew: show and count what is new.
    if (m_lab.resultEpoch() == m_shownEpoch && result.size() >= m_shownLength) {
        const QStringView piece = QStringView(result).mid(m_shownLength);
        if (piece.isEmpty())
            return;
        m_text->append(piece);
        m_words.add(piece);
    } else {
        m_text->reset(result);
        m_words = {};
        m_words.add(result);
        m_shownEpoch = m_lab.resultEpoch();
    }
    m_shownLength = result.size();
}

void PromptLabResultPane::send()
{
    if (!m_lab.result().isEmpty())
        deliverPrompt(m_root, m_lab.target(), m_lab.result());
}

void PromptLabResultPane::copy()
{
    if (!m_lab.result().isEmpty())
        QApplication::clipboard()->setText(m_lab.result());
}

} // namespace vm

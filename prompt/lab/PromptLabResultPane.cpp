/*
 * Shows the lab's result as it grows and offers it for sending or copying. refresh() reads the lab
 * model, picks one of three displays, lets showResult() add the next piece of text, and then sets
 * the buttons and counter from what is known. showResult() works within a character budget per
 * frame and asks the FrameCoalescer for another round while text is left over. The shown text, its
 * word count and the shown epoch belong together and change only in showResult(), which keeps the
 * shown text a prefix of the result.
 */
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
#include "prompt/lab/ResultTextView.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace vm {

PromptLabResultPane::PromptLabResultPane(const PromptDestinations &destinations, PromptLabModel &lab,
                                         QWidget *parent)
    : QWidget(parent), m_destinations(destinations), m_lab(lab)
{
    setObjectName(QStringLiteral("promptLab.result"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *backdrop = new CanvasBackdrop;
    backdrop->setObjectName(QStringLiteral("promptLab.result.display"));
    auto *display = new QVBoxLayout(backdrop);
    display->setContentsMargins(0, 0, 0, 0);
    // The text, the reasoning row and the placeholder share this one layout; refresh() makes
    // exactly one of them visible.
    m_text = new ResultTextView;
    display->addWidget(m_text);

    m_reasoning = new QWidget;
    m_reasoning->setObjectName(QStringLiteral("promptLab.result.reasoning"));
    auto *reasoningRow = new QHBoxLayout(m_reasoning);
    reasoningRow->setContentsMargins(0, 0, 0, 0);
    reasoningRow->setSpacing(9);
    m_spinner = new ActivitySpinner(16, ColorRole::inkSecondary);
    reasoningRow->addWidget(m_spinner);
    reasoningRow->addWidget(new Readout(tr("REASONING"), 10.5, ColorRole::inkSecondary));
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
    m_copy = new StencilButton(tr("COPY"), 11, ColorRole::inkSecondary, 30, 16);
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
    m_frames = new FrameCoalescer(
        [this] {
            // Only this callback renews the budget. A direct refresh() in between draws on what is
            // left: after 4000 characters it can show 96 more.
            m_shownThisFrame = 0;
            refresh();
        },
        this);
    // Has to come last: it touches the widgets made above, and showResult() may call m_frames.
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
    // The text view takes its size now, not a turn later: text laid out at the size it had
    // while hidden would be laid out again.
    m_text->parentWidget()->layout()->activate();
    m_placeholder->setText(emptyDisplayText(m_lab.isWorking()));
    showResult(result);
    // The mark stays while the text catches up with a finished answer.
    m_text->setCursorShown(display == ResultDisplay::text && (m_lab.isWorking() || !showsWholeResult()));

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
    // A result of the same epoch only grew; another one keeps what it shares with the text shown.
    const QString &shown = m_text->text();
    qsizetype kept = shown.size();
    if (m_lab.resultEpoch() != m_shownEpoch) {
        // Finds the common start. With "a red fox" shown and "a red hen" as the new result, 6
        // characters are kept, "fox" is cut and "hen" is appended. The search stops at the shorter
        // of the two, so a shorter or empty result is fine.
        kept = std::mismatch(shown.begin(), shown.end(), result.begin(), result.end()).first - shown.begin();
        m_shownEpoch = m_lab.resultEpoch();
    }
    if (kept < shown.size()) {
        m_text->truncate(kept);
        // A WordCounter cannot count backwards, so after a cut it starts afresh on the text that
        // remains.
        m_words = {};
        m_words.add(m_text->text());
    }
    // A result of 10000 characters that arrives at once is shown as 4096, 4096 and 1808 over three
    // frames. The budget never drops below zero, because a piece is at most as long as what is
    // left of it.
    const QStringView piece = QStringView(result).mid(kept, shownPerFrame - m_shownThisFrame);
    if (piece.isEmpty())
        return;
    m_text->append(piece);
    m_words.add(piece);
    m_shownThisFrame += piece.size();
    if (!showsWholeResult())
        m_frames->request();
}

// Comparing lengths is enough once showResult() has run, since the shown text is then a prefix of
// the result.
bool PromptLabResultPane::showsWholeResult() const
{
    return m_text->text().size() == m_lab.result().size();
}

void PromptLabResultPane::send()
{
    // Takes the lab's result, not the text on screen, so sending while the display is still
    // catching up delivers everything received so far. copy() does the same.
    if (!m_lab.result().isEmpty())
        deliverPrompt(m_destinations, m_lab.target(), m_lab.result());
}

void PromptLabResultPane::copy()
{
    if (!m_lab.result().isEmpty())
        QApplication::clipboard()->setText(m_lab.result());
}

} // namespace vm

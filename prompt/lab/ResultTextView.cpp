#include "prompt/lab/ResultTextView.h"

#include "design/Palette.h"
#include "design/Typography.h"
#include "prompt/lab/PromptLabLogic.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>

namespace vm {

namespace {

// The most text laid out in one step: a longer run is inserted a part at a time, each part
// cut before the next is added.
constexpr qsizetype runPart = 4096;

// Characters a text cursor turns into a paragraph break. A line separator is one too: a block
// ending in it would show an empty line after the cut.
bool breaksParagraph(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
}

// Characters a document reads as the edges of a frame; shown as the replacement character.
bool marksFrame(QChar c)
{
    return c == QChar(0xFDD0) || c == QChar(0xFDD1);
}

} // namespace

ResultTextView::ResultTextView(QWidget *parent) : QTextEdit(parent)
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
    truncate(0);
    applyColors();
}

void ResultTextView::applyColors()
{
    QPalette colors = palette();
    colors.setColor(QPalette::Base, Qt::transparent);
    colors.setColor(QPalette::Text, Palette::color(ColorRole::ink));
    setPalette(colors);
}

void ResultTextView::append(QStringView piece)
{
    insertAtEnd(piece);
    // The text may have brought the scroll bar, and so a narrower column.
    cutAgainIfWidthChanged();
}

void ResultTextView::truncate(qsizetype length)
{
    if (length <= 0) {
        document()->clear();
        QTextBlockFormat spacing;
        spacing.setLineHeight(5, QTextBlockFormat::LineDistanceHeight);
        QTextCursor(document()).setBlockFormat(spacing);
        m_text.clear();
        m_cuts.clear();
        m_cutWidth = document()->textWidth();
        m_cursorShown = false;
        return;
    }
    if (length >= m_text.size())
        return;
    QTextCursor cursor(document());
    cursor.setPosition(documentPosition(length));
    cursor.setPosition(documentPosition(m_text.size()), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    m_text.truncate(length);
    // A cut right at the end went with the text after it.
    m_cuts.erase(std::lower_bound(m_cuts.begin(), m_cuts.end(), length), m_cuts.end());
}

void ResultTextView::setCursorShown(bool shown)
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

// Text position t is preceded by the cuts before it, each one position in the document.
int ResultTextView::documentPosition(qsizetype textPosition) const
{
    const auto cutsBefore = std::lower_bound(m_cuts.begin(), m_cuts.end(), textPosition) - m_cuts.begin();
    return int(textPosition + cutsBefore);
}

qsizetype ResultTextView::textPosition(int documentPosition) const
{
    // The k-th cut sits at document position m_cuts[k] + k, rising with k.
    qsizetype low = 0;
    qsizetype high = qsizetype(m_cuts.size());
    while (low < high) {
        const qsizetype middle = (low + high) / 2;
        if (m_cuts[std::size_t(middle)] + middle < documentPosition)
            low = middle + 1;
        else
            high = middle;
    }
    // Past the text lies only the cursor mark.
    return std::clamp<qsizetype>(documentPosition - low, 0, m_text.size());
}

void ResultTextView::insertAtEnd(QStringView piece)
{
    // A resize on the way (the scroll bar coming) waits for the text to be whole.
    const QScopedValueRollback inserting(m_inserting, true);
    QTextCursor cursor(document());
    cursor.setPosition(documentPosition(m_text.size()));
    QString run;
    auto insertRun = [&] {
        for (qsizetype at = 0; at < run.size(); at += runPart) {
            cursor.insertText(run.mid(at, runPart));
            cutLastBlock();
        }
        run.clear();
    };
    // The document's units stay one to one with the text's, so that positions map by the cuts
    // alone: a "\r\n" breaks once, its "\n" kept as a zero-width space.
    QChar previous = m_text.isEmpty() ? QChar() : m_text.back();
    for (const QChar c : piece) {
        if (c == u'\n' && previous == u'\r') {
            run += QChar(0x200B);
        } else if (breaksParagraph(c)) {
            insertRun();
            cursor.insertBlock();
        } else {
            run += marksFrame(c) ? QChar(QChar::ReplacementCharacter) : c;
        }
        previous = c;
    }
    insertRun();
    m_text += piece;
}

// Cuts the last block at the starts of its lines, every few lines, keeping its last two lines
// whole: text added later changes only those.
void ResultTextView::cutLastBlock()
{
    // Lines of another width than the cuts so far are not cut: the whole text is cut again.
    if (m_cutWidth <= 0 || document()->textWidth() != m_cutWidth)
        return;
    const QTextBlock block = document()->lastBlock();
    // Lays the block out if the document has not yet.
    document()->documentLayout()->blockBoundingRect(block);
    const QTextLayout *layout = block.layout();
    if (!layout || layout->lineCount() < linesPerBlock + 2)
        return;
    std::vector<int> at;
    for (int line = linesPerBlock; line <= layout->lineCount() - 2; line += linesPerBlock)
        at.push_back(block.position() + layout->lineAt(line).textStart());
    // Every cut so far lies before this block.
    const qsizetype cutsBefore = qsizetype(m_cuts.size());
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    for (auto position = at.rbegin(); position != at.rend(); ++position) {
        cursor.setPosition(*position);
        cursor.insertBlock();
    }
    cursor.endEditBlock();
    for (const int position : at)
        m_cuts.push_back(position - cutsBefore);
}

void ResultTextView::cutAgainIfWidthChanged()
{
    if (m_text.isEmpty()) {
        m_cutWidth = document()->textWidth();
        return;
    }
    // Cutting again can show or hide the scroll bar, and so change the width once more.
    for (int round = 0; round < 3 && !m_text.isEmpty() && document()->textWidth() != m_cutWidth; ++round)
        cutAgain();
}

// Cuts the whole text again at the lines of the width now.
void ResultTextView::cutAgain()
{
    const QTextCursor selection = textCursor();
    const qsizetype anchor = textPosition(selection.anchor());
    const qsizetype position = textPosition(selection.position());
    const qsizetype top = textPosition(cursorForPosition(QPoint(0, 0)).position());
    const bool cursorShown = m_cursorShown;
    const QString text = m_text;

    // The scroll bar stays as it is meanwhile, so that the width does.
    setVerticalScrollBarPolicy(verticalScrollBar()->isVisibleTo(this) ? Qt::ScrollBarAlwaysOn
                                                                      : Qt::ScrollBarAlwaysOff);
    truncate(0);
    insertAtEnd(text);
    setCursorShown(cursorShown);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    QTextCursor restored(document());
    restored.setPosition(documentPosition(anchor));
    restored.setPosition(documentPosition(position), QTextCursor::KeepAnchor);
    setTextCursor(restored);
    QTextCursor topLine(document());
    topLine.setPosition(documentPosition(top));
    const QTextBlock block = topLine.block();
    const qreal blockTop = document()->documentLayout()->blockBoundingRect(block).top();
    const QTextLine line = block.layout()->lineForTextPosition(topLine.positionInBlock());
    verticalScrollBar()->setValue(int(blockTop + (line.isValid() ? line.y() : 0)));
}

void ResultTextView::resizeEvent(QResizeEvent *event)
{
    // The scroll bar takes its width from the margin: the column neither moves nor narrows (and
    // so need not be cut again) when the text grows past the view.
    const int side = std::max(inset, (width() - maximumColumn) / 2);
    const int bar = verticalScrollBar()->isVisibleTo(this)
                        ? style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this)
                        : 0;
    setViewportMargins(side, inset, std::max(0, side - bar), inset);
    QTextEdit::resizeEvent(event);
    if (!m_inserting)
        cutAgainIfWidthChanged();
}

QMimeData *ResultTextView::createMimeDataFromSelection() const
{
    const QTextCursor selection = textCursor();
    const qsizetype start = textPosition(selection.selectionStart());
    const qsizetype end = textPosition(selection.selectionEnd());
    auto *data = new QMimeData;
    data->setText(m_text.mid(start, end - start));
    return data;
}

} // namespace vm

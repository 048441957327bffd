/*
 * Draws the small widgets of the brand preview and keeps two text fields within their bounds. Each
 * widget derives what it shows from its current text, size or colour value, so a change to any of
 * these leads to a repaint, a new tooltip or a new height. In the multi-line editor, pasted text
 * is cut before it goes in and typed text after, and both paths measure with characterCount and
 * cut with boundedText. The line wrapper at the end is a free function that holds no state.
 */
#include "screens/brand-kit/BrandWidgets.h"

#include "design/Palette.h"
#include "workspace/BrandKit.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vm::brandkit {

Swatch::Swatch(int side, QWidget *parent) : QWidget(parent), m_side(side)
{
    setFixedSize(side, side);
}

void Swatch::setHex(const QString &hex)
{
    if (hex == m_hex)
        return;
    m_hex = hex;
    update();
}

QColor Swatch::color() const
{
    return colorFromHex(m_hex);
}

void Swatch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), color());
    painter.setPen(Palette::color(ColorRole::line));
    // With a one-pixel pen, drawRect covers one pixel more to the right and below than its
    // rectangle, so the rectangle is shrunk by one. A 20 px swatch is then outlined on pixels 0 to
    // 19; without this the right and bottom edges would be clipped.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

PreviewCard::PreviewCard(int spacing, QWidget *parent) : QWidget(parent), m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(14, 14, 14, 14);
    m_column->setSpacing(spacing);
}

void PreviewCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Palette::color(ColorRole::panel));
    painter.setPen(Palette::color(ColorRole::line));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

ElidingLineEdit::ElidingLineEdit(QWidget *parent) : QLineEdit(parent)
{
    // The tooltip depends on both the text and the width, so it is also recomputed in resizeEvent.
    connect(this, &QLineEdit::textChanged, this, [this] { updateToolTip(); });
}

void ElidingLineEdit::updateToolTip()
{
    setToolTip(displayedText() == text() ? QString() : text());
}

// Compares the text's advance with the inner width and returns it untouched when it fits, which is
// how updateToolTip and paintEvent tell that nothing was cut.
QString ElidingLineEdit::displayedText() const
{
    const QString shown = text();
    const int width = textArea().width();
    if (fontMetrics().horizontalAdvance(shown) <= width)
        return shown;
    // Cut after the last whole word that fits with the ellipsis; a first word too long for the
    // field is cut where it must be.
    const QString ellipsis = QStringLiteral("\u2026");
    QString cut = fontMetrics().elidedText(shown, Qt::ElideRight, width);
    cut.chop(ellipsis.size());
    const qsizetype space = cut.lastIndexOf(QLatin1Char(' '));
    // Step back to the last space only if the cut fell inside a word. For "Bold coffee roasters"
    // cut to "Bold coffee roa" the next character is "s", so the result is "Bold coffee…"; a cut
    // right after "coffee" is followed by a space and stays.
    if (space > 0 && cut.size() < shown.size() && !shown[cut.size()].isSpace())
        cut = cut.left(space);
    return cut.trimmed() + ellipsis;
}

QRect ElidingLineEdit::textArea() const
{
    // QLineEdit keeps 2 px of its own inside the text margins on either side.
    return contentsRect().marginsRemoved(textMargins()).adjusted(2, 0, -2, 0);
}

void ElidingLineEdit::paintEvent(QPaintEvent *event)
{
    const QString shown = displayedText();
    // With the focus the base class paints, so the cursor and selection line up with the real
    // text.
    if (hasFocus() || shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    painter.setFont(font());
    painter.drawText(textArea(), int(alignment()), shown);
}

void ElidingLineEdit::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    updateToolTip();
}

// The minimum height must not exceed the maximum, since contentHeight passes both to std::clamp.
BoundedTextArea::BoundedTextArea(int limit, int minimumHeight, int maximumHeight, QWidget *parent)
    : QTextEdit(parent), m_limit(limit), m_minimumHeight(minimumHeight), m_maximumHeight(maximumHeight)
{
    setAcceptRichText(false);
    setUndoRedoEnabled(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, [this] {
        const int height = contentHeight();
        if (height != this->height())
            setFixedHeight(height);
    });
    // Typing at the limit: what went past it is taken back.
    connect(this, &QTextEdit::textChanged, this, [this] {
        const QString text = toPlainText();
        // The UTF-16 length is tested first, so characterCount runs only for text longer than the
        // limit. setPlainText emits textChanged again, and that nested call ends here because the
        // text now fits.
        if (text.size() <= m_limit || characterCount(text) <= m_limit)
            return;
        setPlainText(boundedText(text, m_limit));
        // setPlainText leaves the cursor at the start, so without this the next typed character
        // would land there.
        moveCursor(QTextCursor::End);
    });
    setFixedHeight(m_minimumHeight);
}

int BoundedTextArea::contentHeight() const
{
    const int text = int(std::ceil(document()->size().height())) + frameWidth() * 2;
    return std::clamp(text, m_minimumHeight, m_maximumHeight);
}

QSize BoundedTextArea::sizeHint() const
{
    return {QTextEdit::sizeHint().width(), contentHeight()};
}

QSize BoundedTextArea::minimumSizeHint() const
{
    return {QTextEdit::minimumSizeHint().width(), m_minimumHeight};
}

void BoundedTextArea::insertFromMimeData(const QMimeData *source)
{
    if (!source || !source->hasText())
        return;
    QTextCursor cursor = textCursor();
    // The selection is replaced by the insertion, so its characters count as free room. With a
    // limit of 100, 90 characters held and 20 of them selected, 70 are kept and up to 30 go in.
    const int kept = characterCount(toPlainText()) - characterCount(cursor.selectedText());
    cursor.insertText(boundedText(source->text(), std::max(0, m_limit - kept)));
    setTextCursor(cursor);
    ensureCursorVisible();
}

void BoundedTextArea::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    // A new width wraps the text differently and so changes its height. Setting the height causes
    // another resize, which stops here once the two heights agree.
    const int height = contentHeight();
    if (height != this->height())
        setFixedHeight(height);
}

// Lays out each newline-separated paragraph on its own and stops as soon as `limit` lines are
// collected; a limit of zero gives an empty list.
QStringList wrappedLines(const QString &text, const QFont &font, qreal width, int limit)
{
    QStringList lines;
    const QFontMetricsF metrics(font);
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (int p = 0; p < paragraphs.size() && lines.size() < limit; ++p) {
        const QString &paragraph = paragraphs[p];
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(width);
            const bool last = lines.size() == limit - 1;
            // Text is left over if this paragraph goes on past the line or another paragraph
            // follows.
            const bool more =
                line.textStart() + line.textLength() < paragraph.size() || p + 1 < paragraphs.size();
            if (last && more) {
                // The ellipsis is appended before eliding because the rest of this paragraph may
                // fit while later paragraphs are dropped. "A", "B" and "C" on separate lines with
                // a limit of 2 give "A" and "B …" when the width allows.
                lines << metrics.elidedText(paragraph.mid(line.textStart()) + QStringLiteral(" \u2026"),
                                            Qt::ElideRight, width);
                break;
            }
            lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
            if (lines.size() == limit)
                break;
        }
        layout.endLayout();
    }
    return lines;
}

} // namespace vm::brandkit

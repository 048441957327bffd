/*
 * Checks that a text view which splits long text into short blocks still shows and copies exactly
 * what it was given. The expected lines come from laying the same text out in a plain
 * QTextDocument with the view's font, wrap options, width and block format, so no wrap points are
 * fixed in the tests. Text goes in through append and truncate and is then compared as text(), as
 * laid-out lines or as the clipboard after a copy. Where a test shows the cursor, it hides it
 * again before comparing lines or the clipboard.
 */
#include "prompt/lab/ResultTextView.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <gtest/gtest.h>

using namespace vm;

namespace {

// The lines a document shows, top to bottom, whatever blocks hold them.
QStringList shownLines(QTextDocument &document)
{
    QStringList lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // Asking for the rectangle makes the lazy document layout catch up to this block; before
        // that its lineCount() can still be 0.
        document.documentLayout()->blockBoundingRect(block);
        const QTextLayout *layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i)
            lines << block.text().mid(layout->lineAt(i).textStart(), layout->lineAt(i).textLength());
    }
    return lines;
}

// The lines of `text` laid out as the view lays out an uncut document, at its width now.
QStringList linesUncut(const ResultTextView &view, const QString &text)
{
    QTextDocument document;
    document.setDefaultFont(view.document()->defaultFont());
    document.setDefaultTextOption(view.document()->defaultTextOption());
    // A new QTextDocument has a margin of its own, which would narrow the lines and move the
    // wraps.
    document.setDocumentMargin(0);
    document.setTextWidth(view.document()->textWidth());
    QTextCursor cursor(&document);
    cursor.setBlockFormat(view.document()->begin().blockFormat());
    // As the view shows them: a "\r\n" breaks once, a line separator is a paragraph's end.
    QString shown = text;
    // The zero-width space takes the place of the "\n", so the expected line after the break
    // starts with it, and the comparison holds only if the view's line does too.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\r") + QChar(0x200B));
    shown.replace(QChar(0x2028), QChar(0x2029));
    cursor.insertText(shown);
    return shownLines(document);
}

// Counts laid-out lines rather than characters, so the bound means the same at any width. Qt lays
// a changed block out again as a whole, which makes the longest block the cost of an edit.
int longestBlock(QTextDocument &document)
{
    int longest = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        document.documentLayout()->blockBoundingRect(block);
        longest = std::max(longest, block.layout()->lineCount());
    }
    return longest;
}

// Leaves the whole text selected and the system clipboard overwritten.
QString copied(ResultTextView &view)
{
    view.selectAll();
    view.copy();
    return QApplication::clipboard()->text();
}

// Owns a view that has been through show(), so its size is settled, without a window appearing.
// The width decides where lines wrap.
struct Shown {
    std::unique_ptr<ResultTextView> view = std::make_unique<ResultTextView>();
    explicit Shown(int width)
    {
        view->setAttribute(Qt::WA_DontShowOnScreen);
        view->resize(width, 500);
        view->show();
    }
};

} // namespace

TEST(ResultTextView, ALongAnswerIsHeldInShortBlocksThatLookAndCopyAsTheTextGiven)
{
    QString paragraph;
    const QStringList words{"oak", "harbour", "fog", "supercalifragilistic", "ink", "a", "tin", "elm"};
    // The comma comes every 97 words and the words repeat every 8, so it moves on by one word each
    // time: after "oak" at i = 96, after "harbour" at i = 193.
    for (int i = 0; i < 2500; ++i)
        paragraph += words[i % words.size()] + (i % 97 == 96 ? QStringLiteral(", ") : QStringLiteral(" "));
    const QString unbroken(900, QChar(u'x')); // wider than a line: broken anywhere
    const struct Case {
        const char *name;
        QString text;
    } cases[] = {
        {"one paragraph", paragraph},
        {"paragraphs", paragraph.left(7000) + "\n\n" + paragraph.mid(7000, 9000) + "\n" + unbroken + " end"},
        {"other breaks", paragraph.left(5000) + "\r\n" + paragraph.mid(5000, 5000) + QChar(0x2029) +
                             paragraph.mid(10000, 3000) + QChar(0x2028) + "last"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown(700);
        ResultTextView &view = *shown.view;
        view.setCursorShown(true);
        // Pieces of 37 characters often end inside a word, so a later piece can change where the
        // last line wraps.
        for (qsizetype at = 0; at < c.text.size(); at += 37) {
            view.append(QStringView(c.text).mid(at, 37));
            // Checked after each piece, so a block that grows long and is cut only later fails as
            // well.
            ASSERT_LE(longestBlock(*view.document()), ResultTextView::linesPerBlock + 2)
                << "an edit lays out a few lines, not the paragraph, at " << at;
        }
        view.setCursorShown(false);
        // Shows that cutting took place at all: the first case has no break of its own, so its
        // extra blocks can come only from cuts.
        EXPECT_GT(view.document()->blockCount(), 10);
        EXPECT_EQ(view.text(), c.text);
        EXPECT_EQ(shownLines(*view.document()), linesUncut(view, c.text)) << "cut where lines wrap anyway";
        // Qt puts a line break between blocks when it copies, so equality here means the cuts
        // leave no trace and the given breaks come back unchanged.
        EXPECT_EQ(copied(view), c.text);

        // Narrower, lines wrap elsewhere: the text is cut again there.
        view.resize(430, 500);
        EXPECT_EQ(view.text(), c.text);
        EXPECT_EQ(shownLines(*view.document()), linesUncut(view, c.text));
        EXPECT_LE(longestBlock(*view.document()), ResultTextView::linesPerBlock + 2);
        EXPECT_EQ(copied(view), c.text);
    }
}

TEST(ResultTextView, KeepsAStartOfItsTextAndGoesOnFromThere)
{
    QString text;
    for (int i = 0; i < 1500; ++i)
        text += QStringLiteral("word%1 ").arg(i % 13);
    Shown shown(700);
    ResultTextView &view = *shown.view;
    view.append(text);
    view.setCursorShown(true);
    ASSERT_GT(view.document()->blockCount(), 3);
    // A cut takes one position in the document but none in the text, and two cuts precede the
    // third block. With blocks of 300 and 290 characters it would start at position 592, which is
    // offset 590 in the text.
    const qsizetype atCut = view.document()->begin().next().next().position() - 2;
    // At a cut, inside a block, at the last character, and back to nothing.
    for (const qsizetype kept : {atCut, atCut + 5, text.size() - 1, qsizetype(0)}) {
        SCOPED_TRACE(kept);
        view.truncate(kept);
        EXPECT_EQ(view.text(), text.left(kept));
        view.append(QStringLiteral("and more"));
        const QString expected = text.left(kept) + "and more";
        EXPECT_EQ(view.text(), expected);
        view.setCursorShown(false);
        EXPECT_EQ(shownLines(*view.document()), linesUncut(view, expected));
        EXPECT_EQ(copied(view), expected);
        view.setCursorShown(true);
        // Takes the added words off and puts the rest back, so the next round starts from the full
        // text again.
        view.truncate(kept);
        view.append(QStringView(text).mid(kept));
    }
}

TEST(ResultTextView, ASelectionCopiesTheTextItCovers)
{
    QString text;
    for (int i = 0; i < 800; ++i)
        text += QStringLiteral("pine%1 ").arg(i % 10);
    Shown shown(700);
    ResultTextView &view = *shown.view;
    view.append(text);
    ASSERT_GT(view.document()->blockCount(), 3);
    // From inside the first block to inside the third: two cuts between, neither copied.
    const QTextBlock third = view.document()->begin().next().next();
    QTextCursor selection(view.document());
    selection.setPosition(5);
    selection.setPosition(third.position() + 3, QTextCursor::KeepAnchor);
    view.setTextCursor(selection);
    view.copy();
    // Turns the document position into a text offset by taking off the two cuts: a third block at
    // 592 puts the selection's end at 595 and `end` at 593.
    const qsizetype end = third.position() + 3 - 2;
    EXPECT_EQ(QApplication::clipboard()->text(), text.mid(5, end - 5));
}

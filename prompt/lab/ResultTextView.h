#pragma once

#include <QTextEdit>

#include <vector>

namespace vm {

// The Prompt Lab's rewrite: read-only, selectable text in a column at most 620 px wide, centred
// with 34 px around it, followed by a cursor mark while the rewrite runs.
//
// A streamed answer is often one paragraph of up to 100,000 characters, and a text document
// lays out a whole paragraph again on every edit of it. So a long paragraph is held as blocks
// of a few lines each, cut where its lines wrap anyway: text appended lays out only the last
// block and what it adds. The cuts are not text: text() and a copied selection hold the text as
// given, and a paragraph looks the same cut or not. When the width changes, lines wrap
// elsewhere and the text is cut again (the selection and the line at the top are kept).
class ResultTextView : public QTextEdit {
public:
    static constexpr int inset = 34;
    static constexpr int maximumColumn = 620;
    // A block is cut when it grows past this many lines (and two more).
    static constexpr int linesPerBlock = 8;

    explicit ResultTextView(QWidget *parent = nullptr);

    void applyColors();

    // The text shown, as given (no cursor mark, no cuts).
    const QString &text() const { return m_text; }
    // Shows `piece` after the text, before the cursor mark.
    void append(QStringView piece);
    // Keeps the first `length` units of the text and drops the rest.
    void truncate(qsizetype length);
    void setCursorShown(bool shown);

protected:
    void resizeEvent(QResizeEvent *event) override;
    QMimeData *createMimeDataFromSelection() const override;

private:
    int documentPosition(qsizetype textPosition) const;
    qsizetype textPosition(int documentPosition) const;
    void insertAtEnd(QStringView piece);
    void cutLastBlock();
    void cutAgainIfWidthChanged();
    void cutAgain();

    QString m_text;
    std::vector<qsizetype> m_cuts; // where in the text a block goes on with its paragraph
    qreal m_cutWidth = -1;         // the width the text was cut at
    bool m_cursorShown = false;
    bool m_inserting = false;
};

} // namespace vm

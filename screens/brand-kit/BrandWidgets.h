#pragma once

// Small pieces the Brand Kit screen is made of: a colour swatch of a typed value and a card.

#include <QLineEdit>
#include <QString>
#include <QTextEdit>
#include <QWidget>

class QVBoxLayout;

namespace vm::brandkit {

// A square of the colour of a typed hexadecimal value (gray while it is not six characters),
// with a line-coloured border inside its edge.
class Swatch : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString hex READ hex)

public:
    Swatch(int side, QWidget *parent = nullptr);
    const QString &hex() const { return m_hex; }
    void setHex(const QString &hex);
    QColor color() const;
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_side;
    QString m_hex;
};

// A card of the preview: 14 px inside, the panel colour, a line-coloured border.
class PreviewCard : public QWidget {
    Q_OBJECT

public:
    explicit PreviewCard(int spacing, QWidget *parent = nullptr);
    QVBoxLayout *column() const { return m_column; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_column;
};

// A plain single-line field that, while it does not have the focus, shows a text too long for
// it cut at a word's end with "…" (and the whole text as its tooltip) instead of clipped inside
// a word. Editing shows the text as it is.
class ElidingLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit ElidingLineEdit(QWidget *parent = nullptr);
    // What the field shows while it does not have the focus.
    QString displayedText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QRect textArea() const;
    void updateToolTip();
};

// A multi-line plain-text editor that holds at most `limit` characters (typed, pasted or
// dropped: what does not fit is not inserted) and grows with its text from `minimumHeight` to
// `maximumHeight` px, then scrolls.
class BoundedTextArea : public QTextEdit {
    Q_OBJECT
public:
    BoundedTextArea(int limit, int minimumHeight, int maximumHeight, QWidget *parent = nullptr);
    int limit() const { return m_limit; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void insertFromMimeData(const QMimeData *source) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int contentHeight() const;

    int m_limit;
    int m_minimumHeight;
    int m_maximumHeight;
};

// The text cut to at most `limit` lines at `width`, the last one ending in "…" when cut.
QStringList wrappedLines(const QString &text, const QFont &font, qreal width, int limit);

} // namespace vm::brandkit

#pragma once

// Small pieces the Brand Kit screen is made of: a colour swatch of a typed value and a card.

#include <QString>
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

// The text cut to at most `limit` lines at `width`, the last one ending in "…" when cut.
QStringList wrappedLines(const QString &text, const QFont &font, qreal width, int limit);

} // namespace vm::brandkit

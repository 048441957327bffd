#pragma once

#include "design/Palette.h"

#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace vm {

// Text drawn as plain text, always: markup, entities and ampersands show as the characters
// they are, so a message or file name from outside the program can never style itself or
// load anything. The colour is a palette role resolved at paint time. Every text view of the
// design (readouts, stencils, labels, captions) is one of these with its own font.
class TextView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    TextView(const QString &text, const QFont &font, ColorRole role, QWidget *parent = nullptr);

    const QString &text() const { return m_text; }
    void setText(const QString &text);

    const QFont &textFont() const { return m_font; }
    void setTextFont(const QFont &font);

    ColorRole role() const { return m_role; }
    void setRole(ColorRole role);

    // A fraction of the role's own opacity (1 by default), for "ink at 55 %" and the like.
    qreal opacity() const { return m_opacity; }
    void setOpacity(qreal opacity);

    // At most this many lines (0: no limit); the last one shown ends in "…" when text is cut.
    int lineLimit() const { return m_lineLimit; }
    void setLineLimit(int lines);

    // Whether lines wrap at the width offered; without wrapping each paragraph is one line.
    bool wordWrap() const { return m_wrap; }
    void setWordWrap(bool wrap);

    // How a line too long for the width is cut (Qt::ElideNone: it is not, and the view
    // insists on its full width).
    Qt::TextElideMode elideMode() const { return m_elide; }
    void setElideMode(Qt::TextElideMode mode);

    Qt::Alignment alignment() const { return m_alignment; }
    void setAlignment(Qt::Alignment alignment);

    // The lines as drawn at a width, after wrapping, line limit and eliding.
    QStringList displayedLines(qreal width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_wrap; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int heightForLines(int lines) const;
    void updatePolicy();
    void changed();

    QString m_text;
    QFont m_font;
    ColorRole m_role;
    qreal m_opacity = 1;
    int m_lineLimit = 0;
    bool m_wrap = false;
    Qt::TextElideMode m_elide = Qt::ElideNone;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

} // namespace vm

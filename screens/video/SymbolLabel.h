#pragma once

#include "design/Palette.h"

#include <QWidget>

namespace vm {

class IconView;
class TextView;

// A label with a symbol before its text, 6 px apart, the symbol centred on the first line.
// The text is plain text; it may wrap onto a limited number of lines.
class SymbolLabel : public QWidget {
    Q_OBJECT

public:
    SymbolLabel(const QFont &font, ColorRole textRole, QWidget *parent = nullptr);

    void set(const QString &symbol, ColorRole symbolRole, const QString &text);
    // At most this many lines, wrapping at the width offered (1: one line cut with "…").
    void setLineLimit(int lines);
    void setTextRole(ColorRole role);

    IconView *iconView() const { return m_icon; }
    TextView *textView() const { return m_text; }
    QString text() const;
    QString symbol() const;

private:
    IconView *m_icon;
    TextView *m_text;
};

} // namespace vm

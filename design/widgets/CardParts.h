#pragma once

// The small parts the model cards of the Models screen are made of: the accent tile with a
// symbol, a label made of a symbol and a text, a link, and the three button styles the cards
// use. Every colour is a palette role resolved when painting, so a change of scheme recolours
// them; every text is plain text.

#include "design/Palette.h"

#include <QAbstractButton>
#include <QUrl>
#include <QWidget>

namespace vm {

class IconView;
class TextView;

// `child` inside a plain widget with the given margins, for views that draw edge to edge.
QWidget *padded(QWidget *child, const QMargins &margins);

// A symbol in white centred on a 46 × 46 px accent square with 13 px corners.
class SymbolTile : public QWidget {
    Q_OBJECT
public:
    static constexpr int side = 46;
    explicit SymbolTile(const QString &symbol, QWidget *parent = nullptr);
    const QString &symbol() const { return m_symbol; }
    QSize sizeHint() const override { return {side, side}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
};

// A symbol followed by a text, 4 px apart, both in one colour; the text is the label's data.
// A wrapping label is as tall as its lines at the width it gets (height for width), so a
// failure of several lines shows whole.
class CardLabel : public QWidget {
    Q_OBJECT
public:
    CardLabel(const QString &symbol, const QString &text, const QFont &font, ColorRole role,
              QWidget *parent = nullptr);
    QString text() const;
    void setText(const QString &text);
    QString symbol() const;
    void setSymbol(const QString &symbol);
    ColorRole role() const;
    void setRole(ColorRole role);
    // Wraps the text at the width offered, the symbol beside its first line.
    void setWordWrap(bool wrap);
    IconView *iconView() const { return m_icon; }
    TextView *textView() const { return m_text; }

private:
    IconView *m_icon;
    TextView *m_text;
};

// A text that opens a web page in the user's browser when clicked, drawn underlined.
class LinkLabel : public QAbstractButton {
    Q_OBJECT
public:
    LinkLabel(const QString &title, const QUrl &url, const QFont &font, ColorRole role,
              QWidget *parent = nullptr);
    const QUrl &url() const { return m_url; }
    void setUrl(const QUrl &url) { m_url = url; }
    const QString &title() const { return m_title; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    QUrl m_url;
    QFont m_font;
    ColorRole m_role;
};

// A card's button: an optional symbol and a title. Prominent buttons are filled with the
// accent, bordered ones outlined on the well colour, borderless ones are only their text
// (red for a destructive one). Disabled, a button is drawn at 40 % opacity.
class CardButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(QString title READ title)
public:
    enum class Style { prominent, bordered, borderless, destructive };
    CardButton(const QString &title, Style style, const QString &symbol = {}, QWidget *parent = nullptr);
    const QString &title() const { return m_title; }
    void setTitle(const QString &title);
    Style style() const { return m_style; }
    void setStyle(Style style);
    const QString &symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    void setTextFont(const QFont &font);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    Style m_style;
    QString m_symbol;
    QFont m_font;
};

} // namespace vm

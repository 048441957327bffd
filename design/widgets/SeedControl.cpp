/*
 * Pairs a seed field with a symbol button and passes their events on as its own signals: typing
 * becomes textEdited(), a click becomes randomRequested(). It makes no seed itself; whoever
 * handles the request can show one through setText(), which emits neither signal. The field's
 * colours are copies of palette roles, so applyColours() runs at construction and again after each
 * palette change.
 */
#include "design/widgets/SeedControl.h"

#include "design/FocusRing.h"
#include "design/Icons.h"
#include "design/Palette.h"
#include "design/Typography.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>

namespace vm {

namespace {

// A symbol that takes clicks: no bezel, no hover, dimmed while pressed.
class SymbolButton : public QAbstractButton {
public:
    SymbolButton(const QString &symbol, qreal px, ColorRole role) : m_symbol(symbol), m_px(px), m_role(role)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setProperty("symbol", symbol);
    }
    // Leaves 3 px around the symbol on each side: an 11 px symbol gives a 17 px square.
    QSize sizeHint() const override { return {int(m_px) + 6, int(m_px) + 6}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Disabled takes precedence over pressed: 0.4 when disabled, otherwise 0.6 while down and
        // 1.0 at rest.
        painter.setOpacity(isEnabled() ? (isDown() ? 0.6 : 1.0) : 0.4);
        Icons::paint(painter, m_symbol, rect(), m_px, Palette::color(m_role));
        FocusRing::paintIfFocused(painter, *this);
    }

private:
    QString m_symbol;
    qreal m_px;
    ColorRole m_role;
};

} // namespace

SeedControl::SeedControl(QWidget *parent) : QWidget(parent), m_field(new QLineEdit)
{
    auto *button = new SymbolButton(QStringLiteral("arrow.clockwise"), 11, ColorRole::inkMuted);
    m_random = button;
    m_random->setObjectName(QStringLiteral("random"));
    m_random->setToolTip(tr("New random seed"));
    m_random->setAccessibleName(tr("New random seed"));
    m_field->setObjectName(QStringLiteral("field"));
    m_field->setFrame(false);
    m_field->setPlaceholderText(tr("random"));
    m_field->setAccessibleName(tr("Generation seed"));
    m_field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_field->setFont(Typography::monospaced(12));
    m_field->setMaximumWidth(fieldMaximumWidth);
    // Equal minimum and maximum widths pin the field at 132 px, so the layout neither stretches
    // nor squeezes it.
    m_field->setMinimumWidth(fieldMaximumWidth);
    m_field->setAutoFillBackground(false);
    applyColours();

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(9);
    row->addWidget(m_field, 0, Qt::AlignVCenter);
    row->addWidget(m_random, 0, Qt::AlignVCenter);

    // QLineEdit::textEdited fires for the user's edits only, unlike textChanged, so setText()
    // needs no guard flag to stay silent.
    connect(m_field, &QLineEdit::textEdited, this, &SeedControl::textEdited);
    // Connected through the local pointer because m_random is a plain QWidget, which has no
    // clicked signal.
    connect(button, &QAbstractButton::clicked, this, &SeedControl::randomRequested);
}

void SeedControl::setText(const QString &text)
{
    // QLineEdit::setText() moves the cursor to the end and clears the undo history even for equal
    // text, which would disturb someone typing while the model echoes the value back.
    if (m_field->text() != text)
        m_field->setText(text);
}

void SeedControl::changeEvent(QEvent *event)
{
    // The new palette goes to the field, not to this widget, so applying it does not bring this
    // handler round again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyColours();
    QWidget::changeEvent(event);
}

void SeedControl::applyColours()
{
    // No background of its own: the column shows through.
    QPalette palette = m_field->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, Palette::color(ColorRole::ink));
    palette.setColor(QPalette::PlaceholderText, Palette::color(ColorRole::inkFaint));
    m_field->setPalette(palette);
}

} // namespace vm

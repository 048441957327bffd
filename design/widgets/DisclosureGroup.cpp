/*
 * Shows or hides a content widget below a clickable header with an arrow. The header's checked
 * state is the single record of being expanded: a click or setExpanded changes it, the toggled
 * signal passes it to the content's visibility, and the arrow is drawn from it.
 */
#include "design/widgets/DisclosureGroup.h"

#include "design/FocusRing.h"
#include "design/Palette.h"
#include "design/widgets/TextViews.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace vm {

namespace {
constexpr int arrowBox = 12;
constexpr int arrowGap = 6;
} // namespace

DisclosureHeader::DisclosureHeader(const QString &title, QWidget *parent)
    : QAbstractButton(parent), m_title(new Stencil(title, 10, ColorRole::inkMuted, this))
{
    // Lets the base class flip the checked state on a click and emit toggled, so no click handler
    // is needed here.
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // The title is a child widget lying over the button; without this, clicks on the text could
    // stop at it and not reach the header.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *row = new QHBoxLayout(this);
    // The left margin of 12 + 6 = 18 px keeps free the space where paintEvent draws the arrow.
    row->setContentsMargins(arrowBox + arrowGap, 2, 0, 2);
    row->addWidget(m_title);
    row->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize DisclosureHeader::sizeHint() const
{
    const QSize title = m_title->sizeHint();
    // The 4 px are the row's top and bottom margins of 2 each. A title 10 px high gives max(12,
    // 10) + 4 = 16.
    return {arrowBox + arrowGap + title.width(), qMax(arrowBox, title.height()) + 4};
}

void DisclosureHeader::changeEvent(QEvent *event)
{
    // The title view holds its own colour role and must be told. The arrow needs no such step,
    // since paintEvent asks isEnabled itself.
    if (event->type() == QEvent::EnabledChange)
        m_title->setRole(isEnabled() ? ColorRole::inkMuted : ColorRole::inkFaint);
    QAbstractButton::changeEvent(event);
}

void DisclosureHeader::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Centre of the arrow's box; the arrow points down when checked and right when not.
    const QPointF c(arrowBox / 2.0, height() / 2.0);
    QPainterPath arrow;
    if (isChecked()) {
        arrow.moveTo(c + QPointF(-3.5, -1.75));
        arrow.lineTo(c + QPointF(0, 1.75));
        arrow.lineTo(c + QPointF(3.5, -1.75));
    } else {
        arrow.moveTo(c + QPointF(-1.75, -3.5));
        arrow.lineTo(c + QPointF(1.75, 0));
        arrow.lineTo(c + QPointF(-1.75, 3.5));
    }
    painter.setPen(QPen(Palette::color(isEnabled() ? ColorRole::inkMuted : ColorRole::inkFaint), 1.5,
                        Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(arrow);
    FocusRing::paintIfFocused(painter, *this);
}

DisclosureGroup::DisclosureGroup(const QString &title, QWidget *content, QWidget *parent)
    : QWidget(parent), m_header(new DisclosureHeader(title)), m_content(content)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(contentGap);
    column->addWidget(m_header);
    column->addWidget(m_content);
    // Set by hand to match the unchecked header, because toggled is emitted only when the state
    // changes.
    m_content->setVisible(false);
    connect(m_header, &QAbstractButton::toggled, this, [this](bool on) { m_content->setVisible(on); });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DisclosureGroup::setTitle(const QString &title)
{
    m_header->titleView()->setText(title);
    // The accessible name is a separate copy of the title, so both are changed together.
    m_header->setAccessibleName(title);
}

QString DisclosureGroup::title() const
{
    return m_header->titleView()->text();
}

void DisclosureGroup::setExpanded(bool expanded)
{
    // Goes through the header so that arrow and content stay in step; setting the state it already
    // has does nothing.
    m_header->setChecked(expanded);
}

} // namespace vm

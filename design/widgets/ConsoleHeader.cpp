/*
 * Lays out the header bar as a row without gaps of its own, and the title block that goes into it.
 * ConsoleHeader places items in the order of the addItem and addFlexibleSpace calls and fills its
 * background before its children draw over it. ConsoleTitle builds its row once; later changes
 * only set the text of the two views it keeps.
 */
#include "design/widgets/ConsoleHeader.h"

#include "design/Typography.h"
#include "design/widgets/TextViews.h"

#include <QHBoxLayout>
#include <QPainter>

namespace vm {

ConsoleHeader::ConsoleHeader(QWidget *parent) : QWidget(parent), m_row(new QHBoxLayout(this))
{
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(0);
    setFixedHeight(barHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ConsoleHeader::addItem(QWidget *item)
{
    m_row->addWidget(item);
}

void ConsoleHeader::addFlexibleSpace(int minimum)
{
    // The layout owns the spacer. Its width may grow past the minimum, and several such gaps share
    // the spare width.
    m_row->addSpacerItem(new QSpacerItem(minimum, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

QSize ConsoleHeader::sizeHint() const
{
    // The width comes from the row's items through the base class; the height is the bar's,
    // whatever the items ask for.
    return {QWidget::sizeHint().width(), barHeight};
}

void ConsoleHeader::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::chrome));
}

ConsoleTitle::ConsoleTitle(const QString &title, const QString &subtitle, QWidget *parent)
    : QWidget(parent), m_title(nullptr), m_subtitle(new Readout(subtitle, 11, ColorRole::inkSecondary))
{
    QFont titleFont = Typography::system(13, QFont::DemiBold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    // Created here and not in the initialiser list because the font needs its letter spacing
    // first. The row below becomes its owner.
    m_title = new TextView(title, titleFont, ColorRole::ink);
    m_subtitle->setObjectName(QStringLiteral("console.subtitle"));
    m_subtitle->setElideMode(Qt::ElideRight);
    m_subtitle->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(82, 0, 16, 0);
    row->setSpacing(10);
    row->addWidget(m_title, 0, Qt::AlignVCenter);
    row->addWidget(new Readout(QStringLiteral("/"), 10, ColorRole::inkMuted), 0, Qt::AlignVCenter);
    row->addWidget(m_subtitle, 1, Qt::AlignVCenter);
    // Never wider than its text: spare width of the header belongs to its flexible space,
    // so the next divider sits 16 px after the subtitle. A narrow header cuts the subtitle.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void ConsoleTitle::setTitle(const QString &title)
{
    m_title->setText(title);
}
void ConsoleTitle::setSubtitle(const QString &subtitle)
{
    m_subtitle->setText(subtitle);
}

} // namespace vm

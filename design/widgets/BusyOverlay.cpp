/*
 * Shows a progress bar over a centred label and percentage, on a panel it paints itself. Both
 * setters end in setContent(), which stores the content, passes it to the child widgets and then
 * resizes the panel, so it must run again whenever something that affects the row changes.
 */
#include "design/widgets/BusyOverlay.h"

#include "design/Format.h"
#include "design/Palette.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/TextViews.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace vm {

BusyOverlay::BusyOverlay(QWidget *parent)
    : QWidget(parent), m_bar(new InstrumentProgress(std::nullopt, ColorRole::ink)),
      m_label(new Readout(QString(), 10.5, ColorRole::inkSecondary)),
      m_percent(new Readout(QString(), 10.5, ColorRole::ink))
{
    m_bar->setObjectName(QStringLiteral("bar"));
    m_label->setObjectName(QStringLiteral("label"));
    m_percent->setObjectName(QStringLiteral("percent"));
    m_bar->setFixedWidth(barWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(m_bar, 0, Qt::AlignHCenter);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch(1);
    row->addWidget(m_label);
    row->addWidget(m_percent);
    row->addStretch(1);
    column->addLayout(row);
    m_percent->hide();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void BusyOverlay::setContent(const BusyOverlayContent &content)
{
    m_content = content;
    m_label->setText(content.label);
    m_bar->setValue(content.value);
    m_percent->setVisible(m_showsPercent && content.value.has_value());
    if (content.value)
        m_percent->setText(Format::percent(*content.value));
    // isVisibleTo() ignores whether the overlay itself is hidden; isVisible() would drop the
    // percentage from the name when content is set before the overlay is shown. It has to follow
    // the setVisible() call above.
    setAccessibleName(m_percent->isVisibleTo(this) ? content.label + QLatin1Char(' ') + m_percent->text()
                                                   : content.label);
    adjustSize();
}

void BusyOverlay::setShowsPercent(bool shows)
{
    m_showsPercent = shows;
    // Applies the stored content again, since the percentage's visibility and the accessible name
    // depend on the switch.
    setContent(m_content);
}

void BusyOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Palette::color(ColorRole::chrome));
    painter.setPen(QPen(Palette::color(ColorRole::line), 1));
    // The half-pixel inset centres the 1 px pen on the outermost pixels, so the border is neither
    // cut off nor spread over two.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

} // namespace vm

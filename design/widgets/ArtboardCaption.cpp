/*
 * Puts three text readouts in a fixed-size row and fills the outer two from the canvas size and
 * state. The constructor ends in setCanvas(), as later updates do, so the visible texts and the
 * accessible name are set in one place. The readouts start without a parent; adding them to the
 * row makes the caption their owner.
 */
#include "design/widgets/ArtboardCaption.h"

#include "design/widgets/TextViews.h"

#include <QHBoxLayout>

namespace vm {

ArtboardCaption::ArtboardCaption(std::int64_t width, std::int64_t height, bool hasImage, QWidget *parent)
    : QWidget(parent), m_dimensions(new Readout({}, 10, ColorRole::inkFaint)),
      m_dot(new Readout(QStringLiteral("\u00B7"), 10, ColorRole::line)),
      m_state(new Readout({}, 10, ColorRole::inkFaint))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    for (QWidget *item : {static_cast<QWidget *>(m_dimensions), static_cast<QWidget *>(m_dot),
                          static_cast<QWidget *>(m_state)})
        row->addWidget(item, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCanvas(width, height, hasImage);
}

QString ArtboardCaption::dimensionsText(std::int64_t width, std::int64_t height)
{
    // QString::number ignores the locale, so 12000 stays "12000" for every user.
    return QString::number(width) + QStringLiteral(" \u00D7 ") + QString::number(height);
}

void ArtboardCaption::setCanvas(std::int64_t width, std::int64_t height, bool hasImage)
{
    m_dimensions->setText(dimensionsText(width, height));
    m_state->setText(hasImage ? tr("RENDERED") : tr("EMPTY"));
    // Assistive technologies read the caption as one element.
    setAccessibleName(m_dimensions->text() + QStringLiteral(" \u00B7 ") + m_state->text());
}

} // namespace vm

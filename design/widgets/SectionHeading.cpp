/*
 * Sets a title and an index as two stencil texts in one row, with a stretching gap that pushes
 * them to opposite ends.
 */
#include "design/widgets/SectionHeading.h"

#include "design/widgets/TextViews.h"

#include <QHBoxLayout>

namespace vm {

SectionHeading::SectionHeading(const QString &title, const QString &index, QWidget *parent)
    : QWidget(parent), m_title(new Stencil(title, 9, ColorRole::inkMuted)),
      m_index(new Stencil(index, 9, ColorRole::inkFaint))
{
    // Both stencils were created without a parent; adding them to this layout makes them children
    // of the heading, which then owns them.
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 13, 14, 8);
    row->addWidget(m_title, 0, Qt::AlignVCenter);
    // The gap is the one flexible item, at least 8 px wide.
    row->setSpacing(0);
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(m_index, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

} // namespace vm

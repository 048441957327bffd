#include "design/widgets/ParameterRow.h"

#include "design/Typography.h"
#include "design/widgets/TextView.h"

#include <QHBoxLayout>

namespace vm {

ParameterRow::ParameterRow(const QString &title, QWidget *trailing, QWidget *parent)
    : QWidget(parent), m_title(new TextView(title, Typography::system(12.5), ColorRole::inkSecondary)),
      m_trailing(trailing)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 9, 0, 9);
    row->addWidget(m_title, 0, Qt::AlignVCenter);
    // The gap is the one flexible item, at least 10 px wide.
    row->setSpacing(0);
    row->addSpacerItem(new QSpacerItem(10, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(m_trailing, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ParameterRow::setTitleEnabled(bool enabled)
{
    m_titleEnabled = enabled;
    m_title->setRole(enabled ? ColorRole::inkSecondary : ColorRole::inkFaint);
}

} // namespace vm

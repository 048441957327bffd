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
    // The row's title is the name of the control it labels, unless that has one of its own.
    QList<QWidget *> controls{m_trailing};
    controls += m_trailing->findChildren<QWidget *>();
    for (QWidget *control : std::as_const(controls))
        if ((control->focusPolicy() & Qt::TabFocus) && control->accessibleName().isEmpty())
            control->setAccessibleName(title);
}

void ParameterRow::setTitleEnabled(bool enabled)
{
    m_titleEnabled = enabled;
    m_title->setRole(enabled ? ColorRole::inkSecondary : ColorRole::inkFaint);
}

} // namespace vm

/*
 * Stacks an optional header over a painted rounded box and fills the box with rows. Rows and
 * dividers share one layout, and after each added row a pass over that layout decides which
 * dividers show.
 */
#include "screens/video/FormGroup.h"

#include "design/Palette.h"
#include "design/widgets/Hairline.h"

#include <QPainter>
#include <QVBoxLayout>

namespace vm {

class FormGroup::Group : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the centre of the 1 px border on pixel centres, keeping
        // straight edges sharp.
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(Palette::color(ColorRole::line), 1));
        painter.setBrush(Palette::color(ColorRole::paper));
        painter.drawRoundedRect(shape, 6, 6);
    }
};

FormGroup::FormGroup(QWidget *header, QWidget *parent)
    : QWidget(parent), m_group(new Group), m_rows(new QVBoxLayout)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (header) {
        header->setContentsMargins(4, 0, 4, 0);
        column->addWidget(header);
    }
    column->addWidget(m_group);
    m_rows->setContentsMargins(12, 2, 12, 2);
    m_rows->setSpacing(0);
    m_group->setLayout(m_rows);
}

void FormGroup::addRow(QWidget *row)
{
    if (m_rows->count() > 0)
        m_rows->addWidget(new FieldDivider);
    m_rows->addWidget(row);
    updateDividers();
}

void FormGroup::updateDividers()
{
    // A divider shows only between two visible rows.
    bool rowAbove = false;
    QWidget *pending = nullptr;
    for (int i = 0; i < m_rows->count(); ++i) {
        QWidget *widget = m_rows->itemAt(i)->widget();
        if (qobject_cast<FieldDivider *>(widget)) {
            widget->setVisible(false);
            if (rowAbove)
                pending = widget;
            // A later divider replaces a pending one, so for rows A, hidden B and C only the
            // divider directly above C shows.
            continue;
        }
        // isHidden reads the row's own state; isVisible would be false for every row while the
        // form is off screen.
        if (widget->isHidden())
            continue;
        if (pending)
            pending->setVisible(true);
        pending = nullptr;
        rowAbove = true;
    }
}

} // namespace vm

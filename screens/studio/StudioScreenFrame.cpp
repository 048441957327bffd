#include "screens/studio/StudioScreenFrame.h"

#include "design/Palette.h"
#include "design/widgets/Hairline.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vm::studio {

void frameStudioScreen(QWidget *screen, QWidget *header, QWidget *column, QWidget *viewport)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(column);
    row->addWidget(new Hairline(Qt::Vertical, ColorRole::line));
    row->addWidget(viewport, 1);

    auto *stack = new QVBoxLayout(screen);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(header);
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    stack->addLayout(row, 1);
}

} // namespace vm::studio

/*
 * Arranges widgets the caller has already made into the layouts of the studio screens, adding
 * hairlines and numbered headings between them. The functions keep no state. Each installs a
 * layout on the container it is given, which must not have one yet, since a QWidget accepts only
 * one; the layout then makes the added widgets children of that container.
 */
#include "screens/studio/StudioScreenFrame.h"

#include "design/Palette.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/SectionHeading.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vm::studio {

void frameStudioScreen(QWidget *screen, QWidget *header, QWidget *column, QWidget *viewport)
{
    // Created without a parent; addLayout below hands it to the vertical stack.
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

void layOutColumnSections(QWidget *content, std::initializer_list<ColumnSection> sections)
{
    auto *list = new QVBoxLayout(content);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    int number = 0;
    for (const ColumnSection &section : sections) {
        // Skips the line before the first section, so three sections get two lines.
        if (number > 0)
            list->addWidget(new Hairline(Qt::Horizontal, ColorRole::rule));
        ++number;
        // Pads the number to two digits: 1 gives "01" and 12 stays "12".
        list->addWidget(
            new SectionHeading(section.title, QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0'))));
        list->addWidget(section.body);
    }
    // Takes the spare height, so the sections stay packed at the top instead of spreading apart.
    list->addStretch(1);
}

void layOutViewport(QWidget *viewport, QWidget *canvas, QWidget *strip, QWidget *status)
{
    auto *column = new QVBoxLayout(viewport);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(canvas, 1);
    column->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    column->addWidget(strip);
    column->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    column->addWidget(status);
}

} // namespace vm::studio

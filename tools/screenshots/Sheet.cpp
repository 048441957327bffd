/*
 * Stacks captioned example widgets in one column on the paper colour, so that several fit in a
 * single picture.
 */
#include "tools/screenshots/Shot.h"

#include "design/Palette.h"
#include "design/widgets/TextViews.h"

#include <QPainter>
#include <QVBoxLayout>

namespace vm::screenshots {

Sheet::Sheet(int width)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 24);
    column->setSpacing(6);
    if (width > 0)
        setFixedWidth(width);
}

void Sheet::add(const QString &caption, QWidget *example)
{
    // The cast holds because the constructor installs a QVBoxLayout; another kind of layout there
    // would break it.
    auto *column = static_cast<QVBoxLayout *>(layout());
    // Extra space goes between examples, not above the first.
    if (column->count() > 0)
        column->addSpacing(12);
    column->addWidget(new Readout(caption, 9, ColorRole::inkFaint));
    column->addWidget(example);
}

void Sheet::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
}

} // namespace vm::screenshots

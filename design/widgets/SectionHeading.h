#pragma once

#include <QWidget>

namespace vm {

class Stencil;

// The heading of a column section: its title at the left and its index ("01") at the right,
// both 9 px stencils, inset 14 px left and right, 13 px above and 8 px below.
class SectionHeading : public QWidget {
    Q_OBJECT
public:
    SectionHeading(const QString &title, const QString &index, QWidget *parent = nullptr);

    Stencil *titleView() const { return m_title; }
    Stencil *indexView() const { return m_index; }

private:
    Stencil *m_title;
    Stencil *m_index;
};

} // namespace vm

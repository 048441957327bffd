#pragma once

#include <QWidget>

class QVBoxLayout;

namespace vm {

// One section of the grouped settings form: an optional header above a rounded group on the
// paper colour, whose rows are separated by field dividers.
class FormGroup : public QWidget {
    Q_OBJECT

public:
    // Takes ownership of `header` (may be null).
    explicit FormGroup(QWidget *header, QWidget *parent = nullptr);

    // Appends a row; a divider goes between visible rows. Takes ownership.
    void addRow(QWidget *row);
    // Hides dividers next to hidden rows; call after changing rows' visibility.
    void updateDividers();

private:
    class Group;
    Group *m_group;
    QVBoxLayout *m_rows;
};

} // namespace vm

#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QButtonGroup;
class QToolButton;

namespace vm {

// A − / + pair that moves a whole number by a step within bounds. It shows no value of its
// own and writes only when clicked, so a value outside the bounds (one opened from an older
// record) is shown unchanged until the user moves it.
class StepButtons : public QWidget {
    Q_OBJECT

public:
    explicit StepButtons(std::function<void(int)> write, QWidget *parent = nullptr);

    void set(int value, int lower, int upper, int step);
    QToolButton *decrementButton() const { return m_down; }
    QToolButton *incrementButton() const { return m_up; }

private:
    void move(int direction);

    std::function<void(int)> m_write;
    int m_value = 0;
    int m_lower = 0;
    int m_upper = 0;
    int m_step = 1;
    QToolButton *m_down;
    QToolButton *m_up;
};

// A row of segments, one of them chosen; choosing one reports its key. Segments are
// recreated only when the list of keys and titles changes.
class SegmentedPicker : public QWidget {
    Q_OBJECT

public:
    explicit SegmentedPicker(std::function<void(const QString &key)> choose, QWidget *parent = nullptr);

    struct Segment {
        QString key;
        QString title;
        bool operator==(const Segment &) const = default;
    };
    void setSegments(const std::vector<Segment> &segments, const QString &chosen);
    // The segment's button, by key; none for a key not shown.
    QToolButton *segment(const QString &key) const;
    QString chosen() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    std::function<void(const QString &)> m_choose;
    std::vector<Segment> m_segments;
    QButtonGroup *m_group;
};

} // namespace vm

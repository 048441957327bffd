/*
 * Two small form inputs that report the user's choice through a callback given at construction,
 * while the owner passes the current state in through set or setSegments. Neither setter calls the
 * callback, so refreshing the form cannot echo back as a user edit. The step buttons compute the
 * next number from the last state they were given; the picker keeps its choice in an exclusive
 * button group and repaints its buttons from that group's checked state.
 */
#include "screens/video/FormControls.h"

#include "design/Palette.h"
#include "design/Typography.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QToolButton>

#include <algorithm>

namespace vm {

StepButtons::StepButtons(std::function<void(int)> write, QWidget *parent)
    : QWidget(parent), m_write(std::move(write)), m_down(new QToolButton), m_up(new QToolButton)
{
    m_down->setText(QStringLiteral("\u2212"));
    m_up->setText(QStringLiteral("+"));
    m_down->setObjectName(QStringLiteral("decrement"));
    m_up->setObjectName(QStringLiteral("increment"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (QToolButton *button : {m_down, m_up}) {
        button->setFixedSize(22, 20);
        button->setFont(Typography::system(12, QFont::Medium));
        row->addWidget(button);
    }
    connect(m_down, &QToolButton::clicked, this, [this] { move(-1); });
    connect(m_up, &QToolButton::clicked, this, [this] { move(+1); });
}

void StepButtons::set(int value, int lower, int upper, int step)
{
    m_value = value;
    m_lower = lower;
    m_upper = std::max(lower, upper);
    m_step = std::max(step, 1);
    // The value is kept as given, even outside the bounds, and then only the button leading back
    // toward them is enabled.
    m_down->setEnabled(value > m_lower);
    m_up->setEnabled(value < m_upper);
}

void StepButtons::move(int direction)
{
    // Clamping shortens the last step and brings an outside value back: with bounds 0 to 10, going
    // up from 9 by 4 gives 10, and going down from 15 by 1 also gives 10. The new number is not
    // stored here, so the owner must call set again before the next click can count from it.
    const int next = std::clamp(m_value + direction * m_step, m_lower, m_upper);
    if (next != m_value && m_write)
        m_write(next);
}

SegmentedPicker::SegmentedPicker(std::function<void(const QString &)> choose, QWidget *parent)
    : QWidget(parent), m_choose(std::move(choose)), m_group(new QButtonGroup(this))
{
    m_group->setExclusive(true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    connect(m_group, &QButtonGroup::buttonClicked, this, [this](QAbstractButton *button) {
        applyLook();
        if (m_choose)
            m_choose(button->property("key").toString());
    });
}

void SegmentedPicker::setSegments(const std::vector<Segment> &segments, const QString &chosen)
{
    if (segments != m_segments) {
        for (QAbstractButton *button : m_group->buttons()) {
            m_group->removeButton(button);
            // Iterating is unaffected by the removal because buttons() returns a list of its own.
            delete button;
        }
        m_segments = segments;
        for (const Segment &segment : segments) {
            auto *button = new QToolButton;
            button->setText(segment.title);
            button->setProperty("key", segment.key);
            button->setObjectName(segment.key);
            button->setCheckable(true);
            button->setFont(Typography::system(12));
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            button->setMinimumHeight(24);
            m_group->addButton(button);
            layout()->addWidget(button);
        }
        // Segments made after the rest of the form still take focus where they stand: after
        // the last control before the picker.
        QWidget *previous = previousInFocusChain();
        // Walk back to the nearest widget that accepts Tab; the focus chain is a ring, so reaching
        // the picker itself means there is none.
        while (previous && previous != this && !(previous->focusPolicy() & Qt::TabFocus))
            previous = previous->previousInFocusChain();
        for (QAbstractButton *button : m_group->buttons()) {
            if (previous && previous != this)
                QWidget::setTabOrder(previous, button);
            previous = button;
        }
    }
    for (QAbstractButton *button : m_group->buttons()) {
        const bool on = button->property("key").toString() == chosen;
        // The loop also handles a key that matches no segment: every button ends up unchecked.
        if (button->isChecked() != on) {
            // An exclusive group never unchecks its last button on its own.
            m_group->setExclusive(false);
            button->setChecked(on);
            m_group->setExclusive(true);
        }
    }
    applyLook();
}

void SegmentedPicker::applyLook()
{
    // The chosen segment is filled with ink, so it reads as chosen in both schemes.
    for (QAbstractButton *button : m_group->buttons()) {
        // Starting from the picker's own palette drops the ink fill from a segment that is no
        // longer chosen.
        QPalette look = palette();
        if (button->isChecked()) {
            look.setColor(QPalette::Button, Palette::color(ColorRole::ink));
            look.setColor(QPalette::ButtonText, Palette::color(ColorRole::paper));
        }
        button->setPalette(look);
    }
}

void SegmentedPicker::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The buttons hold explicit colours, so they have to be rebuilt when the palette changes.
    if (event->type() == QEvent::PaletteChange)
        applyLook();
}

QToolButton *SegmentedPicker::segment(const QString &key) const
{
    for (QAbstractButton *button : m_group->buttons())
        if (button->property("key").toString() == key)
            return static_cast<QToolButton *>(button);
    return nullptr;
}

QString SegmentedPicker::chosen() const
{
    const QAbstractButton *button = m_group->checkedButton();
    return button ? button->property("key").toString() : QString();
}

} // namespace vm

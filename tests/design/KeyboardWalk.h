#pragma once

// Works a screen with the keyboard alone, as a person who uses no mouse would: Tab from the
// first control to the last, and at every stop check what that person and a screen reader
// need. Returns the faults found, one sentence each, so that a test shows them all at once.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace vm::test {

struct KeyboardWalk {
    std::vector<QPointer<QWidget>> stops; // in the order Tab reached them
    QStringList faults;
};

namespace keyboard_walk_detail {

inline QString describe(const QWidget *widget)
{
    QString name = widget->objectName();
    if (QAccessibleInterface *accessible =
            QAccessible::queryAccessibleInterface(const_cast<QWidget *>(widget)))
        name += QStringLiteral(" \"") + accessible->text(QAccessible::Name) + u'"';
    return QString::fromLatin1(widget->metaObject()->className()) + u' ' + name.trimmed();
}

// The kinds of widget a person works: they must be reachable whatever their focus policy.
inline bool isControl(const QWidget *widget)
{
    if (qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QComboBox *>(widget) ||
        qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget) ||
        qobject_cast<const QAbstractSlider *>(widget) || qobject_cast<const QAbstractItemView *>(widget))
        return true;
    if (const auto *edit = qobject_cast<const QPlainTextEdit *>(widget))
        return !edit->isReadOnly();
    if (const auto *edit = qobject_cast<const QTextEdit *>(widget))
        return !edit->isReadOnly();
    return false;
}

inline bool isScrollBar(const QWidget *widget)
{
    // Scroll bars belong to their area, which the wheel and the focused control scroll.
    return qobject_cast<const QAbstractSlider *>(widget) && widget->parentWidget() &&
           qobject_cast<const QAbstractScrollArea *>(widget->parentWidget()->parentWidget());
}

// Everything in `screen` a person can see and use, by the rules above or by a focus policy
// that takes Tab.
inline std::vector<QWidget *> expectedStops(QWidget &screen)
{
    std::vector<QWidget *> expected;
    for (QWidget *widget : screen.findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(screen.window()) || !widget->isEnabled() || widget->focusProxy() ||
            isScrollBar(widget))
            continue;
        // An editable combo box's line edit is the combo box's own.
        if (qobject_cast<QComboBox *>(widget->parentWidget()) ||
            qobject_cast<QAbstractSpinBox *>(widget->parentWidget()))
            continue;
        if (isControl(widget) || (widget->focusPolicy() & Qt::TabFocus))
            expected.push_back(widget);
    }
    return expected;
}

// What the window shows of a control and a few pixels around it, where a parent may draw the
// control's ring (a prompt box rings its editor). Without a text editor's caret, which shows
// focus to no one who looks for a ring.
inline QImage lookAround(QWidget *widget)
{
    QWidget *window = widget->window();
    const QRect around(widget->mapTo(window, QPoint(-8, -8)), widget->size() + QSize(16, 16));
    auto *plain = qobject_cast<QPlainTextEdit *>(widget);
    auto *rich = qobject_cast<QTextEdit *>(widget);
    const int caret = plain ? plain->cursorWidth() : rich ? rich->cursorWidth() : 0;
    if (plain)
        plain->setCursorWidth(0);
    if (rich)
        rich->setCursorWidth(0);
    const QImage image = window->grab(around).toImage();
    if (plain)
        plain->setCursorWidth(caret);
    if (rich)
        rich->setCursorWidth(caret);
    return image;
}

// A widget's rectangle in reading coordinates: in the window, but with scrolled contents at
// their unscrolled place, so that walking down a scrolled column still reads downward.
inline QRect readingRect(const QWidget *widget)
{
    QPoint at;
    for (const QWidget *w = widget; w && !w->isWindow(); w = w->parentWidget()) {
        const QWidget *parent = w->parentWidget();
        const auto *area =
            parent ? qobject_cast<const QAbstractScrollArea *>(parent->parentWidget()) : nullptr;
        if (!(area && area->viewport() == parent))
            at += w->pos();
    }
    return {at, widget->size()};
}

// Whether `next` comes before `previous` in reading order: wholly above it without being in a
// column to its right, or beside it on its left.
inline bool readsBefore(const QRect &next, const QRect &previous)
{
    const bool rightColumn = next.left() >= previous.right();
    if (next.bottom() < previous.top() + 2 && !rightColumn)
        return true;
    const bool sameRow = next.top() < previous.bottom() && next.bottom() > previous.top();
    return sameRow && next.right() <= previous.left();
}

// Whether the control answers Return or Space (or the arrow keys, for a stepper or slider)
// without doing its work: a button is pressed but not released, a combo box opens its list
// and closes it again, a text field is one that can be typed in.
inline bool answersTheKeyboard(QWidget *widget)
{
    if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        QSignalSpy pressed(button, &QAbstractButton::pressed);
        QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        static_cast<QObject *>(button)->event(&space);
        const bool answered = pressed.count() > 0;
        button->setDown(false);
        return answered;
    }
    if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        if (combo->isEditable())
            return true;
        QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        static_cast<QObject *>(combo)->event(&space);
        const bool answered =
            QTest::qWaitFor([&] { return combo->view() && combo->view()->isVisible(); }, 5000);
        combo->hidePopup();
        // Where focus went is what the walk's next step checks.
        static_cast<void>(QTest::qWaitFor([&] { return QApplication::focusWidget() == combo; }, 5000));
        return answered;
    }
    if (auto *line = qobject_cast<QLineEdit *>(widget))
        return !line->isReadOnly();
    if (auto *edit = qobject_cast<QPlainTextEdit *>(widget))
        return !edit->isReadOnly();
    if (auto *edit = qobject_cast<QTextEdit *>(widget))
        return !edit->isReadOnly();
    if (qobject_cast<QAbstractSpinBox *>(widget) || qobject_cast<QAbstractItemView *>(widget))
        return true;
    for (int key : {int(Qt::Key_Space), int(Qt::Key_Return), int(Qt::Key_Up), int(Qt::Key_Right)}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        static_cast<QObject *>(widget)->event(&press);
        if (press.isAccepted()) {
            // Step back what an arrow changed.
            if (key == Qt::Key_Up || key == Qt::Key_Right) {
                QKeyEvent back(QEvent::KeyPress, key == Qt::Key_Up ? Qt::Key_Down : Qt::Key_Left,
                               Qt::NoModifier);
                static_cast<QObject *>(widget)->event(&back);
            }
            return true;
        }
    }
    return false;
}

} // namespace keyboard_walk_detail

// Tabs through `screen` (shown in an active window) from its first control until focus leaves
// it or comes round again, and checks that every control is reached, in reading order, shows
// that it has focus, has an accessible name and answers Return or Space.
inline KeyboardWalk walkByKeyboard(QWidget &screen, int limit = 300)
{
    using namespace keyboard_walk_detail;
    KeyboardWalk walk;
    // A control that answers with a menu of its own event loop must not stall the walk.
    QTimer closer;
    closer.setInterval(50);
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
    });
    closer.start();
    const std::vector<QWidget *> expected = expectedStops(screen);
    for (QWidget *widget : expected)
        if (!(widget->focusPolicy() & Qt::TabFocus))
            walk.faults << QStringLiteral("takes no keyboard focus: ") + describe(widget);

    QWidget *first = nullptr;
    for (QWidget *widget = screen.nextInFocusChain(); widget && widget != &screen;
         widget = widget->nextInFocusChain()) {
        if (std::find(expected.begin(), expected.end(), widget) != expected.end() &&
            (widget->focusPolicy() & Qt::TabFocus)) {
            first = widget;
            break;
        }
    }
    if (!first) {
        walk.faults << QStringLiteral("no control takes focus");
        return walk;
    }
    first->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();

    QRect previousRect;
    QImage focusedImage;
    for (int step = 0; step < limit; ++step) {
        QWidget *current = QApplication::focusWidget();
        if (!current || !screen.isAncestorOf(current))
            break;
        if (step > 0 && current == first)
            break;
        if (std::find(walk.stops.begin(), walk.stops.end(), current) != walk.stops.end()) {
            walk.faults << QStringLiteral("Tab comes back to ") + describe(current) +
                               QStringLiteral(" before the end");
            break;
        }
        walk.stops.push_back(current);

        const QRect rect = readingRect(current);
        if (step > 0 && readsBefore(rect, previousRect))
            walk.faults << QStringLiteral("reached out of reading order: ") + describe(current) +
                               QStringLiteral(" after ") + describe(walk.stops[walk.stops.size() - 2]);
        previousRect = rect;

        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(current);
        if (!accessible || accessible->text(QAccessible::Name).trimmed().isEmpty())
            walk.faults << QStringLiteral("has no accessible name: ") + describe(current);
        if (!answersTheKeyboard(current))
            walk.faults << QStringLiteral("answers neither Return nor Space: ") + describe(current);
        // A menu the control opened hands focus back only once it has closed, later on a busy machine,
        // and the offscreen platform may leave the window inactive after it: the walk goes on from
        // this control either way.
        const auto backOnCurrent = [&] {
            return !QApplication::activePopupWidget() && QApplication::focusWidget() == current;
        };
        if (!QTest::qWaitFor(backOnCurrent, 2000)) {
            current->window()->activateWindow();
            current->setFocus(Qt::TabFocusReason);
            static_cast<void>(QTest::qWaitFor(backOnCurrent, 5000));
        }

        focusedImage = lookAround(current);
        QTest::keyClick(current, Qt::Key_Tab);
        static_cast<void>(QTest::qWaitFor([&] { return QApplication::focusWidget() != current; }, 2000));
        if (QApplication::focusWidget() == current) {
            walk.faults << QStringLiteral("keeps focus on Tab: ") + describe(current);
            break;
        }
        // The control drawn again without focus must look different: it showed focus.
        if (lookAround(current) == focusedImage)
            walk.faults << QStringLiteral("shows no focus: ") + describe(current);
    }

    for (QWidget *widget : expected)
        if ((widget->focusPolicy() & Qt::TabFocus) &&
            std::find(walk.stops.begin(), walk.stops.end(), widget) == walk.stops.end())
            walk.faults << QStringLiteral("never reached by Tab: ") + describe(widget);
    return walk;
}

} // namespace vm::test

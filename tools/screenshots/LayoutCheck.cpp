/*
 * Collects the visible widgets of a view and tests each for being too small and for losing text,
 * then compares the visible text areas in pairs for overlap. The size and text tests return a
 * phrase such as "is 40×12 and needs at least 60×16", or nothing when all is well, and that phrase
 * is joined to a path naming the widget. Text areas are first worked out in the widget's own
 * coordinates, then clipped by each ancestor up to the view, so pairs are compared in one
 * coordinate system. Nothing in the widgets is changed, and the faults hold only strings, so they
 * outlive the view.
 */
#include "tools/screenshots/LayoutCheck.h"

#include "design/widgets/TextView.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QLabel>
#include <QRegularExpression>
#include <QStyle>

#include <cmath>
#include <optional>

namespace vm::screenshots {

namespace {

// The text a widget shows, when it is one that shows a text.
QString shownText(const QWidget &widget)
{
    if (const auto *view = qobject_cast<const TextView *>(&widget))
        return view->text();
    if (const auto *label = qobject_cast<const QLabel *>(&widget))
        return label->text();
    if (const auto *button = qobject_cast<const QAbstractButton *>(&widget))
        return button->text();
    return {};
}

// Builds a path from the outermost named ancestor, the view included, down to the widget, such as:
// panel > QLabel#title "Models". Ancestors without a name, or with one of Qt's internal names, are
// left out.
QString where(const QWidget &widget, const QWidget &view)
{
    QStringList path;
    for (const QWidget *at = widget.parentWidget(); at && at != view.parentWidget(); at = at->parentWidget())
        if (!at->objectName().isEmpty() && !at->objectName().startsWith(QLatin1String("qt_")))
            path.prepend(at->objectName());
    QString self = QString::fromLatin1(widget.metaObject()->className()).remove(QStringLiteral("vm::"));
    if (!widget.objectName().isEmpty())
        self += QLatin1Char('#') + widget.objectName();
    const QString text = shownText(widget).simplified();
    // A text over 60 characters is cut to 59 plus an ellipsis, so the quoted part is never longer
    // than 60.
    if (!text.isEmpty())
        self += QStringLiteral(" \"%1\"").arg(text.size() > 60 ? text.left(59) + QChar(0x2026) : text);
    path << self;
    return path.join(QStringLiteral(" > "));
}

QString size(QSize size)
{
    return QStringLiteral("%1×%2").arg(size.width()).arg(size.height());
}

// Whether the widget belongs to the view's own window and is shown in it.
bool shownIn(const QWidget &widget, const QWidget &view)
{
    // Climbs from the widget to the view. Meeting a window on the way means the widget sits in a
    // dialog or popup of its own, and running out of parents means it is not below the view at
    // all.
    for (const QWidget *at = &widget; at != &view; at = at->parentWidget())
        if (!at || at->isWindow())
            return false;
    // Asks whether the widget would show if the view did, so the check also works on a view that
    // is not on screen itself.
    return widget.isVisibleTo(&view);
}

// The least a layout gives a widget: its minimum size where set, otherwise its minimum size
// hint, or its size hint along a direction its policy does not let it shrink in.
QSize leastSize(const QWidget &widget)
{
    const QSizePolicy policy = widget.sizePolicy();
    const QSize hint = widget.sizeHint();
    const QSize least = widget.minimumSizeHint();
    const auto along = [](QSizePolicy::Policy direction, int hinted, int smallest) {
        // Must come before the test below, because Ignored includes the shrink flag and would
        // otherwise get the minimum size hint instead of 0.
        if (direction == QSizePolicy::Ignored)
            return 0;
        // With a size hint of 80 and a minimum hint of 60, a Preferred policy may shrink to 60,
        // while Fixed and Minimum lack the shrink flag and stay at 80.
        return (direction & QSizePolicy::ShrinkFlag) ? smallest : std::max(hinted, smallest);
    };
    QSize result(along(policy.horizontalPolicy(), hint.width(), least.width()),
                 along(policy.verticalPolicy(), hint.height(), least.height()));
    // The order of these steps decides who wins: a maximum size caps what the hints ask for, and
    // an explicit minimum then overrides both. The last step turns the -1 of a widget without a
    // hint into 0.
    result = result.boundedTo(widget.maximumSize());
    if (widget.minimumWidth() > 0)
        result.setWidth(widget.minimumWidth());
    if (widget.minimumHeight() > 0)
        result.setHeight(widget.minimumHeight());
    return result.expandedTo(QSize(0, 0));
}

// Gives at most one phrase for a widget, and the plain size test comes first. Height for width is
// asked only of widgets that pass it: a label 200 wide and 32 high whose text needs 48 reads "is
// 32 high and needs 48 at its width of 200".
std::optional<QString> crushed(const QWidget &widget)
{
    const QSize least = leastSize(widget);
    if (widget.width() < least.width() || widget.height() < least.height())
        return QStringLiteral("is %1 and needs at least %2").arg(size(widget.size()), size(least));
    if (widget.hasHeightForWidth() && widget.sizePolicy().verticalPolicy() != QSizePolicy::Ignored) {
        const int needed = widget.heightForWidth(widget.width());
        if (widget.height() < needed)
            return QStringLiteral("is %1 high and needs %2 at its width of %3")
                .arg(widget.height())
                .arg(needed)
                .arg(widget.width());
    }
    return std::nullopt;
}

// Wrapping can drop the space at a line break, so "Make it" and "snowy" join to "Make itsnowy".
// Without any spaces that equals the original text, and what still differs is lost text or an
// added ellipsis.
QString withoutSpaces(QString text)
{
    text.remove(QRegularExpression(QStringLiteral("\\s")));
    return text;
}

QString quoted(const QStringList &lines)
{
    return QLatin1Char('"') + lines.join(QStringLiteral(" / ")) + QLatin1Char('"');
}

// For a text view the tests run from lost text to lines that are too wide to too little height,
// and the first that fails is reported. Labels are measured by their own hints. Other widgets,
// buttons among them, give nothing here and are covered by the size and overlap tests alone.
std::optional<QString> cut(const QWidget &widget)
{
    if (const auto *view = qobject_cast<const TextView *>(&widget)) {
        if (view->text().isEmpty())
            return std::nullopt;
        const QStringList lines = view->displayedLines(view->width());
        if (withoutSpaces(lines.join(QString())) != withoutSpaces(view->text()))
            return QStringLiteral("shows %1").arg(quoted(lines));
        const QFontMetricsF metrics(view->textFont());
        // The half pixel of slack keeps fractional font metrics from being reported when the line
        // fits to the eye.
        for (const QString &line : lines)
            if (metrics.horizontalAdvance(line) > view->width() + 0.5)
                return QStringLiteral("is %1 wide and \"%2\" needs %3")
                    .arg(view->width())
                    .arg(line)
                    .arg(std::ceil(metrics.horizontalAdvance(line)));
        // Rounded up, since a widget's height is whole pixels: three lines at a spacing of 19.2
        // take 57.6 and so need 58.
        const int needed = int(std::ceil(metrics.lineSpacing() * lines.size()));
        if (view->height() < needed)
            return QStringLiteral("is %1 high and its %2 line(s) need %3")
                .arg(view->height())
                .arg(lines.size())
                .arg(needed);
        return std::nullopt;
    }
    if (const auto *label = qobject_cast<const QLabel *>(&widget)) {
        if (label->text().isEmpty())
            return std::nullopt;
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            if (label->height() < needed)
                return QStringLiteral("is %1 high and its wrapped text needs %2")
                    .arg(label->height())
                    .arg(needed);
            return std::nullopt;
        }
        const QSize needed = label->sizeHint();
        if (label->width() < needed.width() || label->height() < needed.height())
            return QStringLiteral("is %1 and its text needs %2").arg(size(label->size()), size(needed));
    }
    return std::nullopt;
}

// Where a widget draws its text, in its own coordinates.
QRectF textArea(const QWidget &widget)
{
    if (const auto *view = qobject_cast<const TextView *>(&widget)) {
        const QStringList lines = view->displayedLines(view->width());
        const QFontMetricsF metrics(view->textFont());
        qreal width = 0;
        for (const QString &line : lines)
            width = std::max(width, metrics.horizontalAdvance(line));
        const qreal height = metrics.lineSpacing() * lines.size();
        const Qt::Alignment alignment = view->alignment();
        // Left and top are the defaults. In a view 200 wide, text 80 wide starts at 120 when
        // aligned right and at 60 when centred. Text wider than the view gives a negative x, which
        // visibleTextArea then clips off.
        qreal x = 0, y = 0;
        if (alignment & Qt::AlignRight)
            x = view->width() - width;
        else if (alignment & Qt::AlignHCenter)
            x = (view->width() - width) / 2;
        if (alignment & Qt::AlignVCenter)
            y = (view->height() - height) / 2;
        else if (alignment & Qt::AlignBottom)
            y = view->height() - height;
        return QRectF(x, y, width, height);
    }
    if (const auto *label = qobject_cast<const QLabel *>(&widget)) {
        const QRect inside = label->contentsRect();
        const QSize text = label->sizeHint().boundedTo(inside.size());
        return QStyle::alignedRect(label->layoutDirection(), label->alignment(), text, inside);
    }
    return widget.rect();
}

// The part of the widget's text that shows through its ancestors, in the view's coordinates.
QRectF visibleTextArea(const QWidget &widget, const QWidget &view)
{
    // The widget must be the view or lie below it, as the climb goes through every parent. Each
    // round moves the area into the parent's coordinates and clips it there: a text 16 high at y
    // 90 in a parent 100 high keeps 10. An area clipped to nothing stays empty.
    QRectF area = textArea(widget) & QRectF(widget.rect());
    for (const QWidget *at = &widget; at != &view; at = at->parentWidget())
        area = area.translated(at->pos()) & QRectF(at->parentWidget()->rect());
    return area;
}

} // namespace

QString LayoutFault::describe() const
{
    // Indexed by the kind, so the names must stay in the order of LayoutFault::Kind.
    static const char *const names[] = {"crushed", "cut", "overlap"};
    return QStringLiteral("%1: %2 %3").arg(QLatin1String(names[int(kind)]), where, detail);
}

std::vector<LayoutFault> layoutFaults(const QWidget &view, const QSet<QString> &mayShorten)
{
    // The view comes first in the list, so it is tested along with its descendants.
    std::vector<const QWidget *> shown{&view};
    for (const QWidget *child : view.findChildren<QWidget *>())
        if (shownIn(*child, view))
            shown.push_back(child);

    std::vector<LayoutFault> faults;
    std::vector<std::pair<const QWidget *, QRectF>> texts;
    for (const QWidget *widget : shown) {
        // Qt's own parts (a spin box's line edit, a scroll area's viewport) are placed by the
        // widget they belong to, not by a layout of ours.
        if (widget->objectName().startsWith(QLatin1String("qt_")))
            continue;
        if (auto detail = crushed(*widget))
            faults.push_back({LayoutFault::Kind::crushed, where(*widget, view), *detail});
        // The exemption covers only cut text: a listed widget can still be reported as crushed or
        // overlapping. A widget without an object name is never exempt.
        if (auto detail = cut(*widget);
            detail && (widget->objectName().isEmpty() || !mayShorten.contains(widget->objectName())))
            faults.push_back({LayoutFault::Kind::cut, where(*widget, view), *detail});
        if (shownText(*widget).isEmpty())
            continue;
        const QRectF area = visibleTextArea(*widget, view);
        if (area.width() >= 1 && area.height() >= 1)
            texts.emplace_back(widget, area);
    }
    // Starting j after i tests each pair once and never a widget against itself.
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            const auto &[first, firstArea] = texts[i];
            const auto &[second, secondArea] = texts[j];
            // A text inside another widget that shows text, such as a label placed on a button,
            // lies over it by design.
            if (first->isAncestorOf(second) || second->isAncestorOf(first))
                continue;
            const QRectF shared = firstArea & secondArea;
            // At least one pixel both ways is needed, so texts that merely touch, or meet by a
            // rounding fraction, do not count.
            if (shared.width() >= 1 && shared.height() >= 1)
                faults.push_back({LayoutFault::Kind::overlap, where(*first, view),
                                  QStringLiteral("is drawn over %1").arg(where(*second, view))});
        }
    return faults;
}

} // namespace vm::screenshots

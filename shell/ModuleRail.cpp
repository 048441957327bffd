/*
 * Draws a vertical rail of section buttons and reports which section the user asks for, without
 * switching by itself. A click, a key or an assistive press ends in open(), which emits
 * selectionRequested; the selection mark moves only when setSelection() is called in answer. The
 * rail is a single focus stop and tracks the keyboard's item itself, since the items take no
 * focus. Hovering runs separately: an item's enter and leave events start or end a delayed label,
 * which can live in a wider host widget so that it is not clipped to the rail.
 */
#include "shell/ModuleRail.h"

#include "design/Animations.h"
#include "design/FocusRing.h"
#include "design/Icons.h"
#include "design/Typography.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace vm {

namespace {

QString symbolOf(WorkspaceSection section)
{
    switch (section) {
    case WorkspaceSection::studio:
        return QStringLiteral("wand.and.sparkles");
    case WorkspaceSection::qwen:
        return QStringLiteral("wand.and.stars");
    case WorkspaceSection::fast:
        return QStringLiteral("bolt");
    case WorkspaceSection::imageEdit:
        return QStringLiteral("paintbrush.pointed");
    case WorkspaceSection::video:
        return QStringLiteral("film.stack");
    case WorkspaceSection::promptLab:
        return QStringLiteral("text.append");
    case WorkspaceSection::brandKit:
        return QStringLiteral("swatchpalette");
    case WorkspaceSection::gallery:
        return QStringLiteral("photo.on.rectangle.angled");
    case WorkspaceSection::models:
        return QStringLiteral("shippingbox");
    }
    return {};
}

constexpr qreal symbolSize = 16;
constexpr qreal labelTextSize = 11;
constexpr int labelInsetX = 10;
constexpr int labelInsetY = 6;
constexpr int labelOffset = 48; // from the item's left edge

// The rail as assistive technologies see it: a list of the sections.
class RailAccessible : public QAccessibleWidget {
public:
    explicit RailAccessible(QWidget *rail) : QAccessibleWidget(rail, QAccessible::List) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return ModuleRail::tr("Sections");
        return QAccessibleWidget::text(t);
    }
};

// One item: a list item named by its section's title, selectable, selected while its section
// is, focused while the rail has focus on it; pressing it opens the section.
class RailItemAccessible : public QAccessibleWidget {
public:
    explicit RailItemAccessible(QWidget *item) : QAccessibleWidget(item, QAccessible::ListItem) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        const auto *railItem = static_cast<const RailItem *>(widget());
        const QWidget *rail = railItem->parentWidget();
        state.selectable = true;
        state.selected = railItem->isSelected();
        state.focusable = true;
        // The items take no focus themselves, so the focused state is put together from the rail's
        // focus and its keyboard item.
        state.focused = rail && rail->hasFocus() && railItem->isKeyboardCurrent();
        return state;
    }

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString &action) override
    {
        if (action == pressAction())
            static_cast<RailItem *>(widget())->click();
    }
};

// Called by Qt with the class name from the meta-object, hence the vm:: prefix. Null passes the
// object on to the other factories.
QAccessibleInterface *railAccessibleFactory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("vm::RailItem"))
        return new RailItemAccessible(static_cast<QWidget *>(object));
    if (className == QLatin1String("vm::ModuleRail"))
        return new RailAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

// ---- RailItem -----------------------------------------------------------------------------

RailItem::RailItem(WorkspaceSection section, QWidget *parent) : QAbstractButton(parent), m_section(section)
{
    setObjectName(QStringLiteral("rail.item.") + rawValue(section));
    setAccessibleName(title(section));
    // Keeps the rail a single Tab stop and leaves focus where it was when an item is clicked.
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(ModuleRail::itemSize, ModuleRail::itemSize);
    setCursor(Qt::ArrowCursor);
}

QString RailItem::symbol() const
{
    return symbolOf(m_section);
}

void RailItem::setState(bool selected, bool videoBusy)
{
    if (selected == m_selected && videoBusy == m_videoBusy)
        return;
    m_selected = selected;
    m_videoBusy = videoBusy;
    update();
}

void RailItem::setKeyboardCurrent(bool current)
{
    if (current == m_keyboardCurrent)
        return;
    m_keyboardCurrent = current;
    update();
}

// Selection comes before a running render: the video icon turns amber only while another section
// is open.
ColorRole RailItem::iconRole(bool selected, bool isVideo, bool videoBusy)
{
    if (selected)
        return ColorRole::ink;
    if (isVideo && videoBusy)
        return ColorRole::amber;
    return ColorRole::inkMuted;
}

void RailItem::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF square(rect());
    if (m_selected) {
        QPainterPath plate;
        plate.addRoundedRect(square, 4, 4);
        painter.fillPath(plate, Palette::color(ColorRole::raised));
        QPainterPath outline;
        // Half a pixel in, a 1 pixel pen covers whole pixels instead of blurring over two; the
        // radius shrinks by the same half, from 4 to 3.5, to stay concentric.
        outline.addRoundedRect(square.adjusted(0.5, 0.5, -0.5, -0.5), 3.5, 3.5);
        painter.setPen(QPen(Palette::color(ColorRole::line), 1));
        painter.drawPath(outline);
    }
    const ColorRole role = iconRole(m_selected, m_section == WorkspaceSection::video, m_videoBusy);
    Icons::paint(painter, symbol(), square, symbolSize, Palette::color(role));
    const auto *rail = static_cast<const ModuleRail *>(parentWidget());
    if (m_keyboardCurrent && rail && rail->showsFocusRing())
        FocusRing::paint(painter, square, 4);
}

void RailItem::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    emit hoverChanged(true, m_section);
}

void RailItem::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    emit hoverChanged(false, m_section);
}

// ---- ModuleRail ---------------------------------------------------------------------------

const std::array<WorkspaceSection, 6> &ModuleRail::createSections()
{
    static const std::array<WorkspaceSection, 6> sections{
        WorkspaceSection::studio,    WorkspaceSection::qwen,  WorkspaceSection::fast,
        WorkspaceSection::imageEdit, WorkspaceSection::video, WorkspaceSection::promptLab};
    return sections;
}

const std::array<WorkspaceSection, 3> &ModuleRail::librarySections()
{
    static const std::array<WorkspaceSection, 3> sections{
        WorkspaceSection::brandKit, WorkspaceSection::gallery, WorkspaceSection::models};
    return sections;
}

int ModuleRail::ruleTop()
{
    // Below the last creative item: the stack's spacing, then the rule's own gap.
    return inset + int(createSections().size()) * (itemSize + spacing) + ruleGap;
}

// Top edge of a section's square. Below the rule, the 1 is the rule's own thickness, and its gap
// and the stack's spacing repeat those above it, so both groups stand equally far from the line. A
// section in neither list gets 0 and would land at the rail's top, so a new one must join one of
// them.
int ModuleRail::itemTop(WorkspaceSection section)
{
    const auto &create = createSections();
    for (std::size_t i = 0; i < create.size(); ++i)
        if (create[i] == section)
            return inset + int(i) * (itemSize + spacing);
    const auto &library = librarySections();
    const int first = ruleTop() + 1 + ruleGap + spacing;
    for (std::size_t i = 0; i < library.size(); ++i)
        if (library[i] == section)
            return first + int(i) * (itemSize + spacing);
    return 0;
}

ModuleRail::ModuleRail(QWidget *parent) : QWidget(parent)
{
    // The static makes the factory install once per process, with the first rail; the comma
    // expression only gives it a value to hold.
    static const bool accessibleInstalled = (QAccessible::installFactory(railAccessibleFactory), true);
    Q_UNUSED(accessibleInstalled);
    setObjectName(QStringLiteral("rail"));
    setAccessibleName(tr("Sections"));
    setFocusPolicy(Qt::TabFocus);
    setFixedWidth(railWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    const auto &sections = allWorkspaceSections();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        auto *item = new RailItem(sections[i], this);
        item->move((railWidth - itemSize) / 2, itemTop(sections[i]));
        connect(item, &QAbstractButton::clicked, this, [this, section = sections[i]] { open(section); });
        connect(item, &RailItem::hoverChanged, this, &ModuleRail::hoverChanged);
        // item() looks up by the enum's value while this stores by list position, so
        // allWorkspaceSections() has to keep the enum's order.
        m_items[i] = item;
    }
    m_label = new RailHoverLabel(this);
    refresh();
    setKeyboardCurrent(m_selection);
}

RailItem *ModuleRail::item(WorkspaceSection section) const
{
    return m_items[std::size_t(section)];
}

// The new selection is stored and the items updated before the accessibility events go out,
// because a listener that asks for the state in return reads it from the items.
void ModuleRail::setSelection(WorkspaceSection section)
{
    if (section == m_selection)
        return;
    m_selection = section;
    refresh();
    // The keyboard item follows a selection made elsewhere (a shortcut, the watch bar).
    setKeyboardCurrent(section);
    QAccessible::State changed;
    // Marks which state changed, not its new value, so the same event fits the item that lost the
    // selection and the one that gained it.
    changed.selected = true;
    for (WorkspaceSection s : allWorkspaceSections()) {
        QAccessibleStateChangeEvent event(item(s), changed);
        QAccessible::updateAccessibility(&event);
    }
}

void ModuleRail::setKeyboardCurrent(WorkspaceSection section)
{
    // Comparing the section alone is not enough: when the constructor calls this, it can already
    // match although no item is marked yet.
    if (section == m_keyboardCurrent && item(section)->isKeyboardCurrent())
        return;
    m_keyboardCurrent = section;
    for (RailItem *railItem : m_items)
        railItem->setKeyboardCurrent(railItem->section() == section);
    // Sent after the flags are set, since an item's focused state is read from them, and only
    // while the rail has focus, as otherwise nothing in it is focused.
    if (hasFocus()) {
        QAccessibleEvent event(item(section), QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
}

void ModuleRail::open(WorkspaceSection section)
{
    // Opening the selected section leaves it as it is, as a click does.
    if (section != m_selection)
        emit selectionRequested(section);
}

void ModuleRail::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // The ring shows when the keyboard brought focus here, not when the window opened with it.
    const Qt::FocusReason reason = event->reason();
    // Returning to the window by switching applications gives another reason, so the ring is
    // hidden until a key is pressed.
    m_ringVisible =
        reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    // The list is entered on the section that is open.
    setKeyboardCurrent(m_selection);
    item(m_keyboardCurrent)->update();
}

void ModuleRail::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    item(m_keyboardCurrent)->update();
}

// Arrows, Home and End move only the keyboard item; Return, Enter or Space opens it. Movement
// stops at the ends: from index 0 Up stays at 0, and from index 8 Down gives min(9, 8), which is
// 8. The first key pressed, whichever it is, also brings out the focus ring.
void ModuleRail::keyPressEvent(QKeyEvent *event)
{
    if (!m_ringVisible) {
        m_ringVisible = true;
        item(m_keyboardCurrent)->update();
    }
    const auto &sections = allWorkspaceSections();
    const int count = int(sections.size());
    const int at = int(std::find(sections.begin(), sections.end(), m_keyboardCurrent) - sections.begin());
    int next = at;
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Left:
        next = std::max(at - 1, 0);
        break;
    case Qt::Key_Down:
    case Qt::Key_Right:
        next = std::min(at + 1, count - 1);
        break;
    case Qt::Key_Home:
        next = 0;
        break;
    case Qt::Key_End:
        next = count - 1;
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        open(m_keyboardCurrent);
        return;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    setKeyboardCurrent(sections[std::size_t(next)]);
}

void ModuleRail::setVideoBusy(bool busy)
{
    if (busy == m_videoBusy)
        return;
    m_videoBusy = busy;
    refresh();
}

// A child widget is clipped to its parent, so a host wider than the rail lets the label reach past
// the rail's edge. The host has to be an ancestor of the rail, as placeLabel() maps into it with
// mapTo(); null puts the label back into the rail.
void ModuleRail::setLabelHost(QWidget *host)
{
    QWidget *parent = host ? host : this;
    if (m_label && m_label->parentWidget() == parent)
        return;
    delete m_label;
    m_label = new RailHoverLabel(parent);
    setHovered(m_hovered);
}

void ModuleRail::refresh()
{
    for (RailItem *item : m_items)
        item->setState(item->section() == m_selection, m_videoBusy);
    update(); // the selection mark
}

void ModuleRail::hoverChanged(bool inside, WorkspaceSection section)
{
    if (inside) {
        m_pointerIn = section;
        // Every entry waits on its own and no wait is cancelled; the rail is the context, so
        // a wait that ends after the rail is gone does nothing.
        QTimer::singleShot(hoverDelayMilliseconds, Qt::PreciseTimer, this, [this, section] {
            // If the pointer went from Studio to Gallery before the delay ended, Studio's wait
            // finds Gallery here and shows nothing.
            if (m_pointerIn == section)
                setHovered(section);
        });
        return;
    }
    // A leave that comes after the next item's enter must not erase that newer entry.
    if (m_pointerIn == section)
        m_pointerIn.reset();
    if (m_hovered == section)
        setHovered(std::nullopt);
}

// The order of steps matters: placeLabel() reads m_hovered, and its centring needs the text that
// setText() stores.
void ModuleRail::setHovered(std::optional<WorkspaceSection> section)
{
    m_hovered = section;
    if (!m_label)
        return;
    if (!section) {
        m_label->disappear();
        return;
    }
    m_label->setText(title(*section));
    placeLabel();
    m_label->appear();
}

void ModuleRail::placeLabel()
{
    if (!m_label || !m_hovered)
        return;
    const RailItem *anchor = item(*m_hovered);
    const QSize frame = m_label->frameSize();
    const QPoint inRail(anchor->x() + labelOffset, anchor->y() + (anchor->height() - frame.height()) / 2);
    QWidget *host = m_label->parentWidget();
    m_label->placeFrame(host == this ? inRail : mapTo(host, inRail));
}

void ModuleRail::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeLabel();
}

void ModuleRail::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    // In a host, the label does not move along with the rail, so it is placed again.
    placeLabel();
}

// The bottom of the last library item plus the inset. minimumSizeHint() returns the same, so a
// layout does not squeeze the rail until items are cut off.
QSize ModuleRail::sizeHint() const
{
    return {railWidth, itemTop(librarySections().back()) + itemSize + inset};
}

QSize ModuleRail::minimumSizeHint() const
{
    return sizeHint();
}

void ModuleRail::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Palette::color(ColorRole::chrome));
    painter.fillRect(QRect((railWidth - 26) / 2, ruleTop(), 26, 1), Palette::color(ColorRole::line));
    // The selection mark: 2 × 18, from 9 left of the square, so only its inner half shows.
    const RailItem *selected = item(m_selection);
    const QRect mark(selected->x() - 9, selected->y() + (itemSize - 18) / 2, 2, 18);
    painter.fillRect(mark, Palette::color(ColorRole::ink));
}

// ---- RailHoverLabel -----------------------------------------------------------------------

RailHoverLabel::RailHoverLabel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("rail.label"));
    // The label can cover other widgets; letting the mouse through keeps hover and clicks with
    // what lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

void RailHoverLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(text);
    // Has to follow the new m_text, from which frameSize() measures; the margin on both sides
    // leaves room for the shadow.
    resize(frameSize() + QSize(2 * shadowMargin, 2 * shadowMargin));
    update();
}

// Size of the visible box without the shadow. Rounding up keeps the text from being cut: an
// advance of 40.2 becomes 41, and 10 on each side makes 61. paintEvent() must use the same font.
QSize RailHoverLabel::frameSize() const
{
    const QFontMetricsF metrics(Typography::system(labelTextSize, QFont::Medium));
    return {int(std::ceil(metrics.horizontalAdvance(m_text))) + 2 * labelInsetX,
            int(std::ceil(metrics.height())) + 2 * labelInsetY};
}

void RailHoverLabel::placeFrame(QPoint point)
{
    move(point - QPoint(shadowMargin, shadowMargin));
}

void RailHoverLabel::appear()
{
    raise();
    // A label already at full opacity does not fade in again; one still fading starts over.
    if (isVisible() && m_opacity >= 1)
        return;
    show();
    if (!Animations::enabled()) {
        m_opacity = 1;
        update();
        return;
    }
    if (!m_fade) {
        m_fade = new QVariantAnimation(this);
        m_fade->setDuration(150);
        connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            m_opacity = value.toReal();
            update();
        });
    }
    // start() has no effect on a running animation, so it is stopped first.
    m_fade->stop();
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
}

void RailHoverLabel::disappear()
{
    // The label goes at once: the pointer has left, and a fading label would sit over the
    // item the pointer moves to.
    if (m_fade)
        m_fade->stop();
    hide();
}

void RailHoverLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setOpacity(m_opacity);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(QPointF(shadowMargin, shadowMargin), QSizeF(frameSize()));
    // Black at 22 % blurred over 10 px, 3 px down: concentric layers whose opacities add up
    // to a soft edge.
    constexpr int layers = 10;
    const QRectF shadow = frame.translated(0, 3);
    // From the widest layer in: layer 10 grows by 5 with alpha 0.22 × 0.1 / 3.2, about 2 of 255,
    // and layer 1 by 0.5 with 0.22 / 3.2, about 18. Each smaller layer darkens the ones beneath
    // it, so the edge fades outwards. With the shift of 3 the shadow reaches 8 pixels below the
    // box, and a shadowMargin under 8 would cut it.
    for (int i = layers; i >= 1; --i) {
        const qreal grow = qreal(i) * 0.5;
        const qreal alpha = 0.22 * (1.0 - qreal(i - 1) / layers) / 3.2;
        QPainterPath path;
        path.addRoundedRect(shadow.adjusted(-grow, -grow, grow, grow), grow, grow);
        painter.fillPath(path, QColor(0, 0, 0, int(std::round(alpha * 255))));
    }
    painter.fillRect(frame, Palette::color(ColorRole::raised));
    painter.setPen(QPen(Palette::color(ColorRole::line), 1));
    painter.drawRect(frame.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.setFont(Typography::system(labelTextSize, QFont::Medium));
    painter.setPen(Palette::color(ColorRole::ink));
    painter.drawText(frame.adjusted(labelInsetX, labelInsetY, -labelInsetX, -labelInsetY),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_text);
}

} // namespace vm

#pragma once

#include "core/WorkspaceSection.h"
#include "design/Palette.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <array>
#include <optional>

class QVariantAnimation;

namespace vm {

class RailHoverLabel;

// One section's button on the rail: a 40 × 40 square with the section's symbol, on a raised
// plate while selected. The whole square is the hit area. The items take no focus of their
// own: the rail is one stop of the focus chain and marks its keyboard item with the ring.
// Assistive technologies see a list item named by the section's title, selected while its
// section is.
class RailItem : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(QString symbol READ symbol)
    Q_PROPERTY(bool selected READ isSelected)
public:
    RailItem(WorkspaceSection section, QWidget *parent);

    WorkspaceSection section() const { return m_section; }
    QString symbol() const;
    bool isSelected() const { return m_selected; }
    void setState(bool selected, bool videoBusy);
    // The item the rail's arrow keys are on, drawn with the focus ring while the rail has focus.
    bool isKeyboardCurrent() const { return m_keyboardCurrent; }
    void setKeyboardCurrent(bool current);
    // The colour role the symbol is drawn in: ink when selected, amber for a busy video
    // item, else inkMuted.
    static ColorRole iconRole(bool selected, bool isVideo, bool videoBusy);

    QSize sizeHint() const override { return {40, 40}; }

signals:
    void hoverChanged(bool inside, vm::WorkspaceSection section);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    WorkspaceSection m_section;
    bool m_selected = false;
    bool m_videoBusy = false;
    bool m_keyboardCurrent = false;
};

// The navigation strip at the window's left edge: the six creative workspaces, a short rule,
// the three library screens. A click asks for a section; resting on an item for 0.38 s shows
// the section's title in a floating label to the right of the rail. Holds no model: the
// root view gives it the selection and whether a video renders.
// From the keyboard the rail is one list: Tab reaches it on the selected item, the arrow
// keys (and Home, End) move among the items in rail order, Return or Space opens one.
class ModuleRail : public QWidget {
    Q_OBJECT
public:
    static constexpr int railWidth = 56;
    static constexpr int itemSize = 40;
    static constexpr int spacing = 3;
    static constexpr int inset = 9;
    static constexpr int ruleGap = 7;
    static constexpr int hoverDelayMilliseconds = 380;

    static const std::array<WorkspaceSection, 6> &createSections();
    static const std::array<WorkspaceSection, 3> &librarySections();
    // The top edge of a section's item and of the group rule, in rail coordinates.
    static int itemTop(WorkspaceSection section);
    static int ruleTop();

    explicit ModuleRail(QWidget *parent = nullptr);

    WorkspaceSection selection() const { return m_selection; }
    void setSelection(WorkspaceSection section);
    bool videoBusy() const { return m_videoBusy; }
    void setVideoBusy(bool busy);

    // The widget the title label is drawn in, so that it can reach past the rail over the
    // workspace; the rail itself when none is given.
    void setLabelHost(QWidget *host);

    RailItem *item(WorkspaceSection section) const;
    // The item the arrow keys are on.
    WorkspaceSection keyboardCurrent() const { return m_keyboardCurrent; }
    // Whether the keyboard item carries the focus ring: the rail has focus from the keyboard.
    bool showsFocusRing() const { return hasFocus() && m_ringVisible; }
    std::optional<WorkspaceSection> hovered() const { return m_hovered; }
    std::optional<WorkspaceSection> pointerIn() const { return m_pointerIn; }
    RailHoverLabel *label() const { return m_label; }

    // The pointer entered or left an item. An entry starts a wait that nothing cancels; when
    // it ends, the label shows if the pointer is still on that item. A leave hides at once.
    void hoverChanged(bool inside, WorkspaceSection section);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void selectionRequested(vm::WorkspaceSection section);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void refresh();
    void setKeyboardCurrent(WorkspaceSection section);
    void open(WorkspaceSection section);
    void setHovered(std::optional<WorkspaceSection> section);
    void placeLabel();

    WorkspaceSection m_selection = WorkspaceSection::studio;
    WorkspaceSection m_keyboardCurrent = WorkspaceSection::studio;
    bool m_ringVisible = false;
    bool m_videoBusy = false;
    std::optional<WorkspaceSection> m_hovered;
    std::optional<WorkspaceSection> m_pointerIn;
    std::array<RailItem *, 9> m_items{};
    QPointer<RailHoverLabel> m_label;
};

// The section's title beside the rail: 11 px medium ink on the raised colour inside a
// hairline frame, with a soft shadow below. Takes no pointer input.
class RailHoverLabel : public QWidget {
    Q_OBJECT
public:
    static constexpr int shadowMargin = 12; // room around the frame for the shadow

    explicit RailHoverLabel(QWidget *parent);

    const QString &text() const { return m_text; }
    void setText(const QString &text);
    // The frame's size: the text's ideal size plus insets of 10 and 6.
    QSize frameSize() const;
    // Places the frame's top-left corner at `point` of the parent.
    void placeFrame(QPoint point);
    void appear();
    void disappear();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    qreal m_opacity = 1;
    QVariantAnimation *m_fade = nullptr;
};

} // namespace vm

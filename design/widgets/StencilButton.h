#pragma once

#include "design/Palette.h"

#include <QAbstractButton>

#include <optional>

namespace vm {

// A rectangular button whose face is a stencil label: optional fill and 1 px frame in palette
// colours, the label centred, inset at the sides, a fixed height; the whole rectangle takes
// clicks. When asked to, it is drawn at 40 % opacity (callers decide when: some buttons dim
// only for some of the reasons they are disabled).
class StencilButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(QString title READ title)

public:
    static constexpr qreal dimmedOpacity = 0.4;

    StencilButton(const QString &title, qreal size, ColorRole textRole, int height, int inset,
                  QWidget *parent = nullptr);

    // Kept apart from QAbstractButton::text, which would turn an "&" into a shortcut.
    const QString &title() const { return m_title; }
    void setTitle(const QString &title);

    ColorRole textRole() const { return m_textRole; }
    std::optional<ColorRole> fillRole() const { return m_fill; }
    std::optional<ColorRole> frameRole() const { return m_frame; }
    // Colours of the face; the text role, a fill (none: transparent) and a frame (none: no frame).
    void setColors(ColorRole text, std::optional<ColorRole> fill, std::optional<ColorRole> frame);

    bool isDimmed() const { return m_dimmed; }
    void setDimmed(bool dimmed);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    qreal m_size;
    ColorRole m_textRole;
    std::optional<ColorRole> m_fill;
    std::optional<ColorRole> m_frame;
    int m_height;
    int m_inset;
    bool m_dimmed = false;
};

} // namespace vm

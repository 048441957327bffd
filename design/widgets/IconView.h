#pragma once

#include "design/Palette.h"

#include <QWidget>

#include <optional>

namespace vm {

// One symbol at a pixel size in a palette colour (with an optional second colour for
// two-tone symbols). Keeps the symbol's name readable, so tests ask which symbol is shown
// instead of comparing pixels.
class IconView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString symbol READ symbol WRITE setSymbol)

public:
    IconView(const QString &symbol, qreal size, ColorRole role, QWidget *parent = nullptr);

    const QString &symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);

    ColorRole role() const { return m_role; }
    void setRole(ColorRole role);

    std::optional<ColorRole> secondaryRole() const { return m_secondary; }
    void setSecondaryRole(std::optional<ColorRole> role);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    qreal m_size;
    ColorRole m_role;
    std::optional<ColorRole> m_secondary;
};

} // namespace vm

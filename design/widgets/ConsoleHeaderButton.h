#pragma once

#include <QAbstractButton>

#include <optional>

namespace vm {

// The header's text button: an optional symbol (13 px) and the title as a 10.5 px stencil,
// 9 px apart, both in inkSecondary, inset 16 px left and right and as tall as the bar; the
// whole rectangle takes clicks. Disabled, it is drawn at 40 % opacity and ignores clicks.
// No border, no background, no hover effect. Its action is the clicked() signal.
class ConsoleHeaderButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(QString title READ title)
    Q_PROPERTY(QString symbol READ symbol)

public:
    static constexpr int inset = 16;
    static constexpr int symbolSize = 13;
    static constexpr int symbolGap = 9;
    static constexpr qreal disabledOpacity = 0.4;

    ConsoleHeaderButton(const QString &title, std::optional<QString> systemImage = std::nullopt,
                        QWidget *parent = nullptr);

    // Kept apart from QAbstractButton::text, which would turn an "&" into a shortcut.
    const QString &title() const { return m_title; }
    // The symbol's name, empty without one.
    QString symbol() const { return m_symbol.value_or(QString()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    std::optional<QString> m_symbol;
};

} // namespace vm

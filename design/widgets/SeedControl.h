#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

namespace vm {

// The trailing control of a seed row: a plain field (12 px monospaced, ink, right-aligned, no
// border or background, placeholder "random", at most 132 px wide) and, 9 px to its right, a
// borderless "arrow.clockwise" button (11 px, inkMuted) with the tooltip "New random seed".
// The field takes any text; the model validates it when a run starts.
class SeedControl : public QWidget {
    Q_OBJECT

public:
    static constexpr int fieldMaximumWidth = 132;

    explicit SeedControl(QWidget *parent = nullptr);

    QLineEdit *field() const { return m_field; }
    QWidget *randomButton() const { return m_random; }
    // Shows a model's value without reporting it; a field that already shows it is left alone.
    void setText(const QString &text);

signals:
    void textEdited(const QString &text);
    void randomRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyColours();

    QLineEdit *m_field;
    QWidget *m_random;
};

} // namespace vm

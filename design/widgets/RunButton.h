#pragma once

#include "design/Palette.h"

#include <QAbstractButton>

#include <optional>

namespace vm {

// How the run bar's button looks: RUN that can start (paper on ink), RUN that cannot (muted on
// the well, with a line border), or CANCEL (ink text, no fill, line border).
struct RunButtonLook {
    QString label;
    ColorRole labelRole = ColorRole::ink;
    bool showsHint = false;
    ColorRole hintRole = ColorRole::paper;
    qreal hintOpacity = 1;
    std::optional<ColorRole> fill;
    bool border = false;
    bool operator==(const RunButtonLook &) const = default;
};

// The run bar's one button, 34 px high across the width offered; the whole box takes clicks.
// RUN shows the shortcut hint beside its label and is enabled only while a run may start;
// CANCEL is always enabled. The button registers no shortcut: whoever owns the key calls the
// same action.
class RunButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(QString label READ label)
    Q_PROPERTY(bool cancelShown READ isCancelShown)

public:
    enum class Kind { run, cancel };
    static constexpr int boxHeight = 34;

    explicit RunButton(QWidget *parent = nullptr);

    // The hint beside RUN: the platform's spelling of Command-Return.
    static QString shortcutHint();
    static RunButtonLook look(Kind kind, bool canRun);

    Kind kind() const { return m_kind; }
    bool isCancelShown() const { return m_kind == Kind::cancel; }
    // RUN while a run may or may not start, or CANCEL.
    void showRun(bool canRun);
    void showCancel();
    QString label() const { return look(m_kind, isEnabled()).label; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Kind m_kind = Kind::run;
};

} // namespace vm

#pragma once

#include <QWidget>

namespace vm {

class TextView;

// One labelled control of a column: the title at the left (12.5 px, inkSecondary, or
// inkFaint when the row is not enabled), a gap of at least 10 px, and the control at the
// right end. Inset 9 px above and below, none at the sides.
class ParameterRow : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of `trailing`.
    ParameterRow(const QString &title, QWidget *trailing, QWidget *parent = nullptr);

    TextView *titleView() const { return m_title; }
    QWidget *trailing() const { return m_trailing; }

    // Recolours the title only. Unlike QWidget::setEnabled it leaves the control alone:
    // callers disable or dim their control themselves.
    bool titleEnabled() const { return m_titleEnabled; }
    void setTitleEnabled(bool enabled);

private:
    TextView *m_title;
    QWidget *m_trailing;
    bool m_titleEnabled = true;
};

} // namespace vm

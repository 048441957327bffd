#pragma once

#include "design/widgets/Hairline.h"

#include <QWidget>

class QHBoxLayout;

namespace vm {

class Readout;
class TextView;

// The top bar of every workspace screen: 46 px high on the chrome colour, holding the
// screen's items left to right with no spacing of its own (the items bring their insets,
// dividers separate groups). Items that do not fill the bar's height are centred in it.
class ConsoleHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int barHeight = 46;

    explicit ConsoleHeader(QWidget *parent = nullptr);

    // Appends an item; the header takes ownership.
    void addItem(QWidget *item);
    // Appends a flexible gap of at least `minimum` px.
    void addFlexibleSpace(int minimum);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QHBoxLayout *m_row;
};

// The workspace's name and current subject: the title (13 px semibold, 0.5 px tracking, ink),
// a "/" and the subtitle (an 11 px readout in inkSecondary, one line cut with "…"), 10 px
// apart, inset 82 px on the left and 16 px on the right.
class ConsoleTitle : public QWidget {
    Q_OBJECT
public:
    ConsoleTitle(const QString &title, const QString &subtitle, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    void setSubtitle(const QString &subtitle);

    TextView *titleView() const { return m_title; }
    Readout *subtitleView() const { return m_subtitle; }

private:
    TextView *m_title;
    Readout *m_subtitle;
};

// The 1 px line between groups of header items, as tall as the bar.
class ConsoleHeaderDivider : public Hairline {
    Q_OBJECT
public:
    explicit ConsoleHeaderDivider(QWidget *parent = nullptr) : Hairline(Qt::Vertical, ColorRole::line, parent)
    {
    }
};

} // namespace vm

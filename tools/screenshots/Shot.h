#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace vm::screenshots {

// One picture the tool takes: a widget made afresh for each scheme, drawn at a size (its
// size hint when the size is empty). `settle` lets animations run that long before the
// picture is taken, so that the progress sweep can be seen mid-way.
struct Shot {
    QString name;
    QSize size;
    std::function<QWidget *()> make;
    int settleMilliseconds = 0;
};

// A page of labelled examples on the paper colour, for views that come in several states.
class Sheet : public QWidget {
public:
    explicit Sheet(int width = 0);
    // Adds an example under a small caption naming its state; takes ownership.
    void add(const QString &caption, QWidget *example);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The views of the design system; each later group of screens adds a function like it.
std::vector<Shot> designShots();

} // namespace vm::screenshots

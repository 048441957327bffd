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

// Deletes the widgets `host` holds. A host that owns the model its views bind to calls it in its
// destructor, before its members go: a view must not outlive its model.
inline void deleteChildWidgets(QWidget *host)
{
    qDeleteAll(host->findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
}

// A page of labelled examples on the paper colour, for views that come in several states.
class Sheet : public QWidget {
public:
    explicit Sheet(int width = 0);
    // Adds an example under a small caption naming its state; takes ownership.
    void add(const QString &caption, QWidget *example);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Every group of shots (the design system's views, each screen) registers one function that
// makes its shots, from a file of its own in this folder:
//
//   static const ShotGroup group(QStringLiteral("studio"), [] { return std::vector<Shot>{...}; });
//
// so adding a screen's pictures never means editing a shared list.
class ShotGroup {
public:
    ShotGroup(QString name, std::function<std::vector<Shot>()> make);
};

// All registered shots, groups in name order.
std::vector<Shot> allShots();

} // namespace vm::screenshots

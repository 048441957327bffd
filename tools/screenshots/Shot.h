#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace vm::screenshots {

// Where a view sits in the program: on its own (a part of the design, a card, a dialog), as a
// screen in the window's workspace right of the rail, or as the window's whole content. The
// pictures draw every view at its `size`; the layout check places screens and windows at the
// window's minimum and default sizes as well.
enum class Placement { alone, screen, window };

// One picture the tool takes: a widget made afresh for each scheme, drawn at a size (its
// size hint when the size is empty). `then` is what a person does once the view is shown
// and laid out (switching a category, say), for states that only that road reaches.
// `settle` lets animations and background work run that long before the picture is taken,
// so that the progress sweep can be seen mid-way.
struct Shot {
    QString name;
    QSize size;
    std::function<QWidget *()> make;
    int settleMilliseconds = 0;
    Placement placement = Placement::alone;
    std::function<void(QWidget &)> then = {};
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
//
// `placement` is where the group's views sit, for every shot that does not say.
class ShotGroup {
public:
    ShotGroup(QString name, std::function<std::vector<Shot>()> make);
    ShotGroup(QString name, Placement placement, std::function<std::vector<Shot>()> make);
};

// All registered shots, groups in name order.
std::vector<Shot> allShots();

// The window's content at its minimum and at its default size.
QSize windowMinimumSize();
QSize windowDefaultSize();

// The size a view gets in a window whose content is `window` large.
QSize placedSize(Placement placement, QSize window);

// Prepares the process as the program runs: offscreen unless QT_QPA_PLATFORM says otherwise, a
// private runtime folder (`runtime`) when the machine has none, the FFmpeg media backend.
// Call before the QApplication exists.
void prepareShotEnvironment(const QString &runtime);

// The program's own style and fonts, so that views are measured and drawn as the program
// shows them; false when a font is missing and a fallback is used.
bool applyProgramLook();

// Delivers the layout requests waiting in the event queue, as a window's event loop does
// within moments: what a person sees once the view stopped moving.
void settleLayouts();

// Makes the shot's view and shows it off screen at `size` (its own size when `size` is
// empty: the shot's size, or its size hint), does what the shot does once it is shown, and
// waits the shot's settling time with animations running or not (they stay so until the
// next shot is presented).
std::unique_ptr<QWidget> present(const Shot &shot, QSize size = {}, bool animate = true);

} // namespace vm::screenshots

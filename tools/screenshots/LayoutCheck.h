#pragma once

// The layout check: walks a shown view's widgets and names what a person would see broken.
//
//  - crushed: a visible widget smaller than the least its layout may give it (its minimum
//    size, or its minimum size hint as its size policy reads it), or shorter than the height
//    it needs at its width;
//  - cut: a text view or label that shows less than its whole text (an ellipsis, a line
//    limit, text running past its edge or its bottom), unless the text view is one whose
//    design shortens its text (`mayShorten`, by object name);
//  - overlap: two visible texts drawn over each other, as far as each is visible through its
//    ancestors.
//
// Hidden widgets, and the parts of widgets that their ancestors clip (a scroll area's content
// outside its viewport), are not looked at; widgets of other windows neither, nor Qt's own
// inner parts (object names starting "qt_"), which their widget places itself.

#include <QSet>
#include <QString>
#include <QWidget>

#include <vector>

namespace vm::screenshots {

struct LayoutFault {
    enum class Kind { crushed, cut, overlap };
    Kind kind;
    // The widget: its named ancestors, its class and name, and its text.
    QString where;
    QString detail;

    QString describe() const;
};

std::vector<LayoutFault> layoutFaults(const QWidget &view, const QSet<QString> &mayShorten = {});

} // namespace vm::screenshots

#pragma once

#include <QString>

#include <functional>

class QMessageBox;
class QWidget;

namespace vm {

// The texts of a delete confirmation: the question, shown as the box's window title and in
// the box itself (a window title is easy to miss on a desktop); what goes, below it; the
// label of the destructive button.
struct DeleteConfirmationTexts {
    QString question;
    QString message;
    QString deleteLabel;
};

// Opens the program's one delete confirmation on `parent` and returns it: a window-modal
// warning that never blocks, its texts plain (a message may hold a prompt: data, never
// markup), the destructive button and Cancel, which is the default and answers Escape. Delete
// runs `confirmed`; either answer closes the box, which deletes itself, and then runs `closed`.
// The box is named `name`, its buttons `name.delete` and `name.cancel`.
QMessageBox *openDeleteConfirmation(QWidget *parent, const QString &name,
                                    const DeleteConfirmationTexts &texts, std::function<void()> confirmed,
                                    std::function<void()> closed = {});

} // namespace vm

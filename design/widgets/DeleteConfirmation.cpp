/*
 * Builds a warning box with two buttons, opens it without waiting and hands the answer to the
 * caller's callbacks. The returned pointer is valid only until the box closes, because the box
 * deletes itself.
 */
#include "design/widgets/DeleteConfirmation.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace vm {

QMessageBox *openDeleteConfirmation(QWidget *parent, const QString &name,
                                    const DeleteConfirmationTexts &texts, std::function<void()> confirmed,
                                    std::function<void()> closed)
{
    auto *box =
        new QMessageBox(QMessageBox::Warning, texts.question, texts.question, QMessageBox::NoButton, parent);
    box->setObjectName(name);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(texts.message);
    // Qt creates this inner label when the informative text is set, so the lookup must follow that
    // call. setTextFormat covers only the main text. If no label has this name, the step is
    // skipped.
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton *remove = box->addButton(texts.deleteLabel, QMessageBox::DestructiveRole);
    remove->setObjectName(name + QStringLiteral(".delete"));
    QPushButton *cancel = box->addButton(QCoreApplication::translate("vm::DeleteConfirmation", "Cancel"),
                                         QMessageBox::RejectRole);
    cancel->setObjectName(name + QStringLiteral(".cancel"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QObject::connect(
        box, &QMessageBox::buttonClicked, box,
        [remove, confirmed = std::move(confirmed), closed = std::move(closed)](QAbstractButton *button) {
            // Either callback may be empty, and calling an empty std::function would throw.
            // `confirmed` runs before `closed`.
            if (button == remove && confirmed)
                confirmed();
            if (closed)
                closed();
        });
    box->open();
    return box;
}

} // namespace vm

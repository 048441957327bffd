/*
 * Keeps one dialog in step with a flag that lives in the owner's model and is reached through
 * three callbacks. refresh() compares the flag with m_dialog and opens, updates or closes the
 * dialog accordingly. Closing it by hand travels the other way: the finished handler lowers the
 * flag.
 */
#include "design/widgets/AlertPresenter.h"

#include "design/Typography.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vm {

AlertPresenter::AlertPresenter(QWidget *anchor, Binding binding)
    : QObject(anchor), m_anchor(anchor), m_binding(std::move(binding))
{
}

AlertPresenter::~AlertPresenter()
{
    // The dialog's parent is the anchor's window, not this presenter, so it would otherwise stay
    // open after the presenter is gone. If the window has already deleted it, the QPointer is
    // null.
    if (m_dialog)
        m_dialog->deleteLater();
}

QDialog *AlertPresenter::makeDialog(const QString &message, QWidget *parent)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("alert"));
    dialog->setWindowTitle(tr("Something went wrong"));
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(20, 18, 20, 14);
    column->setSpacing(8);
    auto *title = new QLabel(tr("Something went wrong"), dialog);
    title->setObjectName(QStringLiteral("alert.title"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Typography::system(Typography::bodySize, QFont::DemiBold));
    auto *text = new QLabel(message, dialog);
    text->setObjectName(QStringLiteral("alert.message"));
    text->setTextFormat(Qt::PlainText); // the message is data: never markup
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setFont(Typography::system(Typography::subheadlineSize + 1));
    text->setMinimumWidth(300);
    text->setMaximumWidth(420);
    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *ok = buttons->addButton(tr("OK"), QDialogButtonBox::RejectRole);
    ok->setObjectName(QStringLiteral("alert.ok"));
    ok->setDefault(true);
    // OK has the reject role, so the button, Escape and the window's close button all end in
    // reject() and reach the same finished handler.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(title);
    column->addWidget(text);
    column->addSpacing(6);
    column->addWidget(buttons);
    return dialog;
}

void AlertPresenter::refresh()
{
    const bool presenting = m_binding.isPresenting();
    if (presenting && !m_dialog) {
        m_dialog = makeDialog(m_binding.message(), m_anchor ? m_anchor->window() : nullptr);
        m_dialog->setAttribute(Qt::WA_DeleteOnClose);
        m_dialog->setWindowModality(Qt::WindowModal);
        connect(m_dialog, &QDialog::finished, this, [this] {
            // Cleared before the flag is lowered: setPresenting may make the owner call refresh()
            // again, which must then find neither a raised flag nor a dialog.
            m_dialog = nullptr;
            if (m_binding.isPresenting())
                m_binding.setPresenting(false);
        });
        // open() returns at once, so refresh() can still run while the dialog is up.
        m_dialog->open();
    } else if (presenting) {
        if (auto *text = m_dialog->findChild<QLabel *>(QStringLiteral("alert.message")))
            text->setText(m_binding.message());
    } else if (m_dialog) {
        QDialog *dialog = m_dialog;
        // Forgotten before close(), which runs the finished handler. The flag is already down
        // there, so setPresenting is not called back; WA_DeleteOnClose frees the dialog.
        m_dialog = nullptr;
        dialog->close();
    }
}

} // namespace vm

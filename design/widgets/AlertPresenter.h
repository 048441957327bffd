#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

namespace vm {

// Shows a model's error alert while the model's flag is up: one window-modal dialog titled
// "Something went wrong", the message as plain text (a message never styles itself), and
// one "OK" that lowers the flag. Lowering the flag elsewhere closes the dialog. The owner
// calls refresh() whenever the model changes.
class AlertPresenter : public QObject {
    Q_OBJECT
public:
    struct Binding {
        std::function<bool()> isPresenting;
        std::function<QString()> message;
        std::function<void(bool)> setPresenting;
    };

    AlertPresenter(QWidget *anchor, Binding binding);
    ~AlertPresenter() override;

    void refresh();
    // The dialog on screen, if any (for tests and screenshots).
    QDialog *dialog() const { return m_dialog; }

    // The alert's dialog itself, not yet shown.
    static QDialog *makeDialog(const QString &message, QWidget *parent);

private:
    QPointer<QWidget> m_anchor;
    Binding m_binding;
    QPointer<QDialog> m_dialog;
};

} // namespace vm

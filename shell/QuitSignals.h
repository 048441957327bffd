#pragma once

#include <QObject>

class QSocketNotifier;

namespace vm {

// Turns SIGTERM, SIGINT and SIGHUP (a session ending, Ctrl+C in a terminal) into an ordinary
// quit on the GUI thread, so the application object ends as it does from the menu and stops
// every engine and child process. The handler only writes a byte to a pipe.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

signals:
    void quitRequested();

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace vm

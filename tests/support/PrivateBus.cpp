/*
 * Starts a dbus-daemon child, reads the address it prints on its standard output and opens named
 * Qt connections to it; the destructor closes those connections before it stops the daemon.
 */
#include "tests/support/PrivateBus.h"
#include "tests/support/Waiting.h"

#include <QDBusConnection>
#include <QStandardPaths>
#include <QUuid>

namespace vm::test {

PrivateBus::PrivateBus()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        return;
    m_daemon.start(daemon, {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    if (!m_daemon.waitForStarted(kHangMilliseconds))
        return;
    // The address can arrive in pieces, so the loop waits for a whole line. If the daemon exits
    // without printing one, the address stays empty and isRunning() is false.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(kHangMilliseconds)) {
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    for (const QString &name : m_connections)
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
    }
}

QString PrivateBus::connect()
{
    const QString name = QStringLiteral("test-bus-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_connections << name;
    QDBusConnection::connectToBus(m_address, name);
    return name;
}

} // namespace vm::test

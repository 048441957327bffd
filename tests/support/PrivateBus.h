#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace vm::test {

// A D-Bus message bus of the test's own (a dbus-daemon child), so that tests can register fake
// desktop services without touching the user's session bus. isRunning() is false where
// dbus-daemon is not installed; tests skip then.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    // The bus address, for a process that talks to it as its session bus
    // (DBUS_SESSION_BUS_ADDRESS).
    const QString &address() const { return m_address; }
    // Opens a new connection to the bus and returns its connection name (for
    // QDBusConnection(name)); it closes with the bus.
    QString connect();

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

} // namespace vm::test

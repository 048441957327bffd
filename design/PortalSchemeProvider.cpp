/*
 * Follows the desktop's light or dark preference over D-Bus and can name a scheme at any moment,
 * answered or not. The constructor subscribes to the change signal and then sends one asynchronous
 * read; both paths end in take(), which stores the decoded preference in m_portal. scheme()
 * prefers m_portal and otherwise asks the fallback, whose own changes are passed on only while
 * m_portal is empty.
 */
#include "design/PortalSchemeProvider.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <functional>

namespace vm {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

} // namespace

// Receives the portal's SettingChanged signal (a D-Bus slot needs a QObject of its own).
class PortalSchemeProvider::Listener : public QObject {
    Q_OBJECT
public:
    Listener(std::function<void(const QVariant &)> onScheme, QObject *parent)
        : QObject(parent), m_onScheme(std::move(onScheme))
    {
    }

public slots:
    // Takes the whole message, which matches however the value is wrapped.
    void settingChanged(const QDBusMessage &message)
    {
        // The signal carries group, key and value for other settings too, so those are dropped
        // here. The size is tested first because the indexing relies on it.
        const QList<QVariant> arguments = message.arguments();
        if (arguments.size() == 3 && arguments[0].toString() == appearanceGroup &&
            arguments[1].toString() == colorSchemeKey)
            m_onScheme(arguments[2]);
    }

private:
    std::function<void(const QVariant &)> m_onScheme;
};

PortalSchemeProvider::PortalSchemeProvider(const QString &busConnection,
                                           std::unique_ptr<SystemSchemeProvider> fallback, QObject *parent)
    : SystemSchemeProvider(parent),
      m_fallback(fallback ? std::move(fallback) : std::make_unique<StartupSchemeProvider>())
{
    connect(m_fallback.get(), &SystemSchemeProvider::schemeChanged, this, [this] {
        if (!m_portal)
            emit schemeChanged();
    });
    QDBusConnection bus =
        busConnection.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busConnection);
    // Without a bus there is neither listener nor read, so m_portal stays empty and the fallback
    // keeps deciding.
    if (!bus.isConnected())
        return;
    m_listener = new Listener([this](const QVariant &value) { take(value); }, this);
    // Subscribing comes before the read, so a change made while the answer is under way is not
    // missed.
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), m_listener,
                SLOT(settingChanged(QDBusMessage)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceGroup << colorSchemeKey;
    // Asked without waiting: a portal that is slow to start must not hold up the window.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        // An error leaves m_portal as it is: empty, or set by a signal that came first.
        if (!reply.isError())
            take(reply.value().variant());
    });
}

PortalSchemeProvider::~PortalSchemeProvider() = default;

ColorScheme PortalSchemeProvider::scheme() const
{
    return m_portal ? *m_portal : m_fallback->scheme();
}

std::optional<ColorScheme> PortalSchemeProvider::schemeFromSetting(const QVariant &value)
{
    QVariant inner = value;
    // Read answers a variant inside a variant; SettingChanged sends one.
    for (int depth = 0; depth < 4 && inner.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        inner = inner.value<QDBusVariant>().variant();
    bool ok = false;
    const uint number = inner.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    if (number == 1)
        return ColorScheme::dark;
    if (number == 2)
        return ColorScheme::light;
    return std::nullopt;
}

void PortalSchemeProvider::take(const QVariant &value)
{
    // Compares the effective scheme, not m_portal. With a light fallback, a first answer of 2
    // fills m_portal but emits nothing, while 1 followed by 0 turns dark and then light again,
    // with a signal each time.
    const ColorScheme before = scheme();
    m_portal = schemeFromSetting(value);
    if (scheme() != before)
        emit schemeChanged();
}

} // namespace vm

#include "PortalSchemeProvider.moc"

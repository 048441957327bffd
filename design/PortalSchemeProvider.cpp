#include "design/PortalSchemeProvider.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace vm {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

} // namespace

PortalSchemeProvider::PortalSchemeProvider(QDBusConnection bus,
                                           std::unique_ptr<SystemSchemeProvider> fallback, QObject *parent)
    : SystemSchemeProvider(parent), m_bus(std::move(bus)),
      m_fallback(fallback ? std::move(fallback) : std::make_unique<StartupSchemeProvider>())
{
    connect(m_fallback.get(), &SystemSchemeProvider::schemeChanged, this, [this] {
        if (!m_portal)
            emit schemeChanged();
    });
    if (!m_bus.isConnected())
        return;
    m_bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                  SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceGroup << colorSchemeKey;
    // Asked without waiting: a portal that is slow to start must not hold up the window.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        if (!reply.isError())
            take(reply.value().variant());
    });
}

ColorScheme PortalSchemeProvider::scheme() const
{
    return m_portal ? *m_portal : m_fallback->scheme();
}

std::optional<ColorScheme> PortalSchemeProvider::schemeFromSetting(const QVariant &value)
{
    QVariant inner = value;
    // Read answers a variant inside a variant; SettingChanged sends one.
    for (int depth = 0; depth < 4 && inner.canConvert<QDBusVariant>() &&
                        inner.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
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

void PortalSchemeProvider::settingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group == appearanceGroup && key == colorSchemeKey)
        take(value.variant());
}

void PortalSchemeProvider::take(const QVariant &value)
{
    const ColorScheme before = scheme();
    m_portal = schemeFromSetting(value);
    if (scheme() != before)
        emit schemeChanged();
}

} // namespace vm

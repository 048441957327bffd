#pragma once

#include "design/Appearance.h"

#include <QDBusConnection>
#include <QDBusVariant>

#include <memory>
#include <optional>

namespace vm {

// The desktop's scheme as the desktop portal tells it (org.freedesktop.portal.Settings,
// "org.freedesktop.appearance" "color-scheme": 1 prefers dark, 2 prefers light), read once
// without blocking and then followed through the portal's SettingChanged signal. While the
// portal has not answered, or answers "no preference", or is not there, the fallback decides
// (by default the scheme read at start-up).
class PortalSchemeProvider final : public SystemSchemeProvider {
    Q_OBJECT
public:
    explicit PortalSchemeProvider(QDBusConnection bus = QDBusConnection::sessionBus(),
                                  std::unique_ptr<SystemSchemeProvider> fallback = nullptr,
                                  QObject *parent = nullptr);
    ColorScheme scheme() const override;

    // The scheme a "color-scheme" value asks for; none for "no preference" or an unknown value.
    // Accepts the value as the portal sends it, a variant possibly wrapped in another.
    static std::optional<ColorScheme> schemeFromSetting(const QVariant &value);

private slots:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void take(const QVariant &value);

    QDBusConnection m_bus;
    std::unique_ptr<SystemSchemeProvider> m_fallback;
    std::optional<ColorScheme> m_portal;
};

} // namespace vm

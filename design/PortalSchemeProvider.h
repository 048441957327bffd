#pragma once

#include "design/Appearance.h"

#include <QString>
#include <QVariant>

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
    // `busConnection` names the D-Bus connection to ask (QDBusConnection's connection names);
    // empty: the session bus. Tests use a bus of their own.
    explicit PortalSchemeProvider(const QString &busConnection = {},
                                  std::unique_ptr<SystemSchemeProvider> fallback = nullptr,
                                  QObject *parent = nullptr);
    ~PortalSchemeProvider() override;
    ColorScheme scheme() const override;

    // The scheme a "color-scheme" value asks for; none for "no preference" or an unknown value.
    // Accepts the value as the portal sends it, a variant possibly wrapped in another.
    static std::optional<ColorScheme> schemeFromSetting(const QVariant &value);

private:
    class Listener;
    void take(const QVariant &value);

    std::unique_ptr<SystemSchemeProvider> m_fallback;
    std::optional<ColorScheme> m_portal;
    Listener *m_listener = nullptr; // a child of this object
};

} // namespace vm

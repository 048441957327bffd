#pragma once

#include "design/Palette.h"

#include <QObject>
#include <QPalette>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace vm {

class Settings;

// The user's choice of appearance, in the order every picker offers it.
enum class AppAppearance { system, light, dark };

const std::array<AppAppearance, 3> &appAppearances();
// The stored form: "system", "light", "dark".
QString rawValue(AppAppearance appearance);
// Only the three stored forms, matched exactly; anything else has no case.
std::optional<AppAppearance> appAppearanceFromRaw(const QString &raw);
// The title the pickers show: "System", "Light", "Dark" (translatable).
QString title(AppAppearance appearance);

// Tells which scheme the desktop itself shows, for the "system" appearance.
class SystemSchemeProvider : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual ColorScheme scheme() const = 0;
signals:
    void schemeChanged();
};

// The desktop's scheme as it was when the application started: dark when GTK_THEME asks for
// a dark variant or when the platform's palette draws light text on a dark window. Qt 6.4
// does not report later changes of the desktop's scheme, so this one never changes; the
// controller's default source, PortalSchemeProvider, follows the desktop portal on top of it.
class StartupSchemeProvider final : public SystemSchemeProvider {
    Q_OBJECT
public:
    explicit StartupSchemeProvider(QObject *parent = nullptr);
    ColorScheme scheme() const override { return m_scheme; }

private:
    ColorScheme m_scheme = ColorScheme::light;
};

// The application's palette for a scheme, built from the palette roles, so that the
// toolkit's own controls (menus, fields, dialogs) match the instrument views.
QPalette applicationPalette(ColorScheme scheme);

// Decides the scheme the whole application shows (a forced light or dark, or the desktop's)
// and installs its palette on the application. Lives on the GUI thread; views resolve their
// palette roles through scheme() each time they paint. The mode applied and the scheme shown
// are properties whose signals carry the new value and fire once per real change; changed()
// follows each.
class AppearanceController : public QObject {
    Q_OBJECT
    Q_PROPERTY(vm::AppAppearance mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(vm::ColorScheme scheme READ scheme NOTIFY schemeChanged)
public:
    explicit AppearanceController(QObject *parent = nullptr);
    ~AppearanceController() override;

    // The one controller of the application, made on first use and never destroyed.
    static AppearanceController &shared();

    AppAppearance mode() const { return m_mode; }
    ColorScheme scheme() const { return m_scheme; }

    // Forces light or dark, or follows the desktop. Without a QApplication nothing is applied.
    void apply(AppAppearance mode);

    // Replaces the source of the desktop's scheme (tests give a fake one that can switch).
    void setSystemSchemeProvider(std::unique_ptr<SystemSchemeProvider> provider);

signals:
    void modeChanged(vm::AppAppearance mode);
    void schemeChanged(vm::ColorScheme scheme);
    void changed();

private:
    void resolve();

    std::unique_ptr<SystemSchemeProvider> m_system;
    AppAppearance m_mode = AppAppearance::system;
    ColorScheme m_scheme = ColorScheme::light;
};

// The stored appearance choice. Reading it at construction writes and applies nothing; every
// assignment persists and applies the mode, but only a different mode notifies observers
// (modeChanged with the new mode, then changed()).
class AppearancePreference : public QObject {
    Q_OBJECT
    Q_PROPERTY(vm::AppAppearance mode READ mode WRITE setMode NOTIFY modeChanged)
public:
    static inline const QString settingsKey = QStringLiteral("AppAppearance");

    // Reads the mode stored in `settings`; both must outlive the preference.
    AppearancePreference(Settings &settings, AppearanceController &controller, QObject *parent = nullptr);

    // The preference over the user's standard settings, made on first use and never destroyed.
    static AppearancePreference &shared();

    AppAppearance mode() const { return m_mode; }
    void setMode(AppAppearance mode);

    // Applies the current mode to the application, as the main window does when it is shown.
    void applyToApplication() const;

signals:
    void modeChanged(vm::AppAppearance mode);
    void changed();

private:
    Settings &m_settings;
    AppearanceController &m_controller;
    AppAppearance m_mode = AppAppearance::system;
};

} // namespace vm

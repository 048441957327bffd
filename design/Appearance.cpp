/*
 * Works out whether the application is light or dark and installs the matching palette.
 * AppearancePreference loads and stores the user's mode and passes it to AppearanceController,
 * whose resolve() combines it with the system's scheme. A scheme change reported by the system
 * provider runs through the same resolve(). Constructing the preference applies nothing: the
 * stored mode takes effect only once applyToApplication() or setMode() is called.
 */
#include "design/Appearance.h"

#include "design/PortalSchemeProvider.h"

#include "platform/Observable.h"
#include "platform/Settings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

namespace vm {

const std::array<AppAppearance, 3> &appAppearances()
{
    static constexpr std::array<AppAppearance, 3> all{AppAppearance::system, AppAppearance::light,
                                                      AppAppearance::dark};
    return all;
}

// System shares the final return with values outside the enumeration, so the result is never
// empty.
QString rawValue(AppAppearance appearance)
{
    switch (appearance) {
    case AppAppearance::light:
        return QStringLiteral("light");
    case AppAppearance::dark:
        return QStringLiteral("dark");
    case AppAppearance::system:
        break;
    }
    return QStringLiteral("system");
}

std::optional<AppAppearance> appAppearanceFromRaw(const QString &raw)
{
    for (AppAppearance appearance : appAppearances())
        if (raw == rawValue(appearance))
            return appearance;
    return std::nullopt;
}

QString title(AppAppearance appearance)
{
    switch (appearance) {
    case AppAppearance::light:
        return QCoreApplication::translate("AppAppearance", "Light");
    case AppAppearance::dark:
        return QCoreApplication::translate("AppAppearance", "Dark");
    case AppAppearance::system:
        break;
    }
    return QCoreApplication::translate("AppAppearance", "System");
}

// An explicit GTK_THEME such as "Adwaita:dark" decides first; otherwise the platform palette is
// judged by its contrast.
StartupSchemeProvider::StartupSchemeProvider(QObject *parent) : SystemSchemeProvider(parent)
{
    if (qEnvironmentVariable("GTK_THEME").endsWith(QLatin1String(":dark"))) {
        m_scheme = ColorScheme::dark;
        return;
    }
    // Read before the first apply() replaces the application palette with one of ours.
    const QPalette platform = QGuiApplication::palette();
    // A window darker than its text means a dark theme: lightness 40 behind text of 230 gives
    // dark. Equal values leave the scheme as it was.
    if (platform.color(QPalette::Window).lightness() < platform.color(QPalette::WindowText).lightness())
        m_scheme = ColorScheme::dark;
}

// Fills all three colour groups, since a role left unset in one would not take our colours. The
// groups differ only in their text roles, where Disabled gets the fainter ink.
QPalette applicationPalette(ColorScheme scheme)
{
    auto c = [scheme](ColorRole role) { return Palette::value(role, scheme); };
    QPalette p;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, c(ColorRole::panel));
        p.setColor(group, QPalette::Base, c(ColorRole::well));
        p.setColor(group, QPalette::AlternateBase, c(ColorRole::panel));
        p.setColor(group, QPalette::Button, c(ColorRole::raised));
        p.setColor(group, QPalette::Light, c(ColorRole::raised));
        p.setColor(group, QPalette::Midlight, c(ColorRole::raised));
        p.setColor(group, QPalette::Mid, c(ColorRole::line));
        p.setColor(group, QPalette::Dark, c(ColorRole::line));
        p.setColor(group, QPalette::Shadow, c(ColorRole::line));
        p.setColor(group, QPalette::ToolTipBase, c(ColorRole::raised));
        p.setColor(group, QPalette::PlaceholderText, c(ColorRole::inkFaint));
        p.setColor(group, QPalette::Highlight, c(ColorRole::ink));
        p.setColor(group, QPalette::HighlightedText, c(ColorRole::paper));
        p.setColor(group, QPalette::Link, c(ColorRole::ink));
        p.setColor(group, QPalette::BrightText, c(ColorRole::red));
        const QColor text = c(group == QPalette::Disabled ? ColorRole::inkFaint : ColorRole::ink);
        for (QPalette::ColorRole role :
             {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText})
            p.setColor(group, role, text);
    }
    return p;
}

AppearanceController::AppearanceController(QObject *parent)
    : QObject(parent), m_system(std::make_unique<PortalSchemeProvider>())
{
    connect(m_system.get(), &SystemSchemeProvider::schemeChanged, this, &AppearanceController::resolve);
    // Taken over without a signal or a palette change, so scheme() already has a sensible answer
    // before the first apply().
    m_scheme = m_system->scheme();
    forwardPropertyNotifications(this);
}

AppearanceController::~AppearanceController() = default;

AppearanceController &AppearanceController::shared()
{
    // Never destroyed: views may resolve colours while the application shuts down.
    static auto *controller = new AppearanceController;
    return *controller;
}

// Without a QApplication this does nothing at all: the mode is not remembered and no signal goes
// out.
void AppearanceController::apply(AppAppearance mode)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    const bool changed = mode != m_mode;
    m_mode = mode;
    // Runs before modeChanged, so that its listeners already find the new scheme and palette in
    // place.
    resolve();
    if (changed)
        emit modeChanged(mode);
}

// Takes ownership; the provider must not be null, as resolve() asks it in system mode. Assigning
// destroys the previous provider, and its connection goes with it. The new provider's scheme takes
// effect at once.
void AppearanceController::setSystemSchemeProvider(std::unique_ptr<SystemSchemeProvider> provider)
{
    m_system = std::move(provider);
    connect(m_system.get(), &SystemSchemeProvider::schemeChanged, this, &AppearanceController::resolve);
    resolve();
}

// A fixed light or dark mode ignores the provider, so a system change then leaves the scheme alone
// and sends no schemeChanged.
void AppearanceController::resolve()
{
    const ColorScheme scheme = m_mode == AppAppearance::light  ? ColorScheme::light
                               : m_mode == AppAppearance::dark ? ColorScheme::dark
                                                               : m_system->scheme();
    const bool changed = scheme != m_scheme;
    // Set before the palette goes out: the repaints it causes resolve roles through scheme().
    m_scheme = scheme;
    // Installed also when the scheme stays, so that the first apply replaces the platform's
    // palette with ours.
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QApplication::setPalette(applicationPalette(scheme));
    if (changed)
        emit schemeChanged(scheme);
}

// A stored text that names no mode counts as system. Both references are kept, so the settings and
// the controller must outlive this object.
AppearancePreference::AppearancePreference(Settings &settings, AppearanceController &controller,
                                           QObject *parent)
    : QObject(parent), m_settings(settings), m_controller(controller),
      m_mode(appAppearanceFromRaw(settings.string(settingsKey)).value_or(AppAppearance::system))
{
    forwardPropertyNotifications(this);
}

AppearancePreference &AppearancePreference::shared()
{
    // Never destroyed: the application, its windows and its menus share it to the end.
    static Settings *settings = Settings::standard().release();
    static auto *preference = new AppearancePreference(*settings, AppearanceController::shared());
    return *preference;
}

// modeChanged goes out before the mode is stored and applied, so a directly connected listener
// still finds the controller on its old scheme. Choosing the current mode again sends no
// modeChanged from here but still writes and applies it.
void AppearancePreference::setMode(AppAppearance mode)
{
    const bool changed = mode != m_mode;
    m_mode = mode;
    if (changed)
        emit modeChanged(mode);
    m_settings.setValue(settingsKey, rawValue(mode));
    applyToApplication();
}

void AppearancePreference::applyToApplication() const
{
    m_controller.apply(m_mode);
}

} // namespace vm

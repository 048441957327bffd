/*
 * Checks how an appearance mode travels from the settings to the colours on screen.
 * AppearancePreference reads the mode from Settings and hands it to the shared
 * AppearanceController, which settles on a light or dark scheme that Palette and the application
 * palette then follow. A fake desktop supplies the system scheme, so a test decides when it
 * changes. The controller outlives the single test, so the fixture puts it in a known light state
 * beforehand and resets it afterwards.
 */
#include "design/Appearance.h"

#include "platform/Settings.h"
#include "tests/design/WidgetProbe.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm;

namespace {

// A desktop whose scheme the test switches.
class FakeSystemScheme final : public SystemSchemeProvider {
public:
    ColorScheme scheme() const override { return m_scheme; }
    void set(ColorScheme scheme)
    {
        // The value is stored before the signal goes out, so a slot that asks for scheme() gets
        // the new one. The signal fires even when the scheme is the same as before.
        m_scheme = scheme;
        emit schemeChanged();
    }

private:
    ColorScheme m_scheme = ColorScheme::light;
};

class AppearanceTest : public ::testing::Test {
protected:
    AppearanceTest() : settings(dir.filePath("settings.ini"))
    {
        auto fake = std::make_unique<FakeSystemScheme>();
        // The raw pointer is taken before the move, because the unique_ptr is empty afterwards.
        // From then on the test only borrows the fake to switch its scheme.
        system = fake.get();
        controller().setSystemSchemeProvider(std::move(fake));
        controller().apply(AppAppearance::light);
    }
    ~AppearanceTest() override
    {
        // The shared controller must not keep this test's fake, so another provider replaces it.
        // After this line the system pointer must not be used.
        controller().setSystemSchemeProvider(std::make_unique<StartupSchemeProvider>());
        controller().apply(AppAppearance::light);
    }

    static AppearanceController &controller() { return AppearanceController::shared(); }

    // Must stay declared before settings: the settings path is built from it, and members are
    // destroyed in reverse order, so the folder outlasts the settings that use it.
    QTemporaryDir dir;
    Settings settings;
    FakeSystemScheme *system = nullptr;
};

} // namespace

TEST(AppAppearance, RawValuesAndTitlesInPickerOrder)
{
    const auto &all = appAppearances();
    ASSERT_EQ(all.size(), 3u);
    const char *raws[] = {"system", "light", "dark"};
    const char *titles[] = {"System", "Light", "Dark"};
    // One index ties the mode, its raw value and its title together, so changing the order of the
    // list fails here too.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(rawValue(all[i]), raws[i]);
        EXPECT_EQ(title(all[i]), titles[i]);
        EXPECT_EQ(appAppearanceFromRaw(raws[i]), all[i]);
    }
    // Raw values match exactly: another case, a leading space or an empty text gives no mode
    // instead of a near match.
    for (const char *other : {"", "Dark", "LIGHT", "auto", " dark"})
        EXPECT_EQ(appAppearanceFromRaw(other), std::nullopt) << other;
}

TEST_F(AppearanceTest, StoredDarkIsReadWithoutWritingAndAppliesDarkWhenTheWindowApplies)
{
    settings.setValue("AppAppearance", "dark");
    AppearancePreference preference(settings, controller());
    EXPECT_EQ(preference.mode(), AppAppearance::dark);
    // Reading applies nothing; the main window applies the stored mode when it is shown.
    EXPECT_EQ(controller().scheme(), ColorScheme::light);

    preference.applyToApplication();
    EXPECT_EQ(controller().scheme(), ColorScheme::dark);
    // Palette::color answers for the scheme in force, while Palette::value names its scheme, so
    // equality shows that the palette has switched.
    EXPECT_EQ(Palette::color(ColorRole::ink), Palette::value(ColorRole::ink, ColorScheme::dark));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              Palette::value(ColorRole::panel, ColorScheme::dark));
    EXPECT_EQ(QApplication::palette().color(QPalette::Text),
              Palette::value(ColorRole::ink, ColorScheme::dark));
}

TEST_F(AppearanceTest, UnknownStoredValueReadsAsSystemAndStaysStored)
{
    for (const char *stored : {"Dark", "sepia", ""}) {
        settings.setValue("AppAppearance", stored);
        // A new preference is built for each stored text, since the stored mode is read on
        // construction.
        AppearancePreference preference(settings, controller());
        EXPECT_EQ(preference.mode(), AppAppearance::system) << stored;
        EXPECT_EQ(settings.string("AppAppearance"), stored);
    }
    settings.remove("AppAppearance");
    AppearancePreference preference(settings, controller());
    EXPECT_EQ(preference.mode(), AppAppearance::system);
    EXPECT_FALSE(settings.contains("AppAppearance"));
}

TEST_F(AppearanceTest, AssigningTheSameModeNotifiesNobodyButStillPersistsAndApplies)
{
    settings.setValue("AppAppearance", "dark");
    AppearancePreference preference(settings, controller());
    QSignalSpy modeChanges(&preference, &AppearancePreference::modeChanged);
    // With the key gone behind the preference's back, the "dark" found below can only have been
    // written by setMode. The controller is still light from the fixture, so its dark scheme must
    // come from that call as well.
    settings.remove("AppAppearance");

    preference.setMode(AppAppearance::dark);
    EXPECT_EQ(modeChanges.count(), 0);
    EXPECT_EQ(settings.string("AppAppearance"), "dark");
    EXPECT_EQ(controller().scheme(), ColorScheme::dark);

    preference.setMode(AppAppearance::light);
    ASSERT_EQ(modeChanges.count(), 1);
    EXPECT_EQ(modeChanges.at(0).at(0).value<AppAppearance>(), AppAppearance::light);
    EXPECT_EQ(settings.string("AppAppearance"), "light");
    EXPECT_EQ(controller().scheme(), ColorScheme::light);
}

TEST_F(AppearanceTest, ForcedModesOverrideTheDesktopAndSystemFollowsIt)
{
    QSignalSpy schemeChanges(&controller(), &AppearanceController::schemeChanged);
    system->set(ColorScheme::dark);
    controller().apply(AppAppearance::light);
    EXPECT_EQ(Palette::color(ColorRole::paper), Palette::value(ColorRole::paper, ColorScheme::light));
    // The desktop went dark while light was forced, so the effective scheme never moved.
    EXPECT_EQ(schemeChanges.count(), 0);

    controller().apply(AppAppearance::system);
    EXPECT_EQ(Palette::color(ColorRole::paper), Palette::value(ColorRole::paper, ColorScheme::dark));
    system->set(ColorScheme::light);
    EXPECT_EQ(Palette::color(ColorRole::paper), Palette::value(ColorRole::paper, ColorScheme::light));
    // One change came from light to dark when system mode picked up the dark desktop, the other
    // from dark to light when the desktop switched.
    EXPECT_EQ(schemeChanges.count(), 2);

    controller().apply(AppAppearance::dark);
    system->set(ColorScheme::light);
    EXPECT_EQ(Palette::color(ColorRole::paper), Palette::value(ColorRole::paper, ColorScheme::dark));
}

TEST_F(AppearanceTest, ModeAndSchemeArePropertiesThatNotifyOncePerRealChange)
{
    AppearancePreference preference(settings, controller());
    QSignalSpy preferenceMode(&preference, &AppearancePreference::modeChanged);
    QSignalSpy preferenceAny(&preference, &AppearancePreference::changed);
    QSignalSpy controllerMode(&controller(), &AppearanceController::modeChanged);
    QSignalSpy scheme(&controller(), &AppearanceController::schemeChanged);
    QSignalSpy controllerAny(&controller(), &AppearanceController::changed);

    // The second pass assigns the mode that is already set, so each count must stay where the
    // first pass left it.
    for (int assignment = 0; assignment < 2; ++assignment) {
        SCOPED_TRACE(assignment);
        EXPECT_TRUE(preference.setProperty("mode", QVariant::fromValue(AppAppearance::dark)));
        EXPECT_EQ(preference.property("mode").value<AppAppearance>(), AppAppearance::dark);
        EXPECT_EQ(controller().property("mode").value<AppAppearance>(), AppAppearance::dark);
        EXPECT_EQ(controller().property("scheme").value<ColorScheme>(), ColorScheme::dark);
        EXPECT_EQ(preferenceMode.count(), 1);
        EXPECT_EQ(preferenceAny.count(), 1);
        EXPECT_EQ(controllerMode.count(), 1);
        EXPECT_EQ(scheme.count(), 1);
        // The general signal fires once for the mode and once for the scheme, hence two for a
        // single assignment.
        EXPECT_EQ(controllerAny.count(), 2);
    }

    // Following the desktop: its change moves the scheme alone.
    preference.setMode(AppAppearance::system);
    EXPECT_EQ(controllerMode.count(), 2);
    // The fake desktop is still light here, so leaving forced dark changes the scheme along with
    // the mode.
    EXPECT_EQ(scheme.count(), 2);
    system->set(ColorScheme::dark);
    EXPECT_EQ(controller().property("scheme").value<ColorScheme>(), ColorScheme::dark);
    EXPECT_EQ(controllerMode.count(), 2);
    EXPECT_EQ(scheme.count(), 3);
    // Two mode changes and three scheme changes add up to five.
    EXPECT_EQ(controllerAny.count(), 5);
}

#include "design/PortalSchemeProvider.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Waiting.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace vm;
using vm::test::PrivateBus;

namespace {

// The desktop portal's settings as a desktop publishes them.
class FakePortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // The portal's number for the scheme: 0 is no preference, 1 prefers dark, 2 prefers light.
    uint colorScheme = 0;
    // Counts the calls to Read, to show that later changes are taken from the signal and not by
    // asking again.
    int reads = 0;

    void change(uint value)
    {
        // Stored before the signal goes out, so a Read made in answer to it would return the new
        // value.
        colorScheme = value;
        emit SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(value));
    }

public slots:
    // Answered as the portal does: the value in a variant inside the reply's variant.
    QDBusVariant Read(const QString &group, const QString &key)
    {
        ++reads;
        if (group != "org.freedesktop.appearance" || key != "color-scheme")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
        // Two variants deep, unlike the signal, which carries the number in a single one. The
        // provider has to unwrap both forms.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme)));
    }

signals:
    void SettingChanged(const QString &group, const QString &key, const QDBusVariant &value);
};

// A start-up scheme that stays as given and never emits a change, so the signals counted below
// come from the portal.
class FixedScheme final : public SystemSchemeProvider {
public:
    explicit FixedScheme(ColorScheme scheme) : m_scheme(scheme) {}
    ColorScheme scheme() const override { return m_scheme; }

private:
    ColorScheme m_scheme;
};

} // namespace

TEST(PortalSchemeProvider, ReadsTheDesktopsSchemeAndFollowsItsChanges)
{
    // A bus of its own keeps the test independent of the portal and settings of the desktop it
    // runs on.
    PrivateBus bus;
    if (!bus.isRunning())
        GTEST_SKIP() << "dbus-daemon is not installed";
    QDBusConnection desktop(bus.connect());
    FakePortalSettings portal;
    portal.colorScheme = 1; // prefers dark
    // The object is registered before the service name, so whoever finds the name also finds the
    // object.
    ASSERT_TRUE(desktop.registerObject("/org/freedesktop/portal/desktop", &portal,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(desktop.registerService("org.freedesktop.portal.Desktop"));

    PortalSchemeProvider provider(bus.connect(), std::make_unique<FixedScheme>(ColorScheme::light));
    // Connected before the event loop runs, so the change brought by the portal's first answer is
    // counted too.
    QSignalSpy changed(&provider, &SystemSchemeProvider::schemeChanged);
    EXPECT_EQ(provider.scheme(), ColorScheme::light) << "the start-up scheme until the portal answers";
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return provider.scheme() == ColorScheme::dark; }, vm::test::kHangMilliseconds));
    EXPECT_EQ(changed.count(), 1);

    portal.change(2); // prefers light
    ASSERT_TRUE(QTest::qWaitFor([&] { return provider.scheme() == ColorScheme::light; },
                                vm::test::kHangMilliseconds));
    EXPECT_EQ(changed.count(), 2);

    // Other settings are not the scheme; "no preference" gives the start-up scheme back.
    emit portal.SettingChanged("org.freedesktop.appearance", "accent-color", QDBusVariant(1u));
    // The provider is already light and its start-up scheme is light, so 0 changes nothing and
    // sends no signal. Only the 1 after it does, which makes the third.
    portal.change(0);
    portal.change(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 3; }, vm::test::kHangMilliseconds));
    EXPECT_EQ(provider.scheme(), ColorScheme::dark);
    EXPECT_EQ(portal.reads, 1);
}

TEST(PortalSchemeProvider, WithoutAPortalTheStartupSchemeStays)
{
    // No connection has this name, so there is nobody to ask and the fallback's dark remains.
    PortalSchemeProvider disconnected(QStringLiteral("no such connection"),
                                      std::make_unique<FixedScheme>(ColorScheme::dark));
    EXPECT_EQ(disconnected.scheme(), ColorScheme::dark);

    // The nested variant is a reply to Read and the single one is what the signal carries. 0, an
    // unlisted number and text give no scheme, which leaves the choice to the start-up scheme.
    const struct {
        QVariant value;
        std::optional<ColorScheme> scheme;
    } rows[] = {
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(1u)))), ColorScheme::dark},
        {QVariant::fromValue(QDBusVariant(2u)), ColorScheme::light},
        {QVariant(0u), std::nullopt},
        {QVariant(7u), std::nullopt},
        {QVariant(QStringLiteral("dark")), std::nullopt},
    };
    for (const auto &row : rows)
        EXPECT_EQ(PortalSchemeProvider::schemeFromSetting(row.value), row.scheme);
}

#include "PortalSchemeTest.moc"

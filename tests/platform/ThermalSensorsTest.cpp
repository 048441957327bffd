/*
 * Checks how temperatures found under a sysfs root become named readings, and how the hottest
 * reading and its own limits become a thermal state. Each test fills a FakeSysfs, points the
 * sensors or the provider at its root and compares the outcome. The state tests first try the
 * threshold rule by itself with plain numbers, then the whole path from files to state, changing
 * files between calls. The fixed provider is checked last, without any files.
 */
#include "tests/platform/ThermalFakeSysfs.h"

#include "platform/ThermalSensors.h"

#include <gtest/gtest.h>

using namespace vm;
using Reading = ThermalSensors::Reading;
using Thresholds = ThermalSensors::Thresholds;

TEST(ThermalSensors, ReadsHwmonThenZonesInIndexOrderWithTheirNames)
{
    test::FakeSysfs sys;
    // The chips are written out of order on purpose. Chip 10 is expected after chip 2, and temp10
    // after temp2, so indexes must be compared as numbers, since as text "hwmon10" sorts before
    // "hwmon2". A label wins over the chip name, and with neither the reading is called "sensor".
    sys.hwmon(10, "", 1, 60.0); // no label, no chip name
    sys.hwmon(2, "nvme", 1, 41.85);
    sys.hwmon(0, "coretemp", 2, 48.0, "Core 0");
    sys.hwmon(0, "coretemp", 1, 52.5, "Package id 0");
    sys.hwmon(0, "coretemp", 10, 49.0, "Core 8");
    sys.zone(1, "x86_pkg_temp", 53.0);
    sys.zone(0, "acpitz", 45.0);

    const std::vector<Reading> expected = {
        {"Package id 0", 52.5}, {"Core 0", 48.0}, {"Core 8", 49.0},       {"nvme", 41.85},
        {"sensor", 60.0},       {"acpitz", 45.0}, {"x86_pkg_temp", 53.0},
    };
    EXPECT_EQ(ThermalSensors(sys.root()).readings(), expected);
}

TEST(ThermalSensors, IgnoresImplausibleAndUnreadableValues)
{
    test::FakeSysfs sys;
    // Both ends of the plausible range are exclusive: 1.0 and 130.0 are dropped while 1.001 and
    // 129.9 stay.
    sys.hwmon(0, "chip", 1, 0.5);
    sys.hwmon(0, "chip", 2, 1.0);
    sys.hwmon(0, "chip", 3, 130.0);
    sys.hwmon(0, "chip", 4, 129.9);
    sys.hwmon(0, "chip", 5, -12.0);
    sys.hwmon(0, "chip", 6, 1.001);
    // Text that is no number and an empty file must give no reading at all, not a reading of zero.
    sys.writeFile("class/hwmon/hwmon0/temp7_input", "N/A\n");
    sys.writeFile("class/hwmon/hwmon0/temp8_input", "");
    sys.zone(0, "broken", 250.0);

    const std::vector<Reading> expected = {{"chip", 129.9}, {"chip", 1.001}};
    EXPECT_EQ(ThermalSensors(sys.root()).readings(), expected);
}

TEST(ThermalSensors, HottestIsTheFirstOfTheHighestTemperatures)
{
    test::FakeSysfs sys;
    sys.hwmon(0, "a", 1, 50.0);
    sys.hwmon(1, "b", 1, 71.0);
    // Ties with chip b at 71.0; b wins because hwmon chips are read before zones. The 70.999 below
    // must not be rounded up into the tie.
    sys.zone(0, "c", 71.0);
    sys.zone(1, "d", 70.999);
    EXPECT_EQ(ThermalSensors(sys.root()).hottestReading(), (Reading{"b", 71.0}));
}

TEST(ThermalSensors, NothingReadableMeansNoReadingsAndNominal)
{
    test::FakeSysfs empty;
    // Covers a root that exists but holds no class folder and a root that does not exist.
    for (const QString &root : {empty.root(), empty.root() + "/does-not-exist"}) {
        ThermalSensors sensors(root);
        EXPECT_TRUE(sensors.readings().empty());
        EXPECT_FALSE(sensors.hottestReading());
        EXPECT_EQ(sensors.thermalState(), ThermalState::nominal);
    }
}

TEST(ThermalSensors, FindsAttributesKeptInTheDeviceFolder)
{
    test::FakeSysfs sys;
    sys.writeFile("class/hwmon/hwmon0/device/name", "it87\n");
    sys.writeFile("class/hwmon/hwmon0/device/temp1_input", "38000\n");
    // With only a critical limit, fair begins ten degrees below it, at 30, so 38 is fair. Were
    // this file not found next to the input, the state would be nominal.
    sys.writeFile("class/hwmon/hwmon0/device/temp1_crit", "40000\n");
    ThermalSensors sensors(sys.root());
    EXPECT_EQ(sensors.readings(), (std::vector<Reading>{{"it87", 38.0}}));
    EXPECT_EQ(sensors.thermalState(), ThermalState::fair);
}

TEST(ThermalState, EachSensorIsJudgedByItsOwnThresholds)
{
    struct Case {
        double celsius;
        Thresholds thresholds;
        ThermalState expected;
    };
    // The fields are the starts of fair, serious and critical, each inclusive. Without the first,
    // fair starts ten degrees below the next limit that is set: 80 gives 70 here, and 90 gives 80
    // for critOnly, which has no serious band. With no limits at all even 95 is nominal.
    const Thresholds hwmon{std::nullopt, 80.0, 100.0};
    const Thresholds zone{60.0, 85.0, 105.0};
    const Thresholds critOnly{std::nullopt, std::nullopt, 90.0};
    for (const Case c : {
             Case{95.0, {}, ThermalState::nominal},
             Case{69.9, hwmon, ThermalState::nominal},
             Case{70.0, hwmon, ThermalState::fair},
             Case{80.0, hwmon, ThermalState::serious},
             Case{99.9, hwmon, ThermalState::serious},
             Case{100.0, hwmon, ThermalState::critical},
             Case{59.0, zone, ThermalState::nominal},
             Case{60.0, zone, ThermalState::fair},
             Case{84.0, zone, ThermalState::fair},
             Case{85.0, zone, ThermalState::serious},
             Case{105.0, zone, ThermalState::critical},
             Case{79.0, critOnly, ThermalState::nominal},
             Case{80.0, critOnly, ThermalState::fair},
             Case{90.0, critOnly, ThermalState::critical},
         })
        EXPECT_EQ(ThermalSensors::stateFor(c.celsius, c.thresholds), c.expected) << c.celsius;
}

TEST(ThermalState, ComesFromTheHottestSensorAndItsLimits)
{
    test::FakeSysfs sys;
    sys.hwmon(0, "coretemp", 1, 50.0, "Package id 0", 80.0, 100.0);
    sys.zone(0, "acpitz", 40.0);
    // Trip points: fans at 60, throttling at 85, shutdown at 105; a disabled trip reads 0.
    sys.trip(0, 0, "critical", 105.0);
    // The trips are not in order of temperature, so the type file and not the index tells which
    // limit each one sets.
    sys.trip(0, 1, "passive", 85.0);
    sys.trip(0, 2, "active", 60.0);
    sys.trip(0, 3, "active", 0.0);
    SensorThermalStateProvider provider(sys.root());
    ThermalSensors sensors(sys.root());

    EXPECT_EQ(provider.thermalState(), ThermalState::nominal);
    // 75 lies within ten degrees of the chip's maximum of 80. The provider was built before this
    // write, so it has to read the files again on each call.
    sys.setHwmon(0, 1, 75.0);
    EXPECT_EQ(provider.thermalState(), ThermalState::fair);
    sys.setHwmon(0, 1, 101.0);
    EXPECT_EQ(provider.thermalState(), ThermalState::critical);

    // The zone runs hotter than the package now: its trip points decide.
    sys.setHwmon(0, 1, 40.0);
    // Rewrites the zone's type and temperature but leaves its trip files, so 86 is measured
    // against the passive trip at 85.
    sys.zone(0, "acpitz", 86.0);
    EXPECT_EQ(sensors.hottestReading(), (Reading{"acpitz", 86.0}));
    EXPECT_EQ(provider.thermalState(), ThermalState::serious);
    sys.zone(0, "acpitz", 61.0);
    EXPECT_EQ(provider.thermalState(), ThermalState::fair);
}

TEST(ThermalState, AFixedProviderAnswersWhatItIsGiven)
{
    FixedThermalStateProvider provider;
    EXPECT_EQ(provider.thermalState(), ThermalState::nominal);
    for (ThermalState state : {ThermalState::fair, ThermalState::serious, ThermalState::critical}) {
        provider.setThermalState(state);
        EXPECT_EQ(provider.thermalState(), state);
    }
}

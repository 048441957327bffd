/*
 * Checks how Telemetry turns memory readings, a thermal state and temperature sensors into
 * properties, a label and change signals. Most tests use a rig whose sources they can alter
 * between samples: they change a source, call sample() and look at the properties or at the
 * signals that were emitted. The timer tests count reads of the memory source to see when sampling
 * happens. Two tests leave a source at its default or use the sensor-based state, and the last one
 * checks the parser for the process status text on its own.
 */
#include "tests/platform/ThermalFakeSysfs.h"

#include "core/HardwareProfile.h"
#include "core/Telemetry.h"
#include "tests/support/Waiting.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using namespace vm;
using namespace std::chrono_literals;

namespace {

// The cast comes before the shift, so multiples such as 4 * GiB are computed in 64 bits and do not
// overflow an int.
constexpr std::int64_t GiB = std::int64_t(1) << 30;

// A telemetry over a fake sysfs tree, a settable memory source and a settable thermal state.
struct Rig {
    // Declared first and so destroyed last, which keeps the fake tree in place for as long as the
    // telemetry exists.
    test::FakeSysfs sys;
    // Shared with the memory source below: a test writes new values here and the next sample picks
    // them up.
    std::shared_ptr<MemoryReadings> memory = std::make_shared<MemoryReadings>();
    // Counts calls of the memory source, which stands for the number of samples taken.
    std::shared_ptr<int> memoryReads = std::make_shared<int>(0);
    std::shared_ptr<FixedThermalStateProvider> state = std::make_shared<FixedThermalStateProvider>();
    std::unique_ptr<Telemetry> telemetry;

    Rig()
    {
        Telemetry::Sources sources;
        // The lambda holds its own copies of the shared pointers, not a pointer to the rig, so it
        // sees later changes to the values they point to.
        sources.memory = [memory = memory, reads = memoryReads] {
            ++*reads;
            return *memory;
        };
        sources.thermalState = state;
        sources.sensors = std::make_shared<const ThermalSensors>(sys.root());
        telemetry = std::make_unique<Telemetry>(std::move(sources));
    }
};

// One spy per change signal, by name.
struct Spies {
    // Attach the spies after any sample that should not count, because a spy records from its
    // construction on.
    explicit Spies(Telemetry *t)
    {
        add(t, "activeBytes", &Telemetry::activeBytesChanged);
        add(t, "cacheBytes", &Telemetry::cacheBytesChanged);
        add(t, "peakBytes", &Telemetry::peakBytesChanged);
        add(t, "limitBytes", &Telemetry::limitBytesChanged);
        add(t, "thermal", &Telemetry::thermalChanged);
        add(t, "celsius", &Telemetry::celsiusChanged);
        add(t, "hottestSensor", &Telemetry::hottestSensorChanged);
        add(t, "activeFraction", &Telemetry::activeFractionChanged);
        add(t, "peakFraction", &Telemetry::peakFractionChanged);
        add(t, "thermalLabel", &Telemetry::thermalLabelChanged);
        add(t, "readings", &Telemetry::readingsChanged);
    }
    // A template, so that signals with different member pointer types can all be passed.
    template <typename Signal> void add(Telemetry *t, const char *name, Signal signal)
    {
        spies[name] = std::make_unique<QSignalSpy>(t, signal);
    }
    // The names of the signals emitted since the last call.
    std::set<std::string> take()
    {
        std::set<std::string> emitted;
        for (auto &[name, spy] : spies) {
            if (!spy->isEmpty())
                emitted.insert(name);
            // Clearing here makes the next call report later signals alone. How often a signal
            // came is not kept, just whether it came.
            spy->clear();
        }
        return emitted;
    }
    // Held by pointer because a QSignalSpy is a QObject and can be neither copied nor moved.
    std::map<std::string, std::unique_ptr<QSignalSpy>> spies;
};

} // namespace

// No sample is taken here, so these are the values from construction. The temperature and sensor
// name are absent, not zero.
TEST(Telemetry, StartsEmptyAndNominal)
{
    Rig rig;
    Telemetry &t = *rig.telemetry;
    EXPECT_EQ(t.activeBytes(), 0);
    EXPECT_EQ(t.limitBytes(), 0);
    EXPECT_EQ(t.thermal(), ThermalState::nominal);
    EXPECT_FALSE(t.celsius());
    EXPECT_FALSE(t.hottestSensor());
    EXPECT_EQ(t.thermalLabel(), "NOMINAL");
    EXPECT_EQ(t.activeFraction(), 0.0);
    EXPECT_FALSE(t.isRunning());
}

TEST(Telemetry, ShowsTheHottestSensorToWholeDegrees)
{
    struct Case {
        double celsius;
        const char *label;
    };
    for (const Case c : {Case{47.4, "47 \u00B0C"}, Case{47.6, "48 \u00B0C"}, Case{129.9, "130 \u00B0C"},
                         Case{1.2, "1 \u00B0C"}}) {
        Rig rig;
        // 1.1 lies below the smallest case of 1.2, and the zone is half a degree cooler than the
        // package, so the package sensor is the hottest in each case.
        rig.sys.hwmon(0, "coretemp", 1, 1.1, "Core 0");
        rig.sys.hwmon(0, "coretemp", 2, c.celsius, "Package id 0");
        rig.sys.zone(0, "acpitz", c.celsius - 0.5);
        rig.state->setThermalState(ThermalState::serious); // a temperature wins over the state word
        rig.telemetry->sample();
        EXPECT_EQ(rig.telemetry->hottestSensor(), QString("Package id 0"));
        EXPECT_EQ(rig.telemetry->celsius(), c.celsius);
        // The label rounds to the nearest degree, 47.4 to 47 and 47.6 to 48, while celsius() keeps
        // the exact figure.
        EXPECT_EQ(rig.telemetry->thermalLabel(), QString::fromUtf8(c.label));
        EXPECT_EQ(rig.telemetry->thermalLabel().toUtf8(), QByteArray(c.label));
    }
}

// One rig serves all four states. Nominal comes last, so the label must also find its way back to
// the starting word.
TEST(Telemetry, WithoutSensorsTheLabelIsTheStateWord)
{
    Rig rig;
    struct Case {
        ThermalState state;
        const char *word;
    };
    for (const Case c : {Case{ThermalState::fair, "FAIR"}, Case{ThermalState::serious, "SERIOUS"},
                         Case{ThermalState::critical, "CRITICAL"}, Case{ThermalState::nominal, "NOMINAL"}}) {
        rig.state->setThermalState(c.state);
        rig.telemetry->sample();
        EXPECT_EQ(rig.telemetry->thermal(), c.state);
        EXPECT_FALSE(rig.telemetry->celsius());
        EXPECT_FALSE(rig.telemetry->hottestSensor());
        EXPECT_EQ(rig.telemetry->thermalLabel(), c.word);
    }
    // 7 matches none of the states, and the word function must still return something printable.
    EXPECT_EQ(thermalStateWord(static_cast<ThermalState>(7)), "UNKNOWN");
}

TEST(Telemetry, TheStateComesFromTheSensorsByDefault)
{
    test::FakeSysfs sys;
    // At 91 degrees the sensor lies between the last two figures, 90 and 100, and the state comes
    // out as serious.
    sys.hwmon(0, "coretemp", 1, 91.0, "Package id 0", 90.0, 100.0);
    Telemetry::Sources sources;
    sources.sensors = std::make_shared<const ThermalSensors>(sys.root());
    sources.thermalState = std::make_shared<const SensorThermalStateProvider>(sys.root());
    Telemetry telemetry(sources);
    telemetry.sample();
    EXPECT_EQ(telemetry.thermal(), ThermalState::serious);
    EXPECT_EQ(telemetry.thermalLabel(), QString::fromUtf8("91 \u00B0C"));
}

TEST(Telemetry, UnchangedReadingsEmitNothingAndEachChangeOnlyItsOwnSignals)
{
    Rig rig;
    rig.sys.hwmon(0, "nvme", 1, 40.0);
    *rig.memory = {GiB, 2 * GiB, 3 * GiB, 4 * GiB};
    Spies spies(rig.telemetry.get());

    rig.telemetry->sample();
    // The thermal signal is missing because the state was nominal from the start. Both fractions
    // move away from zero, to 1/4 and 3/4.
    EXPECT_EQ(spies.take(), (std::set<std::string>{"activeBytes", "cacheBytes", "peakBytes", "limitBytes",
                                                   "celsius", "hottestSensor", "activeFraction",
                                                   "peakFraction", "thermalLabel", "readings"}));
    rig.telemetry->sample();
    rig.telemetry->sample();
    EXPECT_EQ(spies.take(), std::set<std::string>{});

    rig.memory->cache = 5 * GiB;
    rig.telemetry->sample();
    // Neither fraction depends on the cache, so only its own signal and the general one are
    // emitted.
    EXPECT_EQ(spies.take(), (std::set<std::string>{"cacheBytes", "readings"}));

    rig.memory->active = 2 * GiB;
    rig.telemetry->sample();
    // The active fraction goes from 1/4 to 2/4. The peak is a reading of its own, still 3 GiB, so
    // it emits nothing.
    EXPECT_EQ(spies.take(), (std::set<std::string>{"activeBytes", "activeFraction", "readings"}));

    // A temperature that rounds to the same label still changes the temperature itself.
    rig.sys.setHwmon(0, 1, 40.2);
    rig.telemetry->sample();
    EXPECT_EQ(spies.take(), (std::set<std::string>{"celsius", "readings"}));

    rig.state->setThermalState(ThermalState::fair);
    rig.telemetry->sample();
    // The label shows a temperature here and not the state word, so a new state leaves it
    // unchanged.
    EXPECT_EQ(spies.take(), (std::set<std::string>{"thermal", "readings"}));
}

TEST(Telemetry, KeepsTheLastTemperatureWhenSensorsGoQuiet)
{
    Rig rig;
    rig.sys.zone(0, "acpitz", 55.0);
    rig.telemetry->sample();
    ASSERT_EQ(rig.telemetry->celsius(), 55.0);

    // The zone stays in the tree but its temperature can no longer be read. The last value, name
    // and label must remain, without any signal.
    rig.sys.removeFile("class/thermal/thermal_zone0/temp");
    Spies spies(rig.telemetry.get());
    rig.telemetry->sample();
    EXPECT_EQ(rig.telemetry->celsius(), 55.0);
    EXPECT_EQ(rig.telemetry->hottestSensor(), QString("acpitz"));
    EXPECT_EQ(rig.telemetry->thermalLabel(), QString::fromUtf8("55 \u00B0C"));
    EXPECT_EQ(spies.take(), std::set<std::string>{});
}

// Without a positive limit both fractions are 0, as with limits 0 and -1. Above the limit they
// stop at 1: 3 GiB of 2 GiB would be 1.5. In between they are plain quotients, 1/4 and 2/4.
TEST(Telemetry, FractionsAreBoundedAndZeroWithoutALimit)
{
    struct Case {
        MemoryReadings memory;
        double active, peak;
    };
    for (const Case c :
         {Case{{3 * GiB, 0, 3 * GiB, 0}, 0.0, 0.0}, Case{{3 * GiB, 0, 5 * GiB, 2 * GiB}, 1.0, 1.0},
          Case{{GiB, 0, 2 * GiB, 4 * GiB}, 0.25, 0.5}, Case{{5, 0, 7, -1}, 0.0, 0.0}}) {
        Rig rig;
        *rig.memory = c.memory;
        rig.telemetry->sample();
        EXPECT_EQ(rig.telemetry->activeFraction(), c.active);
        EXPECT_EQ(rig.telemetry->peakFraction(), c.peak);
    }
}

TEST(Telemetry, StartSamplesAtOnceAndASecondStartDoesNothing)
{
    Rig rig;
    QSignalSpy running(rig.telemetry.get(), &Telemetry::runningChanged);
    rig.telemetry->start();
    EXPECT_TRUE(rig.telemetry->isRunning());
    // No event loop has run yet, so this one read was made inside start() and not by the timer.
    EXPECT_EQ(*rig.memoryReads, 1);
    rig.telemetry->start();
    EXPECT_EQ(*rig.memoryReads, 1);
    EXPECT_EQ(running.size(), 1);
    EXPECT_EQ(rig.telemetry->findChildren<QObject *>().size(), 1); // one sampling timer
    rig.telemetry->stop();
}

TEST(Telemetry, SamplesRepeatedlyUntilStopped)
{
    Rig rig;
    rig.telemetry->setInterval(10ms);
    rig.telemetry->start();
    // One read comes from start(), so reaching four takes at least three from the timer. The wait
    // also runs the event loop, which the timer needs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return *rig.memoryReads >= 4; }, vm::test::kHangMilliseconds));

    // Readings change while running reach the properties on the next pass.
    rig.memory->active = 42;
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return rig.telemetry->activeBytes() == 42; }, vm::test::kHangMilliseconds));

    rig.telemetry->stop();
    EXPECT_FALSE(rig.telemetry->isRunning());
    const int reads = *rig.memoryReads;
    // Sixty milliseconds are six intervals, enough for a timer that was still running to show
    // itself.
    QTest::qWait(60);
    EXPECT_EQ(*rig.memoryReads, reads);

    // It can be started again after a stop.
    rig.telemetry->start();
    // A restart samples at once, like the first start, and does not wait for an interval.
    EXPECT_EQ(*rig.memoryReads, reads + 1);
    EXPECT_TRUE(rig.telemetry->isRunning());
}

// The memory source is left unset, so Telemetry uses its own, while sensors and state stay under
// the test's control.
TEST(Telemetry, ReadsWhatTheProcessHoldsAgainstThisComputersMemoryByDefault)
{
    test::FakeSysfs sys;
    Telemetry::Sources sources;
    sources.sensors = std::make_shared<const ThermalSensors>(sys.root());
    sources.thermalState = std::make_shared<FixedThermalStateProvider>();
    Telemetry telemetry(sources);

    telemetry.sample();
    const std::int64_t before = telemetry.activeBytes();
    ASSERT_GT(before, 0);
    {
        // Memory outside the array layer counts too: 256 MiB written, so that it is resident.
        std::vector<char> held(std::size_t(256) << 20, '\1');
        telemetry.sample();
        // Asks for 240 of the 256 MiB, which leaves 16 MiB for other memory the process may give
        // back in the meantime.
        EXPECT_GE(telemetry.activeBytes() - before, std::int64_t(240) << 20) << int(held.back());
    }
    // The buffer is gone by now, so the peak must have kept the earlier high mark.
    EXPECT_GE(telemetry.peakBytes(), before + (std::int64_t(240) << 20));
    EXPECT_GE(telemetry.peakBytes(), telemetry.activeBytes());
    EXPECT_EQ(telemetry.limitBytes(), MacHardwareProfile::current().physicalMemoryBytes);
    EXPECT_GT(telemetry.limitBytes(), 0);
}

// Figures in kB are multiplied by 1024, so 1024 kB gives 1048576 bytes. A missing field, a word in
// place of a number or another unit such as MB gives 0, and the last line needs no line break.
TEST(Telemetry, ResidentFiguresAreReadFromTheStatusText)
{
    struct Case {
        const char *status;
        std::int64_t resident, highest;
    };
    const Case cases[] = {
        {"Name:\tx\nVmHWM:\t  2048 kB\nVmRSS:\t    1024 kB\nThreads:\t3\n", 1024 * 1024, 2048 * 1024},
        {"VmRSS:\t5 kB", 5 * 1024, 0},
        {"VmRSS:\tmany kB\nVmHWM:\t7 MB\n", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(residentBytesFromStatus(c.status), std::pair(c.resident, c.highest));
    }
}

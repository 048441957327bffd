/*
 * Feeds chosen memory, heat and sensor readings through a real Telemetry and checks what the strip
 * then says and draws. A test sets readings with read(), which also takes a sample, and hosts the
 * strip in a rendered header so that its layout has settled before anything is measured. Texts and
 * colour roles are asked of the meters, while gauge and segment lengths are counted in pixels
 * grabbed from the strip. Some tests take a second sample with the strip already on show, which
 * checks that it follows its telemetry.
 */
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/InstrumentTelemetryStrip.h"
#include "design/widgets/Meters.h"
#include "design/widgets/TextViews.h"
#include "tests/design/WidgetProbe.h"
#include "tests/platform/ThermalFakeSysfs.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vm;
using test::near;
using test::role;

namespace {

constexpr std::int64_t GiB = std::int64_t(1) << 30;

// A telemetry whose memory counters, thermal state and sensors the test sets.
struct FakeTelemetry {
    // Declared first and so destroyed last: the sensors inside telemetry are built on this
    // folder's root.
    test::FakeSysfs sys;
    std::shared_ptr<MemoryReadings> memory = std::make_shared<MemoryReadings>();
    std::shared_ptr<FixedThermalStateProvider> state = std::make_shared<FixedThermalStateProvider>();
    std::unique_ptr<Telemetry> telemetry;

    FakeTelemetry()
    {
        Telemetry::Sources sources;
        // The lambda holds its own shared pointer, so later writes through the memory member reach
        // the next sample, and the readings live as long as the source does.
        sources.memory = [memory = memory] { return *memory; };
        sources.thermalState = state;
        sources.sensors = std::make_shared<const ThermalSensors>(sys.root());
        telemetry = std::make_unique<Telemetry>(std::move(sources));
    }

    void read(std::int64_t active, std::int64_t peak, std::int64_t limit, ThermalState thermal)
    {
        *memory = {active, 0, peak, limit};
        state->setThermalState(thermal);
        telemetry->sample();
    }
};

// The number of lit pixels of a gauge, read from the strip's own drawing.
// A strip in the bar it lives in, whose layout gives it the width its texts need.
struct HostedStrip {
    ConsoleHeader header;
    InstrumentTelemetryStrip *strip;
    explicit HostedStrip(Telemetry *telemetry) : strip(new InstrumentTelemetryStrip(telemetry))
    {
        header.addItem(strip);
        header.addFlexibleSpace(0);
        // Rendering shows the header and runs the event loop, which gives the strip its final
        // place and width; the pixel helpers below depend on that.
        test::render(header, {900, ConsoleHeader::barHeight});
    }
};

// Walks right from the gauge's left edge, one pixel below its top, and stops at the first pixel
// that is not the tint. A partly covered pixel blends with the track and ends the count, so a fill
// of 15.5 gives 15.
int gaugeFill(InstrumentTelemetryStrip &strip, InstrumentMeter *meter, ColorRole tint)
{
    const QImage image = strip.grab().toImage();
    const QPoint origin = meter->gauge()->mapTo(&strip, QPoint(0, 1));
    int lit = 0;
    while (lit < MeterGauge::gaugeWidth && near(image.pixelColor(origin.x() + lit, origin.y()), role(tint)))
        ++lit;
    return lit;
}

// Probes one point in each of the four segments, at x = 7, 23, 39 and 55, so the gaps between them
// do not matter. A segment lit in another colour than the tint is not counted.
int segmentsLit(InstrumentTelemetryStrip &strip, ColorRole tint)
{
    const QImage image = strip.grab().toImage();
    const QPoint origin = strip.thermalMeter()->segments()->mapTo(&strip, QPoint(7, 1));
    int lit = 0;
    for (int i = 0; i < 4; ++i)
        lit += near(image.pixelColor(origin.x() + 16 * i, origin.y()), role(tint)) ? 1 : 0;
    return lit;
}

} // namespace

TEST(TelemetryStrip, MemoryTextWithoutALimitIsTheReadingAlone)
{
    FakeTelemetry fake;
    // A limit of 0 means that there is none: no "/limit" follows the reading and the gauges have
    // nothing to fill against. The unit is 2^30 bytes, so 5 GiB and a half reads 5.50 GB.
    fake.read(3 * GiB, 5 * GiB + GiB / 2, 0, ThermalState::nominal);
    HostedStrip hosted(fake.telemetry.get());
    InstrumentTelemetryStrip &strip = *hosted.strip;
    EXPECT_EQ(strip.vramMeter()->valueView()->text(), "3.00 GB");
    EXPECT_EQ(strip.vramMeter()->accessibleName(), "MEMORY 3.00 GB") << "the memory meter names no GPU";
    EXPECT_EQ(strip.peakMeter()->valueView()->text(), "5.50 GB");
    EXPECT_EQ(gaugeFill(strip, strip.vramMeter(), ColorRole::inkSecondary), 0);
    EXPECT_EQ(gaugeFill(strip, strip.peakMeter(), ColorRole::inkSecondary), 0);
}

TEST(TelemetryStrip, GaugesFollowTheReadingsAgainstTheLimit)
{
    FakeTelemetry fake;
    fake.read(6 * GiB, 12 * GiB, 24 * GiB, ThermalState::nominal);
    HostedStrip hosted(fake.telemetry.get());
    InstrumentTelemetryStrip &strip = *hosted.strip;
    EXPECT_EQ(strip.vramMeter()->valueView()->text(), "6.00/24.0");
    EXPECT_EQ(strip.peakMeter()->valueView()->text(), "12.00/24.0");
    // A quarter of the limit (6 of 24) fills a quarter of the 62 pixel gauge, 15.5; the peak's 12
    // of 24 fills half, 31.
    EXPECT_DOUBLE_EQ(strip.vramMeter()->gauge()->fillWidth(), 15.5);
    EXPECT_EQ(gaugeFill(strip, strip.vramMeter(), ColorRole::inkSecondary), 15);
    EXPECT_EQ(gaugeFill(strip, strip.peakMeter(), ColorRole::inkSecondary), 31);
    EXPECT_EQ(strip.vramMeter()->valueView()->role(), ColorRole::ink);

    // A new sampling pass redraws the strip; memory above the limit fills the gauge while the
    // text keeps the true figures.
    fake.read(30 * GiB, 31 * GiB, 24 * GiB, ThermalState::nominal);
    QApplication::processEvents(); // the header's layout widens the strip for the longer texts
    EXPECT_EQ(strip.vramMeter()->valueView()->text(), "30.00/24.0");
    // 30 of 24 would be 77.5 pixels; the fill stops at the full 62.
    EXPECT_EQ(gaugeFill(strip, strip.vramMeter(), ColorRole::inkSecondary), 62);
}

TEST(TelemetryStrip, ThermalSegmentsAndColourFollowTheState)
{
    struct Case {
        ThermalState state;
        int lit;
        ColorRole tint;
        const char *text;
    };
    const Case cases[] = {{ThermalState::nominal, 1, ColorRole::inkSecondary, "NOMINAL"},
                          {ThermalState::fair, 2, ColorRole::inkSecondary, "FAIR"},
                          {ThermalState::serious, 3, ColorRole::amber, "SERIOUS"},
                          {ThermalState::critical, 4, ColorRole::red, "CRITICAL"}};
    FakeTelemetry fake;
    // The strip is built before the first read(), so every case below must reach it as an update.
    HostedStrip hosted(fake.telemetry.get());
    InstrumentTelemetryStrip &strip = *hosted.strip;
    for (const Case &c : cases) {
        fake.read(GiB, GiB, 8 * GiB, c.state);
        EXPECT_EQ(segmentsLit(strip, c.tint), c.lit) << c.text;
        // No sensor has been added to the fake folder, so the meter shows the state's name instead
        // of a temperature.
        EXPECT_EQ(strip.thermalMeter()->valueView()->text(), c.text);
        EXPECT_EQ(strip.thermalMeter()->valueView()->role(), c.tint);
    }
}

TEST(TelemetryStrip, ATemperatureIsShownInTheStatesColour)
{
    FakeTelemetry fake;
    // The sensor appears after ThermalSensors was built on the folder but before the sample that
    // has to find it. Its 71.6 degrees is shown rounded, as 72, and the amber comes from the
    // serious state.
    fake.sys.hwmon(0, "coretemp", 1, 71.6);
    fake.read(GiB, GiB, 8 * GiB, ThermalState::serious);
    HostedStrip hosted(fake.telemetry.get());
    InstrumentTelemetryStrip &strip = *hosted.strip;
    EXPECT_EQ(strip.thermalMeter()->valueView()->text(), QString::fromUtf8("72 \u00B0C"));
    EXPECT_EQ(strip.thermalMeter()->valueView()->role(), ColorRole::amber);
    EXPECT_EQ(segmentsLit(strip, ColorRole::amber), 3);
}

TEST(TelemetryStrip, OutlivesItsTelemetryWithTheLastReadings)
{
    auto fake = std::make_unique<FakeTelemetry>();
    fake->read(2 * GiB, 2 * GiB, 0, ThermalState::nominal);
    HostedStrip hosted(fake->telemetry.get());
    // Destroys the telemetry while the strip still exists. The text read afterwards has to come
    // from what the strip kept, not from the pointer it was given.
    fake.reset();
    InstrumentTelemetryStrip &strip = *hosted.strip;
    EXPECT_EQ(strip.vramMeter()->valueView()->text(), "2.00 GB");
}

TEST(TelemetryStrip, AnUnknownThermalStateLightsOneSegment)
{
    EXPECT_EQ(thermalSteps(ThermalState::nominal), std::make_pair(std::int64_t(1), ColorRole::inkSecondary));
    // A value outside the known states falls back to the nominal pair, one step in the secondary
    // ink, so the meter is neither empty nor alarming.
    EXPECT_EQ(thermalSteps(ThermalState(7)), std::make_pair(std::int64_t(1), ColorRole::inkSecondary));
}

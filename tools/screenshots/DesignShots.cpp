/*
 * Draws sample sheets of the design widgets, each in a range of states with fixed values, for the
 * screenshot tool. Each builder function returns a fresh widget tree, and the group at the end
 * pairs the builders with names and, where needed, sizes. Most builders stack captioned samples on
 * a sheet, while the column, the canvas and the console header lay out a surface of their own.
 * Strips that show telemetry are fed by objects with constant readings, parented to the sheet or
 * page, so the pictures do not depend on the load of the machine that draws them.
 */
#include "core/Telemetry.h"
#include "design/Icons.h"
#include "design/Palette.h"
#include "design/widgets/ArtboardCaption.h"
#include "design/widgets/CanvasBackdrop.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/IconView.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/InstrumentTelemetryStrip.h"
#include "design/widgets/Meters.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/SectionHeading.h"
#include "design/widgets/SurfaceCard.h"
#include "design/widgets/TextViews.h"
#include "design/widgets/WorkStatusView.h"
#include "tools/screenshots/Shot.h"

#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QPainter>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QVBoxLayout>

namespace vm::screenshots {

namespace {

// 64-bit from the start, since products such as 24 * GiB do not fit in 32 bits.
constexpr std::int64_t GiB = std::int64_t(1) << 30;

// A plain fill in one palette colour, to stand for the surface a view sits on.
class Surface : public QWidget {
public:
    explicit Surface(ColorRole role) : m_role(role) {}

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Palette::color(m_role)); }

private:
    ColorRole m_role;
};

// One palette colour as a tile with a hairline around it.
class Swatch : public QWidget {
public:
    explicit Swatch(ColorRole role) : m_role(role) { setFixedSize(132, 40); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Palette::color(m_role));
        painter.setPen(Palette::color(ColorRole::line));
        // A one-pixel pen is centred on its path. Moving each edge in by half a pixel puts the
        // line on the outermost pixels: on a 132 by 40 tile it runs from 0.5 to 131.5 across and
        // from 0.5 to 39.5 down. Without the shift, half of the line would fall outside the
        // widget.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    ColorRole m_role;
};

// A sysfs tree with one sensor at a temperature, for a strip that shows degrees.
QString sensorFolder(double celsius)
{
    // Static, so the files last until the program ends and a strip can still read them after this
    // function has returned. Each temperature has a folder of its own under this root, so sheets
    // with different values do not overwrite each other.
    static QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("%1/class/hwmon/hwmon0").arg(celsius));
    QDir().mkpath(dir);
    QFile file(dir + "/temp1_input");
    // The file holds thousandths of a degree as a whole number, the unit hwmon uses: 71.6 becomes
    // 71600 and a newline. Rounding matters because 71.6 has no exact binary form, and cutting off
    // the product could lose a thousandth.
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::number(qRound64(celsius * 1000)) + '\n');
    // This must spell the number as the path above does. For 71.6 both give "71.6", and the
    // returned folder is the one that contains class/hwmon.
    return root.filePath(QString::number(celsius));
}

// A telemetry with fixed readings, owned by `owner`.
Telemetry *fixedTelemetry(QObject *owner, MemoryReadings memory, ThermalState thermal,
                          std::optional<double> celsius = std::nullopt)
{
    Telemetry::Sources sources;
    // Captured by value, because the function is called after the parameter has gone out of scope.
    sources.memory = [memory] { return memory; };
    sources.thermalState = std::make_shared<FixedThermalStateProvider>(thermal);
    // Tests whether a temperature was given, not whether it is zero, so 0.0 would still make a
    // sensor. Without one the sensors look in a folder that is not expected to exist, which keeps
    // the real sensors of the machine out of the picture.
    sources.sensors = std::make_shared<const ThermalSensors>(celsius ? sensorFolder(*celsius)
                                                                     : QStringLiteral("/nonexistent"));
    auto *telemetry = new Telemetry(std::move(sources), owner);
    // Takes one sample before the telemetry is handed out, so a strip built on it has readings
    // without waiting for a later one.
    telemetry->sample();
    return telemetry;
}

QWidget *palette()
{
    auto *sheet = new Sheet;
    auto *grid = new QWidget;
    auto *layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(16);
    layout->setVerticalSpacing(4);
    int index = 0;
    for (ColorRole role : Palette::roles()) {
        // Five colours to a line, and each line takes two grid rows, the tile above its name.
        // Index 7 gives row 2 and column 2, with the name in row 3.
        const int row = (index / 5) * 2;
        const int column = index % 5;
        layout->addWidget(new Swatch(role), row, column);
        layout->addWidget(new Readout(Palette::name(role), 10, ColorRole::inkSecondary), row + 1, column);
        ++index;
    }
    // The number in this caption is plain text and is not taken from the list, so it has to be
    // changed by hand when a role is added or removed.
    sheet->add(QStringLiteral("PALETTE · 19 ROLES"), grid);
    return sheet;
}

QWidget *typography()
{
    auto *sheet = new Sheet(520);
    for (qreal size : {9.0, 10.0, 10.5, 12.0})
        sheet->add(QStringLiteral("READOUT %1").arg(size),
                   new Readout("STEP 12 / 30 · 1024 × 768 · 6.00/24.0", size, ColorRole::ink));
    for (qreal size : {8.5, 9.0, 10.5, 11.5})
        sheet->add(QStringLiteral("STENCIL %1").arg(size),
                   new Stencil("CONDITIONING  DENOISE  EXPORT", size, ColorRole::inkSecondary));
    sheet->add(QStringLiteral("SECTION LABEL"), new SectionLabel("Reference images"));
    sheet->add(
        QStringLiteral("WORKSPACE INTRO"),
        new WorkspaceIntro("Write a rough idea and let the Prompt Lab turn it into a prompt for the engine "
                           "you choose. Nothing leaves this machine unless you pick a cloud provider."));
    // The sample holds a tag, an entity and an image that points at a local file. A view that read
    // it as rich text would show bold letters and an ampersand instead of the characters typed
    // here.
    sheet->add(QStringLiteral("PLAIN TEXT, NEVER MARKUP"),
               new Readout("<b>bold?</b> &amp; <img src='file:///etc/hosts'>", 10.5, ColorRole::red));
    return sheet;
}

QWidget *column()
{
    auto *panel = new Surface(ColorRole::panel);
    // The same width as the shot asks for in the group below; change both together.
    panel->setFixedWidth(330);
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->setSpacing(0);
    layout->addWidget(new SectionHeading("CONDITIONING", "01"));
    auto *intro = new WorkspaceIntro("Describe the image. Both models follow long, specific prompts well.");
    // The row around the intro supplies the 14-pixel side margins, so the intro has none of its
    // own. The panel's layout has none either, which lets the hairline below run from edge to
    // edge.
    intro->setContentsMargins(0, 0, 0, 0);
    auto *introRow = new QWidget;
    auto *introLayout = new QVBoxLayout(introRow);
    introLayout->setContentsMargins(14, 0, 14, 8);
    introLayout->addWidget(intro);
    layout->addWidget(introRow);
    layout->addWidget(new Hairline(Qt::Horizontal, ColorRole::rule));
    layout->addWidget(new SectionHeading("SAMPLER", "02"));
    auto *rows = new QWidget;
    auto *rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(14, 0, 14, 0);
    rowsLayout->setSpacing(0);
    auto *steps = new QSpinBox;
    steps->setRange(1, 100);
    steps->setValue(30);
    rowsLayout->addWidget(new ParameterRow("Steps", steps));
    rowsLayout->addWidget(new FieldDivider);
    auto *guidance = new ParameterRow("Guidance", new Readout("0.0", 12, ColorRole::inkFaint));
    // Shows a parameter that does not apply: a disabled title beside a value in the faint ink.
    guidance->setTitleEnabled(false);
    rowsLayout->addWidget(guidance);
    rowsLayout->addWidget(new FieldDivider);
    rowsLayout->addWidget(new ParameterRow("Resolution", new Readout("1024 × 1024", 12, ColorRole::ink)));
    layout->addWidget(rows);
    // Takes up the spare height, so the rows keep their own height at the top of the panel.
    layout->addStretch(1);
    return panel;
}

QWidget *cards()
{
    auto *sheet = new Sheet(420);
    // The same content is built twice, so the two cards differ only in their emphasis.
    for (bool emphasized : {false, true}) {
        auto *content = new QWidget;
        auto *layout = new QVBoxLayout(content);
        layout->setContentsMargins(18, 18, 18, 18);
        layout->setSpacing(5);
        layout->addWidget(new SectionLabel("Fast DiT · Z-Image Turbo & FLUX.2 klein"));
        layout->addWidget(
            new WorkspaceIntro("Distilled 4–8 step models · one shared Qwen3-4B text encoder · fits 16 GB"));
        auto *card = new SurfaceCard(content);
        card->setEmphasized(emphasized);
        sheet->add(emphasized ? QStringLiteral("SURFACE CARD · EMPHASIZED") : QStringLiteral("SURFACE CARD"),
                   card);
    }
    return sheet;
}

QWidget *canvasBackdrop()
{
    auto *backdrop = new CanvasBackdrop;
    auto *layout = new QVBoxLayout(backdrop);
    layout->setContentsMargins(14, 14, 14, 14);
    // The stretch comes first and pushes both captions to the bottom. Their left alignment keeps
    // them at their own width instead of filling the line.
    layout->addStretch(1);
    layout->addWidget(new ArtboardCaption(1024, 768, false), 0, Qt::AlignLeft);
    layout->addWidget(new ArtboardCaption(1024, 1024, true), 0, Qt::AlignLeft);
    return backdrop;
}

QWidget *progress()
{
    auto *sheet = new Sheet(380);
    sheet->add(QStringLiteral("VALUE 0.25"), new InstrumentProgress(0.25));
    sheet->add(QStringLiteral("VALUE 0.6 · GREEN"), new InstrumentProgress(0.6, ColorRole::green));
    sheet->add(QStringLiteral("VALUE 1"), new InstrumentProgress(1.0));
    // Zero is a known value with nothing filled in, while an absent value below means that the
    // progress is not known.
    sheet->add(QStringLiteral("VALUE 0 · NO FILL"), new InstrumentProgress(0.0));
    sheet->add(QStringLiteral("INDETERMINATE"), new InstrumentProgress(std::nullopt));
    sheet->add(QStringLiteral("INDETERMINATE · AMBER"),
               new InstrumentProgress(std::nullopt, ColorRole::amber));
    return sheet;
}

QWidget *meters()
{
    auto *sheet = new Sheet(360);
    sheet->add(QStringLiteral("NO LIMIT"),
               new InstrumentMeter("MEMORY", 0, "3.00 GB", ColorRole::inkSecondary));
    // The fraction and the text are separate arguments, so they have to be kept in step here: 6 of
    // 24 is 0.25.
    sheet->add(QStringLiteral("A QUARTER"),
               new InstrumentMeter("MEMORY", 0.25, "6.00/24.0", ColorRole::inkSecondary));
    sheet->add(QStringLiteral("OVER THE LIMIT · AMBER"),
               new InstrumentMeter("PEAK", 1.4, "30.00/24.0", ColorRole::amber));
    // Each row gives the step out of four, the tint and the text. The tint is chosen here, row by
    // row: the normal ink up to step 2, amber at 3 and red at 4.
    const std::tuple<int, ColorRole, const char *> steps[] = {{0, ColorRole::inkSecondary, "IDLE"},
                                                              {1, ColorRole::inkSecondary, "NOMINAL"},
                                                              {2, ColorRole::inkSecondary, "FAIR"},
                                                              {3, ColorRole::amber, "72 °C"},
                                                              {4, ColorRole::red, "CRITICAL"}};
    for (auto [step, tint, text] : steps)
        sheet->add(QStringLiteral("STEP %1 OF 4").arg(step), new StepMeter("THERMAL", step, 4, text, tint));
    return sheet;
}

QWidget *workStatus()
{
    auto *sheet = new Sheet(280);
    // The second entry leaves out the rate that the first one gives, to show a download before its
    // speed is known. The failure text is long on purpose of wrapping within the narrow sheet.
    const std::pair<const char *, WorkState> states[] = {
        {"DOWNLOADING AT A RATE", WorkState::downloading(0.42, 18.4e6)},
        {"DOWNLOADING, NOTHING YET", WorkState::downloading(0)},
        {"LOADING", WorkState::loading(0.8)},
        {"GENERATING", WorkState::generating(5, 20)},
        {"READY", WorkState::ready(ModelPreset::sdxlTurbo)},
        {"FAILED",
         WorkState::failed("Not enough free disk space to download this model. Free up space on the "
                           "volume that holds your home folder and try again.")},
        {"IDLE", WorkState::idle()}};
    for (const auto &[caption, state] : states)
        sheet->add(caption, new WorkStatusView(state));
    return sheet;
}

QWidget *telemetryStrip()
{
    auto *sheet = new Sheet;
    // The fields are filled by position. The last one is the limit: 24 GiB here, exceeded by the
    // 30 GiB in use in the critical sample, and 0 in the final sample, which stands for no limit.
    const MemoryReadings memory{6 * GiB, 0, 11 * GiB, 24 * GiB};
    sheet->add(QStringLiteral("NOMINAL"),
               new InstrumentTelemetryStrip(fixedTelemetry(sheet, memory, ThermalState::nominal)));
    sheet->add(QStringLiteral("FAIR"),
               new InstrumentTelemetryStrip(fixedTelemetry(sheet, memory, ThermalState::fair)));
    sheet->add(QStringLiteral("SERIOUS · SENSOR AT 71.6 °C"),
               new InstrumentTelemetryStrip(fixedTelemetry(sheet, memory, ThermalState::serious, 71.6)));
    sheet->add(QStringLiteral("CRITICAL · OVER THE LIMIT"),
               new InstrumentTelemetryStrip(
                   fixedTelemetry(sheet, {30 * GiB, 0, 31 * GiB, 24 * GiB}, ThermalState::critical)));
    sheet->add(
        QStringLiteral("NO MEMORY LIMIT"),
        new InstrumentTelemetryStrip(fixedTelemetry(sheet, {3 * GiB, 0, 3 * GiB, 0}, ThermalState::nominal)));
    return sheet;
}

// Builds one complete header bar. The owner is the parent of the telemetry behind the strip, so it
// has to live as long as the bar does; the callers pass the page that holds the bar.
ConsoleHeader *header(QObject *owner, const QString &title, const QString &subtitle, const QString &state,
                      ColorRole stateRole, bool exportEnabled)
{
    auto *bar = new ConsoleHeader;
    bar->addItem(new ConsoleTitle(title, subtitle));
    bar->addItem(new ConsoleHeaderDivider);
    auto *chip = new Readout(state, 10.5, stateRole);
    chip->setContentsMargins(14, 0, 14, 0);
    auto *chipBox = new QWidget;
    auto *chipLayout = new QVBoxLayout(chipBox);
    chipLayout->setContentsMargins(14, 0, 14, 0);
    chipLayout->addWidget(chip, 0, Qt::AlignVCenter);
    bar->addItem(chipBox);
    bar->addItem(new ConsoleHeaderDivider);
    bar->addItem(new InstrumentTelemetryStrip(
        fixedTelemetry(owner, {7 * GiB + GiB / 4, 0, 9 * GiB, 24 * GiB}, ThermalState::fair)));
    // The flexible space separates the items on the left from the export button, which ends up at
    // the right end.
    bar->addFlexibleSpace(12);
    bar->addItem(new ConsoleHeaderDivider);
    auto *exportButton = new ConsoleHeaderButton("EXPORT", QStringLiteral("square.and.arrow.up"));
    exportButton->setEnabled(exportEnabled);
    bar->addItem(exportButton);
    return bar;
}

QWidget *consoleHeader()
{
    auto *page = new Surface(ColorRole::paper);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(
        header(page, "STUDIO", "stabilityai/sdxl-turbo", "RESIDENT", ColorRole::inkSecondary, true));
    layout->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    layout->addSpacing(24);
    layout->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    // The second bar puts the header under strain, with a subtitle too long for its place and a
    // disabled export button.
    layout->addWidget(
        header(page, "FAST DiT",
               "black-forest-labs/FLUX.2-klein-4B · a subtitle long enough to be cut at the end of "
               "its line before it reaches the meters",
               "NOT READY", ColorRole::inkSecondary, false));
    layout->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    layout->addStretch(1);
    return page;
}

QWidget *icons()
{
    auto *sheet = new Sheet;
    auto *grid = new QWidget;
    auto *layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(10);
    layout->setVerticalSpacing(8);
    const QStringList names = Icons::symbols();
    for (int i = 0; i < names.size(); ++i) {
        // Three symbols to a row, each taking two columns, the icon and then its name. Index 7
        // gives row 2 and column 2, with the name in column 3.
        const int row = i / 3;
        const int column = (i % 3) * 2;
        layout->addWidget(new IconView(names[i], 16, ColorRole::ink), row, column);
        layout->addWidget(new Readout(names[i], 9.5, ColorRole::inkSecondary), row, column + 1);
    }
    auto *extras = new QWidget;
    auto *extrasRow = new QHBoxLayout(extras);
    extrasRow->setContentsMargins(0, 0, 0, 0);
    extrasRow->setSpacing(10);
    auto *twoTone = new IconView("xmark.circle.fill", 16, ColorRole::ink);
    // The second colour is the paper tone, so that the inner part of the symbol stands out from
    // the ink around it.
    twoTone->setSecondaryRole(ColorRole::paper);
    extrasRow->addWidget(twoTone);
    extrasRow->addWidget(new Readout("two-tone", 9.5, ColorRole::inkSecondary));
    // A name chosen to match no symbol, so the picture shows what the view draws in that case.
    extrasRow->addWidget(new IconView("no.such.symbol", 16, ColorRole::inkMuted));
    extrasRow->addWidget(new Readout("unknown name", 9.5, ColorRole::inkSecondary));
    extrasRow->addStretch(1);
    sheet->add(QStringLiteral("SYMBOLS · 16 PX"), grid);
    sheet->add(QStringLiteral("TWO-TONE AND PLACEHOLDER"), extras);
    return sheet;
}

// The builders are passed as functions and not called here, so registering the group at program
// start creates no widgets. Those that return a sheet leave the size empty. The column, the canvas
// and the console header are not sheets, so their sizes are given.
const ShotGroup group(QStringLiteral("design"), [] {
    return std::vector<Shot>{
        {"palette", {}, palette},
        {"typography", {}, typography},
        {"parameter-column", {330, 300}, column},
        {"surface-cards", {}, cards},
        {"canvas-backdrop", {480, 300}, canvasBackdrop},
        {"progress", {}, progress, 500},
        {"meters", {}, meters},
        {"work-status", {}, workStatus},
        {"telemetry-strip", {}, telemetryStrip},
        {"console-header", {1280, 140}, consoleHeader},
        {"icons", {}, icons},
    };
});

} // namespace

} // namespace vm::screenshots

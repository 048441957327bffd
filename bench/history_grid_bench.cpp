// history_grid_bench: opens the History screen on a history of mixed images and videos (500
// records by default) and reports what a person would feel: how long until the grid is first
// painted, the longest the GUI thread stays busy while thumbnails load, the grid scrolls from
// top to bottom and a search is typed, and the memory the grid's thumbnails hold.
//
//   history_grid_bench [RECORDS] [IMAGE_SIDE]
//
// Goals: first paint under 300 ms, no stall over 50 ms. Run it in a Release build; it is not
// a test and asserts nothing.

#include "ProcessUsage.h"

#include "core/HardwareProfile.h"
#include "core/HistoryStore.h"
#include "design/InstrumentStyle.h"
#include "design/Typography.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "screens/gallery/GalleryView.h"
#include "screens/gallery/HistoryGrid.h"
#include "shell/Session.h"
#include "tests/support/VideoTestFiles.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"
#include "workspace/ThumbnailService.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <cstdio>

using namespace vm;

namespace {

// Records when the GUI thread last came back to the event loop; the largest gap is the
// longest stall.
class StallProbe : public QObject {
public:
    explicit StallProbe(int intervalMs) : m_interval(intervalMs)
    {
        // The clock runs for the probe's whole life and start() leaves it alone, since only
        // differences between its readings are used.
        m_clock.start();
        // A coarse timer may fire a little early or late, and that drift would be read as time the
        // thread was busy.
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(intervalMs);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            // The first tick after start() finds m_last at -1 and only sets the baseline, so the
            // idle time between two phases is not taken for a stall.
            if (m_last >= 0) {
                // The interval is subtracted because ticks are that far apart even on an idle
                // thread. With a 2 ms interval, ticks at 10 ms and 72 ms give 62 - 2 = 60 ms,
                // which also counts as one stall over 50. An early tick gives a negative value,
                // which the maximum starting at 0 drops.
                const double stall = (now - m_last) / 1e6 - m_interval;
                m_longest = std::max(m_longest, stall);
                m_over += stall > 50 ? 1 : 0;
            }
            m_last = now;
        });
    }
    void start()
    {
        m_last = -1;
        m_longest = 0;
        m_over = 0;
        m_timer.start();
    }
    // A gap is measured only when the tick that ends it arrives, so callers let the event loop run
    // for a moment before stopping. The results stay readable until the next start().
    double stop()
    {
        m_timer.stop();
        return m_longest;
    }
    // Stalls over 50 ms since the last start, over the whole run.
    int over() const { return m_over; }

private:
    int m_interval;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    double m_longest = 0;
    int m_over = 0;
};

// Event filter that notes the first paint event sent to the widget it is installed on; the flag is
// never reset.
class PaintWatch : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        // Returning false lets the event go on to the widget, which still has to do the painting
        // being timed.
        return false;
    }
};

// Keeps the event loop turning for at least the given time, so timers, repaints and finished loads
// are handled. It polls without sleeping, and one long handler can make it overrun.
void spin(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char **argv)
{
    // QApplication picks its platform plugin while being constructed, so the default has to be set
    // before that. A value already in the environment wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(new InstrumentStyle);
    Typography::registerFonts();
    Typography::applyApplicationFont();
    // atoi gives 0 for text that is not a number, which the lower bound turns into 1 record here
    // and 16 pixels below.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const int side = argc > 2 ? std::max(16, std::atoi(argv[2])) : 1024;

    // Holds every file the run makes and is removed with them when main returns. It is declared
    // before the store and the session, so it outlives both.
    QTemporaryDir folder;
    const Paths paths = Paths::underRoot(folder.path());
    const QString historyFolder = HistoryStore::defaultDirectory(paths);
    // QFile::copy does not create missing folders, so both targets must exist before the records
    // are made.
    QDir().mkpath(historyFolder);
    QDir().mkpath(folder.filePath("videos"));

    // A few distinct pictures and videos, copied under every record's own name.
    QElapsedTimer setup;
    setup.start();
    std::vector<QString> pictures;
    for (int i = 0; i < 8; ++i) {
        QImage picture(side, side, QImage::Format_RGB32);
        QPainter painter(&picture);
        QLinearGradient gradient(0, 0, side, side);
        gradient.setColorAt(0, QColor::fromHsv(i * 45, 200, 200));
        // The modulo keeps the hue within 0 to 359: for i = 7 the hues are 315 and (315 + 120) %
        // 360 = 75.
        gradient.setColorAt(1, QColor::fromHsv((i * 45 + 120) % 360, 160, 240));
        painter.fillRect(picture.rect(), gradient);
        painter.end();
        const QString path = folder.filePath(QStringLiteral("sample-%1.png").arg(i));
        picture.save(path, "PNG");
        pictures.push_back(path);
    }
    std::vector<QString> videos;
    for (int i = 0; i < 3; ++i) {
        const QString path = folder.filePath(QStringLiteral("sample-%1.mp4").arg(i));
        // The middle sample is upright, 512 x 768, and the other two are wide.
        const QString failure = test::writeTestVideo(path, i == 1 ? 512 : 768, i == 1 ? 768 : 512, 24, 24);
        if (!failure.isEmpty())
            std::fprintf(stderr, "video: %s\n", qPrintable(failure));
        videos.push_back(path);
    }
    std::vector<GenerationRecord> images;
    std::vector<VideoGenerationRecord> clips;
    const Timestamp now = floorToSecond(std::chrono::system_clock::now());
    // The search below types the first word. It falls on every eighth record, so 500 records hold
    // 63 such prompts: 50 images and 13 videos.
    const QStringList words{"cat", "harbour", "neon", "forest", "portrait", "poster", "glass", "desert"};
    for (int i = 0; i < count; ++i) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QString prompt =
            QStringLiteral("a %1 study number %2 in soft light").arg(words[i % words.size()]).arg(i);
        // Seven of every ten records are images, so 500 records make 350 images and 150 videos,
        // mixed through the whole time range.
        if (i % 10 < 7) {
            GenerationRecord record;
            record.id = id;
            // Each record is a minute older than the one before, which keeps both lists newest
            // first.
            record.createdAt = now - std::chrono::minutes(i);
            record.prompt = prompt;
            record.width = record.height = side;
            // Images are named relative to the history folder, whereas a video record carries its
            // full path.
            record.imageFilename = id + ".png";
            QFile::copy(pictures[std::size_t(i) % pictures.size()],
                        QDir(historyFolder).filePath(record.imageFilename));
            images.push_back(record);
        } else {
            VideoGenerationRecord record;
            record.id = id;
            record.createdAt = now - std::chrono::minutes(i);
            record.prompt = prompt;
            record.modelID = "ltx-video";
            record.width = 768;
            record.height = 512;
            record.frames = 121;
            record.fps = 24;
            record.videoPath = folder.filePath(QStringLiteral("videos/%1.mp4").arg(id));
            QFile::copy(videos[std::size_t(i) % videos.size()], record.videoPath);
            clips.push_back(record);
        }
    }
    std::printf("history: %zu images (%d x %d PNG), %zu videos; made in %lld ms\n", images.size(), side, side,
                clips.size(), static_cast<long long>(setup.elapsed()));

    Session::Dependencies dependencies;
    dependencies.paths = paths;
    dependencies.secrets = std::make_shared<MemorySecretStore>();
    auto store = std::make_shared<HistoryStore>(historyFolder);
    // The cast comes before the shift because 32 << 30 does not fit in a 32-bit int.
    Session model(store, MacHardwareProfile{QStringLiteral("Bench CPU"), std::int64_t(32) << 30, 0},
                  std::move(dependencies));
    model.sessionModel().setHistory(images);
    model.sessionModel().setVideoHistory(clips);
    // Taken once the records are in the model, so the later figure differs by what the screen and
    // its thumbnails add.
    const double residentBefore = bench::residentGiB();

    ThumbnailService thumbnails;
    StallProbe probe(2);
    PaintWatch watch;

    // First paint: from making the screen to its grid's first picture on screen.
    QElapsedTimer firstPaint;
    firstPaint.start();
    GalleryView view(model.sessionModel(), thumbnails);
    // Installed before show() because the wait below ends only when a paint event reaches the
    // canvas.
    view.grid()->canvas()->installEventFilter(&watch);
    view.resize(1280, 840);
    view.show();
    while (!watch.painted)
        QCoreApplication::processEvents();
    const double firstPaintMs = firstPaint.nsecsElapsed() / 1e6;

    // Thumbnails of the first screen loading.
    probe.start();
    QElapsedTimer loading;
    loading.start();
    while (view.grid()->loadingThumbnailCount() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Gives the probe time for the tick that closes the last gap. These 50 ms are part of
    // firstScreenMs.
    spin(50);
    const double firstScreenMs = loading.nsecsElapsed() / 1e6;
    const double loadStall = probe.stop();
    int over = probe.over();

    // Scrolling from top to bottom, a wheel's worth every frame, and back to the top images.
    probe.start();
    QScrollBar *bar = view.grid()->verticalScrollBar();
    qint64 peakBytes = 0;
    int peakCount = 0;
    // The maximum is read again on each pass, so a range that changes during scrolling is
    // followed. A maximum of 1000 gives nine stops, from 0 to 960; a maximum of 0 still gives one,
    // so the peaks are always sampled.
    for (int value = 0; value <= bar->maximum(); value += 120) {
        bar->setValue(value);
        spin(16);
        peakBytes = std::max(peakBytes, view.grid()->heldThumbnailBytes());
        peakCount = std::max(peakCount, view.grid()->heldThumbnailCount());
    }
    // Loads still running after the last step are waited for while the probe runs, so their stalls
    // count towards scrolling.
    while (view.grid()->loadingThumbnailCount() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    spin(50);
    const double scrollStall = probe.stop();
    // start() zeroes the probe's count, so each phase has to be added before the next one begins.
    over += probe.over();
    const int scrolledRange = bar->maximum();

    // Typing a search, a key at a time, then clearing it; then the videos.
    probe.start();
    // Found by object name, which must match the one set on the search box; findChild returns null
    // when nothing matches.
    auto *search = view.findChild<QLineEdit *>(QStringLiteral("history.search"));
    for (QChar key : QStringLiteral("cat")) {
        QTest::keyClick(search, key.toLatin1());
        spin(30);
    }
    // Read before the box is cleared, while the grid still shows the result of the full word.
    const std::size_t matches = view.grid()->items().size();
    search->clear();
    spin(30);
    view.setMediaType(gallery::HistoryMediaType::videos);
    while (view.grid()->loadingThumbnailCount() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    spin(50);
    const double searchStall = probe.stop();
    over += probe.over();

    std::printf("first paint: %.1f ms (goal < 300)\n", firstPaintMs);
    std::printf("first screen of thumbnails: %.1f ms; longest GUI stall meanwhile: %.1f ms\n", firstScreenMs,
                loadStall);
    std::printf("scroll over %d px: longest GUI stall %.1f ms\n", scrolledRange, scrollStall);
    std::printf("search \"cat\" (%zu matches), clear, switch to videos: longest GUI stall %.1f ms\n", matches,
                searchStall);
    // Covers the three probed phases; building the screen and its first paint come before the
    // probe starts and are reported only as first paint.
    std::printf("longest stall overall: %.1f ms (goal <= 50); stalls over 50 ms: %d\n",
                std::max({loadStall, scrollStall, searchStall}), over);
    // The peaks come from the scroll steps alone, while the current figures describe the grid
    // after the switch to videos.
    std::printf("grid thumbnails: peak %d held, %.1f MB; now %d held, %.1f MB\n", peakCount, peakBytes / 1e6,
                view.grid()->heldThumbnailCount(), view.grid()->heldThumbnailBytes() / 1e6);
    std::printf("peak resident memory of the process: %.0f MB before the screen, %.0f MB after\n",
                residentBefore * 1024, bench::residentGiB() * 1024);
    return 0;
}

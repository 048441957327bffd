// Thumbnails of images and videos: scaled decoding, refusal of anything but regular files,
// delivery on the GUI thread and only for a requester's latest request.

#include "WorkspaceTestSupport.h"

#include "tests/support/VideoTestFiles.h"
#include "workspace/ThumbnailService.h"

#include <QBuffer>
#include <QThread>

#include <sys/stat.h>
#include <sys/types.h>

using namespace vm;
using namespace vm::test;

namespace {

// The CRC-32 that PNG uses, computed bit by bit: it starts with all ones, works from the lowest
// bit up and inverts the result.
quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        // The cast matters where char is signed: 0x89 would otherwise widen to 0xFFFFFF89 and
        // disturb the upper 24 bits.
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Overwrites four existing bytes, highest first, so the array must already reach offset + 4. For
// example 200000, or 0x00030D40, becomes 00 03 0D 40.
void putBigEndian(QByteArray &bytes, int offset, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char((value >> (24 - 8 * i)) & 0xFF);
}

QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A small valid PNG whose header claims a picture of width × height pixels.
QByteArray pngClaiming(quint32 width, quint32 height)
{
    // A real one-pixel picture supplies the chunks; afterwards just the size fields and the
    // header's checksum are replaced.
    QImage pixel(1, 1, QImage::Format_RGB32);
    pixel.fill(Qt::red);
    QByteArray bytes = pngOf(pixel);
    // Signature (8), then the IHDR chunk: length (4), type (4), width and height at 16 and 20.
    putBigEndian(bytes, 16, width);
    putBigEndian(bytes, 20, height);
    // The checksum covers the chunk's type and data, 4 + 13 = 17 bytes from offset 12, and is
    // stored right behind them at 29. It has to follow both size changes, or a decoder could
    // refuse the file for its checksum instead of its size.
    putBigEndian(bytes, 29, crc32(bytes.mid(12, 17)));
    return bytes;
}

// The helpers each create a file in the temporary folder and return its full path; the files go
// away with this object.
struct Files {
    QTemporaryDir folder;
    QString path(const QString &name) const { return folder.filePath(name); }

    QString png(const QString &name, QSize size, QColor colour) const
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        writeFile(path(name), pngOf(image));
        return path(name);
    }
    QString mp4(const QString &name, int width, int height) const
    {
        // An empty string means success, anything else is the reason for the failure.
        const QString reason = writeTestVideo(path(name), width, height, 24, 6);
        EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
        return path(name);
    }
    QString fifo(const QString &name) const
    {
        // A pipe without a writer: an ordinary open for reading would block on it, which is what
        // the tests need to provoke.
        EXPECT_EQ(::mkfifo(QFile::encodeName(path(name)).constData(), 0600), 0);
        return path(name);
    }
};

// onGuiThread starts true and one delivery on another thread turns it false for good. With no
// delivery it stays true, so it means something only together with count.
struct Delivered {
    int count = 0;
    QImage image;
    bool onGuiThread = true;
};

// The callback keeps a reference, so the object passed in has to outlive every delivery still
// pending.
ThumbnailService::Delivery recordInto(Delivered &delivered)
{
    return [&delivered](const QImage &image) {
        ++delivered.count;
        delivered.image = image;
        delivered.onGuiThread = delivered.onGuiThread && QThread::currentThread() == qApp->thread();
    };
}

} // namespace

TEST(Thumbnails, ImagesAndVideosAreScaledToFitTheirBoundWithTheirAspectAndNeverEnlarged)
{
    Files files;
    const QString wide = files.png("wide.png", {400, 100}, Qt::blue);
    const QString tiny = files.png("tiny.png", {8, 6}, Qt::green);
    const QString video = files.mp4("clip.mp4", 64, 48);

    // The width is the tighter bound: 100 / 400 is a quarter, which turns 400 × 100 into 100 × 25.
    const QImage scaled = loadThumbnail(wide, ThumbnailKind::image, {100, 100});
    EXPECT_EQ(scaled.size(), QSize(100, 25));
    EXPECT_EQ(QColor(scaled.pixel(50, 12)), QColor(Qt::blue));
    // Already inside its bound, so it keeps its size; filling 480 × 360 would have enlarged it 60
    // times.
    EXPECT_EQ(loadThumbnail(tiny, ThumbnailKind::image, {480, 360}).size(), QSize(8, 6));

    const QImage frame = loadThumbnail(video, ThumbnailKind::video, {32, 32});
    ASSERT_FALSE(frame.isNull());
    // Half of 64 × 48, because the width of 32 is the tighter bound.
    EXPECT_EQ(frame.size(), QSize(32, 24));
    const QColor middle = frame.pixelColor(16, 12);
    // The test video's frames are gray.
    EXPECT_NEAR(middle.red(), middle.green(), 8);
    // Gray means equal channels; the margin of 8 leaves room for rounding in compression and
    // colour conversion.
    EXPECT_NEAR(middle.green(), middle.blue(), 8);
    EXPECT_EQ(loadThumbnail(video, ThumbnailKind::video, {480, 360}).size(), QSize(64, 48));
}

TEST(Thumbnails, AnythingButADecodableRegularFileGivesNoPictureWithoutBlocking)
{
    Files files;
    const QString fifo = files.fifo("pipe");
    const QString huge = files.path("huge.png");
    writeFile(huge, pngClaiming(200000, 200000));
    const QString text = files.path("notes.mp4");
    writeFile(text, "not a movie at all");
    const QString audio = files.path("audio.mp4");
    // A proper movie file with sound but no picture, so opening it succeeds and the lack of a
    // video stream has to be noticed.
    ASSERT_TRUE(writeAudioOnlyMp4(audio, 0.5).isEmpty());

    for (const ThumbnailKind kind : {ThumbnailKind::image, ThumbnailKind::video}) {
        // The call runs on the test's own thread, so an open that waited for a writer would hang
        // the test here.
        EXPECT_TRUE(loadThumbnail(fifo, kind, {64, 64}).isNull());
        EXPECT_TRUE(loadThumbnail(files.folder.path(), kind, {64, 64}).isNull());
        EXPECT_TRUE(loadThumbnail(files.path("missing"), kind, {64, 64}).isNull());
        EXPECT_TRUE(loadThumbnail(text, kind, {64, 64}).isNull());
    }
    // A device that yields bytes without end: reading it to the end would not finish.
    EXPECT_TRUE(loadThumbnail(QStringLiteral("/dev/zero"), ThumbnailKind::image, {64, 64}).isNull());
    EXPECT_TRUE(loadThumbnail(QStringLiteral("/dev/zero"), ThumbnailKind::video, {64, 64}).isNull());
    // The claimed size is beyond the reader's allocation limit: refused, not allocated.
    EXPECT_TRUE(loadThumbnail(huge, ThumbnailKind::image, {64, 64}).isNull());
    EXPECT_TRUE(loadThumbnail(audio, ThumbnailKind::video, {64, 64}).isNull());
    // A stop requested before the work starts gives nothing.
    std::stop_source stop;
    // Requested before the call, so the result does not depend on how fast the decoder is. The
    // clip itself is valid, which leaves the stop as the reason for the empty picture.
    stop.request_stop();
    EXPECT_TRUE(loadThumbnail(files.mp4("clip.mp4", 32, 32), ThumbnailKind::video, {64, 64}, stop.get_token())
                    .isNull());
}

TEST(ThumbnailService, DeliversOnTheGuiThreadAndOnlyTheRequestersLatestRequest)
{
    Files files;
    const QString video = files.mp4("clip.mp4", 64, 48);
    const QString red = files.png("red.png", {40, 40}, Qt::red);
    const QString fifo = files.fifo("pipe");
    ThumbnailService service;
    QObject first;
    QObject second;
    Delivered toFirst;
    Delivered toSecond;

    service.request(&first, video, ThumbnailKind::video, {64, 64}, recordInto(toFirst));
    // Same requester with no event processed in between, so this replaces the video request before
    // that could be delivered.
    service.request(&first, red, ThumbnailKind::image, {20, 20}, recordInto(toFirst));
    service.request(&second, fifo, ThumbnailKind::image, {20, 20}, recordInto(toSecond));
    EXPECT_TRUE(service.isLoading(&first));
    ASSERT_TRUE(waitUntil([&] { return toFirst.count > 0 && toSecond.count > 0; }));
    // The order matters: first the background work finishes, then the drained events carry its
    // results over. A superseded video that slipped through would raise the count to 2 here.
    service.waitForIdle();
    drainEvents();

    // The superseded video never arrives, the other requester is unaffected.
    EXPECT_EQ(toFirst.count, 1);
    EXPECT_EQ(toFirst.image.size(), QSize(20, 20));
    EXPECT_EQ(QColor(toFirst.image.pixel(10, 10)), QColor(Qt::red));
    EXPECT_EQ(toSecond.count, 1);
    // A file that gives no picture is still answered, with a null image, so the requester learns
    // that loading has ended.
    EXPECT_TRUE(toSecond.image.isNull());
    EXPECT_TRUE(toFirst.onGuiThread && toSecond.onGuiThread);
    EXPECT_FALSE(service.isLoading(&first));
}

TEST(ThumbnailService, ACancelledRequestOrAGoneRequesterGetsNothing)
{
    Files files;
    const QString red = files.png("red.png", {40, 40}, Qt::red);
    ThumbnailService service;
    QObject kept;
    // Held by pointer so that the requester can be destroyed while its request is pending.
    auto gone = std::make_unique<QObject>();
    Delivered toKept;
    Delivered toGone;

    service.request(&kept, red, ThumbnailKind::image, {20, 20}, recordInto(toKept));
    service.cancel(&kept);
    EXPECT_FALSE(service.isLoading(&kept));
    service.request(gone.get(), red, ThumbnailKind::image, {20, 20}, recordInto(toGone));
    gone.reset();
    // Both background jobs must be over and their events processed, or the zero counts below would
    // merely mean too early.
    service.waitForIdle();
    drainEvents();
    EXPECT_EQ(toKept.count, 0);
    EXPECT_EQ(toGone.count, 0);
}

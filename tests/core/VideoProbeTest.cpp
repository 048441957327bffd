/*
 * Feeds probeVideoFile real clips, non-video input, a truncated clip, an audio-only file and a
 * name with a colon, and compares whole results. Each test writes its inputs into its own
 * QTemporaryDir, which removes them when the test ends. The test:: writers report through a
 * QString, and ASSERT_EQ on it stops a test before it probes a clip that was never written.
 */
#include "tests/support/VideoTestFiles.h"

#include "core/VideoProbe.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm;

namespace {

// The order is width, height, frames, fps: no size and no frames, but still a rate of 24.
const VideoProbeResult unreadable{0, 0, 0, 24};

// ASSERT_* returns from the enclosing function, so this must return void, and a failure here does
// not by itself end the calling test. The QFile destructor closes the file, so the bytes are
// written out before the caller probes.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

} // namespace

TEST(VideoProbe, ReadsSizeFrameRateAndFrameCountOfARealVideo)
{
    QTemporaryDir dir;
    struct Case {
        int width, height, fps, frames;
    };
    // The rate goes into the file name, so it must differ between cases. Case lists fps before
    // frames while the result lists frames first: {64, 48, 12, 18} is expected back as {64, 48,
    // 18, 12}.
    for (const Case c : {Case{64, 48, 12, 18}, Case{96, 64, 25, 50}, Case{32, 32, 30, 7}}) {
        const QString path = dir.filePath(QStringLiteral("clip-%1.mp4").arg(c.fps));
        ASSERT_EQ(test::writeTestVideo(path, c.width, c.height, c.fps, c.frames), QString());
        EXPECT_EQ(probeVideoFile(path), (VideoProbeResult{c.width, c.height, c.frames, c.fps}))
            << c.width << "x" << c.height << " at " << c.fps;
    }
}

TEST(VideoProbe, AFileThatIsNoVideoGivesTheFallback)
{
    QTemporaryDir dir;
    const QString text = dir.filePath("notes.mp4");
    writeBytes(text, "these are just words, not a movie\n");
    EXPECT_EQ(probeVideoFile(text), unreadable);

    const QString empty = dir.filePath("empty.mp4");
    writeBytes(empty, {});
    EXPECT_EQ(probeVideoFile(empty), unreadable);

    EXPECT_EQ(probeVideoFile(dir.filePath("missing.mp4")), unreadable);
    // A directory exists and has a valid path, yet must give the same result as a missing file.
    EXPECT_EQ(probeVideoFile(dir.path()), unreadable);
}

TEST(VideoProbe, ARenderCutOffBeforeItsIndexGivesTheFallback)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("whole.mp4");
    ASSERT_EQ(test::writeTestVideo(path, 64, 48, 12, 24), QString());
    QFile whole(path);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    // The track index comes last in these files; a writer that died halfway left none.
    const QString cut = dir.filePath("cut.mp4");
    writeBytes(cut, bytes.left(bytes.size() / 2));
    EXPECT_EQ(probeVideoFile(cut), unreadable);
}

TEST(VideoProbe, AFileWithoutVideoTrackCountsFramesAt24PerSecond)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("voice.mp4");
    ASSERT_EQ(test::writeAudioOnlyMp4(path, 2.0), QString());
    // With no picture size to report, the frame count comes from the duration: 2.0 s × 24 = 48.
    // The tolerance of 2 frames is about 0.08 s.
    const VideoProbeResult probe = probeVideoFile(path);
    EXPECT_EQ(probe.width, 0);
    EXPECT_EQ(probe.height, 0);
    EXPECT_EQ(probe.fps, 24);
    // Two seconds of audio; the encoder's padding may add a few hundredths of a second.
    EXPECT_NEAR(probe.frames, 48, 2);
}

TEST(VideoProbe, AColonInTheFileNameIsNotReadAsAProtocol)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("take:2.mp4");
    ASSERT_EQ(test::writeTestVideo(path, 64, 48, 12, 12), QString());
    EXPECT_EQ(probeVideoFile(path), (VideoProbeResult{64, 48, 12, 12}) /* 12 frames at 12 fps */);
}

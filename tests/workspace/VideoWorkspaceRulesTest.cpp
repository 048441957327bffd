// The video workspace's seed reading, memory fit, Desktop copy names and safe file copies.

#include "workspace/VideoWorkspaceRules.h"

#include "tests/support/TestFiles.h"
#include "video/VideoCatalogue.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <set>

using namespace vm;
using namespace vm::test;

TEST(VideoSeed, ReadsSignedDecimalWholeNumbersAndTurnsEverythingElseIntoRandom)
{
    const std::vector<std::pair<QString, std::int64_t>> cases = {
        {" +42 ", 42},
        {"42", 42},
        {"\n 42\t", 42},
        {"+7", 7},
        {"-7", -7},
        {"-5", -5},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", -1},
        {"4 2", -1},
        {"12a", -1},
        {"+", -1},
        {"-", -1},
        {"+-3", -1},
        {"--3", -1},
        {"٤٢", -1}, // digits of another script
        {"4.0", -1},
        {"", -1},
        {"   ", -1},
    };
    for (const auto &[text, seed] : cases)
        EXPECT_EQ(videoSeed(text), seed) << text.toStdString();
}

TEST(VideoMemoryFit, LoadAndSmallMachineRulesOnTopOfTheCataloguesFit)
{
    const VideoModel &first = videoModelCatalogue().front();
    ASSERT_EQ(first.defaults.width, 576);
    ASSERT_EQ(first.defaults.height, 320);
    ASSERT_EQ(first.defaults.frames, 145);
    ASSERT_EQ(first.recommendedMemoryGB, 16);

    struct Case {
        std::int64_t bytes;
        int width, height, frames;
        VideoCompatibility fit;
    };
    const std::int64_t gib = std::int64_t(1) << 30;
    const std::vector<Case> cases = {
        // Within 1.2 times the default load, a canvas of exactly 184,320 pixels, under 242 frames.
        {16 * gib, 576, 320, 169, VideoCompatibility::recommended},
        {16 * gib, 576, 320, 177, VideoCompatibility::experimental}, // above 1.2 times, 16 < 16 + 8
        {16 * gib, 832, 480, 145, VideoCompatibility::experimental},
        {48 * gib, 832, 480, 241, VideoCompatibility::recommended}, // 48 ≥ 16 + 8 and ≥ 17 GiB
        {24 * gib, 576, 320, 177, VideoCompatibility::recommended},
        // Under 17 GiB: a large canvas from 146 frames, any canvas from 242 frames.
        {18253611007, 640, 320, 146, VideoCompatibility::experimental},
        {18253611008, 640, 320, 146, VideoCompatibility::recommended},
        {18253611007, 576, 320, 146, VideoCompatibility::recommended},
        {18253611007, 320, 192, 242, VideoCompatibility::experimental},
        {18253611007, 320, 192, 241, VideoCompatibility::recommended},
    };
    for (const Case &c : cases) {
        const VideoFitInput input{first,    "balanced", VideoCapability::textToVideo, c.width, c.height,
                                  c.frames, c.bytes};
        EXPECT_EQ(videoMemoryFit(input), c.fit)
            << c.bytes << " " << c.width << "x" << c.height << "x" << c.frames;
    }

    // Below the model's minimum nothing else matters.
    const auto needs16 = std::ranges::find(videoModelCatalogue(), 16, &VideoModel::minimumMemoryGB);
    ASSERT_NE(needs16, videoModelCatalogue().end());
    EXPECT_EQ(videoMemoryFit({*needs16, "balanced", VideoCapability::textToVideo, 64, 64, 1, 8 * gib}),
              VideoCompatibility::unsupported);
}

TEST(DesktopCopy, TakesTheNameThenTheFirstFreeNumberedOne)
{
    std::set<QString> taken;
    const auto exists = [&](const QString &path) { return taken.contains(path); };
    EXPECT_EQ(freeCopyPath("/d", "clip.mp4", exists), "/d/clip.mp4");
    taken = {"/d/clip.mp4", "/d/clip-2.mp4"};
    EXPECT_EQ(freeCopyPath("/d", "clip.mp4", exists), "/d/clip-3.mp4");
    taken = {"/d/ltx_2026-03-01.v2.mp4"};
    EXPECT_EQ(freeCopyPath("/d", "ltx_2026-03-01.v2.mp4", exists), "/d/ltx_2026-03-01.v2-2.mp4");
}

TEST(VideoExportCopy, ReplacesTheDestinationOnlyWithACompleteCopyAndLeavesTheSourceAlone)
{
    QTemporaryDir root;
    const QString source = root.filePath("videos/clip.mp4");
    writeFile(source, "the video");
    const QString destination = root.filePath("exports/clip.mp4");
    writeFile(destination, "an older export");

    ASSERT_TRUE(copyFileReplacing(source, destination).hasValue());
    EXPECT_EQ(readFile(destination), "the video");

    // Onto itself, also through another spelling of the path: nothing is touched.
    ASSERT_TRUE(copyFileReplacing(source, root.filePath("videos/../videos/clip.mp4")).hasValue());
    EXPECT_EQ(readFile(source), "the video");

    // A source that cannot be read leaves the existing destination as it was.
    auto failed = copyFileReplacing(root.filePath("videos/gone.mp4"), destination);
    ASSERT_FALSE(failed.hasValue());
    EXPECT_FALSE(failed.error().isEmpty());
    EXPECT_EQ(readFile(destination), "the video");
    EXPECT_EQ(QDir(root.filePath("exports")).entryList(QDir::Files | QDir::Hidden), QStringList{"clip.mp4"});

    // A copy to a new path never overwrites a file that appeared in the meantime.
    EXPECT_FALSE(copyFileToNewPath(source, destination).hasValue());
    ASSERT_TRUE(copyFileToNewPath(source, root.filePath("exports/clip-2.mp4")).hasValue());
    EXPECT_EQ(readFile(root.filePath("exports/clip-2.mp4")), "the video");
}

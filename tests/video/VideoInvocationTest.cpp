#include "video/VideoInvocation.h"
#include "video/VideoCatalogue.h"

#include "tests/support/TestFiles.h"
#include "tests/video/VideoTestCatalogue.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace vm;

namespace {

// Adds the owner's execute bit to whatever permissions the new file already has, so it stays
// readable and writable.
void makeExecutable(const QString &path)
{
    test::writeFile(path, "#!/bin/sh\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

// A home folder with every engine in place: the LTX program, and one runtime folder
// holding the Python interpreter, MLX-Gen's command and both runner scripts.
struct Layout {
    // Must stay the first member: the initialisers below build their paths from it, and members
    // are initialised in the order they are declared. The folder and its contents are deleted when
    // the Layout goes out of scope.
    QTemporaryDir root;
    QString home = root.filePath("home");
    VideoEngineLocations locations = VideoEngineLocations::underHome(home);
    QString runtime = root.filePath("runtime");
    // The constructor does not create the out folder; the tests use this path only as text to
    // compare.
    QString output = root.filePath("out/LTX_2026-03-01_14-05-09.mp4");

    Layout()
    {
        makeExecutable(locations.ltxProgram());
        makeExecutable(runtime + "/bin/python");
        makeExecutable(runtime + "/bin/mlxgen");
        // The runner scripts get no execute bit, because they are handed to the Python interpreter
        // as its first argument.
        test::writeFile(runtime + "/video_runner.py", "");
        test::writeFile(runtime + "/lance_runner.py", "");
    }

    // Fills a request with values that make mistakes visible. Width and height differ, so a swap
    // shows up, and 100 frames is not a multiple of 4 or 8 plus one, so rounding shows up: both
    // divisors give 97. The source path contains a space, which must not split it into two
    // arguments.
    VideoGenerationRequest request(const char *id, VideoCapability mode) const
    {
        VideoGenerationRequest request;
        request.model = test::catalogueModel(QString::fromUtf8(id));
        request.mode = mode;
        // The leading dash, quotes and shell characters must arrive as one unchanged argument,
        // with nothing quoted, escaped or expanded.
        request.prompt = "-a fox, \"quoted\" $HOME; rm -rf /";
        request.width = 704;
        request.height = 480;
        request.frames = 100;
        request.fps = 24;
        request.steps = 12;
        request.guidance = 3.0;
        // The seed on the command line comes from makeInvocation's own parameter, not from here;
        // other tests pass 0 or 5 and expect those numbers.
        request.seed = 7;
        request.enhancePrompt = true;
        request.sourceURL = QUrl::fromLocalFile(root.filePath("source image.png"));
        request.modelURL = QUrl::fromLocalFile(root.filePath("weights"));
        request.runtimeDirectory = QUrl::fromLocalFile(runtime);
        return request;
    }
};

// These ids are looked up in the catalogue by request(), so they have to match entries there. The
// two LTX models are kept apart because their handling of prompt enhancement differs.
const char *ltx23 = "fennick/ltx-2.3-mlx-q4";
const char *ltx25 = "fennick/ltx-2.5-mlx-q4";
const char *wan = "Corvanta/wan2.2-ti2v-5b-diffusers-8bit";
const char *cog = "zai-org/CogVideoX-2b";
const char *lance = "mlx-community/Lance-3B-Video-bf16";
constexpr auto t2v = VideoCapability::textToVideo;
constexpr auto i2v = VideoCapability::imageToVideo;
constexpr auto v2v = VideoCapability::videoToVideo;

} // namespace

TEST(VideoInvocation, LtxCommandLinePutsHeightBeforeWidthAndAddsGemmaEnhanceAndImage)
{
    Layout layout;
    const QString gemma = layout.locations.gemmaSnapshots + "/abc123";
    // The snapshot folder has to exist before makeInvocation runs, since the --gemma pair appears
    // only when a Gemma folder is found.
    QDir().mkpath(gemma);
    const QString weights = layout.root.filePath("weights");
    const QString source = layout.root.filePath("source image.png");

    const auto invocation = makeInvocation(layout.request(ltx23, i2v), layout.output, 7, layout.locations);
    // The result holds either an invocation or an error, so success is confirmed before it is
    // dereferenced.
    ASSERT_TRUE(invocation);
    EXPECT_EQ(invocation->executable, layout.home + "/AI/ltx-2-mlx/.venv/bin/ltx-2-mlx");
    EXPECT_EQ(invocation->directory, layout.home + "/AI/ltx-2-mlx");
    EXPECT_TRUE(invocation->environment.empty());
    // The list has 23 fixed arguments, then 2 for Gemma, 1 for enhancement and 4 for the image, 30
    // in total. Since whole lists are compared, a change of order fails as well as a change of
    // value.
    const QStringList expected = {"generate",
                                  "--prompt",
                                  "-a fox, \"quoted\" $HOME; rm -rf /",
                                  "--output",
                                  layout.output,
                                  "--model",
                                  weights,
                                  "--distilled",
                                  "--low-ram",
                                  "--height",
                                  "480",
                                  "--width",
                                  "704",
                                  "--frames",
                                  "97",
                                  "--frame-rate",
                                  "24",
                                  "--steps",
                                  "12",
                                  "--cfg-scale",
                                  "3.0",
                                  "--seed",
                                  "7",
                                  "--gemma",
                                  gemma,
                                  "--enhance-prompt",
                                  "--image",
                                  source,
                                  "0",
                                  "1.0"};
    EXPECT_EQ(invocation->arguments, expected);
}

TEST(VideoInvocation, ArgumentCountsFollowRuntimeModeAndModel)
{
    Layout layout;
    struct Case {
        const char *id;
        VideoCapability mode;
        bool enhance;
        int count;
        QStringList tail; // the arguments after the fixed part
    };
    const QString source = layout.root.filePath("source image.png");
    // The fixed part is 23 arguments for LTX, 21 for MLX-Gen, 23 for the Diffusers runner and 21
    // for Lance, which has no --mode pair. Optional parts add to that: an LTX image brings 4
    // arguments, so 23 + 4 = 27, while a source for MLX-Gen or Diffusers brings 2.
    const std::vector<Case> cases = {
        // No Gemma anywhere: enhance alone; a 2.5 model takes neither.
        {ltx23, t2v, true, 24, {"--enhance-prompt"}},
        {ltx23, t2v, false, 23, {}},
        {ltx25, t2v, true, 23, {}},
        {ltx25, i2v, true, 27, {"--image", source, "0", "1.0"}},
        {wan, t2v, false, 21, {}},
        {wan, i2v, false, 23, {"--image", source}},
        {cog, t2v, false, 23, {}},
        {cog, v2v, false, 25, {"--input", source}},
        {"zai-org/CogVideoX-5b-I2V", i2v, false, 25, {"--input", source}},
        {lance, t2v, true, 21, {}},
    };
    for (const Case &c : cases) {
        auto request = layout.request(c.id, c.mode);
        // Replaces the value set by request(), which always turns enhancement on.
        request.enhancePrompt = c.enhance;
        const auto invocation = makeInvocation(request, layout.output, 7, layout.locations);
        ASSERT_TRUE(invocation) << c.id;
        EXPECT_EQ(invocation->arguments.size(), c.count) << c.id << " " << rawValue(c.mode).toStdString();
        // Takes the slice where the optional part should start, for example from index 23 when 4
        // of 27 arguments are optional. With an empty tail the slice starts at the end and is
        // empty too.
        EXPECT_EQ(invocation->arguments.mid(c.count - c.tail.size()), c.tail) << c.id;
    }
}

TEST(VideoInvocation, RunnerCommandLinesNameTheirScriptsAndOptions)
{
    Layout layout;
    const QString weights = layout.root.filePath("weights");
    const QString source = layout.root.filePath("source image.png");
    const QString prompt = "-a fox, \"quoted\" $HOME; rm -rf /";

    auto cogRequest = layout.request(cog, v2v);
    // A value with two decimals shows that guidance is not cut to one decimal place.
    cogRequest.guidance = 7.25;
    // Seed 0 must be passed on as a real value, not treated as unset or replaced by the request's
    // 7.
    const auto diffusers = makeInvocation(cogRequest, layout.output, 0, layout.locations);
    ASSERT_TRUE(diffusers);
    EXPECT_EQ(diffusers->executable, layout.runtime + "/bin/python");
    EXPECT_EQ(diffusers->directory, layout.runtime);
    // The script comes first because the executable is the interpreter. 100 frames become 97 here,
    // as (100 - 1) / 8 gives 12 full steps and 12 * 8 + 1 = 97.
    EXPECT_EQ(diffusers->arguments, (QStringList{layout.runtime + "/video_runner.py",
                                                 "--model",
                                                 weights,
                                                 "--mode",
                                                 "videoToVideo",
                                                 "--prompt",
                                                 prompt,
                                                 "--output",
                                                 layout.output,
                                                 "--width",
                                                 "704",
                                                 "--height",
                                                 "480",
                                                 "--frames",
                                                 "97",
                                                 "--fps",
                                                 "24",
                                                 "--steps",
                                                 "12",
                                                 "--guidance",
                                                 "7.25",
                                                 "--seed",
                                                 "0",
                                                 "--input",
                                                 source}));

    // Lance passes the frame count unchanged.
    const auto lanceCall = makeInvocation(layout.request(lance, t2v), layout.output, 5, layout.locations);
    ASSERT_TRUE(lanceCall);
    EXPECT_EQ(lanceCall->executable, layout.runtime + "/bin/python");
    // There is no --mode pair in this list, unlike the one for the Diffusers runner.
    EXPECT_EQ(lanceCall->arguments, (QStringList{layout.runtime + "/lance_runner.py",
                                                 "--model",
                                                 weights,
                                                 "--prompt",
                                                 prompt,
                                                 "--output",
                                                 layout.output,
                                                 "--width",
                                                 "704",
                                                 "--height",
                                                 "480",
                                                 "--frames",
                                                 "100",
                                                 "--fps",
                                                 "24",
                                                 "--steps",
                                                 "12",
                                                 "--guidance",
                                                 "3.0",
                                                 "--seed",
                                                 "5"}));

    // MLX-Gen puts --output last, before an image.
    const auto mlxGen = makeInvocation(layout.request(wan, i2v), layout.output, 2147483647, layout.locations);
    ASSERT_TRUE(mlxGen);
    EXPECT_EQ(mlxGen->executable, layout.runtime + "/bin/mlxgen");
    // The seed is the largest signed 32-bit integer and must be written out in full. With divisor
    // 4, 100 frames also become 97, from 24 * 4 + 1.
    EXPECT_EQ(mlxGen->arguments,
              (QStringList{"generate",   "--model",  weights,       "--prompt",   prompt, "--width",
                           "704",        "--height", "480",         "--frames",   "97",   "--fps",
                           "24",         "--steps",  "12",          "--guidance", "3.0",  "--seed",
                           "2147483647", "--output", layout.output, "--image",    source}));
}

TEST(VideoInvocation, MissingEnginePartsAreAnIncompleteInstallation)
{
    struct Case {
        const char *id;
        const char *removed; // relative to the runtime folder, or "ltx" for the LTX program
    };
    // Each pair removes one part that the given model's engine depends on, so the Python runners
    // appear twice, once for the interpreter and once for the script.
    for (const Case c : {Case{ltx23, "ltx"}, Case{lance, "bin/python"}, Case{lance, "lance_runner.py"},
                         Case{wan, "bin/mlxgen"}, Case{cog, "bin/python"}, Case{cog, "video_runner.py"}}) {
        // A fresh installation for each case, so that a part removed earlier cannot cause a later
        // failure.
        Layout layout;
        const QString path =
            QString(c.removed) == "ltx" ? layout.locations.ltxProgram() : layout.runtime + "/" + c.removed;
        // Also proves that the file was there, so a mistyped path cannot let the case pass for the
        // wrong reason.
        ASSERT_TRUE(QFile::remove(path));
        const auto invocation = makeInvocation(layout.request(c.id, t2v), layout.output, 1, layout.locations);
        ASSERT_FALSE(invocation) << c.id << " without " << c.removed;
        EXPECT_EQ(invocation.error().kind, VideoGenerationError::Kind::installationMissing);
    }
    // A program that is there but not executable does not count.
    Layout layout;
    // Replaces the whole permission set, which leaves the file readable and writable but without
    // an execute bit.
    QFile::setPermissions(layout.runtime + "/bin/mlxgen", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_FALSE(makeInvocation(layout.request(wan, t2v), layout.output, 1, layout.locations));
}

// The steps build on one another: files and folders are added to the same temporary folder, and
// each call sees what came before, so their order matters.
TEST(VideoInvocation, GemmaComesFromThePathsFileThenTheFirstSnapshotFolder)
{
    QTemporaryDir root;
    const QString pathsFile = root.filePath("video-model-paths.json");
    const QString snapshots = root.filePath("snapshots");
    const QString gemma = root.filePath("gemma-model");

    // Neither the paths file nor the snapshots folder exists yet, and this gives no value instead
    // of an error.
    EXPECT_EQ(gemmaPath(pathsFile, snapshots), std::nullopt);
    test::writeFile(snapshots + "/a-file", "");
    // A plain file among the snapshots is passed over; only a folder can be the model.
    EXPECT_EQ(gemmaPath(pathsFile, snapshots), std::nullopt);
    QDir().mkpath(snapshots + "/rev1");
    EXPECT_EQ(gemmaPath(pathsFile, snapshots), snapshots + "/rev1");

    // An entry pointing nowhere falls back to the snapshots.
    test::writeFile(pathsFile, QString(R"({"model": "/m", "gemma": "%1"})").arg(gemma).toUtf8());
    // The entry names a folder that is not created until the next line, so it is not used yet.
    EXPECT_EQ(gemmaPath(pathsFile, snapshots), snapshots + "/rev1");
    QDir().mkpath(gemma);
    // The paths file is the same as before, but its folder now exists and wins over the snapshot.
    EXPECT_EQ(gemmaPath(pathsFile, snapshots), gemma);
    // Any value that is not a string makes the whole file count as empty.
    test::writeFile(pathsFile, QString(R"({"size": 4, "gemma": "%1"})").arg(gemma).toUtf8());
    // The gemma entry is valid and its folder exists, yet the number under another key is enough
    // to discard it.
    EXPECT_EQ(gemmaPath(pathsFile, snapshots), snapshots + "/rev1");
    test::writeFile(pathsFile, "not json");
    EXPECT_EQ(gemmaPath(pathsFile, snapshots), snapshots + "/rev1");
}

TEST(VideoInvocation, FrameCountsAndGuidanceText)
{
    struct Frames {
        int frames, divisor, expected;
    };
    // The count becomes the largest multiple of the divisor plus one that is not above the input,
    // but never less than one full step plus one. So 50 with divisor 4 gives 12 * 4 + 1 = 49, 121
    // with divisor 8 stays as it is, and 5, 0 and -3 are raised to the minimum.
    for (const Frames f : {Frames{121, 8, 121}, Frames{100, 8, 97}, Frames{1, 8, 9}, Frames{5, 8, 9},
                           Frames{49, 4, 49}, Frames{50, 4, 49}, Frames{0, 4, 5}, Frames{-3, 4, 5}})
        EXPECT_EQ(engineFrameCount(f.frames, f.divisor), f.expected) << f.frames << "/" << f.divisor;
    // Whole numbers keep a trailing ".0", and other values keep as many digits as they need, so a
    // third is written with 16 decimals and not rounded to a few.
    for (const auto &[value, text] :
         std::vector<std::pair<double, const char *>>{{1.0, "1.0"},
                                                      {3.0, "3.0"},
                                                      {7.5, "7.5"},
                                                      {0.1, "0.1"},
                                                      {0.0, "0.0"},
                                                      {12.0, "12.0"},
                                                      {1.0 / 3, "0.3333333333333333"}})
        EXPECT_EQ(formatGuidance(value), text);
}

TEST(VideoOutputName, FamilyAndLocalTimeInAsciiWithAFreeSuffix)
{
    // A fixed time makes the expected names exact; the single-digit month, day, minute and second
    // show the zero padding.
    const QDateTime time(QDate(2026, 3, 1), QTime(14, 5, 9));
    // The space in the family becomes an underscore, while the dot stays.
    EXPECT_EQ(videoOutputFileName("Wan 2.2", time), "Wan_2.2_2026-03-01_14-05-09.mp4");
    EXPECT_EQ(videoOutputFileName("LTX", time), "LTX_2026-03-01_14-05-09.mp4");

    // The user's locale does not change the digits.
    const QLocale saved;
    // This locale writes numbers with Arabic-Indic digits, so a date formatted through the default
    // locale would no longer match.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    EXPECT_EQ(videoOutputFileName("LTX", time), "LTX_2026-03-01_14-05-09.mp4");
    // The default locale is shared by the whole process, so it is put back before other tests run.
    QLocale::setDefault(saved);

    QTemporaryDir folder;
    EXPECT_EQ(freeVideoOutputPath(folder.path(), "LTX", time),
              folder.filePath("LTX_2026-03-01_14-05-09.mp4"));
    test::writeFile(folder.filePath("LTX_2026-03-01_14-05-09.mp4"), "first");
    // Numbering starts at 2, because the file without a suffix counts as the first.
    EXPECT_EQ(freeVideoOutputPath(folder.path(), "LTX", time),
              folder.filePath("LTX_2026-03-01_14-05-09-2.mp4"));
    test::writeFile(folder.filePath("LTX_2026-03-01_14-05-09-2.mp4"), "second");
    // Both earlier names are now taken, so the search moves on to 3. The files are written by the
    // test between the calls, as a name counts as taken only once its file exists.
    EXPECT_EQ(freeVideoOutputPath(folder.path(), "LTX", time),
              folder.filePath("LTX_2026-03-01_14-05-09-3.mp4"));
}

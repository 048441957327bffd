/*
 * Drives the video generation engine with a scripted test program in place of the real ones and
 * checks the result, the progress reports, the processes started and the files left behind. Rig
 * lays out a temporary home in which every engine program links to that script. A scenario tells
 * the script what to print, write or wait for and how to end, and the script leaves one JSON
 * record per run for the test to read. Tests that interrupt a render start it on a second thread,
 * wait for its record or its video, and only then cancel it or destroy the engine.
 */
#include "video/LocalVideoGenerationEngine.h"
#include "core/VideoProbe.h"
#include "video/VideoCatalogue.h"

#include "platform/Json.h"
#include "tests/support/TestFiles.h"
#include "tests/support/Waiting.h"
#include "tests/video/VideoTestCatalogue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <thread>

using namespace vm;
using namespace std::chrono_literals;

namespace {

constexpr auto t2v = VideoCapability::textToVideo;
constexpr auto i2v = VideoCapability::imageToVideo;

struct Report {
    QString stage;
    double fraction;
};

// Collects progress reports from whichever thread sends them.
struct Reports {
    // Guards the list, since a report can arrive on another thread while the test reads.
    std::mutex lock;
    std::vector<Report> list;

    VideoProgressHandler handler()
    {
        // The handler keeps a pointer to this object, so the object must outlive the render that
        // reports to it.
        return [this](const QString &stage, double fraction) {
            std::lock_guard guard(lock);
            list.push_back({stage, fraction});
        };
    }
    std::vector<Report> all()
    {
        std::lock_guard guard(lock);
        // A copy made under the lock, which the test can walk through without holding it.
        return list;
    }
};

// A home folder whose engines are all the stand-in program, which records each run in
// the log folder and plays the scenario the test writes.
struct Rig {
    // Must stay the first member. The paths below are built from it, and as members are destroyed
    // in reverse order the folder goes last, after the engine has stopped its job.
    QTemporaryDir root;
    QString home = root.filePath("home");
    QString logFolder = root.filePath("log");
    QString runtime = root.filePath("runtime");
    QString weights = root.filePath("weights");
    LocalVideoGenerationEngine::Options options;
    std::unique_ptr<LocalVideoGenerationEngine> engine;

    // Makes the folders, links and options of one test. The video output folder is left out on
    // purpose of the layout: creating it is the engine's part, and one test checks when that
    // happens.
    Rig()
    {
        QDir().mkpath(logFolder);
        QDir().mkpath(weights);
        options.videoOutputFolder = home + "/AI/videos/Vellumark";
        options.locations = VideoEngineLocations::underHome(home);
        const QString fake = QStringLiteral(VELLUMARK_TEST_PROGRAMS "/fake_video_engine");
        for (const QString &path :
             {options.locations.ltxProgram(), runtime + "/bin/python", runtime + "/bin/mlxgen"}) {
            QDir().mkpath(QFileInfo(path).path());
            // A link keeps its own path as the program name, so a run's record shows which of the
            // engines was started.
            EXPECT_TRUE(QFile::link(fake, path)) << path.toStdString();
        }
        // Empty files are enough, because the python that would read them is the test program too.
        test::writeFile(runtime + "/video_runner.py", "");
        test::writeFile(runtime + "/lance_runner.py", "");
        // Starts empty, so only the variables inserted here stand for the application's own.
        QProcessEnvironment environment;
        environment.insert("FAKE_LOG_DIR", logFolder);
        environment.insert("FAKE_SCENARIO", root.filePath("scenario"));
        environment.insert("PYTHONUNBUFFERED", "0"); // the engine's own value wins
        environment.insert("SOMETHING_OF_THE_APP", "kept");
        options.environment = environment;
        // A clock that stands still makes file names predictable and puts all renders of a test in
        // the same second.
        options.now = [] { return QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9)); };
        // Short, so that a program which ignores SIGTERM is killed after 0.3 s and does not hold
        // up the test.
        options.terminateGrace = 300ms;
        engine = std::make_unique<LocalVideoGenerationEngine>(options);
    }

    // Without a run number the text goes to the scenario file named in the constructor. With one,
    // say 2, it goes to scenario-2, which FAKE_SCENARIO_2 then names for the second run.
    void scenario(const QString &lines, int run = 0)
    {
        const QString path = root.filePath(run ? QString("scenario-%1").arg(run) : "scenario");
        test::writeFile(path, lines.toUtf8());
        if (run) {
            auto environment = options.environment;
            environment.insert(QString("FAKE_SCENARIO_%1").arg(run), path);
            options.environment = environment;
            // The environment is handed over when an engine is built, so a changed one needs a new
            // engine. This drops the old engine, so numbered scenarios have to be set before any
            // render starts.
            engine = std::make_unique<LocalVideoGenerationEngine>(options);
        }
    }

    // A small job that passes the engine's checks as it stands; tests spoil single fields of it.
    // The seed is fixed at 7, so the arguments can be predicted.
    VideoGenerationRequest request(const char *id = "fennick/ltx-2.3-mlx-q4",
                                   VideoCapability mode = VideoCapability::textToVideo) const
    {
        VideoGenerationRequest request;
        request.model = test::catalogueModel(QString::fromUtf8(id));
        request.mode = mode;
        request.prompt = "a lighthouse in fog";
        request.width = 576;
        request.height = 320;
        request.frames = 49;
        request.fps = 24;
        request.steps = 8;
        request.guidance = 1.0;
        request.seed = 7;
        request.modelURL = QUrl::fromLocalFile(weights);
        request.runtimeDirectory = QUrl::fromLocalFile(runtime);
        // Modes other than text to video need a source. The file is only named here, not created.
        if (mode != t2v)
            request.sourceURL = QUrl::fromLocalFile(root.filePath("start.png"));
        return request;
    }

    // Counts the programs that were started, whether or not they ended well, as each leaves one
    // record.
    int runs() const { return QDir(logFolder).entryList({"*.json"}, QDir::Files).size(); }
    // Runs count from 1. The record must already be there and complete, since the parsed value is
    // used without a check.
    Json run(int n) const { return *parseJson(test::readFile(QString("%1/%2.json").arg(logFolder).arg(n))); }
    // Also empty while the folder does not exist, so it can be asked before the engine has made
    // it.
    QStringList videos() const { return QDir(options.videoOutputFolder).entryList({"*.mp4"}, QDir::Files); }
    // Waits until the running program has written its video.
    bool waitForVideo() const
    {
        return vm::test::waitUntil([&] { return !videos().isEmpty(); });
    }
    // Waits until the stand-in has recorded its n-th run.
    bool waitForRun(int n) const
    {
        const QString path = QString("%1/%2.json").arg(logFolder).arg(n);
        return vm::test::waitUntil([&] { return QFileInfo::exists(path); });
    }
};

// Gives the detail of a failed generation. Success and any other failure come back in parentheses,
// so a comparison with an expected detail fails with a readable reason.
QString detailOf(const Expected<VideoGenerationResult, VideoEngineFailure> &result)
{
    if (result)
        return "(succeeded)";
    const auto *error = std::get_if<VideoGenerationError>(&result.error());
    return error && error->kind == VideoGenerationError::Kind::generationFailed
               ? error->detail
               : "(" + message(result.error()) + ")";
}

bool processIsGone(const Json &run)
{
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH means it does not; a
    // process that has ended but was not yet waited for still exists, so this also shows that the
    // engine collected it.
    return ::kill(run["pid"].get<int>(), 0) != 0 && errno == ESRCH;
}

} // namespace

TEST(LocalVideoGenerationEngine, FullRunReportsLoadingStepsAndReadyAndWritesTheVideo)
{
    Rig rig;
    rig.scenario("print [Loading transformer] ...\n"
                 "sleep 0.05\n"
                 "print Denoising: 25%|##| 2/8 [00:01, 1.0s/it]\n"
                 "sleep 0.05\n"
                 "print Denoising: 100%|####| 8/8 [00:04, 1.0s/it]\n"
                 "sleep 0.05\n"
                 "print [Decoding video] ...\n"
                 "write-output\n");
    Reports reports;
    const auto result = rig.engine->generate(rig.request(), reports.handler());
    ASSERT_TRUE(result) << message(result.error()).toStdString();

    // The name is made of the model's family and the fixed clock's time.
    const QString expectedPath = rig.options.videoOutputFolder + "/LTX_2026-03-01_14-05-09.mp4";
    EXPECT_EQ(result->url, QUrl::fromLocalFile(expectedPath));
    EXPECT_EQ(result->resolvedSeed, 7);
    EXPECT_GT(result->elapsed, 0.0);
    // These are the measures of the clip the test program writes, not the 576×320 of the request.
    EXPECT_EQ(probeVideoFile(expectedPath), (VideoProbeResult{16, 16, 2, 24}));

    const auto list = reports.all();
    // A lower bound, like the one for the steps further down, so the test does not depend on how
    // many printed lines become reports of their own.
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list.front().stage, "Loading LTX 2.3 Q4");
    EXPECT_EQ(list.front().fraction, 0.04);
    EXPECT_EQ(list.back().stage, "Ready");
    EXPECT_EQ(list.back().fraction, 1.0);
    int steps = 0;
    for (size_t i = 1; i < list.size(); ++i) {
        // Strictly greater: a report may neither go back nor repeat the fraction before it.
        EXPECT_GT(list[i].fraction, list[i - 1].fraction) << list[i].stage.toStdString();
        if (list[i].stage.startsWith("Generating frames · stage 1 · step ")) {
            ++steps;
            // Steps move within 0.15 to 0.87, which leaves room for loading before them and
            // decoding after them.
            EXPECT_GE(list[i].fraction, 0.15);
            EXPECT_LE(list[i].fraction, 0.87);
        }
    }
    EXPECT_GE(steps, 1);

    // The program got the invocation, the LTX folder and the environment with the four
    // variables laid over the application's own.
    ASSERT_EQ(rig.runs(), 1);
    const Json run = rig.run(1);
    EXPECT_EQ(run["cwd"], (rig.home + "/AI/ltx-2-mlx").toStdString());
    EXPECT_EQ(run["argv"][0], rig.options.locations.ltxProgram().toStdString());
    // Built from the same request, path and seed, this gives the argument list the engine should
    // have used. The executable goes in front because a process sees itself as argument 0.
    const auto invocation = makeInvocation(rig.request(), expectedPath, 7, rig.options.locations);
    ASSERT_TRUE(invocation);
    Json argv = Json::array({invocation->executable.toStdString()});
    for (const QString &argument : invocation->arguments)
        argv.push_back(argument.toStdString());
    EXPECT_EQ(run["argv"], argv);
    const Json &environment = run["env"];
    EXPECT_EQ(environment["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(environment["HF_HUB_OFFLINE"], "1");
    EXPECT_EQ(environment["LTX2_VAE_DECODE_BUDGET_GB"], "0.25");
    EXPECT_EQ(environment["PYTORCH_MPS_HIGH_WATERMARK_RATIO"], "0.0");
    EXPECT_EQ(environment["SOMETHING_OF_THE_APP"], "kept");
}

TEST(LocalVideoGenerationEngine, EachRuntimeRunsInItsOwnFolder)
{
    struct Case {
        const char *id;
        VideoCapability mode;
        const char *program; // relative to the runtime folder
    };
    for (const Case c : {Case{"mlx-community/Lance-3B-Video-bf16", t2v, "bin/python"},
                         Case{"Corvanta/wan2.2-ti2v-5b-diffusers-8bit", i2v, "bin/mlxgen"},
                         Case{"zai-org/CogVideoX-2b", VideoCapability::videoToVideo, "bin/python"}}) {
        // A new rig for each case, so its run is number 1 and its file name is still free.
        Rig rig;
        rig.scenario("write-output\n");
        const auto result = rig.engine->generate(rig.request(c.id, c.mode), {});
        ASSERT_TRUE(result) << c.id << ": " << message(result.error()).toStdString();
        const Json run = rig.run(1);
        EXPECT_EQ(run["cwd"], rig.runtime.toStdString()) << c.id;
        EXPECT_EQ(run["argv"][0], (rig.runtime + "/" + c.program).toStdString()) << c.id;
        // Spaces in a family name become underscores in the file name.
        const QString family = QString(test::catalogueModel(c.id).family).replace(' ', '_');
        EXPECT_EQ(QFileInfo(result->url.toLocalFile()).fileName(), family + "_2026-03-01_14-05-09.mp4");
    }
}

TEST(LocalVideoGenerationEngine, ChecksTheJobInOrderBeforeAnythingRuns)
{
    Rig rig;
    struct Case {
        const char *what;
        VideoGenerationRequest request;
        // A predicate and not a kind, because the age guard's failure is a type of its own in the
        // variant.
        std::function<bool(const VideoEngineFailure &)> expected;
    };
    const auto kindIs = [](VideoGenerationError::Kind kind) {
        // The kind is captured by value, as the returned predicate is called long after this
        // function has ended.
        return [kind](const VideoEngineFailure &failure) {
            const auto *error = std::get_if<VideoGenerationError>(&failure);
            return error && error->kind == kind;
        };
    };
    using Kind = VideoGenerationError::Kind;
    // Every job but the last also carries the fault of a later check, so the failure that comes
    // back proves the order: mode, age guard, source, weights.
    std::vector<Case> cases;
    // A mode the model lacks is refused before the prompt is screened.
    auto unsupported = rig.request("mlx-community/Lance-3B-Video-bf16", i2v);
    unsupported.prompt = "a 16 yo";
    cases.push_back({"unsupported mode", unsupported, kindIs(Kind::unsupportedMode)});
    auto underage = rig.request();
    underage.prompt = "a 16 yo";
    underage.modelURL = QUrl::fromLocalFile(rig.root.filePath("nowhere"));
    cases.push_back({"underage", underage, [](const VideoEngineFailure &failure) {
                         return std::holds_alternative<PromptAgeGuardError>(failure);
                     }});
    auto noSource = rig.request("fennick/ltx-2.3-mlx-q4", i2v);
    noSource.sourceURL.reset();
    noSource.modelURL = QUrl::fromLocalFile(rig.root.filePath("nowhere"));
    cases.push_back({"no source", noSource, kindIs(Kind::inputRequired)});
    auto noWeights = rig.request();
    noWeights.modelURL = QUrl::fromLocalFile(rig.root.filePath("nowhere"));
    cases.push_back({"no weights", noWeights, kindIs(Kind::weightsMissing)});
    for (const Case &c : cases) {
        const auto result = rig.engine->generate(c.request, {});
        ASSERT_FALSE(result) << c.what;
        EXPECT_TRUE(c.expected(result.error())) << c.what << ": " << message(result.error()).toStdString();
        // A refused job leaves nothing on the disk, not even the output folder.
        EXPECT_FALSE(QFileInfo::exists(rig.options.videoOutputFolder)) << c.what;
    }

    // A missing engine is found after the output folder was made.
    ASSERT_TRUE(QFile::remove(rig.runtime + "/bin/mlxgen"));
    const auto result = rig.engine->generate(rig.request("Corvanta/wan2.2-ti2v-5b-diffusers-8bit"), {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(kindIs(Kind::installationMissing)(result.error()));
    EXPECT_EQ(message(result.error()), "The required video engine is not installed.");
    EXPECT_TRUE(QFileInfo(rig.options.videoOutputFolder).isDir());
    EXPECT_TRUE(rig.videos().isEmpty());
    // Covers the four refused jobs and the one without its engine: none of them started a program.
    EXPECT_EQ(rig.runs(), 0);
}

TEST(LocalVideoGenerationEngine, RetriesOnceAfterRunningOutOfMemory)
{
    Rig rig;
    // One scenario serves both runs: the first ends out of memory, the second goes on and writes
    // the video.
    rig.scenario("oom-first-run\nwrite-output\n");
    auto request = rig.request();
    // A seed of −1 leaves the choice to the engine, which must report the number it took, from 0
    // to the largest signed 32-bit value.
    request.seed = -1;
    Reports reports;
    const auto result = rig.engine->generate(request, reports.handler());
    ASSERT_TRUE(result) << message(result.error()).toStdString();
    EXPECT_GE(result->resolvedSeed, 0);
    EXPECT_LE(result->resolvedSeed, 2147483647);

    ASSERT_EQ(rig.runs(), 2);
    // The retry repeats the exact arguments, so the seed in the result is the one that made the
    // video and both attempts aim at the same file.
    EXPECT_EQ(rig.run(1)["argv"], rig.run(2)["argv"]);
    const Json argv = rig.run(1)["argv"];
    const auto seedAt = std::find(argv.begin(), argv.end(), "--seed");
    ASSERT_NE(seedAt, argv.end());
    EXPECT_EQ(*(seedAt + 1), std::to_string(result->resolvedSeed));

    const auto list = reports.all();
    // The scenario prints no progress, which leaves loading, the retry and the end. The retry
    // falls back to 0.02, below the 0.04 of loading, so progress rises steadily only within one
    // attempt.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].stage, "Memory released · retrying once");
    EXPECT_EQ(list[1].fraction, 0.02);
    EXPECT_EQ(list[2].stage, "Ready");
}

TEST(LocalVideoGenerationEngine, RetriesOnceAfterTheSystemKilledTheEngine)
{
    Rig rig;
    // Two scenarios are needed here, as the program dies from signal 9 in its first run only.
    rig.scenario("print loading weights\nsignal 9\n", 1);
    rig.scenario("write-output\n", 2);
    Reports reports;
    const auto result = rig.engine->generate(rig.request(), reports.handler());
    ASSERT_TRUE(result) << message(result.error()).toStdString();
    EXPECT_EQ(rig.runs(), 2);
    const auto list = reports.all();
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const Report &report) {
        return report.stage == "Memory released · retrying once";
    }));
}

TEST(LocalVideoGenerationEngine, FailsWithTheTailOfTheOutput)
{
    struct Case {
        const char *what;
        QString scenario;
        // How many times the program must have been started: 2 where the failure counts as a lack
        // of memory and is retried, otherwise 1.
        int runs;
        std::function<void(const QString &detail)> check;
    };
    // Where a plain exit status would not explain the failure, the detail opens with a sentence of
    // the engine's, followed by the printed output. In the other cases it is the output alone,
    // which may be empty.
    const std::vector<Case> cases = {
        {"a second out-of-memory", "write-output\nprint RuntimeError: MPS BACKEND out of memory\nexit 1\n", 2,
         [](const QString &detail) { EXPECT_EQ(detail, "RuntimeError: MPS BACKEND out of memory\n"); }},
        // A status of 0 without a readable video is no success.
        {"status 0 without the video", "print no file written\n", 1,
         [](const QString &detail) {
             EXPECT_EQ(detail, "The engine finished but wrote no video.\nno file written\n");
         }},
        {"status 0 with an empty video", "write-empty-output\n", 1,
         [](const QString &detail) { EXPECT_EQ(detail, "The engine finished but wrote no video."); }},
        {"status 0 with a file that is no video", "write-output not an mp4\nprint done\n", 1,
         [](const QString &detail) { EXPECT_EQ(detail, "The engine finished but wrote no video.\ndone\n"); }},
        // Killed from outside with SIGKILL, the way the system ends a process when memory runs
        // out: retried once, then said so; any other signal is named.
        {"killed twice", "print loading weights\nsignal 9\n", 2,
         [](const QString &detail) {
             EXPECT_EQ(detail, "The engine was ended by signal 9 (SIGKILL), as the system does when it runs "
                               "out of memory.\nloading weights\n");
         }},
        {"a crash", "print decoding\nsignal 11\n", 1,
         [](const QString &detail) {
             // Unlike signal 9, this one is not retried.
             EXPECT_EQ(detail, "The engine was ended by signal 11 (SIGSEGV).\ndecoding\n");
         }},
        {"status 1 with a leftover video", "write-output\nprint Traceback\nexit 1\n", 1,
         [](const QString &detail) { EXPECT_EQ(detail, "Traceback\n"); }},
        {"nothing printed", "exit 2\n", 1, [](const QString &detail) { EXPECT_EQ(detail, ""); }},
        // Output written just before the exit is still read (the pipe is drained).
        {"a long output", "repeat 20000 x\nprint LAST LINE\nexit 3\n", 1,
         [](const QString &detail) {
             // The detail keeps the last 1200 characters: the 10 of the last line with its line
             // break, and 1190 of the 20000 x before it.
             EXPECT_EQ(detail.size(), 1200);
             EXPECT_TRUE(detail.endsWith("xxxxLAST LINE\n")) << detail.right(20).toStdString();
         }},
        // A character split between two writes arrives whole; invalid bytes become U+FFFD.
        {"split UTF-8", "printraw 436166c3\nsleep 0.2\nprintraw a90aff0a\nexit 1\n", 1,
         [](const QString &detail) { EXPECT_EQ(detail, QString::fromUtf8("Café\n\uFFFD\n")); }},
    };
    for (const Case &c : cases) {
        // Run and video counts have to start from zero for every case.
        Rig rig;
        rig.scenario(c.scenario);
        const auto result = rig.engine->generate(rig.request(), {});
        ASSERT_FALSE(result) << c.what;
        const auto *error = std::get_if<VideoGenerationError>(&result.error());
        ASSERT_TRUE(error) << c.what << ": " << message(result.error()).toStdString();
        EXPECT_EQ(error->kind, VideoGenerationError::Kind::generationFailed);
        EXPECT_EQ(message(result.error()), "Video generation failed. " + error->detail);
        c.check(error->detail);
        EXPECT_EQ(rig.runs(), c.runs) << c.what;
        // Some scenarios did write a file before they failed, so this shows that a failed render
        // removes its output.
        EXPECT_TRUE(rig.videos().isEmpty()) << c.what;
    }
}

TEST(LocalVideoGenerationEngine, TwoRendersInOneSecondGetTwoFiles)
{
    Rig rig;
    rig.scenario("write-output\n");
    const auto first = rig.engine->generate(rig.request(), {});
    const auto second = rig.engine->generate(rig.request(), {});
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(QFileInfo(first->url.toLocalFile()).fileName(), "LTX_2026-03-01_14-05-09.mp4");
    // The clock has not moved and the first name is taken, so the second file gets a number and
    // the first is kept.
    EXPECT_EQ(QFileInfo(second->url.toLocalFile()).fileName(), "LTX_2026-03-01_14-05-09-2.mp4");
    EXPECT_EQ(rig.videos().size(), 2);
}

TEST(LocalVideoGenerationEngine, CancelBeforeTheProgramStartsRunsNothing)
{
    Rig rig;
    rig.scenario("write-output\n");
    // The first report comes from the job just before it would start the program.
    const auto result =
        rig.engine->generate(rig.request(), [&](const QString &, double) { rig.engine->cancel(); });
    ASSERT_FALSE(result);
    EXPECT_TRUE(isCancellation(result.error()));
    // The cancel came from inside the progress handler, so the engine must not hold a lock during
    // a report that cancel would wait for.
    EXPECT_EQ(rig.runs(), 0);
    EXPECT_TRUE(rig.videos().isEmpty());

    // The cancel belonged to that job alone.
    EXPECT_TRUE(rig.engine->generate(rig.request(), {}));
}

TEST(LocalVideoGenerationEngine, CancelWhileRunningStopsTheProgramAndRemovesItsVideo)
{
    Rig rig;
    // The video is written first and the long sleep follows, so once the file is there the program
    // is known to be still running.
    rig.scenario("write-output\nprint step 1/8\nsleep 20\n");
    std::stop_source stop;
    // The job uses the rig by reference. Its future is declared after the rig and waits for the
    // job when it is destroyed, so the rig outlives the job even if an assertion ends the test
    // early.
    auto job = std::async(std::launch::async,
                          [&] { return rig.engine->generate(rig.request(), {}, stop.get_token()); });
    ASSERT_TRUE(rig.waitForVideo());
    // The stop is requested before the cancel, so the render finds its task cancelled by the time
    // its program ends and reports a cancellation. The next test shows what a cancel without it
    // gives.
    stop.request_stop();
    rig.engine->cancel();
    ASSERT_EQ(job.wait_for(vm::test::kHang), std::future_status::ready);
    const auto result = job.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(isCancellation(result.error())) << message(result.error()).toStdString();
    // The video was there before the cancel, so the engine has removed it.
    EXPECT_TRUE(rig.videos().isEmpty());
    EXPECT_TRUE(processIsGone(rig.run(1)));
}

TEST(LocalVideoGenerationEngine, EngineCancelAloneFailsTheAttemptEvenForAProgramIgnoringIt)
{
    Rig rig;
    rig.scenario("ignore-term\nwrite-output\nprint stopping is for others\nsleep 20\n");
    auto job = std::async(std::launch::async, [&] { return rig.engine->generate(rig.request(), {}); });
    ASSERT_TRUE(rig.waitForVideo());
    // No stop was requested, so this ends as a failed generation and not as a cancellation.
    rig.engine->cancel();
    // SIGTERM is ignored; the grace period ends it with SIGKILL.
    ASSERT_EQ(job.wait_for(vm::test::kHang), std::future_status::ready);
    const auto result = job.get();
    // SIGKILL ended the program, but the engine sent it, so the detail says nothing about memory
    // and holds just the printed line.
    EXPECT_EQ(detailOf(result), "stopping is for others\n");
    EXPECT_TRUE(rig.videos().isEmpty());
    EXPECT_TRUE(processIsGone(rig.run(1)));
}

TEST(LocalVideoGenerationEngine, ANewRenderRightAfterACancelWaitsForTheOldOne)
{
    Rig rig;
    rig.scenario("ignore-term\nwrite-output\nsleep 20\n", 1);
    rig.scenario("write-output\n", 2);
    std::stop_source stop;
    auto old = std::async(std::launch::async,
                          [&] { return rig.engine->generate(rig.request(), {}, stop.get_token()); });
    ASSERT_TRUE(rig.waitForRun(1));
    stop.request_stop();
    rig.engine->cancel();
    // Starts while the old program is still alive (it ignores SIGTERM for 300 ms).
    const auto next = rig.engine->generate(rig.request(), {});
    ASSERT_TRUE(next) << message(next.error()).toStdString();
    // The new render came back only after the old process had gone, so the two programs did not
    // run side by side.
    EXPECT_TRUE(processIsGone(rig.run(1)));
    const auto cancelled = old.get();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(isCancellation(cancelled.error()));
    EXPECT_EQ(rig.runs(), 2);
    // Compared with the name in the result, because whether the new file gets a number depends on
    // whether the old one still held the name.
    EXPECT_EQ(rig.videos(), QStringList{QFileInfo(next->url.toLocalFile()).fileName()});
    // The old job's cleanup must not have touched the new file.
    EXPECT_TRUE(containsVideoFrame(next->url.toLocalFile()));
}

TEST(LocalVideoGenerationEngine, DestroyingTheEngineStopsItsJobAndRemovesThePartialVideo)
{
    Rig rig;
    rig.scenario("write-output\nsleep 20\n");
    auto job = std::async(std::launch::async, [&] { return rig.engine->generate(rig.request(), {}); });
    ASSERT_TRUE(rig.waitForVideo());
    // The destructor runs while generate is still active on the other thread, so it has to end
    // that job before the engine's members go away.
    rig.engine.reset();
    ASSERT_EQ(job.wait_for(vm::test::kHang), std::future_status::ready);
    // Any failure will do here; the kind is left open.
    EXPECT_FALSE(job.get());
    EXPECT_TRUE(rig.videos().isEmpty());
    EXPECT_TRUE(processIsGone(rig.run(1)));
}

TEST(LocalVideoGenerationEngine, AWaitingRenderWhoseTaskIsCancelledGivesUp)
{
    Rig rig;
    rig.scenario("sleep 20\n");
    auto running = std::async(std::launch::async, [&] { return rig.engine->generate(rig.request(), {}); });
    // The first render must have its program running before the second starts, or the second could
    // get the engine first.
    ASSERT_TRUE(rig.waitForRun(1));
    std::stop_source stop;
    auto waiting = std::async(std::launch::async,
                              [&] { return rig.engine->generate(rig.request(), {}, stop.get_token()); });
    // Still not finished after 50 ms, so the second render is waiting its turn behind the first.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // The token belongs to the second render alone.
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(vm::test::kHang), std::future_status::ready);
    const auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(isCancellation(result.error()));
    // A wait of zero only asks for the state: the first render must still be going, untouched by
    // the other's stop.
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(rig.runs(), 1);
    // Ends the program now, as the test would otherwise wait out its 20 s sleep.
    rig.engine->cancel();
    EXPECT_FALSE(running.get());
}

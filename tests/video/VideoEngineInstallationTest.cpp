/*
 * Drives the installation of video engines through the library and compares the commands it starts
 * with the expected list. Each test builds its own rig, may set environment switches that make the
 * uv commands fail, wait or leave something out, opens the library, starts an installation and
 * waits for its task to end. The command log, the files on disk and the library's operation state
 * are then checked together. A full run has a fixed order: environment and packages for the hub
 * client, the same for the engine, then an import check where the engine has one. The call counts
 * in the tests follow from that order.
 */
#include "VideoLibraryRig.h"

#include "tests/support/Waiting.h"
#include "video/VideoRunnerScripts.h"

#include <QSignalSpy>

using namespace vm;
using namespace vm::test;

namespace {

// One model for each engine: Diffusers, Lance, MLX-Gen and LTX. The tests pass a model, and its
// runtime decides what gets installed.
const QString cogID = QStringLiteral("zai-org/CogVideoX-2b");
const QString lanceID = QStringLiteral("mlx-community/Lance-3B-Video-bf16");
const QString wanID = QStringLiteral("Corvanta/wan2.2-ti2v-5b-diffusers-8bit");
const QString ltxID = QStringLiteral("fennick/ltx-2.3-mlx-q4");

// One logged command. The defaulted comparison covers program and arguments, so whole runs can be
// compared as lists, order included.
struct Call {
    QString program;
    QStringList argv;
    bool operator==(const Call &) const = default;
};

// Reads the rig's log afresh on each call, so it can be used to poll while a task is running. The
// list holds the engine's python check as well as the uv commands.
std::vector<Call> calls(const LibraryRig &rig)
{
    std::vector<Call> list;
    for (const Json &line : rig.uvCalls())
        list.push_back(
            {QString::fromStdString(line["program"].get<std::string>()), stringList(line["argv"])});
    return list;
}

// The pair of commands that sets up one folder. The order matters: the install names the folder's
// bin/python, which exists only after the venv command has made it.
std::vector<Call> setUpCalls(const QString &folder, const QStringList &requirements)
{
    return {{"uv", {"venv", "--python", "3.12", folder}},
            {"uv", QStringList{"pip", "install", "--python", folder + "/bin/python"} + requirements}};
}

// Lets an expected run be written as its stages joined in order. The left list is taken by value,
// so appending to it leaves the caller's list alone.
std::vector<Call> operator+(std::vector<Call> a, const std::vector<Call> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(VideoEngineInstallation, SetsUpTheHubClientThenTheEngineInOrder)
{
    LibraryRig rig;
    VideoModelLibrary &library = rig.open();
    const VideoModel &cog = catalogueModel(cogID);
    std::vector<LibraryOperationState> operations;
    // Connected before the installation starts, because the first working state is set during the
    // call itself and would otherwise be missed.
    QObject::connect(&library, &VideoModelLibrary::operationChanged,
                     [&] { operations.push_back(library.operation()); });

    library.installEngine(cog);
    // Checked before any waiting: the state and the runtime being installed must be visible as
    // soon as the call returns, while the commands still lie ahead.
    EXPECT_EQ(library.operation(), LibraryOperationState::working("Installing Diffusers \u00B7 CPU"));
    EXPECT_EQ(library.installingRuntime(), VideoRuntime::diffusersMPS);
    ASSERT_TRUE(rig.waitForTask());

    const QString hub = rig.locations.hubClientFolder();
    const QString runtime = rig.locations.runtimeDirectory(VideoRuntime::diffusersMPS);
    // Five commands in all: two for the hub client, two for the engine and one import check run
    // with python. The hub client comes first, so a later engine failure still leaves it usable.
    const std::vector<Call> expected =
        setUpCalls(hub, {"huggingface_hub[hf_xet]>=0.34,<1"}) +
        setUpCalls(runtime,
                   {"diffusers>=0.39,<0.40", "transformers>=4.55,<5", "accelerate>=1.10,<2",
                    "sentencepiece>=0.2,<1", "imageio>=2.37,<3", "imageio-ffmpeg>=0.6,<1", "torch>=2.7,<3"}) +
        std::vector<Call>{{"python", {"-c", "import diffusers, transformers, torch"}}};
    EXPECT_EQ(calls(rig), expected);
    EXPECT_EQ(readFile(runtime + "/video_runner.py"), videoRunnerScript().toUtf8());
    // The Lance script is written too although only Diffusers is being installed, so finding a
    // runner script in a folder does not mean that engine is installed.
    EXPECT_EQ(readFile(rig.locations.runtimeDirectory(VideoRuntime::lanceMLX) + "/lance_runner.py"),
              lanceRunnerScript().toUtf8());

    EXPECT_EQ(library.operation(), LibraryOperationState::idle());
    // Working, the commands' latest lines without a figure, then idle.
    ASSERT_GE(operations.size(), 3u);
    EXPECT_EQ(operations.front(), LibraryOperationState::working("Installing Diffusers \u00B7 CPU"));
    EXPECT_EQ(operations.back(), LibraryOperationState::idle());
    // Skips the first and last entries, which were checked above. The states in between must still
    // be working and must carry a line of output.
    for (std::size_t i = 1; i + 1 < operations.size(); ++i) {
        EXPECT_TRUE(operations[i].isWorking());
        EXPECT_EQ(operations[i].progress, std::nullopt);
        EXPECT_FALSE(operations[i].latestLine.isEmpty());
    }
    EXPECT_EQ(library.installingRuntime(), std::nullopt);
    EXPECT_TRUE(library.hfInstalled());
    EXPECT_TRUE(library.installedRuntimes().contains(VideoRuntime::diffusersMPS));

    // Installed with its hub client: a second installation runs nothing.
    library.installEngine(cog);
    // Checked without waiting, since a repeated installation must not even start a task. The count
    // of five below is still that of the first run.
    EXPECT_FALSE(library.taskRunning());
    EXPECT_EQ(library.operation(), LibraryOperationState::idle());
    EXPECT_EQ(calls(rig).size(), 5u);
}

TEST(VideoEngineInstallation, LanceWritesBothScriptsAndChecksItsModule)
{
    LibraryRig rig;
    VideoModelLibrary &library = rig.open();
    library.installEngine(catalogueModel(lanceID));
    ASSERT_TRUE(rig.waitForTask());

    const QString runtime = rig.locations.runtimeDirectory(VideoRuntime::lanceMLX);
    const auto all = calls(rig);
    ASSERT_EQ(all.size(), 5u);
    // The first four arguments are pip, install, --python and the interpreter path, so the
    // requirements begin at index 4. Call 3 is the engine's install, after the hub client's pair
    // and the engine's venv.
    EXPECT_EQ(all[3].argv.mid(4), runtimeRequirements(VideoRuntime::lanceMLX));
    // The package comes from a git repository at a fixed commit, so a later change there does not
    // alter what gets installed.
    EXPECT_TRUE(all[3].argv[4].startsWith("git+") &&
                all[3].argv[4].endsWith("lance-mlx.git@f8ecc5a86d28b94bd8dc688c200c3e22ffafff4a"));
    EXPECT_EQ(all[4], (Call{"python", {"-c", "import lance_mlx"}}));
    EXPECT_EQ(library.operation(), LibraryOperationState::idle());
    EXPECT_TRUE(library.installedRuntimes().contains(VideoRuntime::lanceMLX));
    // The Diffusers folder was made for its script, but that engine has no interpreter yet.
    EXPECT_TRUE(
        QFileInfo::exists(rig.locations.runtimeDirectory(VideoRuntime::diffusersMPS) + "/video_runner.py"));
    EXPECT_FALSE(library.installedRuntimes().contains(VideoRuntime::diffusersMPS));
    EXPECT_TRUE(QFileInfo::exists(runtime + "/lance_runner.py"));
}

TEST(VideoEngineInstallation, AnEngineThatIsStillMissingAfterItsStepsFails)
{
    LibraryRig rig;
    rig.environment.insert("FAKE_UV_NO_MLXGEN", "1");
    VideoModelLibrary &library = rig.open();
    library.installEngine(catalogueModel(wanID));
    ASSERT_TRUE(rig.waitForTask());

    // Two calls for the hub client and two for the engine. With no import check to catch the
    // problem, the failure has to come from looking for the engine once the steps are done.
    EXPECT_EQ(calls(rig).size(), 4u) << "MLX-Gen has no check command";
    EXPECT_EQ(library.operation(),
              LibraryOperationState::failed("The MLX-Gen engine did not install correctly."));
    EXPECT_TRUE(library.hfInstalled());
}

TEST(VideoEngineInstallation, AFailedPipInstallShowsItsRedactedTailAndKeepsTheFolder)
{
    LibraryRig rig;
    rig.environment.insert("FAKE_UV_FAIL_REQUIREMENT", "diffusers");
    VideoModelLibrary &library = rig.open();
    library.installEngine(catalogueModel(cogID));
    ASSERT_TRUE(rig.waitForTask());

    ASSERT_EQ(library.operation().kind, LibraryOperationState::Kind::failed);
    const QString message = library.operation().message;
    // The message is the end of a longer output, cut to at most 1200 characters. The lower bound
    // shows that a long stretch of it is kept, not just the last line.
    EXPECT_GT(message.size(), 1150);
    EXPECT_LE(message.size(), 1200);
    EXPECT_TRUE(message.contains("error: Failed to fetch diffusers>=0.39,<0.40"));
    // The end of the output must survive the cut, with the values after "Bearer" and "token"
    // replaced by bullets before the message reaches the user.
    EXPECT_TRUE(message.endsWith(
        "with Authorization: Bearer \u2022\u2022\u2022\u2022 and token \u2022\u2022\u2022\u2022\n"))
        << message.right(80).toStdString();
    // The hub client's pair, the engine's venv and the failed install make four.
    EXPECT_EQ(calls(rig).size(), 4u) << "no check after a failed step";
    EXPECT_TRUE(library.hfInstalled()) << "the hub client was set up first";
    EXPECT_FALSE(library.installedRuntimes().contains(VideoRuntime::diffusersMPS));
    // The folder from the venv step is left in place, yet the engine does not count as installed,
    // as the check above shows.
    EXPECT_TRUE(QFileInfo(rig.locations.runtimeDirectory(VideoRuntime::diffusersMPS) + "/bin").isDir());
    EXPECT_EQ(library.installingRuntime(), std::nullopt);

    // A failure does not block the next try, which runs every step again.
    rig.environment.remove("FAKE_UV_FAIL_REQUIREMENT");
    VideoModelLibrary &again = rig.open();
    again.installEngine(catalogueModel(cogID));
    ASSERT_TRUE(rig.waitForTask());
    EXPECT_EQ(again.operation(), LibraryOperationState::idle());
    // Four calls from the failed try plus five from the new one. The hub client's pair is run
    // again as well, although it was already installed.
    EXPECT_EQ(calls(rig).size(), 9u);
}

TEST(VideoEngineInstallation, RefusesEarlyWithoutUvOrTheUsersLtxInstallation)
{
    {
        LibraryRig rig;
        // Points the search path at a folder inside the rig, so that a uv installed on the machine
        // running the tests is not picked up.
        rig.environment.insert("PATH", rig.root.filePath("empty"));
        VideoModelLibrary &library = rig.open();
        library.installEngine(catalogueModel(cogID));
        ASSERT_TRUE(rig.waitForTask());
        EXPECT_EQ(library.operation(),
                  LibraryOperationState::failed(
                      "Install uv (for example with pipx install uv) before setting up video engines."));
        EXPECT_FALSE(QFileInfo::exists(rig.locations.enginesFolder())) << "nothing is created without uv";
    }
    {
        LibraryRig rig;
        VideoModelLibrary &library = rig.open();
        library.installEngine(catalogueModel(ltxID));
        ASSERT_TRUE(rig.waitForTask());
        EXPECT_EQ(library.operation(),
                  LibraryOperationState::failed("The managed LTX installation is missing. "
                                                "Reinstall LTX-2 MLX before continuing."));
        // The hub client is set up before the LTX installation is looked for, so its two commands
        // run even though the request fails. No command tries to create the LTX engine.
        EXPECT_EQ(calls(rig), setUpCalls(rig.locations.hubClientFolder(), hubClientRequirements()));
        EXPECT_TRUE(library.hfInstalled());
    }
}

// Being installed is not enough to skip the work: the early return needs both the engine and the
// hub client. Here the engine is present from the start and the client is not.
TEST(VideoEngineInstallation, AnInstalledEngineWithoutTheHubClientIsInstalledAgain)
{
    LibraryRig rig;
    rig.installLtx();
    VideoModelLibrary &library = rig.open();
    ASSERT_TRUE(library.installedRuntimes().contains(VideoRuntime::ltxMLX));
    library.installEngine(catalogueModel(ltxID));
    ASSERT_TRUE(rig.waitForTask());
    // Only the client's pair runs; the LTX engine that is already there gets no commands of its
    // own.
    EXPECT_EQ(calls(rig), setUpCalls(rig.locations.hubClientFolder(), hubClientRequirements()));
    EXPECT_EQ(library.operation(), LibraryOperationState::idle());
}

TEST(VideoEngineInstallation, AnInstallWithoutAFigureShowsItsLatestOutputLine)
{
    LibraryRig rig;
    rig.environment.insert("FAKE_UV_SLEEP_REQUIREMENT", "diffusers");
    VideoModelLibrary &library = rig.open();
    library.installEngine(catalogueModel(cogID));
    // The pip install writes its line, then waits.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return library.operation().latestLine == QStringLiteral("Resolved 7 packages in 12ms"); },
        kHangMilliseconds))
        << library.operation().latestLine.toStdString();
    EXPECT_TRUE(library.operation().isWorking());
    EXPECT_EQ(library.operation().progress, std::nullopt) << "uv gives no figure: the bar is indeterminate";
    // Ends the waiting command so that the test does not sit out its sleep. The task is then
    // awaited, because a cancel does not end it at once.
    library.cancel();
    ASSERT_TRUE(rig.waitForTask());
}

TEST(VideoEngineInstallation, ACancelIsIdleAtOnceAndBlocksNewWorkUntilTheCommandHasEnded)
{
    LibraryRig rig;
    rig.environment.insert("FAKE_UV_SLEEP_REQUIREMENT", "diffusers");
    VideoModelLibrary &library = rig.open();
    library.installEngine(catalogueModel(cogID));
    // Wait until the Diffusers pip install is running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls(rig).size() == 4; }, kHangMilliseconds));

    // The user sees idle immediately, while the command behind it still has to end. The checks up
    // to the wait all fall within that gap.
    library.cancel();
    EXPECT_EQ(library.operation(), LibraryOperationState::idle());
    EXPECT_EQ(library.installingRuntime(), std::nullopt);
    library.installEngine(catalogueModel(wanID));
    EXPECT_EQ(library.operation(), LibraryOperationState::idle()) << "refused while the cancelled task ends";
    // Downloads are held back by the same rule as installations, so neither kind of work can start
    // beside the ending command.
    library.download(catalogueModel(wanID));
    EXPECT_EQ(library.operation(), LibraryOperationState::idle());

    ASSERT_TRUE(rig.waitForTask()) << "the terminated command ends well before its 30 s";
    // The terminated command reports its end as a failure, so the state moves from idle to failed
    // once the task is over.
    EXPECT_EQ(library.operation().kind, LibraryOperationState::Kind::failed);
    EXPECT_TRUE(library.operation().message.contains("Resolved 7 packages"))
        << "the terminated command's tail";
    EXPECT_EQ(calls(rig).size(), 4u) << "nothing ran after the cancel";

    rig.environment.remove("FAKE_UV_SLEEP_REQUIREMENT");
    // The failed state left by the cancelled run does not block a new request; what counts is that
    // the old task has ended.
    library.installEngine(catalogueModel(wanID));
    EXPECT_TRUE(library.operation().isWorking()) << "accepted once the cancelled task has ended";
    ASSERT_TRUE(rig.waitForTask());
}

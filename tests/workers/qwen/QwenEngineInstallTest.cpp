/*
 * Checks how the library finds the sd-cli worker, probes it for what it supports, and installs the
 * shipped one over the installed one. The tests write plain help text as the worker's file, so
 * what a probe concludes follows from that text. Probe and install results arrive while the event
 * loop runs: a test makes the library, waits until the status leaves missing or installing, and
 * then reads the outcome. Files and the bundled engine are set up before the library is made,
 * because a new library starts probing without being asked.
 */
#include "QwenLibraryTestSupport.h"

#include "tests/support/Settle.h"
#include "tests/support/TestFiles.h"
#include "tests/support/Waiting.h"

#include <QCoreApplication>

using namespace vm;
using namespace vm::test;

namespace {

using EngineKind = QwenEngineStatus::Kind;

// Compared as a whole with the failed status. A probe of the installed worker gives this sentence,
// while a refused install gives a different one with its own prefix.
const QString notVerified = QStringLiteral("This engine has not been verified for Qwen 2.1. Install the "
                                           "engine again from an sd-cli that supports Qwen Image 2.1.");

// Lists what an install left half done beside the worker. The names begin with a dot, so nothing
// would match without QDir::Hidden, and a folder that does not exist gives an empty list.
QStringList stagingFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".sd-cli-*")},
                                  QDir::AllEntries | QDir::Hidden | QDir::System);
}

} // namespace

// The closed gate holds the probe while it runs, so the status before its end can be observed
// without a race.
TEST_F(LibraryFixture, EngineIsMissingUntilTheProbeEndsThenReadyWithItsCommit)
{
    writeWorker(installedWorker(), helpWithCommit("1a2b3c4"));
    gate->close();
    const auto library = makeLibrary();
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::missing());
    // The counter shows that the probe has started. Without this wait the next check could pass
    // merely because nothing had run yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->probes.load() >= 1; }, kHangMilliseconds));
    // Delivers anything already queued, so a status published too early would show in the next
    // check.
    flushPostedEvents();
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::missing()) << "the probe has not ended";
    gate->release();
    ASSERT_TRUE(waitForStatusOtherThan(*library, EngineKind::missing));
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::ready(QStringLiteral("1a2b3c4")));
    EXPECT_TRUE(library->engineSupportsTurbo());
}

// The markers alone decide whether the engine is ready. When the help names no commit, the word
// "bundled" stands where the commit would be.
TEST_F(LibraryFixture, EngineWithoutACommitIsReadyAsBundled)
{
    writeWorker(installedWorker(), capableHelp);
    const auto library = makeLibrary();
    ASSERT_TRUE(waitForStatusOtherThan(*library, EngineKind::missing));
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::ready(QStringLiteral("bundled")));
}

// Having a commit is not enough to be ready. This text carries --sigmas and the split-mlp marker,
// but not the --lora-apply-mode that the refused worker further down does carry.
TEST_F(LibraryFixture, EngineLackingAMarkerIsNotVerified)
{
    writeWorker(installedWorker(),
                "usage: sd-cli --sigmas\nqwen21-split-mlp-lora-v1\nsd-cli commit 1a2b3c4\n");
    const auto library = makeLibrary();
    ASSERT_TRUE(waitForStatusOtherThan(*library, EngineKind::missing));
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::failed(notVerified));
    EXPECT_FALSE(library->engineSupportsTurbo());
}

// The update flag compares the commits read from the two workers. It needs a known shipped commit,
// but an installed worker without one counts as different from it.
TEST_F(LibraryFixture, UpdateIsAvailableWhenTheShippedCommitDiffers)
{
    struct Case {
        QByteArray installed;
        QByteArray shipped;
        bool update;
    };
    // For example, installed 1a2b3c4 against shipped 9f9f9f9 offers an update, as does an
    // installed worker with no commit, while equal commits offer none.
    const Case cases[] = {
        {helpWithCommit("1a2b3c4"), helpWithCommit("9f9f9f9"), true},
        {capableHelp, helpWithCommit("9f9f9f9"), true},
        {helpWithCommit("9f9f9f9"), helpWithCommit("9f9f9f9"), false},
        {helpWithCommit("1a2b3c4"), capableHelp, false}, // the shipped commit stays unknown
    };
    bundledEngine = shippedWorker();
    // Each row rewrites both workers and makes a new library, so no commit from an earlier row
    // remains in memory.
    for (const Case &c : cases) {
        writeWorker(installedWorker(), c.installed);
        writeWorker(shippedWorker(), c.shipped);
        const auto library = makeLibrary();
        // The flag is read right after this wait, so the shipped commit has to be known by the
        // time the installed worker's status is published.
        ASSERT_TRUE(waitForStatusOtherThan(*library, EngineKind::missing));
        EXPECT_EQ(library->engineUpdateAvailable(), c.update)
            << c.installed.toStdString() << c.shipped.toStdString();
    }
}

// A worker that cannot be executed is not probed, and the outcome depends on the status before the
// check: ready falls back to missing, but failed stays as it was.
TEST_F(LibraryFixture, EngineCheckWithoutAnExecutableWorker)
{
    writeWorker(installedWorker(), helpWithCommit("1a2b3c4"));
    const auto library = makeLibrary();
    ASSERT_TRUE(waitForStatusOtherThan(*library, EngineKind::missing));
    ASSERT_TRUE(library->engineSupportsTurbo());

    // Mode 0644 takes away the execute bits and leaves the content alone, so only the permission
    // can explain the change of status.
    ASSERT_EQ(::chmod(QFile::encodeName(installedWorker()).constData(), 0644), 0);
    library->refreshEngine();
    // Read without waiting: with no worker to run, the refresh settles the status before it
    // returns.
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::missing());
    EXPECT_FALSE(library->engineSupportsTurbo());

    // A failed status keeps its message.
    writeWorker(installedWorker(), "no markers");
    library->refreshEngine();
    ASSERT_TRUE(waitForStatusOtherThan(*library, EngineKind::missing));
    ASSERT_EQ(library->engineStatus(), QwenEngineStatus::failed(notVerified));
    ASSERT_EQ(::chmod(QFile::encodeName(installedWorker()).constData(), 0644), 0);
    library->refreshEngine();
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::failed(notVerified));
}

// Follows a whole install: the status turns to installing within the call, and the result lands
// later through the event loop.
TEST_F(LibraryFixture, InstallPutsTheProbedWorkerInPlace)
{
    bundledEngine = shippedWorker();
    writeWorker(shippedWorker(), helpWithCommit("9f9f9f9"));
    const auto library = makeLibrary();
    library->installEngine();
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::installing(0));
    // An engine check while installing changes nothing.
    library->refreshEngine();
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::installing(0));
    ASSERT_TRUE(waitForStatusOtherThan(*library, EngineKind::installing));
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::ready(QStringLiteral("9f9f9f9")));
    EXPECT_TRUE(library->engineSupportsTurbo());
    EXPECT_EQ(test::readFile(installedWorker()), helpWithCommit("9f9f9f9"));
    // Qt keeps one hex digit each for owner, user, group and other, with read 4, write 2 and
    // execute 1. The mask 0x7777 covers all four, and the expected value is 0x7755, which is mode
    // 0755 for a file owned by the current user.
    EXPECT_EQ(QFileInfo(installedWorker()).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                  QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser |
                  QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                  QFileDevice::ExeOther);
    // The worker is staged under a dotted name in the same folder, and nothing of that may remain
    // after success.
    EXPECT_TRUE(stagingFiles(QFileInfo(installedWorker()).path()).isEmpty());
}

// The shipped text lacks the split-mlp marker, so the install ends as failed. The status reports
// that failure even though the earlier worker is still in place, byte for byte.
TEST_F(LibraryFixture, InstallOfAWorkerLackingAMarkerIsRefusedAndLeavesTheInstalledOne)
{
    bundledEngine = shippedWorker();
    writeWorker(installedWorker(), helpWithCommit("1a2b3c4"));
    writeWorker(shippedWorker(), "usage: sd-cli --sigmas --lora-apply-mode\nsd-cli commit 9f9f9f9\n");
    const auto library = makeLibrary();
    // Lets the first probe finish, so that the status change awaited below can only come from the
    // install.
    ASSERT_TRUE(waitForStatusOtherThan(*library, EngineKind::missing));
    library->installEngine();
    ASSERT_TRUE(waitForStatusOtherThan(*library, EngineKind::installing));
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::failed(QStringLiteral(
                                           "The installed sd.cpp engine cannot run Qwen Image 2.1: This "
                                           "sd-cli lacks Qwen 2.1 support. Build sd-cli from a "
                                           "stable-diffusion.cpp that supports Qwen Image 2.1, then install "
                                           "the engine again.")));
    EXPECT_EQ(test::readFile(installedWorker()), helpWithCommit("1a2b3c4"));
    EXPECT_TRUE(stagingFiles(QFileInfo(installedWorker()).path()).isEmpty());
}

// Calls the install step directly with a probe that always fails, so no event loop is involved and
// the error comes back as the return value. The probe's own sentence must follow the install's
// prefix unchanged.
TEST_F(LibraryFixture, InstallPassesOnTheProbesFailure)
{
    bundledEngine = shippedWorker();
    writeWorker(shippedWorker(), capableHelp);
    // The failure travels in the second string of the probe's result, and the first stays null.
    const auto failing = [](const QString &) {
        return EngineProbe{QString(),
                           QStringLiteral("The Qwen engine cannot run on this computer (exit 1). Put a "
                                          "working sd-cli on PATH or in VELLUMARK_SD_CLI, then reinstall "
                                          "the engine.")};
    };
    const auto result = QwenImageLibrary::installWorker(shippedWorker(), installedWorker(), failing);
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(
        message(result.error()),
        QStringLiteral("The installed sd.cpp engine cannot run Qwen Image 2.1: The Qwen engine cannot run on "
                       "this computer (exit 1). Put a working sd-cli on PATH or in VELLUMARK_SD_CLI, then "
                       "reinstall the engine."));
    // There was no worker before, so a refused install must not create one.
    EXPECT_FALSE(QFile::exists(installedWorker()));
    EXPECT_TRUE(stagingFiles(QFileInfo(installedWorker()).path()).isEmpty());
}

// No bundled engine is set here. The failure is already in the status when the call returns, so
// nothing is awaited.
TEST_F(LibraryFixture, InstallWithoutAWorkerSaysWhereItLookedAndWhatToDo)
{
    const auto library = makeLibrary();
    library->installEngine();
    // The expected sentence is built from this process's own environment and folder, so the
    // comparison holds whatever PATH the machine has.
    EXPECT_EQ(library->engineStatus(),
              QwenEngineStatus::failed(QwenImageLibrary::workerNotFound(
                  QProcessEnvironment::systemEnvironment(), QCoreApplication::applicationDirPath())));
    // Not an install that failed: nothing was installed, nothing names an "app" to download.
    EXPECT_FALSE(library->engineStatus().message.contains(QStringLiteral("app")));
    EXPECT_FALSE(QFile::exists(installedWorker()));
}

// Two sentences are possible: one lists the places searched, the other blames only the chosen
// path, since a choice that cannot run is not passed over for the next place. The shipped location
// is derived from the application folder: /opt/vellumark/bin gives
// /opt/vellumark/libexec/vellumark/sd-cli.
TEST(QwenWorkerLocation, ANotFoundWorkerNamesEachPlaceLookedAt)
{
    const QString application = QStringLiteral("/opt/vellumark/bin");
    QProcessEnvironment unset;
    unset.insert("PATH", "/usr/bin");
    QProcessEnvironment chosen = unset;
    chosen.insert("VELLUMARK_SD_CLI", "/home/me/sd-cli");
    // Set but empty differs from unset in the environment, yet both must give the same sentence.
    QProcessEnvironment empty = unset;
    empty.insert("VELLUMARK_SD_CLI", "");
    const QString nothing = QStringLiteral(
        "No sd-cli worker was found: VELLUMARK_SD_CLI is not set, /opt/vellumark/libexec/vellumark/sd-cli is "
        "missing, and no sd-cli is on PATH. Build or install sd-cli (stable-diffusion.cpp), put it on PATH "
        "or "
        "name it in VELLUMARK_SD_CLI, then try again.");
    const struct {
        const char *name;
        QProcessEnvironment environment;
        QString expected;
    } rows[] = {
        {"nothing chosen", unset, nothing},
        {"an empty choice is none", empty, nothing},
        {"a chosen path that cannot run", chosen,
         QStringLiteral(
             "VELLUMARK_SD_CLI names /home/me/sd-cli, which is not an executable file. Point it at "
             "a built sd-cli, or unset it so that Vellumark looks in "
             "/opt/vellumark/libexec/vellumark/sd-cli and on PATH, then start Vellumark again.")},
    };
    for (const auto &row : rows)
        EXPECT_EQ(QwenImageLibrary::workerNotFound(row.environment, application), row.expected) << row.name;
}

// Two probes overlap here, the library's first one of the old worker and the install's own. Only
// the install's result may reach the status, whichever ends first.
TEST_F(LibraryFixture, AnInstallSupersedesARunningProbe)
{
    bundledEngine = shippedWorker();
    writeWorker(installedWorker(), "no markers");
    writeWorker(shippedWorker(), helpWithCommit("9f9f9f9"));
    gate->close();
    const auto library = makeLibrary();
    // Makes sure the old worker's probe is really under way before the install starts, otherwise
    // nothing would be superseded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->probes.load() >= 1; }, kHangMilliseconds));
    library->installEngine();
    gate->release();
    ASSERT_TRUE(waitForStatusOtherThan(*library, EngineKind::installing));
    // The earlier probe of the old worker ("not verified") must not overwrite the install.
    settleBackgroundWork();
    // Had the late result been applied, the status would now be the failed one with the "not
    // verified" sentence.
    EXPECT_EQ(library->engineStatus(), QwenEngineStatus::ready(QStringLiteral("9f9f9f9")));
}

// Pins the search order: a chosen path that is not empty, then the shipped worker, then the first
// executable sd-cli on PATH, and last the shipped location even with no file there, so a path
// comes back in each row.
TEST(QwenWorkerLocation, TakesTheChosenPathThenTheShippedWorkerThenOneOnThePath)
{
    QTemporaryDir root;
    const QString application = root.filePath("prefix/bin");
    const QString shipped = root.filePath("prefix/libexec/vellumark/sd-cli");
    const QString onPath = root.filePath("tools/sd-cli");
    const QString notExecutable = root.filePath("other/sd-cli");
    QDir().mkpath(application);
    writeFile(onPath, "#!/bin/sh\n");
    QFile::setPermissions(onPath, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    writeFile(notExecutable, "#!/bin/sh\n");

    // A null choice leaves the variable unset, while an empty one sets it to nothing. The rows
    // pass {} for the first and "" for the second.
    const auto environment = [&](const QString &chosen, const QString &path) {
        QProcessEnvironment made;
        if (!chosen.isNull())
            made.insert("VELLUMARK_SD_CLI", chosen);
        made.insert("PATH", path);
        return made;
    };
    // The folder with the worker that cannot run comes first, so a search that stopped at the
    // first matching name would return the wrong file.
    const QString searchPath = root.filePath("other") + ":" + root.filePath("tools");
    struct Row {
        const char *name;
        QProcessEnvironment environment;
        bool shippedPresent;
        QString expected;
    };
    // The chosen path is returned as given, although the test creates no file there. The later
    // rows take away one source at a time.
    const Row rows[] = {
        {"chosen in the environment", environment("/opt/sd/sd-cli", searchPath), true, "/opt/sd/sd-cli"},
        {"an empty choice is none", environment("", searchPath), true, shipped},
        {"shipped beside the application", environment({}, searchPath), true, shipped},
        {"found on the PATH, skipping what cannot run", environment({}, searchPath), false, onPath},
        {"nowhere: the shipped location", environment({}, root.filePath("other")), false, shipped},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The shipped worker of the row before would otherwise still be found in the rows that
        // need it absent.
        QFile::remove(shipped);
        if (row.shippedPresent) {
            writeFile(shipped, "#!/bin/sh\n");
            QFile::setPermissions(shipped, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        EXPECT_EQ(QwenImageLibrary::findWorker(row.environment, application), row.expected);
    }
}

#include "platform/ProcessRunner.h"
#include "tests/support/Waiting.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vm;
using namespace std::chrono_literals;

namespace {

const QString fakeWorker = QStringLiteral(VELLUMARK_TEST_PROGRAMS "/fake_sd_cli");

// A run of the stand-in worker with the given scenario in an explicit environment.
ProcessSpec workerRun(const QString &scenario, QStringList arguments = {"-v"})
{
    ProcessSpec spec;
    spec.program = fakeWorker;
    spec.arguments = std::move(arguments);
    // Starts from the environment of the test program and adds the scenario, so the worker also
    // sees whatever the tests were started with.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("FAKE_SD_SCENARIO", scenario);
    spec.environment = environment;
    return spec;
}

// Collects the chunks of one run, and lets a test wait until a given text has arrived.
struct Collected {
    // The handler runs on another thread while the test thread waits for the marker, so the chunks
    // are touched under this lock.
    std::mutex lock;
    QStringList chunks;
    // Set it before the child starts, since the tests write it without the lock. Left empty, it
    // means nobody waits.
    QString marker;
    std::promise<void> markerSeen;
    // A promise can be fulfilled once and a second set_value would throw, yet the marker stays in
    // the joined text for every later chunk.
    bool markerSignalled = false;

    // The handler keeps a pointer to this object, so a Collected must outlive the child that
    // reports to it; the tests declare it before the process for that reason.
    ProcessOutputHandler handler()
    {
        return [this](const QString &chunk) {
            std::lock_guard guard(lock);
            chunks << chunk;
            // Searches the joined text, so a marker cut in two by a chunk boundary, "run" and
            // "ning", is still found.
            if (!marker.isEmpty() && !markerSignalled && chunks.join("").contains(marker)) {
                markerSignalled = true;
                markerSeen.set_value();
            }
        };
    }
    QString all()
    {
        std::lock_guard guard(lock);
        return chunks.join("");
    }
};

// Starts a worker that says "running" and then sleeps, and returns once it has said so.
std::unique_ptr<ChildProcess> startSleepingWorker(Collected &collected, bool ignoreTerm)
{
    collected.marker = "running";
    auto process = std::make_unique<ChildProcess>(
        workerRun(QString(R"({"output": ["running"], "sleepMs": 20000, "ignoreTerm": %1})")
                      .arg(ignoreTerm ? "true" : "false")));
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(process->start(collected.handler()).hasValue());
    EXPECT_EQ(collected.markerSeen.get_future().wait_for(vm::test::kHang), std::future_status::ready);
    return process;
}

} // namespace

TEST(ChildProcess, DeliversMergedOutputInOrderAndReportsTheExitStatus)
{
    Collected collected;
    ChildProcess process(workerRun(
        R"({"output": ["one ", {"text": "two ", "stream": "stderr"}, "three"], "chunkDelayMs": 5, "exit": 3})"));
    ASSERT_TRUE(process.start(collected.handler()).hasValue());
    const ProcessExit exit = process.wait();
    EXPECT_EQ(collected.all(), "one two three");
    // The status has two meanings: an exit code when signalled is false, a signal number when it
    // is true. Here it is the code 3, a normal end that still does not count as success.
    EXPECT_FALSE(exit.signalled);
    EXPECT_EQ(exit.status, 3);
    EXPECT_FALSE(exit.terminateRequested);
    EXPECT_FALSE(exit.succeeded());
}

TEST(ChildProcess, DecodesACharacterSplitAcrossTwoWritesWhole)
{
    Collected collected;
    // "é" is C3 A9 and "€" is E2 82 AC; FF is never valid UTF-8.
    ChildProcess process(
        workerRun(R"({"output": [{"hex": "41c3"}, {"hex": "a9e282"}, {"hex": "ac42"}, {"hex": "ff43"}]})"));
    ASSERT_TRUE(process.start(collected.handler()).hasValue());
    EXPECT_TRUE(process.wait().succeeded());
    // The pieces join to 41 C3 A9 E2 82 AC 42 FF 43: the bytes of é and € meet across the cuts,
    // and FF becomes one U+FFFD. The literal is split before the C because C is a hex digit and
    // would otherwise be read as part of the \xBD escape.
    EXPECT_EQ(collected.all(), QString::fromUtf8("Aé€B\xEF\xBF\xBD"
                                                 "C"));
}

TEST(ChildProcess, DeliversEverythingWrittenRightBeforeTheEndBeforeWaitReturns)
{
    Collected collected;
    // 10,000 lines in one burst, far more than a pipe holds, then an immediate exit.
    ChildProcess process(workerRun(R"({"output": [{"text": "a line of worker output\n", "repeat": 10000,
                                                   "delayMs": 0}, {"text": "last words", "delayMs": 0}],
                                       "exit": 1})"));
    ASSERT_TRUE(process.start(collected.handler()).hasValue());
    // wait has to return after the last chunk was delivered, not merely after the exit; the output
    // is read right below without any further waiting.
    const ProcessExit exit = process.wait();
    EXPECT_EQ(exit.status, 1);
    const QString output = collected.all();
    EXPECT_EQ(output.count("a line of worker output\n"), 10000);
    EXPECT_TRUE(output.endsWith("last words"));
}

TEST(ChildProcess, GivesTheChildExactlyTheEnvironmentAndWorkingFolderAsked)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString dump = folder.filePath("invocation.json");
    ProcessSpec spec;
    spec.program = fakeWorker;
    // Spaces, shell characters and the empty last argument must arrive unchanged, which holds only
    // if no shell or joined command line comes between.
    spec.arguments = {"-p", "a prompt with spaces; $(not a shell)", "-o", ""};
    // Built from nothing, unlike in workerRun, so that the check below can demand exactly these
    // two variables.
    QProcessEnvironment environment;
    environment.insert("FAKE_SD_SCENARIO", QString(R"({"argsFile": "%1", "image": "none"})").arg(dump));
    environment.insert("HF_HUB_OFFLINE", "1");
    spec.environment = environment;
    spec.workingFolder = folder.path();
    ASSERT_TRUE(runProcess(spec).hasValue());

    QFile file(dump);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject invocation = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(invocation["arguments"].toVariant().toStringList(), spec.arguments);
    const QJsonObject seen = invocation["environment"].toObject();
    EXPECT_EQ(seen.keys(), (QStringList{"FAKE_SD_SCENARIO", "HF_HUB_OFFLINE"}));
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(QDir(invocation["workingFolder"].toString()).canonicalPath(),
              QDir(folder.path()).canonicalPath());
}

TEST(ChildProcess, ReportsTheSignalThatEndedTheChild)
{
    ChildProcess process(workerRun(R"({"signal": 11})"));
    ASSERT_TRUE(process.start().hasValue());
    const ProcessExit exit = process.wait();
    EXPECT_TRUE(exit.signalled);
    EXPECT_EQ(exit.status, SIGSEGV);
    // This flag tells a crash of the child's own from a stop that was asked for.
    EXPECT_FALSE(exit.terminateRequested);
}

TEST(ChildProcess, TerminateEndsARunningChildWithSigterm)
{
    Collected collected;
    auto process = startSleepingWorker(collected, false);
    // The grace period is far longer than the worker needs to die of SIGTERM, so killed must stay
    // false.
    process->terminate(10s);
    const auto exit = process->waitFor(vm::test::kHang);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->signalled);
    EXPECT_EQ(exit->status, SIGTERM);
    EXPECT_TRUE(exit->terminateRequested);
    EXPECT_FALSE(exit->killed);
    // The id is dropped after the end, so a caller cannot signal a process that has since received
    // the same number.
    EXPECT_EQ(process->processId(), 0);
}

TEST(ChildProcess, TerminateEscalatesToKillWhenTheChildIgnoresIt)
{
    Collected collected;
    auto process = startSleepingWorker(collected, true);
    // Read before the stop, because it becomes 0 once the child has ended.
    const pid_t pid = process->processId();
    ASSERT_GT(pid, 0);
    process->terminate(100ms);
    const auto exit = process->waitFor(vm::test::kHang);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->signalled);
    EXPECT_EQ(exit->status, SIGKILL);
    EXPECT_TRUE(exit->killed);
    // Reaped: no zombie stays behind under its process id.
    QFile status(QString("/proc/%1/status").arg(pid));
    // A missing file means the id is free, which is fine. The parent is compared as well, so that
    // an unrelated process with a reused id does not fail the test.
    if (status.open(QIODevice::ReadOnly)) {
        const QByteArray text = status.readAll();
        EXPECT_FALSE(text.contains("State:\tZ") &&
                     text.contains(QString("PPid:\t%1\n").arg(::getpid()).toUtf8()));
    }
}

// Whether a process is gone (or only a zombie left for its new parent to reap).
static bool processGone(pid_t pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The line reads "id (name) state ...", and the name may itself contain parentheses, so the
    // last one is searched; two characters on stands the state. For "42 (a) b) Z 1" this finds Z.
    // No parenthesis at all means the process vanished before the read.
    const qsizetype afterName = text.lastIndexOf(')');
    return afterName < 0 || text.mid(afterName + 2, 1) == "Z";
}

TEST(ChildProcess, AStopEndsWhatTheChildStartedToo)
{
    struct Row {
        const char *name;
        const char *grandchild; // shell command started in the background
    };
    // exec replaces the inner shell with sleep under the same process id, and a signal that was
    // ignored before exec stays ignored after it.
    const Row rows[] = {
        {"a grandchild that obeys SIGTERM", "exec sleep 30"},
        {"a grandchild that ignores SIGTERM", "trap '' TERM; exec sleep 30"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir folder;
        const QString pidFile = folder.filePath("grandchild");
        ProcessSpec spec;
        spec.program = "/bin/sh";
        // The id of the background job is written before "started" is printed, so the file is
        // complete once the marker arrives. The final wait keeps the outer shell alive until it is
        // stopped.
        spec.arguments = {
            "-c", QString("sh -c \"%1\" & echo $! > '%2'; echo started; wait").arg(row.grandchild, pidFile)};
        Collected collected;
        collected.marker = "started";
        ChildProcess process(spec);
        ASSERT_TRUE(process.start(collected.handler()).hasValue());
        ASSERT_EQ(collected.markerSeen.get_future().wait_for(vm::test::kHang), std::future_status::ready);
        QFile file(pidFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const pid_t grandchild = file.readAll().trimmed().toInt();
        ASSERT_GT(grandchild, 0);
        // A shell without job control leaves its background jobs in its own group, so signalling
        // the group reaches the grandchild too.
        EXPECT_EQ(::getpgid(grandchild), process.processId()) << "the child leads a group of its own";

        process.terminate(200ms);
        ASSERT_TRUE(process.waitFor(vm::test::kHang).has_value());
        // The grandchild is not a child of this process and cannot be waited for, so its end is
        // polled up to a deadline.
        const auto deadline = std::chrono::steady_clock::now() + vm::test::kHang;
        while (!processGone(grandchild) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(processGone(grandchild));
        // Keeps a survivor from sleeping on after a failed test.
        if (!processGone(grandchild))
            ::kill(grandchild, SIGKILL);
    }
}

TEST(ChildProcess, TerminateRightAfterStartIsHonoured)
{
    ChildProcess process(workerRun(R"({"sleepMs": 20000})"));
    ASSERT_TRUE(process.start().hasValue());
    // Deliberately without a marker: the signal may arrive before the worker has reached its own
    // code.
    process.terminate(200ms);
    const auto exit = process.waitFor(vm::test::kHang);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->signalled);
    EXPECT_TRUE(exit->terminateRequested);
}

TEST(ChildProcess, TerminateBeforeStartMeansNothingIsLaunched)
{
    QTemporaryDir folder;
    const QString ready = folder.filePath("ready");
    ChildProcess process(workerRun(QString(R"({"readyFile": "%1"})").arg(ready)));
    process.terminate();
    const auto started = process.start();
    ASSERT_FALSE(started.hasValue());
    EXPECT_EQ(started.error().kind, ProcessLaunchError::Kind::cancelled);
    // Waiting on a child that was never launched must return at once with a result, so that a
    // caller's usual stop-then-wait does not hang.
    EXPECT_TRUE(process.waitFor(1s).has_value());
    EXPECT_FALSE(QFile::exists(ready));
}

TEST(ChildProcess, EndsWhenTheApplicationDiesWithoutStoppingIt)
{
    // A crash of the application: its process dies with a worker running that ignores SIGTERM.
    // This test adopts the orphaned worker, so that it can tell how the worker ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // As a subreaper this process becomes the parent of orphaned descendants in place of init,
    // which makes the waitpid below possible.
    QTemporaryDir folder;
    const QString pidFile = folder.filePath("worker.pid");
    // The arguments go to the program that replaces the worker on the next line: where to write
    // the worker's id, and which worker to start. The scenario reaches the worker by way of the
    // environment.
    ProcessSpec application = workerRun(R"({"sleepMs": 60000, "ignoreTerm": true})", {pidFile, fakeWorker});
    application.program = QStringLiteral(VELLUMARK_TEST_PROGRAMS "/orphaning_parent");
    const auto died = runProcess(application);
    ASSERT_TRUE(died.hasValue());
    EXPECT_TRUE(died->signalled);
    // Death by SIGKILL leaves the application no chance to clean up, so whatever ends the worker
    // cannot be its parent's own code.
    EXPECT_EQ(died->status, SIGKILL);

    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t worker = pid_t(file.readAll().toLongLong());
    ASSERT_GT(worker, 0);
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(worker, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Checked after the subreaper role has been given back, because a failing ASSERT returns at
    // once. The worker ignores SIGTERM and would sleep for a minute, so an end by SIGKILL shows
    // that it was made to stop.
    ASSERT_EQ(reaped, worker);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the worker outlived the application and ended on its own";
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt)
{
    // Children are often started from a pool thread that retires later; the child must stay
    // until it is stopped. It ignores SIGTERM, so only a kill after the grace period ends it.
    Collected collected;
    std::unique_ptr<ChildProcess> process;
    // The join ends the starting thread before the test goes on. On Linux a parent-death signal
    // follows the thread that created the child, not the whole process, so a child tied to this
    // thread would die here.
    std::thread([&] { process = startSleepingWorker(collected, true); }).join();
    ASSERT_TRUE(process);
    process->terminate(300ms);
    const ProcessExit exit = process->wait();
    EXPECT_TRUE(exit.signalled);
    EXPECT_EQ(exit.status, SIGKILL);
    // killed is true when the escalation took place; a child that had died earlier by SIGKILL
    // would show the same signal without it.
    EXPECT_TRUE(exit.killed) << "ended before its grace period had passed";
}

TEST(ChildProcess, ALaunchFailureCarriesTheSystemsDescription)
{
    QTemporaryDir folder;
    const QString notExecutable = folder.filePath("plain.txt");
    QFile file(notExecutable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    // A path that does not exist gives ENOENT, and a file created without execute permission gives
    // EACCES.
    const struct {
        QString program;
        int code;
    } cases[] = {{folder.filePath("missing"), ENOENT}, {notExecutable, EACCES}};
    for (const auto &entry : cases) {
        ChildProcess process(ProcessSpec{entry.program, {}, {}, {}, {}});
        const auto started = process.start();
        ASSERT_FALSE(started.hasValue()) << entry.program.toStdString();
        EXPECT_EQ(started.error().kind, ProcessLaunchError::Kind::failed);
        EXPECT_EQ(started.error().code, entry.code);
        EXPECT_EQ(started.error().description, QString::fromLocal8Bit(std::strerror(entry.code)));
    }
}

TEST(ChildProcess, WritesTheOutputIntoAFileWhenAsked)
{
    QTemporaryDir folder;
    const QString log = folder.filePath("out.log");
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ProcessSpec spec = workerRun("{}", {"--help"});
    spec.outputFile = log;
    bool called = false;
    const auto exit = runProcess(spec, [&](const QString &) { called = true; });
    ASSERT_TRUE(exit.hasValue());
    EXPECT_TRUE(exit->succeeded());
    // With an output file set the text goes there and the handler is not called.
    EXPECT_FALSE(called);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("sd-cli commit 1a2b3c4d"));
}

TEST(RunProcess, AStopRequestTerminatesTheRunOrPreventsTheLaunch)
{
    std::stop_source early;
    // The stop is requested before the run, so the token is already set when runProcess looks at
    // it and nothing is launched.
    early.request_stop();
    const auto refused = runProcess(workerRun("{}"), {}, early.get_token());
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error().kind, ProcessLaunchError::Kind::cancelled);

    std::stop_source late;
    Collected collected;
    collected.marker = "running";
    // runProcess blocks until the child ends, so it runs on a second thread while this one
    // requests the stop. The future is declared after the objects the lambda refers to, and its
    // destructor waits for the task, so they stay alive even when an ASSERT leaves early.
    auto future = std::async(std::launch::async, [&] {
        return runProcess(workerRun(R"({"output": ["running"], "sleepMs": 20000})"), collected.handler(),
                          late.get_token(), 1s);
    });
    ASSERT_EQ(collected.markerSeen.get_future().wait_for(vm::test::kHang), std::future_status::ready);
    late.request_stop();
    ASSERT_EQ(future.wait_for(vm::test::kHang), std::future_status::ready);
    const auto ended = future.get();
    ASSERT_TRUE(ended.hasValue());
    EXPECT_TRUE(ended->signalled);
    EXPECT_TRUE(ended->terminateRequested);
}

TEST(Utf8StreamDecoder, HoldsBackOnlyAnIncompleteLastCharacter)
{
    const struct {
        QList<QByteArray> pieces;
        QString expected;
    } cases[] = {
        {{"plain ", "ascii"}, "plain ascii"},
        {{"\xF0\x9F", "\x98\x80!"}, QString::fromUtf8("\xF0\x9F\x98\x80!")},   // four-byte emoji split 2+2
        {{"\xF0", "\x9F\x98", "\x80"}, QString::fromUtf8("\xF0\x9F\x98\x80")}, // split 1+2+1
        {{"a\x80", "b"},
         QString::fromUtf8("a\xEF\xBF\xBD"
                           "b")},                                // stray continuation byte
        {{"end\xE2\x82"}, QString::fromUtf8("end\xEF\xBF\xBD")}, // cut short at the end
    };
    for (const auto &entry : cases) {
        // A new decoder for each case, as it carries unfinished bytes from one call to the next.
        Utf8StreamDecoder decoder;
        QString text;
        for (const QByteArray &piece : entry.pieces)
            text += decoder.decode(piece);
        // finish gives up on bytes still held back: "end" followed by E2 82 yields one U+FFFD. A
        // stray 80 can never start a character, so there is no reason to hold it back.
        text += decoder.finish();
        EXPECT_EQ(text, entry.expected) << entry.expected.toStdString();
    }
}

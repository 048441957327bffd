#pragma once

#include "platform/Expected.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <sys/types.h>
#include <thread>

namespace vm {

// The one way the application starts a child process: an explicit program and argument
// list (never a shell), an explicit environment, an optional working folder, and standard
// output and standard error merged into one stream.
struct ProcessSpec {
    QString program;       // path of the executable; not looked up on PATH
    QStringList arguments; // without the program name
    // None: the application's own environment. Build a changed one from
    // QProcessEnvironment::systemEnvironment().
    std::optional<QProcessEnvironment> environment;
    QString workingFolder; // empty: the application's own
    // When set, the merged output is appended to this existing file instead of being
    // handed to the output handler (for callers that read it only after the end).
    QString outputFile;
};

// Why a process did not start.
struct ProcessLaunchError {
    enum class Kind {
        cancelled, // terminate() or kill() came before start(): nothing was launched
        failed,    // the system refused (missing file, not executable, no permission, ...)
    };
    Kind kind = Kind::failed;
    int code = 0;        // errno for `failed`
    QString description; // the system's wording for `failed`

    bool operator==(const ProcessLaunchError &) const = default;
};

// How a started process ended.
struct ProcessExit {
    bool signalled = false;          // ended by a signal
    int status = 0;                  // the exit status, or the signal's number; -1 when unknown
    bool terminateRequested = false; // terminate() or kill() reached it before it ended
    bool killed = false;             // it outlived the grace period and was sent SIGKILL

    bool succeeded() const { return !signalled && status == 0; }
    bool operator==(const ProcessExit &) const = default;
};

// Receives the merged output as text, chunk by chunk in arrival order, on the process's
// own reading thread, one call at a time. UTF-8 is decoded across chunk boundaries (a
// character split between two reads arrives whole); invalid bytes become U+FFFD.
using ProcessOutputHandler = std::function<void(const QString &chunk)>;

// One child process, in a process group of its own: terminate() and kill() signal the whole
// group, and after a stop whatever is left of the group when the child ends is killed, so
// that no grandchild outlives a cancelled job. The kernel kills the child when this
// application ends, however it ends (a crash included), so that no worker outlives it.
//
// Threading: start() is called once; terminate(), kill(), wait() and waitFor() may be
// called from any thread at any time. Every output chunk has been delivered before
// wait() returns: after the process ends, whatever it left in the pipe is read first.
// Output written later by a grandchild that kept the pipe open is not waited for.
// Destroying a running ChildProcess kills it and waits for its threads.
class ChildProcess {
public:
    static constexpr std::chrono::milliseconds defaultGracePeriod{5000};

    explicit ChildProcess(ProcessSpec spec);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Launches the process. Refused with `cancelled` when terminate() or kill() came first.
    Status<ProcessLaunchError> start(ProcessOutputHandler onOutput = {});

    // Asks the process to end (SIGTERM) and sends SIGKILL if it still runs after `grace`.
    // Before start() it makes start() refuse; after the end it does nothing.
    void terminate(std::chrono::milliseconds grace = defaultGracePeriod);
    // Ends the process at once (SIGKILL); before start() it makes start() refuse.
    void kill();

    // Blocks until the process has ended and its output has been delivered. After a
    // refused start it returns at once with a default ProcessExit.
    ProcessExit wait();
    // Like wait(), but gives up after `timeout` and answers none.
    std::optional<ProcessExit> waitFor(std::chrono::milliseconds timeout);

    // The process id while it runs (and until it has been reaped); 0 otherwise.
    pid_t processId() const;
    bool terminateRequested() const;

private:
    void monitor(int outputFd, ProcessOutputHandler onOutput);
    void reap();
    void wakeMonitor() const;

    const ProcessSpec m_spec;
    mutable std::mutex m_lock;
    std::condition_variable m_finishedChanged;
    bool m_started = false;
    bool m_exited = false; // the pid is no longer safe to signal
    bool m_finished = false;
    bool m_terminateRequested = false;
    bool m_killed = false;
    std::optional<std::chrono::steady_clock::time_point> m_killDeadline;
    pid_t m_pid = 0;
    int m_wakeFd = -1;
    ProcessExit m_exit;
    std::thread m_monitorThread;
    std::thread m_reaperThread;
};

// Runs a process to its end on the calling thread (never the GUI thread). A stop request
// terminates it, escalating to SIGKILL after `grace`; a stop requested before the start
// means it is never launched (the `cancelled` launch error).
Expected<ProcessExit, ProcessLaunchError>
runProcess(const ProcessSpec &spec, ProcessOutputHandler onOutput = {}, std::stop_token stop = {},
           std::chrono::milliseconds grace = ChildProcess::defaultGracePeriod);

// "signal N (NAME)", e.g. "signal 9 (SIGKILL)", for texts that say how a process ended.
QString describeSignal(int signal);
// Whether a process ended by SIGKILL that this application did not send: on Linux that is
// what the kernel's out-of-memory killer does.
bool killedFromOutside(const ProcessExit &exit);

// Decodes a byte stream as UTF-8 chunk by chunk, holding back an incomplete character at
// the end of one chunk until the next arrives. Invalid sequences become U+FFFD.
class Utf8StreamDecoder {
public:
    QString decode(const QByteArray &bytes);
    // One replacement character when a character was cut short at the end; the decoder
    // starts afresh.
    QString finish();

private:
    QByteArray m_pending;
};

} // namespace vm

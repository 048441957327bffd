#include "platform/ProcessRunner.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace vm {

namespace {

ProcessLaunchError launchFailure(int code)
{
    return {ProcessLaunchError::Kind::failed, code, QString::fromLocal8Bit(std::strerror(code))};
}

// argv/envp for the exec: the encoded strings and the null-terminated pointer list.
class CStringList {
public:
    explicit CStringList(const QStringList &strings)
    {
        m_storage.reserve(strings.size());
        for (const QString &string : strings)
            m_storage.push_back(QFile::encodeName(string));
        for (QByteArray &bytes : m_storage)
            m_pointers.push_back(bytes.data());
        m_pointers.push_back(nullptr);
    }
    char **data() { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char *> m_pointers;
};

// What a child starts with: the program, its arguments and environment, its standard input
// and its merged standard output and error, and its working folder (none: ours).
struct SpawnPlan {
    const char *program;
    char **argv;
    char **envp;
    int input;
    int output;
    const char *folder;
};

// Makes `fd` the descriptor `target` of the new program, open across its exec.
bool placeDescriptor(int fd, int target)
{
    if (fd == target)
        return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// Starts the plan's program as a child of the calling thread and answers 0 with its id, or
// the errno of what failed. The child leads a process group of its own (so that a stop
// reaches everything it starts), starts with no blocked signals and every signal at its
// default action, and is killed by the kernel when the thread that started it ends: with the
// application's own end, also a crash, no worker is left holding its memory.
int spawn(const SpawnPlan &plan, pid_t &pid)
{
    // No signal handler of ours may run in the child while it shares our memory.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    // Written by the child before it ends without reaching its program; the parent resumes
    // only after the child has run its program or ended, so it reads the final value.
    volatile int failure = 0;
    const pid_t child = ::vfork();
    if (child == 0) {
        // The child: system calls only, in the parent's memory, until the exec.
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal == SIGKILL || signal == SIGSTOP)
                continue;
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            ::sigaction(signal, &action, nullptr);
        }
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::setpgid(0, 0) != 0 ||
            !placeDescriptor(plan.input, STDIN_FILENO) || !placeDescriptor(plan.output, STDOUT_FILENO) ||
            !placeDescriptor(plan.output, STDERR_FILENO) || (plan.folder && ::chdir(plan.folder) != 0)) {
            failure = errno ? errno : ECHILD;
            ::_exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(plan.program, plan.argv, plan.envp);
        failure = errno;
        ::_exit(127);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0)
        return forkError;
    if (failure != 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return failure;
    }
    pid = child;
    return 0;
}

// The thread every child is started from. The kernel sends a child's parent-death signal when
// the thread that started it ends, not the process; a child started from a pool thread that
// retires later would die with it. This thread lives as long as the process.
class SpawnThread {
public:
    static SpawnThread &instance()
    {
        // Never destroyed: its end would end every child still running.
        static SpawnThread *const thread = new SpawnThread;
        return *thread;
    }

    // Runs `work` on this thread and returns when it is done.
    void run(const std::function<void()> &work)
    {
        std::unique_lock lock(m_lock);
        const std::uint64_t ticket = ++m_lastQueued;
        m_queue.push_back(&work);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_lastDone >= ticket; });
    }

private:
    SpawnThread()
    {
        std::thread([this] { serve(); }).detach();
    }

    [[noreturn]] void serve()
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [&] { return !m_queue.empty(); });
            const std::function<void()> *work = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            (*work)();
            lock.lock();
            ++m_lastDone;
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<const std::function<void()> *> m_queue;
    std::uint64_t m_lastQueued = 0;
    std::uint64_t m_lastDone = 0;
};

// Signals the child's whole process group; the child itself even if the group is gone.
void signalGroup(pid_t leader, int signal)
{
    if (::kill(-leader, signal) != 0)
        ::kill(leader, signal);
}

void closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Bytes of the UTF-8 sequence a lead byte starts, 0 for a byte that starts none.
int sequenceLength(unsigned char byte)
{
    if (byte < 0x80)
        return 1;
    if ((byte & 0xE0) == 0xC0)
        return 2;
    if ((byte & 0xF0) == 0xE0)
        return 3;
    if ((byte & 0xF8) == 0xF0)
        return 4;
    return 0;
}

} // namespace

QString describeSignal(int signal)
{
    const char *name = ::sigabbrev_np(signal);
    if (!name)
        return QStringLiteral("signal %1").arg(signal);
    return QStringLiteral("signal %1 (SIG%2)").arg(signal).arg(QString::fromLatin1(name));
}

bool killedFromOutside(const ProcessExit &exit)
{
    return exit.signalled && exit.status == SIGKILL && !exit.terminateRequested;
}

QString Utf8StreamDecoder::decode(const QByteArray &bytes)
{
    QByteArray data = m_pending + bytes;
    m_pending.clear();
    // Hold back the last character when its sequence is not complete yet.
    const qsizetype size = data.size();
    for (qsizetype back = 1; back <= 4 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(data[size - back]);
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: its lead lies further back
        if (sequenceLength(byte) > back) {
            m_pending = data.right(back);
            data.chop(back);
        }
        break;
    }
    return QString::fromUtf8(data);
}

QString Utf8StreamDecoder::finish()
{
    // What is held back is the start of one character that never came whole.
    const bool cutShort = !m_pending.isEmpty();
    m_pending.clear();
    return cutShort ? QString(QChar::ReplacementCharacter) : QString();
}

ChildProcess::ChildProcess(ProcessSpec spec) : m_spec(std::move(spec))
{
}

ChildProcess::~ChildProcess()
{
    bool started = false;
    {
        std::lock_guard lock(m_lock);
        started = m_started;
    }
    if (started) {
        kill();
        wait();
        if (m_reaperThread.joinable())
            m_reaperThread.join();
    }
    closeQuietly(m_wakeFd);
}

Status<ProcessLaunchError> ChildProcess::start(ProcessOutputHandler onOutput)
{
    std::lock_guard lock(m_lock);
    if (m_started || m_finished)
        return unexpected(launchFailure(EALREADY));
    if (m_terminateRequested) {
        m_finished = true;
        m_finishedChanged.notify_all();
        return unexpected(ProcessLaunchError{ProcessLaunchError::Kind::cancelled, ECANCELED,
                                             QString::fromLocal8Bit(std::strerror(ECANCELED))});
    }

    // Every descriptor is close-on-exec; the child gets exactly its standard input
    // (/dev/null), output and error.
    int readFd = -1;
    int writeFd = -1;
    if (m_spec.outputFile.isEmpty()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return unexpected(launchFailure(errno));
        readFd = fds[0];
        writeFd = fds[1];
    } else {
        writeFd = ::open(QFile::encodeName(m_spec.outputFile).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (writeFd < 0)
            return unexpected(launchFailure(errno));
    }
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (nullFd < 0 || m_wakeFd < 0) {
        const int code = errno;
        closeQuietly(readFd);
        closeQuietly(writeFd);
        closeQuietly(nullFd);
        return unexpected(launchFailure(code));
    }

    CStringList argv(QStringList{m_spec.program} + m_spec.arguments);
    std::optional<CStringList> envp;
    if (m_spec.environment)
        envp.emplace(m_spec.environment->toStringList());
    const QByteArray program = QFile::encodeName(m_spec.program);
    const QByteArray folder = QFile::encodeName(m_spec.workingFolder);
    const SpawnPlan plan{program.constData(),
                         argv.data(),
                         envp ? envp->data() : environ,
                         nullFd,
                         writeFd,
                         folder.isEmpty() ? nullptr : folder.constData()};
    pid_t pid = 0;
    int result = 0;
    SpawnThread::instance().run([&] { result = spawn(plan, pid); });
    closeQuietly(writeFd);
    closeQuietly(nullFd);
    if (result != 0) {
        closeQuietly(readFd);
        return unexpected(launchFailure(result));
    }

    m_pid = pid;
    m_started = true;
    m_monitorThread = std::thread(&ChildProcess::monitor, this, readFd, std::move(onOutput));
    m_reaperThread = std::thread(&ChildProcess::reap, this);
    return Ok{};
}

void ChildProcess::wakeMonitor() const
{
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
}

void ChildProcess::terminate(std::chrono::milliseconds grace)
{
    std::lock_guard lock(m_lock);
    if (m_exited || m_finished)
        return;
    m_terminateRequested = true;
    if (!m_started)
        return;
    // The pid cannot have been reused: it is reaped only after m_exited is set.
    signalGroup(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    if (!m_killDeadline || deadline < *m_killDeadline)
        m_killDeadline = deadline;
    wakeMonitor();
}

void ChildProcess::kill()
{
    std::lock_guard lock(m_lock);
    if (m_exited || m_finished)
        return;
    m_terminateRequested = true;
    if (!m_started)
        return;
    signalGroup(m_pid, SIGKILL);
    m_killed = true;
}

ProcessExit ChildProcess::wait()
{
    std::unique_lock lock(m_lock);
    m_finishedChanged.wait(lock, [this] { return m_finished || !m_started; });
    return m_exit;
}

std::optional<ProcessExit> ChildProcess::waitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_lock);
    if (!m_finishedChanged.wait_for(lock, timeout, [this] { return m_finished || !m_started; }))
        return std::nullopt;
    return m_exit;
}

pid_t ChildProcess::processId() const
{
    std::lock_guard lock(m_lock);
    return m_exited ? 0 : m_pid;
}

bool ChildProcess::terminateRequested() const
{
    std::lock_guard lock(m_lock);
    return m_terminateRequested;
}

// Waits for the end without reaping, so that terminate() and kill() never signal a pid
// that could already belong to another process; then reaps, lets the monitor drain the
// pipe, and publishes the result.
void ChildProcess::reap()
{
    siginfo_t info{};
    while (::waitid(P_PID, m_pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(m_lock);
        m_exited = true;
        // After a stop, whatever the child left behind in its group is ended too, while the
        // unreaped child still holds the group's number so that it cannot name another group.
        if (m_terminateRequested)
            ::kill(-m_pid, SIGKILL);
    }
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(m_pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);

    ProcessExit exit;
    if (reaped != m_pid) {
        exit.status = -1; // reaped elsewhere: the outcome cannot be known
    } else if (WIFSIGNALED(status)) {
        exit.signalled = true;
        exit.status = WTERMSIG(status);
    } else {
        exit.status = WEXITSTATUS(status);
    }
    wakeMonitor();
    m_monitorThread.join();

    std::lock_guard lock(m_lock);
    exit.terminateRequested = m_terminateRequested;
    exit.killed = m_killed;
    m_exit = exit;
    m_finished = true;
    m_finishedChanged.notify_all();
}

// Reads the pipe while the process runs, sends SIGKILL when a terminate's grace period has
// passed, and after the end reads what is still buffered before it stops.
void ChildProcess::monitor(int outputFd, ProcessOutputHandler onOutput)
{
    Utf8StreamDecoder decoder;
    const auto deliver = [&](const QString &text) {
        if (onOutput && !text.isEmpty())
            onOutput(text);
    };
    char buffer[65536];
    const auto readAvailable = [&]() -> bool {
        const ssize_t count = ::read(outputFd, buffer, sizeof buffer);
        if (count > 0) {
            deliver(decoder.decode(QByteArray(buffer, count)));
            return true;
        }
        if (count < 0 && errno == EINTR)
            return true;
        if (count < 0 && errno == EAGAIN)
            return false;       // drained for now
        closeQuietly(outputFd); // end of output, or an error that will not go away
        outputFd = -1;
        return false;
    };

    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(m_lock);
            if (m_killDeadline && !m_killed && !m_exited) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *m_killDeadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    signalGroup(m_pid, SIGKILL);
                    m_killed = true;
                } else {
                    timeout = static_cast<int>(left.count());
                }
            }
        }
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {outputFd, POLLIN, 0}};
        const int ready = ::poll(fds, outputFd >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (outputFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            readAvailable();
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(m_wakeFd, &count, sizeof count);
            std::lock_guard lock(m_lock);
            if (m_exited)
                break;
        }
    }

    // The process has ended: what it wrote before is in the pipe. Take it without waiting
    // for a grandchild that may still hold the pipe open.
    if (outputFd >= 0) {
        ::fcntl(outputFd, F_SETFL, ::fcntl(outputFd, F_GETFL) | O_NONBLOCK);
        while (outputFd >= 0 && readAvailable()) {
        }
        closeQuietly(outputFd);
    }
    deliver(decoder.finish());
}

Expected<ProcessExit, ProcessLaunchError> runProcess(const ProcessSpec &spec, ProcessOutputHandler onOutput,
                                                     std::stop_token stop, std::chrono::milliseconds grace)
{
    ChildProcess process(spec);
    std::stop_callback onStop(stop, [&process, grace] { process.terminate(grace); });
    if (auto started = process.start(std::move(onOutput)); !started)
        return unexpected(started.error());
    return process.wait();
}

} // namespace vm

/*
 * Generates a video by running an external engine as a child process, one job at a time.
 * generate() checks the request, waits for its turn, picks the output path and seed and passes
 * them to run(), which starts the child, feeds its output to a log and a progress reader, and
 * judges the result by exit status and by the file written. Callers on several threads share the
 * job numbers, the running flag and the current child under m_lock, and m_changed wakes those
 * waiting on them. cancel() works from another thread while generate() blocks.
 */
#include "video/LocalVideoGenerationEngine.h"
#include <QCoreApplication>

#include "core/PromptAgeGuard.h"
#include "core/VideoProbe.h"
#include "platform/BoundedLog.h"
#include "platform/Paths.h"
#include "platform/ProcessRunner.h"
#include "video/VideoProgress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <filesystem>
#include <system_error>

namespace vm {

namespace {

// A URL without a scheme is not a local file to Qt, so "/models/a" falls back to its path and
// still gives "/models/a".
QString localPath(const QUrl &url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.path();
}

// Engines word this differently, so the check looks for known phrases in any letter case. Only the
// tail it is given counts; words printed earlier are not seen.
bool ranOutOfMemory(const QString &tail)
{
    for (const char *words :
         {"out of memory", "allocation failed", "metal heap", "mps backend out of memory"})
        if (tail.contains(QLatin1String(words), Qt::CaseInsensitive))
            return true;
    return false;
}

QString noVideoWritten()
{
    return QCoreApplication::translate("vm::LocalVideoGenerationEngine",
                                       "The engine finished but wrote no video.");
}

// A sentence of ours followed by the program's last output, when it wrote any.
QString withTail(const QString &sentence, const QString &tail)
{
    return tail.isEmpty() ? sentence : sentence + QLatin1Char('\n') + tail;
}

// Runs `action` when the scope ends, however it ends.
template <typename Action> class ScopeExit {
public:
    explicit ScopeExit(Action action) : m_action(std::move(action)) {}
    ~ScopeExit() { m_action(); }
    // A copy would run the action a second time, counting a caller out twice, for example.
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;

private:
    Action m_action;
};

// Takes the failure by value so that the error types at the call sites, such as VideoSystemError,
// convert on the way in.
Unexpected<VideoEngineFailure> failure(VideoEngineFailure error)
{
    return unexpected(std::move(error));
}

Unexpected<VideoEngineFailure> failure(VideoGenerationError::Kind kind)
{
    return unexpected(VideoEngineFailure(VideoGenerationError::of(kind)));
}

Unexpected<VideoEngineFailure> cancelled()
{
    return unexpected(VideoEngineFailure(VideoGenerationCancelled{}));
}

} // namespace

LocalVideoGenerationEngine::LocalVideoGenerationEngine(const Paths &paths)
    : LocalVideoGenerationEngine(
          Options{paths.videoOutputFolder(), VideoEngineLocations::underHome(paths.home)})
{
}

LocalVideoGenerationEngine::LocalVideoGenerationEngine(Options options) : m_options(std::move(options))
{
}

LocalVideoGenerationEngine::~LocalVideoGenerationEngine()
{
    // Quitting must not leave a render running on its own, nor its half-written video,
    // which the next start-up would import into the history.
    cancel();
    // m_callers also counts jobs that are still waiting their turn. generate() uses the lock and
    // the condition until its last guard has run, so the members may only go once the count is 0.
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_callers == 0; });
}

void LocalVideoGenerationEngine::cancel()
{
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(m_lock);
        // Covers every job numbered so far, waiting ones included, and none that come later: with
        // 3 as the last number, jobs 1 to 3 are cancelled and job 4 runs.
        m_cancelledUpTo = m_lastJob;
        // The copied pointer keeps the child alive after the lock is released. terminate() is
        // called without the lock, which run() needs to clear m_process.
        child = m_process;
    }
    m_changed.notify_all();
    // A child that has not started yet refuses to start; one that has gets SIGTERM, and
    // SIGKILL when it outlives the grace period.
    if (child)
        child->terminate(m_options.terminateGrace);
}

// Call with m_lock held, since cancel() writes the number from another thread.
bool LocalVideoGenerationEngine::isCancelled(std::uint64_t job) const
{
    return job <= m_cancelledUpTo;
}

Expected<VideoGenerationResult, VideoEngineFailure>
LocalVideoGenerationEngine::generate(const VideoGenerationRequest &request,
                                     const VideoProgressHandler &progress, std::stop_token stop)
{
    std::uint64_t job = 0;
    {
        std::lock_guard lock(m_lock);
        job = ++m_lastJob;
        ++m_callers;
    }
    // Declared before `release` and so run after it: the job frees its turn before the caller is
    // counted out. Notifying under the lock keeps a waiting destructor from going on until the
    // notification is done.
    const ScopeExit leave([this] {
        std::lock_guard lock(m_lock);
        --m_callers;
        m_changed.notify_all();
    });

    // These checks come before the wait, so a request that cannot run is refused at once, even
    // while another job is running.
    if (!request.model.supports(request.mode))
        return failure(VideoGenerationError::Kind::unsupportedMode);
    if (PromptAgeGuard::matchedPattern(request.prompt))
        return failure(PromptAgeGuardError::underageDescribed);
    if (request.mode != VideoCapability::textToVideo && !request.sourceURL)
        return failure(VideoGenerationError::Kind::inputRequired);
    if (!QFileInfo::exists(localPath(request.modelURL)))
        return failure(VideoGenerationError::Kind::weightsMissing);

    // One job at a time: a job that arrives while a stopped one is still ending waits for it,
    // so that output names, the running child and the cancel state never mix.
    {
        std::unique_lock lock(m_lock);
        // Also returns when a stop is requested, with the condition still false, so the reason is
        // looked at again below. The flag is set under this same lock; otherwise two waiting jobs
        // could both see it free.
        m_changed.wait(lock, stop, [&] { return !m_jobRunning || isCancelled(job); });
        if (isCancelled(job) || stop.stop_requested())
            return cancelled();
        m_jobRunning = true;
    }
    const ScopeExit release([this] {
        std::lock_guard lock(m_lock);
        m_jobRunning = false;
        m_changed.notify_all();
    });

    std::error_code folderError;
    // The error_code form reports failure without throwing, and a folder that already exists is no
    // error.
    std::filesystem::create_directories(m_options.videoOutputFolder.toStdString(), folderError);
    if (folderError)
        return failure(VideoSystemError{
            QCoreApplication::translate("vm::LocalVideoGenerationEngine",
                                        "Could not create the folder %1: %2")
                .arg(m_options.videoOutputFolder, QString::fromLocal8Bit(folderError.message().c_str()))});

    const QString outputPath =
        freeVideoOutputPath(m_options.videoOutputFolder, request.model.family, m_options.now());
    // A negative seed asks for a random one, drawn from 0 to 2147483647 because the bound is
    // exclusive. The seed used goes back in the result, so the video can be made again.
    const std::int64_t seed =
        request.seed >= 0 ? request.seed : std::int64_t(QRandomGenerator::system()->bounded(2147483648u));

    auto invocation = makeInvocation(request, outputPath, seed, m_options.locations);
    if (!invocation)
        return failure(invocation.error());

    // Taken after the wait for a turn, so the elapsed time leaves out queueing but includes a
    // failed first attempt.
    const auto start = std::chrono::steady_clock::now();
    return run(job, request, *invocation, outputPath, seed, start, progress, stop);
}

Expected<VideoGenerationResult, VideoEngineFailure>
LocalVideoGenerationEngine::run(std::uint64_t job, const VideoGenerationRequest &request,
                                const Invocation &invocation, const QString &outputPath, std::int64_t seed,
                                std::chrono::steady_clock::time_point start,
                                const VideoProgressHandler &progress, std::stop_token stop)
{
    const auto report = [&progress](const QString &stage, double fraction) {
        if (progress)
            progress(stage, fraction);
    };
    // Can be called on any path: removing a file that does not exist merely returns false.
    const auto removeOutput = [&outputPath] { QFile::remove(outputPath); };

    // insert() replaces, so later values win: the invocation's over the options', and the fixed
    // ones below over both.
    QProcessEnvironment environment = m_options.environment;
    for (const auto &[name, value] : invocation.environment)
        environment.insert(name, value);
    // Python holds back output written to a pipe until a block is full, which would make progress
    // arrive in late bursts.
    environment.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    environment.insert(QStringLiteral("HF_HUB_OFFLINE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("LTX2_VAE_DECODE_BUDGET_GB"), QStringLiteral("0.25"));
    // A ratio of 0.0 switches off PyTorch's own upper limit on Metal memory.
    environment.insert(QStringLiteral("PYTORCH_MPS_HIGH_WATERMARK_RATIO"), QStringLiteral("0.0"));
    const ProcessSpec spec{
        invocation.executable, invocation.arguments, environment, invocation.directory, {}};

    report(
        QCoreApplication::translate("vm::LocalVideoGenerationEngine", "Loading %1").arg(request.model.name),
        0.04);

    // Log, reader and child are new for each attempt, so memory errors printed by the first cannot
    // be mistaken for the second's.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        BoundedLog log(logCapacity);
        VideoOutputProgress reader(request.model.runtime, report);
        auto child = std::make_shared<ChildProcess>(spec);
        {
            // Checking and publishing the child under one lock leaves no gap: a cancel() either
            // came before and is seen here, or comes later and finds the child in m_process.
            std::lock_guard lock(m_lock);
            if (isCancelled(job) || stop.stop_requested()) {
                removeOutput();
                return cancelled();
            }
            m_process = child;
        }
        const auto clearProcess = [&] {
            std::lock_guard lock(m_lock);
            if (m_process == child)
                m_process.reset();
        };

        // The callback holds references to this pass's log and reader, so both must last until
        // wait() has returned.
        const auto started = child->start([&](const QString &chunk) {
            log.append(chunk);
            reader.handle(chunk);
        });
        if (!started) {
            clearProcess();
            if (started.error().kind == ProcessLaunchError::Kind::cancelled) {
                removeOutput();
                return cancelled();
            }
            return failure(VideoSystemError{started.error().description});
        }
        // Returns once the child has ended and everything it wrote has been read.
        const ProcessExit exit = child->wait();
        clearProcess();

        // A requested stop wins over the outcome: even a finished video is removed.
        if (stop.stop_requested()) {
            removeOutput();
            return cancelled();
        }
        // A status of 0 is not enough: an engine that crashed half-way through writing, or
        // wrote nothing, must not have its file saved as a video.
        if (exit.succeeded() && containsVideoFrame(outputPath)) {
            report(QCoreApplication::translate("vm::LocalVideoGenerationEngine", "Ready"), 1.0);
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return VideoGenerationResult{QUrl::fromLocalFile(outputPath), seed, elapsed};
        }
        // Done before a retry as well, so the second attempt cannot be credited with a file the
        // first one left.
        removeOutput();
        const QString tail = log.tail(tailLength);
        if (exit.succeeded())
            return failure(VideoGenerationError::generationFailed(withTail(noVideoWritten(), tail)));
        // The kernel's out-of-memory killer ends a process with SIGKILL and leaves it no time
        // to say so.
        const bool killedForMemory = killedFromOutside(exit);
        // Only the first attempt may be repeated, and only for lack of memory. A second such
        // failure falls through to the messages below.
        if (attempt == 1 && (ranOutOfMemory(tail) || killedForMemory)) {
            {
                std::lock_guard lock(m_lock);
                // A cancel() may have arrived while the child was ending, so no retry is announced
                // for it. The top of the loop checks again for one that comes later still.
                if (isCancelled(job))
                    return cancelled();
            }
            // The fraction drops from at least the 0.04 reported at the start to 0.02, so handlers
            // must accept progress that moves backwards.
            report(QCoreApplication::translate("vm::LocalVideoGenerationEngine",
                                               "Memory released · retrying once"),
                   0.02);
            continue;
        }
        // Signals that follow our own terminate() are left out here and end with the plain output
        // below.
        if (exit.signalled && !exit.terminateRequested) {
            const QString signal = describeSignal(exit.status);
            const QString ended =
                killedForMemory
                    ? QCoreApplication::translate("vm::LocalVideoGenerationEngine",
                                                  "The engine was ended by %1, as the system does when it "
                                                  "runs out of memory.")
                          .arg(signal)
                    : QCoreApplication::translate("vm::LocalVideoGenerationEngine",
                                                  "The engine was ended by %1.")
                          .arg(signal);
            return failure(VideoGenerationError::generationFailed(withTail(ended, tail)));
        }
        return failure(VideoGenerationError::generationFailed(tail));
    }
    // The second pass cannot reach `continue`, so the loop returns before this line; it gives the
    // function a value on every path.
    return failure(VideoGenerationError::generationFailed({}));
}

} // namespace vm

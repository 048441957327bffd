#pragma once

#include "video/VideoGenerationEngine.h"
#include "video/VideoInvocation.h"

#include <QDateTime>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vm {

class ChildProcess;
struct Paths;

// Runs one video engine program per job as a child process: checks the job, names its MP4
// in the video output folder, builds the runtime's command line, runs it with progress
// from its output, and runs it once more when the first attempt ran out of memory.
//
// One job at a time: a generate() that arrives while an earlier job is still ending
// (after a cancel) waits for it. cancel() stops every job that had begun when it was
// called, running or not yet started, and never a later one. Destroying the engine
// stops its jobs, removes their partial videos and waits for them to return.
class LocalVideoGenerationEngine final : public VideoGenerationEngine {
public:
    static constexpr qsizetype logCapacity = 8000; // characters of output kept per attempt
    static constexpr qsizetype tailLength = 1200;  // characters of output in an error

    struct Options {
        QString videoOutputFolder; // where every job writes its MP4
        VideoEngineLocations locations;
        // The application's own environment; the engines' four variables are added to it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The local time that names the output file.
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
        // How long a stopped program may take to exit before it is killed.
        std::chrono::milliseconds terminateGrace{5000};
    };

    // The application's folders: ~/AI/videos/Vellumark, ~/AI/ltx-2-mlx and the hub cache.
    explicit LocalVideoGenerationEngine(const Paths &paths);
    explicit LocalVideoGenerationEngine(Options options);
    ~LocalVideoGenerationEngine() override;
    LocalVideoGenerationEngine(const LocalVideoGenerationEngine &) = delete;
    LocalVideoGenerationEngine &operator=(const LocalVideoGenerationEngine &) = delete;

    Expected<VideoGenerationResult, VideoEngineFailure> generate(const VideoGenerationRequest &request,
                                                                 const VideoProgressHandler &progress,
                                                                 std::stop_token stop = {}) override;
    void cancel() override;

    const Options &options() const { return m_options; }

private:
    struct JobSlot;

    Expected<VideoGenerationResult, VideoEngineFailure>
    run(std::uint64_t job, const VideoGenerationRequest &request, const Invocation &invocation,
        const QString &outputPath, std::int64_t seed, std::chrono::steady_clock::time_point start,
        const VideoProgressHandler &progress, std::stop_token stop);
    bool isCancelled(std::uint64_t job) const; // caller holds m_lock

    const Options m_options;

    mutable std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::uint64_t m_lastJob = 0;             // the id of the latest job that entered generate()
    std::uint64_t m_cancelledUpTo = 0;       // jobs with an id up to this one are cancelled
    bool m_jobRunning = false;               // a job holds the slot
    int m_callers = 0;                       // threads inside generate()
    std::shared_ptr<ChildProcess> m_process; // the running attempt's child, if any
};

} // namespace vm

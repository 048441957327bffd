#pragma once

#include "core/VideoTypes.h"

#include <QString>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vm {

// Maps the step counts an engine prints to one rising fraction from 0.15 to 0.87. An
// engine may denoise in several passes (LTX runs two); each pass gets an equal share.
struct DenoiseProgressMapper {
    int expectedStages = 1; // passes the job is expected to make; grows as more are seen
    int completedStages = 0;
    std::optional<int> lastTotal;
    int lastDone = 0;
    double highest = 0; // the highest fraction reported so far, by steps or by stage words

    // 2 passes for LTX models, 1 otherwise.
    static DenoiseProgressMapper forRuntime(VideoRuntime runtime);

    // Records one step count; the new fraction when it is worth reporting.
    std::optional<double> update(int done, int total);

    bool operator==(const DenoiseProgressMapper &) const = default;
};

// One attempt's mapper behind its lock, shared by every kind of report of that attempt.
class ProgressTracker {
public:
    explicit ProgressTracker(DenoiseProgressMapper mapper) : m_mapper(mapper) {}

    // Takes x as the new highest fraction when it beats the old one by more than 0.002.
    bool raise(double x);

    struct StepReport {
        double fraction;
        int stage; // 1-based pass number, for the LTX step text
    };
    std::optional<StepReport> update(int done, int total);

    DenoiseProgressMapper mapper() const;

private:
    mutable std::mutex m_lock;
    DenoiseProgressMapper m_mapper;
};

// The text between the brackets of the last "[...] ..." marker in the chunk.
std::optional<QString> stageMarker(const QString &chunk);
// The last valid (done, total) of a progress bar ("| 12/30 ["), or else of any "d/t" in
// the chunk; valid means total ≥ 2 and done ≤ total.
std::optional<std::pair<int, int>> stepCounts(const QString &chunk);

// Reads one attempt's output chunk by chunk and reports the stages and steps it shows.
// Chunks arrive one at a time, in order; the reports go to `report` without any lock held.
class VideoOutputProgress {
public:
    using Report = std::function<void(const QString &stage, double fraction)>;

    // stageStyle 2 (LTX) names the pass in the step text.
    VideoOutputProgress(VideoRuntime runtime, Report report);

    void handle(const QString &chunk);

    const ProgressTracker &tracker() const { return m_tracker; }

private:
    const int m_stageStyle;
    ProgressTracker m_tracker;
    Report m_report;
};

} // namespace vm

/*
 * Plays the engine's part without a model: prepare() sends the scripted reports, and edit()
 * records its request, counts through the steps and returns a small PNG. A held edit blocks the
 * thread that called it, so release() or cancel() has to come from another one. The mutex guards
 * the hold and the recorded requests. A cancel stays in force until the next prepare(), so edits
 * before that end as cancelled too.
 */
#pragma once

// A stand-in for the image editing engine: scripted preparation reports and failures, and an
// edit that reports each step and can be held before a step until released or cancelled.

#include "diffusion/ImageEditingEngine.h"

#include <QBuffer>
#include <QImage>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace vm::test {

class FakeEditingEngine final : public ImageEditingEngine {
public:
    std::vector<PrepareProgress> prepareReports = {
        PrepareProgress::downloading(0), PrepareProgress::downloading(0.5, 1e6),
        PrepareProgress::loading(0.05), PrepareProgress::loading(1)};
    std::optional<ImageEngineFailure> prepareFailure;
    std::optional<ImageEngineFailure> editFailure;
    std::atomic<int> prepareCalls{0};
    std::atomic<int> editCalls{0};
    std::atomic<int> cancelCalls{0};

    // Holds the next edits before this step (1-based) until release() or a cancel.
    void holdBefore(std::int64_t step)
    {
        std::lock_guard lock(m_mutex);
        m_holdBefore = step;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        // Steps count from 1, so 0 matches none and means no hold.
        m_holdBefore = 0;
        m_wake.notify_all();
    }
    // Lets a test wait until the edit has really reached the hold before it acts.
    bool isHolding() const { return m_holding; }
    std::vector<ImageEditRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    Status<ImageEngineFailure> prepare(ModelPreset, const PrepareProgressHandler &progress,
                                       std::stop_token) override
    {
        ++prepareCalls;
        m_cancelled = false;
        for (const PrepareProgress &report : prepareReports)
            progress(report);
        // Checked after the reports, so a scripted failure arrives once the whole progress list
        // has been sent.
        if (prepareFailure)
            return unexpected(*prepareFailure);
        return Ok{};
    }

    Expected<QByteArray, ImageEngineFailure>
    edit(const ImageEditRequest &request, const StepProgressHandler &progress, std::stop_token stop) override
    {
        ++editCalls;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the failure check, so requests() also lists edits that fail.
            m_requests.push_back(request);
        }
        if (editFailure)
            return unexpected(*editFailure);
        const std::int64_t total = request.reportedTotalSteps();
        for (std::int64_t step = 1; step <= total; ++step) {
            {
                std::unique_lock lock(m_mutex);
                if (m_holdBefore == step) {
                    m_holding = true;
                    m_wake.wait(lock, [&] { return m_holdBefore != step || m_cancelled; });
                    m_holding = false;
                }
            }
            // Looked at after the hold and before the report: an edit cancelled while held before
            // step 3 has reported steps 1 and 2 and no more.
            if (m_cancelled || stop.stop_requested())
                return unexpected(
                    ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::cancelled));
            progress(step, total);
        }
        // The size is fixed and does not follow the request.
        QImage result(48, 32, QImage::Format_RGB32);
        result.fill(Qt::darkCyan);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        result.save(&buffer, "PNG");
        return png;
    }

    void cancel() override
    {
        ++cancelCalls;
        // Setting the flag under the lock keeps the wake-up from slipping in between the waiter's
        // check and its sleep.
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_wake.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::int64_t m_holdBefore = 0;
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_cancelled{false};
    std::vector<ImageEditRequest> m_requests;
};

} // namespace vm::test

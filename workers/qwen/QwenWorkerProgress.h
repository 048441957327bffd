#pragma once

// Reading the worker's output while it runs: the progress phase it has reached, and after a
// failed run, which error its last words point to.

#include "workers/qwen/QwenImageEngineError.h"

#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace vm {

// How far a render has come, in the order loading, encodingPrompt, denoising, decoding, saving.
struct QwenWorkerPhase {
    enum class Kind { denoising, loading, encodingPrompt, decoding, saving };
    Kind kind = Kind::loading;
    std::int64_t step = 0;  // denoising: the step just finished
    std::int64_t total = 0; // denoising

    static QwenWorkerPhase denoising(std::int64_t step, std::int64_t total)
    {
        return {Kind::denoising, step, total};
    }
    static QwenWorkerPhase of(Kind kind) { return {kind, 0, 0}; }

    bool operator==(const QwenWorkerPhase &) const = default;
};

// The progress state of one run. Each chunk of output (as it was read, not split into lines)
// may move the phase on; the phase does not go back except where update() says so.
// Thread-safe.
class QwenProgressMapper {
public:
    // The phase a chunk reports, or none. A step count wins over the words; then the first
    // word rule that matches decides.
    std::optional<QwenWorkerPhase> update(const QString &chunk);

    // A denoising step (done, total) read from a chunk that carries a rate ("s/it" or "it/s").
    static std::optional<std::pair<std::int64_t, std::int64_t>> parseStep(const QString &chunk);
    // Accepts a step that moves on, or that starts a new pass (a new total).
    std::optional<QwenWorkerPhase> recordStep(std::int64_t done, std::int64_t total);

private:
    std::mutex m_lock;
    std::int64_t m_highestDone = 0;
    std::int64_t m_highestTotal = 0;
    QwenWorkerPhase m_furthest = QwenWorkerPhase::of(QwenWorkerPhase::Kind::loading);
};

// The error a failed worker's last output points to (out of memory, an incompatible worker or
// model, a missing file), or none.
std::optional<QwenImageEngineError> classifyWorkerFailure(const QString &tail);

} // namespace vm

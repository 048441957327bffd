/*
 * Matches step counts and words in the worker's raw output, and turns them into phases during a
 * run or into an error after a failed one. update() tries parseStep() first; a step goes to
 * recordStep() and the words of that chunk are then ignored, otherwise the first matching word
 * rule decides. Both paths change the same furthest phase under one lock, which keeps late loading
 * or step lines from pulling the progress back. classifyWorkerFailure() keeps no state.
 */
#include "workers/qwen/QwenWorkerProgress.h"

#include "platform/BoundedLog.h"

#include <QRegularExpression>

namespace vm {

namespace {

// 0/8 and 8/8 pass; 9/8 and 1/1 do not.
bool acceptable(std::int64_t done, std::int64_t total)
{
    return total >= 2 && total >= done;
}

bool containsAny(const QString &text, std::initializer_list<const char *> words)
{
    for (const char *word : words) {
        if (text.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

} // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> QwenProgressMapper::parseStep(const QString &chunk)
{
    if (!chunk.contains("s/it") && !chunk.contains("it/s"))
        return std::nullopt;
    static const QRegularExpression progressBar(R"(\| *(\d{1,4})\/(\d{1,4}) *(?:\[|-))");
    static const QRegularExpression anyPair(R"((\d{1,4})\s*\/\s*(\d{1,4}))");

    std::optional<std::pair<std::int64_t, std::int64_t>> last;
    // A chunk may hold several redraws of the bar; each match replaces the one before, so the
    // newest counts.
    for (auto it = progressBar.globalMatch(chunk); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        last = {match.captured(1).toLongLong(), match.captured(2).toLongLong()};
    }
    if (last && acceptable(last->first, last->second))
        return last;

    // Reached when no bar matched or the last one was not acceptable. Unacceptable pairs are
    // skipped one by one here, so "3/8" followed by "5/1" still gives 3/8.
    std::optional<std::pair<std::int64_t, std::int64_t>> answer;
    for (auto it = anyPair.globalMatch(chunk); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const std::int64_t done = match.captured(1).toLongLong();
        const std::int64_t total = match.captured(2).toLongLong();
        if (acceptable(done, total))
            answer = {done, total};
    }
    return answer;
}

std::optional<QwenWorkerPhase> QwenProgressMapper::recordStep(std::int64_t done, std::int64_t total)
{
    std::lock_guard lock(m_lock);
    if (m_furthest.kind == QwenWorkerPhase::Kind::decoding ||
        m_furthest.kind == QwenWorkerPhase::Kind::saving)
        return std::nullopt;
    // After 5/8, another 5/8 or a 4/8 is dropped, but 1/4 has a new total and is taken as a new
    // pass, so the count can go down.
    if (done <= m_highestDone && total == m_highestTotal)
        return std::nullopt;
    m_highestDone = done;
    m_highestTotal = total;
    m_furthest = QwenWorkerPhase::denoising(done, total);
    return m_furthest;
}

std::optional<QwenWorkerPhase> QwenProgressMapper::update(const QString &chunk)
{
    if (const auto step = parseStep(chunk))
        return recordStep(step->first, step->second);

    using Kind = QwenWorkerPhase::Kind;
    const QString lower = chunk.toLower();
    // Locked only after the step path has returned: recordStep() takes the same mutex, which is
    // not recursive, so calling it under this lock would deadlock.
    std::lock_guard lock(m_lock);
    // Loading and prompt encoding may follow each other in either order, but neither is reported
    // once a step or a later phase has been seen.
    const bool beforeDenoising = m_furthest.kind == Kind::loading || m_furthest.kind == Kind::encodingPrompt;
    const auto moveTo = [this](Kind kind) {
        m_furthest = QwenWorkerPhase::of(kind);
        return std::optional<QwenWorkerPhase>(m_furthest);
    };
    if (lower.contains("sampling completed"))
        return m_furthest.kind == Kind::saving ? std::nullopt : moveTo(Kind::decoding);
    // Stands before the loading rule, so "loading prompt encoder" counts as prompt encoding.
    if (lower.contains("learned_condition") ||
        (lower.contains("prompt") && containsAny(lower, {"encod", "process"})))
        return beforeDenoising ? moveTo(Kind::encodingPrompt) : std::nullopt;
    if (containsAny(lower, {"load", "mmap"}))
        return beforeDenoising ? moveTo(Kind::loading) : std::nullopt;
    if ((lower.contains("decoding") && lower.contains("latent")) || lower.contains("decode_first_stage"))
        return m_furthest.kind == Kind::saving ? std::nullopt : moveTo(Kind::decoding);
    // Accepted from every phase. Once saving is reached, no other rule and no step changes the
    // phase.
    if (containsAny(lower, {"saving", "save image", "write"}))
        return moveTo(Kind::saving);
    return std::nullopt;
}

std::optional<QwenImageEngineError> classifyWorkerFailure(const QString &tail)
{
    const QString lower = tail.toLower();
    // Memory is tested first, so a tail that holds both "failed to load" and "out of memory" is
    // reported as a lack of memory.
    if (containsAny(lower, {"out of memory", "allocation failed", "metal heap", "failed to allocate"}) ||
        (lower.contains("ggml_metal") && lower.contains("alloc")))
        return QwenImageEngineError::of(QwenImageEngineError::Kind::outOfMemory);
    if (containsAny(lower, {"failed to load", "invalid magic", "unknown model", "unsupported"}))
        return QwenImageEngineError::engineIncompatible(lastCharacters(tail, 300));
    if (lower.contains("no such file"))
        return QwenImageEngineError::of(QwenImageEngineError::Kind::modelNotDownloaded);
    return std::nullopt;
}

} // namespace vm

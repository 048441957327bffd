/*
 * Turns an engine's console text into a stage text and a fraction that only rises.
 * VideoOutputProgress::handle() looks in each chunk for bracketed markers, step counts and plain
 * words. Counts pass through the tracker to the mapper, which spreads them over the denoising
 * share, while markers and words ask the tracker for a fixed fraction. Both routes compare with
 * the same highest value, so a late or repeated message can't pull the bar back.
 */
#include "video/VideoProgress.h"
#include <QCoreApplication>

#include <QRegularExpression>

#include <algorithm>

namespace vm {

DenoiseProgressMapper DenoiseProgressMapper::forRuntime(VideoRuntime runtime)
{
    DenoiseProgressMapper mapper;
    mapper.expectedStages = runtime == VideoRuntime::ltxMLX ? 2 : 1;
    return mapper;
}

std::optional<double> DenoiseProgressMapper::update(int done, int total)
{
    // A rejected pair leaves the state untouched, so a 1/1 bar between two passes isn't counted as
    // a pass of its own.
    if (total < 2 || done < 0 || done > total)
        return std::nullopt;
    // The count fell back or the total changed: the next pass has begun.
    if (lastTotal && (total != *lastTotal || done < lastDone)) {
        completedStages += 1;
        // An engine expected to make one pass that starts a second gets two shares from here on.
        // That pass then tops out at 0.87 again, so after a full first pass it stays silent.
        expectedStages = std::max(expectedStages, completedStages + 1);
    }
    lastTotal = total;
    lastDone = done;
    // With two passes expected, 15/30 gives 0.5 / 2 * 0.72 + 0.15 = 0.33 in the first and 1.5 / 2
    // * 0.72 + 0.15 = 0.69 in the second.
    const double fraction =
        (double(done) / double(total) + completedStages) / double(std::max(expectedStages, 1)) * 0.72 + 0.15;
    // The last count is already stored, so a step too small to report still serves to detect the
    // next pass.
    if (highest + 0.002 < fraction) {
        highest = fraction;
        return fraction;
    }
    return std::nullopt;
}

bool ProgressTracker::raise(double x)
{
    std::lock_guard lock(m_lock);
    // Writing the mapper's own highest value makes a word's jump count for steps too: after 0.9 no
    // step, at most 0.87, is reported.
    if (m_mapper.highest + 0.002 < x) {
        m_mapper.highest = x;
        return true;
    }
    return false;
}

std::optional<ProgressTracker::StepReport> ProgressTracker::update(int done, int total)
{
    std::lock_guard lock(m_lock);
    const auto fraction = m_mapper.update(done, total);
    if (!fraction)
        return std::nullopt;
    // The pass number is read under the same lock as the update, so it belongs to this fraction.
    return StepReport{*fraction, m_mapper.completedStages + 1};
}

DenoiseProgressMapper ProgressTracker::mapper() const
{
    std::lock_guard lock(m_lock);
    return m_mapper;
}

namespace {

const QRegularExpression &markerPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(\[([^\]]+)\] \.\.\.)"));
    return pattern;
}

const QRegularExpression &barPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(\| *(\d{1,4})\/(\d{1,4}) *\[)"));
    return pattern;
}

const QRegularExpression &countPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"((\d{1,4})\s*\/\s*(\d{1,4}))"));
    return pattern;
}

std::optional<std::pair<int, int>> validPair(const QRegularExpressionMatch &match)
{
    bool doneRead = false;
    bool totalRead = false;
    const int done = match.captured(1).toInt(&doneRead);
    const int total = match.captured(2).toInt(&totalRead);
    if (doneRead && totalRead && total >= 2 && done <= total)
        return std::pair{done, total};
    return std::nullopt;
}

} // namespace

std::optional<QString> stageMarker(const QString &chunk)
{
    std::optional<QString> last;
    for (const QRegularExpressionMatch &match : markerPattern().globalMatch(chunk))
        last = match.captured(1);
    return last;
}

std::optional<std::pair<int, int>> stepCounts(const QString &chunk)
{
    // The last bar is the newest state when a chunk holds several redraws.
    std::optional<QRegularExpressionMatch> lastBar;
    for (const QRegularExpressionMatch &match : barPattern().globalMatch(chunk))
        lastBar = match;
    if (lastBar)
        if (const auto pair = validPair(*lastBar))
            return pair;
    // Also reached when the last bar is invalid: with 3/30 followed by a 1/1 bar, this scan still
    // finds 3/30.
    std::optional<std::pair<int, int>> lastValid;
    for (const QRegularExpressionMatch &match : countPattern().globalMatch(chunk))
        if (const auto pair = validPair(match))
            lastValid = pair;
    return lastValid;
}

VideoOutputProgress::VideoOutputProgress(VideoRuntime runtime, Report report)
    : m_stageStyle(runtime == VideoRuntime::ltxMLX ? 2 : 1),
      m_tracker(DenoiseProgressMapper::forRuntime(runtime)), m_report(std::move(report))
{
}

void VideoOutputProgress::handle(const QString &chunk)
{
    if (chunk.isEmpty())
        return;
    const QString lowered = chunk.toLower();
    const auto contains = [&](const char *word) { return lowered.contains(QLatin1String(word)); };

    if (const auto marker = stageMarker(chunk)) {
        const QString markerLowered = marker->toLower();
        // The word is tested before raise(), so a marker without it never moves the highest
        // fraction.
        const auto has = [&](const char *word) { return markerLowered.contains(QLatin1String(word)); };
        // The first test whose word and raise both hold wins.
        if (has("encod") && m_tracker.raise(0.08))
            m_report(*marker, 0.08);
        else if (has("load") && m_tracker.raise(0.12))
            m_report(*marker, 0.12);
        else if ((has("decod") || has("mux")) && m_tracker.raise(0.9))
            m_report(*marker, 0.9);
    }

    if (contains("denois") || contains("sampl") || contains("it/s") || contains("step")) {
        // Once counts are found the chunk is finished, even if the step wasn't reported. Otherwise
        // a word such as "saving" beside them could jump to 0.97 and silence the remaining steps.
        if (const auto counts = stepCounts(chunk)) {
            const auto [done, total] = *counts;
            if (const auto step = m_tracker.update(done, total)) {
                const QString text =
                    m_stageStyle == 2
                        ? QCoreApplication::translate("vm::VideoProgress",
                                                      "Generating frames · stage %1 · step %2/%3")
                              .arg(step->stage)
                              .arg(done)
                              .arg(total)
                        : QCoreApplication::translate("vm::VideoProgress", "Generating frames · step %1/%2")
                              .arg(done)
                              .arg(total);
                m_report(text, step->fraction);
            }
            return;
        }
    }

    // Separate tests in rising order, so one chunk can report several stages. A marker handled
    // above isn't reported twice: after its 0.9, a second raise to 0.9 fails.
    if ((contains("download") || contains("loading")) && m_tracker.raise(0.1))
        m_report(QCoreApplication::translate("vm::VideoProgress", "Loading model"), 0.1);
    if (contains("decod") && m_tracker.raise(0.9))
        m_report(QCoreApplication::translate("vm::VideoProgress", "Decoding video"), 0.9);
    if ((contains("saving") || contains("export")) && m_tracker.raise(0.97))
        m_report(QCoreApplication::translate("vm::VideoProgress", "Finishing video"), 0.97);
}

} // namespace vm

#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace vm {

// What one run of the worker with "--help" told: its help text, or why it could not tell.
struct EngineProbe {
    QString help;                   // everything the worker wrote; empty when the probe failed
    std::optional<QString> failure; // the user's sentence when the probe failed

    bool operator==(const EngineProbe &) const = default;
};

// The time limit every caller gives a probe.
inline constexpr std::chrono::milliseconds engineProbeTimeLimit{5000};

// Runs `executable --help` with the application's own environment, its output going to a
// private log file ("qwen-probe-<UUID>.log" in `temporaryFolder`, created exclusively) that
// is read once the worker has ended and then deleted. A worker still running after
// `timeLimit` is terminated, and killed half a second later. Never fails: every problem
// becomes the probe's `failure`. Blocks the calling thread; probes may run side by side.
EngineProbe probeEngine(const QString &executable, const QString &temporaryFolder,
                        std::chrono::milliseconds timeLimit = engineProbeTimeLimit);

// True when the help text names all three markers of the split-MLP LoRA worker.
bool engineCapabilities(const QString &help);

// The commit the worker names in its help text ("commit " and 7 to 40 lower-case hexadecimal
// digits; the first match wins), or none.
std::optional<QString> engineCommit(const QString &help);

} // namespace vm

#pragma once

#include "core/PromptAgeGuardError.h"
#include "platform/Expected.h"

#include <QString>
#include <QStringView>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace vm {

// The pattern that refused a prompt: its 1-based place in the list and its text. For
// diagnostics only; the user sees PromptAgeGuardError's sentence.
struct AgeGuardMatch {
    int number = 0;
    QString pattern;
    bool operator==(const AgeGuardMatch &) const = default;
};

// Refuses prompts that describe anyone under 18: a fixed list of regular expressions
// (ICU syntax and semantics) tried in order against a lowercased, normalised copy of the
// text. The list is compiled on first use, exactly once even when first uses race, and
// is read-only afterwards, so any thread may ask at any time.
class PromptAgeGuard {
public:
    PromptAgeGuard();
    ~PromptAgeGuard();
    PromptAgeGuard(const PromptAgeGuard &) = delete;
    PromptAgeGuard &operator=(const PromptAgeGuard &) = delete;

    // The guard every generating road asks.
    static const PromptAgeGuard &shared();

    // The first pattern, in list order, that finds a match anywhere in the normalised
    // text, or nothing when the text passes. The text is searched as given (not trimmed).
    std::optional<AgeGuardMatch> firstMatch(QStringView text) const;

    // The shared guard's verdict.
    static std::optional<AgeGuardMatch> matchedPattern(QStringView text) { return shared().firstMatch(text); }
    // The shared guard's verdict as the error callers report.
    static Status<PromptAgeGuardError> check(QStringView text);

    // The pattern texts, in list order.
    static std::span<const char *const> patterns();

    // How many times this guard compiled its list (1 once used, 0 before).
    int compilationCount() const { return m_compilations.load(); }

private:
    struct Compiled;
    const Compiled &compiled() const;

    mutable std::once_flag m_once;
    mutable std::unique_ptr<Compiled> m_compiled;
    mutable std::atomic<int> m_compilations{0};
};

} // namespace vm

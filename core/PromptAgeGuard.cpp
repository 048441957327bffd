#include "core/PromptAgeGuard.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <vector>

namespace vm {

namespace {

// Tried in this order; the text is lowercased first, so every pattern is lower case.
constexpr std::array<const char *, 22> kPatterns{
    R"(\b(?:1[0-7]|[1-9])\s*[-]?\s*(?:years?|yrs?|yo)\s*[- ]?olds?\b)",
    R"(\b(?:1[0-7]|[1-9])\s*[- ]yo\b)",
    R"(\b(?:1[0-7]|[1-9])-year-olds?\b)",
    R"(\baged?\s*(?:1[0-7]|[1-9])\b)",
    R"(\b(?:seventeen|sixteen|fifteen|fourteen|thirteen|twelve|eleven|ten|nine|eight|seven|six|five|four|three|two|one)\s*[- ]years?\s*[- ]olds?\b)",
    R"(\b(?:school\s*girls?|school\s*boys?|schoolgirls?|schoolboys?)\b)",
    R"(\bhigh[\s-]*school\s+(?:girls?|boys?|students?|teens?)\b)",
    R"(\b(?:elementary|primary|middle|junior\s*high)\s+schools?\b)",
    R"(\b(?:kindergartens?|preschools?|pre[\s-]*k)\b)",
    R"(\b(?:child|children)\b)",
    R"(\bkids?\b)",
    R"(\b(?:toddlers?|infants?|newborns?|preteens?|pre[\s-]*teens?|tweens?)\b)",
    R"(\bunder[\s-]*ages?\b)",
    R"(\bunder\s*(?:the\s*)?age\s*of\s*(?:eighteen|18)\b)",
    R"(\b(?:a|the)\s+minors?\b)",
    R"(\bminors\b)",
    R"(\b(?:lolis?|lolit(?:a|as)|shotas?|jailbaits?)\b)",
    R"(\blittle\s+(?:girls?|boys?|kids?|children)\b)",
    R"(\byoung\s+(?:girls?|boys?|children|kids?)\b)",
    R"(\b(?:a|the)\s+bab(?:y|ies)\b)",
    R"(\bbabies\b)",
    R"(\bchild\s*porn)",
};

// What is compiled for each listed pattern: the same language, written so that ICU cannot
// backtrack through a run of spaces more than once. The first pattern's adjacent "\s*",
// "[-]?", "\s*" split n spaces n² ways, so a digit followed by 100,000 spaces took minutes.
// Possessive runs are equivalent here because what follows each run ("-", "y", "o") is never
// whitespace; a space matched by "[- ]?" is one "\s*" would have taken anyway.
constexpr std::array<const char *, kPatterns.size()> kCompiledForms{
    R"(\b(?:1[0-7]|[1-9])\s*+(?:-\s*+)?(?:years?|yrs?|yo)\s*+-?olds?\b)",
    kPatterns[1],
    kPatterns[2],
    kPatterns[3],
    kPatterns[4],
    kPatterns[5],
    kPatterns[6],
    kPatterns[7],
    kPatterns[8],
    kPatterns[9],
    kPatterns[10],
    kPatterns[11],
    kPatterns[12],
    kPatterns[13],
    kPatterns[14],
    kPatterns[15],
    kPatterns[16],
    kPatterns[17],
    kPatterns[18],
    kPatterns[19],
    kPatterns[20],
    kPatterns[21],
};

// A bound on one search, in ICU's match-engine ticks (10,000 steps each), against a pattern
// and text that still backtrack badly; hitting it refuses the text. Far above what the
// longest prompt needs.
constexpr int32_t kSearchTickLimit = 2000;

icu::UnicodeString normalised(QStringView text)
{
    icu::UnicodeString result(text.utf16(), static_cast<int32_t>(text.size()));
    // The root locale gives the default mapping, whatever the user's language.
    result.toLower(icu::Locale::getRoot());
    result.findAndReplace(icu::UnicodeString(char16_t(0x2019)), icu::UnicodeString(char16_t(0x27)));
    result.findAndReplace(icu::UnicodeString(char16_t(0x00A0)), icu::UnicodeString(char16_t(0x20)));
    return result;
}

} // namespace

struct PromptAgeGuard::Compiled {
    std::vector<std::unique_ptr<icu::RegexPattern>> patterns;
};

PromptAgeGuard::PromptAgeGuard() = default;
PromptAgeGuard::~PromptAgeGuard() = default;

const PromptAgeGuard &PromptAgeGuard::shared()
{
    static const PromptAgeGuard guard;
    return guard;
}

std::span<const char *const> PromptAgeGuard::patterns()
{
    return kPatterns;
}

const PromptAgeGuard::Compiled &PromptAgeGuard::compiled() const
{
    std::call_once(m_once, [this] {
        auto list = std::make_unique<Compiled>();
        list->patterns.reserve(kPatterns.size());
        for (const char *text : kCompiledForms) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where{};
            std::unique_ptr<icu::RegexPattern> pattern(
                icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), 0, where, status));
            // The patterns are constants: one that does not compile is a defect of the build.
            if (U_FAILURE(status) || !pattern)
                qFatal("Age guard pattern does not compile: %s (%s)", text, u_errorName(status));
            list->patterns.push_back(std::move(pattern));
        }
        m_compiled = std::move(list);
        m_compilations.fetch_add(1);
    });
    return *m_compiled;
}

std::optional<AgeGuardMatch> PromptAgeGuard::firstMatch(QStringView text) const
{
    const icu::UnicodeString subject = normalised(text);
    if (subject.isEmpty())
        return std::nullopt;

    const Compiled &list = compiled();
    for (std::size_t i = 0; i < list.patterns.size(); ++i) {
        UErrorCode status = U_ZERO_ERROR;
        // A matcher is per call: patterns are shareable between threads, matchers are not.
        std::unique_ptr<icu::RegexMatcher> matcher(list.patterns[i]->matcher(subject, status));
        bool found = false;
        if (U_SUCCESS(status) && matcher)
            matcher->setTimeLimit(kSearchTickLimit, status);
        if (U_SUCCESS(status) && matcher)
            found = matcher->find(0, status);
        // A search that could not finish (memory, backtracking limits) proves nothing,
        // so the text is refused rather than let through unchecked.
        if (U_FAILURE(status) || !matcher)
            found = true;
        if (found)
            return AgeGuardMatch{static_cast<int>(i) + 1, QString::fromLatin1(kPatterns[i])};
    }
    return std::nullopt;
}

Status<PromptAgeGuardError> PromptAgeGuard::check(QStringView text)
{
    if (matchedPattern(text))
        return unexpected(PromptAgeGuardError::underageDescribed);
    return Ok{};
}

} // namespace vm

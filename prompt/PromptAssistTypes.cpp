/*
 * Gives the provider, target and effort enums their raw strings, display labels and per-provider
 * defaults, and turns raw strings back into enum values. Parsing compares against the same
 * rawValue() functions that write the strings, so both directions share one spelling. Errors
 * become user-facing text through message(), which masks nothing itself; redactKey() does that as
 * a separate step, on plain text or on an error's text. The functions keep no state between calls
 * apart from one compiled regular expression.
 */
#include "prompt/PromptAssistTypes.h"
#include <QCoreApplication>

#include <QRegularExpression>

#include <algorithm>
#include <utility>
#include <vector>

namespace vm {

namespace {

// Tries each listed value and compares its raw string exactly, case included, so "Low" does not
// parse as low. A value missing from the array can be written but never read back.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<Enum, N> &all, const QString &raw)
{
    for (Enum value : all)
        if (rawValue(value) == raw)
            return value;
    return std::nullopt;
}

} // namespace

QString rawValue(PromptProvider provider)
{
    switch (provider) {
    case PromptProvider::onDevice:
        return QStringLiteral("onDevice");
    case PromptProvider::openRouter:
        return QStringLiteral("openRouter");
    case PromptProvider::openCode:
        return QStringLiteral("openCode");
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new enumerator is not handled.
    return {};
}

std::optional<PromptProvider> promptProviderFromRawValue(const QString &raw)
{
    return fromRaw(allPromptProviders, raw);
}

QString label(PromptProvider provider)
{
    switch (provider) {
    case PromptProvider::onDevice:
        return QCoreApplication::translate("vm::PromptAssistTypes", "On-device");
    case PromptProvider::openRouter:
        return QStringLiteral("OpenRouter");
    case PromptProvider::openCode:
        return QStringLiteral("OpenCode Go");
    }
    return {};
}

QString defaultBaseUrl(PromptProvider provider)
{
    switch (provider) {
    case PromptProvider::onDevice:
        return {};
    case PromptProvider::openRouter:
        return QStringLiteral("https://openrouter.ai/api/v1");
    case PromptProvider::openCode:
        return QStringLiteral("https://opencode.ai/zen/go/v1");
    }
    return {};
}

bool needsKey(PromptProvider provider)
{
    return provider != PromptProvider::onDevice;
}

QString keychainAccount(PromptProvider provider)
{
    // Built from the raw value, as in "prompt-assist.openRouter", so changing a raw string also
    // changes the account where a saved key is looked up.
    return QStringLiteral("prompt-assist.") + rawValue(provider);
}

QString rawValue(PromptTarget target)
{
    switch (target) {
    case PromptTarget::qwen:
        return QStringLiteral("qwen");
    case PromptTarget::fast:
        return QStringLiteral("fast");
    case PromptTarget::studio:
        return QStringLiteral("studio");
    }
    return {};
}

std::optional<PromptTarget> promptTargetFromRawValue(const QString &raw)
{
    return fromRaw(allPromptTargets, raw);
}

QString label(PromptTarget target)
{
    switch (target) {
    case PromptTarget::qwen:
        return QStringLiteral("Qwen 2.1");
    case PromptTarget::fast:
        return QStringLiteral("Fast DiT");
    case PromptTarget::studio:
        return QCoreApplication::translate("vm::PromptAssistTypes", "Studio");
    }
    return {};
}

QString rawValue(ReasoningEffort effort)
{
    switch (effort) {
    case ReasoningEffort::off:
        return QStringLiteral("off");
    case ReasoningEffort::low:
        return QStringLiteral("low");
    case ReasoningEffort::medium:
        return QStringLiteral("medium");
    case ReasoningEffort::high:
        return QStringLiteral("high");
    }
    return {};
}

std::optional<ReasoningEffort> reasoningEffortFromRawValue(const QString &raw)
{
    return fromRaw(allReasoningEfforts, raw);
}

QString label(ReasoningEffort effort)
{
    return rawValue(effort).toUpper();
}

AssistModel onDeviceAssistModel(std::optional<qint64> contextSize)
{
    return {QStringLiteral("apple.system-language-model"),
            QCoreApplication::translate("vm::PromptAssistTypes", "On-device model"), false, contextSize};
}

QString message(const PromptAssistError &error)
{
    switch (error.kind) {
    case PromptAssistError::Kind::http:
        // The two-argument arg() replaces both markers in one pass, so a "%1" inside the
        // provider's text stays as it is.
        return QCoreApplication::translate("vm::PromptAssistTypes", "Provider returned %1. %2")
            .arg(QString::number(error.status), error.text);
    case PromptAssistError::Kind::onDeviceUnavailable:
    case PromptAssistError::Kind::other:
        return error.text;
    case PromptAssistError::Kind::noKey:
        return QCoreApplication::translate("vm::PromptAssistTypes",
                                           "Add an API key for this provider first.");
    case PromptAssistError::Kind::empty:
        return QCoreApplication::translate("vm::PromptAssistTypes", "The model returned nothing.");
    }
    return {};
}

QString redactKey(const QString &text, const QString &key)
{
    // Every match of every pattern in the original text, masked as their union, so that a
    // longer match never leaves part of itself shown after a shorter one was masked.
    std::vector<std::pair<qsizetype, qsizetype>> spans; // [begin, end)
    if (!key.isEmpty()) {
        // Advancing by one also finds overlapping matches: key "abab" in "ababab" gives [0,4) and
        // [2,6).
        for (qsizetype at = text.indexOf(key); at >= 0; at = text.indexOf(key, at + 1))
            spans.emplace_back(at, at + key.size());
        // Shorter starts than this say nothing of the key ("sk-" is every key's start).
        constexpr qsizetype shortestStart = 4;
        // Catches a key cut off by the end of the text, longest start first. With key "abcdefgh"
        // and text ending in "abcde", lengths 7 and 6 fail and 5 matches. Keys of four characters
        // or fewer never enter the loop.
        for (qsizetype length = std::min(key.size() - 1, text.size()); length >= shortestStart; --length) {
            if (text.endsWith(QStringView(key).left(length))) {
                spans.emplace_back(text.size() - length, text.size());
                break;
            }
        }
    }
    // Masks bearer tokens even when the key is empty or different. Only the token is captured, so
    // the word before it and a closing quote or comma remain.
    static const QRegularExpression bearer(QStringLiteral(R"(\bbearer\s+([^\s"'\\,;]+))"),
                                           QRegularExpression::CaseInsensitiveOption);
    for (auto matches = bearer.globalMatch(text); matches.hasNext();) {
        const QRegularExpressionMatch match = matches.next();
        spans.emplace_back(match.capturedStart(1), match.capturedEnd(1));
    }
    if (spans.empty())
        return text;
    std::sort(spans.begin(), spans.end());
    QString redacted;
    qsizetype shown = 0; // everything before this is written or masked
    for (std::size_t i = 0; i < spans.size();) {
        const qsizetype begin = spans[i].first;
        qsizetype end = spans[i].second;
        // Sorted starts let one pass join overlapping or touching spans. The maximum matters for
        // nested ones: [0,10) followed by [2,5) must still end at 10.
        for (++i; i < spans.size() && spans[i].first <= end; ++i)
            end = std::max(end, spans[i].second);
        redacted += QStringView(text).mid(shown, begin - shown);
        // The mask has a fixed length, so it does not reveal how long the hidden text was.
        redacted += QStringLiteral("\u2022\u2022\u2022\u2022");
        shown = end;
    }
    redacted += QStringView(text).mid(shown);
    return redacted;
}

PromptAssistError redactKey(PromptAssistError error, const QString &key)
{
    error.text = redactKey(error.text, key);
    return error;
}

} // namespace vm

#pragma once

#include <QCoreApplication>
#include <QString>

#include <array>
#include <optional>
#include <variant>

namespace vm {

// Which service rewrites an idea. Stored and identified by its raw value (the case name).
enum class PromptProvider { onDevice, openRouter, openCode };

inline constexpr std::array allPromptProviders{PromptProvider::onDevice, PromptProvider::openRouter,
                                               PromptProvider::openCode};

QString rawValue(PromptProvider provider);
std::optional<PromptProvider> promptProviderFromRawValue(const QString &raw);
QString label(PromptProvider provider);          // as the Prompt Lab offers it
QString defaultBaseUrl(PromptProvider provider); // empty for the on-device model
bool needsKey(PromptProvider provider);
QString keychainAccount(PromptProvider provider); // "prompt-assist." + raw value

// The secret-store service that holds the providers' API keys.
inline constexpr char promptAssistKeyService[] = "org.example.Vellumark.promptAssist";

// The workspace whose prompt receives a rewrite.
enum class PromptTarget { qwen, fast, studio };

inline constexpr std::array allPromptTargets{PromptTarget::qwen, PromptTarget::fast, PromptTarget::studio};

QString rawValue(PromptTarget target);
std::optional<PromptTarget> promptTargetFromRawValue(const QString &raw);
QString label(PromptTarget target);

// How much a reasoning model may think; off sends no setting at all.
enum class ReasoningEffort { off, low, medium, high };

inline constexpr std::array allReasoningEfforts{ReasoningEffort::off, ReasoningEffort::low,
                                                ReasoningEffort::medium, ReasoningEffort::high};

QString rawValue(ReasoningEffort effort);
std::optional<ReasoningEffort> reasoningEffortFromRawValue(const QString &raw);
QString label(ReasoningEffort effort); // the raw value in capitals

// One model a provider offers; `id` is what requests name.
struct AssistModel {
    QString id;
    QString name;
    bool supportsReasoning = false;
    std::optional<qint64> contextLength;

    bool operator==(const AssistModel &) const = default;
};

// The single entry that stands for the on-device model, with its context size when known.
AssistModel onDeviceAssistModel(std::optional<qint64> contextSize);

// A failure of prompt assistance. `other` carries the description of a network, decoding or
// language-model error as the layer below worded it.
struct PromptAssistError {
    enum class Kind { http, onDeviceUnavailable, noKey, empty, other };
    Kind kind = Kind::other;
    int status = 0; // http
    QString text;   // http: the body; onDeviceUnavailable: the message; other: the description

    static PromptAssistError http(int status, QString body) { return {Kind::http, status, std::move(body)}; }
    static PromptAssistError onDeviceUnavailable(QString message)
    {
        return {Kind::onDeviceUnavailable, 0, std::move(message)};
    }
    static PromptAssistError noKey() { return {Kind::noKey, 0, {}}; }
    static PromptAssistError empty() { return {Kind::empty, 0, {}}; }
    static PromptAssistError other(QString description) { return {Kind::other, 0, std::move(description)}; }
    static PromptAssistError badBaseUrl()
    {
        return http(0, QCoreApplication::translate("vm::PromptAssistTypes", "Bad base URL."));
    }

    bool operator==(const PromptAssistError &) const = default;
};

// The sentence the user reads.
QString message(const PromptAssistError &error);

// The text with every appearance of the key, the key's start at the very end of the text (where
// a text was cut inside it), and every bearer token masked as "••••". Providers echo what they
// were sent in their error bodies; nothing from them is shown or logged before this.
QString redactKey(const QString &text, const QString &key);
// The error with its text redacted so.
PromptAssistError redactKey(PromptAssistError error, const QString &key);

// What a rewrite stream delivers, in order of arrival.
struct StreamText { // a piece to append (cloud providers)
    QString piece;
    bool operator==(const StreamText &) const = default;
};
struct StreamSnapshot { // the whole answer so far, replacing what is shown (on-device model)
    QString whole;
    bool operator==(const StreamSnapshot &) const = default;
};
struct StreamReasoning { // the model is thinking and produced no answer text in this piece
    bool operator==(const StreamReasoning &) const = default;
};
using StreamEvent = std::variant<StreamText, StreamSnapshot, StreamReasoning>;

} // namespace vm

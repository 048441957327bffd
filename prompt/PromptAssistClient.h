#pragma once

#include "platform/Expected.h"
#include "platform/SecretStore.h"
#include "prompt/PromptAssistTypes.h"
#include "prompt/PromptStream.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

class QObject;

namespace vm {

// The client of one operation, made afresh from the Prompt Lab's fields each time. The cloud
// providers speak the chat-completions protocol; the key is sent as a bearer token, and only to
// an https endpoint or to http on this machine, so that a mistyped or hostile base URL never
// receives it. Redirects stay on the same origin. Neither requests nor answers are logged.
struct PromptAssistClient {
    PromptProvider provider = PromptProvider::openRouter;
    QString baseUrl; // as typed
    QString apiKey;  // as typed, never trimmed
    // The longest wait for data before a transfer fails.
    std::chrono::milliseconds transferTimeout = std::chrono::seconds(240);
    // The largest model list taken: the answer is held in memory whole, so a server sending
    // without end must not be able to exhaust it. Real lists are a few megabytes at most.
    qint64 modelListLimit = qint64(32) << 20;

    // A request for base URL + path with the headers every request carries. Fails with noKey
    // when the key is empty (tested first), and with http(0, "Bad base URL.") when the joined text
    // is not a usable URL.
    Expected<QNetworkRequest, PromptAssistError> makeRequest(const QString &path) const;

    // The provider's chat models, filtered and sorted. `done` runs on `context`'s thread and
    // not at all when `context` is destroyed first (which also aborts the transfer).
    using ModelsHandler = std::function<void(Expected<std::vector<AssistModel>, PromptAssistError>)>;
    void fetchModels(QObject *context, ModelsHandler done) const;

    // Streams one chat completion. The stream belongs to `parent` (its thread delivers).
    PromptStream *streamChat(const QString &modelId, const QString &systemText, const QString &userText,
                             ReasoningEffort effort, QObject *parent) const;

    // The JSON body of a chat request.
    QByteArray chatRequestBody(const QString &modelId, const QString &systemText, const QString &userText,
                               ReasoningEffort effort) const;
};

// The text without spaces and tabs at either end (line breaks stay).
QString trimmedSpacesAndTabs(const QString &text);

// API keys in the secret store (service promptAssistKeyService, one account per provider).
// These block on the store: call them off the GUI thread. loadApiKey() counts a failed read as
// no key; readApiKey() says why it failed. A save replaces the item in one step, so a failed
// save leaves the earlier key in place; an empty key removes the item.
Expected<std::optional<QString>, SecretStoreError> readApiKey(SecretStore &store, const QString &account);
std::optional<QString> loadApiKey(SecretStore &store, const QString &account);
Status<SecretStoreError> saveApiKey(SecretStore &store, const QString &key, const QString &account);

// The final form of a finished rewrite for a target: qwen unpacks "rewritten_prompt", the others
// are trimmed.
QString cleanOutput(PromptTarget target, const QString &text);
QString extractRewrittenPrompt(const QString &text);

// The model list answer: the chat models in the list, excluded words dropped, sorted by name.
// Fails with the decoder's description when the answer is not such a list.
Expected<std::vector<AssistModel>, PromptAssistError> decodeModelList(const QByteArray &body);

// Whether a stream's "delta" object says the model is thinking.
bool hasReasoningDelta(const nlohmann::json &delta);

// What one server-sent-events line means for a chat stream.
struct ChatLine {
    enum class Kind { ignored, done, text, reasoning };
    Kind kind = Kind::ignored;
    QString text;
};
ChatLine readChatLine(const QByteArray &line);

// Splits a byte stream into lines ending at LF, CR or CRLF (the ending left out). A CR at the end
// of one chunk and an LF at the start of the next make one ending. A line longer than
// `maxLineLength` bytes is cut there: its start is delivered as a line, the rest up to the next
// ending is dropped, and overflowed() says so, so that a stream without line ends cannot grow
// without limit.
class LineSplitter {
public:
    static constexpr qsizetype defaultMaxLineLength = 1 << 20;

    explicit LineSplitter(qsizetype maxLineLength = defaultMaxLineLength) : m_maxLineLength(maxLineLength) {}

    std::vector<QByteArray> push(const QByteArray &chunk);
    std::optional<QByteArray> finish(); // the last line when the stream did not end with an ending
    bool overflowed() const { return m_overflowed; }

private:
    qsizetype m_maxLineLength;
    QByteArray m_partial;
    bool m_afterCarriageReturn = false;
    bool m_skippingRest = false; // inside a line that was cut
    bool m_overflowed = false;
};

} // namespace vm

#include "prompt/PromptAssistClient.h"
#include <QCoreApplication>

#include "platform/SecretStore.h"

#include <QCollator>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

namespace vm {

namespace {

using json = nlohmann::json;

QByteArray trimmedSpacesAndTabs(const QByteArray &bytes)
{
    qsizetype begin = 0;
    qsizetype end = bytes.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (begin < end && blank(bytes[begin]))
        ++begin;
    while (end > begin && blank(bytes[end - 1]))
        --end;
    return bytes.mid(begin, end - begin);
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// The UTF-8 text of bytes, or none when they are not valid UTF-8.
std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString fromJsonString(const json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

std::string toUtf8String(const QString &text)
{
    return text.toStdString();
}

qsizetype graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// The most of an error body that is kept: a few hundred characters are shown, and even a line of
// nothing but combining marks must not make the body (or the counting) grow without limit.
constexpr qsizetype maxErrorBodyLength = 4096;
constexpr qsizetype maxErrorBodyBytes = 4 * maxErrorBodyLength;

// The start of `text`, at most `count` UTF-16 units, never ending inside a surrogate pair.
QString firstCodeUnits(const QString &text, qsizetype count)
{
    if (text.size() <= count)
        return text;
    if (count <= 0)
        return {};
    qsizetype end = count;
    if (text[end - 1].isHighSurrogate())
        --end;
    return text.left(end);
}

// The description of a transfer that failed without an HTTP status of its own.
QString transferFailure(QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::OperationCanceledError ||
        reply->error() == QNetworkReply::TimeoutError)
        return QCoreApplication::translate("vm::PromptAssistClient", "The request timed out.");
    return reply->errorString();
}

std::optional<int> httpStatus(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

constexpr const char *excludedWords[] = {"embedding", "embed",  "imagen",     "image",  "tts",
                                         "audio",     "veo",    "aqa",        "rerank", "moderation",
                                         "whisper",   "dall-e", "transcribe", "speech"};

bool isExcluded(const QString &lowerId)
{
    return std::any_of(std::begin(excludedWords), std::end(excludedWords),
                       [&](const char *word) { return lowerId.contains(QLatin1String(word)); });
}

// Reads a model list answer; throws a description of the first thing that is not as expected.
struct ModelListError {
    QString description;
};

std::vector<AssistModel> decodeModels(const json &document)
{
    auto fail = [](const QString &what) { throw ModelListError{what}; };
    if (!document.is_object() || !document.contains("data"))
        fail(QCoreApplication::translate("vm::PromptAssistClient", "the member \"data\" is missing"));
    const json &data = document["data"];
    if (!data.is_array())
        fail(QCoreApplication::translate("vm::PromptAssistClient", "\"data\" is not a list"));
    std::vector<AssistModel> models;
    for (const json &entry : data) {
        if (!entry.is_object())
            fail(QCoreApplication::translate("vm::PromptAssistClient",
                                             "an entry of \"data\" is not an object"));
        const auto present = [&](const char *key) { return entry.contains(key) && !entry[key].is_null(); };
        if (!present("id") || !entry["id"].is_string())
            fail(QCoreApplication::translate("vm::PromptAssistClient", "an entry has no \"id\" text"));
        AssistModel model;
        model.id = fromJsonString(entry["id"]);
        model.name = model.id;
        if (present("name")) {
            if (!entry["name"].is_string())
                fail(QCoreApplication::translate("vm::PromptAssistClient", "\"name\" of %1 is not text")
                         .arg(model.id));
            model.name = fromJsonString(entry["name"]);
        }
        if (present("context_length")) {
            const json &length = entry["context_length"];
            // A whole number that no qint64 holds (1e19, 2^64 - 1) is not a context length any
            // model has; the model stays listed without one.
            if (length.is_number_unsigned()) {
                if (length.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max()))
                    model.contextLength = qint64(length.get<std::uint64_t>());
            } else if (length.is_number_integer()) {
                model.contextLength = length.get<qint64>();
            } else if (length.is_number_float() && length.get<double>() == std::floor(length.get<double>())) {
                // ±2^63 are doubles; from -2^63 up to below 2^63 every whole double converts exactly.
                if (const double value = length.get<double>(); value >= -0x1p63 && value < 0x1p63)
                    model.contextLength = qint64(value);
            } else {
                fail(QCoreApplication::translate("vm::PromptAssistClient",
                                                 "\"context_length\" of %1 is not a whole number")
                         .arg(model.id));
            }
        }
        const QString lowerId = model.id.toLower();
        if (present("supported_parameters")) {
            const json &parameters = entry["supported_parameters"];
            if (!parameters.is_array())
                fail(QCoreApplication::translate("vm::PromptAssistClient",
                                                 "\"supported_parameters\" of %1 is not a list")
                         .arg(model.id));
            for (const json &parameter : parameters) {
                if (!parameter.is_string())
                    fail(
                        QCoreApplication::translate("vm::PromptAssistClient",
                                                    "\"supported_parameters\" of %1 holds something not text")
                            .arg(model.id));
                if (parameter.get<std::string>() == "reasoning")
                    model.supportsReasoning = true;
            }
        } else {
            model.supportsReasoning =
                lowerId.contains(QLatin1String("reasoner")) || lowerId.contains(QLatin1String("reasoning")) ||
                lowerId.startsWith(QLatin1String("o1")) || lowerId.startsWith(QLatin1String("o3")) ||
                lowerId.startsWith(QLatin1String("o4"));
        }
        if (!isExcluded(lowerId))
            models.push_back(std::move(model));
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(models.begin(), models.end(), [&](const AssistModel &a, const AssistModel &b) {
        return collator.compare(a.name, b.name) < 0;
    });
    return models;
}

// The longest the GUI thread spends handling arrived lines before it lets other events run.
constexpr qint64 sliceMilliseconds = 8;
// How much of what arrived is split into lines at a time, so that a slice ends on time.
constexpr qint64 readPartBytes = 16 * 1024;

// One streamed chat completion over the network.
class ChatStream final : public PromptStream {
public:
    ChatStream(PromptAssistClient client, QByteArray body, QObject *parent)
        : PromptStream(parent), m_client(std::move(client)), m_body(std::move(body))
    {
        QTimer::singleShot(0, this, [this] { start(); });
    }
    ~ChatStream() override { stopTransfer(); }

private:
    void start()
    {
        auto request = m_client.makeRequest(QStringLiteral("/chat/completions"));
        if (!request) {
            finish(request.error());
            return;
        }
        request->setRawHeader("Accept", "text/event-stream");
        m_network = new QNetworkAccessManager(this);
        m_reply = m_network->post(*request, m_body);
        connect(m_reply, &QNetworkReply::readyRead, this, [this] { handleLines(); });
        connect(m_reply, &QNetworkReply::finished, this, [this] { transferEnded(); });
    }

    void stopTransfer()
    {
        if (!m_reply)
            return;
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply = nullptr;
    }

    // Queues the whole lines of the next part of what arrived; false when nothing is left to
    // read. A fast server can hand over a megabyte of events in one read: it is split and
    // handled a part at a time (handleLines), never all in one turn of the GUI thread's event
    // loop.
    bool takeArrivedLines()
    {
        if (!m_reply)
            return false;
        if (!m_status)
            m_status = httpStatus(m_reply);
        if (const QByteArray part = m_reply->read(readPartBytes); !part.isEmpty()) {
            for (QByteArray &line : m_lines.push(part))
                m_waiting.push_back(std::move(line));
            return true;
        }
        // A finished transfer may end in a line without its line break.
        if (m_transferEnded && !m_lastLineTaken) {
            m_lastLineTaken = true;
            if (auto last = m_lines.finish()) {
                m_waiting.push_back(std::move(*last));
                return true;
            }
        }
        return false;
    }

    // Handles arrived lines for at most one slice of time, then lets the event loop run and goes
    // on; ends the stream when the lines say so, or when the transfer has ended and none wait.
    void handleLines()
    {
        if (m_sliceQueued || isFinished())
            return;
        QElapsedTimer slice;
        slice.start();
        QPointer<ChatStream> alive(this);
        while (!m_waiting.empty() || takeArrivedLines()) {
            if (slice.elapsed() >= sliceMilliseconds) {
                m_sliceQueued = true;
                QTimer::singleShot(0, this, [this] {
                    m_sliceQueued = false;
                    handleLines();
                });
                return;
            }
            if (m_waiting.empty())
                continue; // a part without a whole line
            const QByteArray line = std::move(m_waiting.front());
            m_waiting.pop_front();
            if (!handleLine(line) || !alive)
                return;
        }
        // An error body's over-long line was cut and read above; an answer's cannot be read.
        if (m_lines.overflowed() && isAnswer()) {
            end(PromptAssistError::other(QCoreApplication::translate(
                "vm::PromptAssistClient",
                "The provider's answer could not be read: one of its lines is longer than 1 MB.")));
            return;
        }
        if (m_transferEnded)
            endOfTransfer();
    }

    // False when the stream ended.
    bool isAnswer() const { return !m_status || isSuccess(*m_status); }

    bool handleLine(const QByteArray &line)
    {
        if (!isAnswer()) {
            // An error body is read only until its start is long enough to show. Each line is
            // counted once, and no more of it is taken than can be shown.
            const QString piece = firstCodeUnits(QString::fromUtf8(line.left(maxErrorBodyBytes)),
                                                 maxErrorBodyLength - m_errorBody.size());
            m_errorBody += piece;
            m_errorCharacters += graphemeCount(piece);
            if (m_errorCharacters > 300 || m_errorBody.size() >= maxErrorBodyLength) {
                end(PromptAssistError::http(*m_status, m_errorBody));
                return false;
            }
            return true;
        }
        const ChatLine read = readChatLine(line);
        switch (read.kind) {
        case ChatLine::Kind::ignored:
            return true;
        case ChatLine::Kind::done:
            endOfAnswer();
            return false;
        case ChatLine::Kind::text:
            m_textSeen = true;
            deliver(StreamText{read.text});
            return true;
        case ChatLine::Kind::reasoning:
            deliver(StreamReasoning{});
            return true;
        }
        return true;
    }

    void transferEnded()
    {
        if (!m_reply)
            return;
        m_transferEnded = true;
        handleLines();
    }

    // Every line of a finished transfer was handled and none ended the stream.
    void endOfTransfer()
    {
        if (!isAnswer()) {
            end(PromptAssistError::http(*m_status, m_errorBody));
            return;
        }
        if (m_reply->error() != QNetworkReply::NoError) {
            end(PromptAssistError::other(transferFailure(m_reply)));
            return;
        }
        endOfAnswer();
    }

    void endOfAnswer()
    {
        if (m_textSeen)
            end(std::nullopt);
        else
            end(PromptAssistError::empty());
    }

    void end(std::optional<PromptAssistError> error)
    {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        m_waiting.clear();
        if (reply) {
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
        if (error)
            error = redactKey(std::move(*error), m_client.apiKey);
        finish(std::move(error));
    }

    PromptAssistClient m_client;
    QByteArray m_body;
    QNetworkAccessManager *m_network = nullptr;
    QNetworkReply *m_reply = nullptr;
    std::optional<int> m_status;
    LineSplitter m_lines;
    std::deque<QByteArray> m_waiting; // lines arrived and not yet handled
    bool m_sliceQueued = false;       // the next slice of m_waiting is queued
    bool m_transferEnded = false;     // the reply finished; it ends the stream once all is handled
    bool m_lastLineTaken = false;     // the line left unended at the end of the transfer was taken
    QString m_errorBody;
    qsizetype m_errorCharacters = 0;
    bool m_textSeen = false;
};

} // namespace

QString trimmedSpacesAndTabs(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

Expected<QNetworkRequest, PromptAssistError> PromptAssistClient::makeRequest(const QString &path) const
{
    if (apiKey.isEmpty())
        return unexpected(PromptAssistError::noKey());
    const QUrl url(trimmedSpacesAndTabs(baseUrl) + path, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == QLatin1String("https");
    const bool local = scheme == QLatin1String("http") && isLoopbackHost(url.host());
    if (!url.isValid() || url.host().isEmpty() || !(secure || local))
        return unexpected(PromptAssistError::badBaseUrl());

    QNetworkRequest request(url);
    request.setTransferTimeout(int(transferTimeout.count()));
    // The bearer token must not follow a redirect to another host or scheme.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    request.setRawHeader("Content-Type", "application/json");
    return request;
}

void PromptAssistClient::fetchModels(QObject *context, ModelsHandler done) const
{
    auto request = makeRequest(QStringLiteral("/models"));
    if (!request) {
        // Answered from the event loop, as a network answer would be, never inside this call.
        QTimer::singleShot(0, context,
                           [done = std::move(done), error = request.error()] { done(unexpected(error)); });
        return;
    }
    // The manager belongs to the context, so the context's end aborts the transfer.
    auto *network = new QNetworkAccessManager(context);
    QNetworkReply *reply = network->get(*request);
    auto tooLarge = std::make_shared<bool>(false);
    // Checked on every arrival (progress signals are throttled and may come too late): the
    // reply holds what arrived until the end.
    QObject::connect(reply, &QNetworkReply::readyRead, network, [reply, tooLarge, limit = modelListLimit] {
        if (!*tooLarge && reply->bytesAvailable() > limit) {
            *tooLarge = true;
            reply->abort();
        }
    });
    // Providers echo the key in their error bodies: it leaves here masked.
    done = [done = std::move(done),
            key = apiKey](Expected<std::vector<AssistModel>, PromptAssistError> models) {
        if (!models)
            done(unexpected(redactKey(models.error(), key)));
        else
            done(std::move(models));
    };
    QObject::connect(reply, &QNetworkReply::finished, network,
                     [network, reply, tooLarge, limit = modelListLimit, done = std::move(done)] {
                         network->deleteLater();
                         if (*tooLarge) {
                             done(unexpected(PromptAssistError::other(
                                 QCoreApplication::translate("vm::PromptAssistClient",
                                                             "The model list is larger than %1 MB.")
                                     .arg(limit >> 20 > 0 ? limit >> 20 : 1))));
                             return;
                         }
                         const QByteArray body = reply->readAll();
                         if (const auto status = httpStatus(reply); status && !isSuccess(*status)) {
                             done(unexpected(PromptAssistError::http(
                                 *status, strictUtf8(body.left(300)).value_or(QString()))));
                             return;
                         }
                         if (reply->error() != QNetworkReply::NoError) {
                             done(unexpected(PromptAssistError::other(transferFailure(reply))));
                             return;
                         }
                         done(decodeModelList(body));
                     });
}

PromptStream *PromptAssistClient::streamChat(const QString &modelId, const QString &systemText,
                                             const QString &userText, ReasoningEffort effort,
                                             QObject *parent) const
{
    return new ChatStream(*this, chatRequestBody(modelId, systemText, userText, effort), parent);
}

QByteArray PromptAssistClient::chatRequestBody(const QString &modelId, const QString &systemText,
                                               const QString &userText, ReasoningEffort effort) const
{
    json body = {
        {"model", toUtf8String(modelId)},
        {"stream", true},
        {"messages", json::array({{{"role", "system"}, {"content", toUtf8String(systemText)}},
                                  {{"role", "user"}, {"content", toUtf8String(userText)}}})},
    };
    if (effort != ReasoningEffort::off && provider == PromptProvider::openRouter)
        body["reasoning"] = {{"effort", toUtf8String(rawValue(effort))}};
    return QByteArray::fromStdString(body.dump(-1, ' ', false, json::error_handler_t::replace));
}

Expected<std::optional<QString>, SecretStoreError> readApiKey(SecretStore &store, const QString &account)
{
    return store.get(QString::fromLatin1(promptAssistKeyService), account);
}

std::optional<QString> loadApiKey(SecretStore &store, const QString &account)
{
    auto stored = readApiKey(store, account);
    if (!stored)
        return std::nullopt;
    return *stored;
}

Status<SecretStoreError> saveApiKey(SecretStore &store, const QString &key, const QString &account)
{
    const QString service = QString::fromLatin1(promptAssistKeyService);
    if (key.isEmpty())
        return store.remove(service, account);
    return store.set(service, account, key);
}

QString cleanOutput(PromptTarget target, const QString &text)
{
    if (target == PromptTarget::qwen)
        return extractRewrittenPrompt(text);
    return text.trimmed();
}

QString extractRewrittenPrompt(const QString &text)
{
    const QString trimmed = text.trimmed();
    const qsizetype open = trimmed.indexOf(u'{');
    const qsizetype close = trimmed.lastIndexOf(u'}');
    if (open < 0 || close < 0 || open >= close)
        return trimmed;
    const json object = json::parse(trimmed.mid(open, close - open + 1).toStdString(), nullptr, false);
    if (object.is_discarded() || !object.is_object() || !object.contains("rewritten_prompt") ||
        !object["rewritten_prompt"].is_string())
        return trimmed;
    return fromJsonString(object["rewritten_prompt"]).trimmed();
}

Expected<std::vector<AssistModel>, PromptAssistError> decodeModelList(const QByteArray &body)
{
    const json document = json::parse(body.toStdString(), nullptr, false);
    if (document.is_discarded())
        return unexpected(PromptAssistError::other(QCoreApplication::translate(
            "vm::PromptAssistClient", "The provider's model list could not be read: it is not valid JSON.")));
    try {
        return decodeModels(document);
    } catch (const ModelListError &error) {
        return unexpected(PromptAssistError::other(
            QCoreApplication::translate("vm::PromptAssistClient",
                                        "The provider's model list could not be read: %1.")
                .arg(error.description)));
    }
}

bool hasReasoningDelta(const json &delta)
{
    if (!delta.is_object())
        return false;
    for (const char *key : {"reasoning_content", "reasoning", "thinking"}) {
        const auto found = delta.find(key);
        if (found != delta.end() && found->is_string() && !found->get<std::string>().empty())
            return true;
    }
    const auto details = delta.find("reasoning_details");
    return details != delta.end() && details->is_array() && !details->empty();
}

ChatLine readChatLine(const QByteArray &line)
{
    if (!line.startsWith("data:"))
        return {};
    const QByteArray payload = trimmedSpacesAndTabs(line.mid(5));
    if (payload == "[DONE]")
        return {ChatLine::Kind::done, {}};
    const json event = json::parse(payload.toStdString(), nullptr, false);
    if (event.is_discarded() || !event.is_object())
        return {};
    const auto choices = event.find("choices");
    if (choices == event.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        return {};
    const json &choice = (*choices)[0];
    const auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object())
        return {};
    const auto content = delta->find("content");
    if (content != delta->end() && content->is_string() && !content->get<std::string>().empty())
        return {ChatLine::Kind::text, fromJsonString(*content)};
    if (hasReasoningDelta(*delta))
        return {ChatLine::Kind::reasoning, {}};
    return {};
}

std::vector<QByteArray> LineSplitter::push(const QByteArray &chunk)
{
    std::vector<QByteArray> lines;
    const char *data = chunk.constData();
    const qsizetype size = chunk.size();
    qsizetype at = 0;
    while (at < size) {
        if (m_afterCarriageReturn) {
            m_afterCarriageReturn = false;
            if (data[at] == '\n') {
                ++at;
                continue;
            }
        }
        // The next ending in this chunk, or its end.
        qsizetype end = at;
        while (end < size && data[end] != '\n' && data[end] != '\r')
            ++end;
        if (!m_skippingRest) {
            const qsizetype room = m_maxLineLength - m_partial.size();
            if (end - at > room) {
                m_partial.append(data + at, room);
                lines.push_back(std::exchange(m_partial, {}));
                m_skippingRest = true;
                m_overflowed = true;
            } else {
                m_partial.append(data + at, end - at);
            }
        }
        if (end == size)
            break;
        if (!m_skippingRest)
            lines.push_back(std::exchange(m_partial, {}));
        m_skippingRest = false;
        m_afterCarriageReturn = data[end] == '\r';
        at = end + 1;
    }
    return lines;
}

std::optional<QByteArray> LineSplitter::finish()
{
    if (m_partial.isEmpty())
        return std::nullopt;
    return std::exchange(m_partial, {});
}

} // namespace vm

/*
 * Tests a client for chat-completion services against a scripted HTTP server: how requests are
 * built, how the model list is read and how streamed answers arrive or fail. The fixture hands out
 * clients pointed at its server, and its helpers turn asynchronous calls into plain results by
 * running the event loop until the callback or the finished signal has fired. A test that goes
 * over the network sets the reply first, makes the call, then looks at the result and often at the
 * requests the server saw. The ChatLines tests need no server and feed the line reader and the
 * line splitter directly.
 */
#include "prompt/PromptAssistClient.h"
#include "tests/support/ChatServer.h"
#include "tests/support/Settle.h"
#include "tests/support/Waiting.h"

#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include <memory>

using namespace vm;
using vm::test::ChatReply;
using vm::test::ChatServer;
using vm::test::flushPostedEvents;

namespace {

using Models = Expected<std::vector<AssistModel>, PromptAssistError>;

// GoogleTest builds a new fixture for each test, so each one has its own server and its request
// count starts from nothing.
class ChatCompletionsClient : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running without a server.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Returned by value, so a test can change the key, address or limits of its own copy. The
    // 5-second timeout replaces the default of 240 seconds.
    PromptAssistClient client(PromptProvider provider = PromptProvider::openRouter) const
    {
        PromptAssistClient made;
        made.provider = provider;
        made.baseUrl = server.baseUrl();
        made.apiKey = "sk-test";
        made.transferTimeout = std::chrono::seconds(5);
        return made;
    }

    // Waits on the stored result, so it does not matter whether the callback runs during the call
    // or later. If none comes in time, the test is marked as failed and the caller still gets an
    // error value to work with.
    Models fetch(const PromptAssistClient &with)
    {
        std::optional<Models> result;
        QObject context;
        with.fetchModels(&context, [&](Models models) { result = std::move(models); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, vm::test::kHangMilliseconds));
        return result.value_or(Models(unexpected(PromptAssistError::other("no answer"))));
    }

    // Everything one stream delivered.
    struct Recorded {
        std::vector<StreamEvent> events;
        // Two levels: the outer one is empty while the stream runs, and the inner one is empty
        // when it finished without an error.
        std::optional<std::optional<PromptAssistError>> end;
    };
    // The connections name no receiver, so they last as long as the stream does, and `into` has to
    // outlive it.
    static void record(PromptStream *stream, Recorded &into)
    {
        QObject::connect(stream, &PromptStream::eventArrived,
                         [&into](const StreamEvent &e) { into.events.push_back(e); });
        QObject::connect(stream, &PromptStream::finished,
                         [&into](const std::optional<PromptAssistError> &error) { into.end = error; });
    }
    Recorded streamToEnd(const PromptAssistClient &with, ReasoningEffort effort = ReasoningEffort::off)
    {
        // Declared before the owner and so destroyed after it: the stream goes with its owner
        // while the record it writes to still exists.
        Recorded recorded;
        QObject owner;
        // The signals are connected only once streamChat has returned. Even a refusal found at
        // once, such as a bad base URL, therefore has to be reported later from the event loop, or
        // the wait below would run out.
        record(with.streamChat("m-1", "system text", " idea \n", effort, &owner), recorded);
        EXPECT_TRUE(QTest::qWaitFor([&] { return recorded.end.has_value(); }, vm::test::kHangMilliseconds));
        return recorded;
    }

    ChatServer server;
};

TEST_F(ChatCompletionsClient, RequestsGoOnlyToHttpsOrLoopbackHttpAndNoKeyIsTestedFirst)
{
    struct Row {
        QString base;
        std::optional<QString> url; // none: refused as a bad base URL
    };
    // Spaces and tabs around the address are dropped, but a line feed at its end gets it refused.
    // The path is appended as it is, so a trailing slash gives "/v1//models". Plain http passes
    // only for the loopback hosts, in their IPv4, IPv6 and named forms.
    const Row rows[] = {
        {" \thttps://api.example.com/v1 \t", "https://api.example.com/v1/models"},
        {"https://api.example.com/v1/", "https://api.example.com/v1//models"},
        {"http://127.0.0.1:9/api/v1", "http://127.0.0.1:9/api/v1/models"},
        {"http://localhost:9/v1", "http://localhost:9/v1/models"},
        {"http://[::1]:9/v1", "http://[::1]:9/v1/models"},
        {"http://example.org/v1", std::nullopt},
        {"ftp://example.org/v1", std::nullopt},
        {"file:///etc", std::nullopt},
        {"qrc:/v1", std::nullopt},
        {"not a url", std::nullopt},
        {"https://api.example.com/v1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row &row : rows) {
        PromptAssistClient c;
        c.baseUrl = row.base;
        c.apiKey = " key ";
        const auto request = c.makeRequest("/models");
        if (row.url) {
            ASSERT_TRUE(request.hasValue()) << row.base.toStdString();
            EXPECT_EQ(request->url().toString(), *row.url);
            // Unlike the address, the key is not trimmed: "Bearer " followed by " key " gives two
            // spaces in the middle and one at the end.
            EXPECT_EQ(request->rawHeader("Authorization"), "Bearer  key ");
            EXPECT_EQ(request->rawHeader("Content-Type"), "application/json");
            // In milliseconds: the default of four minutes, as the client's timeout was left
            // alone.
            EXPECT_EQ(request->transferTimeout(), 240000);
        } else {
            ASSERT_FALSE(request.hasValue()) << row.base.toStdString();
            EXPECT_EQ(request.error(), PromptAssistError::badBaseUrl());
        }
        // Repeated for the bad addresses too, and the answer is noKey there as well, so the key
        // has to be checked before the address.
        c.apiKey.clear();
        const auto keyless = c.makeRequest("/models");
        ASSERT_FALSE(keyless.hasValue());
        EXPECT_EQ(keyless.error(), PromptAssistError::noKey());
    }
}

TEST_F(ChatCompletionsClient, ModelListIsFilteredOnTheIdSortedByNameAndMarksReasoningModels)
{
    // Names and ids disagree on purpose. "clean-id" stays although its name has "rerank", since
    // only the id is filtered, and "text-EMBEDDING-3" goes whatever its case. A
    // supported_parameters list has to hold "reasoning" in exactly that case, so "caps" is not
    // marked. "my-Reasoner" and "o3-mini" send no list and are marked from their ids, while
    // "vendor/o3" is not.
    server.setReply("/api/v1/models", ChatReply::json(200, R"({"data": [
        {"id": "beta", "name": "beta", "context_length": 8192},
        {"id": "text-EMBEDDING-3", "name": "Embedder"},
        {"id": "google/imagen-4"}, {"id": "x/tts-1"}, {"id": "whisper-large"}, {"id": "openai/dall-e-3"},
        {"id": "clean-id", "name": "rerank helper", "extra": {"ignored": true}},
        {"id": "alpha", "name": "Alpha", "supported_parameters": ["tools", "reasoning"]},
        {"id": "deep-reasoning-v1", "supported_parameters": []},
        {"id": "o3-mini"},
        {"id": "vendor/o3"},
        {"id": "my-Reasoner"},
        {"id": "caps", "name": "alpha", "supported_parameters": ["Reasoning"]}
    ]})"));
    const Models models = fetch(client());
    ASSERT_TRUE(models.hasValue()) << message(models.error()).toStdString();
    std::vector<std::pair<QString, bool>> seen;
    for (const AssistModel &m : *models)
        seen.emplace_back(m.id, m.supportsReasoning);
    // Sorted by name without regard to case: "clean-id" sorts as "rerank helper", after "o3-mini"
    // and before "vendor/o3". The equal names "Alpha" and "alpha" come out in the order they were
    // sent.
    const std::vector<std::pair<QString, bool>> expected = {
        {"alpha", true},       {"caps", false},   {"beta", false},     {"deep-reasoning-v1", false},
        {"my-Reasoner", true}, {"o3-mini", true}, {"clean-id", false}, {"vendor/o3", false},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(models->at(2).contextLength, 8192);
    EXPECT_EQ(models->at(3).name, "deep-reasoning-v1") << "the id stands in for a missing name";
    EXPECT_FALSE(models->at(3).contextLength.has_value());

    ASSERT_EQ(server.requestCount(), 1);
    const auto &request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer sk-test");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
}

// Lengths no qint64 holds were converted unchecked; the model stays listed without a length.
TEST_F(ChatCompletionsClient, ContextLengthsBeyondAnyModelAreLeftOut)
{
    // nlohmann::json reads a number with a point or an exponent as a double and a plain
    // non-negative integer as unsigned. Both kinds are tried above the range of qint64 and within
    // it; the third value is exactly its maximum, 2^63 - 1, and has to be kept.
    server.setReply("/api/v1/models", ChatReply::json(200, R"({"data": [
        {"id": "a-float", "context_length": 1e19},
        {"id": "b-unsigned", "context_length": 18446744073709551615},
        {"id": "c-largest", "context_length": 9223372036854775807},
        {"id": "d-whole-float", "context_length": 131072.0}
    ]})"));
    const Models models = fetch(client());
    ASSERT_TRUE(models.hasValue()) << message(models.error()).toStdString();
    ASSERT_EQ(models->size(), 4u);
    EXPECT_EQ(models->at(0).contextLength, std::nullopt);
    EXPECT_EQ(models->at(1).contextLength, std::nullopt);
    EXPECT_EQ(models->at(2).contextLength, std::numeric_limits<qint64>::max());
    EXPECT_EQ(models->at(3).contextLength, 131072);
}

TEST_F(ChatCompletionsClient, ModelListFailuresCarryTheStatusAndTheStartOfTheBody)
{
    const QByteArray ascii(1000, 'a');
    QByteArray cut(299, 'b');
    cut += "\xc3\xa9 and more"; // byte 300 is the first half of "é"
    struct Row {
        ChatReply reply;
        PromptAssistError expected;
    };
    // The body is cut at 300 bytes before it is decoded. Of 1000 letters 300 remain, but in the
    // second row the cut leaves half a character, and the whole text comes out empty instead of as
    // 299 letters.
    const Row rows[] = {
        {ChatReply::json(401, ascii), PromptAssistError::http(401, QString(300, 'a'))},
        {ChatReply::json(503, cut), PromptAssistError::http(503, "")},
        {ChatReply::json(500, ""), PromptAssistError::http(500, "")},
    };
    for (const Row &row : rows) {
        server.setReply("/api/v1/models", row.reply);
        const Models models = fetch(client());
        ASSERT_FALSE(models.hasValue());
        EXPECT_EQ(models.error(), row.expected);
    }
}

TEST_F(ChatCompletionsClient, ModelListThatIsNotAListFailsWithADescription)
{
    // Four ways to be unreadable: an entry without an id, no "data" at all, a parameter that is
    // not a string, and no JSON. A bad entry is not skipped, since that would give an empty list
    // and a success.
    for (const QByteArray &body :
         {QByteArray(R"({"data": [{"name": "no id"}]})"), QByteArray(R"({"models": []})"),
          QByteArray(R"({"data": [{"id": "a", "supported_parameters": [1]}]})"), QByteArray("<html>")}) {
        server.setReply("/api/v1/models", ChatReply::json(200, body));
        const Models models = fetch(client());
        ASSERT_FALSE(models.hasValue()) << body.toStdString();
        EXPECT_EQ(models.error().kind, PromptAssistError::Kind::other);
        EXPECT_TRUE(message(models.error()).startsWith("The provider's model list could not be read"));
    }
}

TEST_F(ChatCompletionsClient, AModelListBeyondTheLimitIsRefusedWithoutBeingHeldWhole)
{
    PromptAssistClient small = client();
    // Both replies pass 4096 bytes: the first carries 8000 bytes of padding, the second 64 pieces
    // of 200 bytes, 12,800 in all.
    small.modelListLimit = 4096;
    const QByteArray padded = R"({"data": [], "padding": ")" + QByteArray(8000, 'x') + R"("})";
    // One sent at once, and one sent in pieces; neither ends.
    const std::vector<ChatReply> replies = {
        ChatReply::json(200, padded),
        ChatReply::events(std::vector<QByteArray>(64, QByteArray(200, 'x'))),
    };
    for (ChatReply reply : replies) {
        // An open reply has no end to wait for, so this error can come only from the client
        // stopping at its limit; waiting for the rest would end in the timeout instead.
        reply.holdOpen = true;
        server.setReply("/api/v1/models", reply);
        const Models models = fetch(small);
        ASSERT_FALSE(models.hasValue());
        // The wording is fixed and does not follow modelListLimit, which is 4096 here.
        EXPECT_EQ(models.error(), PromptAssistError::other("The model list is larger than 1 MB."));
    }
    // Within the limit the same list is read.
    server.setReply("/api/v1/models", ChatReply::json(200, R"({"data": []})"));
    EXPECT_TRUE(fetch(small).hasValue());
}

TEST_F(ChatCompletionsClient, ARedirectToAnotherOriginIsNotFollowedWithTheKey)
{
    // A second server listens on another port, which makes it another origin. It holds a valid
    // list, so following the redirect would show both as a success and as a request counted there.
    ChatServer other;
    ASSERT_TRUE(other.start());
    other.setReply("/api/v1/models", ChatReply::json(200, R"({"data": []})"));
    ChatReply redirect = ChatReply::json(302, "");
    redirect.location = other.baseUrl("/api/v1/models").toUtf8();
    server.setReply("/api/v1/models", redirect);
    const Models models = fetch(client());
    EXPECT_EQ(other.requestCount(), 0);
    EXPECT_FALSE(models.hasValue());
}

TEST_F(ChatCompletionsClient, ChatBodyCarriesReasoningOnlyForOpenRouterWithAnEffort)
{
    // Checks the parts that are the same for each provider and effort, then returns the
    // "reasoning" member as JSON text, or an empty string if the body has no such member.
    const auto reasoningOf = [](const PromptAssistClient &c, ReasoningEffort effort) {
        const auto body = nlohmann::json::parse(c.chatRequestBody("m", "sys", "idea", effort).toStdString());
        EXPECT_EQ(body["model"], "m");
        EXPECT_EQ(body["stream"], true);
        EXPECT_EQ(
            body["messages"],
            nlohmann::json::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"idea"}])"));
        // contains() has to come first, because operator[] on a const json needs the key to exist.
        return body.contains("reasoning") ? body["reasoning"].dump() : std::string();
    };
    EXPECT_EQ(reasoningOf(client(PromptProvider::openRouter), ReasoningEffort::high), R"({"effort":"high"})");
    EXPECT_EQ(reasoningOf(client(PromptProvider::openRouter), ReasoningEffort::low), R"({"effort":"low"})");
    EXPECT_EQ(reasoningOf(client(PromptProvider::openRouter), ReasoningEffort::off), "");
    EXPECT_EQ(reasoningOf(client(PromptProvider::openCode), ReasoningEffort::high), "");
}

TEST(ChatLines, EventLinesAreReadAsTextReasoningDoneOrNothing)
{
    using K = ChatLine::Kind;
    struct Row {
        QByteArray line;
        K kind;
        QString text;
    };
    // The space after "data:" is optional and blanks around the payload are dropped, but blanks
    // inside the content stay, as in " world ". Content wins over reasoning in the same delta
    // unless it is empty. Reasoning rows expect no text: the reader tells that there was some, not
    // what it said. An empty reasoning_details list, or a "reasoning" that is an object, counts as
    // nothing, and "Data:" with a capital is not the field.
    const Row rows[] = {
        {": keep-alive", K::ignored, {}},
        {"event: message", K::ignored, {}},
        {"", K::ignored, {}},
        {R"(data: {"choices":[{"delta":{"reasoning":"thinking"}}]})", K::reasoning, {}},
        {R"(data:{"choices":[{"delta":{"content":"Hello"}}]})", K::text, "Hello"},
        {"data: \t{\"choices\":[{\"delta\":{\"content\":\" world \",\"reasoning_content\":\"x\"}}]} \t",
         K::text, " world "},
        {R"(data: {"choices":[{"delta":{"content":"","thinking":"hm"}}]})", K::reasoning, {}},
        {R"(data: {"choices":[{"delta":{"reasoning_details":[{}]}}]})", K::reasoning, {}},
        {R"(data: {"choices":[{"delta":{"reasoning_details":[]}}]})", K::ignored, {}},
        {R"(data: {"choices":[{"delta":{"reasoning":{"effort":"high"}}}]})", K::ignored, {}},
        {"data: not json", K::ignored, {}},
        {R"(data: {"choices":[]})", K::ignored, {}},
        {R"(data: ["choices"])", K::ignored, {}},
        {"data: [DONE]", K::done, {}},
        {"data:[DONE]  ", K::done, {}},
        {"Data: [DONE]", K::ignored, {}},
        {R"(data: {"choices":[{"delta":{"content":"caf\u00e9 ✓"}}]})", K::text, "caf\u00e9 \u2713"},
    };
    for (const Row &row : rows) {
        const ChatLine read = readChatLine(row.line);
        EXPECT_EQ(read.kind, row.kind) << row.line.toStdString();
        EXPECT_EQ(read.text, row.text) << row.line.toStdString();
    }
}

TEST(ChatLines, LinesEndAtLineFeedCarriageReturnOrBothEvenAcrossChunks)
{
    LineSplitter splitter;
    std::vector<QByteArray> lines;
    // The "\n" that opens the second chunk belongs to the "\r" before it, so no empty line appears
    // between "b" and "c". The two bytes of "é" come in separate chunks and have to be joined
    // undecoded. In "\r\r\n" the first "\r" ends that line and the "\r\n" ends an empty one.
    for (const QByteArray &chunk : {QByteArray("a\nb\r"), QByteArray("\nc\rd"), QByteArray("\xc3"),
                                    QByteArray("\xa9\r\r\n"), QByteArray("tail")}) {
        const auto more = splitter.push(chunk);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    EXPECT_EQ(lines, (std::vector<QByteArray>{"a", "b", "c", "d\xc3\xa9", ""}));
    // Text without a line ending is held back until finish() hands it over, and only once.
    EXPECT_EQ(splitter.finish(), QByteArray("tail"));
    EXPECT_FALSE(splitter.finish().has_value());
}

TEST(ChatLines, ALineLongerThanTheLimitIsCutAndTheRestDropped)
{
    struct Row {
        const char *name;
        std::vector<QByteArray> chunks;
        std::vector<QByteArray> lines;
        bool overflowed;
    };
    // With a limit of 8, a line of exactly 8 bytes is no overflow, and "ab" is missing from the
    // first row because it has not ended. In the third row "89ab" is dropped up to the "\r", and
    // the "\n" in the next chunk still belongs to that ending, so "cd" follows directly. The last
    // row gets its 8 bytes without any ending, and the remaining 192 add nothing.
    const Row rows[] = {
        {"within the limit", {"01234567\nab"}, {"01234567"}, false},
        {"one chunk", {"0123456789ab\nxy\n"}, {"01234567", "xy"}, true},
        {"across chunks", {"0123", "456789", "ab\r", "\ncd\n"}, {"01234567", "cd"}, true},
        {"no ending at all", {QByteArray(100, 'z'), QByteArray(100, 'z')}, {"zzzzzzzz"}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LineSplitter splitter(8);
        std::vector<QByteArray> lines;
        for (const QByteArray &chunk : row.chunks) {
            const auto more = splitter.push(chunk);
            lines.insert(lines.end(), more.begin(), more.end());
        }
        EXPECT_EQ(lines, row.lines);
        // Stays set once a line was cut, even though the short lines after it are whole.
        EXPECT_EQ(splitter.overflowed(), row.overflowed);
    }
}

TEST_F(ChatCompletionsClient, AnAnswerWithoutLineEndsFailsInsteadOfGrowingWithoutLimit)
{
    ChatReply endless;
    // 48 chunks of 64 KiB make one line of 3 MiB, three times the limit named in the message
    // below.
    for (int i = 0; i < 48; ++i)
        endless.chunks.push_back({QByteArray(64 * 1024, 'x')});
    endless.contentType = "text/event-stream";
    server.setReply("/api/v1/chat/completions", endless);
    const Recorded recorded = streamToEnd(client());
    EXPECT_TRUE(recorded.events.empty());
    ASSERT_TRUE(recorded.end.has_value() && recorded.end->has_value());
    EXPECT_EQ(message(recorded.end->value()),
              "The provider's answer could not be read: one of its lines is longer than 1 MB.");
}

TEST_F(ChatCompletionsClient, AnErrorBodyOfCombiningMarksIsCountedOnceAndKeptShort)
{
    // Each line is one character of 100 combining marks; joined they stay one character.
    const QByteArray marks = QString(100, QChar(0x0301)).toUtf8();
    ChatReply reply = ChatReply::events(std::vector<QByteArray>(3000, marks));
    reply.status = 500;
    server.setReply("/api/v1/chat/completions", reply);
    const Recorded recorded = streamToEnd(client());
    ASSERT_TRUE(recorded.end.has_value() && recorded.end->has_value());
    const PromptAssistError error = recorded.end->value();
    EXPECT_EQ(error.kind, PromptAssistError::Kind::http);
    EXPECT_EQ(error.status, 500);
    // size() counts UTF-16 units, one for each mark, so the bounds hold whatever is taken as a
    // character. At 100 marks a line, the text has to stop within the 41st of the 3000 lines.
    EXPECT_GE(error.text.size(), 300);
    EXPECT_LE(error.text.size(), 4096);
    // Nothing but marks: joining the lines adds no separator, and the cut leaves no broken
    // character.
    EXPECT_EQ(error.text, QString(error.text.size(), QChar(0x0301)));

    // A single huge line is cut as well.
    ChatReply oneLine = ChatReply::json(502, QString(300000, QChar(0x0301)).toUtf8());
    // 300,000 marks are 600,000 bytes, less than the 1 MB allowed for a line, so it is the error
    // text's own bound that applies here.
    server.setReply("/api/v1/chat/completions", oneLine);
    const Recorded single = streamToEnd(client());
    ASSERT_TRUE(single.end.has_value() && single.end->has_value());
    EXPECT_EQ(single.end->value().status, 502);
    EXPECT_LE(single.end->value().text.size(), 4096);
}

TEST_F(ChatCompletionsClient, StreamDeliversReasoningAndTextPiecesInOrder)
{
    server.setReply(
        "/api/v1/chat/completions",
        ChatReply::events({": keep-alive comment", "event: message",
                           R"(data: {"choices":[{"delta":{"reasoning":"thinking"}}]})",
                           R"(data:{"choices":[{"delta":{"content":"Hello"}}]})",
                           R"(data: {"choices":[{"delta":{"content":" world","reasoning_content":"x"}}]})",
                           "data: not json", R"(data: {"choices":[]})", "data: [DONE]",
                           R"(data: {"choices":[{"delta":{"content":"after done"}}]})"}));
    const Recorded recorded = streamToEnd(client(), ReasoningEffort::medium);
    // Three events from nine lines. The comment, the event name, the broken JSON and the empty
    // choices give none, the delta with both kinds counts as text only, and what follows "[DONE]"
    // is no longer read.
    const std::vector<StreamEvent> expected = {StreamReasoning{}, StreamText{"Hello"}, StreamText{" world"}};
    EXPECT_EQ(recorded.events, expected);
    EXPECT_EQ(*recorded.end, std::nullopt);

    ASSERT_EQ(server.requestCount(), 1);
    const auto &request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/chat/completions");
    EXPECT_EQ(request.headers.value("accept"), "text/event-stream");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer sk-test");
    const auto body = nlohmann::json::parse(request.body.toStdString());
    EXPECT_EQ(body["messages"][1]["content"], " idea \n") << "the idea is sent exactly as typed";
    EXPECT_EQ(body["reasoning"]["effort"], "medium");
}

TEST_F(ChatCompletionsClient, TextArrivesWhileTheAnswerIsStillBeingWritten)
{
    ChatReply reply = ChatReply::events({R"(data: {"choices":[{"delta":{"content":"first"}}]})"});
    // The body never ends, so the piece can be seen only if it is passed on as it arrives rather
    // than at the end.
    reply.holdOpen = true;
    server.setReply("/api/v1/chat/completions", reply);
    Recorded recorded;
    QObject owner;
    record(client().streamChat("m", "s", "u", ReasoningEffort::off, &owner), recorded);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorded.events.empty(); }, vm::test::kHangMilliseconds));
    EXPECT_EQ(recorded.events[0], StreamEvent(StreamText{"first"}));
    // Empty on the outer level: no finish was signalled, with or without an error.
    EXPECT_FALSE(recorded.end.has_value());
}

TEST_F(ChatCompletionsClient, StreamEndsWithoutDoneAndReportsAnAnswerWithoutText)
{
    server.setReply("/api/v1/chat/completions",
                    ChatReply::events({R"(data: {"choices":[{"delta":{"content":"last"}}]})"}));
    Recorded withText = streamToEnd(client());
    EXPECT_EQ(withText.events.size(), 1u);
    EXPECT_EQ(*withText.end, std::nullopt) << "the end of the body ends the stream normally";

    server.setReply(
        "/api/v1/chat/completions",
        ChatReply::events({R"(data: {"choices":[{"delta":{"reasoning":"a"}}]})",
                           R"(data: {"choices":[{"delta":{"reasoning":"b"}}]})", "data: [DONE]"}));
    Recorded reasoningOnly = streamToEnd(client());
    EXPECT_EQ(reasoningOnly.events, (std::vector<StreamEvent>{StreamReasoning{}, StreamReasoning{}}));
    // Both reasoning pieces were delivered and "[DONE]" was seen, yet without any text the stream
    // still ends in an error.
    EXPECT_EQ(*reasoningOnly.end, PromptAssistError::empty());
}

TEST_F(ChatCompletionsClient, AnErrorBodyIsReadOnlyUntilMoreThan300CharactersAreCollected)
{
    std::vector<QByteArray> lines;
    for (char c = 'a'; c < 'a' + 10; ++c)
        lines.push_back(QByteArray(100, c));
    // After three lines exactly 300 characters are collected, which is not yet more than 300. The
    // fourth brings 400 and stops the reading, so the other six lines do not show up in the error.
    ChatReply reply = ChatReply::events(lines);
    reply.status = 429;
    server.setReply("/api/v1/chat/completions", reply);
    const Recorded recorded = streamToEnd(client());
    EXPECT_TRUE(recorded.events.empty());
    EXPECT_EQ(*recorded.end, PromptAssistError::http(429, QByteArray(100, 'a') + QByteArray(100, 'b') +
                                                              QByteArray(100, 'c') + QByteArray(100, 'd')));

    // This body ends before the limit and is kept whole, apart from the line feed: lines are
    // joined with nothing between them.
    server.setReply("/api/v1/chat/completions", ChatReply::json(401, "short\nbody"));
    EXPECT_EQ(*streamToEnd(client()).end, PromptAssistError::http(401, "shortbody"));
}

TEST_F(ChatCompletionsClient, ADroppedConnectionOrASilentServerEndsTheStreamWithTheNetworkError)
{
    ChatReply dropped = ChatReply::events({R"(data: {"choices":[{"delta":{"content":"partial"}}]})"});
    // The piece that arrived before the break is still delivered, and the error follows it.
    dropped.closeEarly = true;
    server.setReply("/api/v1/chat/completions", dropped);
    const Recorded cut = streamToEnd(client());
    EXPECT_EQ(cut.events, (std::vector<StreamEvent>{StreamText{"partial"}}));
    ASSERT_TRUE(cut.end->has_value());
    EXPECT_EQ(cut.end->value().kind, PromptAssistError::Kind::other);

    ChatReply silent;
    silent.hang = true;
    server.setReply("/api/v1/chat/completions", silent);
    PromptAssistClient impatient = client();
    // A client-side timeout is the only thing that can end this stream, since the server does not
    // answer; 300 ms replaces the fixture's 5 seconds.
    impatient.transferTimeout = std::chrono::milliseconds(300);
    const Recorded timedOut = streamToEnd(impatient);
    ASSERT_TRUE(timedOut.end->has_value());
    EXPECT_EQ(message(timedOut.end->value()), "The request timed out.");
}

TEST_F(ChatCompletionsClient, BadEndpointsAndMissingKeysEndTheStreamBeforeAnythingIsSent)
{
    PromptAssistClient c = client();
    c.baseUrl = "http://example.org/api/v1";
    EXPECT_EQ(*streamToEnd(c).end, PromptAssistError::badBaseUrl());
    c.baseUrl = "file:///tmp";
    EXPECT_EQ(*streamToEnd(c).end, PromptAssistError::badBaseUrl());
    c = client(PromptProvider::onDevice);
    c.apiKey.clear();
    EXPECT_EQ(*streamToEnd(c).end, PromptAssistError::noKey());
    // The third call is the telling one: its address is the test server, so a count of 0 shows
    // that the missing key stopped it before sending. It also shows that the on-device provider
    // gets no exception from the key check here.
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(ChatCompletionsClient, DroppingTheStreamAbortsTheTransferAndDeliversNothingMore)
{
    ChatReply slow = ChatReply::events({R"(data: {"choices":[{"delta":{"content":"one"}}]})",
                                        R"(data: {"choices":[{"delta":{"content":"two"}}]})"},
                                       200);
    // The reply stays open after its last event, so the connection can close only from the
    // client's side.
    slow.holdOpen = true;
    server.setReply("/api/v1/chat/completions", slow);
    Recorded recorded;
    auto owner = std::make_unique<QObject>();
    QPointer<PromptStream> stream = client().streamChat("m", "s", "u", ReasoningEffort::off, owner.get());
    record(stream, recorded);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorded.events.empty(); }, vm::test::kHangMilliseconds));
    // Destroying the owner is the only step needed to cancel: the stream is deleted with it, which
    // the QPointer shows by turning null.
    owner.reset();
    EXPECT_TRUE(stream.isNull());
    // Waits until the server has noticed the closed connection. Only then do the counts below say
    // that nothing more was delivered, neither the second piece nor a finish.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.abortedByClient() == 1; }, vm::test::kHangMilliseconds));
    flushPostedEvents();
    EXPECT_EQ(recorded.events.size(), 1u);
    EXPECT_FALSE(recorded.end.has_value());
}

} // namespace

/*
 * Pins down the fixed values and small text functions behind prompt assistance: provider and
 * target names, error sentences, the clean-up of model answers, key storage and the masking of
 * keys in error texts. Most tests run a table of inputs through one function and print the failing
 * input. The key tests work on a MemorySecretStore and inject failures into it, so no real keyring
 * is touched. Raw values and account names are compared literally, because a changed one would no
 * longer match what was stored under the old one.
 */
#include "platform/SecretStore.h"
#include "prompt/PromptAssistClient.h"

#include <gtest/gtest.h>

using namespace vm;

namespace {

TEST(PromptProvider, RawValuesLabelsEndpointsAndAccountsAreTheOnesOffered)
{
    struct Row {
        PromptProvider provider;
        const char *raw, *label, *baseUrlSuffix, *account;
        bool needsKey;
    };
    const Row rows[] = {
        {PromptProvider::onDevice, "onDevice", "On-device", "", "prompt-assist.onDevice", false},
        {PromptProvider::openRouter, "openRouter", "OpenRouter", "/api/v1", "prompt-assist.openRouter", true},
        {PromptProvider::openCode, "openCode", "OpenCode Go", "/zen/go/v1", "prompt-assist.openCode", true},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(rawValue(row.provider), row.raw);
        EXPECT_EQ(promptProviderFromRawValue(row.raw), row.provider);
        EXPECT_EQ(label(row.provider), row.label);
        EXPECT_EQ(keychainAccount(row.provider), row.account);
        EXPECT_EQ(needsKey(row.provider), row.needsKey);
        const QString base = defaultBaseUrl(row.provider);
        // A provider has a default base URL exactly when it needs a key, so the on-device row
        // expects an empty one.
        EXPECT_EQ(base.isEmpty(), !row.needsKey);
        if (row.needsKey) {
            // Only the scheme and the path suffix are compared; the host is left open.
            EXPECT_TRUE(base.startsWith("https://") && base.endsWith(row.baseUrlSuffix))
                << base.toStdString();
        }
    }
    // The lookup is case-sensitive: "openRouter" is the raw value, while "OpenRouter" is only the
    // label.
    EXPECT_FALSE(promptProviderFromRawValue("OpenRouter").has_value());
}

TEST(PromptTargetAndEffort, RawValuesAndLabels)
{
    EXPECT_EQ(label(PromptTarget::qwen), "Qwen 2.1");
    EXPECT_EQ(label(PromptTarget::fast), "Fast DiT");
    EXPECT_EQ(label(PromptTarget::studio), "Studio");
    EXPECT_EQ(promptTargetFromRawValue("fast"), PromptTarget::fast);
    EXPECT_EQ(label(ReasoningEffort::medium), "MEDIUM");
    EXPECT_EQ(reasoningEffortFromRawValue("off"), ReasoningEffort::off);
    const AssistModel onDevice = onDeviceAssistModel(std::nullopt);
    EXPECT_EQ(onDevice.id, "apple.system-language-model");
    EXPECT_EQ(onDevice.name, "On-device model");
    EXPECT_FALSE(onDevice.supportsReasoning);
}

TEST(PromptAssistError, SentencesAreTheOnesTheUserReads)
{
    // The provider's text follows the status and a full stop, so an empty text leaves the space at
    // the end.
    EXPECT_EQ(message(PromptAssistError::http(500, "")), "Provider returned 500. ");
    // The %1 comes from the provider and has to come out as it went in; a second QString::arg call
    // on the finished sentence would replace it.
    EXPECT_EQ(message(PromptAssistError::http(401, "bad key %1")), "Provider returned 401. bad key %1");
    // A bad base URL uses the same sentence as an HTTP error, with 0 as its status.
    EXPECT_EQ(message(PromptAssistError::badBaseUrl()), "Provider returned 0. Bad base URL.");
    EXPECT_EQ(message(PromptAssistError::noKey()), "Add an API key for this provider first.");
    EXPECT_EQ(message(PromptAssistError::empty()), "The model returned nothing.");
    EXPECT_EQ(message(PromptAssistError::onDeviceUnavailable("Not here.")), "Not here.");
}

TEST(CleanOutput, QwenUnpacksTheRewrittenPromptAndOtherTargetsOnlyTrim)
{
    const QString json =
        "Here you go:\n{\"rewritten_prompt\": \"  A red kite over dunes.  \", \"wh_ratio\": \"1:1\"}\n";
    struct Row {
        PromptTarget target;
        QString input;
        QString expected;
    };
    // For qwen, text around the JSON object is dropped and the string in rewritten_prompt is
    // trimmed. Input without a usable object comes back whole, only trimmed, as with a closing
    // brace before the opening one, a number as the value or a missing field. A blank string is
    // still a valid value, so "   " gives an empty result and not the raw JSON. The other targets
    // keep even valid JSON as it is.
    const Row rows[] = {
        {PromptTarget::qwen, json, "A red kite over dunes."},
        {PromptTarget::qwen, "```json\n{\"rewritten_prompt\":\"Fenced.\"}\n```", "Fenced."},
        {PromptTarget::qwen, "  plain words\n", "plain words"},
        {PromptTarget::qwen, " x {not json} y ", "x {not json} y"},
        {PromptTarget::qwen, "} before {", "} before {"},
        {PromptTarget::qwen, "{\"rewritten_prompt\": \"   \"}", ""},
        {PromptTarget::qwen, "{\"rewritten_prompt\": 42}", "{\"rewritten_prompt\": 42}"},
        {PromptTarget::qwen, "[{\"other\": 1}]", "[{\"other\": 1}]"},
        {PromptTarget::fast, json, json.trimmed()},
        {PromptTarget::studio, "\n  a, b, c \t\n", "a, b, c"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(cleanOutput(row.target, row.input), row.expected) << row.input.toStdString();
}

TEST(ApiKeys, AreStoredPerAccountExactlyAsTypedAndAnEmptyKeyRemovesThem)
{
    MemorySecretStore store;
    const QString account = keychainAccount(PromptProvider::openRouter);
    EXPECT_FALSE(loadApiKey(store, account).has_value());
    ASSERT_TRUE(saveApiKey(store, "  sk-with-spaces ", account));
    EXPECT_EQ(loadApiKey(store, account), QString("  sk-with-spaces "));
    // Reads the store directly, so a key trimmed on saving and one trimmed on loading could not
    // both go unnoticed.
    EXPECT_EQ(store.get(promptAssistKeyService, account).value(),
              std::optional<QString>("  sk-with-spaces "));
    EXPECT_FALSE(loadApiKey(store, keychainAccount(PromptProvider::openCode)).has_value());

    ASSERT_TRUE(saveApiKey(store, "", account));
    EXPECT_FALSE(loadApiKey(store, account).has_value());
    // The entry itself has to be gone; an empty string left under the account would still count as
    // an item.
    EXPECT_EQ(store.itemCount(), 0);
}

TEST(ApiKeys, AFailedReadCountsAsNoKeyAndAFailedSaveIsReportedAndKeepsTheOldKey)
{
    MemorySecretStore store;
    const QString account = keychainAccount(PromptProvider::openCode);
    ASSERT_TRUE(saveApiKey(store, "kept", account));
    // The injected failure is used up by the next call, so it has to be armed again before the
    // save below.
    store.failNextCalls({SecretStoreError::Kind::unavailable, {}});
    EXPECT_FALSE(loadApiKey(store, account).has_value()) << "a failed read counts as no key";

    // The save's first call to the store fails: the old key must still be there afterwards.
    store.failNextCalls({SecretStoreError::Kind::unavailable, {}});
    const auto saved = saveApiKey(store, "new", account);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, SecretStoreError::Kind::unavailable);
    EXPECT_EQ(loadApiKey(store, account), QString("kept"));
}

TEST(ApiKeys, ErrorTextsAreRedactedOfTheKeyItsCutStartAndEveryBearerToken)
{
    // The mask is four bullets whatever the length of the key, so it does not give that length
    // away.
    const QString dots(4, QChar(0x2022));
    const QString key = "sk-abc123";
    // The key has nine characters. Without "Bearer" in front, exactly those nine are masked, so
    // sk-abc123456 leaves 456. After "Bearer", in upper or lower case, the whole token goes, up to
    // the comma or quote that ends it. At the end of a text the key's start is masked too: sk-abc1
    // is, but the three characters sk- are too few and stay.
    const std::pair<QString, QString> cases[] = {
        {"Invalid key: Bearer sk-abc123", "Invalid key: Bearer " + dots},
        {"sk-abc123 and sk-abc123 again", dots + " and " + dots + " again"},
        {"token sk-abc123456 is unknown", "token " + dots + "456 is unknown"},
        // A longer bearer token around the key is masked whole, not left with its end showing.
        {"Authorization: bearer sk-abc123456, denied", "Authorization: bearer " + dots + ", denied"},
        {R"({"error":"BEARER other-token"})", R"({"error":"BEARER )" + dots + R"("})"},
        // A body cut inside the key ends with the key's start.
        {"you sent sk-abc1", "you sent " + dots},
        {"ends with sk-", "ends with sk-"},
        {"nothing secret", "nothing secret"},
        {"", ""},
    };
    for (const auto &[text, redacted] : cases)
        EXPECT_EQ(redactKey(text, key), redacted) << text.toStdString();
    EXPECT_EQ(redactKey("Bearer abc", ""), "Bearer " + dots) << "no key typed, still no token shown";
    // The overload for errors masks the text and keeps the status, so the sentence still says 401.
    EXPECT_EQ(message(redactKey(PromptAssistError::http(401, "Bearer sk-abc123"), key)),
              "Provider returned 401. Bearer " + dots);
}

} // namespace

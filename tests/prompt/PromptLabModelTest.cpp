/*
 * Drives PromptLabModel through its public setters and operations and checks the state it shows:
 * result, failure, key, model list and working flag. Cloud runs go to a loopback ChatServer with
 * scripted replies, on-device runs to FakeOnDeviceModel, and keys to a MemorySecretStore, at times
 * behind a wrapper that delays reads. The model answers asynchronously, so a test starts an
 * operation, lets the event loop run until the model is idle or a signal arrives, and only then
 * compares. Several tests depend on the order of calls, such as typing a key before the stored one
 * arrives or editing the endpoint while a list is loading.
 */
#include "prompt/PromptLabModel.h"
#include "prompt/RewritingInstructions.h"
#include "tests/prompt/FakeOnDeviceModel.h"
#include "tests/support/ChatServer.h"
#include "tests/support/Settle.h"
#include "tests/support/Waiting.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include <condition_variable>
#include <mutex>

using namespace vm;
using vm::test::ChatReply;
using vm::test::ChatServer;
using vm::test::FakeOnDeviceModel;
using vm::test::flushPostedEvents;
using vm::test::settleBackgroundWork;

namespace {

const QString ageGuardSentence =
    "This prompt describes someone under 18. Use clearly adult subjects, 18 or older. "
    "The app will not generate that content.";

// Builds one line of a streamed chat answer. For "text" it gives data:
// {"choices":[{"delta":{"content":"text"}}]}. The number of braces matters: the JSON library reads
// a list of pairs that start with a string as an object and other lists as arrays.
QByteArray textEvent(const QString &piece)
{
    nlohmann::json event = {{"choices", {{{"delta", {{"content", piece.toStdString()}}}}}}};
    return "data: " + QByteArray::fromStdString(event.dump());
}

// A key store whose reads wait until the test opens it.
class GatedSecretStore final : public SecretStore {
public:
    explicit GatedSecretStore(std::shared_ptr<SecretStore> inner) : m_inner(std::move(inner)) {}
    ~GatedSecretStore() override { open(); }

    void open()
    {
        // The flag changes under the mutex, so a reader that has just found the gate closed cannot
        // miss the notification. Once open, the gate stays open.
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }
    Expected<std::optional<QString>, SecretStoreError> get(const QString &service,
                                                           const QString &account) override
    {
        std::unique_lock lock(m_mutex);
        // The condition is checked before waiting and after each wake-up, so reads made after open
        // pass straight through and a spurious wake-up does not let one in early.
        m_opened.wait(lock, [this] { return m_open; });
        return m_inner->get(service, account);
    }
    // Writes and removals go past the gate; only reads wait.
    Status<SecretStoreError> set(const QString &service, const QString &account,
                                 const QString &secret) override
    {
        return m_inner->set(service, account, secret);
    }
    Status<SecretStoreError> remove(const QString &service, const QString &account) override
    {
        return m_inner->remove(service, account);
    }

private:
    std::shared_ptr<SecretStore> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_opened;
    // Guarded by m_mutex.
    bool m_open = false;
};

// Shared set-up: a running loopback server, one in-memory key store and helpers that build a model
// in a known state. The store belongs to the fixture and not to a model, so a test can destroy one
// model and build another on the same keys.
class PromptLab : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // A model on a machine without the on-device model (as on Linux), with its stored key read.
    std::unique_ptr<PromptLabModel> cloudModel()
    {
        auto model = std::make_unique<PromptLabModel>(
            PromptLabModel::Services{secrets, nullptr, std::chrono::seconds(5)});
        // Waits for the first key read, so its answer cannot arrive later and mix with what a test
        // sets. This is EXPECT and not ASSERT because ASSERT returns without a value, which a
        // function returning a pointer cannot do.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isLoadingKey(); }, vm::test::kHangMilliseconds));
        return model;
    }
    // A cloud model pointed at the loopback server with a key and a selected model.
    std::unique_ptr<PromptLabModel> readyCloudModel(bool supportsReasoning = false)
    {
        auto model = cloudModel();
        // The URL has to be set before the model is selected, because editing the endpoint clears
        // the selection. The key is only typed and not stored, so the fixture's store stays empty.
        model->setBaseUrl(server.baseUrl());
        model->setApiKey("sk-test");
        model->setSelectedModel(AssistModel{"m-1", "Model One", supportsReasoning, 32000});
        return model;
    }
    // Runs the event loop until the current operation is over, whether it succeeded or failed;
    // callers check the failure themselves.
    static void waitForIdle(PromptLabModel &model)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model.isWorking(); }, vm::test::kHangMilliseconds));
    }

    ChatServer server;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
};

TEST_F(PromptLab, WithoutTheOnDeviceModelItStartsOnOpenRouterWithTheStoredKey)
{
    // Stored before the model is built, because the model starts reading its key when it is
    // constructed.
    ASSERT_TRUE(saveApiKey(*secrets, "stored-key", keychainAccount(PromptProvider::openRouter)));
    const auto model = cloudModel();
    EXPECT_EQ(model->provider(), PromptProvider::openRouter);
    EXPECT_EQ(model->baseUrl(), defaultBaseUrl(PromptProvider::openRouter));
    EXPECT_EQ(model->apiKey(), "stored-key");
    EXPECT_TRUE(model->models().empty());
    EXPECT_FALSE(model->selectedModel().has_value());
    EXPECT_EQ(model->target(), PromptTarget::qwen);
    EXPECT_EQ(model->reasoning(), ReasoningEffort::off);
    // No model is selected and no idea is set yet, so a key alone is not enough to run.
    EXPECT_FALSE(model->canRun());
}

TEST_F(PromptLab, WithTheOnDeviceModelItStartsOnDeviceAndRunsOnlyWithAnAcceptableIdea)
{
    auto onDevice = std::make_shared<FakeOnDeviceModel>();
    // Different from the fake's usual 4096, so the size in the model entry must have come from
    // this object.
    onDevice->contextSizeValue = 8192;
    PromptLabModel model(PromptLabModel::Services{secrets, onDevice, {}});
    EXPECT_EQ(model.provider(), PromptProvider::onDevice);
    EXPECT_EQ(model.baseUrl(), "");
    EXPECT_EQ(model.apiKey(), "");
    EXPECT_EQ(model.models(), std::vector<AssistModel>{onDeviceAssistModel(8192)});
    EXPECT_EQ(model.selectedModel(), onDeviceAssistModel(8192));

    // Spaces and tabs alone count as no idea, while two newlines count as one. The last idea has
    // text but is refused by the age guard, so canRun applies that guard too.
    const std::pair<QString, bool> ideas[] = {
        {"", false},
        {" \t ", false},
        {"\n\n", true},
        {"a diving helmet on a workbench", true},
        {"two children playing", false},
    };
    for (const auto &[idea, runnable] : ideas) {
        model.setIdea(idea);
        EXPECT_EQ(model.canRun(), runnable) << idea.toStdString();
    }
    // The fake changes without telling the model, so canRun has to ask for the availability each
    // time and cannot keep an earlier answer.
    onDevice->availabilityValue = OnDeviceAvailability::modelNotReady;
    EXPECT_FALSE(model.canRun()) << "the on-device model must be usable now";
    onDevice->availabilityValue = OnDeviceAvailability::available;
    model.setSelectedModel(std::nullopt);
    EXPECT_FALSE(model.canRun());
}

TEST_F(PromptLab, AssigningTheSameProviderOrTargetStillRunsItsSideEffect)
{
    auto model = readyCloudModel();
    // Gives the repeated setProvider call something to undo: it has to restore the default URL
    // although the provider stays the same.
    model->setBaseUrl("https://typed.example/v1");
    // Saved after the model's first read, while the field holds "sk-test". Only a new read started
    // by setProvider can bring "stored" into the field.
    ASSERT_TRUE(saveApiKey(*secrets, "stored", keychainAccount(PromptProvider::openRouter)));
    QSignalSpy providerSpy(model.get(), &PromptLabModel::providerChanged);
    model->setProvider(PromptProvider::openRouter);
    // The side effects run, but no change is announced, because the value itself is equal.
    EXPECT_EQ(providerSpy.count(), 0);
    EXPECT_EQ(model->baseUrl(), defaultBaseUrl(PromptProvider::openRouter));
    EXPECT_FALSE(model->selectedModel().has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->apiKey() == "stored"; }, vm::test::kHangMilliseconds));

    model->setProvider(PromptProvider::openCode);
    EXPECT_EQ(providerSpy.count(), 1);
    EXPECT_EQ(model->baseUrl(), defaultBaseUrl(PromptProvider::openCode));
    // An empty key means nothing while the read is still going on, so the check below has to wait
    // for its end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isLoadingKey(); }, vm::test::kHangMilliseconds));
    EXPECT_EQ(model->apiKey(), "") << "openCode has no stored key";

    QSignalSpy ideaSpy(model.get(), &PromptLabModel::ideaChanged);
    model->setIdea("same");
    model->setIdea("same");
    EXPECT_EQ(ideaSpy.count(), 1) << "an equal value notifies nobody";
}

TEST_F(PromptLab, AKeyTypedWhileTheStoredKeyIsReadIsKept)
{
    // The store answers only once the key has been typed, however fast the machine is.
    auto gated = std::make_shared<GatedSecretStore>(secrets);
    ASSERT_TRUE(saveApiKey(*secrets, "stored", keychainAccount(PromptProvider::openRouter)));
    PromptLabModel model(PromptLabModel::Services{gated, nullptr, {}});
    // Connected before the gate opens, so the end of the read cannot be missed.
    QSignalSpy loaded(&model, &PromptLabModel::keyLoadFinished);
    // The read is still blocked at the gate here, which makes certain that the typed key comes
    // before the stored one.
    model.setApiKey("typed");
    gated->open();
    ASSERT_TRUE(loaded.wait(vm::test::kHangMilliseconds));
    EXPECT_EQ(model.apiKey(), "typed");
}

TEST_F(PromptLab, StoredKeysSurviveTheModelAndAnEmptyFieldRemovesThem)
{
    {
        auto model = cloudModel();
        model->setApiKey("  spaced key ");
        model->storeApiKey();
        // Going to another provider and back makes the model fetch the key again, so the value
        // checked below comes from the store and not from what was typed.
        model->setProvider(PromptProvider::openCode);
        model->setProvider(PromptProvider::openRouter);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isLoadingKey(); }, vm::test::kHangMilliseconds));
        EXPECT_EQ(model->apiKey(), "  spaced key ");
    }
    // A second model on the same store shows that the key outlives the first one, with its blanks
    // intact.
    auto next = cloudModel();
    EXPECT_EQ(next->apiKey(), "  spaced key ");
    next->setApiKey("");
    next->storeApiKey();
    // The removal is waited for rather than checked at once, since storeApiKey may return before
    // the store has changed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return secrets->itemCount() == 0; }, vm::test::kHangMilliseconds));
}

TEST_F(PromptLab, SettingTheTargetEmptiesTheResultEvenWhenUnchanged)
{
    auto model = readyCloudModel();
    server.setReply("/api/v1/chat/completions", ChatReply::events({textEvent("text")}));
    model->setIdea("idea");
    model->run();
    waitForIdle(*model);
    ASSERT_EQ(model->result(), "text");
    QSignalSpy targetSpy(model.get(), &PromptLabModel::targetChanged);
    // qwen is already the target, so this is an assignment of an equal value: the result goes, but
    // targetChanged stays silent.
    model->setTarget(PromptTarget::qwen);
    EXPECT_EQ(model->result(), "");
    EXPECT_EQ(targetSpy.count(), 0);
}

TEST_F(PromptLab, ACloudRunAppendsEachPieceAndCleansTheResultForTheTarget)
{
    auto model = readyCloudModel(false);
    model->setTarget(PromptTarget::studio);
    // Asks for reasoning on a model that does not support it, so the request has to leave the
    // field out.
    model->setReasoning(ReasoningEffort::high);
    model->setIdea(" a kite \n");
    server.setReply("/api/v1/chat/completions",
                    ChatReply::events({R"(data: {"choices":[{"delta":{"reasoning":"hm"}}]})",
                                       textEvent("\n Hello"), textEvent(" world \n"), "data: [DONE]"}));
    QSignalSpy resultSpy(model.get(), &PromptLabModel::resultChanged);
    std::vector<bool> reasoningSeen;
    // Connected before the run, so the record holds both changes: true at the reasoning piece and
    // false once text arrives.
    QObject::connect(model.get(), &PromptLabModel::isReasoningChanged,
                     [&] { reasoningSeen.push_back(model->isReasoning()); });
    model->run();
    // Checked before the event loop has run again, so the run has to count as working as soon as
    // run returns.
    EXPECT_TRUE(model->isWorking());
    EXPECT_FALSE(model->canRun());
    waitForIdle(*model);
    EXPECT_EQ(model->result(), "Hello world");
    EXPECT_EQ(model->failure(), std::nullopt);
    // The result goes from "\n Hello" to "\n Hello world \n" and then to the trimmed "Hello
    // world", which makes three changes. Clearing a result that was already empty adds none.
    EXPECT_EQ(resultSpy.count(), 3) << "two appended pieces and the clean-up";
    EXPECT_EQ(reasoningSeen, (std::vector<bool>{true, false}));

    ASSERT_EQ(server.requestCount(), 1);
    const auto body = nlohmann::json::parse(server.requests()[0].body.toStdString());
    EXPECT_EQ(body["model"], "m-1");
    EXPECT_EQ(body["messages"][0]["content"], systemPrompt(PromptTarget::studio).toStdString());
    // The idea is sent exactly as typed; only the answer is trimmed.
    EXPECT_EQ(body["messages"][1]["content"], " a kite \n");
    EXPECT_FALSE(body.contains("reasoning")) << "the model does not support reasoning";
}

TEST_F(PromptLab, QwenRunsGetTheCloudTextAndKeepOnlyTheDescription)
{
    auto model = readyCloudModel(true);
    model->setReasoning(ReasoningEffort::high);
    model->setIdea("a lighthouse");
    // The JSON object is split over two pieces and neither can be parsed alone, so the clean-up
    // has to work on the joined text at the end.
    server.setReply("/api/v1/chat/completions",
                    ChatReply::events({textEvent("Sure:\n{\"rewritten_prompt\": "),
                                       textEvent("\" The image is a lighthouse. \", \"wh_ratio\": \"1:1\"}"),
                                       "data: [DONE]"}));
    model->run();
    waitForIdle(*model);
    EXPECT_EQ(model->result(), "The image is a lighthouse.");
    const auto body = nlohmann::json::parse(server.requests()[0].body.toStdString());
    // In the cloud, qwen gets its own instructions from cloudSystemPrompt, while the studio run
    // above is sent the plain systemPrompt.
    EXPECT_EQ(body["messages"][0]["content"], cloudSystemPrompt(PromptTarget::qwen).toStdString());
    EXPECT_EQ(body["reasoning"]["effort"], "high");
}

TEST_F(PromptLab, TheResultIsCleanedForTheTargetCurrentAtTheEnd)
{
    auto model = readyCloudModel();
    model->setIdea("idea");
    ChatReply slow = ChatReply::events(
        {textEvent("{\"rewritten_prompt\": \"x\"}"), textEvent(" more "), "data: [DONE]"}, 150);
    server.setReply("/api/v1/chat/completions", slow);
    model->run();
    // The switch has to come after the first piece and before the end, so this waits for text and
    // not for the run to finish.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->result().isEmpty(); }, vm::test::kHangMilliseconds));
    model->setTarget(PromptTarget::fast);
    EXPECT_EQ(model->result(), "");
    waitForIdle(*model);
    // setTarget threw away the first piece, the run went on, and " more " was added to an empty
    // result before the final trimming.
    EXPECT_EQ(model->result(), "more") << "the piece after the switch, trimmed for fast";
}

TEST_F(PromptLab, TheAgeGuardRefusesTheIdeaBeforeAnythingIsSentAndTheFinishedResultAfter)
{
    auto model = readyCloudModel();
    model->setIdea("two children on a beach");
    model->run();
    // No event loop has run since the call, so the refusal has to be set by run itself.
    EXPECT_EQ(model->failure(), ageGuardSentence);
    EXPECT_FALSE(model->isWorking());
    // Gives a request that was queued despite the refusal the chance to go out before the server's
    // count is read.
    flushPostedEvents();
    EXPECT_EQ(server.requestCount(), 0);

    model->setIdea("a beach");
    model->setTarget(PromptTarget::studio);
    // The idea is harmless and the answer is not, so this reaches the second check, made on the
    // finished text.
    server.setReply("/api/v1/chat/completions", ChatReply::events({textEvent("kids building a castle")}));
    model->run();
    EXPECT_EQ(model->failure(), std::nullopt) << "a run that passes the guard clears the old failure";
    waitForIdle(*model);
    // The refused text is removed as well, not only reported.
    EXPECT_EQ(model->result(), "");
    EXPECT_EQ(model->failure(), ageGuardSentence);
    EXPECT_EQ(server.requestCount(), 1) << "only the run that passed the guard was sent";
}

TEST_F(PromptLab, FailuresLandInFailureAndTheTextReceivedStaysUncleaned)
{
    auto model = readyCloudModel();
    model->setIdea("idea");
    model->setTarget(PromptTarget::studio);
    // The blanks around the text show whether it was cleaned: after a failure they have to remain.
    ChatReply dropped = ChatReply::events({textEvent("  partial ")});
    dropped.closeEarly = true;
    server.setReply("/api/v1/chat/completions", dropped);
    model->run();
    waitForIdle(*model);
    EXPECT_EQ(model->result(), "  partial ");
    // The wording of a dropped connection is left open; only its presence is checked.
    EXPECT_TRUE(model->failure().has_value());
    EXPECT_FALSE(model->isReasoning());

    server.setReply("/api/v1/chat/completions", ChatReply::json(500, ""));
    model->run();
    waitForIdle(*model);
    EXPECT_EQ(model->failure(), "Provider returned 500. ");
    // The earlier partial text is gone, since a new run starts from an empty result and this one
    // received nothing.
    EXPECT_EQ(model->result(), "");

    model->setApiKey("");
    model->run();
    waitForIdle(*model);
    EXPECT_EQ(model->failure(), "Add an API key for this provider first.");
}

TEST_F(PromptLab, AnOnDeviceRunShowsTheLatestSnapshot)
{
    auto onDevice = std::make_shared<FakeOnDeviceModel>();
    // The snapshots replace each other. Appending them would give "AA quietA quiet harbour." and
    // not the last sentence.
    onDevice->snapshots = {"A", "A quiet", "A quiet harbour. "};
    PromptLabModel model(PromptLabModel::Services{secrets, onDevice, {}});
    model.setTarget(PromptTarget::fast);
    model.setIdea("harbour");
    model.run();
    waitForIdle(model);
    EXPECT_EQ(model.result(), "A quiet harbour.");
    EXPECT_EQ(onDevice->lastInstructions, systemPrompt(PromptTarget::fast));
    EXPECT_EQ(onDevice->lastPrompt, "harbour");

    // The run fails as empty, so the clean-up does not happen and the last snapshot stays as it
    // came, like the partial text of a failed cloud run.
    onDevice->snapshots = {"  ", " \n"};
    model.run();
    waitForIdle(model);
    EXPECT_EQ(model.failure(), "The model returned nothing.");
    EXPECT_EQ(model.result(), " \n") << "the blank last snapshot stays";
}

TEST_F(PromptLab, LoadingModelsKeepsAnExistingSelectionAndFailuresLeaveTheList)
{
    auto model = readyCloudModel();
    // The server lists b before a, yet a is selected, so the choice does not simply follow the
    // server's order.
    server.setReply("/api/v1/models", ChatReply::json(200, R"({"data": [{"id": "b"}, {"id": "a"}]})"));
    model->setSelectedModel(std::nullopt);
    model->loadModels();
    waitForIdle(*model);
    ASSERT_EQ(model->models().size(), 2u);
    EXPECT_EQ(model->selectedModel()->id, "a");

    // This id is not in the server's list. Loading has to keep it all the same, because only an
    // empty selection is filled in.
    model->setSelectedModel(AssistModel{"gone", "Gone", false, std::nullopt});
    model->loadModels();
    waitForIdle(*model);
    EXPECT_EQ(model->selectedModel()->id, "gone");

    server.setReply("/api/v1/models", ChatReply::json(401, "no"));
    model->loadModels();
    waitForIdle(*model);
    EXPECT_EQ(model->failure(), "Provider returned 401. no");
    // A failed load reports its error and leaves the earlier list and selection in place.
    EXPECT_EQ(model->models().size(), 2u);
    EXPECT_EQ(model->selectedModel()->id, "gone");
}

TEST_F(PromptLab, DestroyingTheModelMidRunStopsTheWorkSafely)
{
    auto model = readyCloudModel();
    model->setIdea("idea");
    ChatReply open = ChatReply::events({textEvent("one")});
    // The server keeps the answer open, so the abort counted below can only come from the model's
    // destruction.
    open.holdOpen = true;
    server.setReply("/api/v1/chat/completions", open);
    model->run();
    // Text has arrived, so the run is under way when the model is destroyed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->result() == "one"; }, vm::test::kHangMilliseconds));
    model.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.abortedByClient() == 1; }, vm::test::kHangMilliseconds));

    auto onDevice = std::make_shared<FakeOnDeviceModel>();
    onDevice->snapshots = {"first"};
    // The same case for the local path: the fake stays in its answer until it is told to stop.
    onDevice->holdAfterSnapshots = true;
    auto local = std::make_unique<PromptLabModel>(PromptLabModel::Services{secrets, onDevice, {}});
    local->setIdea("idea");
    local->run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return local->result() == "first"; }, vm::test::kHangMilliseconds));
    local.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return onDevice->stopSeen.load(); }, vm::test::kHangMilliseconds));
    // Lets work still under way finish inside this test, so that a late answer to the destroyed
    // model would show up here and not in a later test.
    settleBackgroundWork();
}

} // namespace

namespace {

// A secret store that takes its time to answer, as a locked keyring waiting for its password.
class SlowSecretStore final : public SecretStore {
public:
    explicit SlowSecretStore(std::shared_ptr<SecretStore> inner) : m_inner(std::move(inner)) {}
    Expected<std::optional<QString>, SecretStoreError> get(const QString &service,
                                                           const QString &account) override
    {
        // The delay blocks the thread that reads and is long enough for a test to set the model up
        // and start work first. Writes and removals are not delayed.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return m_inner->get(service, account);
    }
    Status<SecretStoreError> set(const QString &service, const QString &account,
                                 const QString &secret) override
    {
        return m_inner->set(service, account, secret);
    }
    Status<SecretStoreError> remove(const QString &service, const QString &account) override
    {
        return m_inner->remove(service, account);
    }

private:
    std::shared_ptr<SecretStore> m_inner;
};

} // namespace

TEST_F(PromptLab, WorkAskedForWhileTheStoredKeyIsReadWaitsForItAndUsesIt)
{
    ASSERT_TRUE(saveApiKey(*secrets, "stored-key", keychainAccount(PromptProvider::openRouter)));
    server.setReply("/api/v1/models", ChatReply::json(200, R"({"data": [{"id": "a"}]})"));
    server.setReply("/api/v1/chat/completions", ChatReply::events({textEvent("done")}));
    // Both operations need the key, so each has to wait for the read. They run in turn, each on a
    // fresh model, because a model that has read its key would no longer wait.
    const std::pair<const char *, std::function<void(PromptLabModel &)>> operations[] = {
        {"run", [](PromptLabModel &model) { model.run(); }},
        {"model list", [](PromptLabModel &model) { model.loadModels(); }},
    };
    for (const auto &[name, operation] : operations) {
        SCOPED_TRACE(name);
        PromptLabModel model(
            PromptLabModel::Services{std::make_shared<SlowSecretStore>(secrets), nullptr, {}});
        model.setBaseUrl(server.baseUrl());
        model.setSelectedModel(AssistModel{"m-1", "Model One", false, std::nullopt});
        model.setIdea("a kite");
        // Makes sure the read is still going on; otherwise the operation would not have to wait
        // and the test would show nothing.
        ASSERT_TRUE(model.isLoadingKey());
        // The server is shared by both rounds and its count keeps growing, so each round compares
        // with its own start.
        const int before = server.requestCount();
        operation(model);
        EXPECT_TRUE(model.isWorking()) << "the work counts as started while it waits";
        EXPECT_FALSE(model.canRun());
        waitForIdle(model);
        EXPECT_EQ(model.failure(), std::nullopt);
        ASSERT_EQ(server.requestCount(), before + 1);
        // The key field was still empty when the operation was called, so the key must have been
        // taken when the request was built, after the read.
        EXPECT_EQ(server.requests().back().headers.value("authorization"), "Bearer stored-key");
    }
}

TEST_F(PromptLab, AKeyTypedWhileAWaitingRunWaitsSendsTheRunWithTheTypedKey)
{
    ASSERT_TRUE(saveApiKey(*secrets, "stored-key", keychainAccount(PromptProvider::openRouter)));
    server.setReply("/api/v1/chat/completions", ChatReply::events({textEvent("done")}));
    PromptLabModel model(PromptLabModel::Services{std::make_shared<SlowSecretStore>(secrets), nullptr, {}});
    model.setBaseUrl(server.baseUrl());
    model.setSelectedModel(AssistModel{"m-1", "Model One", false, std::nullopt});
    model.setIdea("a kite");
    QSignalSpy loaded(&model, &PromptLabModel::keyLoadFinished);
    // The run starts first and waits for the stored key; the key typed afterwards has to be the
    // one it sends.
    model.run();
    model.setApiKey("typed");
    waitForIdle(model);
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].headers.value("authorization"), "Bearer typed");
    // The slow read may end before or after the run. Waiting for the count accepts both, while
    // QSignalSpy::wait would miss a signal that has already come.
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.count() == 1; }, vm::test::kHangMilliseconds));
    EXPECT_EQ(model.apiKey(), "typed") << "the late answer does not overwrite the typed key";
}

TEST_F(PromptLab, AnAnswerLongerThanTheLimitIsCutThereAndItsStreamStopped)
{
    const qsizetype pieceLength = 1000;
    // Five pieces more than the limit holds: with 100,000 characters that is 100 + 5 = 105 pieces,
    // or 105,000 characters.
    const qsizetype pieces = PromptLabModel::maximumResultLength / pieceLength + 5;
    std::vector<QByteArray> lines;
    for (qsizetype i = 0; i < pieces; ++i)
        lines.push_back(textEvent(QString(pieceLength, QChar(char16_t(u'a' + i % 26)))));
    ChatReply endless = ChatReply::events(lines);
    endless.holdOpen = true; // a server that never ends its answer
    server.setReply("/api/v1/chat/completions", endless);
    auto model = readyCloudModel();
    model->setIdea("idea");
    model->run();
    // The server does not end this answer, so the model can become idle only by stopping at the
    // limit itself.
    waitForIdle(*model);
    // Exactly the limit: the text received up to there is kept and not thrown away with the error.
    EXPECT_EQ(model->result().size(), PromptLabModel::maximumResultLength);
    EXPECT_EQ(model->failure(), "The answer was longer than 100,000 characters; it was cut there.");
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.abortedByClient() == 1; }, 10000));
}

TEST_F(PromptLab, AnEditedEndpointEmptiesTheModelListAndDropsAListStillComing)
{
    server.setReply("/api/v1/models", ChatReply::json(200, R"({"data": [{"id": "a"}]})"));
    auto model = readyCloudModel();
    model->loadModels();
    waitForIdle(*model);
    ASSERT_EQ(model->models().size(), 1u);

    // One added slash makes it a different endpoint, as the URLs are compared as text, and that
    // alone empties the list and the selection.
    model->setBaseUrl(server.baseUrl() + "/");
    EXPECT_TRUE(model->models().empty());
    EXPECT_EQ(model->selectedModel(), std::nullopt) << "its id belongs to the old endpoint";

    model->setBaseUrl(server.baseUrl());
    model->loadModels();
    // The list was asked of the old endpoint and is still on its way. Its answer must not fill the
    // list now shown for the new one.
    model->setBaseUrl("https://elsewhere.example/v1");
    waitForIdle(*model);
    EXPECT_TRUE(model->models().empty()) << "the list of the endpoint left behind";
    EXPECT_EQ(model->selectedModel(), std::nullopt);
}

TEST_F(PromptLab, ErrorTextsNeverShowTheKeyTheProviderEchoes)
{
    const QString key = "sk-or-v1-secret";
    // The key appears after "Bearer" and on its own, and the third body holds a token that is not
    // the user's key. The three together need both kinds of masking.
    const QByteArray echoes[] = {
        R"({"error":"Invalid key: Bearer sk-or-v1-secret"})",
        R"({"error":"key sk-or-v1-secret was revoked"})",
        R"({"error":"bad header: bearer sk-other-token"})",
    };
    for (const QByteArray &body : echoes) {
        SCOPED_TRACE(body.toStdString());
        server.setReply("/api/v1/models", ChatReply::json(401, body));
        server.setReply("/api/v1/chat/completions", ChatReply::json(401, body));
        auto model = readyCloudModel();
        model->setApiKey(key);
        model->setIdea("idea");
        // A run and a model list reach the provider by different requests, so both have to mask
        // the error text.
        for (const auto &operation : {&PromptLabModel::run, &PromptLabModel::loadModels}) {
            (model.get()->*operation)();
            waitForIdle(*model);
            ASSERT_TRUE(model->failure().has_value());
            EXPECT_TRUE(model->failure()->startsWith("Provider returned 401. "));
            // "secret" is the end of the key, so this also fails if only the start of the key was
            // masked.
            EXPECT_FALSE(model->failure()->contains("secret")) << model->failure()->toStdString();
            EXPECT_FALSE(model->failure()->contains("other-token")) << model->failure()->toStdString();
            EXPECT_TRUE(model->failure()->contains(QString(4, QChar(0x2022))));
            model->setSelectedModel(AssistModel{"m-1", "Model One", false, 32000});
        }
    }
}

TEST_F(PromptLab, AKeyTheKeyringCannotKeepIsKeptForTheSessionAndTheOldStoredKeyStays)
{
    const QString account = keychainAccount(PromptProvider::openRouter);
    ASSERT_TRUE(saveApiKey(*secrets, "sk-old", account));
    // Stands for the store that lasts as long as the session. It is handed to each model through
    // services, so it outlives the first one and can pass the key on to the next.
    auto session = std::make_shared<MemorySecretStore>();
    const PromptLabModel::Services services{secrets, nullptr, std::chrono::seconds(5), session};
    const QString unsaved = "The key was not saved in the keyring: no keyring service is running (GNOME "
                            "Keyring or KWallet). It is kept until you quit.";
    {
        PromptLabModel model(services);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model.isLoadingKey(); }, 5000));
        EXPECT_EQ(model.keyNotice(), std::nullopt);
        model.setApiKey("sk-new");
        // Armed only after the first read has ended, because the next call to the store uses the
        // failure up and that call has to be the save.
        secrets->failNextCalls({SecretStoreError::Kind::unavailable, "no secret service"});
        QSignalSpy saved(&model, &PromptLabModel::keySaveFinished);
        model.storeApiKey();
        ASSERT_TRUE(saved.wait(5000));
        EXPECT_EQ(model.keyNotice(), unsaved);
        EXPECT_TRUE(model.keyOnlyInSession()) << "never shown as a stored key";
        EXPECT_EQ(model.apiKey(), "sk-new") << "the work goes on with it";
        // Reads the keyring itself, past the model: the new key lives only in the session while
        // the old one is still stored.
        EXPECT_EQ(loadApiKey(*secrets, account), "sk-old") << "a failed save keeps the stored key";
    }
    {
        // The next visit, with the keyring still away, gets the key the user gave.
        secrets->failNextCalls({SecretStoreError::Kind::unavailable, "no secret service"});
        PromptLabModel model(services);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model.isLoadingKey(); }, 5000));
        // The keyring still holds "sk-old", but its read failed, so the key comes from the
        // session's copy.
        EXPECT_EQ(model.apiKey(), "sk-new");
        EXPECT_TRUE(model.keyOnlyInSession());
        EXPECT_EQ(model.keyNotice(), unsaved);

        // Once the keyring keeps it, the session's copy goes.
        QSignalSpy saved(&model, &PromptLabModel::keySaveFinished);
        // The failure was used up by the read, so this save reaches the keyring and replaces
        // "sk-old".
        model.storeApiKey();
        ASSERT_TRUE(saved.wait(5000));
        EXPECT_EQ(model.keyNotice(), std::nullopt);
        EXPECT_FALSE(model.keyOnlyInSession());
        EXPECT_EQ(loadApiKey(*secrets, account), "sk-new");
        // With the copy gone, a later read cannot prefer an outdated session key to the stored
        // one.
        EXPECT_EQ(session->itemCount(), 0);
    }
    {
        // Without any keyring the lab says so before a key is typed.
        secrets->failNextCalls({SecretStoreError::Kind::unavailable, {}});
        PromptLabModel model(services);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model.isLoadingKey(); }, 5000));
        // The keyring holds "sk-new" by now, but the read failed and the session has no copy, so
        // the field stays empty and the notice speaks of reading, not of saving.
        EXPECT_EQ(model.apiKey(), "");
        EXPECT_EQ(model.keyNotice(), "The keyring could not be read: no keyring service is running (GNOME "
                                     "Keyring or KWallet). A key you enter is kept until you quit.");
    }
}

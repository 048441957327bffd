/*
 * Drives the real lab screen with simulated keys and clicks against a chat server on the loopback
 * interface, with keys held in memory and files in a temporary folder. A typical test sets the
 * server's reply, opens the screen, types the endpoint and key, fetches models, writes a prompt
 * and then reads the widgets. The reply must be set before the click that asks for it. Results
 * arrive through the event loop, so tests wait on a condition rather than read at once. Widgets
 * are found by object name, which makes those names part of what is tested.
 */
#include "prompt/lab/PromptLabView.h"

#include "prompt/lab/PromptLabResultPane.h"
#include "prompt/lab/ResultTextView.h"

#include "core/HistoryStore.h"
#include "core/VideoHistoryStore.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/SegmentedControl.h"
#include "design/widgets/StatusDot.h"
#include "design/widgets/StencilButton.h"
#include "design/widgets/TextViews.h"
#include "diffusion/ImageGenerationEngine.h"
#include "platform/FileDialogs.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "shell/Session.h"
#include "tests/support/ChatServer.h"
#include "tests/support/Waiting.h"
#include "video/LocalVideoGenerationEngine.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoLibraryAccess.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vm;
using vm::test::ChatReply;
using vm::test::ChatServer;

namespace {

// Builds one event line of a streamed answer, with the piece at choices[0].delta.content. The
// extra braces around the delta object make choices an array of one. Dumping as JSON escapes
// quotes and line breaks, so any piece stays on a single line. No line end is added here; a caller
// that joins events itself must add it.
QByteArray textEvent(const QString &piece)
{
    nlohmann::json event = {{"choices", {{{"delta", {{"content", piece.toStdString()}}}}}}};
    return "data: " + QByteArray::fromStdString(event.dump());
}

// This delta carries reasoning and no content, so it brings the screen into its reasoning state
// while the result is still empty.
const QByteArray reasoningEvent = R"(data: {"choices":[{"delta":{"reasoning":"thinking"}}]})";

// Gives each test its own server, key stores, folder and session, so no key or prompt carries over
// from one test to the next. The screen itself is a local of the test and is therefore destroyed
// before the session whose models it was given.
class PromptLabScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // server.
        ASSERT_TRUE(server.start());
        Session::Dependencies dependencies;
        dependencies.paths = paths;
        dependencies.secrets = secrets;
        root = std::make_unique<Session>(
            std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths)),
            MacHardwareProfile{QStringLiteral("Test CPU"), std::int64_t(16) << 30, 0},
            std::move(dependencies));
        // The two models differ on purpose-relevant points: Writer comes first although it sorts
        // last by name, only Writer has a context length, and only Thinker lists reasoning. Tests
        // of sorting, the context readout and the reasoning switch rest on these differences.
        server.setReply("/api/v1/models",
                        ChatReply::json(200, R"({"data": [{"id": "b/writer", "name": "Writer",
                                                 "context_length": 131072},
                                                {"id": "a/thinker", "name": "Thinker",
                                                 "supported_parameters": ["reasoning"]}]})"));
    }

    // Opens a screen on the fixture's session and stores. A second call in the same test gets the
    // same stores, and so finds a key that the first screen saved.
    std::unique_ptr<PromptLabView> openScreen()
    {
        auto view = std::make_unique<PromptLabView>(
            PromptDestinations{root->sessionModel(), root->studio(), root->qwenModel(), root->fastModel()},
            PromptLabModel::Services{secrets, nullptr, std::chrono::seconds(10), sessionKeys});
        // With this attribute show() puts no window on the desktop, yet the widgets still count as
        // visible, which the isVisible() checks need.
        view->setAttribute(Qt::WA_DontShowOnScreen);
        view->resize(1280, 840);
        view->show();
        // The stored key is loaded asynchronously, so the screen is handed out only once that has
        // ended and the key field has settled. EXPECT is used because ASSERT cannot return from a
        // function that has a result.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return !view->lab().isLoadingKey(); }, vm::test::kHangMilliseconds));
        return view;
    }

    // Both the type and the object name must match, so T has to be the widget's class or a base of
    // it. The name is printed on failure, since the caller's own line would not show which widget
    // was sought.
    template <typename T = QWidget> static T *child(QWidget &view, const char *name)
    {
        auto *found = view.findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static QString text(QWidget &view, const char *name) { return child<TextView>(view, name)->text(); }
    // A null point stands for the centre of the widget, which means the corner (0, 0) itself
    // cannot be aimed at.
    static void click(QWidget *widget, QPoint at = {})
    {
        QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
    }
    // The segments are parts of one widget, not children to be found by name, so the click is
    // aimed at the middle of the segment's rectangle. Index 0 is Qwen, 1 is Fast and 2 is Studio.
    static void chooseTarget(QWidget &view, int index)
    {
        auto *picker = child<SegmentedControl>(view, "promptLab.target");
        click(picker, picker->segmentRect(index).center());
    }
    // Types the endpoint of the loopback server and a key, as a person pasting them would.
    void connectToServer(QWidget &view)
    {
        auto *endpoint = child<QLineEdit>(view, "promptLab.endpoint");
        // The field already holds the provider's default address; selecting it makes the typed one
        // replace it instead of joining it.
        endpoint->selectAll();
        QTest::keyClicks(endpoint, server.baseUrl());
        QTest::keyClicks(child<QLineEdit>(view, "promptLab.apiKey"), "sk-test");
    }
    // Needs an endpoint and a key typed first, as the fetch button is disabled without a key. The
    // cast holds because callers pass the screen from openScreen(). A failed ASSERT leaves only
    // this helper, and the test goes on.
    void fetchModels(QWidget &view)
    {
        click(child(view, "promptLab.fetch"));
        auto &lab = static_cast<PromptLabView &>(view).lab();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !lab.isWorking(); }, vm::test::kHangMilliseconds));
    }
    // Clears the editor so that a second call in one test does not append to the first idea. It
    // returns right after the click without waiting, which lets a test look at the states in the
    // middle of a run.
    void writePrompt(QWidget &view, const QString &idea)
    {
        auto *editor = child<QPlainTextEdit>(view, "promptLab.idea");
        editor->clear();
        QTest::keyClicks(editor, idea);
        click(child(view, "promptLab.run"));
    }

    // The order of these members matters: paths is computed from dir, so dir must come first.
    // Destruction runs backwards, so the session goes first and the folder is removed last.
    QTemporaryDir dir;
    Paths paths = Paths::underRoot(dir.path());
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    // A separate store from the one above, handed to the lab as its session keys; the tests look
    // only in secrets to see whether a key was really saved.
    std::shared_ptr<MemorySecretStore> sessionKeys = std::make_shared<MemorySecretStore>();
    ChatServer server;
    std::unique_ptr<Session> root;
};

} // namespace

TEST_F(PromptLabScreen, OpensOnOpenRouterWithoutKeyModelsOrPrompt)
{
    const auto view = openScreen();
    EXPECT_EQ(view->windowTitle(), "Prompt Lab");
    auto *title = child<ConsoleTitle>(*view, "promptLab.header.title");
    EXPECT_EQ(title->titleView()->text(), "PROMPT LAB");
    EXPECT_EQ(title->subtitleView()->text(), "OpenRouter");
    EXPECT_EQ(text(*view, "promptLab.header.status"), "NO KEY");
    EXPECT_EQ(text(*view, "promptLab.header.privacy"), "CLOUD · TEXT LEAVES THIS COMPUTER");
    EXPECT_EQ(child<QLineEdit>(*view, "promptLab.endpoint")->text(),
              defaultBaseUrl(PromptProvider::openRouter));
    EXPECT_EQ(child<QLineEdit>(*view, "promptLab.apiKey")->placeholderText(), "paste key");
    EXPECT_EQ(child<QLineEdit>(*view, "promptLab.apiKey")->echoMode(), QLineEdit::Password);

    // Without a key the fetch button is shown but disabled and dimmed. It shares its role with the
    // model menu: one is hidden while the other is visible, and a fetch swaps them.
    auto *fetch = child<StencilButton>(*view, "promptLab.fetch");
    EXPECT_TRUE(fetch->isVisible());
    EXPECT_FALSE(fetch->isEnabled());
    EXPECT_TRUE(fetch->isDimmed());
    EXPECT_FALSE(child(*view, "promptLab.model")->isVisible());
    EXPECT_EQ(child(*view, "promptLab.column")->width(), 330);

    EXPECT_TRUE(child(*view, "promptLab.ideaPlaceholder")->isVisible());
    auto *run = child<StencilButton>(*view, "promptLab.run");
    EXPECT_EQ(run->title(), "WRITE PROMPT");
    EXPECT_FALSE(run->isEnabled());
    EXPECT_EQ(text(*view, "promptLab.result.placeholder"), "NO PROMPT YET");
    EXPECT_EQ(child<StencilButton>(*view, "promptLab.send")->title(), "SEND TO QWEN 2.1");
    EXPECT_FALSE(child(*view, "promptLab.send")->isEnabled());
    EXPECT_FALSE(child(*view, "promptLab.copy")->isEnabled());
    EXPECT_EQ(text(*view, "promptLab.counter"), "");
    EXPECT_FALSE(child(*view, "promptLab.failure")->isVisible());

    // A lone space hides the placeholder but gives nothing to run.
    QTest::keyClicks(child(*view, "promptLab.idea"), " ");
    EXPECT_FALSE(child(*view, "promptLab.ideaPlaceholder")->isVisible());
    EXPECT_FALSE(run->isEnabled());
}

TEST_F(PromptLabScreen, FetchesModelsStoresTheKeyAndShowsTheCatalogue)
{
    const auto view = openScreen();
    connectToServer(*view);
    EXPECT_EQ(text(*view, "promptLab.header.status"), "KEY SET");
    fetchModels(*view);
    // No extra wait is needed here: by the time the fetch is done, the key is already in the
    // store.
    EXPECT_EQ(loadApiKey(*secrets, keychainAccount(PromptProvider::openRouter)), "sk-test")
        << "fetching stores the key first";
    EXPECT_FALSE(child(*view, "promptLab.fetch")->isVisible());
    auto *menu = child<QComboBox>(*view, "promptLab.model");
    ASSERT_TRUE(menu->isVisible());
    ASSERT_EQ(menu->count(), 2);
    EXPECT_EQ(menu->currentText(), "Thinker") << "sorted by name, the first selected";
    EXPECT_EQ(text(*view, "promptLab.catalogue"), "2 MODELS");
    // Thinker came without a context length, hence the dash, and with reasoning among its
    // parameters, hence the switch. Choosing Writer below turns both around.
    EXPECT_EQ(text(*view, "promptLab.context"), "—");
    EXPECT_TRUE(child(*view, "promptLab.reasoning")->isVisible());

    // Emits the signal that Qt sends when a person picks an entry. Setting the current index in
    // code would not emit it, so the lab would not hear of the choice.
    menu->activated(1);
    EXPECT_EQ(view->lab().selectedModel()->id, "b/writer");
    EXPECT_EQ(text(*view, "promptLab.context"), "131K");
    EXPECT_FALSE(child(*view, "promptLab.reasoning")->isVisible());
    EXPECT_EQ(text(*view, "promptLab.reasoningUnsupported"), "UNSUPPORTED");
}

TEST_F(PromptLabScreen, EditingTheEndpointAfterAFetchBringsBackFetchModels)
{
    const auto view = openScreen();
    connectToServer(*view);
    fetchModels(*view);
    ASSERT_TRUE(child(*view, "promptLab.model")->isVisible());
    // A single added character makes it another endpoint, so the fetched catalogue and the
    // selected model no longer apply. The key is kept, which is why the fetch button is enabled at
    // once.
    QTest::keyClicks(child<QLineEdit>(*view, "promptLab.endpoint"), "x");
    EXPECT_FALSE(child(*view, "promptLab.model")->isVisible());
    auto *fetch = child<StencilButton>(*view, "promptLab.fetch");
    EXPECT_TRUE(fetch->isVisible());
    EXPECT_TRUE(fetch->isEnabled());
    EXPECT_EQ(view->lab().selectedModel(), std::nullopt);
    EXPECT_FALSE(child(*view, "promptLab.run")->isEnabled()) << "no model of the old endpoint is run";
}

TEST_F(PromptLabScreen, AManyPieceAnswerIsShownAFrameAtATimeNotRebuiltPerPiece)
{
    // Every piece in one write: the client reads them in a few turns of the event loop, so a
    // pane that shows each piece as it comes edits its document once per piece.
    const int pieces = 2000;
    QByteArray body;
    QString expected;
    // Each pair of pieces makes one word, "wo" + "word " = "woword ", so 2000 pieces hold 1000
    // words and every word is cut by a piece boundary.
    for (int i = 0; i < pieces; ++i) {
        const QString piece = i % 2 ? QStringLiteral("word ") : QStringLiteral("wo");
        body += textEvent(piece) + "\n";
        expected += piece;
    }
    // Starts from an event reply with no events and adds the whole body as one chunk. The closing
    // line is part of it, so the stream also ends there.
    ChatReply reply = ChatReply::events({});
    reply.chunks.push_back({body + "data: [DONE]\n", 0});
    server.setReply("/api/v1/chat/completions", reply);
    const auto view = openScreen();
    connectToServer(*view);
    fetchModels(*view);
    chooseTarget(*view, 2);
    auto *result = child<ResultTextView>(*view, "promptLab.result.text");
    int edits = 0;
    // Counts the edits made to the document itself, which the final text alone would not reveal.
    // It must be connected before the prompt is written.
    QObject::connect(result->document(), &QTextDocument::contentsChange, [&] { ++edits; });
    writePrompt(*view, "a kite");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->lab().isWorking(); }, 20000));
    // The lab can finish while the pane still has text to show, so the end of the work and the
    // full text are awaited separately. The expected text ends in a space, which the cleaned
    // result does not have.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return result->text() == expected.trimmed(); }, vm::test::kHangMilliseconds));
    EXPECT_EQ(text(*view, "promptLab.counter"), QString::number(pieces / 2) + " WORDS");
    // With 2000 pieces the limit is fewer than 200 edits; one edit per piece would be far over it.
    EXPECT_LT(edits, pieces / 10) << "the document is edited per frame, not per piece";
}

TEST_F(PromptLabScreen, ASelectionMadeWhileTheAnswerStreamsOutlivesItsCleaning)
{
    // The cleaned answer loses its last spaces: only they go, the text before stays as shown.
    server.setReply(
        "/api/v1/chat/completions",
        ChatReply::events({textEvent("A brass diving helmet"), textEvent(" on oak  "), "data: [DONE]"}, 150));
    const auto view = openScreen();
    connectToServer(*view);
    fetchModels(*view);
    auto *result = child<ResultTextView>(*view, "promptLab.result.text");
    writePrompt(*view, "a diving helmet");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return result->text().contains("helmet"); }, vm::test::kHangMilliseconds));
    QTextCursor selection(result->document());
    // Positions 2 to 7 of "A brass diving helmet" cover "brass". The selection is made while the
    // stream is running, so it has to live through both the next piece and the final cleaning.
    selection.setPosition(2);
    selection.setPosition(7, QTextCursor::KeepAnchor);
    result->setTextCursor(selection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->lab().isWorking(); }, vm::test::kHangMilliseconds));
    EXPECT_EQ(result->text(), "A brass diving helmet on oak");
    // Setting the whole text anew would give the same words but lose the selection, so this is the
    // check that only the end was edited.
    EXPECT_EQ(result->textCursor().selectedText(), "brass");
}

TEST_F(PromptLabScreen, AnAnswerFasterThanTheScreenCatchesUpAFrameAtATimeWithItsMark)
{
    // One piece far longer than a frame shows, then a cleaned version of it that starts
    // elsewhere: the text is shown anew, a frame at a time again.
    const int words = 15000;
    QString answer;
    for (int i = 0; i < words; ++i)
        answer += QStringLiteral("fern ");
    // The answer is 15000 times "fern ", or 75000 characters, behind one leading space. Cleaning
    // removes that space, so the final text does not begin like the shown one and cannot simply be
    // shortened at its end.
    server.setReply("/api/v1/chat/completions",
                    ChatReply::events({textEvent(" " + answer), "data: [DONE]"}, 0));
    const auto view = openScreen();
    connectToServer(*view);
    fetchModels(*view);
    chooseTarget(*view, 2);
    auto *pane = child<PromptLabResultPane>(*view, "promptLab.result");
    auto *result = child<ResultTextView>(*view, "promptLab.result.text");
    qsizetype longestStep = 0;
    qsizetype shown = 0;
    // Records the largest growth between two edits. When the text is emptied to be shown anew the
    // difference is negative and max() ignores it, while shown still follows the new size so that
    // the next step is measured from there.
    QObject::connect(result->document(), &QTextDocument::contentsChange, [&] {
        longestStep = std::max(longestStep, result->text().size() - shown);
        shown = result->text().size();
    });
    writePrompt(*view, "a fern");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->lab().isWorking(); }, vm::test::kHangMilliseconds));
    // These checks must come straight after the lab finishes, before another wait lets the event
    // loop draw more frames. The mark, U+258F, is a thin bar at the end of the text that shows
    // there is more to come.
    EXPECT_FALSE(pane->showsWholeResult()) << "the lab is done before the screen is";
    EXPECT_TRUE(result->document()->toPlainText().endsWith(QChar(0x258F))) << "the mark stays meanwhile";
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->showsWholeResult(); }, vm::test::kHangMilliseconds));
    EXPECT_EQ(result->text(), answer.trimmed());
    EXPECT_FALSE(result->document()->toPlainText().endsWith(QChar(0x258F)));
    EXPECT_EQ(text(*view, "promptLab.counter"), QString::number(words) + " WORDS");
    EXPECT_LE(longestStep, PromptLabResultPane::shownPerFrame);
}

TEST_F(PromptLabScreen, AKeyTheKeyringCannotKeepReadsKeyNotSavedAndSaysWhy)
{
    const auto view = openScreen();
    EXPECT_FALSE(child(*view, "promptLab.keyNotice")->isVisible());
    auto *key = child<QLineEdit>(*view, "promptLab.apiKey");
    QTest::keyClicks(key, "typed-key");
    EXPECT_EQ(text(*view, "promptLab.header.status"), "KEY SET") << "a typed key counts as set";
    // Set only after the screen has opened, because opening it reads the key from this same store
    // and would meet the failure instead of the save.
    secrets->failNextCalls({SecretStoreError::Kind::unavailable, {}});
    // The spy has to exist before Return is pressed; it records only signals emitted after it was
    // made.
    QSignalSpy saved(&view->lab(), &PromptLabModel::keySaveFinished);
    QTest::keyClick(key, Qt::Key_Return);
    ASSERT_TRUE(saved.wait(5000));
    EXPECT_EQ(text(*view, "promptLab.header.status"), "KEY NOT SAVED");
    EXPECT_EQ(child<StatusDot>(*view, "promptLab.header.dot")->role(), ColorRole::amber);
    auto *notice = child<TextView>(*view, "promptLab.keyNotice");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), "The key was not saved in the keyring: no keyring service is running (GNOME "
                              "Keyring or KWallet). It is kept until you quit.");
    // A failed save costs the user nothing typed: the key stays in the field although the store
    // remains empty.
    EXPECT_EQ(key->text(), "typed-key");
    EXPECT_EQ(secrets->itemCount(), 0);
}

TEST_F(PromptLabScreen, StreamedPiecesAppearBeforeTheEndAndSendingDeliversToEachWorkspace)
{
    server.setReply("/api/v1/chat/completions",
                    ChatReply::events({reasoningEvent, textEvent("A brass"), textEvent(" diving helmet"),
                                       textEvent(" on oak"), "data: [DONE]"},
                                      150));
    const auto view = openScreen();
    connectToServer(*view);
    fetchModels(*view);
    auto &lab = view->lab();
    // The pointer is kept across three runs; a QPointer turns null if the widget is ever
    // destroyed, where a plain one would dangle.
    QPointer<QTextEdit> result = child<QTextEdit>(*view, "promptLab.result.text");

    // One workspace that can receive the result. prompt is a function rather than a value because
    // the text must be read after Send is clicked.
    struct Delivery {
        int target;
        WorkspaceSection section;
        std::function<QString()> prompt;
        QString sendTitle;
    };
    // The screen opens on target 0, so starting with 2 makes every row a real change of target,
    // which also empties the result of the row before.
    const Delivery deliveries[] = {
        {2, WorkspaceSection::studio, [&] { return root->studio().prompt(); }, "SEND TO STUDIO"},
        {0, WorkspaceSection::qwen, [&] { return root->qwenModel()->prompt(); }, "SEND TO QWEN 2.1"},
        {1, WorkspaceSection::fast, [&] { return root->fastModel()->prompt(); }, "SEND TO FAST DIT"},
    };
    root->sessionModel().setSelection(WorkspaceSection::promptLab);
    for (const Delivery &delivery : deliveries) {
        SCOPED_TRACE(delivery.sendTitle.toStdString());
        chooseTarget(*view, delivery.target);
        EXPECT_EQ(child<StencilButton>(*view, "promptLab.send")->title(), delivery.sendTitle);
        writePrompt(*view, "a diving helmet on a workbench");
        // Nothing has waited for the server since the click, so these lines see the state before
        // the first event: run button busy, target locked, result empty.
        EXPECT_EQ(child<StencilButton>(*view, "promptLab.run")->title(), "WORKING");
        EXPECT_FALSE(child(*view, "promptLab.target")->isEnabled());
        EXPECT_EQ(text(*view, "promptLab.result.placeholder"), "WAITING FOR FIRST TOKEN");

        ASSERT_TRUE(QTest::qWaitFor([&] { return child(*view, "promptLab.result.reasoning")->isVisible(); },
                                    vm::test::kHangMilliseconds));
        EXPECT_EQ(text(*view, "promptLab.counter"), "REASONING");
        ASSERT_TRUE(QTest::qWaitFor([&] { return result->isVisible(); }, vm::test::kHangMilliseconds));
        // Without this check the test would also pass if the whole answer appeared only at the
        // end.
        EXPECT_TRUE(lab.isWorking()) << "the first piece shows before the stream ends";
        EXPECT_TRUE(result->toPlainText().startsWith("A brass"));
        EXPECT_TRUE(result->toPlainText().endsWith(QChar(0x258F)));
        EXPECT_TRUE(child(*view, "promptLab.send")->isEnabled()) << "usable mid-stream";

        ASSERT_TRUE(QTest::qWaitFor([&] { return !lab.isWorking(); }, vm::test::kHangMilliseconds));
        // Once the answer is complete and shown, the mark is gone from the document, so the plain
        // text is exactly the six words counted below.
        EXPECT_EQ(result->toPlainText(), "A brass diving helmet on oak");
        EXPECT_EQ(text(*view, "promptLab.counter"), "6 WORDS");
        EXPECT_TRUE(child(*view, "promptLab.target")->isEnabled());

        click(child(*view, "promptLab.send"));
        EXPECT_EQ(delivery.prompt(), "A brass diving helmet on oak");
        EXPECT_EQ(root->sessionModel().selection(), delivery.section);
        // Send moved the session to the receiving workspace; going back makes the next row's
        // change of section visible again.
        root->sessionModel().setSelection(WorkspaceSection::promptLab);
    }
    click(child(*view, "promptLab.copy"));
    EXPECT_EQ(QApplication::clipboard()->text(), "A brass diving helmet on oak");

    // The last row left target 1 chosen, so this is a change and clears the result. Send has
    // nothing to deliver then and is disabled and dimmed.
    chooseTarget(*view, 2);
    EXPECT_EQ(text(*view, "promptLab.result.placeholder"), "NO PROMPT YET")
        << "a new target empties the result";
    EXPECT_FALSE(child(*view, "promptLab.send")->isEnabled());
    EXPECT_TRUE(child<StencilButton>(*view, "promptLab.send")->isDimmed());
}

TEST_F(PromptLabScreen, AFailureShowsInRedUnderTheRunButton)
{
    // Only the chat path fails; the model list still answers 200, so the run gets as far as its
    // own request. The message shown joins the status code and the body of this reply.
    server.setReply("/api/v1/chat/completions", ChatReply::json(401, R"({"error":"bad key"})"));
    const auto view = openScreen();
    connectToServer(*view);
    fetchModels(*view);
    writePrompt(*view, "a kite");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->lab().isWorking(); }, vm::test::kHangMilliseconds));
    auto *failure = child<Readout>(*view, "promptLab.failure");
    EXPECT_TRUE(failure->isVisible());
    EXPECT_EQ(failure->text(), R"(Provider returned 401. {"error":"bad key"})");
    EXPECT_EQ(failure->role(), ColorRole::red);
    EXPECT_EQ(failure->lineLimit(), 3);
}

TEST_F(PromptLabScreen, ReturnInTheKeyFieldStoresTheKeyWithoutFetching)
{
    const auto view = openScreen();
    auto *key = child<QLineEdit>(*view, "promptLab.apiKey");
    QTest::keyClicks(key, "typed-key");
    QTest::keyClick(key, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return loadApiKey(*secrets, keychainAccount(PromptProvider::openRouter)) == "typed-key"; },
        vm::test::kHangMilliseconds));
    // Saving the key alone must not contact the provider, so the server has seen no request, not
    // even for the models.
    EXPECT_EQ(server.requestCount(), 0);

    // The next visit reads the stored key.
    const auto next = openScreen();
    EXPECT_EQ(child<QLineEdit>(*next, "promptLab.apiKey")->text(), "typed-key");
    EXPECT_EQ(text(*next, "promptLab.header.status"), "KEY SET");
}

TEST_F(PromptLabScreen, LeavingMidStreamStopsTheRequestAndWritesNothing)
{
    ChatReply open = ChatReply::events({textEvent("partial")});
    // The server never ends this stream, so the request can finish only by the client dropping it.
    open.holdOpen = true;
    server.setReply("/api/v1/chat/completions", open);
    auto view = openScreen();
    connectToServer(*view);
    fetchModels(*view);
    chooseTarget(*view, 2);
    writePrompt(*view, "a kite");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view->lab().result() == "partial"; }, vm::test::kHangMilliseconds));
    // Destroying the screen must also cancel its request, which the server then sees as one
    // connection aborted by the client.
    view.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.abortedByClient() == 1; }, vm::test::kHangMilliseconds));
    // Delivers whatever was still queued when the screen went away. A late callback would run
    // here, before the check that the partial text did not reach Studio.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(root->studio().prompt(), "");
}

TEST_F(PromptLabScreen, TheOnDeviceProviderSaysWhyItCannotRunHere)
{
    const auto view = openScreen();
    auto *provider = child<QComboBox>(*view, "promptLab.provider");
    EXPECT_EQ(provider->itemText(1), "OpenRouter");
    EXPECT_EQ(provider->itemText(2), "OpenCode Go");
    // Entry 0 is the on-device provider, ahead of the two cloud ones checked above.
    provider->activated(0);
    ASSERT_EQ(view->lab().provider(), PromptProvider::onDevice);
    // ASSERT is needed because the reason is dereferenced below to compare it with the caption.
    ASSERT_TRUE(view->lab().onDeviceAvailability().has_value()) << "no on-device model on this platform";

    EXPECT_FALSE(child(*view, "promptLab.endpoint")->isVisible());
    EXPECT_FALSE(child(*view, "promptLab.apiKey")->isVisible());
    auto *caption = child<TextView>(*view, "promptLab.onDeviceCaption");
    EXPECT_TRUE(caption->isVisible());
    EXPECT_EQ(caption->text(), *view->lab().onDeviceAvailability());
    EXPECT_EQ(caption->role(), ColorRole::amber);
    EXPECT_EQ(text(*view, "promptLab.header.status"), "NOT READY");
    EXPECT_EQ(text(*view, "promptLab.header.privacy"), "ON-DEVICE · TEXT STAYS ON THIS COMPUTER");
    // The on-device model counts as a catalogue of one without any fetch, even when it cannot run.
    EXPECT_EQ(text(*view, "promptLab.catalogue"), "1 MODELS");
    EXPECT_EQ(text(*view, "promptLab.reasoningUnsupported"), "UNSUPPORTED");

    // An idea is typed first so that an empty editor cannot be what keeps the run button disabled.
    QTest::keyClicks(child(*view, "promptLab.idea"), "a kite");
    EXPECT_FALSE(child(*view, "promptLab.run")->isEnabled()) << "the model cannot be used";
}

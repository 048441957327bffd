/*
 * Pictures the Prompt Lab screen in its states by running its model against a chat server on this
 * machine. Each shot builds a LabStage, which owns the server, the session and the view, and hands
 * the model a key and a model list if the shot has an answer. runTo() then starts a run and pumps
 * events until the shot's condition holds. Whether the picture shows a run in progress or an ended
 * one depends on the reply: heldOpen() keeps the stream from ending.
 */
#include "core/HistoryStore.h"
#include "core/VideoHistoryStore.h"
#include "diffusion/ImageGenerationEngine.h"
#include "platform/FileDialogs.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "prompt/lab/PromptLabResultPane.h"
#include "prompt/lab/PromptLabView.h"
#include "shell/Session.h"
#include "tests/support/ChatServer.h"
#include "tools/screenshots/Shot.h"
#include "video/LocalVideoGenerationEngine.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoLibraryAccess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <functional>

namespace vm::screenshots {

namespace {

using test::ChatReply;

// Wraps text as one streamed chat event. Only double quotes are escaped, so the text must hold no
// backslashes or line breaks: say "hi" goes out as say \"hi\".
QByteArray piece(const QString &text)
{
    QString escaped = text;
    escaped.replace('"', QStringLiteral("\\\""));
    return R"(data: {"choices":[{"delta":{"content":")" + escaped.toUtf8() + R"("}}]})";
}

// The streaming shot cuts this text at "; a coil", so those words have to stay. Without them
// indexOf() gives -1, and left(-1) returns the whole text.
const QString rewrite = QStringLiteral(
    "A weathered brass diving helmet resting on a scarred oak workbench, its round glass ports catching warm "
    "tungsten light from a single bare bulb overhead. Verdigris creeps along the riveted seams; a coil of "
    "rubber hose and a few scattered wrenches lie beside it. Shallow depth of field, dust motes drifting "
    "in the beam, muted teal and amber palette, photographed on 50 mm film with soft grain.");

// The screen on a session of its own and a loopback provider whose answer the shot chooses;
// both live as long as the picture's widget.
class LabStage : public QWidget {
public:
    explicit LabStage(const std::optional<ChatReply> &answer, bool keyringRunning = true)
    {
        // Set before the session and the view receive the store, so that their first calls to it
        // fail too.
        if (!keyringRunning)
            m_secrets->failNextCalls(
                {SecretStoreError::Kind::unavailable, QStringLiteral("no secret service")}, 1000);
        m_server.start();
        m_server.setReply("/api/v1/models", ChatReply::json(200, R"({"data": [
            {"id": "anthropic/claude-sonnet", "name": "Claude Sonnet", "context_length": 200000,
             "supported_parameters": ["reasoning"]},
            {"id": "openai/gpt-writer", "name": "GPT Writer", "context_length": 131072}]})"));
        Session::Dependencies dependencies;
        dependencies.paths = Paths::underRoot(m_dir.path());
        dependencies.secrets = m_secrets;
        // The cast comes before the shift because 16 << 30 does not fit a 32-bit int; the result
        // is 17179869184 bytes, or 16 GiB.
        m_root = std::make_unique<Session>(
            std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(dependencies.paths)),
            MacHardwareProfile{QStringLiteral("CPU"), std::int64_t(16) << 30, 0}, std::move(dependencies));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        m_view = new PromptLabView(PromptDestinations{m_root->sessionModel(), m_root->studio(),
                                                      m_root->qwenModel(), m_root->fastModel()},
                                   PromptLabModel::Services{m_secrets, nullptr, std::chrono::seconds(30),
                                                            std::make_shared<MemorySecretStore>()});
        layout->addWidget(m_view);
        // The stored key has to finish loading before setApiKey() below, so that the two do not
        // overlap.
        waitFor([this] { return !lab().isLoadingKey(); });
        // Without an answer the screen stays as it opened; the keyring shot goes on from here with
        // a key of its own.
        if (!answer)
            return;
        m_server.setReply("/api/v1/chat/completions", *answer);
        // Address and key go in before loadModels(), which needs them to reach the server. The
        // wait then lets that request end before the shot starts its run.
        lab().setBaseUrl(m_server.baseUrl());
        lab().setApiKey(QStringLiteral("sk-or-v1-3f9c"));
        lab().loadModels();
        waitFor([this] { return !lab().isWorking(); });
        lab().setTarget(PromptTarget::studio);
        lab().setIdea(QStringLiteral("a diving helmet on a workbench, moody workshop light"));
    }

    // The screen goes before the session it delivers to.
    ~LabStage() override { delete m_view; }

    PromptLabModel &lab() const { return m_view->lab(); }

    // Pumps events until the condition holds or five seconds have passed. It does not report a
    // timeout, so the caller goes on with whatever state was reached.
    static void waitFor(const std::function<bool()> &condition)
    {
        QDeadlineTimer deadline(5000);
        while (!condition() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

private:
    // Members are destroyed from the last to the first, so the session goes before the server and
    // the folder it was built on. m_view is a plain pointer, which the destructor deletes ahead of
    // them all.
    QTemporaryDir m_dir;
    std::shared_ptr<MemorySecretStore> m_secrets = std::make_shared<MemorySecretStore>();
    test::ChatServer m_server;
    std::unique_ptr<Session> m_root;
    PromptLabView *m_view = nullptr;
};

// Sends the lines but leaves the connection open, so the run stays unfinished while the picture is
// taken.
ChatReply heldOpen(std::vector<QByteArray> lines)
{
    ChatReply reply = ChatReply::events(std::move(lines));
    reply.holdOpen = true;
    return reply;
}

// Returns a stage whose run has reached the state that until describes. With no answer there is no
// run and until is never called, so the empty shot can pass an empty function.
QWidget *runTo(const std::optional<ChatReply> &answer, const std::function<bool(PromptLabModel &)> &until)
{
    auto *stage = new LabStage(answer);
    if (answer) {
        stage->lab().run();
        LabStage::waitFor([stage, until] { return until(stage->lab()); });
        // Pieces show a frame later: show them now, and lay the pane out for them.
        stage->findChild<PromptLabResultPane *>()->refresh();
        QCoreApplication::processEvents();
    }
    return stage;
}

const ShotGroup group(QStringLiteral("prompt-lab"), Placement::screen, [] {
    const QSize size(1280, 840);
    const QByteArray reasoning = R"(data: {"choices":[{"delta":{"reasoning":"Considering the light"}}]})";
    return std::vector<Shot>{
        {QStringLiteral("prompt-lab-empty"), size, [] { return runTo(std::nullopt, {}); }},
        {QStringLiteral("prompt-lab-reasoning"), size,
         [reasoning] {
             return runTo(heldOpen({reasoning}), [](PromptLabModel &lab) { return lab.isReasoning(); });
         }},
        {QStringLiteral("prompt-lab-streaming"), size,
         [] {
             const QString part = rewrite.left(rewrite.indexOf(QStringLiteral("; a coil")));
             // The condition compares the whole result with part, so it holds only once the piece
             // has arrived and been decoded unchanged.
             return runTo(heldOpen({piece(part)}),
                          [part](PromptLabModel &lab) { return lab.result() == part; });
         }},
        {QStringLiteral("prompt-lab-finished"), size,
         [] {
             return runTo(ChatReply::events({piece(rewrite), "data: [DONE]"}),
                          [](PromptLabModel &lab) { return !lab.isWorking(); });
         }},
        {QStringLiteral("prompt-lab-keyring-unavailable"), size,
         [] {
             // No answer is given, so no run starts: the key is set and stored here, and the wait
             // ends when the model reports that it is kept only in the session.
             auto *stage = new LabStage(std::nullopt, false);
             stage->lab().setApiKey(QStringLiteral("sk-or-v1-3f9c"));
             stage->lab().storeApiKey();
             LabStage::waitFor([stage] { return stage->lab().keyOnlyInSession(); });
             return stage;
         }},
        {QStringLiteral("prompt-lab-failed"), size,
         [] {
             // An error reply ends the run as well, so the condition is the same as for the
             // finished shot.
             return runTo(
                 ChatReply::json(429, R"({"error":{"message":"Rate limit exceeded: free-models-per-day"}})"),
                 [](PromptLabModel &lab) { return !lab.isWorking(); });
         }},
    };
});

} // namespace

} // namespace vm::screenshots

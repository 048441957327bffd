// prompt_lab_stream_bench: the Prompt Lab screen receiving one long streamed answer from a
// chat-completions server on loopback (its own thread, writing as fast as the socket takes it),
// and what a person would feel: how long from WRITE PROMPT until the whole answer is shown,
// and the longest the GUI thread stays busy meanwhile.
//
//   prompt_lab_stream_bench [PIECES]
//
// PIECES (20000 by default) pieces of four characters each ("oak ", "sea ", …), the size of
// a model's tokens. Goals: shown in under 2 s, no stall over 50 ms. Run it in a Release build;
// it is not a test and asserts nothing.

#include "core/HardwareProfile.h"
#include "core/HistoryStore.h"
#include "design/InstrumentStyle.h"
#include "design/Typography.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "prompt/lab/PromptLabResultPane.h"
#include "prompt/lab/PromptLabView.h"
#include "shell/Session.h"
#include "workspace/ImageWorkspacePeer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>

using namespace vm;

namespace {

// Answers one chat request with `pieces` server-sent events, then closes the connection.
class StreamingServer : public QThread {
public:
    explicit StreamingServer(int pieces) : m_pieces(pieces) {}
    quint16 port() const { return m_port.load(); }

protected:
    void run() override
    {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost))
            return;
        m_port = server.serverPort();
        if (!server.waitForNewConnection(60000))
            return;
        QTcpSocket *socket = server.nextPendingConnection();
        QByteArray request;
        while (!request.contains("\r\n\r\n") && socket->waitForReadyRead(10000))
            request += socket->readAll();
        const qsizetype headerEnd = request.indexOf("\r\n\r\n") + 4;
        qsizetype length = 0;
        for (const QByteArray &line : request.left(headerEnd).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        while (request.size() - headerEnd < length && socket->waitForReadyRead(10000))
            request += socket->readAll();

        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        static const char *words[] = {"oak", "sea", "fog", "ink", "tin", "ash", "ivy", "elm"};
        QByteArray batch;
        for (int i = 0; i < m_pieces; ++i) {
            batch += R"(data: {"choices":[{"delta":{"content":")";
            batch += words[i % 8];
            batch += R"( "}}]})";
            batch += "\n\n";
            if (batch.size() > 16384) {
                socket->write(batch);
                socket->waitForBytesWritten(10000);
                batch.clear();
            }
        }
        batch += "data: [DONE]\n\n";
        socket->write(batch);
        socket->waitForBytesWritten(10000);
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(10000);
    }

private:
    int m_pieces;
    std::atomic<quint16> m_port{0};
};

// The longest time the GUI thread did not come back to its event loop, sampled every 2 ms.
class StallProbe : public QObject {
public:
    StallProbe()
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(2);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_last >= 0) {
                const double stall = double(now - m_last) / 1e6 - 2;
                m_longest = std::max(m_longest, stall);
                m_over += stall > 50 ? 1 : 0;
                if (stall > 50 && qEnvironmentVariableIsSet("BENCH_VERBOSE"))
                    std::printf("stall of %.1f ms ending at %.1f ms\n", stall, double(now) / 1e6);
            }
            m_last = now;
        });
        m_timer.start();
    }
    double longest() const { return m_longest; }
    int over() const { return m_over; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    double m_longest = 0;
    int m_over = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(new InstrumentStyle);
    Typography::registerFonts();
    Typography::applyApplicationFont();
    const int pieces = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;

    StreamingServer server(pieces);
    server.start();
    while (server.port() == 0 && server.isRunning())
        QThread::msleep(1);

    QTemporaryDir folder;
    Session::Dependencies dependencies;
    dependencies.paths = Paths::underRoot(folder.path());
    auto secrets = std::make_shared<MemorySecretStore>();
    dependencies.secrets = secrets;
    Session root(std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(dependencies.paths)),
                 MacHardwareProfile{QStringLiteral("Bench CPU"), std::int64_t(16) << 30, 0},
                 std::move(dependencies));
    PromptLabView view(
        PromptDestinations{root.sessionModel(), root.studio(), root.qwenModel(), root.fastModel()},
        PromptLabModel::Services{secrets, nullptr, std::chrono::seconds(60),
                                 std::make_shared<MemorySecretStore>()});
    view.resize(1280, 840);
    view.show();
    PromptLabModel &lab = view.lab();
    while (lab.isLoadingKey())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    lab.setBaseUrl(QStringLiteral("http://127.0.0.1:%1/api/v1").arg(server.port()));
    lab.setApiKey(QStringLiteral("sk-bench"));
    lab.setSelectedModel(AssistModel{QStringLiteral("bench/model"), QStringLiteral("Bench"), false, 128000});
    lab.setTarget(PromptTarget::studio);
    lab.setIdea(QStringLiteral("a diving helmet on a workbench"));
    auto *text = view.findChild<QTextEdit *>(QStringLiteral("promptLab.result.text"));
    const auto *pane = view.findChild<PromptLabResultPane *>();
    int edits = 0;
    QObject::connect(text->document(), &QTextDocument::contentsChange, [&] { ++edits; });

    StallProbe probe;
    QElapsedTimer clock;
    clock.start();
    lab.run();
    qint64 firstShown = -1;
    // A fast server ends before the text is all shown: it catches up a frame at a time.
    while (lab.isWorking() || !pane->showsWholeResult()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (firstShown < 0 && !text->document()->isEmpty())
            firstShown = clock.elapsed();
    }
    // The final, cleaned text is in the document now; let it be painted.
    QCoreApplication::processEvents();
    const qint64 shown = clock.elapsed();
    server.wait();

    std::printf("pieces: %d (%lld characters)\n", pieces, static_cast<long long>(lab.result().size()));
    std::printf("failure: %s\n", qPrintable(lab.failure().value_or(QStringLiteral("none"))));
    std::printf("first text shown after: %lld ms\n", static_cast<long long>(firstShown));
    std::printf("whole answer shown after: %lld ms (goal: under 2000)\n", static_cast<long long>(shown));
    std::printf("longest GUI-thread stall: %.1f ms (goal: under 50); stalls over 50 ms: %d\n",
                probe.longest(), probe.over());
    std::printf("result document edits: %d (a few a frame, not one a piece)\n", edits);
    return 0;
}

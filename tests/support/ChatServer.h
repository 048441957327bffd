#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <map>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace vm::test {

// One piece of a reply body, written after waiting `delayMs`.
struct ChatChunk {
    QByteArray bytes;
    int delayMs = 0;
};

// How the server answers one path. The body goes out with chunked transfer encoding, one HTTP
// chunk per ChatChunk, so a client sees each piece as it is written.
struct ChatReply {
    int status = 200;
    QByteArray contentType = "application/json";
    std::vector<ChatChunk> chunks;
    bool hang = false;       // read the request and never answer
    bool closeEarly = false; // after the chunks, drop the connection without ending the body
    bool holdOpen = false;   // after the chunks, keep the body open until the client leaves
    QByteArray location;     // sent as the Location header (for redirects)

    static ChatReply json(int status, const QByteArray &body);
    // Server-sent events: each line followed by "\n", one chunk each, `delayMs` apart.
    static ChatReply events(const std::vector<QByteArray> &lines, int delayMs = 0);
};

// One request as the server read it.
struct ChatRequest {
    QByteArray method;
    QString path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// A chat-completions provider on 127.0.0.1 for tests. It runs on the thread that made it, so
// tests wait by processing events (QTest::qWaitFor). Paths without a reply get 404.
class ChatServer : public QObject {
    Q_OBJECT
public:
    explicit ChatServer(QObject *parent = nullptr);
    ~ChatServer() override;

    bool start();
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by the path, e.g. "/api/v1".
    QString baseUrl(const QString &path = QStringLiteral("/api/v1")) const;

    void setReply(const QString &path, const ChatReply &reply);

    const std::vector<ChatRequest> &requests() const { return m_requests; }
    int requestCount() const { return int(m_requests.size()); }
    // Connections the client closed before the answer was complete.
    int abortedByClient() const { return m_abortedByClient; }

signals:
    void clientAborted();

private:
    struct Connection;
    void accept();
    void readFrom(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const ChatRequest &request);
    void sendChunk(QTcpSocket *socket, const ChatReply &reply, std::size_t index);

    QTcpServer *m_server = nullptr;
    std::map<QString, ChatReply> m_replies;
    std::vector<ChatRequest> m_requests;
    std::map<QTcpSocket *, QByteArray> m_buffers;
    std::map<QTcpSocket *, bool> m_complete;
    int m_abortedByClient = 0;
};

} // namespace vm::test

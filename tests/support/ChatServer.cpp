/*
 * Answers HTTP requests on a loopback port with scripted replies and records each complete
 * request. A connection passes through accept, readFrom, answer and sendChunk, driven by socket
 * signals and timers, so the event loop must keep running. The reply is looked up once the request
 * is complete, so it has to be set before then. Two maps keyed by socket hold the bytes read so
 * far and whether the answer was finished; both entries go when the socket disconnects.
 */
#include "tests/support/ChatServer.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace vm::test {

ChatReply ChatReply::json(int status, const QByteArray &body)
{
    ChatReply reply;
    reply.status = status;
    reply.chunks.push_back({body, 0});
    return reply;
}

// The delay comes before each line, the first included: three lines at 20 ms take about 60 ms. An
// empty entry gives the blank line that ends an event.
ChatReply ChatReply::events(const std::vector<QByteArray> &lines, int delayMs)
{
    ChatReply reply;
    reply.contentType = "text/event-stream";
    for (const QByteArray &line : lines)
        reply.chunks.push_back({line + "\n", delayMs});
    return reply;
}

ChatServer::ChatServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ChatServer::accept);
}

ChatServer::~ChatServer() = default;

bool ChatServer::start()
{
    // Port 0 lets the system pick a free port, so port() and baseUrl() are of use only after this
    // succeeds.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 ChatServer::port() const
{
    return m_server->serverPort();
}

QString ChatServer::baseUrl(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port()) + path;
}

void ChatServer::setReply(const QString &path, const ChatReply &reply)
{
    m_replies[path] = reply;
}

void ChatServer::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        m_complete[socket] = false;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Also counts a client that leaves a hung or held-open reply, since those never set
            // the mark.
            if (!m_complete[socket]) {
                ++m_abortedByClient;
                emit clientAborted();
            }
            m_complete.erase(socket);
            m_buffers.erase(socket);
            socket->deleteLater();
        });
    }
}

void ChatServer::readFrom(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    ChatRequest request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    // The query is cut off before decoding: "/a%20b?x=1" is looked up as "/a b".
    request.path = QUrl::fromPercentEncoding(requestLine.value(1).split('?').value(0));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // The 4 is the blank line's "\r\n\r\n": with headers ending at 100 and a body of 20, it waits
    // for 124 bytes.
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.clear();
    // One request per connection; later bytes are not parsed.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    m_requests.push_back(request);
    answer(socket, request);
}

void ChatServer::answer(QTcpSocket *socket, const ChatRequest &request)
{
    const auto found = m_replies.find(request.path);
    const ChatReply reply =
        found != m_replies.end() ? found->second : ChatReply::json(404, "{\"error\":\"no route\"}");
    if (reply.hang)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    if (!reply.location.isEmpty())
        head += "Location: " + reply.location + "\r\n";
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    socket->write(head);
    sendChunk(socket, reply, 0);
}

void ChatServer::sendChunk(QTcpSocket *socket, const ChatReply &reply, std::size_t index)
{
    if (index == reply.chunks.size()) {
        if (reply.holdOpen)
            return;
        if (reply.closeEarly) {
            // Set before abort(), which emits disconnected within the call and would otherwise
            // count as the client leaving.
            m_complete[socket] = true;
            socket->abort();
            return;
        }
        socket->write("0\r\n\r\n");
        m_complete[socket] = true;
        socket->disconnectFromHost();
        return;
    }
    // The socket may be deleted during the delay; the guard then turns null.
    QPointer<QTcpSocket> guarded(socket);
    QTimer::singleShot(reply.chunks[index].delayMs, this, [this, guarded, reply, index] {
        if (!guarded || guarded->state() != QAbstractSocket::ConnectedState)
            return;
        const QByteArray &bytes = reply.chunks[index].bytes;
        // A chunk of size 0 would end the body, so an empty piece is only a pause. Sizes are in
        // hex: 26 bytes go out as "1a".
        if (!bytes.isEmpty())
            guarded->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
        guarded->flush();
        sendChunk(guarded, reply, index + 1);
    });
}

} // namespace vm::test

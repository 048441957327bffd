#pragma once

#include <QObject>
#include <QSslServer>
#include <QUrl>

namespace vm::test {

// An HTTPS server on 127.0.0.1 that answers every GET with "302 Found" to the same path (and
// query) under `target`, for checking where clients refuse to follow. Its certificate is one
// generated for 127.0.0.1 and kept with the tests; trustItsCertificate() makes this process's TLS
// connections accept it. It lives on the thread that starts it and serves while that thread runs
// an event loop (a blocking client's local loop counts).
class TlsRedirectServer : public QObject {
public:
    explicit TlsRedirectServer(QUrl target);

    static bool tlsAvailable();
    static void trustItsCertificate();

    bool start();
    QUrl url() const; // "https://127.0.0.1:<port>"
    int requestCount() const { return m_requests; }

private:
    void serve(QTcpSocket *socket);

    QUrl m_target;
    QSslServer m_server;
    int m_requests = 0;
};

} // namespace vm::test

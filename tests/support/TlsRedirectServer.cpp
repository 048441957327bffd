#include "tests/support/TlsRedirectServer.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include <memory>

namespace vm::test {

namespace {

// Made once with: openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
//   -days 36500 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1"
const char certificatePem[] = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUD1E6xNEGAn0Y0+7hekKda+lZfyMwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNzE0NTcwM1oYDzIxMjYxMTIz
MTQ1NzAzWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASwdWos6hqZKxp/jrHTtaMxyFMQkGF1IYv9kuJqYSKOROa3HLmA6/vp
FXwcZHhASrsxkbq0BEMWUM85zeNKIa9fo2QwYjAdBgNVHQ4EFgQU24Q8Zg89R8Rp
hkciG9Qba/dB7+wwHwYDVR0jBBgwFoAU24Q8Zg89R8RphkciG9Qba/dB7+wwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQCPBu/D/im+m5eUTKSvxktObHJYUEaV/ddLvFWdcjkyuAIgXNAs8xvwdzHbi9/u
z4GRzL5WZkb3A8SdkTxdieIZw0s=
-----END CERTIFICATE-----)";
const char privateKeyPem[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQguXUpOs6XnUv4ISVQ
WAuMa4A4Se0Xye3rtj/TPVJjvvGhRANCAASwdWos6hqZKxp/jrHTtaMxyFMQkGF1
IYv9kuJqYSKOROa3HLmA6/vpFXwcZHhASrsxkbq0BEMWUM85zeNKIa9f
-----END PRIVATE KEY-----)";

QSslCertificate certificate()
{
    return QSslCertificate(QByteArray(certificatePem), QSsl::Pem);
}

} // namespace

TlsRedirectServer::TlsRedirectServer(QUrl target) : m_target(std::move(target))
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate());
    configuration.setPrivateKey(QSslKey(QByteArray(privateKeyPem), QSsl::Ec, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(configuration);
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

bool TlsRedirectServer::tlsAvailable()
{
    return QSslSocket::supportsSsl();
}

void TlsRedirectServer::trustItsCertificate()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> authorities = configuration.caCertificates();
    if (!authorities.contains(certificate())) {
        authorities.append(certificate());
        configuration.setCaCertificates(authorities);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
}

bool TlsRedirectServer::start()
{
    return m_server.listen(QHostAddress::LocalHost);
}

QUrl TlsRedirectServer::url() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort()));
}

void TlsRedirectServer::serve(QTcpSocket *socket)
{
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto head = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
        *head += socket->readAll();
        if (!head->contains("\r\n\r\n"))
            return;
        ++m_requests;
        // "GET <path> HTTP/1.1"
        const QList<QByteArray> words = head->left(head->indexOf("\r\n")).split(' ');
        const QByteArray path = words.size() >= 2 ? words[1] : QByteArray("/");
        const QByteArray location = m_target.toEncoded(QUrl::RemovePath | QUrl::RemoveQuery) + path;
        socket->write("HTTP/1.1 302 Found\r\nLocation: " + location +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        head->clear();
    });
}

} // namespace vm::test

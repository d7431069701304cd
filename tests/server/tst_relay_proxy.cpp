// The relay behind a reverse proxy: only the proxies it is told to trust may name the
// client (X-Forwarded-For), and then that client is the one counted, capped and logged.
// The peers come from several loopback addresses, as from several machines.
#include "support/loopback_server.h"
#include "support/process_fixtures.h"
#include "support/relay_client.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "websocket_client.h"

#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace brinmoor::test;
namespace ws = brinmoor::relay::ws;

namespace {

constexpr char kProxy[] = "127.0.0.2";
constexpr char kStranger[] = "127.0.0.3";

QByteArray agentsRequest(const QByteArray& token, const QByteArray& forwardedFor)
{
    QByteArray request =
        "GET /v1/agents HTTP/1.1\r\nHost: mymac.example.net\r\nAuthorization: Bearer " + token + "\r\n";
    if (!forwardedFor.isEmpty())
        request += "X-Forwarded-For: " + forwardedFor + "\r\n";
    return request + "\r\n";
}

// A raw connection from `from` that stays open after what it sent.
std::unique_ptr<QTcpSocket> openFrom(const QString& from, quint16 port, const QByteArray& request = {})
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(from));
    socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    if (socket->waitForConnected(5000) && !request.isEmpty())
        socket->write(request);
    return socket;
}

} // namespace

class TstRelayProxy : public QObject, private RelayFixture {
    Q_OBJECT

private:
    // As the README has it behind nginx: the proxy is trusted, and the name it passes on
    // as Host is the public URL's.
    bool startRelay(const QStringList& more = {})
    {
        return RelayFixture::startRelay(QStringList{QStringLiteral("BRINMOOR_TRUSTED_PROXIES=") + QLatin1String(kProxy),
                                                    QStringLiteral("BRINMOOR_PUBLIC_URL=https://mymac.example.net")} +
                                        more);
    }

    QString exchange(const QString& from, const QByteArray& request)
    {
        return statusAndBody(httpExchangeFrom(from, m_relay->port, request));
    }

private Q_SLOTS:
    void cleanup() { stopRelay(); }

    void countsAndLogsTheClientTheProxyNames()
    {
        QVERIFY(startRelay());
        const QString unauthorized = QStringLiteral("HTTP/1.1 401 Unauthorized\n{\"error\":\"unauthorized\"}");
        for (int i = 0; i < 10; ++i)
            QCOMPARE(exchange(QLatin1String(kProxy), agentsRequest("wrong", "203.0.113.9")), unauthorized);
        QCOMPARE(exchange(QLatin1String(kProxy), agentsRequest("wrong", "203.0.113.9")),
                 QStringLiteral("HTTP/1.1 429 Too Many Requests\n{\"error\":\"too many failed attempts; try again "
                                "later\"}"));
        // Other clients behind the same proxy, the proxy itself, and a stranger that
        // claims to be the blocked client are counted on their own.
        QCOMPARE(exchange(QLatin1String(kProxy), agentsRequest("wrong", "198.51.100.7")), unauthorized);
        QCOMPARE(exchange(QLatin1String(kProxy), agentsRequest("wrong", {})), unauthorized);
        QCOMPARE(exchange(QLatin1String(kStranger), agentsRequest("wrong", "203.0.113.9")), unauthorized);
        QCOMPARE(exchange(QLatin1String(kProxy), agentsRequest("relay-token-7f3a9c1e5b2d4086", "203.0.113.9")),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"agents\":[]}"));

        // The stranger's line comes last; by then every other one is there.
        QVERIFY(
            m_relay->waitForLine(QStringLiteral("auth.refused address=127.0.0.3 path=/v1/agents reason=wrong token")));
        const QStringList lines = m_relay->lines();
        QCOMPARE(lines.count(QStringLiteral("auth.refused address=203.0.113.9 path=/v1/agents reason=wrong token")),
                 10);
        QVERIFY(lines.contains(QStringLiteral("auth.blocked address=203.0.113.9 seconds=60")));
        QVERIFY(lines.contains(
            QStringLiteral("auth.refused address=203.0.113.9 path=/v1/agents reason=too many failed attempts")));
        QVERIFY(lines.contains(QStringLiteral("auth.refused address=198.51.100.7 path=/v1/agents reason=wrong token")));
        QVERIFY(lines.contains(QStringLiteral("auth.refused address=127.0.0.2 path=/v1/agents reason=wrong token")));
    }

    void aWebSocketThroughTheProxyIsTheClients()
    {
        QVERIFY(startRelay());
        const auto phone =
            openFrom(QLatin1String(kProxy), m_relay->port,
                     ws::upgradeRequest("/v1/ws/client", "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n"
                                                         "X-Forwarded-For: 203.0.113.9, 127.0.0.2\r\n"));
        QVERIFY(m_relay->waitForLine(QStringLiteral("client.connected address=203.0.113.9")));
        phone->disconnectFromHost();
        QVERIFY(m_relay->waitForLine(QStringLiteral("client.disconnected address=203.0.113.9")));
    }

    void doesNotCapTheProxyAsOneAddress()
    {
        QVERIFY(startRelay({QStringLiteral("BRINMOOR_CLIENT_CONNECTIONS_PER_ADDRESS=32")}));
        // 40 connections from the proxy that have not sent a request yet are not capped
        // as one address: a health request from it, handled after all of them were
        // taken in, finds every one still open.
        std::vector<std::unique_ptr<QTcpSocket>> waiting;
        for (int i = 0; i < 40; ++i)
            waiting.push_back(openFrom(QLatin1String(kProxy), m_relay->port));
        QCOMPARE(exchange(QLatin1String(kProxy), "GET /v1/health HTTP/1.1\r\n\r\n"),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"ok\":true}"));
        for (const auto& socket : waiting)
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        QVERIFY(!m_relay->lines().join(QLatin1Char('\n')).contains(QStringLiteral("connection.dropped")));

        // Any other address still is.
        std::vector<std::unique_ptr<QTcpSocket>> stranger;
        for (int i = 0; i < 33; ++i)
            stranger.push_back(openFrom(QLatin1String(kStranger), m_relay->port));
        QVERIFY(m_relay->waitForLine(QStringLiteral(
            "connection.dropped address=127.0.0.3 reason=more than 32 client connections from this address")));
        QCOMPARE(m_relay->lines().filter(QStringLiteral("connection.")),
                 QStringList{QStringLiteral(
                     "connection.dropped address=127.0.0.3 reason=more than 32 client connections from this address")});
    }
};

QTEST_GUILESS_MAIN(TstRelayProxy)
#include "tst_relay_proxy.moc"

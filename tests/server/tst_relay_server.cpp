#include "support/loopback_server.h"
#include "support/process_fixtures.h"
#include "support/relay_client.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "websocket_client.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <csignal>
#include <memory>

using namespace brinmoor::test;
namespace ws = brinmoor::relay::ws;

namespace {

// A token the server takes, for its other settings to be judged.
constexpr char kLongToken[] = "relay-token-7f3a9c1e5b2d4086";

QString typeOf(const QJsonObject& message)
{
    return message.value(QStringLiteral("type")).toString();
}

// What the server told an agent, without its confirmations of what it received.
// What the agent was sent but the relay's confirmations and the paces of its tasks.
QList<QJsonObject> withoutAcks(QList<QJsonObject> messages)
{
    messages.removeIf([](const QJsonObject& m) {
        return typeOf(m) == QLatin1String("agent.ack") || typeOf(m) == QLatin1String("task.ack");
    });
    return messages;
}

QByteArray postApproval(const QString& token, const QByteArray& body)
{
    return "POST /v1/approvals HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.toUtf8() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
           body;
}

} // namespace

class TstRelayServer : public QObject, private RelayFixture {
    Q_OBJECT

private:
    // A fake agent, registered, and a client that has seen it come online.
    void connectAgentAndClient(RelayClient& agent, RelayClient& client,
                               const QString& agentId = QStringLiteral("mac-1"))
    {
        QVERIFY(client.open(m_relay->port, m_relay->token));
        QVERIFY(agent.openAgent(m_relay->port, agentId, m_relay->token));
        agent.send(json(
            "{\"type\":\"agent.register\",\"profiles\":[\"ios-local\"],\"projects\":[\"/p\"],\"supportsApproval\":true}"));
        QVERIFY(client.waitForType(QStringLiteral("agent.register")));
    }

    QString createTask(RelayClient& client, RelayClient& agent, const QJsonObject& payload)
    {
        client.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("task.create")},
                                {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                                {QStringLiteral("payload"), payload}});
        const auto created = client.waitForType(QStringLiteral("task.created"));
        const auto assigned = agent.waitForType(QStringLiteral("task.assign"));
        if (!created || !assigned)
            return {};
        return created->value(QStringLiteral("taskId")).toString();
    }

private Q_SLOTS:
    void cleanup() { stopRelay(); }

    void refusesToStartWithoutAUsableSetting_data()
    {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("line");
        QTest::newRow("no token") << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=")}
                                  << QStringLiteral("brinmoor-server: BRINMOOR_SHARED_TOKEN is not set; refusing to "
                                                    "start without a token\n");
        QTest::newRow("a word for a token")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=secret")}
            << QStringLiteral("brinmoor-server: BRINMOOR_SHARED_TOKEN is too short (6 characters); use at least 24, "
                              "for example 32 hexadecimal digits\n");
        QTest::newRow("one character short")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=\u00e9\u00e9-token-7f3a9c1e5b2d40")}
            << QStringLiteral("brinmoor-server: BRINMOOR_SHARED_TOKEN is too short (23 characters); use at least 24, "
                              "for example 32 hexadecimal digits\n");
        QTest::newRow("bad allowed host")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                           QStringLiteral("BRINMOOR_ALLOWED_HOSTS=mymac.lan, [::1], mymac.example.net:8443")}
            << QStringLiteral("brinmoor-server: BRINMOOR_ALLOWED_HOSTS has an entry that is not a host name or IP "
                              "address: mymac.example.net:8443\n");
        QTest::newRow("wildcard host")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                           QStringLiteral("BRINMOOR_ALLOWED_HOSTS=*.example.net")}
            << QStringLiteral("brinmoor-server: BRINMOOR_ALLOWED_HOSTS has an entry that is not a host name or IP "
                              "address: *.example.net\n");
        QTest::newRow("bad client cap")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                           QStringLiteral("BRINMOOR_CLIENT_CONNECTIONS=0")}
            << QStringLiteral("brinmoor-server: BRINMOOR_CLIENT_CONNECTIONS is not a number of connections: 0\n");
        QTest::newRow("bad client cap per address")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                           QStringLiteral("BRINMOOR_CLIENT_CONNECTIONS_PER_ADDRESS=many")}
            << QStringLiteral("brinmoor-server: BRINMOOR_CLIENT_CONNECTIONS_PER_ADDRESS is not a number of "
                              "connections: many\n");
        QTest::newRow("bad port")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                           QStringLiteral("BRINMOOR_SERVER_PORT=70000")}
            << QStringLiteral("brinmoor-server: BRINMOOR_SERVER_PORT is not a port number: 70000\n");
        QTest::newRow("bad bind")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                           QStringLiteral("BRINMOOR_SERVER_BIND=localhost")}
            << QStringLiteral("brinmoor-server: BRINMOOR_SERVER_BIND is not an IP address: "
                              "localhost\n");
        QTest::newRow("bad origin")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                           QStringLiteral("BRINMOOR_ALLOWED_ORIGINS=https://a.example,a.example/x")}
            << QStringLiteral("brinmoor-server: BRINMOOR_ALLOWED_ORIGINS has an entry that is "
                              "not an origin (scheme://host[:port]): a.example/x\n");
        QTest::newRow("bad public URL")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                           QStringLiteral("BRINMOOR_PUBLIC_URL=https://mymac.example/brinmoor")}
            << QStringLiteral("brinmoor-server: BRINMOOR_PUBLIC_URL is not an http or https "
                              "URL without a path: https://mymac.example/brinmoor\n");
        QTest::newRow("bad proxy")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                           QStringLiteral("BRINMOOR_TRUSTED_PROXIES=127.0.0.1, proxy.lan")}
            << QStringLiteral("brinmoor-server: BRINMOOR_TRUSTED_PROXIES has an entry that is "
                              "not an IP address or subnet: proxy.lan\n");
        QTest::newRow("bad pace stall")
            << QStringList{QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                           QStringLiteral("BRINMOOR_PACE_STALL_SEC=3601")}
            << QStringLiteral("brinmoor-server: BRINMOOR_PACE_STALL_SEC is not a number of seconds: 3601\n");
    }

    void refusesToStartWithoutAUsableSetting()
    {
        QFETCH(QStringList, env);
        const RelayRefusal refusal = runRefusedRelay(environment(env));
        QCOMPARE(refusal.exitCode, 2);
        QTEST(refusal.error, "line");
        QCOMPARE(refusal.output, QByteArray());
    }

    void saysWhenItCannotListen()
    {
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        QProcess server;
        server.setProcessEnvironment(
            environment({QStringLiteral("BRINMOOR_SHARED_TOKEN=%1").arg(QLatin1String(kLongToken)),
                         QStringLiteral("BRINMOOR_SERVER_BIND=127.0.0.1"),
                         QStringLiteral("BRINMOOR_SERVER_PORT=") + QString::number(taken.serverPort())}));
        server.start(binDir() + QStringLiteral("/brinmoor-server"), QStringList());
        QVERIFY(server.waitForFinished(10000));
        QCOMPARE(server.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(server.readAllStandardError()),
                 QStringLiteral("brinmoor-server: cannot listen on 127.0.0.1:%1: The bound address is already in use\n")
                     .arg(taken.serverPort()));
    }

    void refusesRequestsItWillNotBuffer()
    {
        QVERIFY(startRelay());
        QCOMPARE(
            statusAndBody(httpExchange(m_relay->port,
                                       "GET /v1/health HTTP/1.1\r\nX-Pad: " + QByteArray(17 * 1024, 'p') + "\r\n\r\n")),
            QStringLiteral("HTTP/1.1 431 Request Header Fields Too Large\n{\"error\":\"request head too large\"}"));
        QCOMPARE(
            statusAndBody(httpExchange(
                m_relay->port, "POST /v1/approvals HTTP/1.1\r\nAuthorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n"
                               "Content-Length: 16777217\r\n\r\n{")),
            QStringLiteral("HTTP/1.1 413 Content Too Large\n{\"error\":\"request body too large\"}"));
        // A body that stops coming, and a head that never ends, at the same time.
        HeldRequest shortBody;
        shortBody.start(m_relay->port,
                        "POST /v1/approvals HTTP/1.1\r\nAuthorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n"
                        "Content-Length: 10\r\n\r\n{}");
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "GET /v1/health HTTP/1.1\r\n", 15000)),
                 QStringLiteral("HTTP/1.1 408 Request Timeout\n{\"error\":\"request head not received in time\"}"));
        QCOMPARE(shortBody.result(),
                 QStringLiteral("HTTP/1.1 408 Request Timeout\n{\"error\":\"request body not received in time\"}"));
    }

    void answersHealthWithoutAToken()
    {
        QVERIFY(startRelay());
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n")),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"ok\":true}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "POST /v1/health HTTP/1.1\r\nContent-Length: 0\r\n\r\n")),
                 QStringLiteral("HTTP/1.1 405 Method Not Allowed\n{\"error\":\"method not allowed\"}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "GET /v1/nothing HTTP/1.1\r\n\r\n")),
                 QStringLiteral("HTTP/1.1 404 Not Found\n{\"error\":\"not found\"}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "NONSENSE\r\n\r\n")),
                 QStringLiteral("HTTP/1.1 400 Bad Request\n{\"error\":\"malformed request\"}"));
        QCOMPARE(m_relay->lines(), QStringList{QStringLiteral("listening port=") + QString::number(m_relay->port)});
    }

    void keepsNothingOfConnectionsThatEnded()
    {
        QVERIFY(startRelay());
        const QString fds = QStringLiteral("/proc/%1/fd").arg(m_relay->process.processId());
        auto openDescriptors = [&] {
            return QDir(fds).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size();
        };
        const qsizetype baseline = openDescriptors();
        for (int i = 0; i < 10; ++i) {
            QVERIFY(!httpExchange(m_relay->port, "GET /v1/health HTTP/1.1\r\n\r\n").isEmpty());
            QVERIFY(
                !httpExchange(m_relay->port,
                              "GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n\r\n")
                     .isEmpty());
            RelayClient client;
            QVERIFY(client.open(m_relay->port, m_relay->token));
            RelayClient agent;
            QVERIFY(agent.openAgent(m_relay->port, QStringLiteral("a%1").arg(i), m_relay->token));
            client.close();
            agent.close();
            // A peer that goes without a word.
            QTcpSocket rude;
            rude.connectToHost(QStringLiteral("127.0.0.1"), m_relay->port);
            QVERIFY(rude.waitForConnected(5000));
            rude.write("GET /v1/he");
            rude.abort();
        }
        QVERIFY2(waitUntil([&] { return openDescriptors() == baseline; }),
                 qPrintable(QStringLiteral("%1 descriptors, %2 at the start").arg(openDescriptors()).arg(baseline)));
    }

    void refusesAWrongTokenBeforeAnyUpgrade()
    {
        QVERIFY(startRelay());
        const QString unauthorized = QStringLiteral("HTTP/1.1 401 Unauthorized\n{\"error\":\"unauthorized\"}");
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "GET /v1/agents HTTP/1.1\r\n\r\n")), unauthorized);
        QCOMPARE(statusAndBody(httpExchange(m_relay->port,
                                            ws::upgradeRequest("/v1/ws/client", "Authorization: Bearer nope\r\n"))),
                 unauthorized);
        QCOMPARE(statusAndBody(httpExchange(
                     m_relay->port, ws::upgradeRequest("/v1/ws/agent?agentId=a",
                                                       "Authorization: Bearer relay-token-7f3a9c1e5b2d4086X\r\n"))),
                 unauthorized);
        // The token never travels in the URL.
        QCOMPARE(statusAndBody(httpExchange(
                     m_relay->port, ws::upgradeRequest("/v1/ws/client?token=relay-token-7f3a9c1e5b2d4086", ""))),
                 unauthorized);
        RelayClient client;
        QVERIFY(!client.open(m_relay->port, QStringLiteral("wrong"), RelayClient::TokenVia::Subprotocol));
        QVERIFY(!client.isConnected());
        QVERIFY(m_relay->waitForLine(
            QStringLiteral("auth.refused address=127.0.0.1 path=/v1/ws/client reason=wrong token")));
        QCOMPARE(m_relay->lines(),
                 (QStringList{QStringLiteral("listening port=") + QString::number(m_relay->port),
                              QStringLiteral("auth.refused address=127.0.0.1 path=/v1/agents reason=no token"),
                              QStringLiteral("auth.refused address=127.0.0.1 path=/v1/ws/client reason=wrong token"),
                              QStringLiteral("auth.refused address=127.0.0.1 path=/v1/ws/agent reason=wrong token"),
                              QStringLiteral("auth.refused address=127.0.0.1 path=/v1/ws/client reason=no token"),
                              QStringLiteral("auth.refused address=127.0.0.1 path=/v1/ws/client reason=wrong token")}));
    }

    void checksTheHandshake()
    {
        QVERIFY(startRelay());
        const QByteArray bearer = "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n";
        const QByteArray accepted = httpExchange(m_relay->port, ws::upgradeRequest("/v1/ws/client", bearer), 1500);
        QVERIFY2(accepted.startsWith("HTTP/1.1 101 Switching Protocols\r\n"), accepted.constData());
        QVERIFY(accepted.contains("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "GET /v1/ws/client HTTP/1.1\r\n" + bearer + "\r\n")),
                 QStringLiteral("HTTP/1.1 400 Bad Request\n{\"error\":\"not a WebSocket handshake\"}"));
        QByteArray oldVersion = ws::upgradeRequest("/v1/ws/client", bearer);
        oldVersion.replace("Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 8");
        const QByteArray refused = httpExchange(m_relay->port, oldVersion);
        QCOMPARE(statusAndBody(refused),
                 QStringLiteral("HTTP/1.1 426 Upgrade Required\n{\"error\":\"unsupported WebSocket version\"}"));
        QVERIFY(refused.contains("Sec-WebSocket-Version: 13\r\n"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, ws::upgradeRequest("/v1/ws/agent", bearer))),
                 QStringLiteral("HTTP/1.1 400 Bad Request\n{\"error\":\"agentId is missing\"}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "POST /v1/ws/client HTTP/1.1\r\nContent-Length: 0\r\n\r\n")),
                 QStringLiteral("HTTP/1.1 405 Method Not Allowed\n{\"error\":\"method not allowed\"}"));
    }

    void acceptsTheTokenAsASubprotocol()
    {
        QVERIFY(startRelay());
        RelayClient browser;
        QVERIFY(browser.open(m_relay->port, m_relay->token, RelayClient::TokenVia::Subprotocol));
        QCOMPARE(browser.socket().subprotocol(), QStringLiteral("bearer.relay-token-7f3a9c1e5b2d4086"));
        RelayClient named;
        QVERIFY(named.open(m_relay->port, m_relay->token, RelayClient::TokenVia::Subprotocol,
                           {QStringLiteral("brinmoor.v1")}));
        QCOMPARE(named.socket().subprotocol(), QStringLiteral("brinmoor.v1"));
        QCOMPARE(browser.messages().first(), json("{\"type\":\"server.hello\",\"agents\":[]}"));
    }

    void throttlesWrongTokensButAlwaysServesTheRightOne()
    {
        QVERIFY(startRelay());
        // Ten wrong tokens in a minute, as any web page could send them.
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(
                statusAndBody(httpExchange(
                    m_relay->port, ws::upgradeRequest("/v1/ws/client", "Sec-WebSocket-Protocol: bearer.wrong\r\n"))),
                QStringLiteral("HTTP/1.1 401 Unauthorized\n{\"error\":\"unauthorized\"}"));
        }
        QVERIFY(m_relay->waitForLine(QStringLiteral("auth.blocked address=127.0.0.1 seconds=60")));
        // The agent, the phone and the approval tool bring the right one and are served.
        RelayClient agent;
        QVERIFY(agent.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token));
        RelayClient phone;
        QVERIFY(phone.open(m_relay->port, m_relay->token, RelayClient::TokenVia::Subprotocol));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, postApproval(m_relay->token, "{\"taskId\":\"t\","
                                                                                        "\"toolName\":\"Bash\"}"))),
                 QStringLiteral("HTTP/1.1 404 Not Found\n{\"error\":\"unknown task: t\"}"));
        // Wrong ones from that address wait.
        const QByteArray blocked =
            httpExchange(m_relay->port, "GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n");
        QCOMPARE(statusAndBody(blocked), QStringLiteral("HTTP/1.1 429 Too Many Requests\n"
                                                        "{\"error\":\"too many failed attempts; try again later\"}"));
        QVERIFY(blocked.contains("Retry-After: 60\r\n"));
        // Another address is not held to the first one's failures.
        QTcpSocket other;
        QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2"))));
        other.connectToHost(QStringLiteral("127.0.0.1"), m_relay->port);
        other.write("GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n");
        QCOMPARE(statusAndBody(readUntilClosed(other)),
                 QStringLiteral("HTTP/1.1 401 Unauthorized\n{\"error\":\"unauthorized\"}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "GET /v1/health HTTP/1.1\r\n\r\n")),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"ok\":true}"));
        QStringList expected(10,
                             QStringLiteral("auth.refused address=127.0.0.1 path=/v1/ws/client reason=wrong token"));
        expected.insert(10, QStringLiteral("auth.blocked address=127.0.0.1 seconds=60"));
        expected += {QStringLiteral("agent.connected agentId=mac-1 address=127.0.0.1"),
                     QStringLiteral("client.connected address=127.0.0.1"),
                     QStringLiteral("auth.refused address=127.0.0.1 path=/v1/agents reason=too many failed attempts"),
                     QStringLiteral("auth.refused address=127.0.0.2 path=/v1/agents reason=wrong token")};
        QVERIFY(m_relay->waitForLine(expected.last()));
        QCOMPARE(m_relay->lines().mid(1), expected);
    }

    void acceptsBrowsersOnlyFromItsOwnOriginOrTheListedOnes()
    {
        QVERIFY(startRelay({QStringLiteral("BRINMOOR_ALLOWED_ORIGINS=https://phone.example, http://localhost:5173")}));
        const QByteArray host = "127.0.0.1:" + QByteArray::number(m_relay->port);
        // The answer's head, once an upgrade is answered, or all of it once refused.
        const auto handshake = [&](const QByteArray& origin) {
            QByteArray request = ws::upgradeRequest(
                "/v1/ws/client", QByteArray("Origin: " + origin +
                                            "\r\nSec-WebSocket-Protocol: bearer.relay-token-7f3a9c1e5b2d4086\r\n"));
            request.replace("Host: 127.0.0.1\r\n", QByteArray("Host: " + host + "\r\n"));
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), m_relay->port);
            socket.write(request);
            QByteArray received;
            waitUntil([&] {
                received += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState ||
                       (received.startsWith("HTTP/1.1 101") && received.contains("\r\n\r\n"));
            });
            return received;
        };
        const QString forbidden = QStringLiteral("HTTP/1.1 403 Forbidden\n{\"error\":\"origin not allowed\"}");
        for (const QByteArray& origin : {QByteArray("http://" + host), QByteArray("https://phone.example"),
                                         QByteArray("HTTPS://Phone.Example:443"), QByteArray("http://localhost:5173")})
            QVERIFY2(handshake(origin).startsWith("HTTP/1.1 101 Switching Protocols\r\n"), origin.constData());
        for (const QByteArray& origin :
             {QByteArray("http://evil.example"), QByteArray("http://127.0.0.1:1"), QByteArray("https://" + host),
              QByteArray("null"), QByteArray("http://phone.example"), QByteArray("http://localhost:5174")})
            QCOMPARE(statusAndBody(handshake(origin)), forbidden);
        // Every endpoint but health, whatever the token.
        QCOMPARE(
            statusAndBody(httpExchange(m_relay->port, "GET /v1/agents HTTP/1.1\r\nOrigin: http://evil.example\r\n"
                                                      "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n\r\n")),
            forbidden);
        QCOMPARE(statusAndBody(
                     httpExchange(m_relay->port, "GET /v1/health HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n")),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"ok\":true}"));
        // Refused origins are not failed attempts: the address is not throttled.
        for (int i = 0; i < 10; ++i)
            QCOMPARE(statusAndBody(handshake("http://evil.example")), forbidden);
        QCOMPARE(
            statusAndBody(httpExchange(m_relay->port, "GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n")),
            QStringLiteral("HTTP/1.1 401 Unauthorized\n{\"error\":\"unauthorized\"}"));
        QVERIFY(
            m_relay->waitForLine(QStringLiteral("auth.refused address=127.0.0.1 path=/v1/agents reason=wrong token")));
        const QStringList refused = m_relay->lines().filter(QStringLiteral("refused"));
        QCOMPARE(refused.mid(0, 7),
                 (QStringList{
                     QStringLiteral("origin.refused address=127.0.0.1 path=/v1/ws/client origin=http://evil.example"),
                     QStringLiteral("origin.refused address=127.0.0.1 path=/v1/ws/client origin=http://127.0.0.1:1"),
                     QStringLiteral("origin.refused address=127.0.0.1 path=/v1/ws/client origin=https://") +
                         QString::fromUtf8(host),
                     QStringLiteral("origin.refused address=127.0.0.1 path=/v1/ws/client origin=null"),
                     QStringLiteral("origin.refused address=127.0.0.1 path=/v1/ws/client origin=http://phone.example"),
                     QStringLiteral("origin.refused address=127.0.0.1 path=/v1/ws/client origin=http://localhost:5174"),
                     QStringLiteral("origin.refused address=127.0.0.1 path=/v1/agents origin=http://evil.example"),
                 }));
        QCOMPARE(refused.last(), QStringLiteral("auth.refused address=127.0.0.1 path=/v1/agents reason=wrong token"));
        QCOMPARE(refused.size(), 18);
    }

    void logsValuesEscapedAndCut_data()
    {
        QTest::addColumn<QByteArray>("agentId"); // percent-encoded, as it travels in the URL
        QTest::addColumn<QString>("logged");
        QTest::newRow("line breaks") << QByteArray("evil%0D%0Aagent.connected%20agentId%3Dforged")
                                     << QStringLiteral("evil\\r\\nagent.connected agentId=forged");
        QTest::newRow("other controls") << QByteArray("a%09b%01c%7Fd%5Ce%C2%85f%E2%80%A8g")
                                        << QStringLiteral("a\\tb\\u0001c\\u007fd\\e\\u0085f\\u2028g");
        QTest::newRow("long") << QByteArray(3000, 'a')
                              << QString(1024, QLatin1Char('a')) + QStringLiteral("\u2026 (1976 more bytes)");
        QTest::newRow("long, cut between characters")
            << "x" + QByteArray("%C3%A9").repeated(600)
            << QStringLiteral("x") + QString(511, QChar(0xE9)) + QStringLiteral("\u2026 (178 more bytes)");
    }

    void logsValuesEscapedAndCut()
    {
        QFETCH(QByteArray, agentId);
        QFETCH(QString, logged);
        QVERIFY(startRelay());
        const QByteArray upgraded =
            httpExchange(m_relay->port,
                         ws::upgradeRequest(QByteArray("/v1/ws/agent?agentId=" + agentId),
                                            "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n") +
                             ws::maskedFrame(ws::Close, ""),
                         5000);
        QVERIFY2(upgraded.startsWith("HTTP/1.1 101 Switching Protocols\r\n"), upgraded.constData());
        QVERIFY(m_relay->waitForLine(QStringLiteral("agent.disconnected agentId=") + logged));
        QCOMPARE(m_relay->lines().mid(1), (QStringList{QStringLiteral("agent.connected agentId=") + logged +
                                                           QStringLiteral(" address=127.0.0.1"),
                                                       QStringLiteral("agent.disconnected agentId=") + logged}));
    }

    void answersACloseWithTheCodeItMayCarry_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("no code") << QByteArray() << QByteArray("\x03\xe8", 2);
        QTest::newRow("1005") << QByteArray("\x03\xed", 2) << QByteArray("\x03\xe8", 2);
        QTest::newRow("0") << QByteArray("\x00\x00", 2) << QByteArray("\x03\xe8", 2);
        QTest::newRow("1006") << QByteArray("\x03\xee", 2) << QByteArray("\x03\xe8", 2);
        QTest::newRow("1001") << QByteArray("\x03\xe9"
                                            "bye",
                                            5)
                              << QByteArray("\x03\xe9", 2);
        QTest::newRow("4001") << QByteArray("\x0f\xa1", 2) << QByteArray("\x0f\xa1", 2);
    }

    void answersACloseWithTheCodeItMayCarry()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, answer);
        QVERIFY(startRelay());
        const QByteArray request =
            ws::upgradeRequest("/v1/ws/client", "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n");
        const QByteArray received = httpExchange(m_relay->port, request + ws::maskedFrame(ws::Close, payload), 5000);
        QVERIFY2(received.startsWith("HTTP/1.1 101"), received.constData());
        QVERIFY(received.endsWith(QByteArray(QByteArray("\x88") + char(answer.size()) + answer)));
    }

    void closesEveryConnectionWhenToldToStop_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
        QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
    }

    void closesEveryConnectionWhenToldToStop()
    {
        QFETCH(int, signal);
        QFETCH(QString, name);
        QVERIFY(startRelay());
        RelayClient client;
        RelayClient agent;
        connectAgentAndClient(agent, client);
        const QString taskId = createTask(client, agent, json("{\"action\":\"chat\"}"));
        HeldRequest held;
        held.start(m_relay->port,
                   postApproval(m_relay->token,
                                QStringLiteral("{\"taskId\":\"%1\",\"toolName\":\"Bash\"}").arg(taskId).toUtf8()));
        const auto request = client.waitForType(QStringLiteral("permission.request"));
        QVERIFY(request);

        ::kill(pid_t(m_relay->process.processId()), signal);
        QVERIFY(m_relay->process.waitForFinished(10000));
        QCOMPARE(m_relay->process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_relay->process.exitCode(), 0);
        for (RelayClient* peer : {&client, &agent}) {
            QVERIFY(waitUntil([&] { return !peer->isConnected(); }));
            QCOMPARE(int(peer->socket().closeCode()), 1001);
            QCOMPARE(peer->socket().closeReason(), QStringLiteral("server shutting down"));
        }
        QCOMPARE(held.result(), QStringLiteral("HTTP/1.1 200 OK\n{\"behavior\":\"deny\",\"message\":\"the server shut "
                                               "down before a decision\"}"));
        const QStringList lines = m_relay->lines();
        QCOMPARE(lines.mid(lines.indexOf(QStringLiteral("server.stopping signal=") + name)),
                 (QStringList{QStringLiteral("server.stopping signal=") + name,
                              QStringLiteral("permission.resolved requestId=") +
                                  request->value(QStringLiteral("requestId")).toString() +
                                  QStringLiteral(" decision=deny reason=server shutting down"),
                              QStringLiteral("agent.disconnected agentId=mac-1"),
                              QStringLiteral("client.dropped address=127.0.0.1 reason=server shutting down"),
                              QStringLiteral("server.stopped")}));
    }

    void relaysBetweenAnAgentAndItsClients()
    {
        QVERIFY(startRelay());
        RelayClient client;
        RelayClient agent;
        connectAgentAndClient(agent, client);
        QCOMPARE(client.messages().mid(0, 3),
                 (QList<QJsonObject>{
                     json("{\"type\":\"server.hello\",\"agents\":[]}"),
                     json("{\"type\":\"agent.online\",\"agentId\":\"mac-1\"}"),
                     json("{\"type\":\"agent.register\",\"agentId\":\"mac-1\",\"seq\":1,\"profiles\":[\"ios-local\"],"
                          "\"projects\":[\"/p\"],\"supportsApproval\":true}"),
                 }));
        const QString agents = statusAndBody(httpExchange(
            m_relay->port, "GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n\r\n"));
        QCOMPARE(agents, QStringLiteral("HTTP/1.1 200 OK\n{\"agents\":[{\"agentId\":\"mac-1\",\"busy\":false,"
                                        "\"registration\":{\"profiles\":[\"ios-local\"],\"projects\":[\"/p\"],"
                                        "\"supportsApproval\":true}}]}"));
        // A later client learns of the agent from its hello.
        RelayClient late;
        QVERIFY(late.open(m_relay->port, m_relay->token));
        QCOMPARE(late.messages().first(),
                 json("{\"type\":\"server.hello\",\"agents\":[{\"agentId\":\"mac-1\",\"busy\":false,\"registration\":"
                      "{\"profiles\":[\"ios-local\"],\"projects\":[\"/p\"],\"supportsApproval\":true},\"online\":true,"
                      "\"seq\":1,\"snapshot\":{\"tasks\":[],\"proposal\":null,\"terminals\":[],\"queue\":[]}}]}"));

        client.send(json(
            "{\"type\":\"task.create\",\"agentId\":\"mac-1\",\"requestId\":\"r1\",\"payload\":{\"action\":\"shell\",\"command\":\"ls\"}}"));
        const auto created = client.waitForType(QStringLiteral("task.created"));
        QVERIFY(created);
        const QString taskId = created->value(QStringLiteral("taskId")).toString();
        QVERIFY(QUuid::fromString(taskId).isNull() == false);
        QCOMPARE(taskId, taskId.toUpper());
        QCOMPARE(*created, (QJsonObject{{QStringLiteral("type"), QStringLiteral("task.created")},
                                        {QStringLiteral("taskId"), taskId},
                                        {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                                        {QStringLiteral("requestId"), QStringLiteral("r1")}}));
        const auto assign = agent.waitForType(QStringLiteral("task.assign"));
        QVERIFY(assign);
        QCOMPARE(*assign,
                 (QJsonObject{{QStringLiteral("type"), QStringLiteral("task.assign")},
                              {QStringLiteral("taskId"), taskId},
                              {QStringLiteral("payload"), json("{\"action\":\"shell\",\"command\":\"ls\"}")}}));
        QVERIFY(httpExchange(m_relay->port,
                             "GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n\r\n")
                    .contains("\"busy\":true"));

        agent.sendText(QStringLiteral("{\"type\":\"task.log\",\"taskId\":\"") + taskId +
                       QStringLiteral("\",\"line\":\"hi \\\"agentId\\\" there\"}"));
        agent.sendText(QStringLiteral("{}"));
        agent.sendText(QStringLiteral("{\"type\":\"task.finished\",\"taskId\":\"") + taskId +
                       QStringLiteral("\",\"exitCode\":0,\"agentId\":\"someone-else\"}"));
        agent.sendText(QStringLiteral("[1,2]"));
        QVERIFY(client.waitForType(QStringLiteral("task.finished")));
        QCOMPARE(client.messages().mid(4),
                 (QList<QJsonObject>{
                     QJsonObject{{QStringLiteral("type"), QStringLiteral("task.log")},
                                 {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                                 {QStringLiteral("seq"), 2},
                                 {QStringLiteral("taskId"), taskId},
                                 {QStringLiteral("line"), QStringLiteral("hi \"agentId\" there")}},
                     // Messages the relay drops still take their seq.
                     QJsonObject{{QStringLiteral("type"), QStringLiteral("task.finished")},
                                 {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                                 {QStringLiteral("seq"), 4},
                                 {QStringLiteral("taskId"), taskId},
                                 {QStringLiteral("exitCode"), 0}},
                 }));
        QVERIFY(httpExchange(m_relay->port,
                             "GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n\r\n")
                    .contains("\"busy\":false"));

        // Commands for the agent are passed on as the agent reads them.
        client.send(json(
            "{\"type\":\"terminal.input\",\"agentId\":\"mac-1\",\"payload\":{\"sessionId\":\"s1\",\"dataBase64\":\"bHMK\"}}"));
        client.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("task.cancel")},
                                {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                                {QStringLiteral("taskId"), taskId}});
        client.send(json(
            "{\"type\":\"task.approval\",\"agentId\":\"mac-1\",\"taskId\":\"t9\",\"payload\":{\"decision\":\"approve\"}}"));
        QVERIFY(agent.waitForType(QStringLiteral("task.approval")));
        QCOMPARE(withoutAcks(agent.messages()).mid(2),
                 (QList<QJsonObject>{
                     json("{\"type\":\"terminal.input\",\"payload\":{\"sessionId\":\"s1\",\"dataBase64\":\"bHMK\"}}"),
                     QJsonObject{{QStringLiteral("type"), QStringLiteral("task.cancel")},
                                 {QStringLiteral("taskId"), taskId}},
                     json("{\"type\":\"task.approval\",\"taskId\":\"t9\",\"payload\":{\"decision\":\"approve\"}}"),
                 }));

        agent.close();
        QVERIFY(client.waitForType(QStringLiteral("agent.offline")));
        QCOMPARE(client.messages().last(), json("{\"type\":\"agent.offline\",\"agentId\":\"mac-1\"}"));
        QVERIFY(m_relay->waitForLine(QStringLiteral("agent.disconnected agentId=mac-1")));
        const QStringList lines = m_relay->lines();
        QCOMPARE(lines.mid(1), (QStringList{
                                   QStringLiteral("client.connected address=127.0.0.1"),
                                   QStringLiteral("agent.connected agentId=mac-1 address=127.0.0.1"),
                                   QStringLiteral("agent.register agentId=mac-1"),
                                   QStringLiteral("client.connected address=127.0.0.1"),
                                   QStringLiteral("task.create taskId=") + taskId + QStringLiteral(" agentId=mac-1"),
                                   QStringLiteral("agent.message.invalid agentId=mac-1"),
                                   QStringLiteral("agent.message.invalid agentId=mac-1"),
                                   QStringLiteral("agent.disconnected agentId=mac-1"),
                               }));
    }

    void answersBadClientMessagesWithAnError_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("answer");
        QTest::newRow("not JSON")
            << QStringLiteral("hello")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"messages must be JSON objects\"}");
        QTest::newRow("no type")
            << QStringLiteral("{\"requestId\":\"q\"}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"a message needs a string \\\"type\\\"\",\"requestId\":\"q\"}");
        QTest::newRow("unknown type")
            << QStringLiteral("{\"type\":\"task.fly\"}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"UNKNOWN_TYPE\",\"message\":\"unknown message type: task.fly\"}");
        QTest::newRow("offline agent")
            << QStringLiteral("{\"type\":\"task.create\",\"agentId\":\"gone\",\"payload\":{},\"requestId\":\"r2\"}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"AGENT_OFFLINE\",\"message\":\"agent is not connected: gone\",\"requestId\":\"r2\"}");
        QTest::newRow("no agent id")
            << QStringLiteral("{\"type\":\"task.create\",\"payload\":{}}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"task.create needs a string \\\"agentId\\\"\"}");
        QTest::newRow("no payload")
            << QStringLiteral("{\"type\":\"task.create\",\"agentId\":\"a\",\"payload\":\"x\"}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"task.create needs an object \\\"payload\\\"\"}");
        QTest::newRow("cancel without task")
            << QStringLiteral("{\"type\":\"task.cancel\",\"agentId\":\"a\"}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"task.cancel needs a string \\\"taskId\\\"\"}");
        QTest::newRow("terminal payload")
            << QStringLiteral("{\"type\":\"terminal.open\",\"agentId\":\"a\",\"payload\":[1]}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"terminal.open needs an object \\\"payload\\\"\"}");
        QTest::newRow("terminal offline")
            << QStringLiteral("{\"type\":\"terminal.close\",\"agentId\":\"a\",\"payload\":{}}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"AGENT_OFFLINE\",\"message\":\"agent is not connected: a\"}");
        QTest::newRow("task ack without task")
            << QStringLiteral("{\"type\":\"task.ack\",\"agentId\":\"a\",\"line\":3}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"task.ack needs a string \\\"taskId\\\"\"}");
        QTest::newRow("task ack line")
            << QStringLiteral("{\"type\":\"task.ack\",\"agentId\":\"a\",\"taskId\":\"t\",\"line\":-1}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"task.ack needs \\\"line\\\" as a whole number\"}");
        QTest::newRow("read without agent")
            << QStringLiteral("{\"type\":\"tasks.list\"}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"tasks.list needs a string \\\"agentId\\\"\"}");
        QTest::newRow("read from zero")
            << QStringLiteral(
                   "{\"type\":\"task.output.read\",\"agentId\":\"a\",\"taskId\":\"t\",\"count\":1,\"from\":0}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"task.output.read needs \\\"from\\\" as a whole number from 1\"}");
        QTest::newRow("read match")
            << QStringLiteral(
                   "{\"type\":\"task.output.read\",\"agentId\":\"a\",\"taskId\":\"t\",\"count\":1,\"match\":1}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"task.output.read needs \\\"match\\\" as a string\"}");
        QTest::newRow("read offline")
            << QStringLiteral(
                   "{\"type\":\"task.output.read\",\"agentId\":\"a\",\"taskId\":\"t\",\"count\":1,\"requestId\":\"r7\"}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"AGENT_OFFLINE\",\"message\":\"agent is not connected: a\",\"requestId\":\"r7\"}");
        QTest::newRow("decision without id")
            << QStringLiteral("{\"type\":\"permission.decision\",\"decision\":\"allow\"}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"permission.decision needs a string \\\"requestId\\\"\"}");
        QTest::newRow("odd decision")
            << QStringLiteral("{\"type\":\"permission.decision\",\"requestId\":\"p\",\"decision\":\"yes\"}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"permission.decision needs \\\"decision\\\" \\\"allow\\\" or \\\"deny\\\"\",\"requestId\":\"p\"}");
        QTest::newRow("unknown request")
            << QStringLiteral("{\"type\":\"permission.decision\",\"requestId\":\"p\",\"decision\":\"deny\"}")
            << QStringLiteral(
                   "{\"type\":\"error\",\"code\":\"UNKNOWN_REQUEST\",\"message\":\"no pending permission request: p\",\"requestId\":\"p\"}");
    }

    void answersBadClientMessagesWithAnError()
    {
        QFETCH(QString, message);
        QFETCH(QString, answer);
        QVERIFY(startRelay());
        RelayClient client;
        QVERIFY(client.open(m_relay->port, m_relay->token));
        client.sendText(message);
        const auto error = client.waitForType(QStringLiteral("error"));
        QVERIFY(error);
        QCOMPARE(*error, json(answer.toUtf8().constData()));
        QVERIFY(client.isConnected());
    }

    // Reads of a task's kept output go to the agent with the relay's own id, and the
    // answer to the client that asked alone; a client waits for at most 16 at once.
    // Readers pace only a task the relay knows as running.
    void routesReadsAndPacesTasks()
    {
        QVERIFY(startRelay());
        RelayClient agent;
        RelayClient client;
        connectAgentAndClient(agent, client);
        RelayClient other;
        QVERIFY(other.open(m_relay->port, m_relay->token));
        client.send(json(
            R"({"type":"task.output.read","agentId":"mac-1","taskId":"t","from":2,"count":3,"match":"x","requestId":"q"})"));
        const auto read = agent.waitForType(QStringLiteral("task.output.read"));
        QVERIFY(read);
        QCOMPARE(
            *read,
            json(
                R"({"type":"task.output.read","taskId":"t","payload":{"count":3,"from":2,"match":"x","readId":"r1"}})"));
        agent.send(json(
            R"({"type":"task.output","taskId":"t","readId":"r1","lines":["ax"],"numbers":[4],"total":9,"ended":true})"));
        const auto answer = client.waitForType(QStringLiteral("task.output"));
        QVERIFY(answer);
        QCOMPARE(
            *answer,
            json(
                R"({"type":"task.output","taskId":"t","agentId":"mac-1","requestId":"q","lines":["ax"],"numbers":[4],"total":9,"ended":true})"));
        // An answer nobody waits for (any more) goes nowhere.
        agent.send(json(R"({"type":"task.output","taskId":"t","readId":"r1","lines":[]})"));
        client.send(json(R"({"type":"tasks.list","agentId":"mac-1","requestId":"l"})"));
        QCOMPARE(*agent.waitForType(QStringLiteral("tasks.list")),
                 json(R"({"type":"tasks.list","payload":{"readId":"r2"}})"));
        agent.send(json(R"({"type":"tasks.kept","readId":"r2","tasks":[]})"));
        QCOMPARE(*client.waitForType(QStringLiteral("tasks.kept")),
                 json(R"({"type":"tasks.kept","agentId":"mac-1","requestId":"l","tasks":[]})"));
        QCOMPARE(std::count_if(client.messages().cbegin(), client.messages().cend(),
                               [](const QJsonObject& m) {
                                   return m.value(QStringLiteral("type")) == QStringLiteral("task.output");
                               }),
                 1);
        QVERIFY(!other.trace().contains(QStringLiteral("task.output")));
        QVERIFY(!other.trace().contains(QStringLiteral("tasks.kept")));

        // Sixteen reads wait at most.
        for (int i = 0; i < 16; ++i)
            client.send(json(R"({"type":"tasks.list","agentId":"mac-1"})"));
        client.send(json(R"({"type":"tasks.list","agentId":"mac-1","requestId":"17"})"));
        const auto refused = client.waitForType(QStringLiteral("error"));
        QVERIFY(refused);
        QCOMPARE(
            *refused,
            json(
                R"({"type":"error","code":"TOO_MANY_READS","message":"a client waits for at most 16 reads at once","requestId":"17"})"));

        // Pacing: the agent hears the slowest line of a running task, and that no one paces
        // it once its reader goes.
        const QString taskId = createTask(client, agent, {{QStringLiteral("action"), QStringLiteral("shell")}});
        client.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("task.ack")},
                                {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                                {QStringLiteral("taskId"), QStringLiteral("not-running")},
                                {QStringLiteral("line"), 5}});
        client.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("task.ack")},
                                {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                                {QStringLiteral("taskId"), taskId},
                                {QStringLiteral("line"), 40}});
        const auto window = agent.waitFor([](const QJsonObject& m) {
            return m.value(QStringLiteral("type")) == QStringLiteral("task.ack") &&
                   !m.value(QStringLiteral("payload")).toObject().isEmpty();
        });
        QVERIFY(window);
        QCOMPARE(*window, QJsonObject({{QStringLiteral("type"), QStringLiteral("task.ack")},
                                       {QStringLiteral("taskId"), taskId},
                                       {QStringLiteral("payload"), QJsonObject{{QStringLiteral("line"), 40}}}}));
        // The client that paced a task paces the next from its first line.
        RelayClient next;
        QVERIFY(next.open(m_relay->port, m_relay->token));
        agent.send(
            QJsonObject{{QStringLiteral("type"), QStringLiteral("task.finished")}, {QStringLiteral("taskId"), taskId}});
        QVERIFY(client.waitFor(
            [&](const QJsonObject& m) { return m.value(QStringLiteral("type")) == QStringLiteral("task.finished"); }));
        client.send(
            QJsonObject{{QStringLiteral("type"), QStringLiteral("task.create")},
                        {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                        {QStringLiteral("payload"), QJsonObject{{QStringLiteral("action"), QStringLiteral("shell")}}}});
        const auto created = client.waitFor([&](const QJsonObject& m) {
            return m.value(QStringLiteral("type")) == QStringLiteral("task.created") &&
                   m.value(QStringLiteral("taskId")).toString() != taskId;
        });
        QVERIFY(created);
        const QString second = created->value(QStringLiteral("taskId")).toString();
        QVERIFY(agent.waitFor([&](const QJsonObject& m) {
            return m.value(QStringLiteral("taskId")).toString() == second &&
                   m.value(QStringLiteral("payload")).toObject() == QJsonObject{{QStringLiteral("line"), 0}};
        }));
        client.close();
        QVERIFY(agent.waitFor([&](const QJsonObject& m) {
            return m.value(QStringLiteral("type")) == QStringLiteral("task.ack") &&
                   m.value(QStringLiteral("taskId")).toString() == second &&
                   m.value(QStringLiteral("payload")).toObject().isEmpty();
        }));
        QCOMPARE(std::count_if(agent.messages().cbegin(), agent.messages().cend(),
                               [](const QJsonObject& m) {
                                   return m.value(QStringLiteral("type")) == QStringLiteral("task.ack");
                               }),
                 3);
    }

    void aClientThatStopsAcknowledgingNoLongerPaces()
    {
        QVERIFY(startRelay({QStringLiteral("BRINMOOR_PACE_STALL_SEC=1")}));
        RelayClient agent;
        RelayClient frozen;
        connectAgentAndClient(agent, frozen);
        RelayClient live;
        QVERIFY(live.open(m_relay->port, m_relay->token));
        const QString taskId = createTask(frozen, agent, {{QStringLiteral("action"), QStringLiteral("shell")}});
        const auto ack = [&](RelayClient& client, int line) {
            client.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("task.ack")},
                                    {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                                    {QStringLiteral("taskId"), taskId},
                                    {QStringLiteral("line"), line}});
        };
        const auto windows = [&] {
            QList<QJsonObject> told;
            for (const QJsonObject& m : agent.messages()) {
                if (typeOf(m) == QLatin1String("task.ack"))
                    told.append(m.value(QStringLiteral("payload")).toObject());
            }
            return told;
        };
        const auto line = [&](int number) {
            agent.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("task.log")},
                                   {QStringLiteral("taskId"), taskId},
                                   {QStringLiteral("line"), QString::number(number)},
                                   {QStringLiteral("number"), number}});
        };
        const auto hasLine = [&](RelayClient& client, int number) {
            return client.waitFor([&](const QJsonObject& m) {
                return typeOf(m) == QLatin1String("task.log") && m.value(QStringLiteral("number")).toInt() == number;
            });
        };
        ack(frozen, 0);
        ack(live, 0);
        QVERIFY(waitUntil([&] { return windows() == QList<QJsonObject>{{{QStringLiteral("line"), 0}}}; }));
        // Both are sent a line; one acknowledges it, the other never does.
        line(1);
        QVERIFY(hasLine(live, 1));
        QVERIFY(hasLine(frozen, 1));
        ack(live, 1);
        // The one that owes it is let go after the limit; the agent hears the other's line.
        QVERIFY(m_relay->waitForLine(
            QStringLiteral("client.unpaced address=127.0.0.1 agentId=mac-1 taskId=%1 waited=1s").arg(taskId)));
        QVERIFY(waitUntil([&] { return windows().size() == 2; }));
        QCOMPARE(windows().last(), QJsonObject({{QStringLiteral("line"), 1}}));
        // The one that owed nothing, idle as long, still paces: its next line is the window.
        line(2);
        QVERIFY(hasLine(live, 2));
        ack(live, 2);
        QVERIFY(waitUntil([&] { return windows().size() == 3; }));
        QCOMPARE(windows().last(), QJsonObject({{QStringLiteral("line"), 2}}));
        // The frozen one wakes up: acknowledging, it paces again.
        ack(frozen, 1);
        QVERIFY(waitUntil([&] { return windows().size() == 4; }));
        QCOMPARE(windows().last(), QJsonObject({{QStringLiteral("line"), 1}}));
        QCOMPARE(m_relay->lines().filter(QStringLiteral("client.unpaced")).size(), 1);
    }

    void aNewerConnectionOfAnAgentReplacesTheOlder()
    {
        QVERIFY(startRelay());
        RelayClient client;
        RelayClient first;
        connectAgentAndClient(first, client);
        RelayClient second;
        QVERIFY(second.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token));
        QVERIFY(waitUntil([&] { return !first.isConnected(); }));
        QCOMPARE(int(first.socket().closeCode()), 4000);
        QCOMPARE(first.socket().closeReason(), QStringLiteral("replaced by a newer connection"));
        QVERIFY(client.waitFor([](const QJsonObject& m) { return typeOf(m) == QLatin1String("agent.online"); }));
        QVERIFY(m_relay->waitForLine(QStringLiteral("agent.replaced agentId=mac-1")));
        // The old connection's end does not take the agent offline.
        second.send(json("{\"type\":\"task.heartbeat\",\"taskId\":\"x\"}"));
        QVERIFY(client.waitForType(QStringLiteral("task.heartbeat")));
        for (const QJsonObject& message : client.messages())
            QVERIFY(typeOf(message) != QLatin1String("agent.offline"));
    }

    void closesAConnectionThatSendsMoreThan16MiB()
    {
        QVERIFY(startRelay());
        RelayClient client;
        QVERIFY(client.open(m_relay->port, m_relay->token));
        client.sendText(QString(16 * 1024 * 1024 + 1, QLatin1Char('x')));
        QVERIFY(waitUntil([&] { return !client.isConnected(); }, 20000));
        QCOMPARE(int(client.socket().closeCode()), 1009);
        QCOMPARE(client.socket().closeReason(), QStringLiteral("message too big"));
        QVERIFY(m_relay->waitForLine(QStringLiteral("client.dropped address=127.0.0.1 reason=message too big")));
        // Exactly 16 MiB is still fine.
        RelayClient big;
        QVERIFY(big.open(m_relay->port, m_relay->token));
        big.sendText(QStringLiteral("{\"type\":\"none\",\"pad\":\"") +
                     QString(16 * 1024 * 1024 - 28, QLatin1Char('y')) + QStringLiteral("\"}"));
        const auto error = big.waitForType(QStringLiteral("error"), 20000);
        QVERIFY(error);
        QCOMPARE(error->value(QStringLiteral("code")).toString(), QStringLiteral("UNKNOWN_TYPE"));
    }

    void dropsAClientThatFallsBehindWhileOthersGoOn()
    {
        QVERIFY(startRelay({QStringLiteral("BRINMOOR_CLIENT_BACKLOG_BYTES=1048576")}));
        RelayClient client;
        RelayClient agent;
        connectAgentAndClient(agent, client);

        // A client that completes its handshake and then stops reading.
        QTcpSocket slow;
        slow.connectToHost(QStringLiteral("127.0.0.1"), m_relay->port);
        QVERIFY(slow.waitForConnected(5000));
        slow.write(ws::upgradeRequest("/v1/ws/client", "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n"));
        QVERIFY(waitUntil([&] { return slow.bytesAvailable() > 0; }));
        QVERIFY(slow.peek(12) == "HTTP/1.1 101");
        slow.setReadBufferSize(1);

        const QString dropped = QStringLiteral(
            "client.dropped address=127.0.0.1 reason=too slow: more than 1048576 bytes waiting to be sent");
        // Once dropped, the slow client reads again: the server gives a closed connection a
        // few seconds to take its close frame, and then lets it go.
        QByteArray received;
        bool reading = false;
        const auto readAgain = [&] {
            reading = true;
            slow.setReadBufferSize(0);
            connect(&slow, &QTcpSocket::readyRead, this, [&] { received += slow.readAll(); });
            received += slow.readAll();
        };
        const QString line(1000, QLatin1Char('z'));
        const int count = 30000;
        // The good client keeps up: never more than 300 lines behind.
        for (int i = 0; i < count; ++i) {
            agent.sendText(QStringLiteral("{\"type\":\"task.log\",\"taskId\":\"t\",\"line\":\"") + QString::number(i) +
                           line + QStringLiteral("\"}"));
            if (i % 100 == 99) {
                QVERIFY(waitUntil([&] { return client.messages().size() >= i + 3 - 300; }));
                if (!reading && m_relay->lines().contains(dropped))
                    readAgain();
            }
        }
        QVERIFY(m_relay->waitForLine(dropped, 30000));
        if (!reading)
            readAgain();
        // The agent and the other client go on: every line arrives.
        QVERIFY(waitUntil([&] { return client.messages().size() >= count + 3; }, 60000));
        QCOMPARE(client.messages().last().value(QStringLiteral("line")).toString(), QString::number(count - 1) + line);
        agent.send(json("{\"type\":\"task.heartbeat\",\"taskId\":\"t\"}"));
        QVERIFY(client.waitForType(QStringLiteral("task.heartbeat")));

        // What the slow client read ends with the close frame and its reason.
        received += readUntilClosed(slow, 30000);
        QCOMPARE(slow.state(), QAbstractSocket::UnconnectedState);
        const QByteArray reason = "too slow: more than 1048576 bytes waiting to be sent";
        const QByteArray closeFrame = QByteArray("\x88") + char(2 + reason.size()) + "\x03\xf0" + reason;
        QVERIFY(received.endsWith(closeFrame));
        QVERIFY(received.size() < 16 * 1024 * 1024);
    }

    void holdsAnApprovalUntilAClientDecides()
    {
        QVERIFY(startRelay());
        RelayClient client;
        RelayClient agent;
        connectAgentAndClient(agent, client);
        const QString taskId = createTask(client, agent, json("{\"action\":\"chat\",\"system\":\"claude\"}"));
        QVERIFY(!taskId.isEmpty());

        HeldRequest allowed;
        allowed.start(
            m_relay->port,
            postApproval(m_relay->token, QStringLiteral("{\"taskId\":\"%1\",\"toolName\":\"Bash\",\"toolInput\":"
                                                        "{\"command\":\"ls\"},\"toolUseId\":\"tu1\"}")
                                             .arg(taskId)
                                             .toUtf8()));
        const auto request = client.waitForType(QStringLiteral("permission.request"));
        QVERIFY(request);
        const QString requestId = request->value(QStringLiteral("requestId")).toString();
        QCOMPARE(*request, (QJsonObject{{QStringLiteral("type"), QStringLiteral("permission.request")},
                                        {QStringLiteral("requestId"), requestId},
                                        {QStringLiteral("taskId"), taskId},
                                        {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                                        {QStringLiteral("toolName"), QStringLiteral("Bash")},
                                        {QStringLiteral("toolInput"), json("{\"command\":\"ls\"}")},
                                        {QStringLiteral("toolUseId"), QStringLiteral("tu1")}}));
        // A client that connects now still sees the open question.
        RelayClient late;
        QVERIFY(late.open(m_relay->port, m_relay->token));
        QVERIFY(late.waitForType(QStringLiteral("permission.request")));
        QCOMPARE(late.messages().value(1).value(QStringLiteral("requestId")).toString(), requestId);

        // A round trip through the server: an answer to the held request would be here by now.
        QVERIFY(httpExchange(m_relay->port,
                             "GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n\r\n")
                    .startsWith("HTTP/1.1 200 OK"));
        QCOMPARE(allowed.socket.bytesAvailable(), 0);
        client.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("permission.decision")},
                                {QStringLiteral("requestId"), requestId},
                                {QStringLiteral("decision"), QStringLiteral("allow")}});
        QCOMPARE(allowed.result(),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"behavior\":\"allow\",\"updatedInput\":{\"command\":\"ls\"}}"));
        const auto resolved = late.waitForType(QStringLiteral("permission.resolved"));
        QVERIFY(resolved);
        QCOMPARE(*resolved, (QJsonObject{{QStringLiteral("type"), QStringLiteral("permission.resolved")},
                                         {QStringLiteral("requestId"), requestId},
                                         {QStringLiteral("decision"), QStringLiteral("allow")},
                                         {QStringLiteral("reason"), QStringLiteral("client")}}));

        // A deny carries the client's message, or a plain one.
        for (const QString& message : {QStringLiteral("not now"), QString()}) {
            HeldRequest denied;
            denied.start(
                m_relay->port,
                postApproval(m_relay->token,
                             QStringLiteral("{\"taskId\":\"%1\",\"toolName\":\"Write\"}").arg(taskId).toUtf8()));
            const auto next = client.waitFor([&](const QJsonObject& m) {
                return typeOf(m) == QLatin1String("permission.request") &&
                       m.value(QStringLiteral("requestId")).toString() != requestId &&
                       !client.messages().contains(
                           QJsonObject{{QStringLiteral("type"), QStringLiteral("permission.resolved")},
                                       {QStringLiteral("requestId"), m.value(QStringLiteral("requestId"))},
                                       {QStringLiteral("decision"), QStringLiteral("deny")},
                                       {QStringLiteral("reason"), QStringLiteral("client")}});
            });
            QVERIFY(next);
            QCOMPARE(next->value(QStringLiteral("toolInput")), QJsonValue(QJsonObject()));
            QVERIFY(!next->contains(QStringLiteral("toolUseId")));
            QJsonObject decision{{QStringLiteral("type"), QStringLiteral("permission.decision")},
                                 {QStringLiteral("requestId"), next->value(QStringLiteral("requestId"))},
                                 {QStringLiteral("decision"), QStringLiteral("deny")}};
            if (!message.isEmpty())
                decision.insert(QStringLiteral("message"), message);
            client.send(decision);
            QCOMPARE(denied.result(), QStringLiteral("HTTP/1.1 200 OK\n{\"behavior\":\"deny\",\"message\":\"%1\"}")
                                          .arg(message.isEmpty() ? QStringLiteral("denied by the user") : message));
        }
        QVERIFY(m_relay->lines().contains(QStringLiteral("permission.request requestId=") + requestId +
                                          QStringLiteral(" taskId=") + taskId + QStringLiteral(" toolName=Bash")));
        QVERIFY(m_relay->lines().contains(QStringLiteral("permission.resolved requestId=") + requestId +
                                          QStringLiteral(" decision=allow reason=client")));
    }

    void endsApprovalsThatNobodyAnswers()
    {
        QVERIFY(startRelay({QStringLiteral("BRINMOOR_APPROVAL_TIMEOUT_SEC=2")}));
        RelayClient client;
        RelayClient agent;
        connectAgentAndClient(agent, client);
        const QString taskId = createTask(client, agent, json("{\"action\":\"chat\"}"));
        const QByteArray body = QStringLiteral("{\"taskId\":\"%1\",\"toolName\":\"Bash\"}").arg(taskId).toUtf8();

        HeldRequest timedOut;
        timedOut.start(m_relay->port, postApproval(m_relay->token, body));
        QCOMPARE(
            timedOut.result(5000),
            QStringLiteral("HTTP/1.1 200 OK\n{\"behavior\":\"deny\",\"message\":\"no decision within 2 seconds\"}"));

        // The tool gives up: the question is withdrawn.
        {
            QTcpSocket gone;
            gone.connectToHost(QStringLiteral("127.0.0.1"), m_relay->port);
            gone.write(postApproval(m_relay->token, body));
            QVERIFY(client.waitFor([&](const QJsonObject& m) {
                return typeOf(m) == QLatin1String("permission.request") &&
                       m_relay->lines().filter(QStringLiteral("permission.request")).size() == 2;
            }));
            gone.abort();
        }
        QVERIFY(client.waitFor(
            [](const QJsonObject& m) { return m.value(QStringLiteral("reason")) == QLatin1String("withdrawn"); }));

        // The task ends while the question is open.
        HeldRequest ended;
        ended.start(m_relay->port, postApproval(m_relay->token, body));
        QVERIFY(waitUntil([&] { return m_relay->lines().filter(QStringLiteral("permission.request")).size() == 3; }));
        agent.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("task.failed")},
                               {QStringLiteral("taskId"), taskId},
                               {QStringLiteral("errorCode"), QStringLiteral("COMMAND_EXIT_NONZERO")}});
        QCOMPARE(ended.result(),
                 QStringLiteral(
                     "HTTP/1.1 200 OK\n{\"behavior\":\"deny\",\"message\":\"the task ended before a decision\"}"));
        QVERIFY(client.waitFor(
            [](const QJsonObject& m) { return m.value(QStringLiteral("reason")) == QLatin1String("task ended"); }));

        // Now the task is unknown, and so are bad bodies.
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, postApproval(m_relay->token, body))),
                 QStringLiteral("HTTP/1.1 404 Not Found\n{\"error\":\"unknown task: %1\"}").arg(taskId));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, postApproval(m_relay->token, "[]"))),
                 QStringLiteral("HTTP/1.1 400 Bad Request\n{\"error\":\"the body must be a JSON object\"}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, postApproval(m_relay->token, "{\"toolName\":\"x\"}"))),
                 QStringLiteral("HTTP/1.1 400 Bad Request\n{\"error\":\"taskId is missing\"}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, postApproval(m_relay->token, "{\"taskId\":\"x\"}"))),
                 QStringLiteral("HTTP/1.1 400 Bad Request\n{\"error\":\"toolName is missing\"}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, postApproval(QStringLiteral("bad"), body))),
                 QStringLiteral("HTTP/1.1 401 Unauthorized\n{\"error\":\"unauthorized\"}"));
        QCOMPARE(
            statusAndBody(httpExchange(m_relay->port, "POST /v1/approvals HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                                      "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n\r\n")),
            QStringLiteral("HTTP/1.1 411 Length Required\n{\"error\":\"a request body needs Content-Length\"}"));
    }
};

QTEST_GUILESS_MAIN(TstRelayServer)
#include "tst_relay_server.moc"

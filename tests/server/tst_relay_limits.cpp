// What the relay spends on connections that have not shown the token, and how many
// connections it holds, from one address and in all.
#include "support/loopback_server.h"
#include "support/process_fixtures.h"
#include "support/relay_client.h"
#include "websocket_client.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace brinmoor::test;
namespace ws = brinmoor::relay::ws;

namespace {

const QByteArray kAgentsWithToken =
    "GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n\r\n";
const QString kAgentsAnswer = QStringLiteral("HTTP/1.1 200 OK\n{\"agents\":[]}");

// A connection from `from` (any 127.x.y.z works on loopback) that is established before
// this returns, so the server accepts connections in the order they were opened.
std::unique_ptr<QTcpSocket> connectFrom(quint16 port, const QString& from = QStringLiteral("127.0.0.1"))
{
    auto socket = std::make_unique<QTcpSocket>();
    if (from != QLatin1String("127.0.0.1"))
        socket->bind(QHostAddress(from));
    socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket->waitForConnected(5000))
        qWarning("could not connect from %s", qPrintable(from));
    return socket;
}

// A WebSocket client with the token, on a raw socket, once its handshake is answered.
std::unique_ptr<QTcpSocket> openClient(quint16 port)
{
    auto socket = connectFrom(port);
    socket->write(ws::upgradeRequest("/v1/ws/client", "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n"));
    waitUntil([&] { return socket->bytesAvailable() >= 12 || socket->state() != QAbstractSocket::ConnectedState; });
    return socket;
}

bool isUpgraded(QTcpSocket& socket)
{
    return socket.state() == QAbstractSocket::ConnectedState && socket.peek(12) == "HTTP/1.1 101";
}

// Starts the relay's process with this soft (and, when given, hard) limit on open files.
void limitOpenFiles(QProcess& process, rlim_t soft, rlim_t hard = 0)
{
    process.setChildProcessModifier([soft, hard] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = soft;
        if (hard != 0)
            limit.rlim_max = hard;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
}

} // namespace

class TstRelayLimits : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<RelayProcess> m_relay;

    QStringList linesAfterStart() { return m_relay->lines().mid(1); }

private Q_SLOTS:
    void init() { m_relay = std::make_unique<RelayProcess>(); }
    void cleanup() { m_relay.reset(); }

    void answersFromTheHeadBeforeAnyBodyArrives()
    {
        QVERIFY(m_relay->start());
        // Only the head is sent: the answer cannot wait for the 16 MiB it announces.
        QCOMPARE(statusAndBody(httpExchange(m_relay->port,
                                            "POST /v1/approvals HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n", 5000)),
                 QStringLiteral("HTTP/1.1 401 Unauthorized\n{\"error\":\"unauthorized\"}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port,
                                            "POST /v1/approvals HTTP/1.1\r\nAuthorization: Bearer nope\r\n"
                                            "Content-Length: 16777216\r\n\r\n",
                                            5000)),
                 QStringLiteral("HTTP/1.1 401 Unauthorized\n{\"error\":\"unauthorized\"}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port,
                                            "POST /v1/nothing HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n", 5000)),
                 QStringLiteral("HTTP/1.1 404 Not Found\n{\"error\":\"not found\"}"));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port,
                                            "GET /v1/approvals HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n", 5000)),
                 QStringLiteral("HTTP/1.1 405 Method Not Allowed\n{\"error\":\"method not allowed\"}"));
        // With the token the body is read, as before.
        QCOMPARE(
            statusAndBody(httpExchange(m_relay->port, "POST /v1/approvals HTTP/1.1\r\nAuthorization: Bearer "
                                                      "relay-token-7f3a9c1e5b2d4086\r\nContent-Length: 2\r\n\r\n[]")),
            QStringLiteral("HTTP/1.1 400 Bad Request\n{\"error\":\"the body must be a JSON object\"}"));
        QVERIFY(m_relay->waitForLine(
            QStringLiteral("auth.refused address=127.0.0.1 path=/v1/approvals reason=wrong token")));
        QCOMPARE(linesAfterStart(),
                 (QStringList{QStringLiteral("auth.refused address=127.0.0.1 path=/v1/approvals reason=no token"),
                              QStringLiteral("auth.refused address=127.0.0.1 path=/v1/approvals reason=wrong token")}));
    }

    void staysSmallWhileConnectionsWithoutATokenSendBigBodies()
    {
        QVERIFY(m_relay->start());
        const qint64 before = m_relay->statusKB("VmHWM");
        QVERIFY(before > 0);
        const QByteArray body(4 * 1024 * 1024, 'x');
        std::vector<std::unique_ptr<QTcpSocket>> senders;
        for (int i = 0; i < 24; ++i) {
            senders.push_back(connectFrom(m_relay->port));
            senders.back()->write("POST /v1/approvals HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\n\r\n" + body);
        }
        // Each is answered or cut off; none is kept waiting for its body.
        QVERIFY(waitUntil(
            [&] {
                return std::all_of(senders.begin(), senders.end(), [](const auto& socket) {
                    return socket->state() == QAbstractSocket::UnconnectedState;
                });
            },
            30000));
        const qint64 peak = m_relay->statusKB("VmHWM");
        QVERIFY2(peak < before + 32 * 1024,
                 qPrintable(QStringLiteral("peak %1 kB, %2 kB at the start").arg(peak).arg(before)));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, kAgentsWithToken)), kAgentsAnswer);
    }

    void capsTheConnectionsOfOneAddress()
    {
        QVERIFY(m_relay->start(environment({QStringLiteral("BRINMOOR_CLIENT_CONNECTIONS_PER_ADDRESS=32")})));
        // The agent's WebSocket is not one of them.
        RelayClient agent;
        QVERIFY(agent.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token));
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 33; ++i)
            idle.push_back(connectFrom(m_relay->port));
        QVERIFY(waitUntil([&] { return idle.front()->state() == QAbstractSocket::UnconnectedState; }, 5000));
        // Cut off without an answer: it never sent a request.
        QCOMPARE(idle.front()->readAll(), QByteArray());
        // The others are still there.
        idle[1]->write("GET /v1/health HTTP/1.1\r\n\r\n");
        QCOMPARE(statusAndBody(readUntilClosed(*idle[1])), QStringLiteral("HTTP/1.1 200 OK\n{\"ok\":true}"));
        idle[32]->write(kAgentsWithToken);
        QCOMPARE(statusAndBody(readUntilClosed(*idle[32])),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"agents\":[{\"agentId\":\"mac-1\",\"busy\":false,"
                                "\"registration\":null}]}"));
        // Clients that have shown the token are never let go for a newcomer: it is.
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 32; ++i) {
            clients.push_back(openClient(m_relay->port));
            QVERIFY2(isUpgraded(*clients.back()), qPrintable(QStringLiteral("client %1 refused").arg(i + 1)));
        }
        QVERIFY(waitUntil([&] {
            return std::all_of(idle.begin(), idle.end(),
                               [](const auto& socket) { return socket->state() == QAbstractSocket::UnconnectedState; });
        }));
        const std::unique_ptr<QTcpSocket> refused = openClient(m_relay->port);
        QVERIFY(waitUntil([&] { return refused->state() == QAbstractSocket::UnconnectedState; }));
        QCOMPARE(refused->readAll(), QByteArray());
        // Another address has room of its own, and the agent is still there.
        const std::unique_ptr<QTcpSocket> other = connectFrom(m_relay->port, QStringLiteral("127.0.0.2"));
        other->write(kAgentsWithToken);
        QVERIFY(readUntilClosed(*other).startsWith("HTTP/1.1 200 OK"));
        QVERIFY(agent.isConnected());
        const QString dropped = QStringLiteral(
            "connection.dropped address=127.0.0.1 reason=more than 32 client connections from this address");
        const QString refusal = QStringLiteral(
            "connection.refused address=127.0.0.1 reason=more than 32 client connections from this address");
        QVERIFY(m_relay->waitForLine(refusal));
        QStringList lines = linesAfterStart().filter(
            QRegularExpression(QStringLiteral("^(agent.connected|client.connected|connection.)")));
        // The first idle one, then the 30 left, one for each client beyond the cap.
        QCOMPARE(lines.count(dropped), 31);
        lines.removeAll(dropped);
        QStringList expected{QStringLiteral("agent.connected agentId=mac-1 address=127.0.0.1")};
        expected += QStringList(32, QStringLiteral("client.connected address=127.0.0.1"));
        expected += refusal;
        QCOMPARE(lines, expected);
    }

    void capsTheClientConnectionsOfAllAddresses()
    {
        QVERIFY(m_relay->start(environment({QStringLiteral("BRINMOOR_CLIENT_CONNECTIONS=256")})));
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int address = 2; address <= 10; ++address) {
            for (int i = 0; i < 30; ++i)
                idle.push_back(connectFrom(m_relay->port, QStringLiteral("127.0.0.%1").arg(address)));
        }
        // The 271st, with the token, is served; 15 of the oldest make room.
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, kAgentsWithToken)), kAgentsAnswer);
        QVERIFY(waitUntil([&] { return linesAfterStart().size() >= 15; }));
        QCOMPARE(linesAfterStart(), QStringList(15, QStringLiteral("connection.dropped address=127.0.0.2 reason=more "
                                                                   "than 256 client connections")));
        QVERIFY(waitUntil([&] { return idle[14]->state() == QAbstractSocket::UnconnectedState; }));
        QCOMPARE(idle[15]->state(), QAbstractSocket::ConnectedState);
    }

    void holdsMoreConnectionsThanTheSoftLimitItStartedWith()
    {
        limitOpenFiles(m_relay->process, 64);
        QVERIFY(m_relay->start());
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 150; ++i) {
            clients.push_back(openClient(m_relay->port));
            QVERIFY2(isUpgraded(*clients.back()), qPrintable(QStringLiteral("connection %1 refused").arg(i + 1)));
        }
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "GET /v1/health HTTP/1.1\r\n\r\n")),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"ok\":true}"));
    }

    void refusesConnectionsBeyondItsDescriptorsAndGoesOn()
    {
        // A hard limit of 64 leaves room for 32 connections beside the server's own files.
        limitOpenFiles(m_relay->process, 64, 64);
        QVERIFY(m_relay->start());
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 32; ++i) {
            clients.push_back(openClient(m_relay->port));
            QVERIFY2(isUpgraded(*clients.back()), qPrintable(QStringLiteral("connection %1 refused").arg(i + 1)));
        }
        const std::unique_ptr<QTcpSocket> refused = openClient(m_relay->port);
        QVERIFY(waitUntil([&] { return refused->state() == QAbstractSocket::UnconnectedState; }));
        QCOMPARE(refused->readAll(), QByteArray());
        QVERIFY(waitUntil([&] { return !linesAfterStart().filter(QStringLiteral("connection.")).isEmpty(); }));
        QCOMPARE(linesAfterStart().filter(QStringLiteral("connection.")),
                 QStringList{QStringLiteral("connection.refused address=127.0.0.1 reason=more than 32 connections")});
        // Room again once some go.
        for (int i = 0; i < 4; ++i)
            clients[i]->abort();
        QVERIFY(waitUntil([&] { return linesAfterStart().filter(QStringLiteral("client.disconnected")).size() == 4; }));
        for (int i = 0; i < 4; ++i) {
            clients[i] = openClient(m_relay->port);
            QVERIFY(isUpgraded(*clients[i]));
        }
    }
};

QTEST_GUILESS_MAIN(TstRelayLimits)
#include "tst_relay_limits.moc"

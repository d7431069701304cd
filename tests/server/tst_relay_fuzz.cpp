// Generated input, valid and broken, for the relay's HTTP and WebSocket parsers: in this
// process, and against a running brinmoor-server that must stay up, answer its health
// check, let go of every connection and stay small. The run is seeded (BRINMOOR_FUZZ_SEED
// repeats one) and bounded in count and time.
#include "http_request.h"
#include "support/loopback_server.h"
#include "support/process_fixtures.h"
#include "support/relay_client.h"
#include "websocket_client.h"
#include "websocket_frames.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <random>
#include <sys/socket.h>
#include <vector>

using namespace brinmoor::test;
namespace relay = brinmoor::relay;
namespace ws = brinmoor::relay::ws;

namespace {

constexpr int kHttpInputs = 6000;
constexpr int kWebSocketSessions = 2000;
constexpr int kParserInputs = 20000;
constexpr int kConcurrent = 16;
constexpr int kRunMs = 90'000;

quint64 seed()
{
    bool ok = false;
    const quint64 given = qEnvironmentVariable("BRINMOOR_FUZZ_SEED").toULongLong(&ok);
    return ok ? given : 18;
}

class Generator {
public:
    explicit Generator(quint64 seed) : m_random(seed) {}

    int below(int n) { return int(m_random() % quint64(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T> const T& pick(std::initializer_list<T> items)
    {
        return *(items.begin() + below(int(items.size())));
    }

    QByteArray bytes(int maxSize)
    {
        QByteArray out(below(maxSize + 1), Qt::Uninitialized);
        for (char& c : out)
            c = char(m_random());
        return out;
    }

    // A number as a client might write one: small, huge, negative, not a number.
    QByteArray number()
    {
        switch (below(6)) {
        case 0: return QByteArray::number(below(100));
        case 1: return QByteArray::number(below(70000));
        case 2: return "-" + QByteArray::number(below(10));
        case 3: return "18446744073709551616";
        case 4: return "1e300";
        default: return bytes(8);
        }
    }

    QByteArray jsonValue(int depth = 0)
    {
        switch (below(depth > 3 ? 5 : 7)) {
        case 0: return number();
        case 1: return "\"" + pick<QByteArray>({"", "mac-1", "x\\u0000y", "\xff\xfe", "task.create"}) + "\"";
        case 2: return pick<QByteArray>({"true", "false", "null"});
        case 3: return "\"" + QByteArray(below(3000), 'a') + "\"";
        case 4: return bytes(6);
        case 5: {
            QByteArray out = "[";
            for (int i = below(4); i > 0; --i)
                out += jsonValue(depth + 1) + (i > 1 ? "," : "");
            return out + "]";
        }
        default: return jsonObject(depth + 1);
        }
    }

    QByteArray jsonObject(int depth = 0)
    {
        static const QByteArray keys[] = {"type",     "agentId", "taskId",   "payload",  "requestId",
                                          "decision", "message", "toolName", "toolInput"};
        QByteArray out = "{";
        for (int i = below(5); i > 0; --i)
            out += "\"" + keys[below(9)] + "\":" + jsonValue(depth) + (i > 1 ? "," : "");
        return out + "}";
    }

    // A message in the shape of the protocol, with wrong members as often as right ones.
    QByteArray message()
    {
        if (chance(10))
            return bytes(200);
        const QByteArray type = pick<QByteArray>({"task.create", "task.cancel", "task.approval", "terminal.open",
                                                  "terminal.input", "permission.decision", "agent.register", "task.log",
                                                  "task.finished", "task.heartbeat", "nonsense", ""});
        return "{\"type\":\"" + type + "\",\"agentId\":" + pick<QByteArray>({"\"mac-1\"", "\"fuzz\"", "1", "null"}) +
               ",\"taskId\":" + jsonValue(2) + ",\"payload\":" + jsonValue(1) + ",\"requestId\":" + jsonValue(3) +
               ",\"decision\":" + pick<QByteArray>({"\"allow\"", "\"deny\"", "\"maybe\""}) + "}";
    }

    // One request, built from the pieces the relay looks at, then perhaps damaged.
    QByteArray httpRequest()
    {
        const QByteArray eol = chance(90) ? "\r\n" : "\n";
        QByteArray out = pick<QByteArray>({"GET", "POST", "HEAD", "PUT", "G\x01T", ""}) + " ";
        out += pick<QByteArray>({"/v1/health", "/v1/agents", "/v1/approvals", "/v1/ws/client", "/v1/ws/agent?agentId=",
                                 "/v1/ws/agent?agentId=%0d%0a%ff", "/", "/v1/", "*", "/v1/health?x=%%%"});
        if (chance(10))
            out += QByteArray(below(20000), '/');
        out += " " + pick<QByteArray>({"HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/2", "HTTP/1.1 x"}) + eol;
        for (int i = below(7); i > 0; --i)
            out += header() + eol;
        out += eol;
        if (chance(30))
            out += bytes(chance(10) ? 70000 : 300);
        if (chance(25))
            damage(out);
        return out;
    }

    QByteArray header()
    {
        switch (below(24)) {
        case 0: return "Host: " + pick<QByteArray>({"127.0.0.1", "127.0.0.1:1", "[::1]:8080", "", "a/b"});
        case 1:
            return "Authorization: Bearer " +
                   pick<QByteArray>({"relay-token-7f3a9c1e5b2d4086", "wrong", "", "relay-token-7f3a9c1e5b2d4086\x01"});
        case 2: return "Origin: " + pick<QByteArray>({"http://evil.example", "null", "http://127.0.0.1", "http://[::"});
        case 3: return "Content-Length: " + number();
        case 4: return "Transfer-Encoding: chunked";
        case 5: return "Upgrade: websocket";
        case 6: return "Connection: Upgrade";
        case 7: return "Sec-WebSocket-Key: " + pick<QByteArray>({"dGhlIHNhbXBsZSBub25jZQ==", "short", ""});
        case 8: return "Sec-WebSocket-Version: " + pick<QByteArray>({"13", "8", "x"});
        case 9:
            return "Sec-WebSocket-Protocol: " +
                   pick<QByteArray>({"bearer.relay-token-7f3a9c1e5b2d4086", "bearer.x, a", ",,,"});
        case 10: return "X-" + QByteArray::number(below(1000)) + ": " + bytes(40).toBase64();
        case 11: return pick<QByteArray>({"no colon", ": empty name", "Name : spaced", QByteArray(17000, 'h')});
        default:
            return pick<QByteArray>(
                {"Authorization: Bearer relay-token-7f3a9c1e5b2d4086", "Content-Length: 0", "Accept: */*"});
        }
    }

    // Flips, cuts or repeats a few bytes.
    void damage(QByteArray& data)
    {
        if (data.isEmpty())
            return;
        for (int i = 1 + below(4); i > 0; --i) {
            const int at = below(int(data.size()));
            switch (below(4)) {
            case 0: data[at] = char(m_random()); break;
            case 1: data.truncate(at); break;
            case 2: data.insert(at, bytes(16)); break;
            default: data.insert(at, data.mid(at, 64)); break;
            }
            if (data.isEmpty())
                return;
        }
    }

    // A WebSocket frame from a client: mostly well formed, sometimes not at all.
    QByteArray frame()
    {
        const int kind = below(10);
        if (kind == 0)
            return bytes(40);
        QByteArray payload = kind < 6 ? message() : bytes(kind == 9 ? 130 : 60);
        const ws::Opcode opcode =
            chance(80) ? ws::Text
                       : ws::Opcode(pick<int>({ws::Binary, ws::Ping, ws::Pong, ws::Close, ws::Continuation, 0x3, 0xB}));
        if (opcode == ws::Close && chance(70))
            payload = QByteArray(1, char(below(256))) + char(below(256)) + bytes(10);
        const char mask[4] = {char(m_random()), char(m_random()), char(m_random()), char(m_random())};
        QByteArray out;
        ws::appendMaskedFrame(out, opcode, payload, mask, chance(85));
        if (chance(10))
            out[1] = char(out[1] & 0x7F); // unmasked
        if (chance(5))
            out[0] = char(out[0] | 0x40); // a reserved bit
        if (chance(5) && out.size() > 2)
            out[1] = char(0x80 | 127); // a length beyond anything sent
        if (chance(5))
            damage(out);
        return out;
    }

    QByteArray webSocketSession()
    {
        const bool agent = chance(40);
        QByteArray out =
            agent
                ? ws::upgradeRequest(QByteArray("/v1/ws/agent?agentId=" + pick<QByteArray>({"mac-1", "fuzz", "f%0A"})),
                                     "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n")
                : ws::upgradeRequest("/v1/ws/client", "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n");
        for (int i = below(12); i > 0; --i)
            out += frame();
        return out;
    }

private:
    std::mt19937_64 m_random;
};

// Sends its input, then ends its side of the connection and waits for the server to
// end the other.
struct Peer {
    QTcpSocket socket;
    QByteArray input;
    QByteArray received;
    bool halfClosed = false;

    Peer(quint16 port, QByteArray bytes, const QString& from) : input(std::move(bytes))
    {
        socket.bind(QHostAddress(from));
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        QObject::connect(&socket, &QTcpSocket::connected, &socket, [this] { socket.write(input); });
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
    }

    bool done()
    {
        if (!halfClosed && socket.state() == QAbstractSocket::ConnectedState && socket.bytesToWrite() == 0) {
            halfClosed = true;
            ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
        }
        return socket.state() == QAbstractSocket::UnconnectedState;
    }
};

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                   .size());
}

} // namespace

class TstRelayFuzz : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qInfo("seed %llu (set BRINMOOR_FUZZ_SEED to repeat another)", seed()); }

    void parsersTakeAnyInput()
    {
        Generator generate(seed());
        for (int i = 0; i < kParserInputs; ++i) {
            QByteArray head = generate.httpRequest();
            relay::HttpRequest request;
            const relay::HeadStatus status = relay::parseRequestHead(head, 16 * 1024, request);
            if (status == relay::HeadStatus::Complete)
                QVERIFY(request.headSize <= head.size());

            QByteArray stream;
            for (int n = generate.below(8); n > 0; --n)
                stream += generate.frame();
            ws::FrameReader reader(64 * 1024, true);
            qsizetype offset = 0;
            ws::Message message;
            while (reader.next(stream, offset, message) == ws::FrameReader::Result::Message)
                QVERIFY(offset <= stream.size());
        }
    }

    void serverStaysUpAndSmall()
    {
        RelayProcess relay;
        QVERIFY(relay.start());
        const qint64 pid = relay.process.processId();
        const int descriptors = openDescriptors(pid);
        Generator generate(seed());
        QDeadlineTimer run(kRunMs);
        int sent = 0;
        QMap<QByteArray, int> answers; // by status line
        const int total = kHttpInputs + kWebSocketSessions;
        while (sent < total && !run.hasExpired()) {
            std::vector<std::unique_ptr<Peer>> batch;
            for (int i = 0; i < kConcurrent && sent < total; ++i, ++sent) {
                // The sessions, which all bring the token, come from an address of their
                // own: the requests' wrong tokens would have them wait their turn, and a
                // peer that ends its side while it waits is let go unheard.
                if (sent < kHttpInputs)
                    batch.push_back(
                        std::make_unique<Peer>(relay.port, generate.httpRequest(), QStringLiteral("127.0.0.1")));
                else
                    batch.push_back(
                        std::make_unique<Peer>(relay.port, generate.webSocketSession(), QStringLiteral("127.0.0.2")));
            }
            // Every connection ends: the server answers or lets go once the input is over.
            const bool ended = waitUntil(
                [&] { return std::all_of(batch.begin(), batch.end(), [](const auto& peer) { return peer->done(); }); },
                20000);
            for (const auto& peer : batch) {
                QVERIFY2(ended || peer->done(),
                         qPrintable(QStringLiteral("input %1 left hanging: %2")
                                        .arg(sent)
                                        .arg(QString::fromLatin1(peer->input.left(200).toPercentEncoding()))));
            }
            QVERIFY(relay.process.state() == QProcess::Running);
            for (const auto& peer : batch)
                ++answers[peer->received.left(peer->received.indexOf("\r\n"))];
        }
        qInfo("%d inputs sent", sent);
        for (auto it = answers.begin(); it != answers.end(); ++it)
            qInfo("%d answered \"%s\"", it.value(), it.key().constData());
        QVERIFY(sent >= 200);
        QCOMPARE(statusAndBody(httpExchange(relay.port, "GET /v1/health HTTP/1.1\r\n\r\n")),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"ok\":true}"));
        QVERIFY2(
            waitUntil([&] { return openDescriptors(pid) == descriptors; }),
            qPrintable(QStringLiteral("%1 descriptors, %2 at the start").arg(openDescriptors(pid)).arg(descriptors)));
        const qint64 resident = relay.statusKB("VmRSS");
        QVERIFY2(resident > 0 && resident < 64 * 1024, qPrintable(QStringLiteral("VmRSS %1 kB").arg(resident)));
        // No line of the log was started by a value.
        for (const QString& line : relay.lines()) {
            static const QStringList events = {
                QStringLiteral("listening"),   QStringLiteral("auth."),       QStringLiteral("origin.refused"),
                QStringLiteral("agent."),      QStringLiteral("client."),     QStringLiteral("task.create"),
                QStringLiteral("connection."), QStringLiteral("permission."), QStringLiteral("host.refused"),
            };
            QVERIFY2(std::any_of(events.begin(), events.end(), [&](const QString& e) { return line.startsWith(e); }),
                     qPrintable(line));
        }
    }
};

QTEST_GUILESS_MAIN(TstRelayFuzz)
#include "tst_relay_fuzz.moc"

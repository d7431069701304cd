// Nothing a phone misses is lost: clients that come back are given what they missed,
// once and in order, or told plainly that the relay no longer has it and shown the
// present; agents hear what arrived; terminal readers set the pace.
#include "support/loopback_server.h"
#include "support/process_fixtures.h"
#include "support/relay_client.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "websocket_client.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <memory>

using namespace brinmoor::test;
namespace ws = brinmoor::relay::ws;

namespace {

QString typeOf(const QJsonObject& message)
{
    return message.value(QStringLiteral("type")).toString();
}

qint64 seqOf(const QJsonObject& message)
{
    return message.value(QStringLiteral("seq")).toInteger();
}

QString logLine(const QString& taskId, int n, int padding = 0)
{
    return QStringLiteral("{\"type\":\"task.log\",\"taskId\":\"%1\",\"line\":\"line %2%3\"}")
        .arg(taskId)
        .arg(n)
        .arg(QString(padding, QLatin1Char('p')));
}

// A client's messages after its hello, each as "type" or "type line", seqs apart.
QStringList trace(const RelayClient& client)
{
    QStringList lines;
    for (const QJsonObject& message : client.messages().mid(1)) {
        const QString type = typeOf(message);
        lines.append(message.contains(QStringLiteral("line"))
                         ? type + QLatin1Char(' ') + message.value(QStringLiteral("line")).toString()
                         : type);
    }
    return lines;
}

QStringList expectedLines(int from, int to)
{
    QStringList lines;
    for (int i = from; i <= to; ++i)
        lines.append(QStringLiteral("task.log line %1").arg(i));
    return lines;
}

// Whether the seqs of an agent's messages a client got are consecutive.
bool consecutive(const QList<QJsonObject>& messages)
{
    qint64 previous = 0;
    for (const QJsonObject& message : messages) {
        if (!message.contains(QStringLiteral("seq")))
            continue;
        if (previous != 0 && seqOf(message) != previous + 1)
            return false;
        previous = seqOf(message);
    }
    return true;
}

QJsonObject terminalAck(const QString& sessionId, std::optional<qint64> offset)
{
    QJsonObject payload{{QStringLiteral("sessionId"), sessionId}};
    if (offset)
        payload.insert(QStringLiteral("offset"), *offset);
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("terminal.ack")},
                       {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                       {QStringLiteral("payload"), payload}};
}

} // namespace

class TstRelayResume : public QObject, private RelayFixture {
    Q_OBJECT

private:
    // A fake agent, registered, and a client that has seen it do so.
    bool connectAgentAndClient(RelayClient& agent, RelayClient& client)
    {
        if (!client.open(m_relay->port, m_relay->token) ||
            !agent.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token))
            return false;
        agent.send(json("{\"type\":\"agent.register\",\"profiles\":[\"p\"]}"));
        return client.waitForType(QStringLiteral("agent.register")).has_value();
    }

    QString createTask(RelayClient& client, RelayClient& agent, const QJsonObject& payload)
    {
        client.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("task.create")},
                                {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                                {QStringLiteral("payload"), payload}});
        const auto created = client.waitForType(QStringLiteral("task.created"));
        if (!created || !agent.waitForType(QStringLiteral("task.assign")))
            return {};
        return created->value(QStringLiteral("taskId")).toString();
    }

    // Opens an agent's socket without waiting for anything, so that what the test
    // connects to its signals speaks first.
    void openRawAgent(QWebSocket& agent, const QString& agentId)
    {
        QNetworkRequest request(
            QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/ws/agent?agentId=").arg(m_relay->port) + agentId));
        request.setRawHeader("Authorization", "Bearer " + m_relay->token.toUtf8());
        agent.open(request);
    }

    static bool waitForLine(RelayClient& client, int n)
    {
        return client
            .waitFor([n](const QJsonObject& m) {
                return m.value(QStringLiteral("line")).toString() == QStringLiteral("line %1").arg(n);
            })
            .has_value();
    }

private Q_SLOTS:
    void cleanup() { stopRelay(); }

    void aClientThatComesBackGetsWhatItMissedOnceAndInOrder()
    {
        QVERIFY(startRelay());
        RelayClient agent;
        RelayClient phone;
        QVERIFY(connectAgentAndClient(agent, phone));
        // Someone who stays, to know when the relay has had everything.
        RelayClient observer;
        QVERIFY(observer.open(m_relay->port, m_relay->token));
        const QString taskId = createTask(phone, agent, json("{\"action\":\"shell\",\"command\":\"make\"}"));
        for (int i = 1; i <= 50; ++i)
            agent.sendText(logLine(taskId, i));
        QVERIFY(waitForLine(phone, 50));
        const qint64 seen = seqOf(phone.messages().last());
        const qint64 tenth = seqOf(*phone.waitFor([](const QJsonObject& m) { return m.value("line") == "line 10"; }));
        phone.close();
        QVERIFY(waitUntil([&] { return !phone.isConnected(); }));
        for (int i = 51; i <= 100; ++i)
            agent.sendText(logLine(taskId, i));
        agent.send(QJsonObject{{"type", "task.finished"}, {"taskId", taskId}, {"exitCode", 0}});
        QVERIFY(observer.waitForType(QStringLiteral("task.finished")));

        // It says in its URL what it has seen.
        RelayClient back;
        QVERIFY(back.openResuming(m_relay->port, m_relay->token, QJsonObject{{"mac-1", seen}}));
        QCOMPARE(back.messages().first().value("agents").toArray().first().toObject().value("seq").toInteger(),
                 seen + 51);
        QVERIFY(back.waitForType(QStringLiteral("task.finished")));
        agent.send(json("{\"type\":\"task.heartbeat\",\"taskId\":\"x\"}"));
        QVERIFY(back.waitForType(QStringLiteral("task.heartbeat")));
        QCOMPARE(trace(back), (QStringList{QStringLiteral("resume.ok")} + expectedLines(51, 100) +
                               QStringList{QStringLiteral("task.finished"), QStringLiteral("task.heartbeat")}));
        QCOMPARE(back.messages().at(1), (QJsonObject{{"type", "resume.ok"}, {"agentId", "mac-1"}, {"since", seen}}));
        QCOMPARE(seqOf(back.messages().at(2)), seen + 1);
        QVERIFY(consecutive(back.messages()));

        // Or it says so once connected; what came before its answer comes again after it.
        RelayClient later;
        QVERIFY(later.open(m_relay->port, m_relay->token));
        later.send(QJsonObject{{"type", "client.resume"}, {"since", QJsonObject{{"mac-1", tenth}}}});
        QVERIFY(later.waitForType(QStringLiteral("task.finished")));
        agent.send(json("{\"type\":\"task.heartbeat\",\"taskId\":\"y\"}"));
        QVERIFY(later.waitFor([](const QJsonObject& m) { return m.value("taskId") == "y"; }));
        QCOMPARE(trace(later), (QStringList{QStringLiteral("resume.ok")} + expectedLines(11, 100) +
                                QStringList{QStringLiteral("task.finished"), QStringLiteral("task.heartbeat"),
                                            QStringLiteral("task.heartbeat")}));
    }

    void aClientAwayWhileAProposalWasSentSeesItAndCanApproveIt()
    {
        QVERIFY(startRelay());
        RelayClient agent;
        RelayClient phone;
        QVERIFY(connectAgentAndClient(agent, phone));
        RelayClient observer;
        QVERIFY(observer.open(m_relay->port, m_relay->token));
        const QString taskId =
            createTask(phone, agent, json("{\"action\":\"ai_task\",\"mode\":\"apply\",\"projectPath\":\"App\"}"));
        qint64 before = 0;
        for (const QJsonObject& m : phone.messages())
            before = std::max(before, seqOf(m));
        phone.close();
        QVERIFY(waitUntil([&] { return !phone.isConnected(); }));
        const QJsonObject proposal{{"type", "task.awaiting_approval"},
                                   {"taskId", taskId},
                                   {"proposalId", "p1"},
                                   {"proposalSummary", "1 file changed"},
                                   {"proposalCommentary", "Renames the helper."},
                                   {"proposalDiff", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"},
                                   {"proposalFiles", QJsonArray{"x"}}};
        agent.send(QJsonObject{{"type", "task.started"}, {"taskId", taskId}});
        agent.send(proposal);
        QVERIFY(observer.waitForType(QStringLiteral("task.awaiting_approval")));

        // A client that comes back without a word is shown the present.
        RelayClient back;
        QVERIFY(back.open(m_relay->port, m_relay->token));
        QJsonObject waiting = proposal;
        waiting.remove(QStringLiteral("type"));
        const QJsonObject agentRecord = back.messages().first().value("agents").toArray().first().toObject();
        QCOMPARE(agentRecord.value("snapshot").toObject(),
                 (QJsonObject{{"tasks", QJsonArray{QJsonObject{{"taskId", taskId},
                                                               {"kind", "ai_task"},
                                                               {"projectPath", "App"},
                                                               {"status", "awaiting_approval"}}}},
                              {"proposal", waiting},
                              {"terminals", QJsonArray()},
                              {"queue", QJsonArray()}}));
        QCOMPARE(agentRecord.value("online"), QJsonValue(true));
        back.send(QJsonObject{{"type", "task.approval"},
                              {"agentId", "mac-1"},
                              {"taskId", taskId},
                              {"payload", QJsonObject{{"decision", "approve"}}}});
        const auto approval = agent.waitForType(QStringLiteral("task.approval"));
        QVERIFY(approval);
        QCOMPARE(*approval, (QJsonObject{{"type", "task.approval"},
                                         {"taskId", taskId},
                                         {"payload", QJsonObject{{"decision", "approve"}}}}));
        // Decided: no longer waiting.
        RelayClient third;
        QVERIFY(third.open(m_relay->port, m_relay->token));
        const QJsonObject after =
            third.messages().first().value("agents").toArray().first().toObject().value("snapshot").toObject();
        QCOMPARE(after.value("proposal"), QJsonValue());
        QCOMPARE(after.value("tasks").toArray().first().toObject().value("status").toString(),
                 QStringLiteral("running"));
        // One that resumes is given the proposal in its place among the messages.
        RelayClient resumed;
        QVERIFY(resumed.openResuming(m_relay->port, m_relay->token, QJsonObject{{"mac-1", before}}));
        QVERIFY(resumed.waitForType(QStringLiteral("task.awaiting_approval")));
        QCOMPARE(trace(resumed), (QStringList{"resume.ok", "task.started", "task.awaiting_approval"}));
    }

    void aTrimmedLogGivesAGapAndThePresent()
    {
        QVERIFY(startRelay({QStringLiteral("BRINMOOR_EVENT_LOG_BYTES=8192")}));
        RelayClient agent;
        RelayClient phone;
        QVERIFY(connectAgentAndClient(agent, phone));
        const QString taskId = createTask(phone, agent, json("{\"action\":\"shell\",\"projectPath\":\"A\"}"));
        for (int i = 1; i <= 200; ++i)
            agent.sendText(logLine(taskId, i, 100));
        QVERIFY(phone.waitFor([](const QJsonObject& m) { return m.value("line").toString().startsWith("line 200"); }));
        const qint64 head = seqOf(phone.messages().last());
        RelayClient back;
        QVERIFY(back.openResuming(m_relay->port, m_relay->token, QJsonObject{{"mac-1", 1}}));
        QVERIFY(back.waitForType(QStringLiteral("resume.gap")));
        agent.send(json("{\"type\":\"task.heartbeat\",\"taskId\":\"z\"}"));
        QVERIFY(back.waitForType(QStringLiteral("task.heartbeat")));
        QCOMPARE(trace(back), (QStringList{"resume.gap", "task.heartbeat"}));
        QCOMPARE(back.messages().at(1),
                 (QJsonObject{{"type", "resume.gap"},
                              {"agentId", "mac-1"},
                              {"since", 1},
                              {"seq", head},
                              {"snapshot", QJsonObject{{"tasks", QJsonArray{QJsonObject{{"taskId", taskId},
                                                                                        {"kind", "shell"},
                                                                                        {"projectPath", "A"},
                                                                                        {"status", "running"}}}},
                                                       {"proposal", QJsonValue()},
                                                       {"terminals", QJsonArray()},
                                                       {"queue", QJsonArray()}}}}));
        QCOMPARE(seqOf(back.messages().at(2)), head + 1);
        // What the log still has is given to those it reaches.
        RelayClient recent;
        QVERIFY(recent.openResuming(m_relay->port, m_relay->token, QJsonObject{{"mac-1", head - 3}}));
        QVERIFY(recent.waitForType(QStringLiteral("task.heartbeat")));
        QCOMPARE(trace(recent).size(), 1 + 3 + 1);
    }

    void anAgentGoneForNowStillHasItsMessagesGiven()
    {
        QVERIFY(startRelay());
        RelayClient agent;
        RelayClient phone;
        QVERIFY(connectAgentAndClient(agent, phone));
        const QString taskId = createTask(phone, agent, json("{\"action\":\"shell\"}"));
        const qint64 seen = seqOf(phone.messages().at(2));
        agent.sendText(logLine(taskId, 1));
        agent.send(QJsonObject{{"type", "task.finished"}, {"taskId", taskId}, {"exitCode", 0}});
        QVERIFY(phone.waitForType(QStringLiteral("task.finished")));
        agent.close();
        QVERIFY(phone.waitForType(QStringLiteral("agent.offline")));
        RelayClient back;
        QVERIFY(back.openResuming(m_relay->port, m_relay->token, QJsonObject{{"mac-1", seen}}));
        QVERIFY(back.waitForType(QStringLiteral("task.finished")));
        QCOMPARE(trace(back), (QStringList{"resume.ok", "task.log line 1", "task.finished"}));
        const QJsonObject record = back.messages().first().value("agents").toArray().first().toObject();
        QCOMPARE(record.value("online"), QJsonValue(false));
        QCOMPARE(
            record.value("snapshot").toObject().value("tasks").toArray().first().toObject(),
            (QJsonObject{
                {"taskId", taskId}, {"kind", "shell"}, {"projectPath", ""}, {"status", "finished"}, {"exitCode", 0}}));
        // An agent the relay has never heard of: its messages after the seq come as they come.
        RelayClient early;
        QVERIFY(early.openResuming(m_relay->port, m_relay->token, QJsonObject{{"mac-2", 5}}));
        QVERIFY(early.waitForType(QStringLiteral("resume.ok")));
    }

    void aClientDroppedForFallingBehindResumesAndLosesNothing()
    {
        QVERIFY(startRelay({QStringLiteral("BRINMOOR_CLIENT_BACKLOG_BYTES=1048576")}));
        RelayClient agent;
        RelayClient observer;
        QVERIFY(connectAgentAndClient(agent, observer));
        QTcpSocket slow;
        slow.connectToHost(QStringLiteral("127.0.0.1"), m_relay->port);
        QVERIFY(slow.waitForConnected(5000));
        slow.write(ws::upgradeRequest("/v1/ws/client", "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n"));
        QVERIFY(waitUntil([&] { return slow.bytesAvailable() > 0; }));
        slow.setReadBufferSize(1);
        // Far more than the kernel's buffers hold for a reader that stopped.
        const int count = 12000;
        for (int i = 1; i <= count; ++i) {
            agent.sendText(logLine(QStringLiteral("t"), i, 2000));
            if (i % 100 == 0)
                QVERIFY(waitUntil([&] { return observer.messages().size() >= i - 300; }));
        }
        QVERIFY(m_relay->waitForLine(QStringLiteral(
            "client.dropped address=127.0.0.1 reason=too slow: more than 1048576 bytes waiting to be sent")));
        slow.setReadBufferSize(0);
        QByteArray received = readUntilClosed(slow, 30000);
        received.remove(0, received.indexOf("\r\n\r\n") + 4);
        // What it did get, frame by frame, up to the last whole one.
        ws::FrameReader reader(64 * 1024 * 1024, false);
        qsizetype offset = 0;
        ws::Message message;
        QStringList lines;
        qint64 last = 0;
        while (reader.next(received, offset, message) == ws::FrameReader::Result::Message) {
            const QJsonObject object = QJsonDocument::fromJson(message.payload.toByteArray()).object();
            if (typeOf(object) == QLatin1String("task.log")) {
                lines.append(object.value("line").toString().section(QLatin1Char('p'), 0, 0));
                last = seqOf(object);
            }
        }
        QVERIFY(lines.size() < count);
        RelayClient back;
        QVERIFY(back.openResuming(m_relay->port, m_relay->token, QJsonObject{{"mac-1", last}}));
        QVERIFY(back.waitFor(
            [&](const QJsonObject& m) { return m.value("line").toString().startsWith(QStringLiteral("line 12000p")); },
            30000));
        for (const QJsonObject& replayed : back.messages()) {
            if (typeOf(replayed) == QLatin1String("task.log"))
                lines.append(replayed.value("line").toString().section(QLatin1Char('p'), 0, 0));
        }
        QStringList all;
        for (int i = 1; i <= count; ++i)
            all.append(QStringLiteral("line %1").arg(i));
        QCOMPARE(lines, all);
    }

    void anAgentsOpeningRegisterIsHeardOnceInItsNumberedStream()
    {
        // As the agent does: the register as soon as the socket is open, "agent.stream"
        // in answer to a hello that announces it, then the register again, numbered.
        QVERIFY(startRelay());
        RelayClient phone;
        QVERIFY(phone.open(m_relay->port, m_relay->token));
        QWebSocket agent;
        const QString opening = QStringLiteral(R"({"type":"agent.register","profiles":["opening"]})");
        QObject::connect(&agent, &QWebSocket::connected, &agent, [&] { agent.sendTextMessage(opening); });
        QObject::connect(&agent, &QWebSocket::textMessageReceived, &agent, [&](const QString& text) {
            if (!text.contains(QLatin1String("agent.hello")))
                return;
            agent.sendTextMessage(QStringLiteral(R"({"type":"agent.stream","first":500,"next":500})"));
            agent.sendTextMessage(QStringLiteral(R"({"type":"agent.register","profiles":["numbered"]})"));
        });
        openRawAgent(agent, QStringLiteral("mac-1"));
        const std::optional<QJsonObject> registered = phone.waitForType(QStringLiteral("agent.register"));
        QVERIFY(registered);
        QCOMPARE(*registered,
                 json("{\"type\":\"agent.register\",\"agentId\":\"mac-1\",\"seq\":500,\"profiles\":[\"numbered\"]}"));
        // A round trip later nothing else came: the opening register was not relayed.
        agent.sendTextMessage(logLine(QStringLiteral("t"), 1));
        QVERIFY(waitForLine(phone, 1));
        QCOMPARE(phone.messages().size(), 4);
        QCOMPARE(seqOf(phone.messages().last()), 501);
    }

    void anAgentThatDoesNotNumberIsHeardFromItsPongOn()
    {
        // An agent that knows only the agent protocol: its opening register is relayed,
        // numbered by the relay, without its saying anything more.
        QVERIFY(startRelay());
        RelayClient phone;
        QVERIFY(phone.open(m_relay->port, m_relay->token));
        QWebSocket agent;
        QObject::connect(&agent, &QWebSocket::connected, &agent, [&] {
            agent.sendTextMessage(QStringLiteral(R"({"type":"agent.register","profiles":["plain"]})"));
        });
        openRawAgent(agent, QStringLiteral("mac-2"));
        const std::optional<QJsonObject> registered = phone.waitForType(QStringLiteral("agent.register"));
        QVERIFY(registered);
        QCOMPARE(registered->value("profiles").toArray(), QJsonArray{QStringLiteral("plain")});
        QVERIFY(seqOf(*registered) > 0);
        agent.sendTextMessage(logLine(QStringLiteral("t"), 1));
        QVERIFY(waitForLine(phone, 1));
        QCOMPARE(seqOf(phone.messages().last()), seqOf(*registered) + 1);
    }

    void anAgentThatNeverAnswersThePingIsHeardAfterEightMessages()
    {
        // A raw socket that never reads: no pong, no "agent.stream".
        QVERIFY(startRelay());
        RelayClient phone;
        QVERIFY(phone.open(m_relay->port, m_relay->token));
        QTcpSocket agent;
        agent.connectToHost(QHostAddress::LocalHost, m_relay->port);
        QVERIFY(agent.waitForConnected(5000));
        const QByteArray authorization = "Authorization: Bearer " + m_relay->token.toUtf8() + "\r\n";
        QByteArray out = ws::upgradeRequest("/v1/ws/agent?agentId=mac-4", authorization);
        for (int i = 1; i <= 9; ++i)
            brinmoor::relay::ws::appendMaskedFrame(out, brinmoor::relay::ws::Text,
                                                   logLine(QStringLiteral("t"), i).toUtf8());
        agent.write(out);
        QVERIFY(waitForLine(phone, 9));
        QStringList lines;
        QList<qint64> seqs;
        for (const QJsonObject& m : phone.messages()) {
            if (typeOf(m) == QLatin1String("task.log")) {
                lines.append(m.value(QStringLiteral("line")).toString());
                seqs.append(seqOf(m));
            }
        }
        QStringList all;
        for (int i = 1; i <= 9; ++i)
            all.append(QStringLiteral("line %1").arg(i));
        QCOMPARE(lines, all);
        for (qsizetype i = 1; i < seqs.size(); ++i)
            QCOMPARE(seqs[i], seqs[i - 1] + 1);
    }

    void aStreamAnnouncedAfterTheRelayNumberedTheConnectionIsIgnored()
    {
        QVERIFY(startRelay());
        RelayClient phone;
        QVERIFY(phone.open(m_relay->port, m_relay->token));
        RelayClient agent;
        QVERIFY(agent.openAgent(m_relay->port, QStringLiteral("mac-3"), m_relay->token, false));
        agent.send(json("{\"type\":\"agent.register\",\"profiles\":[\"late\"]}"));
        const std::optional<QJsonObject> registered = phone.waitForType(QStringLiteral("agent.register"));
        QVERIFY(registered);
        agent.send(json("{\"type\":\"agent.stream\",\"first\":5,\"next\":5}"));
        agent.sendText(logLine(QStringLiteral("t"), 1));
        QVERIFY(waitForLine(phone, 1));
        QCOMPARE(seqOf(phone.messages().last()), seqOf(*registered) + 1);
        QVERIFY(m_relay->waitForLine(QStringLiteral("agent.stream.ignored agentId=mac-3")));
    }

    void aStreamThatCouldPassTheLargestExactSeqIsRefused()
    {
        // A page keeps seqs as JavaScript numbers, exact below 2^53.
        QVERIFY(startRelay());
        RelayClient phone;
        QVERIFY(phone.open(m_relay->port, m_relay->token));
        RelayClient agent;
        QVERIFY(agent.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token, false));
        agent.send(json("{\"type\":\"agent.stream\",\"first\":9007199254740990,\"next\":9007199254740990}"));
        agent.sendText(logLine(QStringLiteral("t"), 1));
        QVERIFY(waitUntil([&] { return !agent.isConnected(); }));
        QCOMPARE(int(agent.socket().closeCode()), 1008);
        QCOMPARE(agent.socket().closeReason(), QStringLiteral("seqs must stay below 2^53"));
        QVERIFY(m_relay->waitForLine(QStringLiteral("agent.dropped agentId=mac-1 reason=seqs must stay below 2^53")));
        QVERIFY(phone.waitForType(QStringLiteral("agent.offline")));
        for (const QJsonObject& m : phone.messages())
            QVERIFY2(typeOf(m) != QLatin1String("task.log"), qPrintable(trace(phone).join('\n')));

        // The largest start that leaves room is taken.
        RelayClient again;
        QVERIFY(again.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token, false));
        again.send(json("{\"type\":\"agent.stream\",\"first\":9006099743113215,\"next\":9006099743113215}"));
        again.sendText(logLine(QStringLiteral("t"), 2));
        QVERIFY(waitForLine(phone, 2));
        QCOMPARE(seqOf(phone.messages().last()), 9006099743113215);
    }

    void theAgentHearsWhatArrivedAndNothingIsTakenTwice()
    {
        QVERIFY(startRelay());
        RelayClient phone;
        QVERIFY(phone.open(m_relay->port, m_relay->token));
        RelayClient agent;
        QVERIFY(agent.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token, false));
        QCOMPARE(agent.messages().first(),
                 json("{\"type\":\"agent.hello\",\"payload\":{\"seq\":0,\"features\":[\"seq\",\"ack\",\"grace\","
                      "\"state\",\"pacing\",\"end\",\"projects\",\"files\",\"lines\",\"sessions\"]}}"));
        agent.send(json("{\"type\":\"agent.stream\",\"first\":100,\"next\":100}"));
        for (int i = 1; i <= 3; ++i)
            agent.sendText(logLine(QStringLiteral("t"), i));
        QVERIFY(agent.waitFor([](const QJsonObject& m) {
            return typeOf(m) == QLatin1String("agent.ack") && m.value("payload").toObject().value("seq") == 102;
        }));
        // The same agent again, before it heard all of that: the relay says what it has.
        RelayClient again;
        QVERIFY(again.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token, false));
        QCOMPARE(again.messages().first(),
                 json("{\"type\":\"agent.hello\",\"payload\":{\"seq\":102,\"features\":[\"seq\",\"ack\",\"grace\","
                      "\"state\",\"pacing\",\"end\",\"projects\",\"files\",\"lines\",\"sessions\"]}}"));
        again.send(json("{\"type\":\"agent.stream\",\"first\":100,\"next\":101}"));
        for (int i = 2; i <= 4; ++i)
            again.sendText(logLine(QStringLiteral("t"), i));
        QVERIFY(waitForLine(phone, 4));
        QVERIFY(again.waitFor([](const QJsonObject& m) {
            return typeOf(m) == QLatin1String("agent.ack") && m.value("payload").toObject().value("seq") == 103;
        }));
        QStringList lines;
        QList<qint64> seqs;
        for (const QJsonObject& m : phone.messages()) {
            if (typeOf(m) == QLatin1String("task.log")) {
                lines.append(m.value("line").toString());
                seqs.append(seqOf(m));
            }
        }
        QCOMPARE(lines, (QStringList{"line 1", "line 2", "line 3", "line 4"}));
        QCOMPARE(seqs, (QList<qint64>{100, 101, 102, 103}));
    }

    void theSlowestReaderOfATerminalSetsItsPace()
    {
        QVERIFY(startRelay());
        RelayClient agent;
        RelayClient first;
        QVERIFY(connectAgentAndClient(agent, first));
        RelayClient second;
        QVERIFY(second.open(m_relay->port, m_relay->token));
        // Only a session the agent has open is paced.
        agent.send(json("{\"type\":\"terminal.opened\",\"sessionId\":\"s\",\"projectPath\":\"/p\","
                        "\"mode\":\"interactive\"}"));
        QVERIFY(second.waitForType(QStringLiteral("terminal.opened")));
        const auto heard = [&](qsizetype after) {
            QList<QJsonObject> acks;
            for (const QJsonObject& m : agent.messages().mid(after)) {
                if (typeOf(m) == QLatin1String("terminal.ack"))
                    acks.append(m);
            }
            return acks;
        };
        const auto window = [](std::optional<qint64> offset) {
            QJsonObject payload{{"sessionId", "s"}};
            if (offset)
                payload.insert(QStringLiteral("offset"), *offset);
            return QJsonObject{{"type", "terminal.ack"}, {"payload", payload}};
        };
        const qsizetype start = agent.messages().size();
        first.send(terminalAck("s", 100));
        second.send(terminalAck("s", 50));
        second.send(terminalAck("s", 400));
        QVERIFY(waitUntil([&] { return heard(start).size() == 3; }));
        QCOMPARE(heard(start), (QList<QJsonObject>{window(100), window(50), window(100)}));
        first.close();
        QVERIFY(waitUntil([&] { return heard(start).size() == 4; }));
        QCOMPARE(heard(start).last(), window(400));
        // An agent that comes back is told at once.
        agent.close();
        RelayClient back;
        QVERIFY(back.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token));
        QVERIFY(back.waitForType(QStringLiteral("terminal.ack")));
        QCOMPARE(back.messages().at(1), window(400));
        // Without an offset a client no longer paces the session.
        second.send(terminalAck("s", std::nullopt));
        QVERIFY(waitUntil([&] { return back.messages().last() == window(std::nullopt); }));
    }

    void badResumesAndAcknowledgementsGetTheProtocolsAnswer_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("answer");
        const QString bad = QStringLiteral("{\"type\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"%1\"}");
        QTest::newRow("resume without since")
            << QStringLiteral("{\"type\":\"client.resume\"}")
            << bad.arg(QStringLiteral("client.resume needs an object \\\"since\\\" of agent ids and seqs"));
        QTest::newRow("resume with a negative seq")
            << QStringLiteral("{\"type\":\"client.resume\",\"since\":{\"a\":-1}}")
            << bad.arg(QStringLiteral("client.resume needs an object \\\"since\\\" of agent ids and seqs"));
        QTest::newRow("resume with a text seq")
            << QStringLiteral("{\"type\":\"client.resume\",\"since\":{\"a\":\"4\"}}")
            << bad.arg(QStringLiteral("client.resume needs an object \\\"since\\\" of agent ids and seqs"));
        QTest::newRow("ack without agent")
            << QStringLiteral("{\"type\":\"terminal.ack\",\"payload\":{\"sessionId\":\"s\"}}")
            << bad.arg(QStringLiteral("terminal.ack needs a string \\\"agentId\\\""));
        QTest::newRow("ack without payload") << QStringLiteral("{\"type\":\"terminal.ack\",\"agentId\":\"a\"}")
                                             << bad.arg(QStringLiteral("terminal.ack needs an object \\\"payload\\\""));
        QTest::newRow("ack without session")
            << QStringLiteral("{\"type\":\"terminal.ack\",\"agentId\":\"a\",\"payload\":{\"offset\":3}}")
            << bad.arg(QStringLiteral("terminal.ack needs a string \\\"sessionId\\\""));
        QTest::newRow("ack with a fraction")
            << QStringLiteral(
                   "{\"type\":\"terminal.ack\",\"agentId\":\"a\",\"payload\":{\"sessionId\":\"s\",\"offset\":1.5}}")
            << bad.arg(QStringLiteral("terminal.ack needs \\\"offset\\\" as a whole number"));
    }

    void badResumesAndAcknowledgementsGetTheProtocolsAnswer()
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

    void aSinceThatIsNoObjectIsRefusedBeforeTheUpgrade()
    {
        QVERIFY(startRelay());
        for (const QByteArray& since : {QByteArray("%5B1%5D"), QByteArray("%7B%22a%22%3A-2%7D"), QByteArray("x")}) {
            QCOMPARE(statusAndBody(httpExchange(
                         m_relay->port, ws::upgradeRequest(QByteArray("/v1/ws/client?since=" + since),
                                                           "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n"))),
                     QStringLiteral("HTTP/1.1 400 Bad Request\n{\"error\":\"since must be a JSON object of agent ids "
                                    "and seqs\"}"));
        }
    }
};

QTEST_GUILESS_MAIN(TstRelayResume)
#include "tst_relay_resume.moc"

// The relay over TLS: every endpoint on HTTPS and WSS with a certificate made here, the
// refusals that happen before a request is read, and the certificate renewed while
// clients stay connected.
#include "support/loopback_server.h"
#include "support/process_fixtures.h"
#include "support/relay_client.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "test_certificate_authority.h"
#include "websocket_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSslCertificate>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <csignal>
#include <memory>

using namespace brinmoor::test;
using brinmoor::relay::TestCertificateAuthority;
namespace ws = brinmoor::relay::ws;

namespace {

QStringList localNames()
{
    return {QStringLiteral("DNS:localhost"), QStringLiteral("IP:127.0.0.1")};
}

// The first line of the server's answer to a request made over TLS and its
// Strict-Transport-Security header.
QString statusAndTransportSecurity(const QByteArray& response)
{
    return QString::fromUtf8(response.left(response.indexOf("\r\n"))) + QLatin1Char('\n') +
           QString::fromUtf8(responseHeader(response, "strict-transport-security").value_or("(none)"));
}

// The certificate the server presents to a new connection.
QSslCertificate presentedCertificate(quint16 port, const QSslConfiguration& tls)
{
    QSslSocket socket;
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    waitUntil([&] { return socket.isEncrypted() || socket.state() == QAbstractSocket::UnconnectedState; });
    const QSslCertificate certificate = socket.peerCertificate();
    socket.abort();
    return certificate;
}

// A self-signed certificate for localhost and its key, DIR/STEM.pem and DIR/STEM.key,
// dated by `validity` (`openssl ca` options: "-startdate", "-enddate" as YYYYMMDDHHMMSSZ,
// or "-days"), which `openssl req` cannot do.
bool datedCertificate(const QString& dir, const QString& stem, const QStringList& validity)
{
    const QString ca = dir + QStringLiteral("/dated-") + stem;
    if (!QDir().mkpath(ca))
        return false;
    writeFile(ca + QStringLiteral("/ca.cnf"), "[ca]\ndefault_ca = dated\n[dated]\ndatabase = index.txt\n"
                                              "new_certs_dir = .\nserial = serial\ndefault_md = sha256\n"
                                              "policy = any\nunique_subject = no\n[any]\ncommonName = supplied\n");
    writeFile(ca + QStringLiteral("/index.txt"));
    writeFile(ca + QStringLiteral("/serial"), "01\n");
    const auto openssl = [&](const QStringList& arguments) {
        QProcess process;
        process.setWorkingDirectory(ca);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    };
    const QString key = dir + QLatin1Char('/') + stem + QStringLiteral(".key");
    return openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-keyout"), key,
                    QStringLiteral("-out"), QStringLiteral("request.csr")}) &&
           openssl(QStringList{QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"),
                               QStringLiteral("-config"), QStringLiteral("ca.cnf"), QStringLiteral("-selfsign"),
                               QStringLiteral("-keyfile"), key, QStringLiteral("-in"), QStringLiteral("request.csr"),
                               QStringLiteral("-out"), dir + QLatin1Char('/') + stem + QStringLiteral(".pem")} +
                   validity);
}

} // namespace

class TstRelayTls : public QObject, private RelayFixture {
    Q_OBJECT

private:
    std::unique_ptr<TestCertificateAuthority> m_ca;
    TestCertificateAuthority::Issued m_local;

    bool startRelay(const TestCertificateAuthority::Issued& files, const QStringList& env = {})
    {
        return RelayFixture::startRelay(QStringList{QStringLiteral("BRINMOOR_TLS_CERT=") + files.certificate,
                                                    QStringLiteral("BRINMOOR_TLS_KEY=") + files.key} +
                                        env);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_ca = std::make_unique<TestCertificateAuthority>();
        QVERIFY2(m_ca->error().isEmpty(), qPrintable(m_ca->error()));
        m_local = m_ca->issue(QStringLiteral("localhost"), localNames());
        QVERIFY(!m_local.certificate.isEmpty());
    }

    void cleanup() { stopRelay(); }

    void servesEveryEndpointOverTls()
    {
        QVERIFY(startRelay(m_local));
        const QSslConfiguration tls = m_ca->clientConfiguration();
        QVERIFY(m_relay->waitForLine(
            QStringLiteral("tls.on expires=") +
            QSslCertificate::fromPath(m_local.certificate).first().expiryDate().toUTC().toString(Qt::ISODate)));
        const QByteArray health =
            httpsExchange(m_relay->port, "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n", tls);
        QCOMPARE(statusAndBody(health), QStringLiteral("HTTP/1.1 200 OK\n{\"ok\":true}"));
        QCOMPARE(statusAndTransportSecurity(health), QStringLiteral("HTTP/1.1 200 OK\nmax-age=31536000"));
        const QByteArray refused = httpsExchange(m_relay->port, "GET /v1/agents HTTP/1.1\r\n\r\n", tls);
        QCOMPARE(statusAndBody(refused), QStringLiteral("HTTP/1.1 401 Unauthorized\n{\"error\":\"unauthorized\"}"));
        QCOMPARE(statusAndTransportSecurity(refused), QStringLiteral("HTTP/1.1 401 Unauthorized\nmax-age=31536000"));
        // Brinmoor Web too, from the same port.
        const QByteArray index = httpsExchange(m_relay->port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", tls);
        QCOMPARE(statusAndTransportSecurity(index), QStringLiteral("HTTP/1.1 200 OK\nmax-age=31536000"));
        QVERIFY(index.contains("<!doctype html>") || index.contains("<!DOCTYPE html>"));

        RelayClient phone;
        phone.useTls(tls);
        QVERIFY(phone.open(m_relay->port, m_relay->token));
        RelayClient agent;
        agent.useTls(tls);
        QVERIFY(agent.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token));
        agent.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("agent.register")},
                               {QStringLiteral("profiles"), QJsonArray{QStringLiteral("ios-local")}}});
        QVERIFY(phone.waitForType(QStringLiteral("agent.register")));
        phone.send(
            QJsonObject{{QStringLiteral("type"), QStringLiteral("task.create")},
                        {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                        {QStringLiteral("payload"), QJsonObject{{QStringLiteral("action"), QStringLiteral("shell")}}}});
        const auto assigned = agent.waitForType(QStringLiteral("task.assign"));
        QVERIFY(assigned);
        agent.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("task.log")},
                               {QStringLiteral("taskId"), assigned->value(QStringLiteral("taskId"))},
                               {QStringLiteral("line"), QStringLiteral("over TLS")}});
        QVERIFY(phone.waitFor([](const QJsonObject& m) { return m.value(QStringLiteral("line")) == "over TLS"; }));

        // A browser's page from the relay's own origin, which over TLS is https.
        RelayClient page;
        page.useTls(tls);
        page.setOrigin("https://127.0.0.1:" + QByteArray::number(m_relay->port));
        QVERIFY(page.open(m_relay->port, m_relay->token, RelayClient::TokenVia::Subprotocol));
        const QByteArray plainOrigin = httpsExchange(
            m_relay->port,
            ws::upgradeRequest(
                "/v1/ws/client",
                QByteArray("Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\nOrigin: http://127.0.0.1:" +
                           QByteArray::number(m_relay->port) + "\r\n")),
            tls);
        QCOMPARE(statusAndBody(plainOrigin),
                 QStringLiteral("HTTP/1.1 403 Forbidden\n{\"error\":\"origin not allowed\"}"));
        QVERIFY(m_relay->waitForLine(
            QStringLiteral("origin.refused address=127.0.0.1 path=/v1/ws/client origin=http://127.0.0.1:%1")
                .arg(m_relay->port)));
    }

    void locksOutWrongTokensOverTls()
    {
        QVERIFY(startRelay(m_local));
        const QSslConfiguration tls = m_ca->clientConfiguration();
        const QByteArray wrong = "GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer nope\r\n\r\n";
        for (int i = 0; i < 10; ++i)
            QCOMPARE(statusAndBody(httpsExchange(m_relay->port, wrong, tls)),
                     QStringLiteral("HTTP/1.1 401 Unauthorized\n{\"error\":\"unauthorized\"}"));
        QCOMPARE(statusAndBody(httpsExchange(m_relay->port, wrong, tls)),
                 QStringLiteral("HTTP/1.1 429 Too Many Requests\n{\"error\":\"too many failed attempts; try again "
                                "later\"}"));
        QCOMPARE(statusAndBody(httpsExchange(
                     m_relay->port,
                     "GET /v1/agents HTTP/1.1\r\nAuthorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n\r\n", tls)),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"agents\":[]}"));
        QVERIFY(m_relay->waitForLine(QStringLiteral("auth.blocked address=127.0.0.1 seconds=60")));
    }

    void dropsAClientThatFallsBehindOverTls()
    {
        // What waits encrypted in the socket counts toward the backlog like what waits to
        // be encrypted: lines sent in small steps, each taken by the server before the
        // next, still pile up for a client that does not read until it is dropped.
        QVERIFY(startRelay(m_local, {QStringLiteral("BRINMOOR_CLIENT_BACKLOG_BYTES=1048576")}));
        const QSslConfiguration tls = m_ca->clientConfiguration();
        RelayClient agent;
        agent.useTls(tls);
        RelayClient client;
        client.useTls(tls);
        QVERIFY(client.open(m_relay->port, m_relay->token));
        QVERIFY(agent.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token));
        QSslSocket slow;
        slow.setSslConfiguration(tls);
        slow.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_relay->port);
        QVERIFY(waitUntil([&] { return slow.isEncrypted(); }));
        slow.write(ws::upgradeRequest("/v1/ws/client", "Authorization: Bearer relay-token-7f3a9c1e5b2d4086\r\n"));
        QVERIFY(waitUntil([&] { return slow.bytesAvailable() > 0; }));
        QCOMPARE(slow.peek(12), QByteArray("HTTP/1.1 101"));
        slow.setReadBufferSize(1);
        QVERIFY(m_relay->waitForLine(QStringLiteral("client.connected address=127.0.0.1")));

        const QString dropped = QStringLiteral(
            "client.dropped address=127.0.0.1 reason=too slow: more than 1048576 bytes waiting to be sent");
        const QString line(1000, QLatin1Char('z'));
        const auto lines = [&] {
            return client.messages().count() - 2; // after "server.hello" and "agent.online"
        };
        for (int step = 0; step < 600 && !m_relay->lines().contains(dropped); ++step) {
            for (int i = 0; i < 50; ++i)
                agent.sendText(QStringLiteral("{\"type\":\"task.log\",\"taskId\":\"t\",\"line\":\"") + line +
                               QStringLiteral("\"}"));
            QVERIFY(waitUntil([&] { return lines() == (step + 1) * 50; }));
        }
        QVERIFY(m_relay->waitForLine(dropped));
        QVERIFY(agent.isConnected() && client.isConnected());
    }

    void answersPlainHttpOnTheTlsPortInPlainText()
    {
        QVERIFY(startRelay(m_local));
        const QString told =
            QStringLiteral("HTTP/1.1 400 Bad Request\n{\"error\":\"this port speaks TLS: use https:// or wss://\"}");
        // An old http:// link goes on at the same place over https (the page's fragment
        // stays with the browser).
        const QByteArray page = httpExchange(m_relay->port, "GET /?x=1 HTTP/1.1\r\nHost: mymac.local:8443\r\n\r\n");
        QCOMPARE(statusAndBody(page), QStringLiteral("HTTP/1.1 308 Permanent Redirect\n{\"error\":\"this port speaks "
                                                     "TLS: use https:// or wss://\"}"));
        QCOMPARE(responseHeader(page, "location"), QByteArray("https://mymac.local:8443/?x=1"));
        QCOMPARE(responseHeader(page, "strict-transport-security"), std::nullopt);
        QVERIFY(m_relay->waitForLine(QStringLiteral("tls.failed address=127.0.0.1 reason=not a TLS handshake")));
        const QByteArray literal = httpExchange(m_relay->port, "HEAD /v1/health HTTP/1.1\r\nHost: [::1]:9\r\n\r\n");
        QCOMPARE(responseHeader(literal, "location"), QByteArray("https://[::1]:9/v1/health"));
        // What is not a page is told why.
        for (const QByteArray& request :
             {QByteArray("GET /v1/ws/client HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"),
              QByteArray("POST /v1/approvals HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"),
              QByteArray("GET / HTTP/1.0\r\n\r\n"), QByteArray("GET / HTTP/1.1\r\nHost: evil/x\r\n\r\n"),
              QByteArray("GET / HTTP/1.1\r\nHost: a b\r\n\r\n")}) {
            const QByteArray answer = httpExchange(m_relay->port, request);
            QCOMPARE(statusAndBody(answer), told);
            QCOMPARE(responseHeader(answer, "location"), std::nullopt);
        }
    }

    void logsClientsThatRefuseTheCertificate()
    {
        QVERIFY(startRelay(m_local));
        // A client that trusts another authority leaves during the handshake, with an
        // alert or without a word.
        TestCertificateAuthority other(QStringLiteral("Another CA"));
        QCOMPARE(httpsExchange(m_relay->port, "GET /v1/health HTTP/1.1\r\n\r\n", other.clientConfiguration()),
                 QByteArray());
        QVERIFY(m_relay->waitForLine(
            QStringLiteral("tls.failed address=127.0.0.1 reason=the client left during the handshake")));
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("--silent"), QStringLiteral("--cacert"), other.rootCertificate(),
                    QStringLiteral("https://127.0.0.1:%1/v1/health").arg(m_relay->port)});
        QVERIFY(curl.waitForFinished(10000));
        QCOMPARE(curl.exitCode(), 60); // the peer's certificate could not be verified
        QVERIFY(m_relay->waitForLine(QStringLiteral("tls.failed address=127.0.0.1 reason=Error during SSL handshake: "
                                                    "error:0A000418:SSL routines::tlsv1 alert unknown ca")));
        // The server goes on.
        QCOMPARE(
            statusAndBody(httpsExchange(m_relay->port, "GET /v1/health HTTP/1.1\r\n\r\n", m_ca->clientConfiguration())),
            QStringLiteral("HTTP/1.1 200 OK\n{\"ok\":true}"));
    }

    void closesHandshakesThatStallOnTime()
    {
        QVERIFY(startRelay(m_local, {QStringLiteral("BRINMOOR_CLIENT_CONNECTIONS_PER_ADDRESS=32")}));
        // 33 connections from one address that never finish a handshake: the relay lets
        // the oldest go at once (the cap per address holds before any request too), and
        // the others when their time is up, whether they sent nothing or the start of a
        // handshake record.
        std::vector<std::unique_ptr<QTcpSocket>> stalled;
        QElapsedTimer elapsed;
        elapsed.start();
        for (int i = 0; i < 33; ++i) {
            stalled.push_back(std::make_unique<QTcpSocket>());
            stalled.back()->connectToHost(QStringLiteral("127.0.0.1"), m_relay->port);
            QVERIFY(stalled.back()->waitForConnected(5000));
            if (i == 32)
                stalled.back()->write(QByteArray("\x16\x03\x01\x02\x00", 5));
        }
        QVERIFY(waitUntil([&] { return stalled.front()->state() == QAbstractSocket::UnconnectedState; }, 5000));
        QVERIFY(elapsed.elapsed() < 5000);
        QVERIFY(m_relay->waitForLine(QStringLiteral(
            "connection.dropped address=127.0.0.1 reason=more than 32 client connections from this address")));
        QVERIFY(waitUntil(
            [&] {
                return std::all_of(stalled.begin(), stalled.end(), [](const auto& socket) {
                    return socket->state() == QAbstractSocket::UnconnectedState;
                });
            },
            15000));
        QVERIFY2(elapsed.elapsed() >= 9500 && elapsed.elapsed() < 13000,
                 qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(
            m_relay->lines().count(QStringLiteral("tls.failed address=127.0.0.1 reason=no TLS handshake within 10 s")),
            32);
    }

    void reloadsTheCertificateOnSighupWhileClientsStay()
    {
        QTemporaryDir live;
        const TestCertificateAuthority::Issued files{live.filePath(QStringLiteral("cert.pem")),
                                                     live.filePath(QStringLiteral("key.pem"))};
        QVERIFY(QFile::copy(m_local.certificate, files.certificate));
        QVERIFY(QFile::copy(m_local.key, files.key));
        QVERIFY(startRelay(files));
        const QSslConfiguration tls = m_ca->clientConfiguration();
        RelayClient phone;
        phone.useTls(tls);
        QVERIFY(phone.open(m_relay->port, m_relay->token));
        RelayClient agent;
        agent.useTls(tls);
        QVERIFY(agent.openAgent(m_relay->port, QStringLiteral("mac-1"), m_relay->token));
        QVERIFY(phone.waitForType(QStringLiteral("agent.online")));
        QCOMPARE(presentedCertificate(m_relay->port, tls), QSslCertificate::fromPath(m_local.certificate).first());

        // A renewal, as a private network or ACME hands it out: new key, new certificate.
        const TestCertificateAuthority::Issued renewed = m_ca->issue(QStringLiteral("localhost"), localNames());
        QFile::remove(files.certificate);
        QFile::remove(files.key);
        QVERIFY(QFile::copy(renewed.certificate, files.certificate));
        QVERIFY(QFile::copy(renewed.key, files.key));
        ::kill(pid_t(m_relay->process.processId()), SIGHUP);
        QVERIFY(m_relay->waitForLine(
            QStringLiteral("tls.reloaded expires=") +
            QSslCertificate::fromPath(renewed.certificate).first().expiryDate().toUTC().toString(Qt::ISODate)));
        QCOMPARE(presentedCertificate(m_relay->port, tls), QSslCertificate::fromPath(renewed.certificate).first());

        // Those that were connected still are, both ways.
        QVERIFY(phone.isConnected() && agent.isConnected());
        phone.send(QJsonObject{{QStringLiteral("type"), QStringLiteral("task.create")},
                               {QStringLiteral("agentId"), QStringLiteral("mac-1")},
                               {QStringLiteral("payload"), QJsonObject()}});
        QVERIFY(agent.waitForType(QStringLiteral("task.assign")));
        QVERIFY(phone.waitForType(QStringLiteral("task.created")));

        // A half-written renewal is not taken: the certificate in use stays.
        QFile::remove(files.key);
        QVERIFY(QFile::copy(m_local.key, files.key));
        ::kill(pid_t(m_relay->process.processId()), SIGHUP);
        QVERIFY(m_relay->waitForLine(
            QStringLiteral("tls.reload.failed reason=BRINMOOR_TLS_KEY is not the key of the certificate in "
                           "BRINMOOR_TLS_CERT: %1, %2")
                .arg(files.key, files.certificate)));
        QCOMPARE(presentedCertificate(m_relay->port, tls), QSslCertificate::fromPath(renewed.certificate).first());
        QVERIFY(phone.isConnected() && agent.isConnected());
    }

    void saysWhenTheCertificateExpiresSoonAndKeepsItsOwnOverAnExpiredOne()
    {
        QTemporaryDir dir;
        QVERIFY(datedCertificate(dir.path(), QStringLiteral("soon"), {QStringLiteral("-days"), QStringLiteral("7")}));
        const TestCertificateAuthority::Issued soon{dir.filePath(QStringLiteral("soon.pem")),
                                                    dir.filePath(QStringLiteral("soon.key"))};
        const QString expires =
            QSslCertificate::fromPath(soon.certificate).first().expiryDate().toUTC().toString(Qt::ISODate);
        QVERIFY(startRelay(soon));
        QVERIFY(
            m_relay->waitForLine(QStringLiteral("tls.expires.soon expires=") + expires + QStringLiteral(" days=7")));
        stopRelay();

        // A certificate valid for long says nothing of it; an expired one on SIGHUP is not
        // taken.
        QTemporaryDir live;
        const TestCertificateAuthority::Issued files{live.filePath(QStringLiteral("cert.pem")),
                                                     live.filePath(QStringLiteral("key.pem"))};
        QVERIFY(QFile::copy(m_local.certificate, files.certificate));
        QVERIFY(QFile::copy(m_local.key, files.key));
        QVERIFY(startRelay(files));
        QVERIFY(m_relay->waitForLine(
            QStringLiteral("tls.on expires=") +
            QSslCertificate::fromPath(m_local.certificate).first().expiryDate().toUTC().toString(Qt::ISODate)));
        QVERIFY(datedCertificate(dir.path(), QStringLiteral("expired"),
                                 {QStringLiteral("-startdate"), QStringLiteral("20200101000000Z"),
                                  QStringLiteral("-enddate"), QStringLiteral("20200102000000Z")}));
        QFile::remove(files.certificate);
        QFile::remove(files.key);
        QVERIFY(QFile::copy(dir.filePath(QStringLiteral("expired.pem")), files.certificate));
        QVERIFY(QFile::copy(dir.filePath(QStringLiteral("expired.key")), files.key));
        ::kill(pid_t(m_relay->process.processId()), SIGHUP);
        QVERIFY(m_relay->waitForLine(QStringLiteral("tls.reload.failed reason=BRINMOOR_TLS_CERT expired on "
                                                    "2020-01-02T00:00:00Z: ") +
                                     files.certificate));
        QCOMPARE(presentedCertificate(m_relay->port, m_ca->clientConfiguration()),
                 QSslCertificate::fromPath(m_local.certificate).first());
        QVERIFY(m_relay->lines().filter(QStringLiteral("tls.expires.soon")).isEmpty());
    }

    void chromiumTakesTheCertificateByItsSpkiHash()
    {
        // What a browser test over HTTPS hands Chromium instead of an "ignore all errors"
        // switch: the hash of the certificate's public key, as openssl computes it.
        QProcess openssl;
        openssl.start(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("openssl x509 -pubkey -noout -in '%1' | openssl pkey -pubin "
                                                  "-outform der | openssl dgst -sha256 -binary | base64")
                                       .arg(m_local.certificate)});
        QVERIFY(openssl.waitForFinished(30000));
        const QByteArray hash = brinmoor::relay::spkiSha256(m_local.certificate);
        QCOMPARE(hash, openssl.readAllStandardOutput().trimmed());

        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("chromium is not installed");
        QVERIFY(startRelay(m_local));
        const auto dumpHealth = [&](const QStringList& flags) {
            QTemporaryDir profile;
            QProcess browser;
            browser.start(chromium,
                          QStringList{QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"),
                                      QStringLiteral("--disable-gpu"),
                                      QStringLiteral("--user-data-dir=") + profile.path()} +
                              flags +
                              QStringList{QStringLiteral("--dump-dom"),
                                          QStringLiteral("https://127.0.0.1:%1/v1/health").arg(m_relay->port)});
            browser.waitForFinished(60000);
            return browser.readAllStandardOutput();
        };
        QVERIFY(dumpHealth({QStringLiteral("--ignore-certificate-errors-spki-list=") + QString::fromLatin1(hash)})
                    .contains("{\"ok\":true}"));
        QVERIFY(!dumpHealth({}).contains("{\"ok\":true}"));
    }

    void sighupWithoutTlsChangesNothing()
    {
        m_relay = std::make_unique<RelayProcess>();
        QVERIFY(m_relay->start());
        ::kill(pid_t(m_relay->process.processId()), SIGHUP);
        QVERIFY(m_relay->waitForLine(QStringLiteral("tls.reload.skipped reason=TLS is off")));
        QCOMPARE(statusAndBody(httpExchange(m_relay->port, "GET /v1/health HTTP/1.1\r\n\r\n")),
                 QStringLiteral("HTTP/1.1 200 OK\n{\"ok\":true}"));
    }

    void refusesToStartWithFilesItCannotUse_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("line");
        // File names in a folder made for the test (DIR in the lines); "local" is a good pair.
        QTest::newRow("missing certificate")
            << "missing.pem"
            << "local.key"
            << "brinmoor-server: BRINMOOR_TLS_CERT cannot be read: DIR/missing.pem: No such file or directory";
        QTest::newRow("not a certificate")
            << "garbage.pem"
            << "local.key"
            << "brinmoor-server: BRINMOOR_TLS_CERT holds no PEM certificate: DIR/garbage.pem";
        QTest::newRow("missing key") << "local.pem"
                                     << "missing.key"
                                     << "brinmoor-server: BRINMOOR_TLS_KEY cannot be read: DIR/missing.key: No such "
                                        "file or directory";
        QTest::newRow("not a key") << "local.pem"
                                   << "garbage.pem"
                                   << "brinmoor-server: BRINMOOR_TLS_KEY holds no PEM private key that can be used "
                                      "(RSA or EC, not encrypted): DIR/garbage.pem";
        QTest::newRow("encrypted key") << "local.pem"
                                       << "encrypted.key"
                                       << "brinmoor-server: BRINMOOR_TLS_KEY holds no PEM private key that can be "
                                          "used (RSA or EC, not encrypted): DIR/encrypted.key";
        QTest::newRow("another certificate's key")
            << "local.pem"
            << "other.key"
            << "brinmoor-server: BRINMOOR_TLS_KEY is not the key of the certificate in BRINMOOR_TLS_CERT: "
               "DIR/other.key, DIR/local.pem";
        QTest::newRow("an RSA key of another kind") << "local.pem"
                                                    << "rsa.key"
                                                    << "brinmoor-server: BRINMOOR_TLS_KEY is not the key of the "
                                                       "certificate in BRINMOOR_TLS_CERT: DIR/rsa.key, DIR/local.pem";
        QTest::newRow("a weak RSA key") << "weak.pem"
                                        << "weak.key"
                                        << "brinmoor-server: BRINMOOR_TLS_CERT holds an RSA key of 1024 bits; TLS "
                                           "here needs at least 2048: DIR/weak.pem";
        QTest::newRow("an expired certificate")
            << "expired.pem"
            << "expired.key"
            << "brinmoor-server: BRINMOOR_TLS_CERT expired on 2020-01-02T00:00:00Z: DIR/expired.pem";
        QTest::newRow("a certificate not valid yet")
            << "future.pem"
            << "future.key"
            << "brinmoor-server: BRINMOOR_TLS_CERT is not valid before 2099-01-01T00:00:00Z: DIR/future.pem";
        QTest::newRow("certificate alone") << "local.pem"
                                           << ""
                                           << "brinmoor-server: BRINMOOR_TLS_CERT is set but BRINMOOR_TLS_KEY is not";
        QTest::newRow("key alone") << ""
                                   << "local.key"
                                   << "brinmoor-server: BRINMOOR_TLS_KEY is set but BRINMOOR_TLS_CERT is not";
    }

    void refusesToStartWithFilesItCannotUse()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, key);
        QFETCH(QString, line);
        QTemporaryDir dir;
        QVERIFY(QFile::copy(m_local.certificate, dir.filePath(QStringLiteral("local.pem"))));
        QVERIFY(QFile::copy(m_local.key, dir.filePath(QStringLiteral("local.key"))));
        QVERIFY(QFile::copy(m_ca->issue(QStringLiteral("other"), localNames()).key,
                            dir.filePath(QStringLiteral("other.key"))));
        writeFile(dir.filePath(QStringLiteral("garbage.pem")), "-----BEGIN CERTIFICATE-----\nnot base64\n");
        auto openssl = [&](const QStringList& arguments) {
            QProcess process;
            process.start(QStringLiteral("openssl"), arguments);
            return process.waitForFinished(30000) && process.exitCode() == 0;
        };
        QVERIFY(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), m_local.key, QStringLiteral("-aes256"),
                         QStringLiteral("-passout"), QStringLiteral("pass:secret"), QStringLiteral("-out"),
                         dir.filePath(QStringLiteral("encrypted.key"))}));
        QVERIFY(openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:2048"), QStringLiteral("-out"),
                         dir.filePath(QStringLiteral("rsa.key"))}));
        QVERIFY(
            openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                     QStringLiteral("rsa:1024"), QStringLiteral("-nodes"), QStringLiteral("-subj"),
                     QStringLiteral("/CN=weak"), QStringLiteral("-keyout"), dir.filePath(QStringLiteral("weak.key")),
                     QStringLiteral("-out"), dir.filePath(QStringLiteral("weak.pem"))}));
        QVERIFY(datedCertificate(dir.path(), QStringLiteral("expired"),
                                 {QStringLiteral("-startdate"), QStringLiteral("20200101000000Z"),
                                  QStringLiteral("-enddate"), QStringLiteral("20200102000000Z")}));
        QVERIFY(datedCertificate(dir.path(), QStringLiteral("future"),
                                 {QStringLiteral("-startdate"), QStringLiteral("20990101000000Z"),
                                  QStringLiteral("-enddate"), QStringLiteral("20990201000000Z")}));

        const RelayRefusal refusal = runRefusedRelay(environment(
            {QStringLiteral("BRINMOOR_SHARED_TOKEN=relay-token-7f3a9c1e5b2d4086"),
             QStringLiteral("BRINMOOR_SERVER_BIND=127.0.0.1"), QStringLiteral("BRINMOOR_SERVER_PORT=0"),
             QStringLiteral("BRINMOOR_TLS_CERT=") + (certificate.isEmpty() ? QString() : dir.filePath(certificate)),
             QStringLiteral("BRINMOOR_TLS_KEY=") + (key.isEmpty() ? QString() : dir.filePath(key))}));
        QCOMPARE(refusal.exitCode, 2);
        QCOMPARE(refusal.error, QString(line).replace(QStringLiteral("DIR"), dir.path()) + QLatin1Char('\n'));
        QCOMPARE(refusal.output, QByteArray());
    }
};

QTEST_GUILESS_MAIN(TstRelayTls)
#include "tst_relay_tls.moc"

// Guessing the token of a real brinmoor-server the way an attacker would, on many
// connections at once, each opened again as soon as its answer is in: how many guesses
// the relay judges per second from one address, from many addresses that each keep
// guessing, and from a new address for every guess. Then how long 500 connections with
// the right token from one address (phones behind one NAT coming back together) take to
// all be upgraded, once from an address with a clean record and once right after a wrong
// token from it.
//   bench_relay_guessing [--seconds N] [--connections N] [--addresses N] [--wave N]
//                        [--bin DIR]
// --connections is how many guesses are in flight at any time, spread over --addresses
// loopback addresses (127.0.x.y) in the second run. --bin takes the server from another
// build, to compare with another relay. A count of 0 skips its part.
#include "base/open_file_limit.h"
#include "websocket_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace brinmoor;

namespace {

// Where brinmoor-server is.
QString g_bin;
constexpr char kToken[] = "bench-token-9d2f6a1c7e4b3058";

void runUntil(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// A brinmoor-server on 127.0.0.1 and a free port; its output is drained.
struct Server {
    QProcess process;
    quint16 port = 0;

    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BRINMOOR_SHARED_TOKEN"), QString::fromLatin1(kToken));
        env.insert(QStringLiteral("BRINMOOR_SERVER_PORT"), QStringLiteral("0"));
        env.insert(QStringLiteral("BRINMOOR_SERVER_BIND"), QStringLiteral("127.0.0.1"));
        process.setProcessEnvironment(env);
        process.start(g_bin + QStringLiteral("/brinmoor-server"), QStringList());
        if (!process.waitForReadyRead(10000)) {
            std::fprintf(stderr, "brinmoor-server did not start\n");
            return false;
        }
        const QByteArray first = process.readLine().trimmed();
        port = quint16(first.mid(first.indexOf('=') + 1).toUInt());
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [this] { process.readAllStandardOutput(); });
        return true;
    }
    ~Server()
    {
        process.kill();
        process.waitForFinished();
    }
};

// What came of the guesses.
struct Tally {
    qint64 judged = 0;   // 401, or 429 for a blocked address: the guess was compared
    qint64 unjudged = 0; // 429 "Retry-After: 1": let go without being compared
    qint64 other = 0;    // cut off without an answer, or anything else
};

// One request on a connection of its own, from `from`; `done` hears its answer once the
// relay has closed.
class Request : public QObject {
public:
    QTcpSocket socket;
    QByteArray answer;
    bool finished = false;

    Request(quint16 port, const QHostAddress& from, const QByteArray& request, std::function<void(Request&)> done)
        : m_done(std::move(done))
    {
        socket.bind(from);
        connect(&socket, &QTcpSocket::readyRead, this, [this] { answer += socket.readAll(); });
        connect(&socket, &QTcpSocket::disconnected, this, [this] { finish(); });
        connect(&socket, &QTcpSocket::errorOccurred, this, [this] {
            if (socket.state() == QAbstractSocket::UnconnectedState)
                finish();
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write(request);
    }

    // A socket that goes with its request reports to nobody.
    ~Request() override { socket.disconnect(this); }

private:
    void finish()
    {
        if (finished)
            return;
        finished = true;
        answer += socket.readAll();
        if (m_done)
            m_done(*this);
    }

    std::function<void(Request&)> m_done;
};

void count(Tally& tally, const QByteArray& answer)
{
    if (answer.startsWith("HTTP/1.1 401 "))
        ++tally.judged;
    else if (answer.startsWith("HTTP/1.1 429 ") && answer.contains("\r\nRetry-After: 1\r\n"))
        ++tally.unjudged;
    else if (answer.startsWith("HTTP/1.1 429 "))
        ++tally.judged;
    else
        ++tally.other;
}

// Keeps `inFlight` wrong guesses going for `seconds`, each from `next()`'s address, a new
// one as soon as one is answered; counts the answers that came within the time.
Tally guess(const Server& server, int inFlight, double seconds, const std::function<QHostAddress()>& next)
{
    Tally tally;
    qint64 guesses = 0;
    bool over = false;
    QElapsedTimer elapsed;
    // Declared last, so that the requests still open go first, while what they report
    // to is still there.
    QObject open;
    std::function<void()> start = [&] {
        const QByteArray request = "GET /v1/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer guess-" +
                                   QByteArray::number(++guesses) + "\r\n\r\n";
        auto* sent = new Request(server.port, next(), request, [&](Request& answered) {
            answered.deleteLater();
            if (over)
                return;
            count(tally, answered.answer);
            start();
        });
        sent->setParent(&open);
    };
    elapsed.start();
    for (int i = 0; i < inFlight; ++i)
        start();
    runUntil([&] { return elapsed.elapsed() >= qint64(seconds * 1000); });
    over = true;
    return tally;
}

void printTally(const char* what, const Tally& tally, double seconds)
{
    std::printf("%s: %.1f guesses judged/s (%lld in %.0f s), %.1f/s let go unjudged, %lld cut off or otherwise "
                "answered\n",
                what, double(tally.judged) / seconds, static_cast<long long>(tally.judged), seconds,
                double(tally.unjudged) / seconds, static_cast<long long>(tally.other));
}

// Guesses from one address, from many that keep guessing, and from a new one each time.
void guessing(int connections, int addresses, double seconds)
{
    std::vector<double> rates;
    {
        Server server;
        if (!server.start())
            return;
        const Tally one = guess(server, connections, seconds, [] { return QHostAddress(QStringLiteral("127.0.0.1")); });
        printTally(qPrintable(QStringLiteral("one address, %1 connections in flight").arg(connections)), one, seconds);
        rates.push_back(double(one.judged) / seconds);
    }
    {
        Server server;
        if (!server.start())
            return;
        int turn = 0;
        const Tally many = guess(server, connections, seconds, [&] {
            const int n = turn++ % addresses;
            return QHostAddress(QStringLiteral("127.0.%1.%2").arg(10 + n / 250).arg(1 + n % 250));
        });
        printTally(qPrintable(QStringLiteral("%1 addresses, %2 connections in flight").arg(addresses).arg(connections)),
                   many, seconds);
        rates.push_back(double(many.judged) / seconds);
    }
    {
        Server server;
        if (!server.start())
            return;
        int fresh = 0;
        const Tally once = guess(server, connections, seconds, [&] {
            const int n = fresh++;
            return QHostAddress(QStringLiteral("127.%1.%2.%3").arg(20 + n / 62500).arg(n / 250 % 250).arg(1 + n % 250));
        });
        printTally(
            qPrintable(QStringLiteral("a new address for every guess, %1 connections in flight").arg(connections)),
            once, seconds);
    }
    std::printf("targets: one address <= 10 guesses judged/s %s; %d addresses together <= 300 guesses judged/s %s\n",
                rates[0] <= 10 ? "met" : "MISSED", addresses, rates[1] <= 300 ? "met" : "MISSED");
}

// `count` connections with the right token from one address at once: how many are
// upgraded, and how long until the last one is.
bool wave(int count, bool afterFailure)
{
    Server server;
    if (!server.start())
        return false;
    const QHostAddress from(QStringLiteral("127.0.0.1"));
    if (afterFailure) {
        bool answered = false;
        Request stale(
            server.port, from,
            "GET /v1/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer an-old-token-0123456789\r\n\r\n",
            [&](Request&) { answered = true; });
        runUntil([&] { return answered; });
    }
    const QByteArray upgrade =
        relay::ws::upgradeRequest("/v1/ws/client", QByteArray(QByteArray("Authorization: Bearer ") + kToken + "\r\n"));
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->bind(from);
        sockets.back()->connectToHost(QHostAddress::LocalHost, server.port);
        sockets.back()->write(upgrade);
    }
    int upgraded = 0;
    int lost = 0;
    double lastUpgrade = 0;
    std::vector<bool> settled(sockets.size(), false);
    runUntil([&] {
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (settled[i])
                continue;
            QTcpSocket& socket = *sockets[i];
            if (socket.bytesAvailable() >= 12 && socket.peek(12) == "HTTP/1.1 101") {
                settled[i] = true;
                ++upgraded;
                lastUpgrade = double(elapsed.nsecsElapsed()) / 1e9;
            } else if (socket.state() == QAbstractSocket::UnconnectedState || socket.bytesAvailable() >= 12) {
                settled[i] = true;
                ++lost;
            }
        }
        return upgraded + lost == count || elapsed.elapsed() > 60'000;
    });
    std::printf("%d connections with the right token from one address at once%s: %d upgraded, the last after %.3f s; "
                "%d refused or cut off\n",
                count, afterFailure ? ", just after a wrong token from it" : "", upgraded, lastUpgrade, lost);
    return upgraded == count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double seconds = 5;
    int connections = 256;
    int addresses = 256;
    int waveSize = 500;
    g_bin = QCoreApplication::applicationDirPath();
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--seconds"))
            seconds = std::max(1.0, args[i + 1].toDouble());
        else if (args[i] == QLatin1String("--connections"))
            connections = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--addresses"))
            addresses = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--wave"))
            waveSize = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--bin"))
            g_bin = args[i + 1];
    }
    // Hundreds of sockets here, as many in the server.
    raiseOpenFileLimit();
    if (connections > 0)
        guessing(connections, addresses, seconds);
    if (waveSize > 0) {
        const bool clean = wave(waveSize, false);
        const bool afterFailure = wave(waveSize, true);
        std::printf("targets: every connection of the wave upgraded %s, and after a wrong token %s\n",
                    clean ? "met" : "MISSED", afterFailure ? "met" : "MISSED");
    }
    return 0;
}

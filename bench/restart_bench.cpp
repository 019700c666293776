// SPDX-License-Identifier: MIT

// How fast portlantern-relay follows a game that restarts on a new port
// under the same name. A real avahi-daemon runs in a network namespace of
// our own; beside it a responder of the game's kind (tools/mdns-responder)
// is stopped and started again, with a goodbye or without one, while a
// client polls the relay every 100 ms on the port it listens on. Prints the
// time from the new service's first announcement to the relay listening on
// its port, and what the client got meanwhile.
//
//   restart-bench PORTLANTERN_RELAY [--restarts N] [--gap MS]

#include "support/AvahiNamespace.h"
#include "support/MdnsResponder.h"
#include "support/NetworkNamespaceEntry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

namespace {

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The relay, with the time each of its lines was read.
class Relay
{
public:
    Relay(const QString &program, const QString &address, const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] {
            m_pending += m_process.readAll();
            qsizetype end;
            while ((end = m_pending.indexOf('\n')) >= 0) {
                lines.append({now(), m_pending.left(end)});
                m_pending.remove(0, end + 1);
            }
        });
        m_process.start(program, {QStringLiteral("--address"), address, QStringLiteral("--quiet")});
    }
    ~Relay()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    // When a line starting with text came after since, or nothing.
    std::optional<double> lineAfter(const QByteArray &text, double since) const
    {
        for (const auto &[at, line] : lines) {
            if (at >= since && line.startsWith(text))
                return at;
        }
        return std::nullopt;
    }

    QList<std::pair<double, QByteArray>> lines;

private:
    QProcess m_process;
    QByteArray m_pending;
};

// A phone that polls the relay every 100 ms at the port it listens on.
class Poller
{
public:
    struct Answer
    {
        double at;
        int status; // 0: no connection, -1: no HTTP answer
    };

    Poller(QString address)
        : m_address(std::move(address))
    {
        m_timer.setInterval(100);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }
    void setPort(quint16 port) { m_port = port; }
    QList<Answer> answers;

private:
    void poll()
    {
        if (m_port == 0)
            return;
        auto *socket = new QTcpSocket;
        const double started = now();
        auto buffer = std::make_shared<QByteArray>();
        auto finish = [this, socket, started, buffer](int status) {
            if (socket->property("done").toBool())
                return;
            socket->setProperty("done", true);
            answers.append({started, status});
            socket->deleteLater();
        };
        QObject::connect(socket, &QTcpSocket::connected, [socket] {
            socket->write("GET / HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
        });
        QObject::connect(socket, &QTcpSocket::readyRead, [socket, buffer, finish] {
            *buffer += socket->readAll();
            if (buffer->contains("\r\n"))
                finish(buffer->startsWith("HTTP/1.1 ") ? buffer->mid(9, 3).toInt() : -1);
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, [socket, buffer, finish] {
            finish(socket->state() == QAbstractSocket::ConnectedState || !buffer->isEmpty() ? -1
                                                                                            : 0);
        });
        QTimer::singleShot(5000, socket, [finish] { finish(-1); });
        socket->connectToHost(m_address, m_port);
    }

    QString m_address;
    quint16 m_port = 0;
    QTimer m_timer;
};

struct KindResult
{
    QList<double> follow;      // announcement to listening, seconds; negative: not within the wait
    QList<double> drops;       // first error answer to "service lost", seconds
    int errors = 0;            // answers other than 200 while polling through the moves
    int refused = 0;           // polls that found no listener
    int errorsAfterListen = 0; // errors from requests sent once the new port was listened on
    int requests = 0;
};

double percentile(QList<double> values, double p)
{
    std::sort(values.begin(), values.end());
    if (values.isEmpty())
        return 0;
    const qsizetype index =
        std::min(values.size() - 1, qsizetype(p * double(values.size() - 1) + 0.5));
    return values.at(index);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fputs("usage: restart-bench PORTLANTERN_RELAY [--restarts N] [--gap MS]\n", stderr);
        return 2;
    }
    const QString relayProgram = args.at(1);
    int restarts = 20;
    int gapMs = 1000; // between the quit and the new start, as a game takes to restart
    for (qsizetype i = 2; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--restarts"))
            restarts = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--gap"))
            gapMs = args.at(i + 1).toInt();
    }
    if (const QString why = AvahiNamespace::unavailableReason(); !why.isEmpty()) {
        std::fprintf(stderr, "restart-bench: %s\n", qPrintable(why));
        return 1;
    }
    AvahiNamespace network;
    if (const auto error = network.start()) {
        std::fprintf(stderr, "restart-bench: %s\n", qPrintable(*error));
        return 1;
    }
    if (const auto error = enterNetworkNamespace(network.namespaceName())) {
        std::fprintf(stderr, "restart-bench: %s\n", qPrintable(*error));
        return 1;
    }
    Relay relay(relayProgram, network.address(), network.busEnvironment());
    // The relay names where it listens by URL: "listening on http://A:P/".
    const QByteArray urlPrefix = "http://" + network.address().toUtf8() + ':';

    const auto listeningOn = [&](quint16 port, double since) {
        return relay.lineAfter("listening on " + urlPrefix + QByteArray::number(port) + '/', since);
    };

    QList<std::pair<QString, KindResult>> results;
    for (const bool goodbye : {false, true}) {
        const QString kind = goodbye ? QStringLiteral("goodbye") : QStringLiteral("no goodbye");
        KindResult result;
        MdnsResponder game(QStringLiteral("VRChat-Client-Bench-%1").arg(goodbye ? 1 : 0),
                           network.address(), goodbye);
        if (const auto error = game.start()) {
            std::fprintf(stderr, "restart-bench: %s\n", qPrintable(*error));
            return 1;
        }
        QElapsedTimer wait;
        wait.start();
        while (!listeningOn(game.port(), 0) && wait.elapsed() < 20000)
            pause(20);
        if (!listeningOn(game.port(), 0)) {
            std::fprintf(stderr, "restart-bench: the relay never listened on the first port\n");
            return 1;
        }
        Poller phone(network.address());
        phone.setPort(game.port());
        pause(500);
        for (int restart = 0; restart < restarts; ++restart) {
            const qsizetype answersBefore = phone.answers.size();
            const double stopped = now();
            game.stop();
            pause(gapMs);
            if (const auto error = game.start()) {
                std::fprintf(stderr, "restart-bench: %s\n", qPrintable(*error));
                return 1;
            }
            const double announced = game.announcedAt();
            wait.restart();
            std::optional<double> listening;
            while (!(listening = listeningOn(game.port(), stopped)) && wait.elapsed() < 10000)
                pause(5);
            result.follow.append(listening ? *listening - announced : -1);
            if (listening)
                phone.setPort(game.port());
            pause(700); // the client polls on at the new port
            std::optional<double> firstError;
            for (qsizetype i = answersBefore; i < phone.answers.size(); ++i) {
                const Poller::Answer &answer = phone.answers.at(i);
                ++result.requests;
                if (answer.status == 0) {
                    ++result.refused;
                    continue;
                }
                if (answer.status == 200)
                    continue;
                ++result.errors;
                if (!firstError)
                    firstError = answer.at;
                if (listening && answer.at >= *listening)
                    ++result.errorsAfterListen;
            }
            if (!goodbye && firstError) {
                if (const auto lost = relay.lineAfter("service lost", *firstError))
                    result.drops.append(*lost - *firstError);
            }
            std::fprintf(stderr, "%s restart %d: %.3f s\n", qPrintable(kind), restart + 1,
                         result.follow.last());
        }
        game.stop();
        results.append({kind, result});
        pause(1500);
    }

    std::printf("\nrestart of the service on a new port, %d times per kind, %d ms between quit "
                "and start\n",
                restarts, gapMs);
    std::printf("%-11s %8s %8s %8s %7s %9s %7s %8s %12s %12s\n", "responder", "p50 s", "p95 s",
                "max s", "missed", "requests", "errors", "refused", "err. after", "drop max s");
    bool met = true;
    for (const auto &[kind, result] : results) {
        QList<double> within;
        int missed = 0;
        for (const double t : result.follow) {
            if (t < 0)
                ++missed;
            else
                within.append(t);
        }
        const double p95 = percentile(within, 0.95);
        const double worst = within.isEmpty() ? 0 : *std::max_element(within.begin(), within.end());
        const double dropMax = result.drops.isEmpty()
                                   ? 0
                                   : *std::max_element(result.drops.begin(), result.drops.end());
        std::printf("%-11s %8.3f %8.3f %8.3f %7d %9d %7d %8d %12d %12s\n", qPrintable(kind),
                    percentile(within, 0.5), p95, worst, missed, result.requests, result.errors,
                    result.refused, result.errorsAfterListen,
                    result.drops.isEmpty() ? "-" : qPrintable(QString::number(dropMax, 'f', 3)));
        met = met && missed == 0 && p95 <= 2.0 && worst <= 5.0 && result.errorsAfterListen == 0 &&
              dropMax <= 2.0;
    }
    std::printf("\nerrors: answers other than 200 (502 while the old port is still in use); "
                "refused: polls that found no listener (between the old port's drop and the new "
                "one); err. after: errors to requests sent once the relay listened on the new "
                "port; drop: first error answer to \"service lost\" (no goodbye only)\n");
    std::printf("targets (p95 <= 2 s, max <= 5 s, drop <= 2 s, no error after): %s\n",
                met ? "met" : "NOT met");
    return met ? 0 : 1;
}

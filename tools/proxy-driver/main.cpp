// SPDX-License-Identifier: MIT

// Runs the forwarding proxy without the window, for benchmarks and
// end-to-end tests:
//   proxy-driver ADDRESS                     the port comes from DNS-SD
//   proxy-driver ADDRESS --upstream-port N   the service is at port N
//   ... --max-connections N                  client connections held at once
//                                            (otherwise sized from RLIMIT_NOFILE)
//   ... --keep-alive-upstream                keeps connections to the service
//                                            between fetches, as portlantern-relay
//                                            does; without it, a connection per
//                                            fetch, as the window's proxy has
// Debug lines go to stdout through the program's console, which never blocks.
// Exit status 1 when the proxy cannot start; SIGINT and SIGTERM end it cleanly.

#include "FixedDnsSdBrowser.h"

#include "common/Console.h"
#include "common/DescriptorLimit.h"
#include "common/HeadlessEventLoop.h"
#include "common/Pending.h"
#include "common/QuitOnSignals.h"
#include "discovery/ServiceBrowse.h"
#include "discovery/SystemDnsSdBrowser.h"
#include "proxy/HostInfoCheck.h"
#include "proxy/ServedServicePool.h"
#include "proxy/StartProxy.h"
#include "proxy/server/ConnectionBudget.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

QFuture<void> passesAtOnce(const FoundService &, CheckKind)
{
    QPromise<void> passed;
    passed.start();
    passed.finish();
    return passed.future();
}

void usage()
{
    std::fputs("usage: proxy-driver ADDRESS [--upstream-port N] [--max-connections N] "
               "[--keep-alive-upstream]\n",
               stderr);
}

} // namespace

int main(int argc, char *argv[])
{
    raiseDescriptorLimit();
    installHeadlessEventLoop();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool keepAlive = args.removeAll(QStringLiteral("--keep-alive-upstream")) > 0;
    if (args.size() % 2 != 1) {
        usage();
        return 2;
    }
    const QString address = args.first();
    std::optional<quint16> upstreamPort;
    ProxyOptions options;
    for (qsizetype i = 1; i < args.size(); i += 2) {
        bool ok = false;
        const uint value = args.at(i + 1).toUInt(&ok);
        if (args.at(i) == QLatin1String("--upstream-port") && ok && value > 0 && value <= 65535) {
            upstreamPort = quint16(value);
        } else if (args.at(i) == QLatin1String("--max-connections") && ok && value > 0 &&
                   value <= (1u << 30)) {
            options.connections = new ConnectionBudget(int(value), &app);
        } else {
            usage();
            return 2;
        }
    }
    quitOnSignals(app);

    // Any failure before the listener is bound means the proxy did not start.
    bool bound = false;
    Console::setSink([&bound](Console::Stream stream, const QString &line) {
        Console::writeLine(stream, line);
        if (stream == Console::Stream::Failure && !bound)
            QCoreApplication::exit(1);
    });

    DnsSdBrowser *browser =
        upstreamPort ? new FixedDnsSdBrowser(*upstreamPort, &app) : systemDnsSdBrowser();
    // A port from the command line is the user's choice, not an announcement
    // from the network: it needs no check.
    const LocalServiceCheck check =
        upstreamPort ? LocalServiceCheck(passesAtOnce) : hostInfoCheck();
    ServiceBrowsePtr heldBrowse; // the browse lives as long as the driver
    whenFinished(
        startBrowse(browser, QStringLiteral("_oscjson._tcp"), check), &app,
        [address, options, keepAlive, &bound, &heldBrowse](QFuture<ServiceBrowsePtr> started) {
            const Outcome<ServiceBrowsePtr> outcome = outcomeOf(started);
            if (!outcome.ok()) {
                std::fprintf(stderr, "proxy-driver: browsing failed: %s\n",
                             qPrintable(outcome.failure->message()));
                QCoreApplication::exit(1);
                return;
            }
            const ServiceBrowsePtr browse = *outcome.value;
            heldBrowse = browse;
            auto start = [address, options, keepAlive, &bound](const ServiceBrowsePtr &browse) {
                ProxyOptions proxy = options;
                if (keepAlive)
                    proxy.fetch.pool = servedServicePool(browse, QCoreApplication::instance());
                startProxy(
                    address, browse,
                    [&bound](const QString &, quint16) {
                        bound = true;
                        std::fputs("proxy-driver: bound\n", stderr);
                        std::fflush(stderr);
                    },
                    {}, proxy);
            };
            if (!browse->foundServices().isEmpty()) {
                start(browse);
                return;
            }
            // Wait for the first instance, then start once.
            auto proxyStarted = std::make_shared<bool>(false);
            QObject::connect(browse.get(), &ServiceBrowse::foundChanged,
                             QCoreApplication::instance(),
                             [weak = std::weak_ptr(browse), proxyStarted, start] {
                                 const ServiceBrowsePtr browse = weak.lock();
                                 if (*proxyStarted || !browse || browse->foundServices().isEmpty())
                                     return;
                                 *proxyStarted = true;
                                 start(browse);
                             });
        });
    return app.exec();
}

// SPDX-License-Identifier: MIT

#include "proxy/StartProxy.h"

#include "common/Console.h"
#include "proxy/server/ProxyListener.h"

#include <QCoreApplication>
#include <QTimer>

#include <exception>

namespace {

void callOnBound(const std::function<void()> &onBound)
{
    // The listener is bound whatever onBound does; a failure in it is
    // reported like any other and the listener serves on.
    try {
        if (onBound)
            onBound();
    } catch (const Failure &failure) {
        Console::unawaitedFailure(failure.message());
    } catch (const std::exception &e) {
        Console::unawaitedFailure(QString::fromUtf8(e.what()));
    }
}

} // namespace

void startProxy(const std::optional<QString> &address, ServiceBrowsePtr browse,
                std::function<void()> onBound, const ProxyOptions &options)
{
    Console::debugLine(QStringLiteral("Received click"));
    if (!address) {
        Console::unawaitedFailure(QStringLiteral("Start Proxy: no address chosen"));
        return;
    }
    Console::debugLine(*address);

    const QList<FoundService> found = browse ? browse->foundServices() : QList<FoundService>();
    if (found.isEmpty() || !found.first().port) {
        Console::unawaitedFailure(QStringLiteral("Start Proxy: no OSCJSON mDNS service found"));
        return;
    }
    const quint16 port = *found.first().port;
    // Port 0 would bind some free port, which no client could know of.
    if (port == 0) {
        Console::unawaitedFailure(
            QStringLiteral("Start Proxy: the OSCJSON mDNS service has port 0"));
        return;
    }

    // The listener lives until the program ends, or until it closes itself.
    auto *listener = new ProxyListener(std::move(browse), options, QCoreApplication::instance());
    QTimer::singleShot(
        0, listener, [listener, address = *address, port, onBound = std::move(onBound)] {
            if (const std::optional<Failure> failure = listener->bind(address, port)) {
                Console::unawaitedFailure(failure->message());
                listener->deleteLater();
                return;
            }
            callOnBound(onBound);
            listener->serve();
        });
}

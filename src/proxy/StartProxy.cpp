// SPDX-License-Identifier: MIT

#include "proxy/StartProxy.h"

#include "common/Console.h"
#include "proxy/RelayingListener.h"
#include "proxy/server/ProxyListener.h"

#include <QCoreApplication>
#include <QTimer>

#include <exception>

namespace {

// The listener is bound (or closed) whatever the handler does; a failure in
// it is reported like any other and the listener goes on.
void callHandler(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const Failure &failure) {
        Console::unawaitedFailure(failure.message());
    } catch (const std::exception &e) {
        Console::unawaitedFailure(QString::fromUtf8(e.what()));
    }
}

} // namespace

void startProxy(const std::optional<QString> &address, ServiceBrowsePtr browse, ProxyBound onBound,
                ProxyClosed onClosed, const ProxyOptions &options)
{
    Console::debugLine(QStringLiteral("Received click"));
    if (!address) {
        Console::unawaitedFailure(QStringLiteral("Start Proxy: no address chosen"));
        return;
    }
    Console::debugLine(*address);

    const std::optional<FoundService> served = browse ? browse->servedService() : std::nullopt;
    if (!served || !served->port) {
        Console::unawaitedFailure(QStringLiteral("Start Proxy: no OSCJSON mDNS service found"));
        return;
    }
    const quint16 port = *served->port;
    // Port 0 would bind some free port, which no client could know of.
    if (port == 0) {
        Console::unawaitedFailure(
            QStringLiteral("Start Proxy: the OSCJSON mDNS service has port 0"));
        return;
    }

    // The listener lives until the program ends, or until it closes itself.
    ProxyListener *listener =
        relayingListener(std::move(browse), options, QCoreApplication::instance());
    if (onClosed) {
        QObject::connect(listener, &ProxyListener::closed, listener,
                         [onClosed = std::move(onClosed)](const QString &why) {
                             callHandler([&] { onClosed(why); });
                         });
    }
    QTimer::singleShot(
        0, listener, [listener, address = *address, port, onBound = std::move(onBound)] {
            if (const std::optional<Failure> failure = listener->bind(address, port)) {
                Console::unawaitedFailure(failure->message());
                listener->deleteLater();
                return;
            }
            if (onBound)
                callHandler([&] { onBound(address, port); });
            listener->serve();
        });
}

// SPDX-License-Identifier: MIT

#include "ProxyLink.h"

#include "LinkButton.h"
#include "MyHomePageState.h"
#include "common/Console.h"
#include "common/Pending.h"
#include "ui/UrlOpener.h"

#include <QUrl>

namespace {
std::optional<quint16> firstPort(const ServiceBrowse &browse)
{
    const QList<FoundService> found = browse.foundServices();
    if (found.isEmpty())
        return std::nullopt;
    return found.first().port;
}
} // namespace

void onBound(MyHomePageState &state, const ServiceBrowsePtr &browse, UrlOpener *opener)
{
    state._etat = QStringLiteral("Proxy Started on ");
    if (!state._address) {
        Console::unawaitedFailure(QStringLiteral("Cannot show the proxy link: no address chosen"));
        return;
    }
    const std::optional<quint16> port = browse ? firstPort(*browse) : std::nullopt;
    if (!port) {
        // The service went away while the listener was being bound: there is
        // no port to show, so the page keeps its link slot as it is.
        Console::unawaitedFailure(
            QStringLiteral("Cannot show the proxy link: no OSCJSON service is found now"));
        return;
    }

    // The text shows what was bound, joined plainly; the URL is made at
    // each tap.
    const QString text = QStringLiteral("http://") + state._address->numericText +
                         QStringLiteral(":") + QString::number(*port);
    auto link = std::make_unique<LinkButton>(text);
    link->setObjectName(QStringLiteral("proxyLink"));
    QObject::connect(link.get(), &QPushButton::clicked, link.get(),
                     [state = &state, browse, opener] { openProxyLink(*state, *browse, opener); });
    state._urlwid = std::move(link);
    state.markForLayout();
}

void openProxyLink(MyHomePageState &state, const ServiceBrowse &browse, UrlOpener *opener)
{
    const std::optional<quint16> port = firstPort(browse);
    if (!port) {
        Console::unawaitedFailure(
            QStringLiteral("Cannot open the proxy link: no OSCJSON service is found now"));
        return;
    }
    if (!state._address) {
        Console::unawaitedFailure(QStringLiteral("Cannot open the proxy link: no address chosen"));
        return;
    }

    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(state._address->numericText);
    if (*port != 80)
        url.setPort(*port);
    if (!url.isValid()) {
        Console::unawaitedFailure(QStringLiteral("Cannot open the proxy link: ") +
                                  url.errorString());
        return;
    }
    if (!opener) {
        Console::unawaitedFailure(QStringLiteral("Cannot open ") + url.toString() +
                                  QStringLiteral(": no URL opener is registered"));
        return;
    }

    const QString urlText = url.toString();
    whenFinished(opener->openUrl(urlText), &state, [urlText](QFuture<void> opened) {
        const Outcome<void> outcome = outcomeOf(opened);
        if (!outcome.ok())
            Console::unawaitedFailure(QStringLiteral("Cannot open ") + urlText +
                                      QStringLiteral(": ") + outcome.failure->message());
    });
}

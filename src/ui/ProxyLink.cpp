// SPDX-License-Identifier: MIT

#include "ProxyLink.h"

#include "MyHomePageState.h"
#include "ProxyLinkView.h"
#include "common/Console.h"
#include "common/Pending.h"
#include "ui/UrlOpener.h"

#include <QCoreApplication>

QString proxyUrl(const QString &address, quint16 port)
{
    const QString host = address.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + address + QLatin1Char(']')
                             : address;
    return QStringLiteral("http://") + host + QLatin1Char(':') + QString::number(port);
}

QWidget *onBound(MyHomePageState &state, const QString &address, quint16 port, UrlOpener *opener)
{
    state._etat = QStringLiteral("Proxy Started on ");
    // The listener's own address and port: the link shows, opens, copies
    // and encodes the one place where the proxy listens.
    auto link = std::make_unique<ProxyLinkView>(proxyUrl(address, port), opener);
    link->setObjectName(QStringLiteral("proxyLinkView"));
    QWidget *made = link.get();
    state._urlwid = std::move(link);
    state.markForLayout();
    return made;
}

void onClosed(MyHomePageState &state, const QWidget *link, const QString &why)
{
    if (!link || state._urlwid.get() != link)
        return;
    state._etat = QStringLiteral("Proxy Stopped: ") + why;
    state._urlwid = MyHomePageState::emptyLinkSlot();
    state.markForLayout();
}

void openProxyLink(const QString &url, UrlOpener *opener)
{
    if (!opener) {
        Console::unawaitedFailure(QStringLiteral("Cannot open ") + url +
                                  QStringLiteral(": no URL opener is registered"));
        return;
    }
    whenFinished(opener->openUrl(url), QCoreApplication::instance(), [url](QFuture<void> opened) {
        const Outcome<void> outcome = outcomeOf(opened);
        if (!outcome.ok())
            Console::unawaitedFailure(QStringLiteral("Cannot open ") + url + QStringLiteral(": ") +
                                      outcome.failure->message());
    });
}

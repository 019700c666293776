// SPDX-License-Identifier: MIT

#include "proxy/ProxyFixture.h"

#include "common/Console.h"
#include "common/Pending.h"
#include "proxy/server/ProxyListener.h"

#include <QCoreApplication>
#include <QTest>

ProxyFixture::ProxyFixture(const ProxyOptions &proxyOptions)
    : options(proxyOptions)
{
    Console::setSink([this](Console::Stream stream, const QString &line) {
        (stream == Console::Stream::Debug ? debugLines : failureLines).append(line);
    });
    browser.autoBegin = true;
    serviceCheck.passAll = true;
    QFuture<ServiceBrowsePtr> started =
        startBrowse(&browser, QStringLiteral("_oscjson._tcp"), serviceCheck.function());
    (void)QTest::qWaitFor([&] { return started.isFinished(); }, 5000);
    browse = outcomeOf(started).value.value_or(nullptr);
}

ProxyFixture::~ProxyFixture()
{
    Console::setSink({});
    const auto listeners =
        QCoreApplication::instance()->findChildren<ProxyListener *>(Qt::FindDirectChildrenOnly);
    qDeleteAll(listeners);
}

bool ProxyFixture::addService(const QString &name, std::optional<quint16> port)
{
    const qsizetype before = browse->foundServices().size();
    emit browser.instanceFound(browse->id(),
                               fakeRecords(name, port ? QList<quint16>{*port} : QList<quint16>{}));
    return QTest::qWaitFor([&] { return browse->foundServices().size() == before + 1; }, 5000);
}

void ProxyFixture::loseService(const QString &name)
{
    emit browser.instanceLost(browse->id(), fakeRecords(name));
}

bool ProxyFixture::press(const std::optional<QString> &address)
{
    const int bound = boundCount;
    const qsizetype failures = failureLines.size();
    startProxy(
        address, browse,
        [this](const QString &boundAddress, quint16 boundPort) {
            ++boundCount;
            boundAt.append(boundAddress + QLatin1Char(' ') + QString::number(boundPort));
        },
        [this](const QString &why) { closedWhy.append(why); }, options);
    return QTest::qWaitFor([&] { return boundCount > bound || failureLines.size() > failures; },
                           5000);
}

bool ProxyFixture::start(const QString &address)
{
    const int bound = boundCount;
    return press(address) && boundCount == bound + 1;
}

// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/ServiceBrowse.h"
#include "proxy/StartProxy.h"
#include "support/FakeDnsSdBrowser.h"
#include "support/FakeServiceCheck.h"
#include "support/TestUpstream.h"

#include <QStringList>

// The proxy as the page drives it: a browse whose found list the test sets
// (every instance passes the local-service check), a scripted service on
// 127.0.0.1, "Start Proxy" presses and the console lines they write.
// Listeners left by a test are closed with the fixture.
class ProxyFixture
{
public:
    explicit ProxyFixture(const ProxyOptions &options = {});
    ~ProxyFixture();

    // Adds an instance to the browse and waits until the browse lists it.
    bool addService(const QString &name, std::optional<quint16> port);
    void loseService(const QString &name);

    // Presses "Start Proxy" with address and waits for onBound or a failure.
    bool press(const std::optional<QString> &address);
    // Presses and waits for the listener to be bound.
    bool start(const QString &address);

    quint16 port() const { return upstream.port(); }

    ProxyOptions options;
    TestUpstream upstream;
    FakeDnsSdBrowser browser;
    FakeServiceCheck serviceCheck;
    ServiceBrowsePtr browse;
    QStringList debugLines;
    QStringList failureLines;
    int boundCount = 0;
    // What each bind told onBound ("address port"), and each close's reason.
    QStringList boundAt;
    QStringList closedWhy;
};

// SPDX-License-Identifier: MIT

#pragma once

#include "address/InterfaceLister.h"
#include "common/Console.h"
#include "support/FakeDnsSdBrowser.h"
#include "support/FakeServiceCheck.h"
#include "ui/HomePageServices.h"
#include "ui/MyHomePage.h"
#include "ui/QrCodeView.h"
#include "ui/UrlOpener.h"

#include <QComboBox>
#include <QPromise>
#include <QPushButton>
#include <QStringList>

#include <memory>

// A listing whose answers the test gives by hand.
class FakeInterfaceLister : public InterfaceLister
{
public:
    QFuture<QList<NetInterface>> listLocalInterfaces() override;
    void complete(int request, const QList<NetInterface> &interfaces);
    void fail(int request);

    QList<std::shared_ptr<QPromise<QList<NetInterface>>>> requests;
};

// Records every URL it is asked to open; fails them while failOpens is set.
class RecordingUrlOpener : public UrlOpener
{
public:
    QFuture<void> openUrl(const QString &url) override;

    QStringList opened;
    bool failOpens = false;
};

struct StartProxyCall
{
    std::optional<QString> address;
    ServiceBrowsePtr browse;
    ProxyBound onBound;
    ProxyClosed onClosed;

    // Reports the bind as the proxy does: the address pressed with, and port.
    void bound(quint16 port = 9000) const { onBound(address.value_or(QString()), port); }
};

LocalAddress ipv4(quint8 a, quint8 b, quint8 c, quint8 d);
// The numeric text is given as the system would write it; the bytes decide.
LocalAddress ipv6(const QString &numericText);
NetInterface netInterface(const QString &name, const QList<LocalAddress> &addresses);

inline const QString description = QStringLiteral(
    "This program fix OSCQuery Http port binding for VRCHAT, it intend to be used with Quillon.");
inline const QString noService = QStringLiteral("no OSCJSON mDNS service detected");
inline const QString noInterfaces = QStringLiteral("no network interfaces found");

// How the link slot reads with a proxy listening at url: the link, the copy
// button and the QR code; an empty text while none listens.
QStringList linkSlot(const QString &url);

// One shown page over fake services, with helpers that drive its browses and
// listings and read back what the page shows.
class HomePageFixture
{
public:
    // Presses are recorded in startCalls unless a real startProxy is given;
    // every found instance passes at once unless a real check is given.
    explicit HomePageFixture(StartProxyFunction startProxy = {}, LocalServiceCheck check = {});
    ~HomePageFixture();

    // Lets every queued report, completion and layout run.
    static void settle();

    // Completes browse request `request` with `found` already resolved in it.
    void completeBrowse(int request, const QList<FoundService> &found = {});
    void refuseBrowse(int request);
    void failBrowseBegin(int request);
    // Reports an instance of a running browse and answers its resolution.
    void find(int request, const FoundService &instance);
    void lose(int request, const FoundService &instance);

    // Brings the chooser on screen: the latest browse completes with a
    // service and the latest listing with `interfaces`.
    void showChooser(
        const QList<NetInterface> &interfaces,
        const FoundService &service = fakeInstance(QStringLiteral("VRChat-Client-5F1A"), 9000));
    // Picks a row from the open list, as a user does with the keyboard.
    void pick(int row);
    void pressStart();

    // The visible texts from top to bottom: labels as they read, a chooser
    // as "[shown item]", a button as "<its text>", a QR code as
    // "{its accessible name}".
    QStringList screen() const;
    QComboBox *chooser() const;
    QPushButton *startButton() const;
    QPushButton *link() const;
    QPushButton *copyButton() const;
    QrCodeView *qrCode() const;

    int browseCount() const { return int(browser.browseRequests.size()); }
    int listingCount() const { return int(lister.requests.size()); }

    FakeDnsSdBrowser browser;
    FakeServiceCheck serviceCheck;
    FakeInterfaceLister lister;
    RecordingUrlOpener opener;
    QList<StartProxyCall> startCalls;
    QStringList failures;
    QStringList debugLines;
    std::unique_ptr<MyHomePage> page;

private:
    int m_resolved = 0;
};

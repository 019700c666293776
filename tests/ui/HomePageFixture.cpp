// SPDX-License-Identifier: MIT

#include "HomePageFixture.h"

#include "PostedEvents.h"
#include "common/Pending.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QHostAddress>
#include <QLabel>
#include <QTest>
#include <QTextDocument>

QFuture<QList<NetInterface>> FakeInterfaceLister::listLocalInterfaces()
{
    auto promise = std::make_shared<QPromise<QList<NetInterface>>>();
    promise->start();
    requests.append(promise);
    return promise->future();
}

void FakeInterfaceLister::complete(int request, const QList<NetInterface> &interfaces)
{
    requests[request]->addResult(interfaces);
    requests[request]->finish();
}

void FakeInterfaceLister::fail(int request)
{
    failPromise(*requests[request], Failure(QStringLiteral("getifaddrs: permission denied")));
}

QFuture<void> RecordingUrlOpener::openUrl(const QString &url)
{
    opened.append(url);
    if (failOpens)
        return failedFuture<void>(Failure(QStringLiteral("no handler for http")));
    QPromise<void> done;
    done.start();
    done.finish();
    return done.future();
}

LocalAddress ipv4(quint8 a, quint8 b, quint8 c, quint8 d)
{
    LocalAddress address;
    address.family = AddressFamily::IPv4;
    const char bytes[] = {char(a), char(b), char(c), char(d)};
    address.rawBytes = QByteArray(bytes, 4);
    address.numericText = QStringLiteral("%1.%2.%3.%4").arg(a).arg(b).arg(c).arg(d);
    address.hostName = QString();
    return address;
}

LocalAddress ipv6(const QString &numericText)
{
    const Q_IPV6ADDR bytes = QHostAddress(numericText).toIPv6Address();
    LocalAddress address;
    address.family = AddressFamily::IPv6;
    address.rawBytes = QByteArray(reinterpret_cast<const char *>(bytes.c), 16);
    address.numericText = numericText;
    address.hostName = QString();
    return address;
}

NetInterface netInterface(const QString &name, const QList<LocalAddress> &addresses)
{
    return {name, addresses};
}

QStringList linkSlot(const QString &url)
{
    if (url.isEmpty())
        return {QString()};
    return {QLatin1Char('<') + url + QLatin1Char('>'), QStringLiteral("<Copy link>"),
            QStringLiteral("{QR code of ") + url + QLatin1Char('}')};
}

HomePageFixture::HomePageFixture(StartProxyFunction startProxy, LocalServiceCheck check)
{
    Console::setSink([this](Console::Stream stream, const QString &line) {
        (stream == Console::Stream::Failure ? failures : debugLines).append(line);
    });
    HomePageServices services;
    services.browser = &browser;
    services.interfaces = &lister;
    services.urlOpener = &opener;
    services.startProxy =
        startProxy ? std::move(startProxy)
                   : [this](const std::optional<QString> &address, ServiceBrowsePtr browse,
                            ProxyBound onBound, ProxyClosed onClosed) {
                         startCalls.append(
                             {address, std::move(browse), std::move(onBound), std::move(onClosed)});
                     };
    serviceCheck.passAll = true;
    services.checkService = check ? std::move(check) : serviceCheck.function();
    page = std::make_unique<MyHomePage>(QStringLiteral("Portlantern"), services);
    page->resize(640, 480);
    page->show();
}

HomePageFixture::~HomePageFixture()
{
    page.reset();
    settle();
    Console::setSink({});
}

void HomePageFixture::settle()
{
    drainPostedEvents();
}

void HomePageFixture::completeBrowse(int request, const QList<FoundService> &found)
{
    for (const FoundService &instance : found)
        find(request, instance);
    browser.accept(request);
    browser.begin(request);
    settle();
}

void HomePageFixture::refuseBrowse(int request)
{
    browser.refuse(request, QStringLiteral("org.freedesktop.Avahi.NotSupportedError"));
    settle();
}

void HomePageFixture::failBrowseBegin(int request)
{
    browser.accept(request);
    emit browser.browsingFailed(browser.browseRequests[request].browseId,
                                QStringLiteral("org.freedesktop.Avahi.Failure"),
                                QStringLiteral("browsing failed"));
    settle();
}

void HomePageFixture::find(int request, const FoundService &instance)
{
    emit browser.instanceFound(browser.browseRequests[request].browseId, fakeRecords(instance));
    settle();
}

void HomePageFixture::lose(int request, const FoundService &instance)
{
    emit browser.instanceLost(browser.browseRequests[request].browseId, fakeRecords(instance));
    settle();
}

void HomePageFixture::showChooser(const QList<NetInterface> &interfaces,
                                  const FoundService &service)
{
    completeBrowse(browseCount() - 1, {service});
    QVERIFY(listingCount() > 0);
    lister.complete(listingCount() - 1, interfaces);
    settle();
    QVERIFY(chooser());
}

void HomePageFixture::pick(int row)
{
    QComboBox *box = chooser();
    QVERIFY(box);
    box->showPopup();
    QAbstractItemView *list = box->view();
    list->setCurrentIndex(box->model()->index(row, 0));
    QTest::keyClick(list, Qt::Key_Return);
}

void HomePageFixture::pressStart()
{
    QPushButton *button = startButton();
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
}

namespace {
// A label's text as it reads on screen: markup is rendered, not shown.
QString shownText(const QLabel *label)
{
    const Qt::TextFormat format = label->textFormat();
    const bool rich =
        format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich && format != Qt::MarkdownText)
        return label->text();
    QTextDocument document;
    if (rich)
        document.setHtml(label->text());
    else
        document.setMarkdown(label->text());
    return document.toPlainText();
}

void collect(const QWidget *widget, QStringList &texts)
{
    if (!widget->isVisible())
        return;
    if (auto *label = qobject_cast<const QLabel *>(widget)) {
        texts.append(shownText(label));
        return;
    }
    if (auto *box = qobject_cast<const QComboBox *>(widget)) {
        texts.append(QLatin1Char('[') + box->currentText() + QLatin1Char(']'));
        return;
    }
    if (auto *code = qobject_cast<const QrCodeView *>(widget)) {
        texts.append(QLatin1Char('{') + code->accessibleName() + QLatin1Char('}'));
        return;
    }
    if (auto *button = qobject_cast<const QPushButton *>(widget)) {
        texts.append(QLatin1Char('<') + button->text() + QLatin1Char('>'));
        return;
    }
    for (const QObject *child : widget->children()) {
        if (child->isWidgetType())
            collect(static_cast<const QWidget *>(child), texts);
    }
}

template <typename W>
W *visibleChild(const QWidget *root, const std::function<bool(W *)> &matches)
{
    for (W *widget : root->findChildren<W *>()) {
        if (widget->isVisible() && matches(widget))
            return widget;
    }
    return nullptr;
}
} // namespace

QStringList HomePageFixture::screen() const
{
    QStringList texts;
    collect(page.get(), texts);
    return texts;
}

QComboBox *HomePageFixture::chooser() const
{
    return visibleChild<QComboBox>(page.get(), [](QComboBox *) { return true; });
}

QPushButton *HomePageFixture::startButton() const
{
    return visibleChild<QPushButton>(page.get(), [](QPushButton *button) {
        return button->text() == QStringLiteral("Start Proxy");
    });
}

QPushButton *HomePageFixture::link() const
{
    return visibleChild<QPushButton>(page.get(), [](QPushButton *button) {
        return button->text().startsWith(QStringLiteral("http://"));
    });
}

QPushButton *HomePageFixture::copyButton() const
{
    return visibleChild<QPushButton>(page.get(), [](QPushButton *button) {
        return button->text() == QStringLiteral("Copy link");
    });
}

QrCodeView *HomePageFixture::qrCode() const
{
    return visibleChild<QrCodeView>(page.get(), [](QrCodeView *) { return true; });
}

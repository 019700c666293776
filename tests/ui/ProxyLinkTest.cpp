// SPDX-License-Identifier: MIT

#include "HomePageFixture.h"

#include <QApplication>
#include <QTest>

namespace {
const FoundService vrchat = fakeInstance(QStringLiteral("VRChat-Client-5F1A"), 9000);
const QString started = QStringLiteral("Proxy Started on ");
const NetInterface eth0 =
    netInterface(QStringLiteral("eth0"),
                 {ipv4(192, 168, 1, 20), ipv4(192, 168, 1, 21), ipv6(QStringLiteral("fd00::20"))});

QStringList page(const QStringList &panels, const QString &status, const QString &link)
{
    return QStringList{QStringLiteral("Portlantern"), description} + panels +
           QStringList{status, link};
}

// Chooses the address in `row` of eth0 and presses "Start Proxy" on a
// browse that found `service`; the bind is then the test's to report.
void pressWithChoice(HomePageFixture &f, int row, const FoundService &service = vrchat)
{
    f.showChooser({eth0}, service);
    f.pick(row);
    f.settle();
    f.showChooser({eth0}, service);
    f.pressStart();
}
} // namespace

class ProxyLinkTest : public QObject
{
    Q_OBJECT
private slots:
    void linkShowsBindAndOpensUrl_data();
    void linkShowsBindAndOpensUrl();
    void linkLooksLikeTextAndReacts();
    void tapUsesAddressChosenAfterStart();
    void tapUsesCurrentFirstInstance();
    void tapWithoutServiceOpensNothing();
    void openerFailureGoesToConsole();
    void secondBindReplacesLink();
    void bindWithoutServiceMakesNoLink();
};

void ProxyLinkTest::linkShowsBindAndOpensUrl_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("key");

    QTest::newRow("IPv4, clicked") << 0 << quint16(9000) << "http://192.168.1.20:9000"
                                   << "http://192.168.1.20:9000" << 0;
    QTest::newRow("IPv6 bracketed only in the URL")
        << 2 << quint16(9000) << "http://fd00::20:9000"
        << "http://[fd00::20]:9000" << int(Qt::Key_Space);
    QTest::newRow("port 80 left out of the URL") << 0 << quint16(80) << "http://192.168.1.20:80"
                                                 << "http://192.168.1.20" << int(Qt::Key_Return);
    QTest::newRow("Enter on the keypad") << 1 << quint16(9000) << "http://192.168.1.21:9000"
                                         << "http://192.168.1.21:9000" << int(Qt::Key_Enter);
}

void ProxyLinkTest::linkShowsBindAndOpensUrl()
{
    QFETCH(int, row);
    QFETCH(quint16, port);
    QFETCH(QString, text);
    QFETCH(QString, url);
    QFETCH(int, key);

    HomePageFixture f;
    pressWithChoice(f, row, fakeInstance(QStringLiteral("VRChat"), port));
    QCOMPARE(f.startCalls.size(), 1);
    f.startCalls[0].onBound();
    f.settle();

    QCOMPARE(f.screen(), page({QStringLiteral("no OSCJSON mDNS service detected")}, started,
                              QLatin1Char('<') + text + QLatin1Char('>')));
    QCOMPARE(f.browseCount(), 3);

    QPushButton *link = f.link();
    QVERIFY(link);
    if (key == 0) {
        QTest::mouseClick(link, Qt::LeftButton);
    } else {
        link->setFocus();
        QTest::keyClick(link, Qt::Key(key));
        QTRY_COMPARE(f.opener.opened.size(), 1); // a key press animates its click
    }
    f.settle();
    QCOMPARE(f.opener.opened, QStringList{url});
    // A tap changes nothing on the page.
    QCOMPARE(f.browseCount(), 3);
    QCOMPARE(f.screen().last(), QLatin1Char('<') + text + QLatin1Char('>'));
    QVERIFY(f.failures.isEmpty());
}

void ProxyLinkTest::linkLooksLikeTextAndReacts()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].onBound();
    f.settle();
    QPushButton *link = f.link();
    QVERIFY(link);

    QVERIFY(!link->font().underline());
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(link->focusPolicy() & Qt::TabFocus);

    // Hover and press each change what the link looks like.
    QTest::mouseMove(f.page.get(), QPoint(1, 1));
    f.settle();
    const QImage idle = link->grab().toImage();
    QTest::mouseMove(link, link->rect().center());
    QTRY_VERIFY(link->underMouse());
    const QImage hovered = link->grab().toImage();
    QTest::mousePress(link, Qt::LeftButton, {}, link->rect().center());
    const QImage pressed = link->grab().toImage();
    QTest::mouseRelease(link, Qt::LeftButton, {}, link->rect().center());
    QVERIFY(hovered != idle);
    QVERIFY(pressed != hovered);
}

void ProxyLinkTest::tapUsesAddressChosenAfterStart()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].onBound();
    f.settle();
    f.showChooser({eth0}, fakeInstance(QStringLiteral("Other"), 9100));
    f.pick(1);
    f.settle();

    QCOMPARE(f.screen().last(), QStringLiteral("<http://192.168.1.20:9000>"));
    QTest::mouseClick(f.link(), Qt::LeftButton);
    // The port still comes from the browse the proxy was started with.
    QCOMPARE(f.opener.opened, QStringList{QStringLiteral("http://192.168.1.21:9000")});
}

void ProxyLinkTest::tapUsesCurrentFirstInstance()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    const int browse = 1; // the browse the press was made in
    f.find(browse, fakeInstance(QStringLiteral("Second"), 9100));
    f.startCalls[0].onBound();
    f.settle();
    f.lose(browse, vrchat);

    QCOMPARE(f.screen().last(), QStringLiteral("<http://192.168.1.20:9000>"));
    QTest::mouseClick(f.link(), Qt::LeftButton);
    QCOMPARE(f.opener.opened, QStringList{QStringLiteral("http://192.168.1.20:9100")});
}

void ProxyLinkTest::tapWithoutServiceOpensNothing()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].onBound();
    f.settle();
    f.lose(1, vrchat);
    const QStringList before = f.screen();

    QTest::mouseClick(f.link(), Qt::LeftButton);
    f.settle();
    QVERIFY(f.opener.opened.isEmpty());
    QCOMPARE(f.failures.size(), 1);
    QVERIFY2(f.failures[0].contains(QStringLiteral("proxy link")), qPrintable(f.failures[0]));
    QCOMPARE(f.screen(), before);
    QCOMPARE(f.browseCount(), 3);
}

void ProxyLinkTest::openerFailureGoesToConsole()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].onBound();
    f.settle();
    const QStringList before = f.screen();
    f.opener.failOpens = true;

    QTest::mouseClick(f.link(), Qt::LeftButton);
    QTRY_COMPARE(f.failures.size(), 1);
    QVERIFY2(f.failures[0].contains(QStringLiteral("http://192.168.1.20:9000")) &&
                 f.failures[0].contains(QStringLiteral("no handler for http")),
             qPrintable(f.failures[0]));
    QCOMPARE(f.screen(), before);
}

void ProxyLinkTest::secondBindReplacesLink()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].onBound();
    f.settle();
    f.showChooser({eth0});
    f.pick(2);
    f.settle();
    f.showChooser({eth0});
    f.pressStart();
    QCOMPARE(f.startCalls.size(), 2);
    f.startCalls[1].onBound();
    f.settle();

    QCOMPARE(f.screen(), page({QStringLiteral("no OSCJSON mDNS service detected")}, started,
                              QStringLiteral("<http://fd00::20:9000>")));
    QTest::mouseClick(f.link(), Qt::LeftButton);
    QCOMPARE(f.opener.opened, QStringList{QStringLiteral("http://[fd00::20]:9000")});
}

void ProxyLinkTest::bindWithoutServiceMakesNoLink()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.lose(1, vrchat); // gone while the listener was being bound
    const QStringList before = f.screen();
    f.startCalls[0].onBound();
    f.settle();

    QCOMPARE(f.failures.size(), 1);
    QVERIFY2(f.failures[0].contains(QStringLiteral("proxy link")), qPrintable(f.failures[0]));
    QCOMPARE(f.link(), nullptr);
    QCOMPARE(f.browseCount(), 2);
    QCOMPARE(f.screen(), before);
}

QTEST_MAIN(ProxyLinkTest)
#include "ProxyLinkTest.moc"

// SPDX-License-Identifier: MIT

#include "HomePageFixture.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QClipboard>
#include <QTest>

namespace {
// Checks what the page shows once a listener is bound: the link, its copy button and its QR code,
// and the stopped message when that listener closes. Each test picks an address, presses "Start
// Proxy" and then plays the proxy's part by reporting the bind or the close through the recorded
// start call. Both reports lay out the page and start a browse, so the browse count shows whether
// a report was acted on. The link keeps the bound URL whatever the chooser or the browse does
// later.
const FoundService vrchat = fakeInstance(QStringLiteral("VRChat-Client-5F1A"), 9000);
const QString started = QStringLiteral("Proxy Started on ");
const QString stopped =
    QStringLiteral("Proxy Stopped: a request came while no OSCJSON mDNS service was detected");
// The reason as the listener reports it. The page puts "Proxy Stopped: " before it, which gives
// the text above.
const QString why = QStringLiteral("a request came while no OSCJSON mDNS service was detected");
// Rows 0 and 1 are IPv4 and row 2 is IPv6, so picking 2 gives a URL with brackets.
const NetInterface eth0 =
    netInterface(QStringLiteral("eth0"),
                 {ipv4(192, 168, 1, 20), ipv4(192, 168, 1, 21), ipv6(QStringLiteral("fd00::20"))});

// The whole expected screen. Status and url have no defaults here, so each test states both.
QStringList page(const QStringList &panels, const QString &status, const QString &url)
{
    return QStringList{QStringLiteral("Portlantern"), description} + panels + QStringList{status} +
           linkSlot(url);
}

// Chooses the address in `row` of eth0 and presses "Start Proxy" on a
// browse that found `service`; the bind is then the test's to report.
void pressWithChoice(HomePageFixture &f, int row, const FoundService &service = vrchat)
{
    // The pick lays out the page and takes the button away, so the chooser has to be shown a
    // second time before the press. The press therefore belongs to the browse at index 1, and the
    // bind will start the one at index 2.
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
    void linkShowsBindAndOpensIt_data();
    void linkShowsBindAndOpensIt();
    void linkLooksLikeTextAndReacts();
    void tapOpensTheBoundUrlWhateverChangesLater();
    void openerFailureGoesToConsole();
    void secondBindReplacesLink();
    void copyLinkPutsTheUrlOnTheClipboard_data();
    void copyLinkPutsTheUrlOnTheClipboard();
    void qrCodeIsNamedForAssistiveTechnology();
    void closedListenerShowsStoppedAndStartsAgain();
    void closeOfAReplacedListenerChangesNothing();
};

// A key of 0 stands for a mouse click. The other rows activate the link with the key they name.
void ProxyLinkTest::linkShowsBindAndOpensIt_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("key");

    QTest::newRow("IPv4, clicked") << 0 << quint16(9000) << "http://192.168.1.20:9000" << 0;
    // The address has colons of its own, so the brackets are needed to tell where it ends and the
    // port begins.
    QTest::newRow("IPv6 in brackets")
        << 2 << quint16(9000) << "http://[fd00::20]:9000" << int(Qt::Key_Space);
    // 80 is the default port of http and could be left out of a URL. The page writes it all the
    // same, so the address always shows its port.
    QTest::newRow("port 80 written")
        << 0 << quint16(80) << "http://192.168.1.20:80" << int(Qt::Key_Return);
    QTest::newRow("Enter on the keypad")
        << 1 << quint16(9000) << "http://192.168.1.21:9000" << int(Qt::Key_Enter);
}

// What the link shows is what it opens, what it copies and what its QR code
// holds: the address and port the listener was bound to.
void ProxyLinkTest::linkShowsBindAndOpensIt()
{
    QFETCH(int, row);
    QFETCH(quint16, port);
    QFETCH(QString, url);
    QFETCH(int, key);

    HomePageFixture f;
    pressWithChoice(f, row, fakeInstance(QStringLiteral("VRChat"), port));
    QCOMPARE(f.startCalls.size(), 1);
    f.startCalls[0].bound(port);
    f.settle();

    QCOMPARE(f.screen(), page({QStringLiteral("no OSCJSON mDNS service detected")}, started, url));
    // One browse each for the start, the pick and the bind.
    QCOMPARE(f.browseCount(), 3);

    QPushButton *link = f.link();
    QVERIFY(link);
    QCOMPARE(link->text(), url);
    if (key == 0) {
        QTest::mouseClick(link, Qt::LeftButton);
    } else {
        // A key goes to the link only if it accepts focus, and the click that follows must open
        // the URL just as the mouse does.
        link->setFocus();
        QTest::keyClick(link, Qt::Key(key));
        QTRY_COMPARE(f.opener.opened.size(), 1); // a key press animates its click
    }
    f.settle();
    QCOMPARE(f.opener.opened, QStringList{url});
    QCOMPARE(f.qrCode()->text(), url);
    // A tap changes nothing on the page.
    QCOMPARE(f.browseCount(), 3);
    QCOMPARE(f.screen(), page({QStringLiteral("no OSCJSON mDNS service detected")}, started, url));
    QVERIFY(f.failures.isEmpty());
}

// The link has no underline to mark it, so the cursor, the focus and the changes under hover and
// press have to show that it can be used.
void ProxyLinkTest::linkLooksLikeTextAndReacts()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].bound();
    f.settle();
    QPushButton *link = f.link();
    QVERIFY(link);

    QVERIFY(!link->font().underline());
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(link->focusPolicy() & Qt::TabFocus);

    // Hover and press each change what the link looks like.
    QTest::mouseMove(f.page.get(), QPoint(1, 1));
    f.settle();
    // The pointer was first moved to the page's corner. If it rested on the link from an earlier
    // step, the idle picture would already be the hovered one.
    const QImage idle = link->grab().toImage();
    QTest::mouseMove(link, link->rect().center());
    // The move reaches the link through the event loop, so the picture is taken only once the link
    // knows it is hovered.
    QTRY_VERIFY(link->underMouse());
    const QImage hovered = link->grab().toImage();
    QTest::mousePress(link, Qt::LeftButton, {}, link->rect().center());
    // Taken between press and release, because the pressed look lasts only while the button is
    // held.
    const QImage pressed = link->grab().toImage();
    QTest::mouseRelease(link, Qt::LeftButton, {}, link->rect().center());
    QVERIFY(hovered != idle);
    QVERIFY(pressed != hovered);
}

// Another address chosen, another first instance, or none at all: the
// listener still listens where it was bound, and the link opens that.
void ProxyLinkTest::tapOpensTheBoundUrlWhateverChangesLater()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    const int browse = 1; // the browse the press was made in
    f.find(browse, fakeInstance(QStringLiteral("Second"), 9100));
    f.startCalls[0].bound();
    f.settle();
    const QString url = QStringLiteral("http://192.168.1.20:9000");

    f.lose(browse, vrchat);
    // From here on the page's own state would give a different URL: the service is on port 9200,
    // and the pick below chooses 192.168.1.21.
    f.showChooser({eth0}, fakeInstance(QStringLiteral("Other"), 9200));
    f.pick(1);
    f.settle();
    QTest::mouseClick(f.link(), Qt::LeftButton);
    // The browse of the press has now lost both of its services. The second click must still open
    // the bound URL.
    f.lose(browse, fakeInstance(QStringLiteral("Second"), 9100));
    QTest::mouseClick(f.link(), Qt::LeftButton);
    f.settle();

    QCOMPARE(f.opener.opened, (QStringList{url, url}));
    QCOMPARE(f.link()->text(), url);
    QVERIFY(f.failures.isEmpty());
}

// A URL that cannot be opened is reported as a failure and does not disturb the page, so the link
// stays there to be copied or scanned.
void ProxyLinkTest::openerFailureGoesToConsole()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].bound();
    f.settle();
    const QStringList before = f.screen();
    f.opener.failOpens = true;

    QTest::mouseClick(f.link(), Qt::LeftButton);
    // The report must carry both the URL and the opener's own reason, and a single click must give
    // a single report.
    QTRY_COMPARE(f.failures.size(), 1);
    QVERIFY2(f.failures[0].contains(QStringLiteral("http://192.168.1.20:9000")) &&
                 f.failures[0].contains(QStringLiteral("no handler for http")),
             qPrintable(f.failures[0]));
    QCOMPARE(f.screen(), before);
}

// The page has room for one link. A later bind replaces the earlier one, and a click then opens
// the new address only.
void ProxyLinkTest::secondBindReplacesLink()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].bound();
    f.settle();
    f.showChooser({eth0});
    f.pick(2);
    f.settle();
    f.showChooser({eth0});
    f.pressStart();
    QCOMPARE(f.startCalls.size(), 2);
    f.startCalls[1].bound();
    f.settle();

    QCOMPARE(f.screen(), page({QStringLiteral("no OSCJSON mDNS service detected")}, started,
                              QStringLiteral("http://[fd00::20]:9000")));
    QTest::mouseClick(f.link(), Qt::LeftButton);
    QCOMPARE(f.opener.opened, QStringList{QStringLiteral("http://[fd00::20]:9000")});
}

// Three ways to press the same button. The name selects the branch in the test, and any name it
// does not know would run the accessibility branch.
void ProxyLinkTest::copyLinkPutsTheUrlOnTheClipboard_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("click") << "click";
    QTest::newRow("Tab from the link, then Space") << "keyboard";
    QTest::newRow("press action, as assistive technology does") << "accessibility";
}

void ProxyLinkTest::copyLinkPutsTheUrlOnTheClipboard()
{
    QFETCH(QString, how);
    HomePageFixture f;
    pressWithChoice(f, 2);
    f.startCalls[0].bound();
    f.settle();
    // Each row copies the same URL. Without other text put there first, a row could pass on what
    // the previous one had left on the clipboard.
    QApplication::clipboard()->setText(QStringLiteral("something else"));
    QPushButton *copy = f.copyButton();
    QVERIFY(copy);

    if (how == QLatin1String("click")) {
        QTest::mouseClick(copy, Qt::LeftButton);
    } else if (how == QLatin1String("keyboard")) {
        f.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.page.get()));
        f.link()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(f.link(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), copy);
        QTest::keyClick(copy, Qt::Key_Space);
    } else {
        // Presses the button through the interface a screen reader uses, after checking that it
        // announces itself as a focusable button with a name.
        QAccessibleInterface *button = QAccessible::queryAccessibleInterface(copy);
        QVERIFY(button);
        QCOMPARE(button->role(), QAccessible::Button);
        QCOMPARE(button->text(QAccessible::Name), QStringLiteral("Copy link"));
        QVERIFY(button->state().focusable);
        QAccessibleActionInterface *actions = button->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
    }
    // A key or an accessible press animates the click first.
    QTRY_COMPARE(QApplication::clipboard()->text(), QStringLiteral("http://[fd00::20]:9000"));
    // Copying neither opens the link nor lays out the page: the three browses are those of the
    // start, the pick and the bind.
    QVERIFY(f.opener.opened.isEmpty());
    QCOMPARE(f.browseCount(), 3);
}

// A QR code says nothing to someone who cannot see it, so its accessible name has to contain the
// URL it holds.
void ProxyLinkTest::qrCodeIsNamedForAssistiveTechnology()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].bound();
    f.settle();
    QrCodeView *code = f.qrCode();
    QVERIFY(code);

    QAccessibleInterface *picture = QAccessible::queryAccessibleInterface(code);
    QVERIFY(picture);
    QCOMPARE(picture->role(), QAccessible::Graphic);
    QVERIFY2(picture->text(QAccessible::Name).contains(QStringLiteral("http://192.168.1.20:9000")),
             qPrintable(picture->text(QAccessible::Name)));
    // Beside the link, not under it.
    const QRect linkRect(f.link()->mapTo(f.page.get(), QPoint()), f.link()->size());
    const QRect codeRect(code->mapTo(f.page.get(), QPoint()), code->size());
    // Either side will do, but the two must not overlap across: a link over columns 10 to 209 and
    // a code from 220 pass. The next check asks for shared rows, which a code placed under the
    // link would not have.
    QVERIFY(linkRect.right() < codeRect.left() || codeRect.right() < linkRect.left());
    QVERIFY(linkRect.top() < codeRect.bottom() && codeRect.top() < linkRect.bottom());
}

// A close takes down everything that points at the dead listener, but the chosen address survives,
// so one press is enough to start again.
void ProxyLinkTest::closedListenerShowsStoppedAndStartsAgain()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].bound();
    f.settle();
    QCOMPARE(f.browseCount(), 3);

    f.startCalls[0].onClosed(why);
    f.settle();
    // The link, its copy button and its QR code go; the page is laid out.
    QCOMPARE(f.screen(), page({QStringLiteral("no OSCJSON mDNS service detected")}, stopped, {}));
    QCOMPARE(f.link(), nullptr);
    QCOMPARE(f.qrCode(), nullptr);
    // The close laid out the page, which adds a fourth browse to those of the start, the pick and
    // the bind.
    QCOMPARE(f.browseCount(), 4);

    // The game came back on another port: "Start Proxy" binds there.
    f.showChooser({eth0}, fakeInstance(QStringLiteral("VRChat-Client-5F1A"), 9123));
    QCOMPARE(f.chooser()->currentIndex(), 0);
    f.pressStart();
    QCOMPARE(f.startCalls.size(), 2);
    QCOMPARE(f.startCalls[1].address, std::optional<QString>(QStringLiteral("192.168.1.20")));
    // The second press must carry the browse begun after the close, at index 3, and not the one of
    // the first press, whose service was on port 9000.
    QCOMPARE(f.startCalls[1].browse->id(), f.browser.browseRequests[3].browseId);
    f.startCalls[1].bound(9123);
    f.settle();
    QCOMPARE(f.screen(), page({QStringLiteral("no OSCJSON mDNS service detected")}, started,
                              QStringLiteral("http://192.168.1.20:9123")));
    QTest::mouseClick(f.link(), Qt::LeftButton);
    QCOMPARE(f.opener.opened, QStringList{QStringLiteral("http://192.168.1.20:9123")});
}

// Two listeners on two addresses: the page speaks for the one its link shows.
void ProxyLinkTest::closeOfAReplacedListenerChangesNothing()
{
    HomePageFixture f;
    pressWithChoice(f, 0);
    f.startCalls[0].bound();
    f.settle();
    f.showChooser({eth0});
    f.pick(1);
    f.settle();
    f.showChooser({eth0});
    f.pressStart();
    f.startCalls[1].bound();
    f.settle();
    const int browses = f.browseCount();
    const QStringList before = f.screen();

    // Acting on this report would remove a link that still works.
    f.startCalls[0].onClosed(why);
    f.settle();
    QCOMPARE(f.screen(), before);
    QCOMPARE(f.browseCount(), browses);

    // The same report from the listener on show does count, which proves that the first was
    // ignored for its origin and not because closes go unheard.
    f.startCalls[1].onClosed(why);
    f.settle();
    QCOMPARE(f.screen().mid(f.screen().size() - 2), (QStringList{stopped, QString()}));
}

// Clipboard, focus and accessibility all need the application object that this main creates before
// the tests run.
QTEST_MAIN(ProxyLinkTest)
#include "ProxyLinkTest.moc"

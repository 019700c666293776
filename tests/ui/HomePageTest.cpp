// SPDX-License-Identifier: MIT

#include "HomePageFixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

namespace {
// Drives the home page through a fixture whose browser, interface lister, service check and proxy
// start the test answers itself. A layout of the whole page starts a new browse, a browse that
// finds a service starts an interface listing, and the listing fills the chooser and brings the
// button. Browses, listings and start calls are addressed by zero-based index in the order they
// began, and the browse count tells how many layouts took place. After a pick, a bind report or a
// listing, settle() runs before the screen is compared.
const FoundService vrchat = fakeInstance(QStringLiteral("VRChat-Client-5F1A"), 9000);
const QString detected = QStringLiteral("OSCJSON mDNS detected: VRChat-Client-5F1A on port 9000");
const QString emptyText;

// The two addresses differ and sit on different interfaces, so a choice made from one listing can
// be absent from the next.
const LocalAddress lan = ipv4(192, 168, 1, 20);
const LocalAddress wifi = ipv4(10, 0, 0, 7);
const NetInterface eth0 =
    netInterface(QStringLiteral("eth0"), {lan, ipv6(QStringLiteral("fd00::20"))});
const NetInterface wlan0 = netInterface(QStringLiteral("wlan0"), {wifi});

// Builds the whole expected screen from top to bottom, so a comparison also catches an extra or
// missing entry between the panels and the link. Leaving out status and url describes a page on
// which no proxy has been bound.
QStringList page(const QStringList &panels, const QString &status = {}, const QString &url = {})
{
    return QStringList{QStringLiteral("Portlantern"), description} + panels + QStringList{status} +
           linkSlot(url);
}
} // namespace

// How browse 0 ends in a row of panelTransitions. Only BegunWithService leads to a listing.
enum class BrowseEnd { Refused, FailedToBegin, BegunEmpty, BegunWithService };
// How listing 0 ends. Pending also stands in the rows where no listing begins, because the column
// needs a value.
enum class ListingEnd { Pending, Failed, NoInterface, Interfaces };
// Test data columns hold their values in QVariant, which needs the type registered. The macro has
// to be used outside any namespace.
Q_DECLARE_METATYPE(BrowseEnd)
Q_DECLARE_METATYPE(ListingEnd)

class HomePageTest : public QObject
{
    Q_OBJECT
private slots:
    void startScreen();
    // Qt Test calls a slot ending in _data to fill the table for the slot of the same name, then
    // runs that one once per row. Renaming one of the pair without the other breaks the link.
    void panelTransitions_data();
    void panelTransitions();
    void chooserOffersFirstInterfaceWithoutChoice();
    void choiceLaysOutAgainWithOneBrowse();
    void choiceIsShownByEqualityInLaterListing();
    void missingChoiceShowsNothingAndStillPasses();
    void repickingShownItemLaysOutAgain();
    void closingListWithoutPickingDoesNothing();
    void wheelOverClosedChooserDoesNothing();
    void choiceAndBindBeforeOneFrameGiveOneLayout();
    void openListClosesWhenBindLaysOut();
    void lateBrowseStartIsIgnored();
    void lateListingIsIgnored();
    void detectionLineFollowsTheBrowse();
    void replacedBrowseFirstFindIsIgnored();
    void nonLayoutEventsStartNoBrowse_data();
    void nonLayoutEventsStartNoBrowse();
    void pressPassesAddressAndShownBrowse();
    void pressBeforeChoicePassesNoAddress();
    void tabReachesEveryControl();
    void descriptionWrapsInNarrowWindow();
    void detectionLineShowsNameAsAnnounced_data();
    void detectionLineShowsNameAsAnnounced();
    void detectionNamesOnlyACheckedService();
};

// Looks at the page before any browse or listing has been answered.
void HomePageTest::startScreen()
{
    HomePageFixture f;
    QCOMPARE(f.screen(), page({noService}));
    QCOMPARE(f.browseCount(), 1);
    QCOMPARE(f.browser.browseRequests[0].serviceType, QStringLiteral("_oscjson._tcp"));
    // Interfaces are listed only after a service is found, so the start screen must not have asked
    // for them.
    QCOMPARE(f.listingCount(), 0);

    // The title bar sits above everything else.
    auto *title = f.page->findChild<QLabel *>(QStringLiteral("topBar"));
    QVERIFY(title);
    QCOMPARE(title->y(), 0);
    QCOMPARE(title->width(), f.page->width());

    // The group is centred under the bar, each item across the page.
    QWidget *page = f.page.get();
    // Maps each item into page coordinates, because its own position is relative to its parent. A
    // missing item gives a null rectangle near the origin, so the centring check below fails with
    // that item's name.
    auto rectOf = [page](const char *name) {
        auto *item = page->findChild<QWidget *>(QLatin1String(name));
        return item ? QRect(item->mapTo(page, QPoint(0, 0)), item->size()) : QRect();
    };
    // One pixel is allowed for integer rounding: a 300 pixel item in a 401 pixel page starts at x
    // 50 and has its centre at 199, while the page's centre is 200.
    for (const char *item : {"description", "detectionPanel", "status", "linkSlot"})
        QVERIFY2(qAbs(rectOf(item).center().x() - page->rect().center().x()) <= 1, item);
    // QRect::bottom() is the last row inside the rectangle, so both distances come out one larger
    // than the real gap and stay comparable. A bar ending at row 39 and a description starting at
    // 140 give 101 for 100 free rows.
    const int above = rectOf("description").top() - title->geometry().bottom();
    const int below = page->height() - rectOf("linkSlot").bottom();
    QVERIFY2(qAbs(above - below) <= 2,
             qPrintable(QStringLiteral("%1 vs %2").arg(above).arg(below)));
}

// Each row pairs one end of the browse with one end of the listing and names the panels expected
// between the description and the status.
void HomePageTest::panelTransitions_data()
{
    QTest::addColumn<BrowseEnd>("browse");
    QTest::addColumn<ListingEnd>("listing");
    QTest::addColumn<QStringList>("panels");

    QTest::newRow("browse refused")
        << BrowseEnd::Refused << ListingEnd::Pending << QStringList{noService};
    QTest::newRow("browsing failed to begin")
        << BrowseEnd::FailedToBegin << ListingEnd::Pending << QStringList{noService};
    QTest::newRow("begun, nothing found yet")
        << BrowseEnd::BegunEmpty << ListingEnd::Pending << QStringList{noService};
    // A listing that is still pending, one that failed and one without interfaces give the same
    // panels, so the page names the service before the listing has answered.
    QTest::newRow("found, listing pending") << BrowseEnd::BegunWithService << ListingEnd::Pending
                                            << QStringList{detected, noInterfaces};
    QTest::newRow("found, listing failed")
        << BrowseEnd::BegunWithService << ListingEnd::Failed << QStringList{detected, noInterfaces};
    QTest::newRow("found, no usable interface")
        << BrowseEnd::BegunWithService << ListingEnd::NoInterface
        << QStringList{detected, noInterfaces};
    // Nothing has been chosen yet, so the chooser reads as empty brackets. The button appears only
    // together with the chooser.
    QTest::newRow("found, interfaces listed")
        << BrowseEnd::BegunWithService << ListingEnd::Interfaces
        << QStringList{detected, QStringLiteral("[]"), QStringLiteral("<Start Proxy>")};
}

// Ends browse 0 and, if it found a service, listing 0 as the row says, then compares the whole
// screen.
void HomePageTest::panelTransitions()
{
    QFETCH(BrowseEnd, browse);
    QFETCH(ListingEnd, listing);
    QFETCH(QStringList, panels);

    HomePageFixture f;
    switch (browse) {
    case BrowseEnd::Refused:
        f.refuseBrowse(0);
        break;
    case BrowseEnd::FailedToBegin:
        f.failBrowseBegin(0);
        break;
    case BrowseEnd::BegunEmpty:
        f.completeBrowse(0);
        break;
    case BrowseEnd::BegunWithService:
        f.completeBrowse(0, {vrchat});
        break;
    }
    // Without a service there is no listing 0 to complete or fail, so the answers below are given
    // only in this case.
    const bool shown = browse == BrowseEnd::BegunWithService;
    QCOMPARE(f.listingCount(), shown ? 1 : 0);
    if (shown) {
        if (listing == ListingEnd::Failed)
            f.lister.fail(0);
        else if (listing == ListingEnd::NoInterface)
            f.lister.complete(0, {});
        else if (listing == ListingEnd::Interfaces)
            f.lister.complete(0, {eth0});
        f.settle();
    }

    QCOMPARE(f.screen(), page(panels));
    // A panel's completion draws that panel alone.
    QCOMPARE(f.browseCount(), 1);
    // Most rows show no button, which the screen comparison above has already established. Where
    // there is one, it must be usable before an address is chosen.
    if (QPushButton *start = f.startButton())
        QVERIFY(start->isEnabled());
    QVERIFY(f.failures.isEmpty());
}

// Two interfaces are listed but only the addresses of the first are offered, in their order. None
// is preselected, so the user can tell that no choice has been made.
void HomePageTest::chooserOffersFirstInterfaceWithoutChoice()
{
    HomePageFixture f;
    f.showChooser({eth0, wlan0});
    QComboBox *chooser = f.chooser();
    QVERIFY(chooser);

    QStringList labels;
    for (int i = 0; i < chooser->count(); ++i)
        labels << chooser->itemText(i);
    QCOMPARE(labels, (QStringList{QStringLiteral(" 192.168.1.20"), QStringLiteral(" fd00::20")}));
    QCOMPARE(chooser->currentIndex(), -1);
    QCOMPARE(chooser->currentText(), emptyText);
    QVERIFY(chooser->isEnabled());
}

// A choice lays out the whole page, and that costs exactly one new browse.
void HomePageTest::choiceLaysOutAgainWithOneBrowse()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pick(0);
    f.settle();

    QCOMPARE(f.browseCount(), 2);
    // Browse 1 has not answered yet, so the page is back to no service and the chooser is gone
    // until a browse finds one again.
    QCOMPARE(f.screen(), page({noService}));
    f.completeBrowse(1);
    QCOMPARE(f.screen(), page({noService}));
    // Completing a browse updates its panel only. A layout here would start another browse, and
    // the page would never come to rest.
    QCOMPARE(f.browseCount(), 2);
}

// The choice is kept as an address and matched by value, not by its text or its row.
void HomePageTest::choiceIsShownByEqualityInLaterListing()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pick(1); // fd00::20
    f.settle();

    // The new listing writes the same address in another form.
    const NetInterface relisted =
        netInterface(QStringLiteral("eth0"),
                     {ipv4(192, 168, 1, 20), ipv6(QStringLiteral("fd00:0:0:0:0:0:0:20"))});
    f.showChooser({relisted});
    // fd00:0:0:0:0:0:0:20 and fd00::20 are the same address, so row 1 is selected. The screen then
    // shows the spelling of the new listing, not the one that was picked.
    QCOMPARE(f.chooser()->currentIndex(), 1);
    QCOMPARE(f.screen(), page({detected, QStringLiteral("[ fd00:0:0:0:0:0:0:20]"),
                               QStringLiteral("<Start Proxy>")}));
}

// A chosen address that the current listing lacks is not shown, but it is still remembered and
// handed to the proxy start.
void HomePageTest::missingChoiceShowsNothingAndStillPasses()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pick(0);
    f.settle();
    f.showChooser({wlan0});

    QCOMPARE(f.chooser()->currentIndex(), -1);
    QCOMPARE(f.screen(), page({detected, QStringLiteral("[]"), QStringLiteral("<Start Proxy>")}));
    f.pressStart();
    QCOMPARE(f.startCalls.size(), 1);
    QCOMPARE(f.startCalls[0].address, std::optional<QString>(QStringLiteral("192.168.1.20")));
}

// Picking the item that is already current counts as a choice too. A page that reacted only to a
// change of index would miss it.
void HomePageTest::repickingShownItemLaysOutAgain()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pick(0);
    f.settle();
    f.showChooser({eth0});
    QCOMPARE(f.chooser()->currentIndex(), 0);

    f.pick(0);
    f.settle();
    // One browse from the start, one from the first pick and one from the second.
    QCOMPARE(f.browseCount(), 3);
    QCOMPARE(f.screen(), page({noService}));
}

// Moving the highlight in the open list is not a choice. Only picking an item is, so Escape must
// leave the page alone.
void HomePageTest::closingListWithoutPickingDoesNothing()
{
    HomePageFixture f;
    f.showChooser({eth0});
    QComboBox *chooser = f.chooser();
    chooser->showPopup();
    QTest::keyClick(chooser->view(), Qt::Key_Down);
    QTest::keyClick(chooser->view(), Qt::Key_Escape);
    f.settle();

    QCOMPARE(f.browseCount(), 1);
    // The same pointer shows that the chooser was kept and not rebuilt with equal contents.
    QCOMPARE(f.chooser(), chooser);
    QCOMPARE(f.screen(), page({detected, QStringLiteral("[]"), QStringLiteral("<Start Proxy>")}));
}

// A combo box normally steps through its items under the wheel. Here that would choose an address
// and lay out the page while the user only meant to scroll.
void HomePageTest::wheelOverClosedChooserDoesNothing()
{
    HomePageFixture f;
    f.showChooser({eth0});
    QComboBox *chooser = f.chooser();
    const QPointF centre = QRectF(chooser->rect()).center();
    // 120 is one notch of a common wheel, and a negative value turns towards later items. If the
    // chooser took it, the first notch would move it from no item to row 0.
    for (const int delta : {-120, 120, -120}) {
        QWheelEvent wheel(centre, chooser->mapToGlobal(centre), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(chooser, &wheel);
    }
    f.settle();

    QCOMPARE(f.browseCount(), 1);
    QCOMPARE(f.chooser(), chooser);
    QCOMPARE(f.screen(), page({detected, QStringLiteral("[]"), QStringLiteral("<Start Proxy>")}));
}

// A pick and a bind report both ask for a layout, and requests made before the page gets to draw
// are merged into one.
void HomePageTest::choiceAndBindBeforeOneFrameGiveOneLayout()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pick(0);
    // The button is still there because the layout asked for by the pick waits for settle(). The
    // press already carries the picked address, as the link below shows.
    f.pressStart();
    f.startCalls[0].bound();
    f.settle();

    // The start and one merged layout make two browses. Separate layouts for pick and bind would
    // make three.
    QCOMPARE(f.browseCount(), 2);
    QCOMPARE(f.screen(), page({noService}, QStringLiteral("Proxy Started on "),
                              QStringLiteral("http://192.168.1.20:9000")));
}

// A bind may be reported while the chooser's list is open. The layout replaces the chooser, and
// its popup must not stay behind on the screen.
void HomePageTest::openListClosesWhenBindLaysOut()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pick(0);
    f.settle();
    f.showChooser({eth0});
    f.pressStart();
    QCOMPARE(f.startCalls.size(), 1);

    f.chooser()->showPopup();
    // Makes sure the list was really open, since the later check that no popup is active would
    // otherwise prove nothing.
    QVERIFY(QApplication::activePopupWidget());
    f.startCalls[0].bound();
    f.settle();

    QVERIFY(!QApplication::activePopupWidget());
    QCOMPARE(f.browseCount(), 3);
    QCOMPARE(f.screen(), page({noService}, QStringLiteral("Proxy Started on "),
                              QStringLiteral("http://192.168.1.20:9000")));
}

// An answer to a browse that a later layout has replaced must change nothing, even when it brings
// a service.
void HomePageTest::lateBrowseStartIsIgnored()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pressStart();
    f.pick(0);
    f.settle();
    // The press came before the pick and so carried no address, which is why the test names the
    // bound one itself. The bind lays out the page again and starts browse 2.
    f.startCalls[0].onBound(QStringLiteral("192.168.1.20"), 9000);
    f.settle();
    QCOMPARE(f.browseCount(), 3);

    // Start 1 was replaced by the bind's layout before it completed.
    f.completeBrowse(1, {vrchat});
    // Still only listing 0 from the first chooser. A second one would mean that the late answer
    // had been taken.
    QCOMPARE(f.listingCount(), 1);
    QCOMPARE(f.screen(), page({noService}, QStringLiteral("Proxy Started on "),
                              QStringLiteral("http://192.168.1.20:9000")));

    // The browse of the current layout still counts. Its service on port 9100 is named in the
    // panel, while the link keeps the port 9000 that was bound.
    f.completeBrowse(2, {fakeInstance(QStringLiteral("Other"), 9100)});
    QCOMPARE(f.screen(),
             page({QStringLiteral("OSCJSON mDNS detected: Other on port 9100"), noInterfaces},
                  QStringLiteral("Proxy Started on "), QStringLiteral("http://192.168.1.20:9000")));
}

// The same rule one step later: the browse has answered and its listing is under way when a bind
// replaces the layout that asked for it.
void HomePageTest::lateListingIsIgnored()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pressStart();
    f.pick(0);
    f.settle();
    f.completeBrowse(1, {vrchat});
    QCOMPARE(f.listingCount(), 2);
    f.startCalls[0].onBound(QStringLiteral("192.168.1.20"), 9000); // listing 1 is still pending
    f.settle();

    // Listing 1 belongs to the replaced layout, so its addresses must not bring a chooser onto a
    // page whose own browse has found nothing.
    f.lister.complete(1, {eth0});
    f.settle();
    QCOMPARE(f.chooser(), nullptr);
    f.completeBrowse(2, {vrchat});
    QCOMPARE(f.screen(), page({detected, noInterfaces}, QStringLiteral("Proxy Started on "),
                              QStringLiteral("http://192.168.1.20:9000")));
    // Listing 2 was begun by the current browse and is used. It holds wlan0 instead of eth0, so
    // the label proves which listing filled the chooser.
    f.lister.complete(2, {wlan0});
    f.settle();
    QCOMPARE(f.chooser()->itemText(0), QStringLiteral(" 10.0.0.7"));
}

// Follows one page through services that come and go after the browse has begun. The line names
// the first service still present, and only the step from none to one starts a listing.
void HomePageTest::detectionLineFollowsTheBrowse()
{
    HomePageFixture f;
    f.completeBrowse(0);
    QCOMPARE(f.screen(), page({noService}));

    // The resolution finished just after browsing began.
    f.find(0, vrchat);
    QCOMPARE(f.screen(), page({detected, noInterfaces}));
    QCOMPARE(f.listingCount(), 1);
    f.lister.complete(0, {eth0});
    f.settle();
    QComboBox *chooser = f.chooser();
    QVERIFY(chooser);
    f.pick(0);
    f.settle();
    f.showChooser({eth0});
    chooser = f.chooser();
    // The pick started a second browse, so this is index 1, the one now shown. Both values are
    // taken here so that the checks below can tell whether anything new was started.
    const int browse = f.browseCount() - 1;
    const int listings = f.listingCount();

    // A second instance is not the first: nothing changes.
    f.find(browse, fakeInstance(QStringLiteral("Second"), 9100));
    QCOMPARE(f.screen(),
             page({detected, QStringLiteral("[ 192.168.1.20]"), QStringLiteral("<Start Proxy>")}));

    // The first one goes: the line names the one that is first now, and
    // the chooser under it stays, with its choice.
    f.lose(browse, vrchat);
    QCOMPARE(f.screen(),
             page({QStringLiteral("OSCJSON mDNS detected: Second on port 9100"),
                   QStringLiteral("[ 192.168.1.20]"), QStringLiteral("<Start Proxy>")}));
    QCOMPARE(f.chooser(), chooser);

    // All gone: no service, no chooser, no button.
    f.lose(browse, fakeInstance(QStringLiteral("Second"), 9100));
    QCOMPARE(f.screen(), page({noService}));

    // The game announces itself again, on another port.
    f.find(browse, fakeInstance(QStringLiteral("VRChat-Client-5F1A"), 9123));
    QCOMPARE(f.screen(),
             page({QStringLiteral("OSCJSON mDNS detected: VRChat-Client-5F1A on port 9123"),
                   noInterfaces}));
    // The chooser went away with the last service, so the returning one needs a fresh listing. The
    // count taken earlier is also the index of that new listing.
    QCOMPARE(f.listingCount(), listings + 1);
    f.lister.complete(listings, {eth0});
    f.settle();
    QCOMPARE(f.chooser()->currentIndex(), 0);
    // No change of the browse lays the page out.
    QCOMPARE(f.browseCount(), browse + 1);
    QVERIFY(f.failures.isEmpty());
}

// Finds and losses reported by browses of earlier layouts are ignored, just like their late
// completions.
void HomePageTest::replacedBrowseFirstFindIsIgnored()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pressStart();
    f.pick(0);
    f.settle();
    f.completeBrowse(1); // shows no service, and watches browse 1
    f.startCalls[0].onBound(QStringLiteral("192.168.1.20"), 9000);
    f.settle();

    f.find(1, vrchat);
    QCOMPARE(f.listingCount(), 1);
    QCOMPARE(f.screen(), page({noService}, QStringLiteral("Proxy Started on "),
                              QStringLiteral("http://192.168.1.20:9000")));

    // Nor do changes of browses that later layouts replaced, also of the
    // one that showed the chooser.
    f.completeBrowse(2, {vrchat});
    // Browse 0 showed a chooser and browse 1 showed no service. Both lost their place, so losing
    // the same service there must not clear the line that browse 2 wrote.
    f.lose(0, vrchat);
    f.lose(1, vrchat);
    QCOMPARE(f.screen(), page({detected, noInterfaces}, QStringLiteral("Proxy Started on "),
                              QStringLiteral("http://192.168.1.20:9000")));
}

// The numbers select the case of the switch in the test, so a new row needs a case of its own.
void HomePageTest::nonLayoutEventsStartNoBrowse_data()
{
    QTest::addColumn<int>("event");
    QTest::newRow("resize") << 0;
    QTest::newRow("palette of a dark theme") << 1;
    QTest::newRow("system theme change") << 2;
    QTest::newRow("hidden and shown again") << 3;
}

// Resizing, recolouring and hiding must not be taken for a reason to lay out the page, since that
// would drop the chooser and browse again.
void HomePageTest::nonLayoutEventsStartNoBrowse()
{
    QFETCH(int, event);
    HomePageFixture f;
    f.showChooser({eth0});
    QComboBox *chooser = f.chooser();
    const QStringList before = f.screen();

    switch (event) {
    case 0:
        f.page->resize(320, 700);
        break;
    case 1: {
        QPalette dark;
        dark.setColor(QPalette::Window, Qt::black);
        dark.setColor(QPalette::WindowText, Qt::white);
        QApplication::setPalette(dark);
        break;
    }
    case 2: {
        QEvent themeChange(QEvent::ThemeChange);
        QApplication::sendEvent(f.page.get(), &themeChange);
        break;
    }
    case 3:
        f.page->hide();
        f.page->show();
        break;
    }
    f.settle();
    // The palette belongs to the whole application. It is reset before the checks because a
    // failing check returns at once and would leave the dark colours to the tests that follow.
    QApplication::setPalette(QPalette());

    QCOMPARE(f.browseCount(), 1);
    QCOMPARE(f.listingCount(), 1);
    QCOMPARE(f.chooser(), chooser);
    QCOMPARE(f.screen(), before);
}

// A press hands over the chosen address and the browse whose service is on screen, and leaves the
// page as it is until a bind is reported.
void HomePageTest::pressPassesAddressAndShownBrowse()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pick(1);
    f.settle();
    f.showChooser({eth0});
    const QStringList before = f.screen();

    f.pressStart();
    f.pressStart();
    f.settle();

    QCOMPARE(f.startCalls.size(), 2);
    for (const StartProxyCall &call : std::as_const(f.startCalls)) {
        QCOMPARE(call.address, std::optional<QString>(QStringLiteral("fd00::20")));
        QVERIFY(call.browse);
        // The pick replaced browse 0, so the press must carry the browse at index 1. Each of the
        // two presses makes its own call with the same values.
        QCOMPARE(call.browse->id(), f.browser.browseRequests[1].browseId);
    }
    QVERIFY(f.startButton()->isEnabled());
    QCOMPARE(f.screen(), before);
    QCOMPARE(f.browseCount(), 2);
}

// The page does not pick an address on the user's behalf: the start gets none and has to deal with
// that itself.
void HomePageTest::pressBeforeChoicePassesNoAddress()
{
    HomePageFixture f;
    f.showChooser({eth0});
    const QStringList before = f.screen();
    f.pressStart();
    f.settle();

    QCOMPARE(f.startCalls.size(), 1);
    QCOMPARE(f.startCalls[0].address, std::nullopt);
    QCOMPARE(f.startCalls[0].browse->id(), f.browser.browseRequests[0].browseId);
    QCOMPARE(f.screen(), before);
    QCOMPARE(f.browseCount(), 1);
}

// Brings chooser, button, link and copy button onto the page together, then walks through them in
// their visual order by keyboard.
void HomePageTest::tabReachesEveryControl()
{
    HomePageFixture f;
    f.showChooser({eth0});
    f.pick(0);
    f.pressStart();
    f.startCalls[0].bound();
    f.settle();
    // The bind laid out the page without a chooser or button, so a service and a listing are
    // needed once more.
    f.showChooser({eth0});

    f.page->activateWindow();
    // Keyboard focus is only given to widgets of the active window, so the focus checks would fail
    // before this.
    QVERIFY(QTest::qWaitForWindowActive(f.page.get()));
    QComboBox *chooser = f.chooser();
    chooser->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), chooser);
    QTest::keyClick(chooser, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), f.startButton());
    QTest::keyClick(f.startButton(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), f.link());
    QTest::keyClick(f.link(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), f.copyButton());

    for (QWidget *control :
         {static_cast<QWidget *>(chooser), static_cast<QWidget *>(f.startButton()),
          static_cast<QWidget *>(f.link()), static_cast<QWidget *>(f.copyButton())})
        QVERIFY2(!control->accessibleName().isEmpty(), control->metaObject()->className());
}

// A label that does not wrap would force the page to be as wide as its text. The page must shrink
// below that and the text must grow in height instead.
void HomePageTest::descriptionWrapsInNarrowWindow()
{
    HomePageFixture f;
    auto *text = f.page->findChild<QLabel *>(QStringLiteral("description"));
    QVERIFY(text);
    const int oneLineWidth = text->fontMetrics().horizontalAdvance(description);

    f.page->resize(oneLineWidth / 2, 480);
    f.settle();
    // Checks that the resize was really granted. A minimum width imposed by the layout would keep
    // the page wide, and the text would have no need to wrap.
    QVERIFY2(f.page->width() < oneLineWidth, "the page should not need the description's width");
    QVERIFY(text->width() <= f.page->width());
    QVERIFY2(text->height() >= 2 * text->fontMetrics().height(),
             "the description should wrap onto more lines");
    // Wrapping alone is not enough: the label must be as tall as its text needs at this width, or
    // the last lines are cut off.
    QVERIFY(text->height() >= text->heightForWidth(text->width()));
}

void HomePageTest::detectionLineShowsNameAsAnnounced_data()
{
    QTest::addColumn<QString>("name");
    // Instance names are free text from the network.
    QTest::newRow("tags") << QStringLiteral("<b>Studio</b> PC");
    // Reading this as rich text would turn the entity into a bracket and drop the tags. The line
    // has to keep each character as it was announced.
    QTest::newRow("escaped bracket") << QStringLiteral("A&lt;3 <i>x</i>");
    QTest::newRow("image tag") << QStringLiteral("<img src=\"file:///etc/hostname\">VRChat");
}

// A label that guesses its text format would treat such names as markup, and an image tag could
// even make it load a file.
void HomePageTest::detectionLineShowsNameAsAnnounced()
{
    QFETCH(QString, name);
    HomePageFixture f;
    f.completeBrowse(0, {fakeInstance(name, 9000)});
    QCOMPARE(f.screen(), page({QStringLiteral("OSCJSON mDNS detected: ") + name +
                                   QStringLiteral(" on port 9000"),
                               noInterfaces}));
}

// A found service is named only after its check has passed, and the order of finding does not let
// an unchecked one through.
void HomePageTest::detectionNamesOnlyACheckedService()
{
    HomePageFixture f;
    // Checks now wait for the test to pass or fail them by index, in the order of the services
    // handed to the browse.
    f.serviceCheck.passAll = false;
    const FoundService other = fakeInstance(QStringLiteral("VRChat-Client-OTHER"), 7777);
    f.completeBrowse(0, {other, vrchat});
    QCOMPARE(f.serviceCheck.requests.size(), 2);
    QCOMPARE(f.screen(), page({noService}));

    // The other host's instance resolved first, but fails its check.
    f.serviceCheck.fail(0, QStringLiteral("127.0.0.1:7777 is not an OSCQuery service"));
    f.settle();
    QCOMPARE(f.screen(), page({noService}));
    f.serviceCheck.pass(1);
    f.settle();
    QCOMPARE(f.screen(), page({detected, noInterfaces}));
    // A rejected service leaves no mark on the page. The debug line is the only place that tells
    // its name, its port and the reason.
    QCOMPARE(f.debugLines, QStringList{QStringLiteral(
                               "Ignoring OSCJSON mDNS service \"VRChat-Client-OTHER\" on port "
                               "7777: 127.0.0.1:7777 is not an OSCQuery service")});
}

// Supplies a main with the application object that widgets need. The include after it is required
// because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(HomePageTest)
#include "HomePageTest.moc"

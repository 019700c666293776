// SPDX-License-Identifier: MIT

#include "discovery/ServiceBrowse.h"
#include "discovery/DetectionView.h"
#include "discovery/FollowedInstances.h"
#include "support/FakeDnsSdBrowser.h"
#include "support/FakeServiceCheck.h"
#include "support/FoundServicePrinting.h"

#include "common/Console.h"
#include "common/Pending.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");

// One thing the browser does during a browse, as a test script step.
struct Step
{
    enum Kind { Found, Lost, PassCheck, FailCheck, Refused } kind;
    QByteArray label;                           // the instance's own label, as heard
    QString type = oscType;                     // the service type it is of
    QList<quint16> ports = {};                  // what the service records of a Found step name
    int request = -1;                           // which check the step answers
    QString reason = QString();                 // why a FailCheck fails
    std::optional<quint16> port = std::nullopt; // the port a Refused step names
};
using Script = QList<Step>;

// The instance reported present, its service records at ports (the newest last).
Step found(const QByteArray &label, const QList<quint16> &ports, const QString &type = oscType)
{
    return {Step::Found, label, type, ports};
}
Step lost(const QByteArray &label, const QString &type = oscType)
{
    return {Step::Lost, label, type};
}
Step passCheck(int check)
{
    return {Step::PassCheck, {}, oscType, {}, check};
}
Step failCheck(int check, const QString &reason)
{
    return {Step::FailCheck, {}, oscType, {}, check, reason};
}
// A relayed fetch found the port refused.
Step refused(quint16 port)
{
    return {Step::Refused, {}, oscType, {}, -1, {}, port};
}

InstanceRecords reported(const Step &step)
{
    InstanceRecords instance;
    if (!step.label.isEmpty()) {
        instance.name = DnsName{step.label} + dnsName(step.type.toUtf8().constData());
        instance.name.append("local");
    }
    instance.type = step.type;
    instance.host = DnsName{"gaming-pc", "local"};
    instance.ports = step.ports;
    return instance;
}

// "name:port" (or "name/type:port" for other types) per record, in list order.
QStringList described(const QList<FoundService> &services)
{
    QStringList lines;
    for (const FoundService &s : services) {
        QString line = s.name.value_or(QStringLiteral("<no name>"));
        if (s.type != oscType)
            line += QLatin1Char('/') + s.type.value_or(QStringLiteral("<no type>"));
        lines << line + QLatin1Char(':') +
                     (s.port ? QString::number(*s.port) : QStringLiteral("-"));
    }
    return lines;
}

// Delivers everything the event loop has queued: watcher callbacks and the
// reactions they post in turn. The fake browser does nothing on a timer.
void settle()
{
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

enum class StartEvent { Accept, Begin, Refuse, Fail, BeginOther, FailOther };
enum class StartResult { Pending, Completed, Failed };

} // namespace

Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(StartEvent)
Q_DECLARE_METATYPE(StartResult)
Q_DECLARE_METATYPE(BrowseStartState)
Q_DECLARE_METATYPE(std::optional<QString>)

class ServiceBrowseTest : public QObject
{
    Q_OBJECT

    // The local-service check of every browse here; it passes at once
    // unless a test answers the checks itself.
    FakeServiceCheck m_check;
    QStringList m_console;

private:
    // A browse whose start the fake has accepted and begun.
    ServiceBrowsePtr runningBrowse(FakeDnsSdBrowser &browser, ServiceChoice choice = {})
    {
        QFuture<ServiceBrowsePtr> start =
            startBrowse(&browser, oscType, m_check.function(), std::move(choice));
        const int request = int(browser.browseRequests.size()) - 1;
        browser.accept(request);
        browser.begin(request);
        [&] { QTRY_VERIFY(start.isFinished()); }();
        settle();
        const Outcome<ServiceBrowsePtr> outcome = outcomeOf(start);
        return outcome.ok() ? *outcome.value : nullptr;
    }

    void play(FakeDnsSdBrowser &browser, ServiceBrowse &browse, const Script &script)
    {
        const QString browseId = browse.id();
        for (const Step &step : script) {
            switch (step.kind) {
            case Step::Found:
                emit browser.instanceFound(browseId, reported(step));
                break;
            case Step::Lost:
                emit browser.instanceLost(browseId, reported(step));
                break;
            case Step::PassCheck:
                m_check.pass(step.request);
                break;
            case Step::FailCheck:
                m_check.fail(step.request, step.reason);
                break;
            case Step::Refused:
                browse.fetchRefused(*step.port);
                break;
            }
            settle();
        }
    }

    // Plays the script on a running browse and compares the outcome.
    void playAndCompare(const Script &script, const std::optional<QList<int>> &checked,
                        const QStringList &found, const QStringList &console)
    {
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);

        play(browser, *browse, script);

        QCOMPARE(described(browse->foundServices()), found);
        if (checked) {
            QList<int> ports;
            for (const FakeServiceCheck::Request &request : std::as_const(m_check.requests))
                ports << request.instance.port.value_or(0) *
                             (request.kind == CheckKind::Recheck ? -1 : 1);
            QCOMPARE(ports, *checked);
        }
        QCOMPARE(m_console, console);
    }

private slots:
    void init()
    {
        m_check = FakeServiceCheck();
        m_check.passAll = true;
        m_console.clear();
        Console::setSink([this](Console::Stream, const QString &line) { m_console << line; });
    }
    void cleanup() { Console::setSink({}); }

    void startCompletesAfterAcceptAndBegun_data()
    {
        QTest::addColumn<QList<StartEvent>>("events");
        QTest::addColumn<StartResult>("result");
        using E = StartEvent;
        using R = StartResult;
        QTest::newRow("nothing yet") << QList<E>{} << R::Pending;
        QTest::newRow("accepted only") << QList<E>{E::Accept} << R::Pending;
        QTest::newRow("begun only") << QList<E>{E::Begin} << R::Pending;
        QTest::newRow("accepted, then begun") << QList<E>{E::Accept, E::Begin} << R::Completed;
        QTest::newRow("begun, then accepted") << QList<E>{E::Begin, E::Accept} << R::Completed;
        QTest::newRow("another browse begun") << QList<E>{E::Accept, E::BeginOther} << R::Pending;
        QTest::newRow("refused") << QList<E>{E::Refuse} << R::Failed;
        QTest::newRow("begun, then refused") << QList<E>{E::Begin, E::Refuse} << R::Failed;
        QTest::newRow("failed to begin before accept") << QList<E>{E::Fail} << R::Failed;
        QTest::newRow("accepted, then failed to begin")
            << QList<E>{E::Accept, E::Fail} << R::Failed;
        QTest::newRow("another browse failed")
            << QList<E>{E::FailOther, E::Accept, E::Begin} << R::Completed;
        QTest::newRow("failed to begin, then begun")
            << QList<E>{E::Accept, E::Fail, E::Begin} << R::Failed;
    }
    void startCompletesAfterAcceptAndBegun()
    {
        QFETCH(QList<StartEvent>, events);
        QFETCH(StartResult, result);
        FakeDnsSdBrowser browser;
        QFuture<ServiceBrowsePtr> start = startBrowse(&browser, oscType, m_check.function());
        QCOMPARE(browser.browseRequests.size(), 1);
        QCOMPARE(browser.browseRequests[0].serviceType, oscType);
        const QString id = browser.browseRequests[0].browseId;

        for (StartEvent event : events) {
            switch (event) {
            case StartEvent::Accept:
                browser.accept(0);
                break;
            case StartEvent::Begin:
                browser.begin(0);
                break;
            case StartEvent::Refuse:
                browser.refuse(0, QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"));
                break;
            case StartEvent::Fail:
                emit browser.browsingFailed(id, QStringLiteral("org.freedesktop.Avahi.Failure"),
                                            QStringLiteral("no interfaces"));
                break;
            case StartEvent::BeginOther:
                emit browser.browsingBegun(QStringLiteral("another-browse"));
                break;
            case StartEvent::FailOther:
                emit browser.browsingFailed(QStringLiteral("another-browse"),
                                            QStringLiteral("org.freedesktop.Avahi.Failure"),
                                            QStringLiteral("no interfaces"));
                break;
            }
            settle();
        }

        switch (result) {
        case StartResult::Pending:
            QVERIFY(!start.isFinished());
            break;
        case StartResult::Completed: {
            QVERIFY(start.isFinished());
            const Outcome<ServiceBrowsePtr> outcome = outcomeOf(start);
            QVERIFY(outcome.ok());
            QCOMPARE((*outcome.value)->id(), id);
            QVERIFY((*outcome.value)->foundServices().isEmpty());
            break;
        }
        case StartResult::Failed: {
            QVERIFY(start.isFinished());
            const Outcome<ServiceBrowsePtr> outcome = outcomeOf(start);
            QVERIFY(!outcome.ok());
            QVERIFY(outcome.failure);
            break;
        }
        }
    }

    void failureCarriesTheBrowsersCauseAndMessage()
    {
        FakeDnsSdBrowser browser;
        QFuture<ServiceBrowsePtr> start = startBrowse(&browser, oscType, m_check.function());
        browser.accept(0);
        emit browser.browsingFailed(browser.lastBrowseId(),
                                    QStringLiteral("org.freedesktop.Avahi.NoNetworkError"),
                                    QStringLiteral("No suitable network protocol available"));
        QTRY_VERIFY(start.isFinished());
        const Outcome<ServiceBrowsePtr> outcome = outcomeOf(start);
        QVERIFY(outcome.failure);
        QVERIFY(outcome.failure->message().contains(u"org.freedesktop.Avahi.NoNetworkError"));
        QVERIFY(outcome.failure->message().contains(u"No suitable network protocol available"));
    }

    void failedStartTakesNoFurtherReports()
    {
        FakeDnsSdBrowser browser;
        QFuture<ServiceBrowsePtr> start = startBrowse(&browser, oscType, m_check.function());
        const QString id = browser.lastBrowseId();
        emit browser.instanceFound(id, fakeRecords(u"Before"_qs, {9000}));
        emit browser.browsingFailed(id, QStringLiteral("org.freedesktop.Avahi.Failure"),
                                    QStringLiteral("failed"));
        emit browser.instanceFound(id, fakeRecords(u"Queued after"_qs, {9001}));
        settle();
        emit browser.instanceFound(id, fakeRecords(u"After"_qs, {9002}));
        browser.accept(0);
        browser.begin(0);
        settle();

        QVERIFY(start.isFinished());
        QVERIFY(!outcomeOf(start).ok());
        QCOMPARE(m_check.requests.size(), 1);
        QCOMPARE(m_check.requests[0].instance.name, QStringLiteral("Before"));
    }

    void reportsBeforeCompletionAreHandledAtOnce()
    {
        m_check.passAll = false;
        FakeDnsSdBrowser browser;
        QFuture<ServiceBrowsePtr> start = startBrowse(&browser, oscType, m_check.function());
        const QString id = browser.lastBrowseId();
        emit browser.instanceFound(id, fakeRecords(u"Checked"_qs, {9000}));
        emit browser.instanceFound(id, fakeRecords(u"Still checking"_qs, {9001}));
        settle();
        m_check.pass(0);
        settle();
        browser.accept(0);
        browser.begin(0);
        QTRY_VERIFY(start.isFinished());

        const ServiceBrowsePtr browse = *outcomeOf(start).value;
        QCOMPARE(described(browse->foundServices()), QStringList{u"Checked:9000"_qs});
        m_check.pass(1);
        QTRY_COMPARE(described(browse->foundServices()),
                     (QStringList{u"Checked:9000"_qs, u"Still checking:9001"_qs}));
    }

    void foundAndLostReports_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QStringList>("found");

        QTest::newRow("one instance") << Script{found("A", {9000})} << QStringList{u"A:9000"_qs};
        QTest::newRow("in the order reported") << Script{found("B", {9002}), found("A", {9001})}
                                               << QStringList{u"B:9002"_qs, u"A:9001"_qs};
        QTest::newRow("no service record: not listed")
            << Script{found("A", {}), found("B", {9002})} << QStringList{u"B:9002"_qs};
        QTest::newRow("reported twice, listed once")
            << Script{found("A", {9001}), found("A", {9001})} << QStringList{u"A:9001"_qs};
        QTest::newRow("lost removes the instance")
            << Script{found("A", {9001}), found("B", {9002}), lost("A")}
            << QStringList{u"B:9002"_qs};
        QTest::newRow("lost and found again goes to the end")
            << Script{found("A", {9001}), found("B", {9002}), lost("A"), found("A", {9003})}
            << QStringList{u"B:9002"_qs, u"A:9003"_qs};
        QTest::newRow("lost for an absent instance changes nothing")
            << Script{found("A", {9001}), lost("C"), lost("A", u"_http._tcp"_qs)}
            << QStringList{u"A:9001"_qs};
        QTest::newRow("reports without a name are ignored")
            << Script{found("A", {9001}), found({}, {9002}), lost({})} << QStringList{u"A:9001"_qs};
        QTest::newRow("names compare with case")
            << Script{found("A", {9001}), found("a", {9002}), lost("a")}
            << QStringList{u"A:9001"_qs};
        QTest::newRow("same name, other type is another instance")
            << Script{found("A", {9001}), found("A", {9002}, u"_http._tcp"_qs)}
            << QStringList{u"A:9001"_qs, u"A/_http._tcp:9002"_qs};
        // Not UTF-8: both read as "VRChat-\ufffd", yet they are two names.
        QTest::newRow("labels that read alike as text stay apart")
            << Script{found("VRChat-\xff", {9001}), found("VRChat-\xfe", {9002}),
                      lost("VRChat-\xff")}
            << QStringList{u"VRChat-\ufffd:9002"_qs};
    }
    void foundAndLostReports()
    {
        QFETCH(Script, script);
        QFETCH(QStringList, found);
        // Every check passes at once: the order is that of the reports.
        playAndCompare(script, std::nullopt, found, {});
    }

    void checkBeforeAdd_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QList<int>>("checked"); // the ports checks were asked for
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<QStringList>("console");
        const QString nothingOn9001 = u"nothing answers on 127.0.0.1:9001"_qs;
        const QString ignoredA =
            u"Ignoring OSCJSON mDNS service \"A\" on port 9001: nothing answers on 127.0.0.1:9001"_qs;

        QTest::newRow("reported, not yet checked: not listed")
            << Script{found("A", {9001})} << QList<int>{9001} << QStringList{} << QStringList{};
        QTest::newRow("listed once its check passes")
            << Script{found("A", {9001}), passCheck(0)} << QList<int>{9001}
            << QStringList{u"A:9001"_qs} << QStringList{};
        QTest::newRow("ordered by completion of the checks")
            << Script{found("A", {9001}), found("B", {9002}), passCheck(1), passCheck(0)}
            << QList<int>{9001, 9002} << QStringList{u"B:9002"_qs, u"A:9001"_qs} << QStringList{};
        QTest::newRow("failed check leaves the instance out, with one line")
            << Script{found("A", {9001}), found("B", {9002}), failCheck(0, nothingOn9001),
                      passCheck(1)}
            << QList<int>{9001, 9002} << QStringList{u"B:9002"_qs} << QStringList{ignoredA};
        QTest::newRow("lost while checking is added anyway")
            << Script{found("A", {9001}), lost("A"), passCheck(0)} << QList<int>{9001}
            << QStringList{u"A:9001"_qs} << QStringList{};
        QTest::newRow("lost while checking, then the check fails")
            << Script{found("A", {9001}), lost("A"), failCheck(0, nothingOn9001)}
            << QList<int>{9001} << QStringList{} << QStringList{ignoredA};
        QTest::newRow("lost after its check removes it")
            << Script{found("A", {9001}), passCheck(0), lost("A")} << QList<int>{9001}
            << QStringList{} << QStringList{};
        QTest::newRow("reported again while checked: one check")
            << Script{found("A", {9001}), found("A", {9001}), passCheck(0)} << QList<int>{9001}
            << QStringList{u"A:9001"_qs} << QStringList{};
        QTest::newRow("reported again while listed is not checked again")
            << Script{found("A", {9001}), passCheck(0), found("A", {9001})} << QList<int>{9001}
            << QStringList{u"A:9001"_qs} << QStringList{};
        QTest::newRow("found again after a failed check and a loss is checked again")
            << Script{found("A", {9001}), failCheck(0, nothingOn9001), lost("A"),
                      found("A", {9001}), passCheck(1)}
            << QList<int>{9001, 9001} << QStringList{u"A:9001"_qs} << QStringList{ignoredA};
        QTest::newRow("no service record: nothing checked")
            << Script{found("A", {})} << QList<int>{} << QStringList{} << QStringList{};
        QTest::newRow("a name from the network stays on its line")
            << Script{found("Evil\nName \"x\"\xe2\x80\xa8", {9001}),
                      failCheck(0, u"127.0.0.1:9001 is not an OSCQuery service"_qs)}
            << QList<int>{9001} << QStringList{}
            << QStringList{
                   u"Ignoring OSCJSON mDNS service \"Evil\\u000aName \\u0022x\\u0022\\u2028\" "
                   u"on port 9001: 127.0.0.1:9001 is not an OSCQuery service"_qs};
    }
    void checkBeforeAdd()
    {
        QFETCH(Script, script);
        QFETCH(QList<int>, checked);
        QFETCH(QStringList, found);
        QFETCH(QStringList, console);
        m_check.passAll = false;
        playAndCompare(script, checked, found, console);
    }

    // A service that restarts takes a new port under its name: its records
    // name both ports for a while, and the one in use is the newest that
    // passed its check. Rechecks after a refusal show as negative ports.
    void followsTheInstancesPorts_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QList<int>>("checked");
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<QStringList>("console");
        const Script listed{found("A", {9001}), passCheck(0), found("B", {8000}), passCheck(1)};
        const QString a9002 = u"Ignoring OSCJSON mDNS service \"A\" on port 9002: gone"_qs;
        const QString a9001 = u"Ignoring OSCJSON mDNS service \"A\" on port 9001: gone"_qs;

        QTest::newRow("a newer port takes over at the instance's place")
            << listed + Script{found("A", {9001, 9002}), passCheck(2)}
            << QList<int>{9001, 8000, 9002} << QStringList{u"A:9002"_qs, u"B:8000"_qs}
            << QStringList{};
        QTest::newRow("a newer port is used only once it passes")
            << listed + Script{found("A", {9001, 9002})} << QList<int>{9001, 8000, 9002}
            << QStringList{u"A:9001"_qs, u"B:8000"_qs} << QStringList{};
        QTest::newRow("a newer port that fails leaves the old one in use")
            << listed + Script{found("A", {9001, 9002}), failCheck(2, u"gone"_qs)}
            << QList<int>{9001, 8000, 9002} << QStringList{u"A:9001"_qs, u"B:8000"_qs}
            << QStringList{a9002};
        QTest::newRow("the port whose record goes is dropped")
            << listed + Script{found("A", {9001, 9002}), passCheck(2), found("A", {9001})}
            << QList<int>{9001, 8000, 9002} << QStringList{u"A:9001"_qs, u"B:8000"_qs}
            << QStringList{};
        QTest::newRow("no record left: the instance goes")
            << listed + Script{found("A", {})} << QList<int>{9001, 8000}
            << QStringList{u"B:8000"_qs} << QStringList{};
        QTest::newRow("two ports in the first report: the newer once it passes")
            << Script{found("A", {9001, 9002}), passCheck(1)} << QList<int>{9001, 9002}
            << QStringList{u"A:9002"_qs} << QStringList{};
        QTest::newRow("two ports in the first report: the older while the newer is checked")
            << Script{found("A", {9001, 9002}), passCheck(0)} << QList<int>{9001, 9002}
            << QStringList{u"A:9001"_qs} << QStringList{};
        QTest::newRow("refused: checked again at once, dropped when it fails")
            << listed + Script{refused(9001), failCheck(2, u"gone"_qs)}
            << QList<int>{9001, 8000, -9001} << QStringList{u"B:8000"_qs} << QStringList{a9001};
        QTest::newRow("refused, but it answers the check: stays")
            << listed + Script{refused(9001), refused(9001), passCheck(2)}
            << QList<int>{9001, 8000, -9001} << QStringList{u"A:9001"_qs, u"B:8000"_qs}
            << QStringList{};
        QTest::newRow("refused at a port nobody uses: nothing checked")
            << listed + Script{refused(7000)} << QList<int>{9001, 8000}
            << QStringList{u"A:9001"_qs, u"B:8000"_qs} << QStringList{};
        QTest::newRow("refused while a newer port is checked: kept until it passes")
            << listed + Script{found("A", {9001, 9002}), refused(9001), failCheck(3, u"gone"_qs)}
            << QList<int>{9001, 8000, 9002, -9001} << QStringList{u"A:9001"_qs, u"B:8000"_qs}
            << QStringList{a9001};
        QTest::newRow("refused while a newer port is checked, which then passes")
            << listed + Script{found("A", {9001, 9002}), refused(9001), failCheck(3, u"gone"_qs),
                               passCheck(2)}
            << QList<int>{9001, 8000, 9002, -9001} << QStringList{u"A:9002"_qs, u"B:8000"_qs}
            << QStringList{a9001};
        QTest::newRow("dropped, then announced on a new port: listed again at the end")
            << listed + Script{refused(9001), failCheck(2, u"gone"_qs), found("A", {9001, 9002}),
                               passCheck(3)}
            << QList<int>{9001, 8000, -9001, 9002} << QStringList{u"B:8000"_qs, u"A:9002"_qs}
            << QStringList{a9001};
    }
    void followsTheInstancesPorts()
    {
        QFETCH(Script, script);
        QFETCH(QList<int>, checked);
        QFETCH(QStringList, found);
        QFETCH(QStringList, console);
        m_check.passAll = false;
        playAndCompare(script, checked, found, console);
    }

    // Users see a move as one change of the listed instance, never as a
    // loss and a find (which would close the window's listener).
    void aMoveIsOneChange()
    {
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        play(browser, *browse, {found("A", {9001})});
        QStringList seen;
        connect(browse.get(), &ServiceBrowse::foundChanged, this,
                [&] { seen << described(browse->foundServices()).join(u' '); });
        play(browser, *browse, {found("A", {9001, 9002}), found("A", {9002}), refused(9002)});
        QCOMPARE(seen, (QStringList{u"A:9002"_qs}));
    }

    // What the browser reports is what the browse lists: the name's text,
    // the type, the host, the port in use and the TXT, and the name as the
    // labels heard, which is what the browse hands back to the browser.
    void theReportCarriesTheRecords_data()
    {
        QTest::addColumn<QByteArray>("label");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QByteArray("VRChat-Client-1A2B3C") << u"VRChat-Client-1A2B3C"_qs;
        QTest::newRow("a dot in the label") << QByteArray("Studio.PC") << u"Studio.PC"_qs;
        QTest::newRow("UTF-8") << QByteArray("Caf\xc3\xa9") << u"Caf\u00e9"_qs;
        QTest::newRow("63 bytes, not UTF-8")
            << QByteArray(63, '\xff') << QString(63, QChar(0xfffd));
    }
    void theReportCarriesTheRecords()
    {
        QFETCH(QByteArray, label);
        QFETCH(QString, text);
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser, ServiceChoice{text});
        QVERIFY(browse);
        InstanceRecords records;
        records.name = DnsName{label, "_oscjson", "_tcp", "local"};
        records.type = oscType;
        records.host = DnsName{"gaming-pc", "local"};
        records.ports = {9000, 9001};
        records.txt = TxtRecord{{u"txtvers"_qs, QByteArray("1")}, {u"flag"_qs, std::nullopt}};
        emit browser.instanceFound(browse->id(), records);
        QTRY_COMPARE(browse->foundServices().size(), 1);

        FoundService listed;
        listed.name = text;
        listed.type = oscType;
        listed.host = u"gaming-pc.local"_qs;
        listed.port = 9001;
        listed.txt = records.txt;
        listed.dnsName = records.name;
        QCOMPARE(browse->foundServices().first(), listed);
        QCOMPARE(browser.servedNames, QList<DnsName>{records.name});
    }

    void browsesKeepSeparateLists()
    {
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr first = runningBrowse(browser);
        const ServiceBrowsePtr second = runningBrowse(browser);
        QVERIFY(first && second);
        QVERIFY(first->id() != second->id());

        emit browser.instanceFound(first->id(), fakeRecords(u"A"_qs, {9001}));
        emit browser.instanceFound(second->id(), fakeRecords(u"B"_qs, {9002}));
        emit browser.instanceFound(u"not-a-browse"_qs, fakeRecords(u"C"_qs, {9003}));
        settle();
        QCOMPARE(described(first->foundServices()), QStringList{u"A:9001"_qs});
        QCOMPARE(described(second->foundServices()), QStringList{u"B:9002"_qs});

        emit browser.instanceLost(second->id(), fakeRecords(u"A"_qs));
        emit browser.instanceLost(u"not-a-browse"_qs, fakeRecords(u"A"_qs));
        settle();
        QCOMPARE(described(first->foundServices()), QStringList{u"A:9001"_qs});
        emit browser.instanceLost(second->id(), fakeRecords(u"B"_qs));
        settle();
        QCOMPARE(described(first->foundServices()), QStringList{u"A:9001"_qs});
        QVERIFY(second->foundServices().isEmpty());
    }

    void foundServicesIsACopy()
    {
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        emit browser.instanceFound(browse->id(), fakeRecords(u"A"_qs, {9000}));
        QTRY_COMPARE(browse->foundServices().size(), 1);

        const QList<FoundService> taken = browse->foundServices();
        emit browser.instanceLost(browse->id(), fakeRecords(u"A"_qs));
        emit browser.instanceFound(browse->id(), fakeRecords(u"B"_qs, {9000}));
        QTRY_COMPARE(described(browse->foundServices()), QStringList{u"B:9000"_qs});
        QCOMPARE(described(taken), QStringList{u"A:9000"_qs});
    }

    void idIsAFreshLowercaseVersion4Uuid()
    {
        FakeDnsSdBrowser browser;
        startBrowse(&browser, oscType, m_check.function());
        startBrowse(&browser, oscType, m_check.function());
        const QRegularExpression uuidV4(
            u"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"_qs);
        for (const FakeDnsSdBrowser::BrowseRequest &request : std::as_const(browser.browseRequests))
            QVERIFY2(uuidV4.match(request.browseId).hasMatch(), qPrintable(request.browseId));
        QVERIFY(browser.browseRequests[0].browseId != browser.browseRequests[1].browseId);
    }

    void browseReleasedWithReportsQueuedIsGone()
    {
        FakeDnsSdBrowser browser;
        ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        const QString id = browse->id();
        emit browser.instanceFound(id, fakeRecords(u"A"_qs, {9000}));
        QPointer<ServiceBrowse> watched = browse.get();
        browse.reset();
        QVERIFY(watched.isNull());
        // Its queued report and later ones reach nothing and break nothing.
        emit browser.instanceFound(id, fakeRecords(u"B"_qs, {9001}));
        settle();
        QVERIFY(m_check.requests.isEmpty());
    }

    void browseReleasedWhileCheckingIsGone()
    {
        m_check.passAll = false;
        FakeDnsSdBrowser browser;
        ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        emit browser.instanceFound(browse->id(), fakeRecords(u"A"_qs, {9000}));
        settle();
        QCOMPARE(m_check.requests.size(), 1);
        QPointer<ServiceBrowse> watched = browse.get();
        browse.reset();
        QVERIFY(watched.isNull());
        // The late outcome of its check reaches nothing and writes nothing.
        m_check.fail(0, u"nothing answers on 127.0.0.1:9000"_qs);
        settle();
        QVERIFY(m_console.isEmpty());
    }

    // The browse tells the browser what it lacks, so that the browser asks
    // the network only then: it searches until the game's own instance is
    // listed, and the instance it serves keeps its records.
    void tellsTheBrowserWhatItServesAndLacks()
    {
        FakeDnsSdBrowser browser;
        ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        const QString id = browse->id();
        emit browser.instanceFound(id, fakeRecords(u"OSC App"_qs, {9001}));
        QTRY_COMPARE(browse->foundServices().size(), qsizetype(1));
        emit browser.instanceFound(id, fakeRecords(u"VRChat-Client-1A2B3C"_qs, {9000}));
        QTRY_COMPARE(browse->foundServices().size(), qsizetype(2));
        QCOMPARE(browse->servedService()->name, u"VRChat-Client-1A2B3C"_qs);
        emit browser.instanceLost(id, fakeRecords(u"VRChat-Client-1A2B3C"_qs));
        settle();
        QCOMPARE(browse->servedService()->name, u"OSC App"_qs);
        browse.reset();
        QCOMPARE(browser.told, (QStringList{u"serving OSC App"_qs, u"not serving OSC App"_qs,
                                            u"serving VRChat-Client-1A2B3C"_qs, u"not searching"_qs,
                                            u"not serving VRChat-Client-1A2B3C"_qs,
                                            u"serving OSC App"_qs, u"searching"_qs, u"ended"_qs}));
    }

    // A browser that reports from inside the calls the browse makes to it,
    // as the querier once did (a change of the served instance let held
    // records end, and their loss was reported at once): the browse still
    // handles one change to its end before it reads the next report, so
    // no change of its list begins inside another, and what it last told
    // the browser matches what it serves.
    void noReportReachesTheBrowseInsideItsOwnCall_data()
    {
        QTest::addColumn<QString>("toldLine");
        QTest::addColumn<QStringList>("told");
        QTest::newRow("lost as soon as it is served")
            << u"serving VRChat-Client-1A2B3C"_qs
            << QStringList{u"serving VRChat-Client-1A2B3C"_qs, u"not searching"_qs,
                           u"not serving VRChat-Client-1A2B3C"_qs, u"searching"_qs};
        QTest::newRow("lost as soon as the search ends")
            << u"not searching"_qs
            << QStringList{u"serving VRChat-Client-1A2B3C"_qs, u"not searching"_qs,
                           u"not serving VRChat-Client-1A2B3C"_qs, u"searching"_qs};
    }
    void noReportReachesTheBrowseInsideItsOwnCall()
    {
        QFETCH(QString, toldLine);
        QFETCH(QStringList, told);
        FakeDnsSdBrowser browser;
        ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        const InstanceRecords game = fakeRecords(u"VRChat-Client-1A2B3C"_qs, {9000});
        browser.onTold = [&](const QString &line) {
            if (line == toldLine)
                emit browser.instanceLost(browse->id(), game);
        };
        // At every change, the browser was last told of the instance served now.
        QStringList mismatches;
        connect(browse.get(), &ServiceBrowse::foundChanged, this, [&] {
            const QStringList serving = browser.told.filter(QRegularExpression(u"serving "_qs));
            const std::optional<FoundService> served = browse->servedService();
            const QString expected = served ? u"serving "_qs + *served->name : QString();
            const QString last = serving.isEmpty() || serving.last().startsWith(u"not "_qs)
                                     ? QString()
                                     : serving.last();
            if (last != expected)
                mismatches << last + u" / "_qs + expected;
        });
        browser.told.clear();
        emit browser.instanceFound(browse->id(), game);
        settle();
        // The control: the loss was reported, and handled.
        QVERIFY(browse->foundServices().isEmpty());
        QCOMPARE(mismatches, QStringList{});
        QCOMPARE(browser.told, told);
        QVERIFY(!browse->servedService());
    }

    // More instances than a browse follows, whose checks failed or are still
    // out: the list keeps to its bound, and the game's own instance, reported
    // after them all, is still followed and listed. An instance given up
    // for it has its check cancelled.
    void theGameIsNeverCrowdedOut_data()
    {
        QTest::addColumn<bool>("othersFailed");
        QTest::newRow("the others failed their checks") << true;
        QTest::newRow("the others are still being checked") << false;
    }
    void theGameIsNeverCrowdedOut()
    {
        QFETCH(bool, othersFailed);
        m_check.passAll = false;
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        const int others = int(FollowedInstances::maxFollowed) + 8;
        for (int i = 0; i < others; ++i) {
            emit browser.instanceFound(browse->id(), fakeRecords(u"Fake-%1"_qs.arg(i), {9100}));
            settle();
            if (othersFailed && i < m_check.requests.size())
                m_check.fail(int(m_check.requests.size()) - 1, u"nothing answers"_qs);
            settle();
        }
        QVERIFY(browse->followedCount() <= FollowedInstances::maxFollowed);
        // Failed ones make room for others; pending ones are kept.
        QCOMPARE(m_check.requests.size(),
                 othersFailed ? qsizetype(others) : FollowedInstances::maxFollowed);
        emit browser.instanceFound(browse->id(), fakeRecords(u"VRChat-Client-1A2B3C"_qs, {9000}));
        settle();
        QVERIFY(browse->followedCount() <= FollowedInstances::maxFollowed);
        QCOMPARE(m_check.requests.last().instance.name, u"VRChat-Client-1A2B3C"_qs);
        if (!othersFailed)
            QVERIFY(std::any_of(m_check.requests.begin(), m_check.requests.end() - 1,
                                [](const FakeServiceCheck::Request &r) {
                                    return r.answer->future().isCanceled();
                                }));
        m_check.pass(int(m_check.requests.size()) - 1);
        settle();
        QCOMPARE(browse->servedService()->name, u"VRChat-Client-1A2B3C"_qs);
        QCOMPARE(browse->servedService()->port, quint16(9000));
    }

    // An instance whose every check failed is marked for the browser, by the
    // name it was reported under, so that it is given up first.
    void aRejectedInstanceIsToldByItsName()
    {
        m_check.passAll = false;
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        browser.told.clear();
        play(browser, *browse,
             {found("A", {9001, 9002}), failCheck(0, u"gone"_qs), failCheck(1, u"gone"_qs),
              found("A", {9001, 9002, 9003}), passCheck(2)});
        QCOMPARE(browser.told,
                 (QStringList{u"rejected A"_qs, u"not rejected A"_qs, u"serving A"_qs}));
    }

    // A killed game says nothing, and its records may outlive it: the port
    // in use is watched on 127.0.0.1, and a refusal drops it at once, with
    // no further check, and starts the search again.
    void aPortThatStopsAcceptingIsDroppedAtOnce()
    {
        auto game = std::make_unique<QTcpServer>();
        QVERIFY(game->listen(QHostAddress::LocalHost));
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        browse->setPortWatchInterval(50ms);
        emit browser.instanceFound(browse->id(),
                                   fakeRecords(u"VRChat-Client-1A2B3C"_qs, {game->serverPort()}));
        QTRY_COMPARE(browse->foundServices().size(), qsizetype(1));
        // Watched while it listens: it stays.
        QTest::qWait(300);
        QCOMPARE(browse->foundServices().size(), qsizetype(1));
        browser.told.clear();
        game.reset();
        QTRY_VERIFY(browse->foundServices().isEmpty());
        QCOMPARE(browser.told, (QStringList{u"not serving VRChat-Client-1A2B3C"_qs, u"searching"_qs,
                                            u"look again"_qs}));
        QCOMPARE(m_check.requests.size(), qsizetype(1)); // its admission alone
    }

    // The game's responder never flushes a record, so a game restarted
    // under its name leaves one for each port it had, each of which passed
    // its check. Each port left behind is watched until it goes: when the
    // game goes too, it is lost at once, never served again at a port it
    // left (the restart bench saw the relay walk back through ten of them).
    void aGameRestartedUnderItsNameIsNeverServedAtAPortItLeft()
    {
        std::vector<std::unique_ptr<QTcpServer>> games;
        QList<quint16> ports;
        for (int i = 0; i < 3; ++i) {
            games.push_back(std::make_unique<QTcpServer>());
            QVERIFY(games.back()->listen(QHostAddress::LocalHost));
            ports << games.back()->serverPort();
        }
        const QString name = u"VRChat-Client-1A2B3C"_qs;
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        browse->setPortWatchInterval(50ms);
        QStringList seen;
        connect(browse.get(), &ServiceBrowse::foundChanged, this,
                [&] { seen << described(browse->foundServices()).join(u' '); });
        // Each restart: the next port is announced and passes, then the
        // game at the one before is killed.
        for (int i = 0; i < 3; ++i) {
            emit browser.instanceFound(browse->id(), fakeRecords(name, ports.mid(0, i + 1)));
            QTRY_COMPARE(seen.value(seen.size() - 1), name + u':' + QString::number(ports[i]));
            if (i > 0)
                games[i - 1].reset();
            QTest::qWait(300);
        }
        QCOMPARE(seen.size(), 3);
        QCOMPARE(m_check.requests.size(), qsizetype(3));
        games.back().reset();
        QTRY_VERIFY(browse->foundServices().isEmpty());
        QTest::qWait(300);
        QCOMPARE(seen.mid(3), QStringList{QString()});
    }

    void detectionView_data()
    {
        QTest::addColumn<BrowseStartState>("state");
        QTest::addColumn<QList<FoundService>>("found");
        QTest::addColumn<std::optional<QString>>("chosenName");
        QTest::addColumn<bool>("showsService");
        QTest::addColumn<QString>("text");

        const QString none = u"no OSCJSON mDNS service detected"_qs;
        const std::optional<QString> any;
        const FoundService game = fakeInstance(u"VRChat-Client-1A2B3C"_qs, 9000);
        const FoundService app = fakeInstance(u"OSC App"_qs, 9001);
        const FoundService bridge = fakeInstance(u"Face Bridge"_qs, 9002);
        const QList<FoundService> two{game, app};
        QTest::newRow("pending") << BrowseStartState::Pending << two << any << false << none;
        QTest::newRow("failed") << BrowseStartState::Failed << two << any << false << none;
        QTest::newRow("completed, nothing found")
            << BrowseStartState::Completed << QList<FoundService>{} << any << false << none;
        QTest::newRow("completed, the game's own is shown")
            << BrowseStartState::Completed << two << any << true
            << u"OSCJSON mDNS detected: VRChat-Client-1A2B3C on port 9000"_qs;
        QTest::newRow("the game's own, found after an OSC app")
            << BrowseStartState::Completed << QList<FoundService>{app, bridge, game} << any << true
            << u"OSCJSON mDNS detected: VRChat-Client-1A2B3C on port 9000"_qs;
        QTest::newRow("no game: the first found")
            << BrowseStartState::Completed << QList<FoundService>{bridge, app} << any << true
            << u"OSCJSON mDNS detected: Face Bridge on port 9002"_qs;
        QTest::newRow("a name given: that one, over the game's")
            << BrowseStartState::Completed << QList<FoundService>{game, app, bridge}
            << std::optional(u"OSC App"_qs) << true
            << u"OSCJSON mDNS detected: OSC App on port 9001"_qs;
        QTest::newRow("a name given and absent: none")
            << BrowseStartState::Completed << QList<FoundService>{game, app}
            << std::optional(u"VRChat-Client-FFFFFF"_qs) << false << none;
        QTest::newRow("a name is matched exactly")
            << BrowseStartState::Completed << QList<FoundService>{game}
            << std::optional(u"vrchat-client-1a2b3c"_qs) << false << none;
        QTest::newRow("port without grouping")
            << BrowseStartState::Completed
            << QList<FoundService>{fakeInstance(u"Gaming PC"_qs, 65535)} << any << true
            << u"OSCJSON mDNS detected: Gaming PC on port 65535"_qs;
    }
    void detectionView()
    {
        QFETCH(BrowseStartState, state);
        QFETCH(QList<FoundService>, found);
        QFETCH(std::optional<QString>, chosenName);
        QFETCH(bool, showsService);
        QFETCH(QString, text);
        const DetectionView view = ::detectionView(state, ServiceChoice{chosenName}.pick(found));
        QCOMPARE(view.text, text);
        QCOMPARE(view.showsService, showsService);
    }
};

QTEST_GUILESS_MAIN(ServiceBrowseTest)
#include "ServiceBrowseTest.moc"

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

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");

// One thing the browser does during a browse, as a test script step.
struct Step
{
    enum Kind { Found, Lost, Answer, FailResolution, PassCheck, FailCheck, Ports, Refused } kind;
    std::optional<QString> name;
    std::optional<QString> type;
    int request = -1;                           // which resolve request or check the step answers
    std::optional<quint16> port = std::nullopt; // the port an Answer resolves to
    QString reason = QString();                 // why a FailCheck fails
    QList<quint16> ports = {};                  // what the records of a Ports step name
};
using Script = QList<Step>;

Step found(std::optional<QString> name, std::optional<QString> type = oscType)
{
    return {Step::Found, std::move(name), std::move(type)};
}
Step lost(std::optional<QString> name, std::optional<QString> type = oscType)
{
    return {Step::Lost, std::move(name), std::move(type)};
}
Step answer(int resolution, std::optional<quint16> port)
{
    return {Step::Answer, {}, {}, resolution, port};
}
Step failResolution(int resolution)
{
    return {Step::FailResolution, {}, {}, resolution};
}
Step passCheck(int check)
{
    return {Step::PassCheck, {}, {}, check};
}
Step failCheck(int check, const QString &reason)
{
    return {Step::FailCheck, {}, {}, check, {}, reason};
}
// The instance's records name these ports now, the newest last.
Step ports(const QString &name, const QList<quint16> &named)
{
    return {Step::Ports, name, oscType, -1, {}, {}, named};
}
// A relayed fetch found the port refused.
Step refused(quint16 port)
{
    return {Step::Refused, {}, {}, -1, port};
}
// A report that carries none of the five fields.
Step emptyFound()
{
    return found(std::nullopt, std::nullopt);
}
Step emptyLost()
{
    return lost(std::nullopt, std::nullopt);
}

FoundService reported(const Step &step)
{
    FoundService instance;
    instance.name = step.name;
    instance.type = step.type;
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
    ServiceBrowsePtr runningBrowse(FakeDnsSdBrowser &browser)
    {
        QFuture<ServiceBrowsePtr> start = startBrowse(&browser, oscType, m_check.function());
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
            case Step::Answer: {
                FoundService resolved = browser.resolveRequests.at(step.request).instance;
                resolved.host = QStringLiteral("gaming-pc.local");
                resolved.port = step.port;
                browser.answer(step.request, resolved);
                break;
            }
            case Step::FailResolution:
                browser.failResolution(step.request);
                break;
            case Step::PassCheck:
                m_check.pass(step.request);
                break;
            case Step::FailCheck:
                m_check.fail(step.request, step.reason);
                break;
            case Step::Ports:
                emit browser.portsChanged(browseId, reported(step), step.ports);
                break;
            case Step::Refused:
                browse.fetchRefused(*step.port);
                break;
            }
            settle();
        }
    }

    // Plays the script on a running browse and compares the outcome.
    void playAndCompare(const Script &script, const QStringList &resolved,
                        const std::optional<QList<int>> &checked, const QStringList &found,
                        const QStringList &console)
    {
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);

        play(browser, *browse, script);

        QCOMPARE(described(browse->foundServices()), found);
        QStringList asked;
        for (const FakeDnsSdBrowser::ResolveRequest &request :
             std::as_const(browser.resolveRequests)) {
            QCOMPARE(request.browseId, browse->id());
            asked << request.instance.name.value_or(QStringLiteral("<no name>"));
        }
        QCOMPARE(asked, resolved);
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
        emit browser.instanceFound(id, fakeInstance(QStringLiteral("Before")));
        emit browser.browsingFailed(id, QStringLiteral("org.freedesktop.Avahi.Failure"),
                                    QStringLiteral("failed"));
        settle();
        emit browser.instanceFound(id, fakeInstance(QStringLiteral("After")));
        browser.accept(0);
        browser.begin(0);
        settle();

        QVERIFY(start.isFinished());
        QVERIFY(!outcomeOf(start).ok());
        QCOMPARE(browser.resolveRequests.size(), 1);
        QCOMPARE(browser.resolveRequests[0].instance.name, QStringLiteral("Before"));
        // The resolution still out for the dead browse goes nowhere.
        browser.answer(0, fakeInstance(QStringLiteral("Before"), 9000));
        settle();
    }

    void reportsBeforeCompletionAreHandledAtOnce()
    {
        FakeDnsSdBrowser browser;
        QFuture<ServiceBrowsePtr> start = startBrowse(&browser, oscType, m_check.function());
        const QString id = browser.lastBrowseId();
        emit browser.instanceFound(id, fakeInstance(QStringLiteral("Answered")));
        emit browser.instanceFound(id, fakeInstance(QStringLiteral("Still resolving")));
        browser.answer(0, fakeInstance(QStringLiteral("Answered"), 9000));
        settle();
        browser.accept(0);
        browser.begin(0);
        QTRY_VERIFY(start.isFinished());

        const ServiceBrowsePtr browse = *outcomeOf(start).value;
        QCOMPARE(described(browse->foundServices()), QStringList{u"Answered:9000"_qs});
        browser.answer(1, fakeInstance(QStringLiteral("Still resolving"), 9001));
        QTRY_COMPARE(described(browse->foundServices()),
                     (QStringList{u"Answered:9000"_qs, u"Still resolving:9001"_qs}));
    }

    void foundAndLostReports_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QStringList>("resolved"); // instances the browser was asked to resolve
        QTest::addColumn<QStringList>("found");

        QTest::newRow("one instance") << Script{found(u"A"_qs), answer(0, 9000)}
                                      << QStringList{u"A"_qs} << QStringList{u"A:9000"_qs};
        QTest::newRow("ordered by completion, not by report")
            << Script{found(u"A"_qs), found(u"B"_qs), answer(1, 9002), answer(0, 9001)}
            << QStringList{u"A"_qs, u"B"_qs} << QStringList{u"B:9002"_qs, u"A:9001"_qs};
        QTest::newRow("unanswered instance is not listed")
            << Script{found(u"A"_qs), found(u"B"_qs), answer(1, 9002)}
            << QStringList{u"A"_qs, u"B"_qs} << QStringList{u"B:9002"_qs};
        QTest::newRow("failed resolution drops the instance")
            << Script{found(u"A"_qs), failResolution(0), found(u"B"_qs), answer(1, 9002)}
            << QStringList{u"A"_qs, u"B"_qs} << QStringList{u"B:9002"_qs};
        QTest::newRow("dropped instance found again is resolved again")
            << Script{found(u"A"_qs), failResolution(0), found(u"A"_qs), answer(1, 9001)}
            << QStringList{u"A"_qs, u"A"_qs} << QStringList{u"A:9001"_qs};
        QTest::newRow("duplicate finds keep the first resolved")
            << Script{found(u"A"_qs), found(u"A"_qs), answer(1, 9002), answer(0, 9001)}
            << QStringList{u"A"_qs, u"A"_qs} << QStringList{u"A:9002"_qs};
        QTest::newRow("found again while present is not refreshed")
            << Script{found(u"A"_qs), answer(0, 9001), found(u"A"_qs), answer(1, 9002)}
            << QStringList{u"A"_qs, u"A"_qs} << QStringList{u"A:9001"_qs};
        QTest::newRow("lost while resolving is added anyway")
            << Script{found(u"A"_qs), lost(u"A"_qs), answer(0, 9001)} << QStringList{u"A"_qs}
            << QStringList{u"A:9001"_qs};
        QTest::newRow("lost removes the instance")
            << Script{found(u"A"_qs), answer(0, 9001), found(u"B"_qs), answer(1, 9002),
                      lost(u"A"_qs)}
            << QStringList{u"A"_qs, u"B"_qs} << QStringList{u"B:9002"_qs};
        QTest::newRow("lost and found again goes to the end")
            << Script{found(u"A"_qs), answer(0, 9001), found(u"B"_qs), answer(1, 9002),
                      lost(u"A"_qs),  found(u"A"_qs),  answer(2, 9003)}
            << QStringList{u"A"_qs, u"B"_qs, u"A"_qs} << QStringList{u"B:9002"_qs, u"A:9003"_qs};
        QTest::newRow("lost for an absent instance changes nothing")
            << Script{found(u"A"_qs), answer(0, 9001), lost(u"C"_qs),
                      lost(u"A"_qs, u"_http._tcp"_qs)}
            << QStringList{u"A"_qs} << QStringList{u"A:9001"_qs};
        QTest::newRow("empty reports are ignored")
            << Script{found(u"A"_qs), answer(0, 9001), emptyFound(), emptyLost()}
            << QStringList{u"A"_qs} << QStringList{u"A:9001"_qs};
        QTest::newRow("names compare with case")
            << Script{found(u"A"_qs), found(u"a"_qs), answer(0, 9001), answer(1, 9002),
                      lost(u"a"_qs)}
            << QStringList{u"A"_qs, u"a"_qs} << QStringList{u"A:9001"_qs};
        QTest::newRow("same name, other type is another instance")
            << Script{found(u"A"_qs), found(u"A"_qs, u"_http._tcp"_qs), answer(0, 9001),
                      answer(1, 9002)}
            << QStringList{u"A"_qs, u"A"_qs} << QStringList{u"A:9001"_qs, u"A/_http._tcp:9002"_qs};
        QTest::newRow("absent name is its own identity")
            << Script{found(std::nullopt), found(u"A"_qs), answer(0, 9001), answer(1, 9002),
                      lost(u"A"_qs)}
            << QStringList{u"<no name>"_qs, u"A"_qs} << QStringList{u"<no name>:9001"_qs};
    }
    void foundAndLostReports()
    {
        QFETCH(Script, script);
        QFETCH(QStringList, resolved);
        QFETCH(QStringList, found);
        // Every check passes at once: the order is that of the resolutions.
        playAndCompare(script, resolved, std::nullopt, found, {});
    }

    void checkBeforeAdd_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QStringList>("resolved");
        QTest::addColumn<QList<int>>("checked"); // the ports checks were asked for
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<QStringList>("console");
        const QString nothingOn9001 = u"nothing answers on 127.0.0.1:9001"_qs;
        const QString ignoredA =
            u"Ignoring OSCJSON mDNS service \"A\" on port 9001: nothing answers on 127.0.0.1:9001"_qs;

        QTest::newRow("resolved, not yet checked: not listed")
            << Script{found(u"A"_qs), answer(0, 9001)} << QStringList{u"A"_qs} << QList<int>{9001}
            << QStringList{} << QStringList{};
        QTest::newRow("listed once its check passes")
            << Script{found(u"A"_qs), answer(0, 9001), passCheck(0)} << QStringList{u"A"_qs}
            << QList<int>{9001} << QStringList{u"A:9001"_qs} << QStringList{};
        QTest::newRow("ordered by completion of the checks")
            << Script{found(u"A"_qs),  found(u"B"_qs), answer(0, 9001),
                      answer(1, 9002), passCheck(1),   passCheck(0)}
            << QStringList{u"A"_qs, u"B"_qs} << QList<int>{9001, 9002}
            << QStringList{u"B:9002"_qs, u"A:9001"_qs} << QStringList{};
        QTest::newRow("failed check leaves the instance out, with one line")
            << Script{found(u"A"_qs),
                      found(u"B"_qs),
                      answer(0, 9001),
                      answer(1, 9002),
                      failCheck(0, nothingOn9001),
                      passCheck(1)}
            << QStringList{u"A"_qs, u"B"_qs} << QList<int>{9001, 9002} << QStringList{u"B:9002"_qs}
            << QStringList{ignoredA};
        QTest::newRow("lost while checking is added anyway")
            << Script{found(u"A"_qs), answer(0, 9001), lost(u"A"_qs), passCheck(0)}
            << QStringList{u"A"_qs} << QList<int>{9001} << QStringList{u"A:9001"_qs}
            << QStringList{};
        QTest::newRow("lost while checking, then the check fails")
            << Script{found(u"A"_qs), answer(0, 9001), lost(u"A"_qs), failCheck(0, nothingOn9001)}
            << QStringList{u"A"_qs} << QList<int>{9001} << QStringList{} << QStringList{ignoredA};
        QTest::newRow("lost after its check removes it")
            << Script{found(u"A"_qs), answer(0, 9001), passCheck(0), lost(u"A"_qs)}
            << QStringList{u"A"_qs} << QList<int>{9001} << QStringList{} << QStringList{};
        QTest::newRow("copies on one port share one check")
            << Script{found(u"A"_qs), found(u"A"_qs), answer(0, 9001), answer(1, 9001),
                      passCheck(0)}
            << QStringList{u"A"_qs, u"A"_qs} << QList<int>{9001} << QStringList{u"A:9001"_qs}
            << QStringList{};
        QTest::newRow("copies on two ports: the first to pass is listed")
            << Script{found(u"A"_qs),  found(u"A"_qs), answer(0, 9001),
                      answer(1, 9002), passCheck(1),   passCheck(0)}
            << QStringList{u"A"_qs, u"A"_qs} << QList<int>{9001, 9002} << QStringList{u"A:9002"_qs}
            << QStringList{};
        QTest::newRow("found again while listed is not checked again")
            << Script{found(u"A"_qs), answer(0, 9001), passCheck(0), found(u"A"_qs),
                      answer(1, 9001)}
            << QStringList{u"A"_qs, u"A"_qs} << QList<int>{9001} << QStringList{u"A:9001"_qs}
            << QStringList{};
        QTest::newRow("found again after a failed check is checked again")
            << Script{found(u"A"_qs), answer(0, 9001), failCheck(0, nothingOn9001),
                      found(u"A"_qs), answer(1, 9001), passCheck(1)}
            << QStringList{u"A"_qs, u"A"_qs} << QList<int>{9001, 9001} << QStringList{u"A:9001"_qs}
            << QStringList{ignoredA};
        QTest::newRow("no port resolved")
            << Script{found(u"A"_qs), answer(0, std::nullopt),
                      failCheck(0, u"no port was resolved"_qs)}
            << QStringList{u"A"_qs} << QList<int>{0} << QStringList{}
            << QStringList{u"Ignoring OSCJSON mDNS service \"A\" on port (none): "
                           u"no port was resolved"_qs};
        QTest::newRow("a name from the network stays on its line")
            << Script{found(u"Evil\nName \"x\"\u2028"_qs), answer(0, 9001),
                      failCheck(0, u"127.0.0.1:9001 is not an OSCQuery service"_qs)}
            << QStringList{u"Evil\nName \"x\"\u2028"_qs} << QList<int>{9001} << QStringList{}
            << QStringList{
                   u"Ignoring OSCJSON mDNS service \"Evil\\u000aName \\u0022x\\u0022\\u2028\" "
                   u"on port 9001: 127.0.0.1:9001 is not an OSCQuery service"_qs};
    }
    void checkBeforeAdd()
    {
        QFETCH(Script, script);
        QFETCH(QStringList, resolved);
        QFETCH(QList<int>, checked);
        QFETCH(QStringList, found);
        QFETCH(QStringList, console);
        m_check.passAll = false;
        playAndCompare(script, resolved, checked, found, console);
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
        const Script listed{found(u"A"_qs), answer(0, 9001), passCheck(0),
                            found(u"B"_qs), answer(1, 8000), passCheck(1)};
        const QString a9002 = u"Ignoring OSCJSON mDNS service \"A\" on port 9002: gone"_qs;
        const QString a9001 = u"Ignoring OSCJSON mDNS service \"A\" on port 9001: gone"_qs;

        QTest::newRow("a newer port takes over at the instance's place")
            << listed + Script{ports(u"A"_qs, {9001, 9002}), passCheck(2)}
            << QList<int>{9001, 8000, 9002} << QStringList{u"A:9002"_qs, u"B:8000"_qs}
            << QStringList{};
        QTest::newRow("a newer port is used only once it passes")
            << listed + Script{ports(u"A"_qs, {9001, 9002})} << QList<int>{9001, 8000, 9002}
            << QStringList{u"A:9001"_qs, u"B:8000"_qs} << QStringList{};
        QTest::newRow("a newer port that fails leaves the old one in use")
            << listed + Script{ports(u"A"_qs, {9001, 9002}), failCheck(2, u"gone"_qs)}
            << QList<int>{9001, 8000, 9002} << QStringList{u"A:9001"_qs, u"B:8000"_qs}
            << QStringList{a9002};
        QTest::newRow("the port whose record goes is dropped")
            << listed + Script{ports(u"A"_qs, {9001, 9002}), passCheck(2), ports(u"A"_qs, {9001})}
            << QList<int>{9001, 8000, 9002} << QStringList{u"A:9001"_qs, u"B:8000"_qs}
            << QStringList{};
        QTest::newRow("no record left: the instance goes")
            << listed + Script{ports(u"A"_qs, {})} << QList<int>{9001, 8000}
            << QStringList{u"B:8000"_qs} << QStringList{};
        QTest::newRow("records named before the resolution are checked")
            << Script{ports(u"A"_qs, {9001, 9002}), found(u"A"_qs), answer(0, 9001), passCheck(1)}
            << QList<int>{9001, 9002} << QStringList{u"A:9002"_qs} << QStringList{};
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
            << listed +
                   Script{ports(u"A"_qs, {9001, 9002}), refused(9001), failCheck(3, u"gone"_qs)}
            << QList<int>{9001, 8000, 9002, -9001} << QStringList{u"A:9001"_qs, u"B:8000"_qs}
            << QStringList{a9001};
        QTest::newRow("refused while a newer port is checked, which then passes")
            << listed + Script{ports(u"A"_qs, {9001, 9002}), refused(9001),
                               failCheck(3, u"gone"_qs), passCheck(2)}
            << QList<int>{9001, 8000, 9002, -9001} << QStringList{u"A:9002"_qs, u"B:8000"_qs}
            << QStringList{a9001};
        QTest::newRow("dropped, then announced on a new port: listed again at the end")
            << listed + Script{refused(9001), failCheck(2, u"gone"_qs),
                               ports(u"A"_qs, {9001, 9002}), passCheck(3)}
            << QList<int>{9001, 8000, -9001, 9002} << QStringList{u"B:8000"_qs, u"A:9002"_qs}
            << QStringList{a9001};
        QTest::newRow("ports of another browse's or an unknown instance change nothing")
            << listed + Script{ports(u"C"_qs, {7000})} << QList<int>{9001, 8000}
            << QStringList{u"A:9001"_qs, u"B:8000"_qs} << QStringList{};
    }
    void followsTheInstancesPorts()
    {
        QFETCH(Script, script);
        QFETCH(QList<int>, checked);
        QFETCH(QStringList, found);
        QFETCH(QStringList, console);
        m_check.passAll = false;
        QStringList resolved;
        for (const Step &step : std::as_const(script)) {
            if (step.kind == Step::Found)
                resolved << *step.name;
        }
        playAndCompare(script, resolved, checked, found, console);
    }

    // Users see a move as one change of the listed instance, never as a
    // loss and a find (which would close the window's listener).
    void aMoveIsOneChange()
    {
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        play(browser, *browse, {found(u"A"_qs), answer(0, 9001)});
        QStringList seen;
        connect(browse.get(), &ServiceBrowse::foundChanged, this,
                [&] { seen << described(browse->foundServices()).join(u' '); });
        play(browser, *browse,
             {ports(u"A"_qs, {9001, 9002}), ports(u"A"_qs, {9002}), refused(9002)});
        QCOMPARE(seen, (QStringList{u"A:9002"_qs}));
    }

    void resolutionIsMergedWithTheReport_data()
    {
        QTest::addColumn<FoundService>("report");
        QTest::addColumn<FoundService>("resolution");
        QTest::addColumn<FoundService>("listed");

        FoundService report = fakeInstance(u"VRChat-Client-1A2B3C"_qs);
        report.txt = TxtRecord{{u"txtvers"_qs, QByteArray("1")}};

        FoundService full;
        full.host = u"gaming-pc.local"_qs;
        full.port = 9000;
        full.txt = TxtRecord{{u"path"_qs, QByteArray("/")}, {u"flag"_qs, std::nullopt}};
        FoundService fullListed = full;
        fullListed.name = report.name;
        fullListed.type = report.type;
        QTest::newRow("resolved fields win, report fills name and type")
            << report << full << fullListed;

        FoundService portOnly;
        portOnly.port = 9000;
        FoundService portOnlyListed = report;
        portOnlyListed.port = 9000;
        QTest::newRow("report fills what the resolution lacks")
            << report << portOnly << portOnlyListed;

        FoundService renamed = full;
        renamed.name = u"VRChat-Client-1A2B3C (2)"_qs;
        renamed.type = u"_oscjson._tcp."_qs;
        QTest::newRow("resolved name and type win") << report << renamed << renamed;
    }
    void resolutionIsMergedWithTheReport()
    {
        QFETCH(FoundService, report);
        QFETCH(FoundService, resolution);
        QFETCH(FoundService, listed);
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);

        emit browser.instanceFound(browse->id(), report);
        QCOMPARE(browser.resolveRequests.size(), 1);
        QCOMPARE(browser.resolveRequests[0].instance, report);
        browser.answer(0, resolution);
        QTRY_COMPARE(browse->foundServices().size(), 1);
        QCOMPARE(browse->foundServices().first(), listed);
    }

    void browsesKeepSeparateLists()
    {
        FakeDnsSdBrowser browser;
        const ServiceBrowsePtr first = runningBrowse(browser);
        const ServiceBrowsePtr second = runningBrowse(browser);
        QVERIFY(first && second);
        QVERIFY(first->id() != second->id());

        emit browser.instanceFound(first->id(), fakeInstance(u"A"_qs));
        emit browser.instanceFound(second->id(), fakeInstance(u"B"_qs));
        emit browser.instanceFound(u"not-a-browse"_qs, fakeInstance(u"C"_qs));
        QCOMPARE(browser.resolveRequests.size(), 2);
        browser.answer(1, fakeInstance(u"B"_qs, 9002));
        browser.answer(0, fakeInstance(u"A"_qs, 9001));
        settle();
        QCOMPARE(described(first->foundServices()), QStringList{u"A:9001"_qs});
        QCOMPARE(described(second->foundServices()), QStringList{u"B:9002"_qs});

        emit browser.instanceLost(second->id(), fakeInstance(u"A"_qs));
        emit browser.instanceLost(u"not-a-browse"_qs, fakeInstance(u"A"_qs));
        QCOMPARE(described(first->foundServices()), QStringList{u"A:9001"_qs});
        emit browser.instanceLost(second->id(), fakeInstance(u"B"_qs));
        QCOMPARE(described(first->foundServices()), QStringList{u"A:9001"_qs});
        QVERIFY(second->foundServices().isEmpty());
    }

    void foundServicesIsACopy()
    {
        FakeDnsSdBrowser browser;
        browser.autoResolvePort = 9000;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        emit browser.instanceFound(browse->id(), fakeInstance(u"A"_qs));
        QTRY_COMPARE(browse->foundServices().size(), 1);

        const QList<FoundService> taken = browse->foundServices();
        emit browser.instanceLost(browse->id(), fakeInstance(u"A"_qs));
        emit browser.instanceFound(browse->id(), fakeInstance(u"B"_qs));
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

    void browseReleasedWhileResolvingIsGone()
    {
        FakeDnsSdBrowser browser;
        ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        const QString id = browse->id();
        emit browser.instanceFound(id, fakeInstance(u"A"_qs));
        QPointer<ServiceBrowse> watched = browse.get();
        browse.reset();
        QVERIFY(watched.isNull());
        // Its late answer and later reports reach nothing and break nothing.
        browser.answer(0, fakeInstance(u"A"_qs, 9000));
        emit browser.instanceFound(id, fakeInstance(u"B"_qs));
        settle();
        QCOMPARE(browser.resolveRequests.size(), 1);
    }

    void browseReleasedWhileCheckingIsGone()
    {
        m_check.passAll = false;
        FakeDnsSdBrowser browser;
        ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        emit browser.instanceFound(browse->id(), fakeInstance(u"A"_qs));
        browser.answer(0, fakeInstance(u"A"_qs, 9000));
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
        browser.autoResolvePort = 9001;
        ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        const QString id = browse->id();
        emit browser.instanceFound(id, fakeInstance(u"OSC App"_qs));
        QTRY_COMPARE(browse->foundServices().size(), qsizetype(1));
        browser.autoResolvePort = 9000;
        emit browser.instanceFound(id, fakeInstance(u"VRChat-Client-1A2B3C"_qs));
        QTRY_COMPARE(browse->foundServices().size(), qsizetype(2));
        QCOMPARE(browse->servedService()->name, u"VRChat-Client-1A2B3C"_qs);
        emit browser.instanceLost(id, fakeInstance(u"VRChat-Client-1A2B3C"_qs));
        settle();
        QCOMPARE(browse->servedService()->name, u"OSC App"_qs);
        browse.reset();
        QCOMPARE(browser.told, (QStringList{u"serving OSC App"_qs, u"not serving OSC App"_qs,
                                            u"serving VRChat-Client-1A2B3C"_qs, u"not searching"_qs,
                                            u"not serving VRChat-Client-1A2B3C"_qs,
                                            u"serving OSC App"_qs, u"searching"_qs, u"ended"_qs}));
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
        browser.autoResolvePort = 9100;
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        const int others = int(FollowedInstances::maxFollowed) + 8;
        for (int i = 0; i < others; ++i) {
            emit browser.instanceFound(browse->id(), fakeInstance(u"Fake-%1"_qs.arg(i)));
            settle();
            if (othersFailed && i < m_check.requests.size())
                m_check.fail(int(m_check.requests.size()) - 1, u"nothing answers"_qs);
            settle();
        }
        QVERIFY(browse->followedCount() <= FollowedInstances::maxFollowed);
        // Failed ones make room for others; pending ones are kept.
        QCOMPARE(m_check.requests.size(),
                 othersFailed ? qsizetype(others) : FollowedInstances::maxFollowed);
        browser.autoResolvePort = 9000;
        emit browser.instanceFound(browse->id(), fakeInstance(u"VRChat-Client-1A2B3C"_qs));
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

    // A killed game says nothing, and its records may outlive it: the port
    // in use is watched on 127.0.0.1, and a refusal drops it at once, with
    // no further check, and starts the search again.
    void aPortThatStopsAcceptingIsDroppedAtOnce()
    {
        auto game = std::make_unique<QTcpServer>();
        QVERIFY(game->listen(QHostAddress::LocalHost));
        FakeDnsSdBrowser browser;
        browser.autoResolvePort = game->serverPort();
        const ServiceBrowsePtr browse = runningBrowse(browser);
        QVERIFY(browse);
        browse->setPortWatchInterval(50ms);
        emit browser.instanceFound(browse->id(), fakeInstance(u"VRChat-Client-1A2B3C"_qs));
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

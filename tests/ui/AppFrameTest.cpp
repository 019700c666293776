// SPDX-License-Identifier: MIT

#include "support/FakeDnsSdBrowser.h"
#include "support/PrivateBus.h"
#include "ui/FakePortal.h"
#include "ui/HomePageServices.h"
#include "ui/MyApp.h"
#include "ui/MyHomePage.h"
#include "ui/SystemColorScheme.h"
#include "ui/SystemColorSchemeLinux.h"
#include "ui/ThemeTransition.h"

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QVariantAnimation>

#include <memory>
#include <optional>

namespace {
// Checks the program's window, language and light or dark theme against a portal on a private
// D-Bus. The fake portal speaks on one connection and the program's colour scheme reader on
// another, so values and signals really cross the bus. Most theme checks wait with QTRY macros,
// because changes arrive through the event loop. main() prepares a German, offscreen environment
// before Qt starts, and the last test runs the built program itself.
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const uint dark = 1;
const uint light = 2;

// A listing that never answers; no test here shows the address panel.
class SilentInterfaceLister : public InterfaceLister
{
public:
    QFuture<QList<NetInterface>> listLocalInterfaces() override
    {
        // The promise is kept, since destroying an unfinished QPromise cancels its future; this
        // way the future just stays pending.
        m_pending.emplace_back().start();
        return m_pending.back().future();
    }

private:
    std::vector<QPromise<QList<NetInterface>>> m_pending;
};

// Owns what the page borrows. services() hands out pointers to these members, so an instance has
// to be declared before the MyApp that uses it and is then destroyed after it.
struct PageServices
{
    FakeDnsSdBrowser browser;
    SilentInterfaceLister lister;

    HomePageServices services()
    {
        HomePageServices s;
        s.browser = &browser;
        s.interfaces = &lister;
        // Starts nothing and calls neither callback, so a proxy never reports back here.
        s.startProxy = [](const std::optional<QString> &, ServiceBrowsePtr, ProxyBound,
                          ProxyClosed) {};
        return s;
    }
};

// Empty when every colour of every group lies within tolerance of expected.
QString paletteMismatch(const QPalette &shown, const QPalette &expected, int tolerance = 0)
{
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto g = QPalette::ColorGroup(group);
            const auto r = QPalette::ColorRole(role);
            // Both sides are converted to RGB first, so colours given in different models can be
            // compared.
            const QColor a = shown.color(g, r).toRgb();
            const QColor b = expected.color(g, r).toRgb();
            // With a tolerance of 1, red 127 matches 128 but not 129. Alpha is not compared.
            if (qAbs(a.red() - b.red()) > tolerance || qAbs(a.green() - b.green()) > tolerance ||
                qAbs(a.blue() - b.blue()) > tolerance)
                return QStringLiteral("group %1 role %2: shown %3, expected %4")
                    .arg(group)
                    .arg(role)
                    .arg(a.name(), b.name());
        }
    }
    return QString();
}

// Computes the palette expected at a moment of a linear passage, colour by colour. A fraction of 0
// gives the colours of from and 1 those of to.
QPalette partWay(const QPalette &from, const QPalette &to, qreal fraction)
{
    QPalette result = to;
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto g = QPalette::ColorGroup(group);
            const auto r = QPalette::ColorRole(role);
            const QColor a = from.color(g, r).toRgb();
            const QColor b = to.color(g, r).toRgb();
            // Red going from 0 to 200 stands at 50 when the fraction is 0.25.
            result.setColor(g, r,
                            QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * fraction,
                                             a.greenF() + (b.greenF() - a.greenF()) * fraction,
                                             a.blueF() + (b.blueF() - a.blueF()) * fraction));
        }
    }
    return result;
}

QStringList visibleTexts(const QWidget *window)
{
    QStringList texts;
    const QList<QLabel *> labels = window->findChildren<QLabel *>();
    for (const QLabel *label : labels) {
        // isVisible() is also false while a parent is hidden, so the window has to be shown first.
        if (label->isVisible())
            texts << label->text();
    }
    return texts;
}

ColorScheme schemeOf(uint value)
{
    // Everything but 1 counts as light, in line with the rows of readsPortalValues_data.
    return value == dark ? ColorScheme::Dark : ColorScheme::Light;
}
} // namespace

// Qt Test runs the private slots in the order they are declared, once per row of the matching
// _data slot. The bus and both connections are shared by the tests; the portal and the app are
// made anew in each one.
class AppFrameTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    // First: the program subscribes once, before anything else in the process
    // has used D-Bus variants, and that subscription must hold.
    void followsOnlyTheColorScheme_data();
    void followsOnlyTheColorScheme();
    void readsPortalValues_data();
    void readsPortalValues();
    void opensInTheSystemsTheme_data();
    void opensInTheSystemsTheme();
    void passesBetweenThemesAtAConstantRate_data();
    void passesBetweenThemesAtAConstantRate();
    void showsTheTitleInUsEnglishWhateverTheSystemLanguage();
    void ignoresTheCommandLine();

private:
    PrivateBus m_bus;
    // Optional because a QDBusConnection cannot be made without a name; both are filled in
    // initTestCase().
    std::optional<QDBusConnection> m_portalSide;
    std::optional<QDBusConnection> m_appSide;
};

// Starts the bus and opens both connections. Without a bus the run fails where CI is "true" and is
// skipped elsewhere, so a machine lacking dbus-daemon does not fail while CI cannot silently lose
// these tests.
void AppFrameTest::initTestCase()
{
    if (const std::optional<QString> error = m_bus.start()) {
        const QByteArray reason = "cannot start a private D-Bus: " + error->toUtf8();
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            QFAIL(reason.constData());
        QSKIP(reason.constData());
    }
    // The names differ because connectToBus returns the existing connection for a name already in
    // use; portal and program would then be one peer on the bus.
    m_portalSide = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("portal-side"));
    m_appSide = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("app-side"));
    QVERIFY2(m_portalSide->isConnected(), qPrintable(m_portalSide->lastError().message()));
    QVERIFY2(m_appSide->isConnected(), qPrintable(m_appSide->lastError().message()));
}

void AppFrameTest::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("portal-side"));
    QDBusConnection::disconnectFromBus(QStringLiteral("app-side"));
}

void AppFrameTest::readsPortalValues_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<ColorScheme>("expected");

    // Puts the value inside a D-Bus variant, as it may come off the bus; applied twice it gives a
    // variant within a variant.
    const auto wrapped = [](const QVariant &v) { return QVariant::fromValue(QDBusVariant(v)); };
    QTest::newRow("dark") << QVariant(1u) << ColorScheme::Dark;
    QTest::newRow("dark, wrapped once") << wrapped(1u) << ColorScheme::Dark;
    QTest::newRow("dark, wrapped twice") << wrapped(wrapped(1u)) << ColorScheme::Dark;
    QTest::newRow("no preference") << wrapped(0u) << ColorScheme::Light;
    QTest::newRow("prefers light") << wrapped(2u) << ColorScheme::Light;
    QTest::newRow("unknown value") << wrapped(3u) << ColorScheme::Light;
    // QVariant would convert this text to the number 1, so the row demands that the type is looked
    // at too.
    QTest::newRow("text, not a number") << wrapped(QStringLiteral("1")) << ColorScheme::Light;
    QTest::newRow("nothing") << QVariant() << ColorScheme::Light;
}

// Calls the conversion directly as a static function; neither portal nor bus takes part.
void AppFrameTest::readsPortalValues()
{
    QFETCH(QVariant, value);
    QFETCH(ColorScheme, expected);
    QCOMPARE(SystemColorSchemeLinux::fromPortalValue(value), expected);
}

void AppFrameTest::opensInTheSystemsTheme_data()
{
    QTest::addColumn<bool>("portalPresent");
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<ColorScheme>("expected");

    QTest::newRow("dark") << true << QVariant(dark) << ColorScheme::Dark;
    QTest::newRow("light") << true << QVariant(light) << ColorScheme::Light;
    QTest::newRow("no preference") << true << QVariant(0u) << ColorScheme::Light;
    // A string where a number belongs must lead to light, the same as having no portal.
    QTest::newRow("malformed") << true << QVariant(QStringLiteral("dark")) << ColorScheme::Light;
    QTest::newRow("no portal") << false << QVariant() << ColorScheme::Light;
}

// Opens the app with the portal in a given state, or with none, and compares the first theme
// shown. The app is declared last and so destroyed first, before the scheme and services it was
// given.
void AppFrameTest::opensInTheSystemsTheme()
{
    QFETCH(bool, portalPresent);
    QFETCH(QVariant, setting);
    QFETCH(ColorScheme, expected);

    FakePortal portal(*m_portalSide);
    portal.colorScheme = setting;
    // In the "no portal" row the object exists but is not published.
    if (portalPresent)
        QVERIFY(portal.publish());
    SystemColorScheme scheme(std::make_unique<SystemColorSchemeLinux>(*m_appSide));
    PageServices page;
    MyApp app(page.services(), &scheme);
    // Set up before show(), so the first application of a theme cannot be missed.
    QSignalSpy applied(app.themeTransition(), &ThemeTransition::applied);
    app.show();

    QTRY_VERIFY(!applied.isEmpty());
    const QPalette shown = MyApp::paletteFor(expected);
    // Waits for the window as well, since it may take the palette later than the signal.
    QTRY_VERIFY2(paletteMismatch(app.window()->palette(), shown).isEmpty(),
                 qPrintable(paletteMismatch(app.window()->palette(), shown)));
    // The first theme is shown at once, not passed into.
    QCOMPARE(app.themeTransition()->animation()->state(), QAbstractAnimation::Stopped);
}

void AppFrameTest::passesBetweenThemesAtAConstantRate_data()
{
    QTest::addColumn<uint>("from");
    QTest::addColumn<uint>("to");
    QTest::newRow("light to dark") << light << dark;
    QTest::newRow("dark to light") << dark << light;
}

// Switches the portal's setting while the app is open and checks the passage at chosen times. The
// running animation is paused and its clock set by hand, so the result does not depend on how fast
// the machine is.
void AppFrameTest::passesBetweenThemesAtAConstantRate()
{
    QFETCH(uint, from);
    QFETCH(uint, to);

    FakePortal portal(*m_portalSide);
    portal.colorScheme = from;
    QVERIFY(portal.publish());
    SystemColorScheme scheme(std::make_unique<SystemColorSchemeLinux>(*m_appSide));
    PageServices services;
    MyApp app(services.services(), &scheme);
    QSignalSpy applied(app.themeTransition(), &ThemeTransition::applied);
    app.show();
    // The opening theme has to be in place first; otherwise the switch below could be taken for
    // the first theme and shown without a passage.
    QTRY_VERIFY(!applied.isEmpty());
    QTRY_COMPARE(services.browser.browseRequests.size(), 1);

    const QPalette start = MyApp::paletteFor(schemeOf(from));
    const QPalette end = MyApp::paletteFor(schemeOf(to));
    // If both palettes were equal, every comparison below would pass without proving anything.
    QVERIFY(paletteMismatch(start, end) != QString());
    QWidget *page = app.window()->centralWidget();
    // Taken before the switch, to compare with the screen after it.
    const QStringList screen = visibleTexts(app.window());
    const auto *description = page->findChild<QLabel *>(QStringLiteral("description"));
    QVERIFY(description);

    QVariantAnimation *animation = app.themeTransition()->animation();
    // The 200 ms and the linear curve are what the expected values below are worked out from.
    QCOMPARE(animation->duration(), 200);
    QCOMPARE(animation->easingCurve().type(), QEasingCurve::Linear);
    // Hold the passage as soon as it runs, then move its clock by hand.
    connect(
        animation, &QAbstractAnimation::stateChanged, animation,
        [animation](QAbstractAnimation::State state) {
            // The connection is queued, so the pause comes through the event loop and not from
            // within the animation's own state change.
            if (state == QAbstractAnimation::Running)
                animation->pause();
        },
        Qt::QueuedConnection);
    portal.switchTo(to);
    QTRY_COMPARE(animation->state(), QAbstractAnimation::Paused);

    // The widgets take the application's palette through the event loop.
    for (const int ms : {0, 50, 100, 150}) {
        animation->setCurrentTime(ms);
        // At 50 ms the fraction is 50 / 200 = 0.25, a quarter of the way.
        const QPalette expected = partWay(start, end, ms / 200.0);
        // One step per channel is allowed for rounding the mixed colours.
        QTRY_VERIFY2(paletteMismatch(app.window()->palette(), expected, 1).isEmpty(),
                     qPrintable(QStringLiteral("at %1 ms: ").arg(ms) +
                                paletteMismatch(app.window()->palette(), expected, 1)));
        // A label deep in the page is checked too, as the window's palette alone would not show
        // that its children follow.
        QTRY_VERIFY2(paletteMismatch(description->palette(), expected, 1).isEmpty(),
                     qPrintable(QStringLiteral("description at %1 ms: ").arg(ms) +
                                paletteMismatch(description->palette(), expected, 1)));
    }
    // Reaching the full duration ends the animation by itself. The end palette must match exactly,
    // with no tolerance.
    animation->setCurrentTime(200);
    QTRY_VERIFY2(paletteMismatch(app.window()->palette(), end).isEmpty(),
                 qPrintable(paletteMismatch(app.window()->palette(), end)));
    QCOMPARE(animation->state(), QAbstractAnimation::Stopped);

    // A recolouring, not a new layout: the same page, showing the same, with
    // no new browse.
    QCOMPARE(app.window()->centralWidget(), page);
    QCOMPARE(visibleTexts(app.window()), screen);
    QCOMPARE(services.browser.browseRequests.size(), 1);
}

// Each row shares one half of the real setting's name and differs in the other, so a filter that
// checks only the namespace or only the key fails one of them.
void AppFrameTest::followsOnlyTheColorScheme_data()
{
    QTest::addColumn<QString>("settingNamespace");
    QTest::addColumn<QString>("key");
    QTest::newRow("another appearance key") << appearance << QStringLiteral("contrast");
    QTest::newRow("another namespace")
        << QStringLiteral("org.gnome.desktop.interface") << colorSchemeKey;
}

// Sends dark under a foreign setting and then light under the real one. Were the foreign one let
// through, the first value heard would be dark.
void AppFrameTest::followsOnlyTheColorScheme()
{
    QFETCH(QString, settingNamespace);
    QFETCH(QString, key);

    FakePortal portal(*m_portalSide);
    QVERIFY(portal.publish());
    SystemColorScheme scheme(std::make_unique<SystemColorSchemeLinux>(*m_appSide));
    QList<ColorScheme> heard;
    // Connected before the read, so nothing announced later can slip past the list.
    connect(&scheme, &SystemColorScheme::changed, this, [&heard](ColorScheme s) { heard << s; });

    // The bus has taken the subscription once it answers a later call.
    QFuture<ColorScheme> first = scheme.read();
    QTRY_VERIFY(first.isFinished());
    // Signals from one sender arrive in order: the other setting comes first.
    portal.announce(settingNamespace, key, QVariant(dark));
    portal.switchTo(light);
    // Waiting for the light value replaces a fixed delay: once it is here, the earlier signal has
    // had its turn.
    QTRY_VERIFY(!heard.isEmpty());
    QCOMPARE(heard.first(), ColorScheme::Light);
}

void AppFrameTest::showsTheTitleInUsEnglishWhateverTheSystemLanguage()
{
    // main() of this test sets a German environment.
    QCOMPARE(QLocale::system().language(), QLocale::German);

    FakePortal portal(*m_portalSide);
    QVERIFY(portal.publish());
    SystemColorScheme scheme(std::make_unique<SystemColorSchemeLinux>(*m_appSide));
    PageServices services;
    MyApp app(services.services(), &scheme);
    app.show();

    QCOMPARE(app.window()->windowTitle(), QStringLiteral("Portlantern"));
    QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("Portlantern"));
    QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
    auto *page = qobject_cast<MyHomePage *>(app.window()->centralWidget());
    QVERIFY(page);
    const auto *topBar = page->findChild<QLabel *>(QStringLiteral("topBar"));
    QVERIFY(topBar);
    QCOMPARE(topBar->text(), QStringLiteral("Portlantern"));
    const QSize size = app.window()->size();
    QVERIFY(size.width() >= 320 && size.height() >= 240);
    // True only if the window fits the screen both ways: a 900 by 600 window on 800 by 800 expands
    // to 900 by 800, which differs.
    QVERIFY(app.window()->screen()->availableGeometry().size().expandedTo(size) ==
            app.window()->screen()->availableGeometry().size());

    // The default locale, the window and the page are checked apart, since a widget can carry a
    // locale of its own.
    QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
    QCOMPARE(app.window()->locale().name(), QStringLiteral("en_US"));
    QCOMPARE(page->locale().name(), QStringLiteral("en_US"));
    // A German locale would name day and month in German, and would write the number below as
    // 1.234.567,5.
    QCOMPARE(QLocale().toString(QDate(2024, 3, 5), QLocale::LongFormat),
             QStringLiteral("Tuesday, March 5, 2024"));
    QCOMPARE(QLocale().toString(1234567.5, 'f', 1), QStringLiteral("1,234,567.5"));
}

void AppFrameTest::ignoresTheCommandLine()
{
    // The real program on the private bus: it reads the portal once it is up,
    // which it would never reach if Qt took "-platform nowhere".
    FakePortal portal(*m_portalSide);
    // Published before the program starts, so its first read finds an answer.
    QVERIFY(portal.publish());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The portal is on this bus, which the program takes for its session bus.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    // Avahi is not on this bus, so the program's browse reaches no network.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_bus.address());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(PORTLANTERN_BINARY),
                  {"-platform", "nowhere", "-reverse", "-style", "windows", "-qwindowtitle",
                   "Elsewhere", "--help"});

    // An early exit also ends the wait, so a program that stops at once is reported without
    // waiting 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(portal.reads > 0 || program.state() == QProcess::NotRunning, 30000);
    // Tells the two endings apart and shows the program's stderr when it has quit.
    QVERIFY2(program.state() != QProcess::NotRunning, program.readAllStandardError().constData());
    // The program would go on running, so it is ended here and given time to finish before the
    // portal is destroyed.
    program.kill();
    program.waitForFinished(5000);
}

// Sets the environment before QApplication, which reads the platform when it is constructed.
// QApplication gets MyApp's own arguments, as in the program, while the real command line goes to
// Qt Test alone, so choosing single tests there still works.
int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A German desktop; the program stays in English (United States).
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("LANG", "de_DE.UTF-8");
    qputenv("LANGUAGE", "de");
    QApplication application(MyApp::argumentCount(), MyApp::argumentValues());
    AppFrameTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "AppFrameTest.moc"

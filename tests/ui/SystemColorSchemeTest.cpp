// SPDX-License-Identifier: MIT

// The Windows colour scheme, read from and followed in the registry of the
// prefix the test runs in: the test writes AppsUseLightTheme as the Settings
// app does and sees the scheme follow.

#include "ui/SystemColorScheme.h"

#include <QSignalSpy>
#include <QTest>

#include <optional>

#include <windows.h>

namespace {
const wchar_t personalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
const wchar_t lightThemeValue[] = L"AppsUseLightTheme";

// Sets the value (nullopt deletes it), as the user's setting would.
void setLightTheme(std::optional<DWORD> value)
{
    HKEY key = nullptr;
    QCOMPARE(::RegCreateKeyExW(HKEY_CURRENT_USER, personalizeKey, 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &key, nullptr),
             LONG(ERROR_SUCCESS));
    if (value) {
        QCOMPARE(::RegSetValueExW(key, lightThemeValue, 0, REG_DWORD,
                                  reinterpret_cast<const BYTE *>(&*value), sizeof *value),
                 LONG(ERROR_SUCCESS));
    } else {
        ::RegDeleteValueW(key, lightThemeValue);
    }
    ::RegCloseKey(key);
}

// The scheme read() gives once the loop has run; Light when it never comes
// (the QVERIFY after it fails the test then).
ColorScheme readNow(SystemColorScheme &scheme, bool *finished)
{
    QFuture<ColorScheme> future = scheme.read();
    *finished = QTest::qWaitFor([&] { return future.isFinished(); }, 5000);
    return *finished ? future.result() : ColorScheme::Light;
}
} // namespace

class SystemColorSchemeTest : public QObject
{
    Q_OBJECT

private slots:
    void readsTheSetting_data();
    void readsTheSetting();
    void followsChanges();
    void quietWhileTheSchemeStays();
    void cleanup() { setLightTheme(1); }
};

void SystemColorSchemeTest::readsTheSetting_data()
{
    QTest::addColumn<std::optional<DWORD>>("value");
    QTest::addColumn<ColorScheme>("expected");
    QTest::newRow("0 is dark") << std::optional<DWORD>(0) << ColorScheme::Dark;
    QTest::newRow("1 is light") << std::optional<DWORD>(1) << ColorScheme::Light;
    QTest::newRow("no value is light") << std::optional<DWORD>() << ColorScheme::Light;
}

void SystemColorSchemeTest::readsTheSetting()
{
    QFETCH(std::optional<DWORD>, value);
    QFETCH(ColorScheme, expected);
    setLightTheme(value);
    SystemColorScheme scheme;
    bool finished = false;
    QCOMPARE(readNow(scheme, &finished), expected);
    QVERIFY(finished);
}

void SystemColorSchemeTest::followsChanges()
{
    setLightTheme(1);
    SystemColorScheme scheme;
    QSignalSpy changed(&scheme, &SystemColorScheme::changed);
    bool finished = false;
    QCOMPARE(readNow(scheme, &finished), ColorScheme::Light);
    QVERIFY(finished);

    setLightTheme(0);
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
    QCOMPARE(changed.at(0).at(0).value<ColorScheme>(), ColorScheme::Dark);
    QCOMPARE(readNow(scheme, &finished), ColorScheme::Dark);
    QVERIFY(finished);

    // Heard again: the notification is asked for anew after each change.
    setLightTheme(1);
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 5000);
    QCOMPARE(changed.at(1).at(0).value<ColorScheme>(), ColorScheme::Light);
}

void SystemColorSchemeTest::quietWhileTheSchemeStays()
{
    setLightTheme(0);
    SystemColorScheme scheme;
    QSignalSpy changed(&scheme, &SystemColorScheme::changed);
    // Written again with the same meaning (any non-zero is light): no change.
    setLightTheme(0);
    setLightTheme(0);
    QTest::qWait(500);
    QCOMPARE(changed.size(), 0);
    setLightTheme(2);
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
    QCOMPARE(changed.at(0).at(0).value<ColorScheme>(), ColorScheme::Light);
}

QTEST_GUILESS_MAIN(SystemColorSchemeTest)
#include "SystemColorSchemeTest.moc"

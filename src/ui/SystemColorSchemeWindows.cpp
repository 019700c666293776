// SPDX-License-Identifier: MIT

#include "SystemColorSchemeWindows.h"

#include <QPromise>
#include <QWinEventNotifier>

#include <windows.h>

namespace {
const wchar_t personalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
const wchar_t lightThemeValue[] = L"AppsUseLightTheme";

ColorScheme schemeOf(HKEY key)
{
    DWORD value = 1;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (!key ||
        ::RegQueryValueExW(key, lightThemeValue, nullptr, &type, reinterpret_cast<BYTE *>(&value),
                           &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return ColorScheme::Light;
    return value == 0 ? ColorScheme::Dark : ColorScheme::Light;
}
} // namespace

// The key, opened for reading and notification, and the event its change
// notification sets.
struct SystemColorSchemeWindows::RegistryWatch
{
    HKEY key = nullptr;
    HANDLE event = nullptr;
    QWinEventNotifier *notifier = nullptr;

    // Asks for one notification of the next change to the key's values.
    bool arm()
    {
        return ::RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE) ==
               ERROR_SUCCESS;
    }

    ~RegistryWatch()
    {
        delete notifier;
        if (event)
            ::CloseHandle(event);
        if (key)
            ::RegCloseKey(key);
    }
};

std::unique_ptr<SystemColorSchemeSource> SystemColorSchemeSource::create()
{
    return std::make_unique<SystemColorSchemeWindows>();
}

SystemColorSchemeWindows::SystemColorSchemeWindows()
    : m_watch(std::make_unique<RegistryWatch>())
{
    // Windows 10 always has the key; a prefix or profile without one gets it
    // empty, which reads as light, so that a later setting is heard.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, personalizeKey, 0, nullptr, 0, KEY_READ | KEY_NOTIFY,
                          nullptr, &m_watch->key, nullptr) != ERROR_SUCCESS) {
        m_watch->key = nullptr;
        return;
    }
    m_last = schemeOf(m_watch->key);
    m_watch->event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_watch->event || !m_watch->arm())
        return;
    m_watch->notifier = new QWinEventNotifier(m_watch->event, this);
    connect(m_watch->notifier, &QWinEventNotifier::activated, this,
            &SystemColorSchemeWindows::onKeyChanged);
}

SystemColorSchemeWindows::~SystemColorSchemeWindows() = default;

QFuture<ColorScheme> SystemColorSchemeWindows::read()
{
    auto promise = std::make_shared<QPromise<ColorScheme>>();
    promise->start();
    const ColorScheme now = schemeOf(m_watch->key);
    QMetaObject::invokeMethod(
        this,
        [promise, now] {
            promise->addResult(now);
            promise->finish();
        },
        Qt::QueuedConnection);
    return promise->future();
}

void SystemColorSchemeWindows::onKeyChanged()
{
    // Armed again before reading, so that a change made meanwhile is heard.
    m_watch->arm();
    const ColorScheme now = schemeOf(m_watch->key);
    if (now == m_last)
        return;
    m_last = now;
    emit changed(now);
}

// SPDX-License-Identifier: MIT

#include "QuitOnSignals.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

namespace {

// Runs on a thread the system makes for the event: it only asks the loop to
// quit. Returning TRUE for a close, logoff or shutdown lets the process end
// as soon as main has returned.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void quitOnSignals(QCoreApplication &)
{
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// SPDX-License-Identifier: MIT

#include "proxy/SocketReadinessWindows.h"

#include "proxy/SocketCallsWindows.h"
#include "proxy/SocketReadiness.h"

#include <QMetaObject>
#include <QObject>

#include <cerrno>
#include <utility>

#include <windows.h>

namespace {

// The messages the window takes, one per watch in turn.
constexpr UINT firstMessage = WM_APP;
constexpr UINT lastMessage = 0xBFFF;
constexpr long watchedEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

// One network event, as the Ready bits epoll would give.
std::uint32_t readyBits(long event, int error)
{
    switch (event) {
    case FD_READ:
        return error ? Ready::Error : Ready::In;
    case FD_WRITE:
        return error ? Ready::Error : Ready::Out;
    case FD_CONNECT:
        return error ? Ready::Error | Ready::HangUp : Ready::Out;
    case FD_CLOSE:
        // A graceful close is the peer's end of stream; anything else a reset.
        return error ? Ready::In | Ready::ReadHangUp | Ready::HangUp | Ready::Error
                     : Ready::In | Ready::ReadHangUp;
    default:
        return 0;
    }
}

// Whether a connection whose end FD_CLOSE reported as graceful was reset:
// Wine reports a reset so, and a reset that comes after a graceful close
// (the answer to a write the peer no longer reads) too. A send of no bytes
// puts nothing on the wire and fails only on a connection that is gone.
bool wasReset(SOCKET socket)
{
    if (::send(socket, "", 0, 0) != SOCKET_ERROR)
        return false;
    const int error = ::WSAGetLastError();
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}

constexpr wchar_t windowClass[] = L"PortlanternSocketReadiness";

} // namespace

std::unique_ptr<SocketReadinessEngine> SocketReadinessEngine::create(QObject *owner,
                                                                     Deliver deliver)
{
    return std::make_unique<SocketReadinessWindows>(owner, std::move(deliver));
}

SocketReadinessWindows::SocketReadinessWindows(QObject *owner, Deliver deliver)
    : m_owner(owner)
    , m_deliver(std::move(deliver))
    , m_nextMessage(firstMessage)
{
    static const bool registered = [] {
        WNDCLASSW description{};
        description.lpfnWndProc = &SocketReadinessWindows::windowProcedure;
        description.hInstance = ::GetModuleHandleW(nullptr);
        description.lpszClassName = windowClass;
        return ::RegisterClassW(&description) != 0;
    }();
    if (!registered)
        return;
    m_window = ::CreateWindowExW(0, windowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
    if (m_window)
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

SocketReadinessWindows::~SocketReadinessWindows()
{
    // Messages still queued for the window go with it.
    if (m_window)
        ::DestroyWindow(m_window);
}

bool SocketReadinessWindows::watch(int descriptor, Id id)
{
    if (!m_window) {
        errno = ENOMEM;
        return false;
    }
    Watch watch;
    watch.socket = SOCKET(unsigned(descriptor));
    watch.message = m_nextMessage;
    m_nextMessage = m_nextMessage == lastMessage ? firstMessage : m_nextMessage + 1;
    // Also cancels what an accepted socket took from its listener's
    // notifier, and keeps the socket non-blocking.
    if (::WSAAsyncSelect(watch.socket, m_window, watch.message, watchedEvents) != 0) {
        errno = EINVAL;
        return false;
    }
    m_bySocket[watch.socket] = id;
    m_watches.emplace(id, watch);
    return true;
}

void SocketReadinessWindows::forget(Id id)
{
    // Its socket closes next, which ends its messages; those already queued
    // find no watch, or another watch's message number.
    const auto found = m_watches.find(id);
    if (found == m_watches.end())
        return;
    const auto bySocket = m_bySocket.find(found->second.socket);
    if (bySocket != m_bySocket.end() && bySocket->second == id)
        m_bySocket.erase(bySocket);
    m_watches.erase(found);
}

LRESULT CALLBACK SocketReadinessWindows::windowProcedure(HWND window, UINT message, WPARAM wParam,
                                                         LPARAM lParam)
{
    if (message >= firstMessage && message <= lastMessage) {
        auto *engine =
            reinterpret_cast<SocketReadinessWindows *>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (engine)
            engine->onNetworkEvent(SOCKET(wParam), message, lParam);
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void SocketReadinessWindows::onNetworkEvent(SOCKET socket, UINT message, LPARAM info)
{
    const auto bySocket = m_bySocket.find(socket);
    if (bySocket == m_bySocket.end())
        return;
    const Id id = bySocket->second;
    Watch &watch = m_watches.at(id);
    if (watch.message != message)
        return; // left by an earlier socket with the same handle
    const long event = WSAGETSELECTEVENT(info);
    const int error = WSAGETSELECTERROR(info);
    if (event == FD_CONNECT && error)
        SocketCalls::keepConnectError(int(socket), error);
    if (event == FD_CLOSE && !error)
        watch.closedCleanly = true;
    const std::uint32_t ready = readyBits(event, error);
    if (ready == 0)
        return;
    if (watch.ready == 0)
        m_pending.push_back(id);
    watch.ready |= ready;
    if (!m_deliveryPosted) {
        m_deliveryPosted = true;
        QMetaObject::invokeMethod(
            m_owner, [this] { deliverPending(); }, Qt::QueuedConnection);
    }
}

void SocketReadinessWindows::deliverPending()
{
    m_deliveryPosted = false;
    std::vector<Id> pending;
    pending.swap(m_pending);
    for (const Id id : pending) {
        // Looked up each time: an earlier delivery may have ended this watch.
        const auto found = m_watches.find(id);
        if (found == m_watches.end())
            continue;
        Watch &watch = found->second;
        std::uint32_t ready = std::exchange(watch.ready, 0);
        // Linux tells of a reset (EPOLLHUP) whatever came before it.
        if (std::exchange(watch.closedCleanly, false) && wasReset(watch.socket))
            ready |= Ready::HangUp | Ready::Error;
        if (ready)
            m_deliver(id, ready);
    }
}

// SPDX-License-Identifier: MIT

#include "proxy/SocketCallsWindows.h"
#include "proxy/SocketCalls.h"
#include "proxy/SocketSystemHeaders.h"

#include <mstcpip.h>
#include <windows.h>

#include <array>
#include <unordered_map>

namespace {

// A Winsock error, the errno value the callers compare with, and the text
// Linux gives the same error, so that messages read the same.
struct ErrorName
{
    int winsock;
    int value;
    const char *name;
    const char *text;
};

constexpr std::array errorNames = {
    ErrorName{WSAEWOULDBLOCK, EAGAIN, "WSAEWOULDBLOCK", "Resource temporarily unavailable"},
    ErrorName{WSAEINTR, EINTR, "WSAEINTR", "Interrupted system call"},
    ErrorName{WSAEACCES, EACCES, "WSAEACCES", "Permission denied"},
    ErrorName{WSAEINVAL, EINVAL, "WSAEINVAL", "Invalid argument"},
    ErrorName{WSAEMFILE, EMFILE, "WSAEMFILE", "Too many open files"},
    ErrorName{WSAEOPNOTSUPP, EOPNOTSUPP, "WSAEOPNOTSUPP", "Operation not supported"},
    ErrorName{WSAEAFNOSUPPORT, EAFNOSUPPORT, "WSAEAFNOSUPPORT",
              "Address family not supported by protocol"},
    ErrorName{WSAEADDRINUSE, EADDRINUSE, "WSAEADDRINUSE", "Address already in use"},
    ErrorName{WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "WSAEADDRNOTAVAIL",
              "Cannot assign requested address"},
    ErrorName{WSAENETDOWN, ENETDOWN, "WSAENETDOWN", "Network is down"},
    ErrorName{WSAENETUNREACH, ENETUNREACH, "WSAENETUNREACH", "Network is unreachable"},
    ErrorName{WSAECONNABORTED, ECONNABORTED, "WSAECONNABORTED", "Software caused connection abort"},
    ErrorName{WSAECONNRESET, ECONNRESET, "WSAECONNRESET", "Connection reset by peer"},
    ErrorName{WSAENOBUFS, ENOBUFS, "WSAENOBUFS", "No buffer space available"},
    ErrorName{WSAENOTCONN, ENOTCONN, "WSAENOTCONN", "Transport endpoint is not connected"},
    ErrorName{WSAESHUTDOWN, EPIPE, "WSAESHUTDOWN", "Broken pipe"},
    ErrorName{WSAETIMEDOUT, ETIMEDOUT, "WSAETIMEDOUT", "Connection timed out"},
    ErrorName{WSAECONNREFUSED, ECONNREFUSED, "WSAECONNREFUSED", "Connection refused"},
    ErrorName{WSAEHOSTUNREACH, EHOSTUNREACH, "WSAEHOSTUNREACH", "No route to host"},
    ErrorName{WSAEINPROGRESS, EINPROGRESS, "WSAEINPROGRESS", "Operation now in progress"},
};

// Winsock keeps its own last error; the callers read errno.
int keepError(int winsock)
{
    for (const ErrorName &name : errorNames) {
        if (name.winsock == winsock) {
            errno = name.value;
            return name.value;
        }
    }
    errno = winsock; // unnamed: the Winsock number itself
    return winsock;
}

int failed()
{
    keepError(::WSAGetLastError());
    return -1;
}

// Connect errors from FD_CONNECT, until read or the socket closes.
std::unordered_map<int, int> &connectErrors()
{
    static std::unordered_map<int, int> errors;
    return errors;
}

SOCKET handle(int socket)
{
    return SOCKET(unsigned(socket));
}

// The cause a failed connect left on the socket, kept from FD_CONNECT or in
// SO_ERROR; 0 when there is none.
int connectFailure(int socket)
{
    if (const auto kept = connectErrors().find(socket); kept != connectErrors().end())
        return kept->second;
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                     &length) != 0)
        return 0;
    return error;
}

// Linux hands a failed connect's cause (ECONNREFUSED) to the next send or
// receive; Winsock answers those with a reset or "not connected" and keeps
// the cause in SO_ERROR, so the cause is what the caller reads.
int failedOn(int socket)
{
    const int error = ::WSAGetLastError();
    if (error == WSAECONNRESET || error == WSAENOTCONN || error == WSAECONNABORTED) {
        if (const int cause = connectFailure(socket); cause != 0) {
            keepError(cause);
            return -1;
        }
    }
    keepError(error);
    return -1;
}

bool isLoopback(const sockaddr *address)
{
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr) >> 24) ==
               127;
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
    return false;
}

// Windows sends a SYN that a closed port refused again for about 2 s before
// it reports the refusal; on loopback nothing is lost, so the first refusal
// is the answer. The ioctl is documented from Windows 8 on; Wine refuses it
// (WSAEOPNOTSUPP), so the tests under Wine cannot show its effect.
void failFastOnRefusal(SOCKET socket)
{
    TCP_INITIAL_RTO_PARAMETERS parameters{};
    parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    (void)::WSAIoctl(socket, SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters, nullptr, 0,
                     &returned, nullptr, nullptr);
}

// Winsock needs WSAStartup once per process before any other call.
void startWinsock()
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

bool makeNonBlocking(SOCKET socket)
{
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

} // namespace

namespace SocketCalls {

int openStream(int family)
{
    startWinsock();
    const SOCKET socket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET)
        return failed();
    if (!makeNonBlocking(socket)) {
        const int error = ::WSAGetLastError();
        ::closesocket(socket);
        keepError(error);
        return -1;
    }
    return int(socket);
}

bool setNonBlocking(int socket)
{
    if (makeNonBlocking(handle(socket)))
        return true;
    failed();
    return false;
}

int acceptConnection(int listener)
{
    // Accepted sockets take the listener's properties, non-blocking (which
    // openStream set) included. Not set again: under Wine each socket call
    // is a round trip to wineserver, and a flood of connections pays it for
    // every one.
    const SOCKET socket = ::accept(handle(listener), nullptr, nullptr);
    if (socket == INVALID_SOCKET)
        return failed();
    return int(socket);
}

bool refuseSharing(int listener)
{
    // Windows lets a socket with SO_REUSEADDR take a port that another
    // listens on; SO_EXCLUSIVEADDRUSE keeps every other socket off it.
    const BOOL on = TRUE;
    if (::setsockopt(handle(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char *>(&on), sizeof on) == 0)
        return true;
    failed();
    return false;
}

bool setIPv6Only(int listener)
{
    const DWORD on = 1;
    if (::setsockopt(handle(listener), IPPROTO_IPV6, IPV6_V6ONLY,
                     reinterpret_cast<const char *>(&on), sizeof on) == 0)
        return true;
    failed();
    return false;
}

// Connections are taken far more slowly here than on Linux (several system
// round trips each), so a deep backlog filled by a flood keeps a new client
// waiting for seconds; with a short one the surplus is dropped and retried
// by its senders, and a new client soon finds a free place.
constexpr int listenBacklog = 256;

bool bindAndListen(int listener, const sockaddr *address, int length)
{
    if (::bind(handle(listener), address, length) == 0 &&
        ::listen(handle(listener), listenBacklog) == 0)
        return true;
    failed();
    return false;
}

int connectTo(int socket, const sockaddr *address, int length)
{
    if (isLoopback(address))
        failFastOnRefusal(handle(socket));
    if (::connect(handle(socket), address, length) == 0)
        return 0;
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS)
        return 0;
    keepError(error);
    return -1;
}

void keepConnectError(int socket, int winsockError)
{
    connectErrors()[socket] = winsockError;
}

int pendingError(int socket)
{
    if (const auto kept = connectErrors().find(socket); kept != connectErrors().end()) {
        const int winsock = kept->second;
        connectErrors().erase(kept);
        return keepError(winsock);
    }
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                     &length) != 0)
        return 0;
    return error == 0 ? 0 : keepError(error);
}

QHostAddress localAddress(int socket)
{
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(handle(socket), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        failed();
        return {};
    }
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

std::ptrdiff_t receive(int socket, char *data, std::size_t size)
{
    const int got = ::recv(handle(socket), data, int(size), 0);
    if (got == SOCKET_ERROR)
        return failedOn(socket);
    return got;
}

std::ptrdiff_t sendBytes(int socket, const char *data, std::size_t size)
{
    const int sent = ::send(handle(socket), data, int(size), 0);
    if (sent == SOCKET_ERROR)
        return failedOn(socket);
    return sent;
}

std::ptrdiff_t sendPieces(int socket, std::span<const QByteArrayView> pieces)
{
    std::array<WSABUF, 8> buffers;
    DWORD count = 0;
    for (; count < buffers.size() && count < pieces.size(); ++count) {
        buffers[count].buf = const_cast<char *>(pieces[count].data());
        buffers[count].len = ULONG(pieces[count].size());
    }
    DWORD sent = 0;
    if (::WSASend(handle(socket), buffers.data(), count, &sent, 0, nullptr, nullptr) != 0)
        return failedOn(socket);
    return std::ptrdiff_t(sent);
}

void shutdownSending(int socket)
{
    ::shutdown(handle(socket), SD_SEND);
}

void closeSocket(int socket)
{
    connectErrors().erase(socket);
    ::closesocket(handle(socket));
}

QString errorText(int error)
{
    for (const ErrorName &name : errorNames) {
        if (name.value == error)
            return QString::fromLatin1(name.text);
    }
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString result = length > 0 ? QString::fromWCharArray(text, int(length)).trimmed()
                                : QStringLiteral("Unknown error %1").arg(error);
    ::LocalFree(text);
    return result;
}

QString errorCode(int error)
{
    // The name and number Windows documents, which its users look up.
    for (const ErrorName &name : errorNames) {
        if (name.value == error)
            return QStringLiteral("Winsock error %1 (%2)").arg(name.name).arg(name.winsock);
    }
    return QStringLiteral("Winsock error %1").arg(error);
}

} // namespace SocketCalls

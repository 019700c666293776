// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>
#include <QHostAddress>
#include <QString>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

// The system's own address type; a file that builds one includes
// SocketSystemHeaders.h.
struct sockaddr;

// The system's socket calls the proxy makes, one file per platform
// (SocketCallsLinux.cpp, SocketCallsWindows.cpp). Sockets are ints, as
// POSIX has them; a Winsock handle is a small kernel handle value that fits.
// Every failure leaves its cause in errno, as errno values (EAGAIN,
// ECONNREFUSED, EADDRINUSE...), so that callers judge it the same way on
// every platform.
namespace SocketCalls {

// A non-blocking stream socket of family (AF_INET or AF_INET6), not inherited
// by child processes; -1 on failure.
int openStream(int family);
// Makes an accepted socket non-blocking; false on failure.
bool setNonBlocking(int socket);
// The next connection waiting on a listening socket, non-blocking; -1 on
// failure (EAGAIN when none waits).
int acceptConnection(int listener);
// Keeps the listener's port from being shared with any other socket: on
// Linux only old connections in TIME_WAIT may stay beside it.
bool refuseSharing(int listener);
// For an AF_INET6 listener: IPv6 only, never IPv4-mapped addresses.
bool setIPv6Only(int listener);
// Binds to address and listens with the system's default backlog.
bool bindAndListen(int listener, const sockaddr *address, int length);
// Starts connecting; 0 when under way or done, -1 on failure.
int connectTo(int socket, const sockaddr *address, int length);
// The error a failed connect left on the socket (an errno value).
int pendingError(int socket);
// The address the socket is bound to on this computer (for an accepted
// connection: the one its client reached); null on failure.
QHostAddress localAddress(int socket);

std::ptrdiff_t receive(int socket, char *data, std::size_t size);
std::ptrdiff_t sendBytes(int socket, const char *data, std::size_t size);
// Sends the pieces in order with one call, as far as the socket takes them.
std::ptrdiff_t sendPieces(int socket, std::span<const QByteArrayView> pieces);
// Ends the sending side; the receiving side stays open.
void shutdownSending(int socket);
void closeSocket(int socket);

// The system's text for an errno value a socket call left, the same words on
// every platform.
QString errorText(int error);
// How a message names that error to the system's users: "errno = 98" on
// Linux, "Winsock error WSAEADDRINUSE (10048)" on Windows.
QString errorCode(int error);

} // namespace SocketCalls

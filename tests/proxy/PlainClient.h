// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// A client of the system's own sockets, so that the test chooses how it ends:
// a close, a reset, or a shutdown of its sending side only, which Qt's
// sockets do not offer. It connects and sends before returning: on loopback
// the system completes the connection without the proxy's help, so this
// does not wait for the proxy's loop. One file per system
// (PlainClientLinux.cpp, PlainClientWindows.cpp).
class PlainClient
{
public:
    // receiveBuffer > 0 sets the socket's receive buffer, before it connects.
    PlainClient(const QString &address, quint16 port, int receiveBuffer = 0);
    ~PlainClient();
    PlainClient(const PlainClient &) = delete;
    PlainClient &operator=(const PlainClient &) = delete;

    bool connected() const { return m_connected; }
    // Sends all of bytes; false when the connection would not take them.
    bool send(const QByteArray &bytes);
    // Shuts the sending side; the client still reads.
    void shutdownSending();
    // Closes gracefully: the proxy reads the end of stream.
    void close();
    // Closes with a reset (SO_LINGER of 0): the proxy's next call fails.
    void reset();
    // Whether bytes wait to be read, without reading them.
    bool hasWaitingBytes() const;
    // Everything the proxy sent until it closed (or reset) the connection, or
    // until timeoutMs passed.
    QByteArray receivedUntilClosed(int timeoutMs);

private:
    std::intptr_t m_socket = -1;
    bool m_connected = false;
};

// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>
#include <QUdpSocket>

#include <functional>

// Reads a UDP socket's datagrams in batches of a bounded size, one batch for
// each turn of the event loop, so that a flood cannot keep the loop's other
// work (sessions, timers, a quit) waiting.
class DatagramBatchReader : public QObject
{
    Q_OBJECT
public:
    // Reads one datagram of socket; false on an error, which ends the batch.
    using ReadOne = std::function<bool()>;

    DatagramBatchReader(QUdpSocket &socket, int batch, ReadOne readOne, QObject *parent = nullptr);

private:
    void readBatch();

    QUdpSocket &m_socket;
    const int m_batch;
    ReadOne m_readOne;
    bool m_nextTurnWaited = false;
};

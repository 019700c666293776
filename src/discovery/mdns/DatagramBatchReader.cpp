// SPDX-License-Identifier: MIT

#include "DatagramBatchReader.h"

namespace {

// Linux's loop already gives the others their turn before the socket's next
// notice; only Windows' needs the rest left for a later turn.
#if defined(Q_OS_WIN)
constexpr bool yieldsBetweenBatches = true;
#else
constexpr bool yieldsBetweenBatches = false;
#endif

} // namespace

DatagramBatchReader::DatagramBatchReader(QUdpSocket &socket, int batch, ReadOne readOne,
                                         QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_batch(batch)
    , m_readOne(std::move(readOne))
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &DatagramBatchReader::readBatch);
}

void DatagramBatchReader::readBatch()
{
    // A socket that is not read is not watched (Qt watches it again on the
    // next read), so that its news waits for the turn already asked for.
    if (m_nextTurnWaited)
        return;
    // At least one read, even when nothing waits (the notice came late, and
    // a batch of the next turn took what it told of): Qt watches the socket
    // again only once it is read, and hears nothing more without it.
    if (!yieldsBetweenBatches && !m_socket.hasPendingDatagrams())
        return;
    int reads = 0;
    do {
        if (!m_readOne())
            return;
    } while (++reads < m_batch && m_socket.hasPendingDatagrams());
    if (!yieldsBetweenBatches || !m_socket.hasPendingDatagrams())
        return;
    // A full batch, and more waits: the rest is read once the loop has done
    // its other work. Watched throughout, the socket would not let Qt's
    // Windows dispatcher end its turn, since Windows posts a new message for
    // the socket at once after each read that leaves datagrams behind.
    m_nextTurnWaited = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_nextTurnWaited = false;
            readBatch();
        },
        Qt::QueuedConnection);
}

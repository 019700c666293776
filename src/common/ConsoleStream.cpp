// SPDX-License-Identifier: MIT

#include "ConsoleStream.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <cerrno>

// What every platform shares: the buffer, the dropped lines and their notice.
// Opening, writing and watching the stream are in ConsoleStreamLinux.cpp and
// ConsoleStreamWindows.cpp.

namespace {

QByteArray droppedNotice(qint64 count)
{
    return QByteArray::number(count) +
           (count == 1 ? " console line dropped" : " console lines dropped") +
           " while the console was not being read\n";
}

} // namespace

void ConsoleStream::writeLine(QByteArrayView line)
{
    if (m_broken)
        return;
    // Once lines are lost, the next ones wait until the notice can follow
    // what did go out, so the gap shows where it is.
    if (m_dropping || waitingBytes() + line.size() + 1 > m_capacity) {
        m_dropping = true;
        ++m_dropped;
        watch(true);
        return;
    }
    if (m_sent > m_capacity / 2) {
        m_buffer.remove(0, m_sent);
        m_sent = 0;
    }
    m_buffer.append(line.data(), line.size());
    m_buffer.append('\n');
    if (!deferFlush())
        flush();
}

bool ConsoleStream::deferFlush()
{
    // A request's lines are written in the same turn of the loop: one write
    // for all of them costs one system call instead of one for each.
    constexpr qsizetype gatherAtMost = 16 * 1024;
    if (m_timing != Timing::WhenIdle || waitingBytes() > gatherAtMost)
        return false;
    if (m_flushDeferred)
        return true;
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!QCoreApplication::instance() || !dispatcher)
        return false;
    if (!m_idleFlush) {
        m_idleFlush = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                       dispatcher, [this] {
                                           if (m_flushDeferred)
                                               flush();
                                       });
    }
    m_flushDeferred = true;
    return true;
}

void ConsoleStream::flush()
{
    m_flushDeferred = false;
    for (;;) {
        while (m_sent < m_buffer.size()) {
            const qint64 written =
                writeSome(m_buffer.constData() + m_sent, m_buffer.size() - m_sent);
            if (written > 0) {
                m_sent += written;
                continue;
            }
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                // Nobody will read this stream again (the reader closed it).
                m_broken = true;
                m_buffer.clear();
                m_sent = 0;
                m_dropping = false;
                watch(false);
                return;
            }
            watch(true);
            return;
        }
        m_buffer.clear();
        m_sent = 0;
        if (!m_dropping)
            break;
        m_dropping = false;
        m_buffer = droppedNotice(m_dropped);
        m_dropped = 0;
    }
    watch(false);
}

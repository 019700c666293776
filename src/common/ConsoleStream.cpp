// SPDX-License-Identifier: MIT

#include "ConsoleStream.h"

#include "ConsoleStreamOutput.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <cerrno>

// What every platform shares: the buffer, the dropped lines and their notice.
// Opening, writing and watching the stream are the platform's
// (ConsoleStreamOutput.h).

namespace {

constexpr int finalDrainMs = 500;

QByteArray droppedNotice(qint64 count)
{
    return QByteArray::number(count) +
           (count == 1 ? " console line dropped" : " console lines dropped") +
           " while the console was not being read\n";
}

} // namespace

ConsoleStream::ConsoleStream(int descriptor, qsizetype capacity, Timing timing)
    : m_output(ConsoleStreamOutput::create(descriptor, [this] { flush(); }))
    , m_capacity(capacity)
    , m_broken(!m_output->usable())
    , m_timing(timing)
{
}

ConsoleStream::~ConsoleStream()
{
    QObject::disconnect(m_idleFlush);
    m_output->watch(false);
    m_ending = true;
    const QDeadlineTimer deadline(finalDrainMs);
    flush();
    while (!m_broken && (waitingBytes() > 0 || m_dropping) && !deadline.hasExpired()) {
        if (!m_output->waitWritable(deadline))
            break;
        flush();
    }
}

void ConsoleStream::watch(bool on)
{
    if (!m_ending)
        m_output->watch(on);
}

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
                m_output->writeSome(m_buffer.constData() + m_sent, m_buffer.size() - m_sent);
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

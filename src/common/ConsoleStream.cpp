// SPDX-License-Identifier: MIT

#include "ConsoleStream.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
    : m_descriptor(descriptor)
    , m_capacity(capacity)
    , m_timing(timing)
{
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0) {
        m_broken = true;
        return;
    }
    if (S_ISREG(status.st_mode))
        return;
    if (S_ISSOCK(status.st_mode)) {
        m_mode = Mode::Socket;
        return;
    }
    // A write to a pipe whose reader has gone raises SIGPIPE, which would end
    // the program; ignored, the write fails with EPIPE and the stream counts as
    // broken. (Sockets get MSG_NOSIGNAL; every network write here has it too.)
    if (S_ISFIFO(status.st_mode))
        ::signal(SIGPIPE, SIG_IGN);
    // O_NONBLOCK on the inherited descriptor would change the description
    // that the shell or the terminal shares with us; reopening it through
    // /proc gives a description of our own, for pipes and terminals alike.
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(descriptor);
    const int own = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
        m_descriptor = own;
        m_ownsDescriptor = true;
        m_mode = Mode::PrivateNonBlocking;
        return;
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    m_mode = flags >= 0 && (flags & O_NONBLOCK) ? Mode::PrivateNonBlocking : Mode::PolledPipeChunks;
}

ConsoleStream::~ConsoleStream()
{
    QObject::disconnect(m_idleFlush);
    delete m_notifier;
    const QDeadlineTimer deadline(finalDrainMs);
    while (!m_broken && (waitingBytes() > 0 || m_dropping) && !deadline.hasExpired()) {
        pollfd ready = {m_descriptor, POLLOUT, 0};
        if (::poll(&ready, 1, int(deadline.remainingTime())) <= 0)
            break;
        flush();
    }
    if (m_ownsDescriptor)
        ::close(m_descriptor);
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

qint64 ConsoleStream::writeSome(const char *data, qsizetype size)
{
    switch (m_mode) {
    case Mode::Socket:
        return ::send(m_descriptor, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Mode::PolledPipeChunks: {
        pollfd ready = {m_descriptor, POLLOUT, 0};
        if (::poll(&ready, 1, 0) <= 0 || !(ready.revents & (POLLOUT | POLLERR | POLLHUP))) {
            errno = EAGAIN;
            return -1;
        }
        // A pipe that polls writable takes PIPE_BUF bytes without waiting.
        return ::write(m_descriptor, data, size_t(std::min<qsizetype>(size, PIPE_BUF)));
    }
    case Mode::PrivateNonBlocking:
    case Mode::Plain:
        break;
    }
    return ::write(m_descriptor, data, size_t(size));
}

void ConsoleStream::watch(bool on)
{
    if (!m_notifier && on && QCoreApplication::instance() && QAbstractEventDispatcher::instance()) {
        m_notifier = new QSocketNotifier(qintptr(m_descriptor), QSocketNotifier::Write,
                                         QCoreApplication::instance());
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { flush(); });
    }
    // Without an event loop yet, what waits goes out with the next line.
    if (m_notifier)
        m_notifier->setEnabled(on);
}

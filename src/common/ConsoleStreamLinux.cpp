// SPDX-License-Identifier: MIT

#include "ConsoleStreamLinux.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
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

std::unique_ptr<ConsoleStreamOutput> ConsoleStreamOutput::create(int descriptor,
                                                                 std::function<void()> writable)
{
    return std::make_unique<ConsoleStreamLinux>(descriptor, std::move(writable));
}

ConsoleStreamLinux::ConsoleStreamLinux(int descriptor, std::function<void()> writable)
    : m_descriptor(descriptor)
    , m_writable(std::move(writable))
{
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0) {
        m_usable = false;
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

ConsoleStreamLinux::~ConsoleStreamLinux()
{
    delete m_notifier;
    if (m_ownsDescriptor)
        ::close(m_descriptor);
}

qint64 ConsoleStreamLinux::writeSome(const char *data, qsizetype size)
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

void ConsoleStreamLinux::watch(bool on)
{
    if (!m_notifier && on && QCoreApplication::instance() && QAbstractEventDispatcher::instance()) {
        m_notifier = new QSocketNotifier(qintptr(m_descriptor), QSocketNotifier::Write,
                                         QCoreApplication::instance());
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier,
                         [this] { m_writable(); });
    }
    // Without an event loop yet, what waits goes out with the next line.
    if (m_notifier)
        m_notifier->setEnabled(on);
}

bool ConsoleStreamLinux::waitWritable(const QDeadlineTimer &deadline)
{
    pollfd ready = {m_descriptor, POLLOUT, 0};
    return ::poll(&ready, 1, int(deadline.remainingTime())) > 0;
}

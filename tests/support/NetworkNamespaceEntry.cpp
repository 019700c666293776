// SPDX-License-Identifier: MIT

#include "NetworkNamespaceEntry.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

// Opens the namespace's file under /run/netns and switches the calling thread with setns; sockets
// made earlier stay in their old namespace.
std::optional<QString> enterNetworkNamespace(const QString &name)
{
    const QByteArray path = "/run/netns/" + name.toUtf8();
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("cannot open %1: %2").arg(QString::fromUtf8(path), strerror(errno));
    const int entered = ::setns(fd, CLONE_NEWNET);
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (entered != 0)
        return QStringLiteral("cannot enter %1: %2").arg(name, strerror(error));
    return std::nullopt;
}

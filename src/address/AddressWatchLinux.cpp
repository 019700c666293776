// SPDX-License-Identifier: MIT

#include "AddressWatch.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// One activation reads at most this many messages, so that a flood of them
// cannot hold the event loop; the rest wake the notifier again.
constexpr int readsPerWakeUp = 64;

// Any address message is a change; of the routes, only a default route's,
// since the kernel also tells of every route that a new address brings and
// of others that no listing depends on.
bool tellsAChange(const char *data, size_t size)
{
    // NLMSG_OK and NLMSG_NEXT, without their mix of signed and unsigned.
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
        const auto *message = reinterpret_cast<const nlmsghdr *>(data + offset);
        if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size - offset)
            break;
        offset += NLMSG_ALIGN(message->nlmsg_len);
        switch (message->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
            return true;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) &&
                static_cast<const rtmsg *>(NLMSG_DATA(message))->rtm_dst_len == 0)
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}
} // namespace

AddressWatch::AddressWatch(QObject *parent)
    : QObject(parent)
{
}

AddressWatch::~AddressWatch()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

std::optional<QString> AddressWatch::start()
{
    const auto systemError = [](const char *step) {
        const int error = errno;
        return QStringLiteral("%1: %2 (errno %3)")
            .arg(QString::fromLatin1(step), QString::fromLocal8Bit(std::strerror(error)))
            .arg(error);
    };
    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_socket < 0)
        return systemError("netlink socket");
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    // Routes too: the default route's interface is the first one, and a
    // default route often comes a moment after the address it goes with.
    local.nl_groups =
        RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(m_socket, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        const QString error = systemError("netlink bind");
        ::close(m_socket);
        m_socket = -1;
        return error;
    }
    m_notifier = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &AddressWatch::onReadable);
    return std::nullopt;
}

void AddressWatch::onReadable()
{
    // ENOBUFS means some messages were dropped: that is a change too, and
    // the caller reads the whole list anew anyway.
    bool changes = false;
    alignas(nlmsghdr) std::array<char, 8192> buffer;
    for (int reads = 0; reads < readsPerWakeUp; ++reads) {
        const ssize_t got = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            changes = changes || tellsAChange(buffer.data(), size_t(got));
            continue;
        }
        if (got < 0 && errno == ENOBUFS) {
            changes = true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    if (changes)
        emit changed();
}

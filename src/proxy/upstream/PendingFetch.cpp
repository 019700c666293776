// SPDX-License-Identifier: MIT

#include "proxy/upstream/PendingFetch.h"

#include "proxy/upstream/UpstreamExchange.h"

#include <utility>

PendingFetch::PendingFetch(UpstreamExchange *exchange)
    : m_exchange(exchange)
{
}

PendingFetch::~PendingFetch()
{
    abort();
}

PendingFetch::PendingFetch(PendingFetch &&other) noexcept
    : m_exchange(std::exchange(other.m_exchange, nullptr))
{
}

PendingFetch &PendingFetch::operator=(PendingFetch &&other) noexcept
{
    if (this != &other) {
        abort();
        m_exchange = std::exchange(other.m_exchange, nullptr);
    }
    return *this;
}

bool PendingFetch::pending() const
{
    return m_exchange && m_exchange->pending();
}

void PendingFetch::abort()
{
    if (UpstreamExchange *exchange = m_exchange.data())
        exchange->abort();
    m_exchange = nullptr;
}

void PendingFetch::release()
{
    m_exchange = nullptr;
}

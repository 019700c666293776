// SPDX-License-Identifier: MIT

#include "proxy/upstream/PendingFetch.h"

#include "proxy/upstream/UpstreamExchange.h"

#include <utility>

PendingFetch::PendingFetch(UpstreamExchange *exchange)
    : m_exchange(exchange)
{
    if (m_exchange)
        m_exchange->m_handle = this;
}

PendingFetch::~PendingFetch()
{
    abort();
}

PendingFetch::PendingFetch(PendingFetch &&other) noexcept
    : m_exchange(std::exchange(other.m_exchange, nullptr))
{
    if (m_exchange)
        m_exchange->m_handle = this;
}

PendingFetch &PendingFetch::operator=(PendingFetch &&other) noexcept
{
    if (this != &other) {
        abort();
        m_exchange = std::exchange(other.m_exchange, nullptr);
        if (m_exchange)
            m_exchange->m_handle = this;
    }
    return *this;
}

bool PendingFetch::pending() const
{
    return m_exchange && m_exchange->pending();
}

void PendingFetch::abort()
{
    if (UpstreamExchange *exchange = std::exchange(m_exchange, nullptr)) {
        exchange->m_handle = nullptr;
        exchange->abort();
    }
}

void PendingFetch::release()
{
    if (UpstreamExchange *exchange = std::exchange(m_exchange, nullptr))
        exchange->m_handle = nullptr;
}

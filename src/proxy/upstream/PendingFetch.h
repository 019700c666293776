// SPDX-License-Identifier: MIT

#pragma once

class UpstreamExchange;

// The one handle on a fetch under way, held by whoever wants its outcome.
// Aborting it, or dropping it, closes the fetch's connection at once, and its
// done is never called; once the fetch has delivered there is nothing left to
// abort. Empty when nothing was started.
class PendingFetch
{
public:
    PendingFetch() = default;
    explicit PendingFetch(UpstreamExchange *exchange);
    ~PendingFetch();

    PendingFetch(PendingFetch &&other) noexcept;
    PendingFetch &operator=(PendingFetch &&other) noexcept;
    PendingFetch(const PendingFetch &) = delete;
    PendingFetch &operator=(const PendingFetch &) = delete;

    // True while the fetch has not delivered and was not aborted.
    bool pending() const;
    void abort();
    // Lets the fetch run to its end without a holder, as when the caller
    // awaits its outcome by other means.
    void release();

private:
    friend class UpstreamExchange;
    // Cleared by the exchange as it goes.
    UpstreamExchange *m_exchange = nullptr;
};

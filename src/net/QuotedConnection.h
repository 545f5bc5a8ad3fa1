#pragma once
// A terminal pipe's share of the bandwidth pools: its upload ticket in the
// first pool and its download ticket in the second, either absent when that
// direction is not limited (service connections get neither). Reads and
// writes ask the allowance first and charge what moved; a transfer that
// adopts the connection files both tickets under itself (AccountTraffic).
//
// Threads: the pipe's network thread acquires, charges and releases; the
// tickets' counters are atomics the quota thread refills.

#include <cstdint>

#include "util/net/RatePool.h"
#include "util/net/Transport.h"

class QuotedConnection {
public:
    // priority: the ticket class (0 remote, 1 LAN, 2 never limited).
    QuotedConnection(const Quota::Links& links, uint8_t priority, TRANSPORT transport);
    ~QuotedConnection();
    QuotedConnection(const QuotedConnection&) = delete;
    QuotedConnection& operator=(const QuotedConnection&) = delete;

    // Up to want bytes that the ticket of the direction still allows; want
    // when that direction has no ticket.
    uint64_t UploadAllowance(uint64_t want) const { return Allowance(tickets_.first, want); }
    uint64_t DownloadAllowance(uint64_t want) const { return Allowance(tickets_.second, want); }
    void ChargeUpload(uint64_t bytes);
    void ChargeDownload(uint64_t bytes);
    // Totals moved so far in each direction (rates of the chain's info).
    int64_t SentTotal() const { return static_cast<int64_t>(sent_); }
    int64_t ReceivedTotal() const { return static_cast<int64_t>(received_); }

    // Both directions limited: the pool flushes such a socket every 50 ms.
    bool IsRateLimited() const { return tickets_.first != nullptr && tickets_.second != nullptr; }
    // The first call files both tickets under owner; flag 1 counts the
    // connection as limited.
    void AccountTickets(Quota::Transfer* owner, int flag) { tickets_.Account(owner, flag != 0); }
    const Quota::Tickets& tickets() const { return tickets_; }

private:
    static uint64_t Allowance(const Quota::Ticket* ticket, uint64_t want);

    Quota::Tickets tickets_;
    uint64_t sent_ = 0;
    uint64_t received_ = 0;
};

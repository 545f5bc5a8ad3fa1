#pragma once
// Bandwidth rate pools: one process-wide pool per direction limits what the
// transfer sockets may send or receive. Each socket holds a ticket in each
// pool; the network layer's quota thread ticks the pools every 50 ms, which
// measures what every ticket used, credits the bytes to the ticket's owner
// (a transfer) and hands every ticket a fresh allowance for the next
// interval. Two limits apply at once, both in bytes per second: the scheduled
// limit, only to the priority classes chosen as limited, and the hard limit,
// to every ticket.
//
// Threads: sockets read and charge their tickets with atomic operations only,
// from any thread, at any time. Acquire, release and owner operations may be
// called from any thread; they touch only the pending lists under the pool's
// lock. The ticks, SetLimitedClasses, PerSocketShare and IsShareTooLow run
// on the quota thread only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "util/net/Transport.h"

namespace Quota {

// The owners' identity: a transfer or the network speed test. The pools use
// only its address; null stands for traffic owned by nobody.
class Transfer {
protected:
    ~Transfer() = default;
};

// Bytes credited to one registration of an owner.
struct OwnerRecord {
    std::atomic<uint64_t> bytes{0};
    // 1 for the registration, plus one per consumer or pending assignment.
    std::atomic<uint64_t> refs{1};
};

// One socket's allowance in one pool. Lanes: [0] scheduled limit, [1] hard limit.
struct Ticket {
    std::atomic<uint64_t> base{0};   // equal-share bytes left this interval
    std::atomic<uint64_t> extra{0};  // extra bytes left this interval
    float baseGrant[2] = {0, 0};
    float extraGrant[2] = {0, 0};
    uint64_t used = 0;  // bytes used in the last interval, set by the tick
    std::atomic<uint64_t> total{0};
    float carry[2] = {0, 0};  // fractional share saved while below one byte
    std::atomic<uint8_t> priority{0};
    // The class whose uTP counter holds this ticket, so that a release
    // uncounts it where it was counted even before a rebalance moved it.
    std::atomic<uint8_t> countedClass{0};

    // Bytes the socket may move before the next tick.
    uint64_t Available() const {
        return base.load(std::memory_order_relaxed) + extra.load(std::memory_order_relaxed);
    }

    // Charges n moved bytes: extra first, then base, never below 0; what
    // neither covers is not charged. The total always grows by n.
    void Consume(uint64_t n) {
        uint64_t owed = n;
        owed = Take(extra, owed);
        if (owed != 0) Take(base, owed);
        total.fetch_add(n, std::memory_order_relaxed);
    }

private:
    static uint64_t Take(std::atomic<uint64_t>& counter, uint64_t owed) {
        uint64_t current = counter.load(std::memory_order_relaxed);
        while (current != 0) {
            const uint64_t next = current > owed ? current - owed : 0;
            if (counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return owed - (current - next);
        }
        return owed;
    }
};

class Pool {
public:
    // Threshold 2, history of zeros, the null owner registered.
    Pool();
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A cleared ticket of the class (0 remote, 1 LAN, 2 never limited by the
    // scheduled limit); it gets an allowance from the tick after the next
    // rebalance. Null when no record can be had.
    Ticket* AcquireTicket(uint8_t priority, TRANSPORT transport);
    // The record is recycled by a later rebalance. Null is ignored.
    void ReleaseTicket(Ticket* ticket, TRANSPORT transport);
    // Files the ticket under the owner's newest record from the next
    // rebalance on; a not-limited ticket becomes class 2 then. The owner must
    // be registered.
    void AssignOwner(Transfer* owner, Ticket* ticket, bool limited);

    // Adds a new record (bytes 0) for the owner, collecting released records first.
    OwnerRecord* RegisterOwner(Transfer* owner);
    // The owner must be registered; its newest record is collected once no
    // ticket refers to it any more.
    void UnregisterOwner(Transfer* owner);
    // Bytes of the owner's newest record; 0 for an owner not registered.
    uint64_t GetOwnerBytes(Transfer* owner) const;

    // Not enabled: no class limited; else class 0, and class 1 too when
    // includeLocal. Quota thread.
    void SetLimitedClasses(bool enable, bool includeLocal);
    void ResetTotal();
    uint64_t GetTotalBytes() const;

    // The periodic step, limits in bytes per second. The precise tick shares
    // what was left unspent in proportion to use; the averaged one enforces
    // only while the 3-second average rate is above a limit. The forms with
    // a time take the steady-clock reading in nanoseconds. Quota thread.
    void TickPrecise(uint64_t hardLimit, uint64_t limit);
    void TickAveraged(uint64_t hardLimit, uint64_t limit);
    void TickPrecise(uint64_t hardLimit, uint64_t limit, int64_t nowNanos);
    void TickAveraged(uint64_t hardLimit, uint64_t limit, int64_t nowNanos);

    // Payload bytes per 1500-byte packet that one uTP-family socket's share
    // allows.
    uint64_t PerSocketShare(uint64_t hardLimit, uint64_t limit) const;
    // Whether a uTP-family socket's share is below what packets of units
    // payload bytes need.
    bool IsShareTooLow(uint64_t hardLimit, uint64_t limit, uint64_t units) const;

    // Tickets taking part in the ticks, and how many of them are limited.
    size_t ConsumerCount() const;
    size_t LimitedConsumerCount() const;
    // Counted uTP-family tickets of a class (0 to 2).
    int32_t UtpCount(uint8_t priority) const;
    // Average of the last 60 averaged ticks: (limited rate, total rate).
    std::pair<float, float> GetHistoryAverage() const;

private:
    friend class Tickets;
    // Moves a not-limited uTP-family ticket's count to class 2.
    void CountAsUnlimited(Ticket* ticket);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// first = upload pool, second = download pool; nulls for service sockets.
struct Links {
    Pool* first = nullptr;
    Pool* second = nullptr;

    void RegisterOwner(Transfer* owner) const;
    void UnregisterOwner(Transfer* owner) const;
    // (bytes in the second pool, bytes in the first pool).
    std::pair<uint64_t, uint64_t> GetOwnerBytes(Transfer* owner) const;
};

// The two tickets of one quoted socket.
class Tickets {
public:
    Tickets() = default;
    Tickets(const Links& links, uint8_t priority, TRANSPORT transport);

    // Gives the second ticket back, then the first; later calls do nothing.
    void Release();
    // Files both tickets under the owner, on the first call only. A socket
    // that is not limited stops counting as its class.
    void Account(Transfer* owner, bool limited);

    Ticket* first = nullptr;
    Ticket* second = nullptr;
    Pool* firstPool = nullptr;
    Pool* secondPool = nullptr;
    TRANSPORT transport = UNKNOWN;
    uint8_t accounted = 0;
};

}  // namespace Quota

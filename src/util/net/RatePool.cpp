/*
 * Shares a byte budget among tickets on each tick and counts the bytes they report. Callers queue
 * additions, removals and owner assignments under the lock; the next tick's Rebalance applies them
 * to the sorted consumers list, with limited classes in front of boundary. A tick then measures
 * what each ticket used of its last grant, credits its bytes to pool and owner, and has Distribute
 * write new grants. Lane 0 of each pair follows the limit for limited classes, lane 1 the hard
 * limit for all. Ticks use consumers outside the lock, so they must not overlap each other or
 * SetLimitedClasses.
 */
#include "util/net/RatePool.h"

#include <algorithm>
#include <boost/circular_buffer.hpp>
#include <boost/pool/pool.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace Quota {

namespace {

constexpr size_t kHistorySamples = 60;
constexpr double kFirstTickSeconds = 0.01;
constexpr double kMinTickSeconds = 1e-6;
constexpr float kMinFactor = 0.01f;
constexpr float kMaxFactor = 20.0f;
constexpr uint8_t kUnlimitedClass = 2;

// Floats become byte counts truncated toward zero; negative and NaN give 0.
inline uint64_t ToBytes(float value) {
    if (!(value > 0.0f)) return 0;
    // The literal rounds to 2^64 as a float. Converting a value that large to uint64_t is
    // undefined, so it saturates instead.
    if (value >= 18446744073709551615.0f) return ~uint64_t(0);
    return static_cast<uint64_t>(value);
}

inline float ToFloat(uint64_t value) { return static_cast<float>(value); }

inline uint8_t ClampClass(uint8_t priority) { return priority > kUnlimitedClass ? kUnlimitedClass : priority; }

int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// (priority, address), null tickets last.
inline bool TicketLess(const Ticket* a, const Ticket* b) {
    if (a == nullptr) return false;
    if (b == nullptr) return true;
    const uint8_t pa = a->priority.load(std::memory_order_relaxed);
    const uint8_t pb = b->priority.load(std::memory_order_relaxed);
    if (pa != pb) return pa < pb;
    return std::less<const Ticket*>()(a, b);
}

struct Stats {
    float sum0 = 0;
    float sum1 = 0;
    uint64_t used = 0;
};

}  // namespace

struct Pool::Impl {
    // Nested, not file-local: the class has linkage, so its members' types need it too.
    struct Consumer {
        Ticket* ticket;
        OwnerRecord* owner;
        uint64_t credited;
    };
    struct PendingAssign {
        // Comes with a counted reference, which keeps CollectReleasedRecords from erasing the
        // record while the assignment waits.
        OwnerRecord* record;
        Ticket* ticket;
        uint8_t limited;
    };

    boost::pool<> allocator{sizeof(Ticket), 32, 0};
    std::vector<Ticket*> pendingAdd;
    std::vector<Ticket*> pendingRemove;
    std::vector<PendingAssign> pendingAssign;
    // Guards the pending lists, the ticket allocator and the owners map.
    mutable std::mutex lock;
    std::atomic<uint64_t> totalBytes{0};
    std::atomic<uint64_t> releasedOwnerRecords{0};
    std::vector<Consumer> consumers;
    size_t boundary = 0;
    // Priorities below this are limited: 0 limits none, 1 limits class 0, 2 limits classes 0 and
    // 1. Class 2 is never limited.
    uint8_t threshold = 2;
    std::atomic<int32_t> utpCount[3] = {0, 0, 0};
    uint8_t underLimit = 0;
    // Lists keep records at fixed addresses, so the pointers in consumers and pendingAssign
    // survive new registrations. The newest record is in front; older ones stay until their
    // references are gone.
    std::map<Transfer*, std::list<OwnerRecord>> owners;
    boost::circular_buffer<std::pair<float, float>> history{kHistorySamples, kHistorySamples,
                                                            std::pair<float, float>(0.0f, 0.0f)};
    std::pair<float, float> historySum{0.0f, 0.0f};
    std::pair<float, float> historyAverage{0.0f, 0.0f};
    // Samples since the sum was last added up afresh.
    size_t historyPushes = 0;
    int64_t lastTick = 0;
    uint8_t lastTickSet = 0;
    // Scratch of the rebalance, kept to avoid allocating every tick.
    std::vector<size_t> removedIndexes;

    // Binary search, valid only while consumers is sorted by the current priorities. That is why a
    // priority is changed inside Rebalance, right before a Sort, and not at the time of the
    // AssignOwner call. Returns consumers.size() when the ticket is absent.
    size_t Find(const Ticket* ticket) const {
        auto it = std::lower_bound(consumers.begin(), consumers.end(), ticket,
                                   [](const Consumer& c, const Ticket* t) { return TicketLess(c.ticket, t); });
        if (it == consumers.end() || it->ticket != ticket) return consumers.size();
        return static_cast<size_t>(it - consumers.begin());
    }

    void Sort() {
        std::sort(consumers.begin(), consumers.end(),
                  [](const Consumer& a, const Consumer& b) { return TicketLess(a.ticket, b.ticket); });
    }

    void RecomputeBoundary() {
        const uint8_t t = threshold;
        auto it = std::partition_point(consumers.begin(), consumers.end(), [t](const Consumer& c) {
            return c.ticket->priority.load(std::memory_order_relaxed) < t;
        });
        boundary = static_cast<size_t>(it - consumers.begin());
    }

    OwnerRecord* NewestRecord(Transfer* owner) const {
        auto it = owners.find(owner);
        if (it == owners.end() || it->second.empty()) return nullptr;
        return const_cast<OwnerRecord*>(&it->second.front());
    }

    void FreeTicket(Ticket* ticket) {
        ticket->~Ticket();
        allocator.free(ticket);
    }

    void Rebalance();
    void CollectReleasedRecords();
    // Passes on the growth of total since the last credit: a total of 5000 with 3000 already
    // credited adds 2000 to byteSum and to the owner.
    void Credit(Consumer& c, uint64_t& byteSum) {
        const uint64_t total = c.ticket->total.load(std::memory_order_relaxed);
        const uint64_t delta = total - c.credited;
        if (delta == 0) return;
        c.credited = total;
        byteSum += delta;
        if (c.owner != nullptr) c.owner->bytes.fetch_add(delta, std::memory_order_relaxed);
    }
    // Steps 1 and 2 of the usage step: takes what is left and computes used.
    static void MeasureUse(Ticket* t) {
        // Exchanging with 0 takes the unspent allowance away, so bytes read as left cannot be
        // spent again before Distribute stores the next grant.
        const uint64_t left =
            t->base.exchange(0, std::memory_order_relaxed) + t->extra.exchange(0, std::memory_order_relaxed);
        const uint64_t granted = ToBytes(std::min(t->baseGrant[0], t->baseGrant[1])) +
                                 ToBytes(std::min(t->extraGrant[0], t->extraGrant[1]));
        // Base grants of 1000 and 1500 with extra grants of 300 and 200 allow 1000 + 200 = 1200
        // bytes; with 500 left, 700 were used. The comparison keeps the unsigned subtraction from
        // wrapping.
        t->used = granted > left ? granted - left : 0;
    }
    // Step 3: extra is spent first, so the base grant keeps the unspent share.
    static void SpendGrants(Ticket* t) {
        // With the same 700 used, lane 0 pays 300 from extra and 400 from its base of 1000,
        // leaving 600; lane 1 keeps 1500 - 500 = 1000. Unspent extra is not added to the base, so
        // it lapses here.
        const float u = ToFloat(t->used);
        for (int lane = 0; lane < 2; ++lane) {
            if (u > t->extraGrant[lane]) t->baseGrant[lane] -= u - t->extraGrant[lane];
        }
    }
    Stats UsageStats() const {
        Stats s;
        for (size_t i = 0; i < consumers.size(); ++i) {
            const Ticket* t = consumers[i].ticket;
            if (i < boundary) s.sum0 += t->baseGrant[0];
            s.sum1 += t->baseGrant[1];
            s.used += t->used;
        }
        return s;
    }
    double NextDt(int64_t now) {
        // The first tick has no earlier time to measure from. A clock value that steps back gives
        // a negative dt, which the minimum below replaces.
        const double dt = lastTickSet ? static_cast<double>(now - lastTick) / 1e9 : kFirstTickSeconds;
        lastTick = now;
        lastTickSet = 1;
        // A zero interval would put a NaN rate into the history for good.
        return std::max(dt, kMinTickSeconds);
    }
    void PushHistory(float rate0, float rate1);
    void Distribute(const Stats& stats, float limit0, float limit1, double dt);
    static void Grant(Ticket* t, float base0, float base1, float extra0, float extra1, bool limited);
};

void Pool::Impl::Rebalance() {
    bool assigned = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (pendingAdd.empty() && pendingRemove.empty() && pendingAssign.empty()) return;

        // Removals come before additions, so a ticket that came and went
        // between two ticks takes part once and leaves at the next rebalance.
        if (!pendingRemove.empty()) {
            size_t kept = 0;
            for (Ticket* t : pendingRemove) {
                const size_t i = Find(t);
                if (i == consumers.size()) {
                    // Not in consumers yet, because its addition is still queued, so it is kept
                    // for the next rebalance. The index kept never runs ahead of the entry being
                    // read, which lets the list be compacted in place.
                    pendingRemove[kept++] = t;
                    continue;
                }
                Consumer& c = consumers[i];
                // The ticket is about to be freed and Credit will not see it again, so the bytes
                // since its last credit are booked now.
                const uint64_t rest = t->total.load(std::memory_order_relaxed) - c.credited;
                totalBytes.fetch_add(rest, std::memory_order_relaxed);
                if (c.owner != nullptr) {
                    c.owner->bytes.fetch_add(rest, std::memory_order_relaxed);
                    c.owner->refs.fetch_sub(1, std::memory_order_acq_rel);
                }
                removedIndexes.push_back(i);
            }
            pendingRemove.resize(kept);
            // Nulled only now: the lookups above need the order intact.
            for (size_t i : removedIndexes) {
                Consumer& c = consumers[i];
                FreeTicket(c.ticket);
                c.ticket = nullptr;
                c.owner = nullptr;
            }
            removedIndexes.clear();
        }

        for (Ticket* t : pendingAdd) consumers.push_back(Consumer{t, nullptr, 0});
        pendingAdd.clear();

        if (!pendingAssign.empty()) {
            for (const PendingAssign& a : pendingAssign) {
                if (!a.limited) a.ticket->priority.store(kUnlimitedClass, std::memory_order_relaxed);
            }
            Sort();
            for (const PendingAssign& a : pendingAssign) {
                const size_t i = Find(a.ticket);
                if (i == consumers.size()) {
                    a.record->refs.fetch_sub(1, std::memory_order_acq_rel);
                    continue;
                }
                Consumer& c = consumers[i];
                if (c.owner != nullptr) c.owner->refs.fetch_sub(1, std::memory_order_acq_rel);
                // The reference taken in AssignOwner passes to the consumer without another
                // increment. The new owner also gets what the ticket was credited with before the
                // assignment; later growth reaches it through Credit.
                c.owner = a.record;
                a.record->bytes.fetch_add(c.credited, std::memory_order_relaxed);
            }
            pendingAssign.clear();
            assigned = true;
        }
    }
    // An assignment has already sorted the list under the lock. Without one the sort still has to
    // run, to place new tickets and move null ones to the end, where the erase below cuts them
    // off.
    if (!assigned) Sort();
    auto firstNull = std::find_if(consumers.begin(), consumers.end(), [](const Consumer& c) { return c.ticket == nullptr; });
    consumers.erase(firstNull, consumers.end());
    RecomputeBoundary();
}

void Pool::Impl::CollectReleasedRecords() {
    // Stops early once the counter says no unregistered record is left. A record that still has
    // references stays, and so does its count, until a later call.
    for (auto it = owners.begin();
         it != owners.end() && releasedOwnerRecords.load(std::memory_order_relaxed) != 0;) {
        it->second.remove_if([this](const OwnerRecord& r) {
            if (r.refs.load(std::memory_order_acquire) != 0) return false;
            releasedOwnerRecords.fetch_sub(1, std::memory_order_relaxed);
            return true;
        });
        it = it->second.empty() ? owners.erase(it) : std::next(it);
    }
}

void Pool::Impl::PushHistory(float rate0, float rate1) {
    // The buffer starts full of zeros and stays full, so push_back overwrites the front; the
    // oldest sample must be copied out first to be taken off the running sum.
    const std::pair<float, float> oldest = history.front();
    history.push_back(std::pair<float, float>(rate0, rate1));
    if (++historyPushes == kHistorySamples) {
        // Adding up afresh once per round keeps float rounding from piling up.
        historyPushes = 0;
        historySum = {0.0f, 0.0f};
        for (const auto& sample : history) {
            historySum.first += sample.first;
            historySum.second += sample.second;
        }
    } else {
        historySum.first += rate0 - oldest.first;
        historySum.second += rate1 - oldest.second;
    }
    historyAverage = {historySum.first / kHistorySamples, historySum.second / kHistorySamples};
}

// Stores a ticket's next allowance. Both lanes are remembered for the next tick's accounting, but
// what can be spent is normally the lower lane, as a limited ticket must keep to both limits.
void Pool::Impl::Grant(Ticket* t, float base0, float base1, float extra0, float extra1, bool limited) {
    t->baseGrant[0] = base0;
    t->baseGrant[1] = base1;
    t->extraGrant[0] = extra0;
    t->extraGrant[1] = extra1;
    uint64_t base = ToBytes(std::min(base0, base1));
    uint64_t extra = ToBytes(std::min(extra0, extra1));
    if (base == 0 && extra == 0) {
        // A share below one byte per interval is saved up until it makes one.
        t->carry[0] += base0;
        t->carry[1] += base1;
        t->baseGrant[0] = t->carry[0];
        t->baseGrant[1] = t->carry[1];
        // With a share of 0.4 per tick the carry goes 0.4, 0.8, 1.2; the third tick grants 1 byte
        // and keeps 0.2. A limited ticket needs a whole byte in both lanes, an unlimited one in
        // lane 1.
        const uint64_t whole = ToBytes(limited ? std::min(t->carry[0], t->carry[1]) : t->carry[1]);
        if (whole == 0) {
            // The fraction stays in carry. Clearing the grants keeps the next UsageStats from
            // counting it as unspent budget.
            t->baseGrant[0] = t->baseGrant[1] = 0;
            t->extraGrant[0] = t->extraGrant[1] = 0;
        } else {
            t->carry[0] -= ToFloat(whole);
            t->carry[1] -= ToFloat(whole);
            base = whole;
        }
    }
    t->base.store(base, std::memory_order_relaxed);
    t->extra.store(extra, std::memory_order_relaxed);
}

// Gives each ticket an equal base share plus an extra part from the unspent budget in stats.
// Limits are bytes per second and dt is in seconds: a limit of 100000 over 0.1 s among 4 limited
// tickets makes q0 2500.
void Pool::Impl::Distribute(const Stats& stats, float limit0, float limit1, double dt) {
    const size_t all = consumers.size();
    const size_t limited = boundary;
    const float q0 = static_cast<float>(limit0 * dt / static_cast<double>(std::max<size_t>(1, limited)));
    const float q1 = static_cast<float>(limit1 * dt / static_cast<double>(std::max<size_t>(1, all)));
    // With no use to go by, the leftovers are split equally. TickAveraged also sets used to 0 to
    // reach this branch.
    if (stats.used == 0) {
        const float e0 = std::min(limit0, stats.sum0 / ToFloat(std::max<size_t>(1, limited)));
        const float e1 = std::min(limit1, stats.sum1 / ToFloat(std::max<size_t>(1, all)));
        for (size_t i = 0; i < limited; ++i) Grant(consumers[i].ticket, q0, q1, e0, e1, true);
        // An unlimited ticket gets the hard-limit share in both lanes, so taking the lower lane in
        // Grant leaves limit0 without effect.
        for (size_t i = limited; i < all; ++i) Grant(consumers[i].ticket, q1, q1, e1, e1, false);
        return;
    }
    const float used = ToFloat(stats.used);
    // Leftovers follow use: 6000 unspent against 3000 used gives a ratio of 2, so a ticket that
    // used 1000 gets 2000 extra and an idle one gets none. Each extra is capped at one second's
    // worth of the limit.
    const float r0 = stats.sum0 / used;
    const float r1 = stats.sum1 / used;
    for (size_t i = 0; i < limited; ++i) {
        Ticket* t = consumers[i].ticket;
        const float u = ToFloat(t->used);
        const float x0 = t->used != 0 ? std::min(limit0, u * r0) : 0.0f;
        const float x1 = t->used != 0 ? std::min(limit1, u * r1) : 0.0f;
        Grant(t, q0, q1, x0, x1, true);
    }
    for (size_t i = limited; i < all; ++i) {
        Ticket* t = consumers[i].ticket;
        const float e = t->used != 0 ? std::min(limit1, ToFloat(t->used) * r1) : 0.0f;
        Grant(t, q1, q1, e, e, false);
    }
}

// The null owner gets a record of its own, so assignments without a Transfer still find one.
Pool::Pool() : impl_(std::make_unique<Impl>()) { RegisterOwner(nullptr); }

Pool::~Pool() = default;

Ticket* Pool::AcquireTicket(uint8_t priority, TRANSPORT transport) {
    const uint8_t cls = ClampClass(priority);
    Ticket* ticket = nullptr;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        void* record = impl_->allocator.malloc();
        if (record == nullptr) return nullptr;
        ticket = new (record) Ticket();
        ticket->priority.store(cls, std::memory_order_relaxed);
        // Remembers which counter this ticket was added to. Rebalance may change the priority
        // later, so the release cannot rely on that.
        ticket->countedClass.store(cls, std::memory_order_relaxed);
        impl_->pendingAdd.push_back(ticket);
    }
    if (IsUdpTransport(transport)) impl_->utpCount[cls].fetch_add(1, std::memory_order_relaxed);
    return ticket;
}

void Pool::ReleaseTicket(Ticket* ticket, TRANSPORT transport) {
    if (ticket == nullptr) return;
    if (IsUdpTransport(transport)) {
        impl_->utpCount[ticket->countedClass.load(std::memory_order_relaxed)].fetch_sub(1, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> guard(impl_->lock);
    // The ticket stays allocated until Rebalance frees it, but belongs to the pool from here on;
    // the caller must not use or release it again.
    impl_->pendingRemove.push_back(ticket);
    auto& assigns = impl_->pendingAssign;
    auto it = std::find_if(assigns.begin(), assigns.end(), [ticket](const Impl::PendingAssign& a) { return a.ticket == ticket; });
    if (it != assigns.end()) {
        // An assignment still queued would later point at a freed ticket, so it goes now, along
        // with its reference.
        it->record->refs.fetch_sub(1, std::memory_order_acq_rel);
        assigns.erase(it);
    }
}

void Pool::AssignOwner(Transfer* owner, Ticket* ticket, bool limited) {
    if (ticket == nullptr) return;
    std::lock_guard<std::mutex> guard(impl_->lock);
    OwnerRecord* record = impl_->NewestRecord(owner);
    if (record == nullptr) return;  // never registered: a caller error, nothing to file under
    record->refs.fetch_add(1, std::memory_order_relaxed);
    impl_->pendingAssign.push_back(Impl::PendingAssign{record, ticket, static_cast<uint8_t>(limited ? 1 : 0)});
}

OwnerRecord* Pool::RegisterOwner(Transfer* owner) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->CollectReleasedRecords();
    auto& records = impl_->owners[owner];
    records.emplace_front();
    return &records.front();
}

void Pool::UnregisterOwner(Transfer* owner) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    OwnerRecord* record = impl_->NewestRecord(owner);
    if (record == nullptr) return;
    // Tickets may still hold references, so the record is not erased here; a later RegisterOwner,
    // for any owner, collects it once refs is 0.
    record->refs.fetch_sub(1, std::memory_order_acq_rel);
    impl_->releasedOwnerRecords.fetch_add(1, std::memory_order_relaxed);
}

uint64_t Pool::GetOwnerBytes(Transfer* owner) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Just the newest record is read, so bytes of an earlier registration are left out, as is
    // traffic that no tick has credited yet.
    const OwnerRecord* record = impl_->NewestRecord(owner);
    return record != nullptr ? record->bytes.load(std::memory_order_relaxed) : 0;
}

void Pool::SetLimitedClasses(bool enable, bool includeLocal) {
    impl_->threshold = enable ? static_cast<uint8_t>(includeLocal ? 2 : 1) : 0;
    // Rebalance returns early when nothing is queued, so the boundary must be updated here for the
    // new threshold to take effect.
    impl_->RecomputeBoundary();
}

void Pool::ResetTotal() { impl_->totalBytes.store(0, std::memory_order_relaxed); }

uint64_t Pool::GetTotalBytes() const { return impl_->totalBytes.load(std::memory_order_relaxed); }

void Pool::TickPrecise(uint64_t hardLimit, uint64_t limit) { TickPrecise(hardLimit, limit, SteadyNanos()); }

void Pool::TickAveraged(uint64_t hardLimit, uint64_t limit) { TickAveraged(hardLimit, limit, SteadyNanos()); }

// Enforces the limits on every tick. The order matters: Rebalance settles the list and boundary,
// MeasureUse fills used for SpendGrants, UsageStats sums what SpendGrants left, and Distribute
// overwrites the grants that these steps read.
void Pool::TickPrecise(uint64_t hardLimit, uint64_t limit, int64_t nowNanos) {
    Impl& p = *impl_;
    const double dt = p.NextDt(nowNanos);
    p.Rebalance();
    uint64_t byteSum = 0;
    for (Impl::Consumer& c : p.consumers) {
        Impl::MeasureUse(c.ticket);
        Impl::SpendGrants(c.ticket);
        p.Credit(c, byteSum);
    }
    const Stats stats = p.UsageStats();
    p.totalBytes.fetch_add(byteSum, std::memory_order_relaxed);
    p.Distribute(stats, ToFloat(limit), ToFloat(hardLimit), dt);
}

// Enforces the limits only when the average rate over the history exceeds one of them. Below that
// it scales the unspent grants by the headroom, so a short burst may pass a limit while the
// average stays under it.
void Pool::TickAveraged(uint64_t hardLimit, uint64_t limit, int64_t nowNanos) {
    Impl& p = *impl_;
    const double dt = p.NextDt(nowNanos);
    const float limit0 = ToFloat(limit);
    const float limit1 = ToFloat(hardLimit);
    p.Rebalance();

    uint64_t byteSum = 0;
    uint64_t limitedBytes = 0;
    for (size_t i = 0; i < p.consumers.size(); ++i) {
        const uint64_t before = byteSum;
        p.Credit(p.consumers[i], byteSum);
        if (i < p.boundary) limitedBytes += byteSum - before;
    }
    const float rate0 = static_cast<float>(static_cast<double>(limitedBytes) / dt);
    const float rate1 = static_cast<float>(static_cast<double>(byteSum) / dt);
    p.PushHistory(rate0, rate1);

    const bool enforce = (limit0 > 0.0f && p.historyAverage.first > limit0) ||
                         (limit1 > 0.0f && p.historyAverage.second > limit1);
    Stats stats;
    if (enforce) {
        for (Impl::Consumer& c : p.consumers) {
            Impl::MeasureUse(c.ticket);
            Impl::SpendGrants(c.ticket);
        }
        stats = p.UsageStats();
        // Leaving a spell under the limits: no extra on top of the equal
        // share while the sockets are still busy.
        if (p.underLimit && stats.used != 0) stats = Stats{};
        p.underLimit = 0;
    } else {
        p.underLimit = 1;
        float unspent0 = 0;
        float unspent1 = 0;
        for (size_t i = 0; i < p.consumers.size(); ++i) {
            Ticket* t = p.consumers[i].ticket;
            Impl::MeasureUse(t);
            const float u = ToFloat(t->used);
            // Unspent extra counts as well here, unlike in the enforcing branch, where just the
            // base leftovers are passed on.
            if (i < p.boundary) unspent0 += t->baseGrant[0] + t->extraGrant[0] - u;
            unspent1 += t->baseGrant[1] + t->extraGrant[1] - u;
        }
        // A hard limit of 1000000 at a rate of 250000 gives a factor of 4, so 5000 unspent bytes
        // become 20000 to hand out. The minimum rate of 1 avoids dividing by zero on an idle tick.
        float factor = limit1 / std::max(1.0f, rate1);
        if (limit0 > 0.0f) factor = std::min(factor, limit0 / std::max(1.0f, rate0));
        factor = std::clamp(factor, kMinFactor, kMaxFactor);
        stats.sum0 = factor * unspent0;
        stats.sum1 = factor * unspent1;
        stats.used = 0;
    }
    p.Distribute(stats, limit0, limit1, dt);
    p.totalBytes.fetch_add(byteSum, std::memory_order_relaxed);
}

namespace {

// Counters are hints and may dip below 0 for a moment; such a value counts as none.
inline uint64_t CountOf(int64_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

}  // namespace

uint64_t Pool::PerSocketShare(uint64_t hardLimit, uint64_t limit) const {
    const Impl& p = *impl_;
    const int64_t c0 = p.utpCount[0].load(std::memory_order_relaxed);
    const int64_t c1 = p.utpCount[1].load(std::memory_order_relaxed);
    const int64_t c2 = p.utpCount[2].load(std::memory_order_relaxed);
    const uint64_t total = CountOf(c0 + c1 + c2);
    const uint64_t limited = CountOf(p.threshold == 1 ? c0 : p.threshold == 2 ? c0 + c1 : 0);
    uint64_t a = total != 0 ? hardLimit / total : hardLimit;
    if (limited != 0) a = std::min(a, limit / limited);
    // With a hard limit of 1000000, 4 sockets and none limited, a is 250000; 125000 / 250000 = 0.5
    // and 1500 / 0.5 = 3000. If a is 0 the inner division gives infinity and the result is 0.
    return ToBytes(1500.0f / (125000.0f / ToFloat(a)));
}

bool Pool::IsShareTooLow(uint64_t hardLimit, uint64_t limit, uint64_t units) const {
    const Impl& p = *impl_;
    const int64_t c0 = p.utpCount[0].load(std::memory_order_relaxed);
    const int64_t c1 = p.utpCount[1].load(std::memory_order_relaxed);
    const int64_t c2 = p.utpCount[2].load(std::memory_order_relaxed);
    const uint64_t total = CountOf(c0 + c1 + c2);
    const uint64_t limited = CountOf(p.threshold == 1 ? c0 : p.threshold == 2 ? c0 + c1 : 0);
    // Inverse of the formula in PerSocketShare: 3000 units need a share of 250000. A group with no
    // counted sockets is not tested below.
    const double minimumD = static_cast<double>(units) / 1500.0 * 125000.0;
    const uint64_t minimum = minimumD > 0.0 ? static_cast<uint64_t>(minimumD) : 0;
    if (total != 0 && hardLimit / total < minimum) return true;
    return limited != 0 && limit / limited < minimum;
}

size_t Pool::ConsumerCount() const { return impl_->consumers.size(); }

size_t Pool::LimitedConsumerCount() const { return impl_->boundary; }

int32_t Pool::UtpCount(uint8_t priority) const {
    return impl_->utpCount[ClampClass(priority)].load(std::memory_order_relaxed);
}

std::pair<float, float> Pool::GetHistoryAverage() const { return impl_->historyAverage; }

void Pool::CountAsUnlimited(Ticket* ticket) {
    // The exchange makes a repeated call do nothing: it gets back kUnlimitedClass and returns
    // before touching the counters.
    const uint8_t from = ticket->countedClass.exchange(kUnlimitedClass, std::memory_order_relaxed);
    if (from == kUnlimitedClass) return;
    impl_->utpCount[from].fetch_sub(1, std::memory_order_relaxed);
    impl_->utpCount[kUnlimitedClass].fetch_add(1, std::memory_order_relaxed);
}

void Links::RegisterOwner(Transfer* owner) const {
    if (first != nullptr) first->RegisterOwner(owner);
    if (second != nullptr) second->RegisterOwner(owner);
}

void Links::UnregisterOwner(Transfer* owner) const {
    if (first != nullptr) first->UnregisterOwner(owner);
    if (second != nullptr) second->UnregisterOwner(owner);
}

std::pair<uint64_t, uint64_t> Links::GetOwnerBytes(Transfer* owner) const {
    // The order is swapped against the field names: the second pool's bytes come first in the
    // pair.
    return {second != nullptr ? second->GetOwnerBytes(owner) : 0, first != nullptr ? first->GetOwnerBytes(owner) : 0};
}

Tickets::Tickets(const Links& links, uint8_t priority, TRANSPORT kind)
    : firstPool(links.first), secondPool(links.second), transport(kind) {
    if (firstPool != nullptr) first = firstPool->AcquireTicket(priority, kind);
    if (secondPool != nullptr) second = secondPool->AcquireTicket(priority, kind);
}

void Tickets::Release() {
    if (secondPool != nullptr) secondPool->ReleaseTicket(second, transport);
    if (firstPool != nullptr) firstPool->ReleaseTicket(first, transport);
    // With the pointers nulled, a second Release does nothing, as ReleaseTicket ignores null.
    second = nullptr;
    first = nullptr;
}

void Tickets::Account(Transfer* owner, bool limited) {
    // Takes effect once per object; a later call with another owner or limited value is ignored.
    if (accounted) return;
    accounted = 1;
    const bool moveCount = !limited && IsUdpTransport(transport);
    if (second != nullptr) {
        // PerSocketShare and IsShareTooLow read the counters directly, so the count moves at once,
        // ahead of the priority change that waits for the next rebalance.
        if (moveCount) secondPool->CountAsUnlimited(second);
        secondPool->AssignOwner(owner, second, limited);
    }
    if (first != nullptr) {
        if (moveCount) firstPool->CountAsUnlimited(first);
        firstPool->AssignOwner(owner, first, limited);
    }
}

}  // namespace Quota

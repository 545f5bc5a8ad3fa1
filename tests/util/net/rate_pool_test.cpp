/*
 * Checks how a pool splits a byte rate among tickets. Sockets charge their ticket as they move
 * bytes; a tick then collects what was moved, credits totals and owners, takes tickets in or out,
 * and grants the next allowance as an equal base plus an extra made of unspent shares. Acquire,
 * release and owner assignment therefore show their full effect only after a tick, and many tests
 * tick twice for that reason. Time is passed in by hand, which makes the expected byte counts
 * exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/net/RatePool.h"

using Quota::Links;
using Quota::Pool;
using Quota::Ticket;
using Quota::Tickets;

namespace {

// 50 ms, so a rate in bytes per second times 0.05 gives the bytes of one regular tick.
constexpr int64_t kTickNanos = 50'000'000;
constexpr uint64_t kNoLimit = 2147483648ull;
constexpr TRANSPORT kTcp = TCP;
constexpr TRANSPORT kUtp = uTP;

// Owners are identified by address only.
Quota::Transfer* Owner(uintptr_t n) { return reinterpret_cast<Quota::Transfer*>(n * 64); }

// Synthetic steady clock: every tick 50 ms after the previous one.
struct TickClock {
    // Next advances before it returns, so the start value itself is never passed to a pool.
    int64_t now = 5'000'000'000;
    int64_t Next() { return now += kTickNanos; }
};

// Lets a test run the same steps against both ways of ticking. Each call moves the clock by one
// step, so one clock must not be shared between pools that should tick at the same moment.
void Tick(Pool& pool, TickClock& clock, bool precise, uint64_t hardLimit, uint64_t limit) {
    if (precise) {
        pool.TickPrecise(hardLimit, limit, clock.Next());
    } else {
        pool.TickAveraged(hardLimit, limit, clock.Next());
    }
}

struct ConsumeCase {
    uint64_t base, extra, n;
    uint64_t baseAfter, extraAfter;
};

// The extra is drained before the base: with 10 and 5, a charge of 12 takes 5 from the extra and 7
// from the base, leaving 3. A charge of 100 stops both at 0 instead of wrapping the unsigned
// values.
TEST(QuotaTicket, ConsumeTakesExtraFirstAndNeverGoesBelowZero) {
    const ConsumeCase cases[] = {
        {10, 5, 3, 10, 2},   {10, 5, 5, 10, 0}, {10, 5, 12, 3, 0}, {10, 5, 15, 0, 0},
        {10, 5, 100, 0, 0},  {0, 0, 7, 0, 0},   {10, 0, 4, 6, 0},  {0, 9, 20, 0, 0},
        {10, 5, 0, 10, 5},
    };
    for (const ConsumeCase& c : cases) {
        Ticket t;
        t.base = c.base;
        t.extra = c.extra;
        t.total = 1000;
        EXPECT_EQ(t.Available(), c.base + c.extra);
        t.Consume(c.n);
        EXPECT_EQ(t.base.load(), c.baseAfter) << c.base << "," << c.extra << "," << c.n;
        EXPECT_EQ(t.extra.load(), c.extraAfter) << c.base << "," << c.extra << "," << c.n;
        // Bytes moved always count, covered or not.
        EXPECT_EQ(t.total.load(), 1000 + c.n);
    }
}

TEST(QuotaTicket, ConcurrentChargesAreExact) {
    constexpr int kThreads = 4;
    constexpr uint64_t kCharges = 20000;
    struct Case {
        // Four threads charge 20000 times 2 bytes, 160000 in all. The first ticket holds 200000
        // and must keep 40000; the second holds 50000 and runs dry, yet its total must still reach
        // 160000.
        uint64_t base, extra, leftAfter;
    } cases[] = {
        {100000, 100000, 200000 - kThreads * kCharges * 2},  // covered: every byte is taken once
        {30000, 20000, 0},                                   // overdrawn: both stop at 0
    };
    for (const Case& c : cases) {
        Ticket t;
        t.base = c.base;
        t.extra = c.extra;
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&t] {
                for (uint64_t k = 0; k < kCharges; ++k) t.Consume(2);
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(t.Available(), c.leftAfter);
        EXPECT_EQ(t.total.load(), kThreads * kCharges * 2);
        // The 160000 charged exceed the 100000 of extra, so the extra must be used up and the
        // 40000 left must all be base.
        if (c.leftAfter != 0) {
            EXPECT_EQ(t.extra.load(), 0u);
        }
    }
}

TEST(QuotaPool, NewTicketWaitsForTheNextTick) {
    Pool pool;
    TickClock clock;
    // A new ticket exists at once but is not yet a consumer; the pool takes it in and grants it
    // bytes at the next tick.
    Ticket* t = pool.AcquireTicket(0, kTcp);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Available(), 0u);
    EXPECT_EQ(pool.ConsumerCount(), 0u);
    pool.TickPrecise(kNoLimit, kNoLimit, clock.Next());
    EXPECT_EQ(pool.ConsumerCount(), 1u);
    EXPECT_GT(t->Available(), 0u);
    pool.ReleaseTicket(t, kTcp);
}

TEST(QuotaPool, EqualShareOfTheUnlimitedValueIsAbout5Point4MB) {
    for (bool precise : {true, false}) {
        Pool pool;
        TickClock clock;
        std::vector<Ticket*> tickets;
        // All three classes are mixed on purpose. Under the initial threshold 14 of the 20 tickets
        // are limited, but their part of the limit, 2147483648 * 0.05 / 14, is larger than the
        // hard share over 20, so everyone ends up with the same base.
        for (int i = 0; i < 20; ++i) tickets.push_back(pool.AcquireTicket(static_cast<uint8_t>(i % 3), kTcp));
        Tick(pool, clock, precise, kNoLimit, kNoLimit);
        // The second tick is the one measured, because the first covers only 10 ms.
        Tick(pool, clock, precise, kNoLimit, kNoLimit);
        for (Ticket* t : tickets) {
            // 2147483648 * 0.05 / 20 is about 5368709 bytes; the tolerance of 4 leaves room for
            // float rounding.
            EXPECT_NEAR(static_cast<double>(t->base.load()), 2147483648.0 * 0.05 / 20, 4.0);
            // Unspent shares are handed out again, the same to everyone.
            EXPECT_EQ(t->extra.load(), tickets[0]->extra.load());
        }
    }
}

TEST(QuotaPool, FirstTickUsesTenMilliseconds) {
    Pool pool;
    Ticket* t = pool.AcquireTicket(2, kTcp);
    // There is no earlier tick to measure from, so the time passed in, 123, has no influence:
    // 1000000 * 0.01 gives 10000 bytes.
    pool.TickPrecise(1000000, kNoLimit, 123);
    EXPECT_EQ(t->base.load(), 10000u);
    EXPECT_EQ(t->extra.load(), 0u);
}

TEST(QuotaPool, LimitedClassesFollowTheThreshold) {
    struct Case {
        bool enable, includeLocal;
        size_t limited;
    } cases[] = {{false, false, 0}, {false, true, 0}, {true, false, 1}, {true, true, 2}};
    for (const Case& c : cases) {
        Pool pool;
        TickClock clock;
        Ticket* tickets[3];
        for (uint8_t cls = 0; cls < 3; ++cls) tickets[cls] = pool.AcquireTicket(cls, kTcp);
        pool.TickPrecise(1000000, kNoLimit, clock.Next());
        EXPECT_EQ(pool.LimitedConsumerCount(), 2u);  // threshold 2 from the start
        pool.SetLimitedClasses(c.enable, c.includeLocal);
        // The count follows the new threshold at once, without a tick in between.
        EXPECT_EQ(pool.LimitedConsumerCount(), c.limited);
        // A scheduled limit of 0 stops exactly the limited classes.
        pool.TickPrecise(1000000, 0, clock.Next());
        // With one ticket per class, the number of limited tickets equals the threshold, which is
        // why cls can be compared with it.
        for (uint8_t cls = 0; cls < 3; ++cls) {
            EXPECT_EQ(tickets[cls]->Available() == 0, cls < c.limited) << int(cls) << " limited=" << c.limited;
        }
    }
}

TEST(QuotaPool, SplitsEachLimitEquallyWithinItsClasses) {
    Pool pool;
    TickClock clock;
    pool.SetLimitedClasses(true, false);  // class 0 limited
    const uint8_t classes[] = {0, 0, 1, 1, 2};
    std::vector<Ticket*> tickets;
    for (uint8_t cls : classes) tickets.push_back(pool.AcquireTicket(cls, kTcp));
    pool.TickPrecise(1000000, 100000, clock.Next());
    // The second tick covers the full 50 ms. The limited pair gets 100000 * 0.05 / 2 = 2500, less
    // than the hard share 1000000 * 0.05 / 5 = 10000.
    pool.TickPrecise(1000000, 100000, clock.Next());
    // Limited: min(100000 * 0.05 / 2, 1000000 * 0.05 / 5); the others the hard share.
    for (size_t i = 0; i < tickets.size(); ++i) {
        EXPECT_EQ(tickets[i]->base.load(), classes[i] == 0 ? 2500u : 10000u) << i;
        // Index 0 holds the share the ticket really gets; index 1 holds the hard-limit share,
        // which stays 10000 even for a limited ticket.
        EXPECT_EQ(tickets[i]->baseGrant[0], classes[i] == 0 ? 2500.0f : 10000.0f);
        EXPECT_EQ(tickets[i]->baseGrant[1], 10000.0f);
    }
}

// Every socket sends whatever it is allowed, every tick.
struct GreedyRun {
    std::vector<uint64_t> moved;

    void Run(Pool& pool, TickClock& clock, std::vector<Ticket*>& tickets, bool precise, uint64_t hardLimit,
             uint64_t limit, int ticks) {
        // The counts start over with each run, so a warm-up leaves nothing in the measured
        // figures.
        moved.assign(tickets.size(), 0);
        for (int i = 0; i < ticks; ++i) {
            Tick(pool, clock, precise, hardLimit, limit);
            for (size_t k = 0; k < tickets.size(); ++k) {
                // Everything granted is spent before the next tick, base and extra alike, so the
                // bytes moved equal the bytes granted.
                const uint64_t n = tickets[k]->Available();
                tickets[k]->Consume(n);
                moved[k] += n;
            }
        }
    }
};

TEST(QuotaPool, GreedySocketsShareByPriorityWithinTheLimits) {
    struct Case {
        bool enable, includeLocal;
        uint64_t hard, limit;
        uint64_t limitedRate, totalRate;  // bytes per second expected
    } cases[] = {
        {true, false, 1000000, 100000, 100000, 1000000},
        {true, true, 1000000, 100000, 100000, 1000000},
        {true, true, 1000000, 5000000, 833333, 1000000},  // the hard limit binds everyone
        {false, false, 400000, 100000, 0, 400000},         // nothing limited by the schedule
        // Limited classes stopped; their hard-limit share is not handed on.
        {true, false, 1000000, 0, 0, 500000},
    };
    const uint8_t classes[] = {0, 0, 0, 1, 1, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enable << c.includeLocal << " hard=" << c.hard << " limit=" << c.limit);
        Pool pool;
        TickClock clock;
        pool.SetLimitedClasses(c.enable, c.includeLocal);
        // Repeats the rule for the threshold, so the test can tell which sockets belong to the
        // limited group.
        const uint8_t threshold = c.enable ? (c.includeLocal ? 2 : 1) : 0;
        std::vector<Ticket*> tickets;
        for (uint8_t cls : classes) tickets.push_back(pool.AcquireTicket(cls, kTcp));
        GreedyRun warmup;
        // One second of ticks lets the short first tick pass and the redistribution of unspent
        // shares settle before measuring.
        warmup.Run(pool, clock, tickets, true, c.hard, c.limit, 20);
        GreedyRun run;
        run.Run(pool, clock, tickets, true, c.hard, c.limit, 200);  // 10 seconds
        double limitedRate = 0;
        double totalRate = 0;
        std::vector<double> rates;
        for (size_t k = 0; k < tickets.size(); ++k) {
            // 200 ticks of 50 ms are 10 seconds.
            rates.push_back(run.moved[k] / 10.0);
            if (classes[k] < threshold) limitedRate += rates.back();
            totalRate += rates.back();
        }
        // Going over a limit is tolerated by 0.1 percent plus one byte, falling short of it by 2
        // percent.
        EXPECT_LE(limitedRate, c.limitedRate * 1.001 + 1);
        EXPECT_GE(limitedRate, c.limitedRate * 0.98);
        EXPECT_LE(totalRate, c.totalRate * 1.001 + 1);
        EXPECT_GE(totalRate, c.totalRate * 0.98);
        // Sockets of one kind get the same.
        for (size_t k = 1; k < tickets.size(); ++k) {
            // The classes are listed in ascending order, so comparing neighbours covers each
            // group; the pair on the border between limited and open is skipped.
            if ((classes[k] < threshold) == (classes[k - 1] < threshold)) {
                EXPECT_NEAR(rates[k], rates[k - 1], rates[k] * 0.01 + 1);
            }
        }
    }
}

TEST(QuotaPool, AveragedTickKeepsTheLongRunRateNearTheLimits) {
    Pool pool;
    TickClock clock;
    pool.SetLimitedClasses(true, true);
    const uint8_t classes[] = {0, 1, 2, 2};
    std::vector<Ticket*> tickets;
    for (uint8_t cls : classes) tickets.push_back(pool.AcquireTicket(cls, kTcp));
    GreedyRun warmup;
    // The averaged tick gets a longer warm-up, 200 ticks or 10 seconds, and a wider tolerance of 5
    // percent, as it may overshoot for a while and make up for it later.
    warmup.Run(pool, clock, tickets, false, 1000000, 100000, 200);
    GreedyRun run;
    run.Run(pool, clock, tickets, false, 1000000, 100000, 1200);  // 60 seconds
    const double limitedRate = (run.moved[0] + run.moved[1]) / 60.0;
    const double totalRate = (run.moved[0] + run.moved[1] + run.moved[2] + run.moved[3]) / 60.0;
    EXPECT_NEAR(limitedRate, 100000, 100000 * 0.05);
    EXPECT_NEAR(totalRate, 1000000, 1000000 * 0.05);
}

TEST(QuotaPool, UnspentShareGoesToThoseWhoUsedInProportion) {
    Pool pool;
    TickClock clock;
    Ticket* a = pool.AcquireTicket(2, kTcp);
    Ticket* b = pool.AcquireTicket(2, kTcp);
    pool.TickPrecise(20000, kNoLimit, clock.Next());  // 10 ms: 100 bytes each
    ASSERT_EQ(a->Available(), 100u);
    // Only a spends its grant. The next tick sees 100 used by a and 0 by b, and divides what was
    // left over by that proportion.
    a->Consume(100);
    pool.TickPrecise(20000, kNoLimit, clock.Next());
    // b left its 100 bytes unspent; a used all, so a gets them on top.
    EXPECT_EQ(a->base.load(), 500u);
    EXPECT_EQ(a->extra.load(), 100u);
    EXPECT_EQ(b->base.load(), 500u);
    EXPECT_EQ(b->extra.load(), 0u);
    EXPECT_EQ(a->used, 100u);
    EXPECT_EQ(b->used, 0u);
}

TEST(QuotaPool, ShareBelowOneByteIsCarriedUntilItMakesOne) {
    for (bool precise : {true, false}) {
        SCOPED_TRACE(precise);
        Pool pool;
        TickClock clock;
        Ticket* t = pool.AcquireTicket(2, kTcp);
        // 5 bytes per second: 0.05 in the first (10 ms) tick, then 0.25 per tick.
        const uint64_t expected[] = {0, 0, 0, 0, 1};
        for (uint64_t available : expected) {
            Tick(pool, clock, precise, 5, kNoLimit);
            EXPECT_EQ(t->Available(), available);
        }
        EXPECT_NEAR(t->carry[1], 0.05f, 1e-5);
    }
}

TEST(QuotaPool, ZeroLimitLetsNoByteThrough) {
    struct Case {
        uint8_t cls;
        // Classes 0 and 1 are stopped by the scheduled limit because the initial threshold is 2.
        // Class 2 is outside it, so only a hard limit of 0 stops that one; the last row shows the
        // hard limit also stops a limited class.
        uint64_t hard, limit;
    } cases[] = {{0, kNoLimit, 0}, {1, kNoLimit, 0}, {2, 0, kNoLimit}, {0, 0, kNoLimit}};
    for (bool precise : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << precise << " class " << int(c.cls) << " hard " << c.hard);
            Pool pool;
            TickClock clock;
            Ticket* t = pool.AcquireTicket(c.cls, kTcp);
            // Many ticks are run so that a carried fraction or a redistributed extra would have
            // time to grow into a byte.
            for (int i = 0; i < 30; ++i) {
                Tick(pool, clock, precise, c.hard, c.limit);
                EXPECT_EQ(t->Available(), 0u);
                t->Consume(t->Available());
            }
        }
    }
}

TEST(QuotaPool, TickWithoutConsumersOnlyUpdatesTheHistory) {
    Pool pool;
    TickClock clock;
    // With no consumers there is nobody to divide a limit by, and both kinds of tick must cope
    // with that and leave totals and averages at 0.
    for (int i = 0; i < 5; ++i) {
        pool.TickAveraged(1000, 1000, clock.Next());
        pool.TickPrecise(1000, 1000, clock.Next());
    }
    EXPECT_EQ(pool.ConsumerCount(), 0u);
    EXPECT_EQ(pool.GetTotalBytes(), 0u);
    EXPECT_EQ(pool.GetHistoryAverage().first, 0.0f);
    EXPECT_EQ(pool.GetHistoryAverage().second, 0.0f);
}

TEST(QuotaPool, HistoryAveragesTheLast60Rates) {
    Pool pool;
    TickClock clock;
    Ticket* t = pool.AcquireTicket(0, kTcp);  // limited under the initial threshold
    pool.TickAveraged(kNoLimit, kNoLimit, clock.Next());
    // 5000 bytes per 50 ms tick is 100000 bytes per second.
    for (int i = 0; i < 30; ++i) {
        t->Consume(5000);
        pool.TickAveraged(kNoLimit, kNoLimit, clock.Next());
    }
    // The average divides by 60 even before the history is full: 30 rates of 100000 and the rest 0
    // give 50000. The socket counts in both values of the pair.
    EXPECT_NEAR(pool.GetHistoryAverage().first, 50000.0f, 1.0f);
    EXPECT_NEAR(pool.GetHistoryAverage().second, 50000.0f, 1.0f);
    for (int i = 0; i < 200; ++i) {
        t->Consume(5000);
        pool.TickAveraged(kNoLimit, kNoLimit, clock.Next());
    }
    EXPECT_NEAR(pool.GetHistoryAverage().second, 100000.0f, 1.0f);
    // Sixty idle ticks push out every earlier rate, while the byte total is unaffected: 230
    // charges of 5000.
    for (int i = 0; i < 60; ++i) pool.TickAveraged(kNoLimit, kNoLimit, clock.Next());
    EXPECT_EQ(pool.GetHistoryAverage().second, 0.0f);
    EXPECT_EQ(pool.GetTotalBytes(), 230u * 5000);
}

TEST(QuotaPool, AveragedTickGivesUpTo20TimesTheUnspentGrantUnderTheLimits) {
    Pool pool;
    TickClock clock;
    Ticket* t = pool.AcquireTicket(2, kTcp);
    pool.TickAveraged(1000000, kNoLimit, clock.Next());  // 10 ms: 10000 bytes
    ASSERT_EQ(t->Available(), 10000u);
    // Nothing has been spent, so all 10000 of the first grant count as unspent.
    pool.TickAveraged(1000000, kNoLimit, clock.Next());
    EXPECT_EQ(t->base.load(), 50000u);
    EXPECT_EQ(t->extra.load(), 200000u);  // 20 x the 10000 left unspent

    // A burst far above a lowered hard limit: the first enforcing tick hands
    // out the equal share alone, since the socket used its allowance.
    t->Consume(t->Available());
    // The ticket spent 50000 + 200000 = 250000, so no unspent grant is left to multiply, and 1000
    // * 0.05 leaves a base of 50.
    pool.TickAveraged(1000, kNoLimit, clock.Next());
    EXPECT_EQ(t->base.load(), 50u);
    EXPECT_EQ(t->extra.load(), 0u);
}

TEST(QuotaPool, TicketThatCameAndWentBetweenTicksIsCountedOnce) {
    Pool pool;
    TickClock clock;
    Ticket* t = pool.AcquireTicket(0, kTcp);
    // No grant exists before the first tick, so base and extra stay at 0; the total still takes
    // the 500, and that is what a tick credits.
    t->Consume(500);
    pool.ReleaseTicket(t, kTcp);
    pool.TickPrecise(kNoLimit, kNoLimit, clock.Next());
    EXPECT_EQ(pool.ConsumerCount(), 1u);  // removal not found yet: the addition came later
    EXPECT_EQ(pool.GetTotalBytes(), 500u);
    // The second tick removes the ticket. The bytes must not be credited again on the way out.
    pool.TickPrecise(kNoLimit, kNoLimit, clock.Next());
    EXPECT_EQ(pool.ConsumerCount(), 0u);
    EXPECT_EQ(pool.GetTotalBytes(), 500u);
    pool.ResetTotal();
    EXPECT_EQ(pool.GetTotalBytes(), 0u);
}

TEST(QuotaPool, ReleasedTicketIsCreditedAndItsRecordReused) {
    Pool pool;
    TickClock clock;
    Ticket* t = pool.AcquireTicket(1, kTcp);
    pool.TickPrecise(kNoLimit, kNoLimit, clock.Next());
    t->Consume(300);
    pool.ReleaseTicket(t, kTcp);
    // This ticket was already a consumer, so one tick is enough to find the release, credit the
    // 300 bytes and free the record.
    pool.TickPrecise(kNoLimit, kNoLimit, clock.Next());
    EXPECT_EQ(pool.ConsumerCount(), 0u);
    EXPECT_EQ(pool.GetTotalBytes(), 300u);
    // The record goes back to the allocator's free list and comes out cleared.
    Ticket* again = pool.AcquireTicket(0, kTcp);
    EXPECT_EQ(again, t);
    // A total left over from the previous use would be credited a second time. The priority must
    // be the new class 0, not the earlier 1.
    EXPECT_EQ(again->total.load(), 0u);
    EXPECT_EQ(again->Available(), 0u);
    EXPECT_EQ(again->priority.load(), 0);
}

TEST(QuotaPool, OwnerBytesFollowTheTickets) {
    Pool up;
    Pool down;
    TickClock clock;
    const Links links{&up, &down};
    // Both pools get the same time; calling Next for each would give them different moments.
    auto tickBoth = [&] {
        const int64_t now = clock.Next();
        up.TickPrecise(kNoLimit, kNoLimit, now);
        down.TickPrecise(kNoLimit, kNoLimit, now);
    };
    Quota::Transfer* owner = Owner(1);
    links.RegisterOwner(owner);
    Tickets tickets(links, 0, kTcp);
    ASSERT_NE(tickets.first, nullptr);
    ASSERT_NE(tickets.second, nullptr);
    tickBoth();
    // Bytes moved before the owner adopts the connection are counted for it too.
    tickets.first->Consume(100);
    tickets.second->Consume(1000);
    tickBoth();
    // The 100 and 1000 bytes were already collected by the tick before, so adoption has to credit
    // the ticket's whole count and not just what follows.
    tickets.Account(owner, true);
    tickets.Account(Owner(2), true);  // only the first call counts
    tickets.first->Consume(50);
    tickets.second->Consume(500);
    tickBoth();
    // The pair is download first, then upload, the reverse of the pools in Links: 1000 + 500 and
    // 100 + 50.
    EXPECT_EQ(links.GetOwnerBytes(owner), std::make_pair(uint64_t(1500), uint64_t(150)));
    EXPECT_EQ(links.GetOwnerBytes(Owner(2)), std::make_pair(uint64_t(0), uint64_t(0)));

    // Bytes still uncredited when the socket goes are credited at its removal.
    tickets.first->Consume(7);
    tickets.Release();
    EXPECT_EQ(tickets.first, nullptr);
    // Release clears both pointers, which turns a second call into one without effect.
    tickets.Release();  // nothing left to give back
    tickBoth();
    EXPECT_EQ(links.GetOwnerBytes(owner), std::make_pair(uint64_t(1500), uint64_t(157)));
    EXPECT_EQ(up.GetTotalBytes(), 157u);
    EXPECT_EQ(down.GetTotalBytes(), 1500u);
}

TEST(QuotaPool, OwnerRecordsLiveWhileTicketsReferToThem) {
    Pool pool;
    TickClock clock;
    Quota::Transfer* owner = Owner(3);
    Quota::OwnerRecord* first = pool.RegisterOwner(owner);
    // The registration itself holds one reference, and each assigned ticket holds another, counted
    // as soon as the assignment is made. The tick that carries it out passes that reference on, so
    // the count stays at 2.
    EXPECT_EQ(first->refs.load(), 1u);
    Ticket* t = pool.AcquireTicket(0, kTcp);
    pool.AssignOwner(owner, t, true);
    EXPECT_EQ(first->refs.load(), 2u);
    pool.TickPrecise(kNoLimit, kNoLimit, clock.Next());
    EXPECT_EQ(first->refs.load(), 2u);

    // The owner goes and comes back: the new registration starts from 0
    // while the old record still collects its ticket's bytes.
    pool.UnregisterOwner(owner);
    Quota::OwnerRecord* second = pool.RegisterOwner(owner);
    EXPECT_NE(second, first);
    EXPECT_EQ(pool.GetOwnerBytes(owner), 0u);
    t->Consume(40);
    pool.TickPrecise(kNoLimit, kNoLimit, clock.Next());
    EXPECT_EQ(first->bytes.load(), 40u);
    EXPECT_EQ(pool.GetOwnerBytes(owner), 0u);

    pool.ReleaseTicket(t, kTcp);
    // The ticket's reference is dropped when the tick removes it, not at ReleaseTicket, because
    // its last bytes still have to reach the record.
    pool.TickPrecise(kNoLimit, kNoLimit, clock.Next());
    EXPECT_EQ(first->refs.load(), 0u);
    // The next registration collects it; the newest stays.
    pool.RegisterOwner(Owner(4));
    EXPECT_EQ(pool.GetOwnerBytes(owner), 0u);
    EXPECT_EQ(second->refs.load(), 1u);
    EXPECT_EQ(pool.GetOwnerBytes(Owner(99)), 0u);
}

TEST(QuotaPool, ReleaseDropsAPendingAssignment) {
    Pool pool;
    TickClock clock;
    Quota::OwnerRecord* record = pool.RegisterOwner(Owner(5));
    Ticket* t = pool.AcquireTicket(0, kTcp);
    pool.AssignOwner(Owner(5), t, true);
    EXPECT_EQ(record->refs.load(), 2u);
    t->Consume(10);
    // No tick has run since the assignment, so it is still pending; release cancels it and returns
    // its reference right away. The 10 bytes then count for the pool but not for the owner.
    pool.ReleaseTicket(t, kTcp);
    EXPECT_EQ(record->refs.load(), 1u);
    pool.TickPrecise(kNoLimit, kNoLimit, clock.Next());
    // The ticket came and went between ticks: one tick takes it in, the next removes it.
    pool.TickPrecise(kNoLimit, kNoLimit, clock.Next());
    EXPECT_EQ(record->bytes.load(), 0u);
    EXPECT_EQ(pool.GetTotalBytes(), 10u);
}

TEST(QuotaPool, NotLimitedConnectionBecomesClassTwo) {
    Pool up;
    Pool down;
    TickClock clock;
    const Links links{&up, &down};
    links.RegisterOwner(Owner(6));
    Tickets tickets(links, 0, kUtp);
    EXPECT_EQ(up.UtpCount(0), 1);
    EXPECT_EQ(down.UtpCount(0), 1);
    // False marks the connection as not limited. The uTP count moves from class 0 to class 2
    // immediately, before a tick has run.
    tickets.Account(Owner(6), false);
    for (Pool* pool : {&up, &down}) {
        EXPECT_EQ(pool->UtpCount(0), 0);
        EXPECT_EQ(pool->UtpCount(2), 1);
    }
    // The first tick covers 10 ms, so the hard limit alone yields 1000000 * 0.01 = 10000 bytes.
    up.TickPrecise(1000000, 0, clock.Next());
    EXPECT_EQ(up.LimitedConsumerCount(), 0u);
    EXPECT_EQ(tickets.first->priority.load(), 2);
    // A scheduled limit of 0 no longer applies to it.
    EXPECT_EQ(tickets.first->Available(), 10000u);
    // The release must uncount in class 2. Using the class given at creation would leave class 0
    // at -1 and class 2 at 1.
    tickets.Release();
    for (Pool* pool : {&up, &down}) {
        for (uint8_t cls = 0; cls < 3; ++cls) EXPECT_EQ(pool->UtpCount(cls), 0) << int(cls);
    }
}

TEST(QuotaPool, ReleaseBeforeTheRebalanceUncountsWhereTheTicketIsCounted) {
    Pool pool;
    // A null pool means no ticket for that direction, here the second.
    const Links links{&pool, nullptr};
    pool.RegisterOwner(Owner(7));
    Tickets tickets(links, 1, uTP3);
    EXPECT_EQ(tickets.second, nullptr);
    tickets.Account(Owner(7), false);
    // No tick runs between the class change and the release, so the count must come out at 0 even
    // though the pool has not yet processed the change.
    tickets.Release();
    for (uint8_t cls = 0; cls < 3; ++cls) EXPECT_EQ(pool.UtpCount(cls), 0) << int(cls);
}

TEST(QuotaPool, ServiceLinksHoldNoTickets) {
    // With both pools null, accounting, releasing and reading owner bytes all do nothing and
    // report 0.
    Tickets tickets(Links{}, 2, kTcp);
    EXPECT_EQ(tickets.first, nullptr);
    EXPECT_EQ(tickets.second, nullptr);
    tickets.Account(Owner(8), true);
    tickets.Release();
    EXPECT_EQ(Links{}.GetOwnerBytes(Owner(8)), std::make_pair(uint64_t(0), uint64_t(0)));
}

TEST(QuotaPool, PerSocketShareAndTooLowFollowTheUtpCounts) {
    Pool pool;
    std::vector<std::pair<Ticket*, TRANSPORT>> held;
    // The transport is kept with the ticket because ReleaseTicket needs the same one to correct
    // the uTP counts.
    auto take = [&](uint8_t cls, TRANSPORT transport) { held.emplace_back(pool.AcquireTicket(cls, transport), transport); };
    // No uTP socket: the whole hard limit.
    EXPECT_EQ(pool.PerSocketShare(1000000, 300000), 12000u);
    take(0, kUtp);
    take(0, uTP2);
    take(1, PROXY_UTP3);
    take(2, uTP3);
    take(0, kTcp);  // not of the uTP family
    EXPECT_EQ(pool.UtpCount(0), 2);

    struct Case {
        bool enable, includeLocal;
        uint64_t share;     // PerSocketShare(1000000, 300000)
        bool tooLow1200;    // IsShareTooLow(1000000, 300000, 1200): 100000 bytes/s needed
        bool tooLow1201;
    } cases[] = {
        // 4 uTP sockets: 250000 each of the hard limit.
        {true, true, 1200, false, true},    // 3 limited: 100000 each
        {true, false, 1800, false, false},  // 2 limited: 150000 each
        {false, false, 3000, false, false},
    };
    for (const Case& c : cases) {
        pool.SetLimitedClasses(c.enable, c.includeLocal);
        EXPECT_EQ(pool.PerSocketShare(1000000, 300000), c.share);
        EXPECT_EQ(pool.IsShareTooLow(1000000, 300000, 1200), c.tooLow1200);
        EXPECT_EQ(pool.IsShareTooLow(1000000, 300000, 1201), c.tooLow1201);
    }
    // The hard limit alone can be too low.
    EXPECT_TRUE(pool.IsShareTooLow(399999, kNoLimit, 1200));
    EXPECT_FALSE(pool.IsShareTooLow(400000, kNoLimit, 1200));
    EXPECT_EQ(pool.PerSocketShare(0, kNoLimit), 0u);
    for (auto& [t, transport] : held) pool.ReleaseTicket(t, transport);
    // With no uTP socket left, nothing can have too small a share, even at limits of 0.
    EXPECT_FALSE(pool.IsShareTooLow(0, 0, 1500));
}

TEST(QuotaPool, ConcurrentSocketsAreCreditedExactly) {
    Pool pool;
    TickClock clock;
    constexpr int kThreads = 3;
    constexpr int kSockets = 300;
    std::atomic<uint64_t> moved{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < kSockets; ++k) {
                // Shifting by the thread number makes the threads mix both transports differently,
                // so uTP counts rise and fall concurrently.
                const TRANSPORT transport = (k + i) % 2 == 0 ? kUtp : kTcp;
                Ticket* t = pool.AcquireTicket(static_cast<uint8_t>(k % 3), transport);
                for (int n = 0; n < 20; ++n) {
                    // Between 1 and 1000 bytes, and at least 1 even when nothing is granted, so
                    // charges beyond the allowance are covered too.
                    const uint64_t chunk = 1 + (t->Available() % 1000);
                    t->Consume(chunk);
                    moved.fetch_add(chunk);
                }
                pool.ReleaseTicket(t, transport);
            }
            // Comes after the last release, so the loop below keeps ticking until the threads are
            // done with their tickets.
            running.fetch_sub(1);
        });
    }
    // The quota thread's part, run here with synthetic time.
    while (running.load() != 0) pool.TickPrecise(1000000, 100000, clock.Next());
    for (auto& th : threads) th.join();
    // A ticket acquired and released since the last tick needs two more: one to take it in and one
    // to remove it. Only then must the total match the bytes moved, none lost and none counted
    // twice.
    pool.TickPrecise(1000000, 100000, clock.Next());
    pool.TickPrecise(1000000, 100000, clock.Next());
    EXPECT_EQ(pool.ConsumerCount(), 0u);
    EXPECT_EQ(pool.GetTotalBytes(), moved.load());
    for (uint8_t cls = 0; cls < 3; ++cls) EXPECT_EQ(pool.UtpCount(cls), 0);
}

}  // namespace

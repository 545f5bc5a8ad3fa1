// What a socket pays per packet for bandwidth quota (reading the allowance
// and charging the bytes, lock-free), what the quota thread pays per tick,
// and what a disk or network job pays to get and give back an aligned buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fs/SyncTypes.h"
#include "util/net/RatePool.h"

namespace {

constexpr uint64_t kPacket = 1400;
constexpr int64_t kTickNanos = 50'000'000;

// One charge: the size check and the consume after a send.
void BM_TicketCharge(benchmark::State& state) {
    static Quota::Ticket ticket;
    if (state.thread_index() == 0) {
        ticket.base = ~uint64_t(0) >> 2;
        ticket.extra = 1 << 20;
    }
    for (auto _ : state) {
        const uint64_t available = ticket.Available();
        benchmark::DoNotOptimize(available);
        ticket.Consume(kPacket);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TicketCharge);
// Several network threads charging the same ticket.
BENCHMARK(BM_TicketCharge)->Threads(4);

// Charges with the allowance used up: both counters read as 0.
void BM_TicketChargeExhausted(benchmark::State& state) {
    Quota::Ticket ticket;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ticket.Available());
        ticket.Consume(kPacket);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TicketChargeExhausted);

// One tick of a pool with n busy tickets, plus one charge per ticket so that
// every tick has use to measure and share out.
void BM_PoolTick(benchmark::State& state) {
    Quota::Pool pool;
    pool.SetLimitedClasses(true, false);
    std::vector<Quota::Ticket*> tickets;
    for (int64_t i = 0; i < state.range(0); ++i) tickets.push_back(pool.AcquireTicket(static_cast<uint8_t>(i % 3), TCP));
    int64_t now = 1'000'000'000;
    const bool precise = state.range(1) != 0;
    for (auto _ : state) {
        now += kTickNanos;
        if (precise) {
            pool.TickPrecise(2147483648ull, 1000000, now);
        } else {
            pool.TickAveraged(2147483648ull, 1000000, now);
        }
        for (Quota::Ticket* t : tickets) t->Consume(t->Available() / 2 + 1);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PoolTick)->ArgsProduct({{20, 1000}, {1, 0}});

// Get and release: small buffers come from the heap, large ones from the cache.
void BM_AlignedBufGetRelease(benchmark::State& state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        AlignedBufWithStorage* buf = AlignedBufPool::Allocate(size, false);
        benchmark::DoNotOptimize(buf);
        AlignedBufPool::Release(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlignedBufGetRelease)->Arg(16384)->Arg(131072)->Arg(1 << 20);
BENCHMARK(BM_AlignedBufGetRelease)->Arg(16384)->Arg(1 << 20)->Threads(4);

class NullListener : public PacketSentListener {
public:
    void OnPacketSentNT(uint64_t) override {}
};

// Lending a buffer to the network and the release that reports the bytes.
void BM_AlignedBufLoan(benchmark::State& state) {
    auto issuer = std::make_shared<NullListener>();
    AlignedBufWithStorage* buf = AlignedBufPool::Allocate(1 << 16, false);
    for (auto _ : state) {
        Memory::Arena::Ptr loan = buf->AsNetworkBuffer(issuer, 4096, kPacket);
        benchmark::DoNotOptimize(loan.get());
    }
    AlignedBufPool::Release(buf);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlignedBufLoan);

}  // namespace

// What a socket pays per packet for bandwidth quota (reading the allowance
// and charging the bytes, lock-free), what the quota thread pays per tick,
// what a disk or network job pays to get and give back an aligned buffer,
// and what filling buffers of fresh memory costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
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

// Pieces on their way to the disk held in new buffers, as the disk cache
// holds them while it fills: every buffer is fresh memory (nothing goes back
// to the pool) and is written whole once. The baseline writes the same bytes
// into one buffer used again and again.
constexpr uint64_t kFreshPieceSize = 512 * 1024;
constexpr int kFreshPieces = 64;

void BM_AlignedBufFreshFill(benchmark::State& state) {
    const std::vector<uint8_t> bytes(kFreshPieceSize, 0x5A);
    AlignedBufPool::SetCacheLimit(0);
    std::vector<AlignedBufWithStorage*> held(kFreshPieces);
    for (auto _ : state) {
        for (AlignedBufWithStorage*& buf : held) {
            buf = AlignedBufPool::Allocate(kFreshPieceSize, false);
            std::memcpy(buf->data(), bytes.data(), kFreshPieceSize);
        }
        for (AlignedBufWithStorage* buf : held) AlignedBufPool::Release(buf);
    }
    AlignedBufPool::SetCacheLimit(AlignedBufPool::kDefaultCacheLimit);
    state.SetBytesProcessed(state.iterations() * int64_t(kFreshPieces * kFreshPieceSize));
}
BENCHMARK(BM_AlignedBufFreshFill)->Unit(benchmark::kMillisecond);

void BM_AlignedBufFreshFillBaseline(benchmark::State& state) {
    const std::vector<uint8_t> bytes(kFreshPieceSize, 0x5A);
    AlignedBufWithStorage* buf = AlignedBufPool::Allocate(kFreshPieceSize, false);
    for (auto _ : state) {
        for (int i = 0; i < kFreshPieces; ++i) {
            std::memcpy(buf->data(), bytes.data(), kFreshPieceSize);
            benchmark::ClobberMemory();
        }
    }
    AlignedBufPool::Release(buf);
    state.SetBytesProcessed(state.iterations() * int64_t(kFreshPieces * kFreshPieceSize));
}
BENCHMARK(BM_AlignedBufFreshFillBaseline)->Unit(benchmark::kMillisecond);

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

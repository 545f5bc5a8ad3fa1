// A connection pool's two hand-offs between threads, each beside its
// baseline in the same run:
// - bytes: 1 GiB in 64 KiB packets queued by a message thread and flushed by
//   the pool's network thread into a socket pair, against the same buffers
//   written to the socket pair directly; another thread drains the pair;
// - calls: QueueNT's post-to-run latency (p50, p99 in ns) against the core
//   message thread's;
// - release: from the release of a pipe whose last write is still queued to
//   its deletion on the running pool (p50, p99 in ns), against the release
//   of a pipe with nothing queued, deleted at once.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "util/threads/PosixThread.h"

namespace {

constexpr uint64_t kPoolBenchPacket = 64 * 1024;
constexpr uint64_t kPoolBenchTotal = uint64_t(1) << 30;
// Bytes queued but not yet in the socket: the writer waits above it.
constexpr int64_t kPoolBenchInFlight = 2 << 20;

void PoolBenchSend(int fd, const uint8_t* data, uint64_t length) {
    while (length > 0) {
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent <= 0) return;
        data += sent;
        length -= static_cast<uint64_t>(sent);
    }
}

// A socket pair whose far end another thread reads until it closes.
class PoolBenchSocketPair {
public:
    PoolBenchSocketPair() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
        drain_ = std::thread([this] {
            std::vector<uint8_t> buffer(1 << 20);
            while (read(fds_[1], buffer.data(), buffer.size()) > 0) {
            }
        });
    }
    ~PoolBenchSocketPair() {
        close(fds_[0]);
        drain_.join();
        close(fds_[1]);
    }
    int writeEnd() const { return fds_[0]; }

private:
    int fds_[2];
    std::thread drain_;
};

// The chain's socket end: sends each buffer whole (the pair is blocking).
class PoolBenchSocketPipe : public DataPipe {
public:
    PoolBenchSocketPipe(ConnectionPool* pool, int fd, std::atomic<int64_t>* inFlight)
        : DataPipe(pool, true), fd_(fd), inFlight_(inFlight) {
        SetTransport(TCP);
        StartClock();
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        PoolBenchSend(fd_, buffer.data, buffer.length);
        inFlight_->fetch_sub(static_cast<int64_t>(buffer.length), std::memory_order_release);
        buffer.Reset();
        return true;
    }
    bool CanWrite() override { return true; }

private:
    int fd_;
    std::atomic<int64_t>* inFlight_;
};

void PoolBenchWait(const std::atomic<int64_t>& inFlight, int64_t limit) {
    while (inFlight.load(std::memory_order_acquire) > limit) std::this_thread::yield();
}

void BM_PoolWritesIntoSocket(benchmark::State& state) {
    PoolBenchSocketPair pair;
    ConnectionPool pool("bench", 1, false, 0);
    std::atomic<int64_t> inFlight{0};
    auto* socket = new PoolBenchSocketPipe(&pool, pair.writeEnd(), &inFlight);
    auto* top = new DataPipe(&pool, true);
    top->BindWithNext(socket);
    socket->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    pool.StartNetworkThread([&] { pool.RunLoop(); });
    for (auto _ : state) {
        for (uint64_t sent = 0; sent < kPoolBenchTotal; sent += kPoolBenchPacket) {
            PoolBenchWait(inFlight, kPoolBenchInFlight);
            Memory::ArenaSpan buffer = pool.AllocOutgoing(kPoolBenchPacket);
            inFlight.fetch_add(static_cast<int64_t>(kPoolBenchPacket), std::memory_order_relaxed);
            top->QueueWrite(std::move(buffer));
        }
        PoolBenchWait(inFlight, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPoolBenchTotal));
    pool.QueueNT([top] { top->Close(); });
    while (!pool.IsEmpty()) std::this_thread::yield();
    pool.Stop();
}
BENCHMARK(BM_PoolWritesIntoSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same buffers, sent by the writing thread itself.
void BM_DirectWritesIntoSocket(benchmark::State& state) {
    PoolBenchSocketPair pair;
    ConnectionPool pool("bench", 1, false, 0);
    for (auto _ : state) {
        for (uint64_t sent = 0; sent < kPoolBenchTotal; sent += kPoolBenchPacket) {
            Memory::ArenaSpan buffer = pool.AllocOutgoing(kPoolBenchPacket);
            PoolBenchSend(pair.writeEnd(), buffer.data, buffer.length);
            buffer.Reset();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPoolBenchTotal));
}
BENCHMARK(BM_DirectWritesIntoSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

uint64_t PoolBenchNow() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Posts one call at a time and waits for it; the counters are percentiles.
template <class Post>
void PoolBenchLatency(benchmark::State& state, Post post) {
    std::vector<uint64_t> latencies;
    latencies.reserve(1 << 20);
    std::atomic<uint64_t> ranAt{0};
    for (auto _ : state) {
        ranAt.store(0, std::memory_order_relaxed);
        const uint64_t postedAt = PoolBenchNow();
        post([&ranAt] { ranAt.store(PoolBenchNow(), std::memory_order_release); });
        uint64_t at;
        while ((at = ranAt.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
        latencies.push_back(at - postedAt);
    }
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) return;
    state.counters["p50_ns"] = static_cast<double>(latencies[latencies.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(latencies[latencies.size() * 99 / 100]);
}

void BM_PoolQueueNTLatency(benchmark::State& state) {
    ConnectionPool pool("bench", 1, false, 0);
    pool.StartNetworkThread([&] { pool.RunLoop(); });
    PoolBenchLatency(state, [&](std::function<void()> fn) { pool.QueueNT(std::move(fn)); });
    pool.Stop();
}
BENCHMARK(BM_PoolQueueNTLatency)->UseRealTime();

// Baseline: the core message thread.
void BM_MessageThreadPostLatency(benchmark::State& state) {
    SyncMessageThread& mt = SyncMessageThread::Get();
    mt.ClearStop();
    mt.DiscardQueuedTasks();
    PosixThread thread;
    mt.Start(thread, std::make_shared<RunContext>());
    while (mt.GetLoopThread() == 0) std::this_thread::yield();
    PoolBenchLatency(state, [&](std::function<void()> fn) { mt.PostTask(std::move(fn)); });
    mt.Stop(thread);
}
BENCHMARK(BM_MessageThreadPostLatency)->UseRealTime();


// A terminal pipe that takes every write at once.
class PoolBenchSink : public DataPipe {
public:
    explicit PoolBenchSink(ConnectionPool* pool) : DataPipe(pool, true) {
        SetTransport(TCP);
        StartClock();
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        buffer.Reset();
        return true;
    }
    bool CanWrite() override { return true; }
};

// The top of the chain: its destruction is the end of the release.
class PoolBenchReleasedPipe : public DataPipe {
public:
    PoolBenchReleasedPipe(ConnectionPool* pool, std::atomic<uint64_t>* deletedAt)
        : DataPipe(pool, true), deletedAt_(deletedAt) {}
    ~PoolBenchReleasedPipe() override { deletedAt_->store(PoolBenchNow(), std::memory_order_release); }

private:
    std::atomic<uint64_t>* deletedAt_;
};

void PoolBenchRelease(benchmark::State& state, bool writeFirst) {
    ConnectionPool pool("bench", 1, false, 0);
    pool.StartNetworkThread([&] { pool.RunLoop(); });
    std::vector<uint64_t> latencies;
    std::atomic<uint64_t> deletedAt{0};
    for (auto _ : state) {
        state.PauseTiming();
        deletedAt.store(0, std::memory_order_relaxed);
        std::promise<DataPipe*> built;
        pool.QueueNT([&] {
            auto* top = new PoolBenchReleasedPipe(&pool, &deletedAt);
            auto* sink = new PoolBenchSink(&pool);
            top->BindWithNext(sink);
            sink->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
            built.set_value(top);
        });
        std::shared_ptr<DataPipe> owner = DataPipe::MakeShared(built.get_future().get());
        state.ResumeTiming();
        if (writeFirst) owner->QueueWrite(pool.AllocOutgoing(kPoolBenchPacket));
        const uint64_t releasedAt = PoolBenchNow();
        owner.reset();
        uint64_t at;
        while ((at = deletedAt.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
        latencies.push_back(at - releasedAt);
    }
    while (!pool.IsEmpty()) std::this_thread::yield();
    pool.Stop();
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) return;
    state.counters["p50_ns"] = static_cast<double>(latencies[latencies.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(latencies[latencies.size() * 99 / 100]);
}

// Few rounds: a release that waits for the pool's second takes up to one.
void BM_PoolReleaseAfterQueuedWrite(benchmark::State& state) { PoolBenchRelease(state, true); }
BENCHMARK(BM_PoolReleaseAfterQueuedWrite)->UseRealTime()->Iterations(20);

// Baseline: nothing queued, the pipe is deleted at once.
void BM_PoolReleaseWithNothingQueued(benchmark::State& state) { PoolBenchRelease(state, false); }
BENCHMARK(BM_PoolReleaseWithNothingQueued)->UseRealTime()->Iterations(20);

}  // namespace

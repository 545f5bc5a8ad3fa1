#pragma once
// TCP pipe test helpers: a consumer on top of a socket pipe that checks a
// position pattern as the bytes arrive and records its states, a listener
// that puts such a consumer on every accepted connection, and running work
// on a pool's network thread.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/TcpSocketPipe.h"

// Runs fn on the pool's network thread and waits for it.
template <class F>
auto TcpTestRunOn(ConnectionPool& pool, F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    pool.QueueNT([&task] { task(); });
    return result.get();
}

// The stream pattern repeats with a prime period, so that no power-of-two
// chunk lines up with it: a lost, doubled or reordered chunk shows. Made and
// checked with memcpy/memcmp, so gibibytes pass quickly also in a light build.
constexpr uint64_t kTcpTestPatternPeriod = 65521;
inline const uint8_t* TcpTestPatternTable() {
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> bytes(kTcpTestPatternPeriod);
        for (uint64_t i = 0; i < kTcpTestPatternPeriod; ++i)
            bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 11));
        return bytes;
    }();
    return table.data();
}

// Bytes of data that differ from the pattern at stream position `position`.
inline uint64_t TcpTestPatternMismatches(const uint8_t* data, uint64_t size, uint64_t position) {
    const uint8_t* table = TcpTestPatternTable();
    uint64_t mismatches = 0;
    while (size > 0) {
        const uint64_t at = position % kTcpTestPatternPeriod;
        const uint64_t n = std::min(size, kTcpTestPatternPeriod - at);
        if (std::memcmp(data, table + at, n) != 0)
            for (uint64_t i = 0; i < n; ++i) mismatches += data[i] != table[at + i] ? 1 : 0;
        data += n;
        size -= n;
        position += n;
    }
    return mismatches;
}

// A buffer of the pattern from the pool's outgoing arenas.
inline Memory::ArenaSpan TcpTestPatternBuffer(ConnectionPool& pool, uint64_t position, uint64_t size) {
    Memory::ArenaSpan span = pool.AllocOutgoing(size);
    const uint8_t* table = TcpTestPatternTable();
    for (uint64_t done = 0; done < size;) {
        const uint64_t at = (position + done) % kTcpTestPatternPeriod;
        const uint64_t n = std::min(size - done, kTcpTestPatternPeriod - at);
        std::memcpy(span.data + done, table + at, n);
        done += n;
    }
    return span;
}

// Consumes everything, checks the pattern, records state rises; with keep,
// also keeps the bytes.
class TcpTestReader : public DataPipe {
public:
    explicit TcpTestReader(ConnectionPool* pool, bool keep = false) : DataPipe(pool), keep_(keep) {}

    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (keep_) kept_.append(reinterpret_cast<const char*>(data->data()), data->size());
        mismatches_ += TcpTestPatternMismatches(data->data(), data->size(), received_);
        received_ += data->size();
        *data = data->subspan(data->size());
        changed_.notify_all();
    }

    // Recorded once the pipe holds the state (Closed deletes it: before), so
    // another thread may see state() rise before the record: wait for the
    // record (WaitForState, WaitForStateFrom) to read its code.
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        if (state == kClosed) {
            Record(state, error.code());
            return DataPipe::DataPipeOnState(from, state, error);
        }
        const State before = DataPipe::DataPipeOnState(from, state, error);
        if (before < state) Record(state, error.code());
        return before;
    }

    // Waits (at most a minute: a guard against hanging, not a timing check)
    // until the predicate holds.
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(60), done);
    }
    bool WaitForBytes(uint64_t count) {
        return WaitFor([&] { return received_ >= count; });
    }
    bool WaitForState(State state) { return WaitForStateFrom(state).first >= state; }
    // The first recorded state at or above the given one, with its code
    // (kInitial when none came).
    std::pair<State, SYNC_ERROR> WaitForStateFrom(State state) {
        std::pair<State, SYNC_ERROR> found{kInitial, 0};
        WaitFor([&] {
            for (const auto& seen : states_)
                if (seen.first >= state) {
                    found = seen;
                    return true;
                }
            return false;
        });
        return found;
    }

    uint64_t received() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }
    std::string kept() {
        std::lock_guard<std::mutex> hold(lock_);
        return kept_;
    }
    uint64_t mismatches() {
        std::lock_guard<std::mutex> hold(lock_);
        return mismatches_;
    }
    std::vector<std::pair<State, SYNC_ERROR>> states() {
        std::lock_guard<std::mutex> hold(lock_);
        return states_;
    }
    TcpSocketPipe* socketPipe() const { return static_cast<TcpSocketPipe*>(next()); }

private:
    void Record(State state, SYNC_ERROR code) {
        std::lock_guard<std::mutex> hold(lock_);
        states_.emplace_back(state, code);
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    const bool keep_;
    std::string kept_;
    uint64_t received_ = 0;
    uint64_t mismatches_ = 0;
    std::vector<std::pair<State, SYNC_ERROR>> states_;
};

// A reader that keeps what arrives.
class TcpTestKeepingReader final : public TcpTestReader {
public:
    explicit TcpTestKeepingReader(ConnectionPool* pool) : TcpTestReader(pool, true) {}
};

// Puts a reader on each accepted connection and keeps it.
class TcpTestListener : public TcpListenSocketPipe {
public:
    using TcpListenSocketPipe::TcpListenSocketPipe;

    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override {
        auto* reader = new TcpTestReader(owner());
        // The accepted pipe is already connected: link and align at once.
        reader->SetNextPipe(pipe.release());
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
        reader->StackInitialized();
        std::lock_guard<std::mutex> hold(lock_);
        accepted_.push_back(std::move(held));
        changed_.notify_all();
    }

    // The n-th accepted reader, waiting for it (at most a minute).
    std::shared_ptr<DataPipe> Accepted(size_t n) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::seconds(60), [&] { return accepted_.size() > n; });
        return accepted_.size() > n ? accepted_[n] : nullptr;
    }
    // Releases the readers (the chains close and are deleted on the network thread).
    void DropAccepted() {
        std::lock_guard<std::mutex> hold(lock_);
        accepted_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<DataPipe>> accepted_;
};

// A listener on the pool, initialised on its network thread. A service
// listener's connections are not rate-limited (no quota thread in tests).
inline std::shared_ptr<TcpTestListener> TcpTestListen(ConnectionPool& pool, const SockAddr& address,
                                                      bool reuse = false, bool service = true) {
    auto* listener = new TcpTestListener(&pool, address, service, reuse);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(listener);
    if (listener->state() <= DataPipe::kEstablished) listener->PostStackInitialized();
    return std::shared_ptr<TcpTestListener>(held, listener);
}

// A reader over an outgoing pipe to the address, initialised on the network thread.
inline std::shared_ptr<TcpTestReader> TcpTestConnect(ConnectionPool& pool, const SockAddr& address,
                                                     Quota::Links links = Quota::Links{}, bool service = true) {
    auto* pipe = new TcpSocketPipe(&pool, ConfigAddress(address), links, service);
    auto* reader = new TcpTestReader(&pool);
    reader->BindWithNext(pipe);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
    pool.QueueNT([reader, alive = std::weak_ptr<DataPipe>(held)] {
        if (!alive.expired()) reader->StackInitialized();
    });
    return std::shared_ptr<TcpTestReader>(held, reader);
}

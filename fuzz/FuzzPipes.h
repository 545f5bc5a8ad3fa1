#pragma once
// What the pipe fuzzers share: a check that names its line, a connection
// pool turned by hand and the bottom pipe that feeds a chain its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/ConnectionPool.h"
#include "net/SocketPipe.h"
#include "util/time/MonotonicClock.h"

// The line of the failed check goes to the crash report.
inline void FuzzCheck(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}

// Turned by hand: its clock starts now, so no time-out runs out during an
// input, and its posted tasks run without a turn's wait.
class FuzzHandPool final : public ConnectionPool {
public:
    using ConnectionPool::ConnectionPool;
    using ConnectionPool::RunCrossThreadTasks;

    static FuzzHandPool& Get() {
        static FuzzHandPool pool("fuzz", 1, false, int64_t(GetMonotonicMicros() / 1000000),
                                 ConnectionPool::kNetDefaultTimeout);
        return pool;
    }
};

// The bottom of a chain: the input goes up, every write goes to written.
// A chain that fails may delete it: gone then reads true.
class FuzzFeeder final : public TerminalDataPipe {
public:
    FuzzFeeder(ConnectionPool* pool, std::vector<uint8_t>* written, bool* gone)
        : TerminalDataPipe(pool, SockAddr(), TCP, true), written_(written), gone_(gone) {}
    ~FuzzFeeder() override { *gone_ = true; }
    void Feed(std::span<const uint8_t> bytes) {
        std::vector<uint8_t> read(bytes.begin(), bytes.end());
        DeliverUp(std::span<uint8_t>(read.data(), read.size()));
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        written_->insert(written_->end(), buffer.data, buffer.data + buffer.length);
        buffer.Reset();
        return true;
    }
    bool Write(std::span<const uint8_t> data) override {
        written_->insert(written_->end(), data.begin(), data.end());
        return true;
    }
    bool CanWrite() override { return true; }

private:
    std::vector<uint8_t>* written_;
    bool* gone_;
};

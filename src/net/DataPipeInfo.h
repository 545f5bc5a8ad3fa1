#pragma once
// What every pipe of one connection shares: its addresses, the name of its
// encryption, the identity its handshake established and its send and
// receive rates, measured once a second.
//
// Threads: written on the network thread of the pool that owns the chain's
// terminal pipe. Other threads read the rates and the peak for reports
// (atomics: a reader may see a rate of one update and a peak of another);
// addresses, name and identity are set before the chain reports its
// connection upward and only read afterwards.

#include <atomic>
#include <cstdint>
#include <optional>

#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"

// An address that the wildcard does not count as.
class OptionalSockAddr {
public:
    OptionalSockAddr() = default;
    explicit OptionalSockAddr(const SockAddr& address);

    bool has_value() const { return value_.has_value(); }
    // The held address, or the process's empty (wildcard) address.
    const SockAddr& GetOrEmpty() const;

private:
    std::optional<SockAddr> value_;
};

class DataPipeInfo {
public:
    DataPipeInfo(const SockAddr& local, const SockAddr& remote);

    // Each address is stored when it is not the wildcard and none is held yet.
    void SetAddresses(const SockAddr& local, const SockAddr& remote);
    // Set once; a second call stops the process.
    void SetIdentity(const uint8_t* data, size_t length);
    // The byte totals so far; samples at most once a second.
    void UpdateRates(int64_t receivedTotal, int64_t sentTotal, int64_t marker);
    void UpdateRatesAt(int64_t receivedTotal, int64_t sentTotal, int64_t marker, uint64_t nowMicros);

    // Bytes per second; -1 until the first update.
    int64_t GetSendRate() const { return sendRate_.load(std::memory_order_relaxed); }
    int64_t GetReceiveRate() const { return receiveRate_.load(std::memory_order_relaxed); }
    int64_t GetPeakReceiveRate() const { return peakReceiveRate_.load(std::memory_order_relaxed); }
    int64_t GetMeasured() const { return measured_.load(std::memory_order_relaxed); }

    const OptionalSockAddr& local() const { return local_; }
    const OptionalSockAddr& remote() const { return remote_; }
    // Set by the encryption pipe when its handshake completes; a static text.
    const char* encryptionName = nullptr;
    const ByteVector* identity() const { return identity_; }

private:
    struct Counter {
        int64_t lastTotal = 0;
        int64_t samples[3] = {};
    };
    static void Sample(Counter& counter, int64_t total, uint64_t elapsedMicros);
    static int64_t Average(const Counter& counter);

    std::atomic<int64_t> sendRate_{-1};
    std::atomic<int64_t> receiveRate_{-1};
    std::atomic<int64_t> peakReceiveRate_{-1};
    OptionalSockAddr local_;
    OptionalSockAddr remote_;
    std::atomic<int64_t> measured_{-1};
    const ByteVector* identity_ = nullptr;
    uint64_t lastSampleMicros_ = 0;
    Counter sent_;
    Counter received_;
    int64_t receiveRing_[10] = {};
    int ringPosition_ = 0;
    ByteVector identityBytes_;
};

#pragma once
// The bandwidth globals: the two process-wide rate pools (upload, download)
// that transfer sockets are charged to, the limits the settings put on them,
// the quota thread that refills both pools every 50 ms, the UDP payload size
// that follows from the limits and the warning that the limit is too low for
// the uTP transports.
//
// Threads: the core thread writes the limits, modes and hard limits; the
// settings refresh writes the precise flag; the UDP managers raise the
// largest payload and write the batched-datagrams flag. All of these are
// atomics that the quota thread reads at its next cycle, without a lock.
// Only the quota thread refills the pools and writes the current rates, the
// payload limit and the warning flag (atomics, read from any thread).
// StartThread and StopThread are called by one controlling thread at a time
// (network start and stop). The warning sink is swapped and called under
// its own mutex. Sockets charge the pools through their tickets,
// which the pools synchronise themselves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/net/RatePool.h"

namespace Net {

// Where the too-low warning goes: the core's error list, which this library
// may not reach. The core installs it; called on the quota thread.
class RateWarningSink {
public:
    // A core error of type 1, code SE_RATE_LIMIT_TOO_LOW_FOR_UDP, the text,
    // delay 5 and priority 0.
    virtual void ShowRateLimitWarning(const std::string& text) = 0;
    // Removes that error at once.
    virtual void RemoveRateLimitWarning() = 0;

protected:
    ~RateWarningSink() = default;
};

class Globals {
public:
    using Clock = std::chrono::steady_clock;

    // Bytes per second meaning "no limit", for limits and hard limits alike.
    static constexpr int64_t kNoLimit = 0x80000000;
    // Modes: 0 or 1 (rate_limit_local_peers) while limited, 2 when not.
    static constexpr uint8_t kModeNotLimited = 2;
    static constexpr uint64_t kInitialUdpPayload = 1500;
    static constexpr uint64_t kMinUdpPayload = 256;
    static constexpr std::chrono::milliseconds kCyclePeriod{50};
    // The payload check runs in the 62nd cycle, then in every 61st.
    static constexpr int kFirstCheckCycle = 62;
    static constexpr int kCheckEveryCycles = 61;
    // A warning shown stays at least this long after the limit was last too low.
    static constexpr std::chrono::seconds kWarningHold{330};
    static const char* const kTooLowWarningText;

    // Both directions unlimited, a new pool each, the thread stopped.
    Globals();
    // Stops and joins the quota thread.
    ~Globals();
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    // Limits in bytes per second; each direction's mode becomes `mode` when
    // it is limited and kModeNotLimited otherwise. Core thread.
    void SetLimits(int64_t uploadLimit, bool uploadLimited, int64_t downloadLimit, bool downloadLimited,
                   uint8_t mode);
    // The limits and modes as last set. Any thread.
    int64_t GetUploadLimit() const { return uploadLimit_.load(std::memory_order_relaxed); }
    int64_t GetDownloadLimit() const { return downloadLimit_.load(std::memory_order_relaxed); }
    uint8_t GetUploadMode() const { return uploadMode_.load(std::memory_order_relaxed); }
    uint8_t GetDownloadMode() const { return downloadMode_.load(std::memory_order_relaxed); }
    // Both pools' hard limit in bytes per second (kNoLimit: none). Core thread.
    void SetHardLimit(int64_t bytesPerSecond);
    int64_t GetUploadHardLimit() const { return uploadHardLimit_.load(std::memory_order_relaxed); }
    int64_t GetDownloadHardLimit() const { return downloadHardLimit_.load(std::memory_order_relaxed); }

    // The limit in force at the last refill in KiB per second: -1 when it
    // was unlimited, 0 before the first refill. Any thread.
    int32_t GetUploadRateKiB() const;
    int32_t GetDownloadRateKiB() const;

    // Stops and joins a running thread first; throws std::system_error
    // "thread constructor failed" when no thread can be made.
    void StartThread();
    // Sets the stop flag and joins the thread; nothing when none runs.
    void StopThread();

    // net.rate_limit_precise: precise or plain refills from the next check on.
    void SetPrecise(bool precise) { precise_.store(precise, std::memory_order_relaxed); }
    bool IsPrecise() const { return precise_.load(std::memory_order_relaxed); }

    // Payload bytes a UDP transport may put into one packet now, in
    // [kMinUdpPayload, largest payload].
    uint64_t GetUdpPayloadLimit() const { return udpPayloadLimit_.load(std::memory_order_relaxed); }
    // Each UDP manager raises it to its own payload; never lowered.
    void RaiseLargestUdpPayload(uint64_t payload);
    uint64_t GetLargestUdpPayload() const { return largestUdpPayload_.load(std::memory_order_relaxed); }

    // net.enable_mmsg, written by the UDP managers' settings load.
    void SetBatchedDatagrams(bool on) { batchedDatagrams_.store(on, std::memory_order_relaxed); }
    bool UseBatchedDatagrams() const { return batchedDatagrams_.load(std::memory_order_relaxed); }

    Quota::Pool& UploadPool() { return *uploadPool_; }
    Quota::Pool& DownloadPool() { return *downloadPool_; }
    // (upload pool, download pool).
    Quota::Links TransferLinks() { return Quota::Links{uploadPool_.get(), downloadPool_.get()}; }

    // Null: the warning is only marked. Once this returns, the sink it
    // replaced is called no more.
    void SetWarningSink(RateWarningSink* sink);
    bool IsTooLowWarningShown() const { return warningShown_.load(std::memory_order_relaxed); }

    // One refill of both pools (mode applied first), precise or plain. The
    // quota thread's step; tests call it on a stopped object.
    void RefillPools(bool precise);
    // The payload and warning check at the given time. The quota thread's
    // step; tests call it with their own clock on a stopped object.
    void RunPayloadCheck(Clock::time_point now);

private:
    void ThreadMain();
    // Tells the pool its mode when it differs from the applied one.
    static void ApplyMode(Quota::Pool& pool, uint8_t mode, uint8_t& applied);

    std::atomic<int64_t> uploadLimit_{kNoLimit};
    std::atomic<int64_t> uploadHardLimit_{kNoLimit};
    std::atomic<uint8_t> uploadMode_{kModeNotLimited};
    uint8_t appliedUploadMode_;
    std::unique_ptr<Quota::Pool> uploadPool_;
    std::atomic<int64_t> downloadLimit_{kNoLimit};
    std::atomic<int64_t> downloadHardLimit_{kNoLimit};
    std::atomic<uint8_t> downloadMode_{kModeNotLimited};
    uint8_t appliedDownloadMode_;
    std::unique_ptr<Quota::Pool> downloadPool_;

    // Guards nothing but the stop flag's wait: the thread sleeps on it.
    std::mutex sleepLock_;
    std::condition_variable wake_;
    bool stop_ = true;
    std::thread thread_;

    std::atomic<uint64_t> udpPayloadLimit_{kInitialUdpPayload};
    std::atomic<uint64_t> largestUdpPayload_{kInitialUdpPayload};
    std::atomic<bool> precise_{false};
    std::atomic<bool> warningShown_{false};
    Clock::time_point warningDeadline_{};
    std::atomic<int64_t> currentUploadRate_{0};
    std::atomic<int64_t> currentDownloadRate_{0};
    std::atomic<bool> batchedDatagrams_{false};
    // Guards the sink pointer and every call of the sink.
    std::mutex sinkLock_;
    RateWarningSink* warningSink_ = nullptr;
};

// The process-wide object, built by static initialisation.
Globals& GetGlobals();
// The pools transfer sockets are charged to.
Quota::Links GetTransferLinks();
// No pools: service sockets are not limited.
Quota::Links GetServiceLinks();

}  // namespace Net

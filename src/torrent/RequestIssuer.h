#pragma once
// Paces the data this agent sends to one remote agent. Sources (the peer
// connections serving that agent's piece requests, the speed test) start
// work only while the bytes committed stay below a window; they take turns,
// and the window widens while the network drains quickly. Once the rate the
// network drains at is measured, the window holds no more than that rate
// sends in kDrainSeconds (never less than kMinDrainWindow): on a slow or
// rate-limited road the tunnel's other streams (merges, stream opens) queue
// behind the pieces, and a deep queue keeps them past their time-outs.
//
// Threads: everything runs on the core message thread except
// OnPacketSentNT, which the network thread calls as buffers leave; it only
// adds to an atomic and posts at most one task while reports keep coming.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/SyncTypes.h"

class TorrentPeer;

class RequestSource {
public:
    // Bit 0: nothing more to start (the source goes idle). Bit 1: the bytes
    // are already queued for sending, not work in progress.
    static constexpr uint32_t kIdle = 1u << 0;
    static constexpr uint32_t kQueued = 1u << 1;
    struct Issued {
        uint64_t bytes = 0;
        uint32_t flags = 0;
    };

    // Starts the next unit of work.
    virtual Issued IssueNext() = 0;

protected:
    ~RequestSource() = default;
};

class RequestIssuer final : public PacketSentListener, public std::enable_shared_from_this<RequestIssuer> {
public:
    static constexpr uint64_t kInitialWindow = 1048576;
    static constexpr uint64_t kWindowStep = 1048576;
    static constexpr uint64_t kMaxWindow = 104857600;
    // Queued bytes at or below this after a full window widen it.
    static constexpr uint64_t kDrainedQueue = 0xFFFFF;
    // The drain rate is measured over periods of a full window at least
    // this long.
    static constexpr uint64_t kRatePeriodMicros = 1000000;
    // The window holds at most what the measured rate sends in this time,
    // and at least this much.
    static constexpr uint64_t kDrainSeconds = 2;
    static constexpr uint64_t kMinDrainWindow = 262144;

    // owner: told once when the window cannot grow further; may be null.
    explicit RequestIssuer(TorrentPeer* owner);
    RequestIssuer(const RequestIssuer&) = delete;
    RequestIssuer& operator=(const RequestIssuer&) = delete;

    // A source with new work; a source already waiting for its turn changes
    // nothing.
    void AddSource(RequestSource* source);
    // Must be called before the source goes away.
    void RemoveSource(RequestSource* source);
    // A unit the source started ended without data to send.
    void OnRequestDone(RequestSource* source, uint64_t bytes);
    // A unit ended (finished bytes of its work) and sent bytes were queued.
    void OnRequestServed(RequestSource* source, uint64_t finished, uint64_t sent);
    // The owner is going away (network buffers may keep the issuer longer).
    void ForgetOwner() { owner_ = nullptr; }
    // Lets sources start work while the window allows; the committed bytes.
    uint64_t Issue();
    // Network thread.
    void OnPacketSentNT(uint64_t bytes) override;
    // The posted task: applies the bytes reported sent, at the monotonic
    // clock's reading in microseconds.
    uint64_t ProcessSentBytes();
    uint64_t ProcessSentBytes(uint64_t nowMicros);

    // The widest the window may grow (kMaxWindow until set).
    void SetMaxWindow(uint64_t bytes) { maxWindow_ = bytes; }
    uint64_t GetMaxWindow() const { return maxWindow_; }
    uint64_t GetWindow() const { return window_; }
    uint64_t GetOutstanding() const { return outstanding_; }
    uint64_t GetQueued() const { return queued_; }
    // Bytes per second of the last measured period; 0 while none was.
    uint64_t GetDrainRate() const { return drainRate_; }
    bool IsWindowFull() const { return windowFull_; }
    size_t GetReadyCount() const { return ready_.size(); }
    bool IsRegistered(RequestSource* source) const { return records_.count(source) != 0; }

private:
    struct Record {
        RequestSource* source = nullptr;
        uint32_t outstanding = 0;
        bool idle = true;
    };

    void Unready(Record* record);
    // Measures the drain rate over periods the window stayed full; a
    // report with the window not full ends the period unmeasured.
    void MeasureDrain(uint64_t taken, uint64_t nowMicros);

    std::vector<Record*> ready_;
    uint64_t counter_ = 0;
    bool windowFull_ = false;
    bool limitWarned_ = false;
    std::unordered_map<RequestSource*, Record> records_;
    uint64_t outstanding_ = 0;
    uint64_t queued_ = 0;
    uint64_t window_ = kInitialWindow;
    uint64_t maxWindow_ = kMaxWindow;
    // The record whose IssueNext is running; cleared when it is removed.
    Record* current_ = nullptr;
    bool issuing_ = false;
    std::atomic<uint64_t> sent_{0};
    uint64_t drainRate_ = 0;
    uint64_t periodStart_ = 0;
    uint64_t periodSent_ = 0;
    bool periodOpen_ = false;
    TorrentPeer* owner_;
};

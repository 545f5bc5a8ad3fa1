#pragma once
// The sending-rate controller of one uTP3 socket. Time is cut into monitor
// intervals, each sent at one target rate (packets per second); the peer
// reports per interval how many packets arrived and at what rate, and the
// utility of an interval (delivered rate weighted by a loss penalty) decides
// whether a higher or a lower rate serves better. States: "SlowStart"
// (double while it pays off), "DecisionMaking" (probe around the current
// rate), "RateAdjust" (move in the winning direction until utility drops).
//
// Threads: the socket's dispatch step drives it (Budget, OnSent, OnFeedback,
// RestartSlowStart, SetLimit), one thread at a time. CurrentRate reads the
// published target (atomic) from any thread. Dump runs on the status line's
// thread: the driving calls and Dump take statusLock_, uncontended but for
// the status line, so that it never reads an interval half written. The
// accessors below (Interval, state, ...) are for the driving thread. The
// loss-table list is process-wide and guarded by its own mutex; tables never
// move or go.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "net/utp3/Utp3Config.h"

namespace Utp3 {

// One rate sample of an acknowledgement: the interval id the data packets
// carried, the peer's receive rate (0 for none) and the packets it received.
struct RateFeedback {
    uint32_t interval = 0;
    uint32_t rate = 0;
    uint32_t received = 0;
};
constexpr int kFeedbackSamples = 4;

// What a dispatch step may send.
struct SendBudget {
    uint64_t room = 0;     // window room, at most the pending packets
    uint64_t allowed = 0;  // packets that may go now
    uint64_t window = 0;   // packets
    double target = 0;     // packets per second
    uint32_t interval = 0; // the id the sender stamps on the packets
};

struct MonitorInterval {
    struct Utility {
        double first;
        double second;
        double achieved;
    };

    uint32_t id = 0;
    int64_t start = 0;
    int64_t lastGrant = 0;
    int64_t grantOrigin = 0;
    int64_t duration = 0;
    std::optional<double> measured;
    double target = 1.0;
    const double* lossTable = nullptr;  // null in records never used
    uint64_t received = 0;
    uint64_t granted = 0;
    uint64_t sent = 0;
    uint64_t leftover = 0;
    double maxLoss = 0;
    double maxSpeedDiff = 0;
    double keepUpTolerance = 0;
    std::optional<Utility> cache;
    int32_t state = 3;

    // Packets per second over the granting time; `withLeftover` counts the
    // unused allowance as sent.
    double Achieved(bool withLeftover = false) const;
    bool KeptUp(double tolerance, bool withLeftover = false) const;
    double EffectiveRate() const;
    // Never negative: more reported than sent counts as no loss.
    uint64_t Lost() const { return received < sent ? sent - received : 0; }
    Utility ComputeUtility() const;
    const Utility& CachedUtility();
    void Format(std::ostream& out) const;
};

class RateControl {
public:
    enum State : int32_t { kSlowStart = 0, kDecisionMaking = 1, kRateAdjust = 2, kInvalid = 3 };
    static constexpr int kHistory = 20;
    static constexpr int kLossEntries = 101;
    static constexpr int64_t kMinIntervalUs = 100000;
    static constexpr int64_t kShortIntervalExtensionUs = 100000;
    static constexpr double kKeepUpTolerance = 0.1;
    static constexpr double kProbeLimit = 200.0 / 3.0;

    // `rttMs` is the socket's round-trip estimate (0 for none).
    RateControl(const std::atomic<uint32_t>* rttMs, const SocketConfig& config, const ContextConfig& context);
    RateControl(const RateControl&) = delete;
    RateControl& operator=(const RateControl&) = delete;

    SendBudget Budget(uint64_t pending, int64_t nowUs, uint64_t inFlight);
    void OnSent(uint32_t interval, uint64_t sent, uint64_t leftover, int64_t nowUs);
    void OnFeedback(const RateFeedback (&samples)[kFeedbackSamples]);
    void RestartSlowStart(int64_t nowUs);
    // Sets the cap (packets per second) from a limit in thousands of packets
    // per second; 0 leaves it unset.
    void SetLimit(uint32_t thousandsPerSecond);
    void SetName(const std::string& name) { name_ = name; }

    // Any thread: the newest interval's target, 1 without one.
    double CurrentRate() const;
    void Dump(std::ostream& out) const;

    // The shared table for a max loss rate; rates above 1 read as 1.
    static const double* LossTable(double maxLossRate);
    static const char* StateName(int32_t state);
    // The probe around `base` at step 0 to 3: +3 %, -3 %, +4 %, -4 %, at
    // least one packet per second away from the base.
    static double ProbeTarget(double base, uint64_t step);

    // Read-only views for the status line and tests.
    int32_t state() const { return state_; }
    uint64_t validCount() const { return valid_; }
    // i = 0 is the newest interval.
    const MonitorInterval& Interval(uint64_t i) const { return ring_[(index_ + kHistory - i % kHistory) % kHistory]; }
    double restartRate() const { return restartRate_; }
    double cap() const { return cap_; }
    bool capSet() const { return capSet_; }
    double currentRate() const { return current_; }
    float windowFactor() const { return windowFactor_; }
    int64_t longestInterval() const { return longest_; }
    const std::string& name() const { return name_; }

private:
    MonitorInterval& Newest() { return ring_[index_]; }
    MonitorInterval* Find(uint32_t id);
    int64_t RttUs() const;
    uint64_t Grant(MonitorInterval& interval, int64_t nowUs);
    MonitorInterval& NextInterval(int64_t nowUs);
    MonitorInterval& StartOver(int64_t nowUs, uint32_t id);
    void Decide();
    void DecideFromBest();
    void DecideDirection();
    double SlowStartRate() const;
    double ProbeRate();
    double AdjustRate();
    void SetTarget(MonitorInterval& interval, double rate) const;
    // The valid record i steps older than the newest.
    MonitorInterval& Valid(uint64_t i) { return ring_[(index_ + kHistory - i) % kHistory]; }
    const MonitorInterval& SlotBefore(uint64_t i) const { return ring_[(index_ + 2 * kHistory - i - 1) % kHistory]; }

    // Publishes the newest target for CurrentRate.
    void Publish() { published_.store(valid_ == 0 ? 1.0 : ring_[index_].target, std::memory_order_relaxed); }

    const std::atomic<uint32_t>* rttMs_;
    mutable std::mutex statusLock_;
    std::atomic<double> published_{1.0};
    uint64_t probeStep_ = 0;
    double probeBase_ = 1.0;
    uint64_t adjustSteps_ = 0;
    double adjustRate_ = 1.0;
    int32_t direction_ = 1;
    bool adjustActive_ = false;
    double current_ = 1.0;
    MonitorInterval ring_[kHistory];
    uint64_t index_ = kHistory - 1;
    uint64_t valid_ = 0;
    int32_t ringState_ = kInvalid;
    int32_t state_ = kSlowStart;
    int32_t next_ = kSlowStart;
    bool decided_ = false;
    double maxLoss_;
    double maxSpeedDiff_;
    double keepUp_ = kKeepUpTolerance;
    float windowFactor_;
    const double* lossTable_;
    double cap_ = 0;
    bool capSet_ = false;
    double restartRate_;
    int64_t longest_;
    std::string name_;
};

}  // namespace Utp3

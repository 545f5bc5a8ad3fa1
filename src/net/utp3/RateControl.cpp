/*
 * Sets the packet rate of a sender by cutting time into monitor intervals, each with a target
 * rate, and comparing the utility they earned. Budget grants packets from an interval's target,
 * OnSent and OnFeedback book sent and received counts under that interval's id, and Decide picks a
 * next state from the measurements. The decision stays pending in decided_ and next_ until
 * NextInterval opens an interval with it. The ring of intervals and the state are shared by these
 * calls under statusLock_, which the helpers expect to be held already.
 */
#include "net/utp3/RateControl.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

namespace Utp3 {

namespace {

constexpr double kMicrosPerSecond = 1e6;
// Two measured rates closer than this fraction count as the same.
constexpr double kSameRate = 0.001;
// Below the floor of 1.0 that computed utilities have, so an interval without a measurement loses
// every comparison with a measured one.
constexpr double kNoUtility = -100.0;

// Tables keyed by the allowed loss in whole percent. The mutex guards the map; a table is not
// written again once filled, so readers need no lock.
struct LossTables {
    std::mutex mutex;
    std::map<int, std::unique_ptr<double[]>> tables;
};

LossTables& SharedLossTables() {
    static LossTables* tables = new LossTables;  // kept until exit
    return *tables;
}

// Loss in whole percent, limited to the table.
int LossPercent(double loss) {
    // Rounds to the nearest percent: 0.034 gives 3, 0.036 gives 4.
    const double p = std::round(100.0 * loss);
    // Written as a negation so that NaN also lands on entry 0 instead of reaching the int
    // conversion.
    if (!(p > 0)) return 0;
    return p > 100 ? 100 : int(p);
}

// OnFeedback raises measured rates to at least 1, so a value near 1 may be just that floor and is
// not used as a real speed.
bool NearOne(double rate) { return std::fabs(rate - 1.0) < kSameRate * rate; }

}  // namespace

// ---- monitor intervals

double MonitorInterval::Achieved(bool withLeftover) const {
    const uint64_t n = sent + (withLeftover ? leftover : 0);
    // Without this test an interval with a single grant time would divide by zero. 500 packets
    // over 250000 µs give 2000 per second.
    if (lastGrant != grantOrigin)
        return std::max(1.0, std::floor(double(n) / (double(lastGrant - grantOrigin) / kMicrosPerSecond)));
    // No time span to measure over: the target is assumed if anything was sent, otherwise the
    // floor of 1.
    return n > 0 ? target : 1.0;
}

bool MonitorInterval::KeptUp(double tolerance, bool withLeftover) const {
    if (sent == 0) return false;
    const double behind = target - Achieved(withLeftover);
    // The absolute margin keeps low rates from failing on rounding: target 20 with 18 achieved is
    // 10% behind, but only 2 packets, and passes.
    return behind < 3 || behind / target < tolerance;
}

double MonitorInterval::EffectiveRate() const {
    // With fewer than two packets, or a measurement at the floor, the target is the better
    // estimate.
    if (sent >= 2 && measured && std::fabs(*measured - 1.0) >= kSameRate * *measured)
        return std::min(target, *measured);
    return target;
}

// Yields two utilities: `first` judges the rate that really got through, `second` scales the
// result to the target. Both are multiplied by the loss factor and kept at 1 or above.
MonitorInterval::Utility MonitorInterval::ComputeUtility() const {
    const uint64_t n = sent + leftover;
    if (n == 0 || !measured || lossTable == nullptr) return {kNoUtility, kNoUtility, 1.0};
    const double loss = received > n ? 0.0 : double(Lost()) / double(n);
    const double factor = lossTable[LossPercent(loss)];
    if (n < 2 || NearOne(*measured)) {
        const double u = std::max(1.0, target * factor);
        return {u, u, 1.0};
    }
    const double g = Achieved();
    // Packets cannot usefully count as arriving faster than they were sent, so the measurement is
    // capped by the achieved rate.
    const double m = std::min(*measured, g);
    const double t = target;
    Utility u{0, std::max(1.0, t * factor), g};
    // With a maxSpeedDiff of 0.1, target 1000 and factor 1: m = 950 gives 1000/1000; g = 900 and m
    // = 880 give 900/1000, as the sender was the slow side; g = 900 and m = 600 give 600/667, as
    // the path was.
    if ((t - m) / t < maxSpeedDiff) {
        u.first = u.second;
    } else if ((g - m) / g < maxSpeedDiff) {
        u.first = std::max(1.0, g * factor);
    } else {
        u.first = std::max(1.0, m * factor);
        u.second = std::max(1.0, std::max(1.0, t * m / g) * factor);
    }
    return u;
}

// Whoever changes the counts, the measured rate or the target must reset the cache, or decisions
// use an old utility. The reference is good until that reset or until the ring slot is reused.
const MonitorInterval::Utility& MonitorInterval::CachedUtility() {
    if (!cache) cache = ComputeUtility();
    return *cache;
}

void MonitorInterval::Format(std::ostream& out) const {
    // Computed afresh, because a const method cannot fill the cache.
    const Utility u = ComputeUtility();
    out << id << "=" << (lastGrant - grantOrigin) / 1000 << "," << duration / 1000 << " >" << sent << "," << Lost()
        << " @" << int64_t(target) << "," << int64_t(Achieved()) << "," << (measured ? int64_t(*measured) : 0) << " "
        << int64_t(u.first) << "/" << int64_t(u.second);
}

// ---- construction

const double* RateControl::LossTable(double maxLossRate) {
    // A rate above 1 would name entries past the table.
    const int allowed = LossPercent(std::min(maxLossRate, 1.0));
    LossTables& shared = SharedLossTables();
    std::lock_guard<std::mutex> lock(shared.mutex);
    std::unique_ptr<double[]>& table = shared.tables[allowed];
    // Filled once per percent, under the lock. With 5 allowed, entries 0 to 5 are 1.0, entry 6
    // drops to about 0.64 and later ones approach 0.5.
    if (!table) {
        table = std::make_unique<double[]>(kLossEntries);
        for (int p = 0; p < kLossEntries; ++p)
            table[p] = p <= allowed ? 1.0 : 1.0 / (std::exp(0.3 * p) + 1.0) + 0.5;
    }
    // The array is owned through the map, so later insertions do not move it and the pointer can
    // be kept by intervals.
    return table.get();
}

const char* RateControl::StateName(int32_t state) {
    switch (state) {
        case kSlowStart:
            return "SlowStart";
        case kDecisionMaking:
            return "DecisionMaking";
        case kRateAdjust:
            return "RateAdjust";
        default:
            return "Invalid";
    }
}

// The window factor and the loss table are built from maxLoss_, which therefore has to be declared
// ahead of them. A loss of 0.05, a speed difference of 0.1 and a buffer factor of 2 give a window
// factor of 1.3.
RateControl::RateControl(const std::atomic<uint32_t>* rttMs, const SocketConfig& config, const ContextConfig& context)
    : rttMs_(rttMs),
      maxLoss_(std::clamp(config.maxLossRate, 0.0, 1.0)),
      maxSpeedDiff_(config.maxSpeedDiff),
      windowFactor_(1.0f + (float(maxLoss_) + float(config.maxSpeedDiff)) * float(context.mmsgBufferFactor)),
      lossTable_(LossTable(maxLoss_)),
      restartRate_(std::max(1.0, double(config.initialRate))),
      longest_(2 * context.maxExpectedRttUs) {
    if (config.rateLimit != 0) SetLimit(config.rateLimit);
}

void RateControl::SetLimit(uint32_t thousandsPerSecond) {
    std::lock_guard<std::mutex> status(statusLock_);
    // Zero leaves the present cap as it is. A new cap applies to targets set from now on; the
    // running interval keeps its own.
    if (thousandsPerSecond == 0) return;
    cap_ = std::max(1.0, double(thousandsPerSecond) * 1000.0);
    capSet_ = true;
}

int64_t RateControl::RttUs() const {
    const uint32_t estimate = rttMs_ != nullptr ? rttMs_->load(std::memory_order_relaxed) : 0;
    // Milliseconds to microseconds: 40 gives 40000. Estimates under 11, or no estimate at all,
    // count as 10 µs.
    return estimate >= 11 ? int64_t(estimate) * 1000 : 10;
}

MonitorInterval* RateControl::Find(uint32_t id) {
    if (valid_ == 0) return nullptr;
    // Unsigned distance, so ids may wrap. An id newer than the newest becomes a huge distance and
    // is refused by the next test.
    const uint32_t back = Newest().id - id;
    if (back >= uint32_t(kHistory)) return nullptr;
    MonitorInterval& interval = ring_[(index_ + kHistory - back) % kHistory];
    // The search covers the whole ring, not just the valid_ intervals, so late feedback still
    // reaches intervals from before a state change. A slot that was never filled has no loss
    // table.
    if (interval.id != id || interval.lossTable == nullptr) return nullptr;
    return &interval;
}

// ---- budget and intervals

uint64_t RateControl::Grant(MonitorInterval& interval, int64_t nowUs) {
    // The total due is counted from the origin and the part already granted is subtracted, so
    // rounding does not add up over calls. Target 1000 after 2500 µs makes 3 due; with 2 granted,
    // 1 is fresh.
    const double due = std::ceil(double(nowUs - interval.grantOrigin) / kMicrosPerSecond * interval.target);
    const uint64_t allowed = due > 0 ? uint64_t(due) : 0;
    // DecideFromBest can lower the target of a running interval, leaving less due than was
    // granted; the test keeps the subtraction from wrapping.
    const uint64_t fresh = allowed > interval.granted ? allowed - interval.granted : 0;
    interval.granted += fresh;
    return fresh;
}

SendBudget RateControl::Budget(uint64_t pending, int64_t nowUs, uint64_t inFlight) {
    std::lock_guard<std::mutex> status(statusLock_);
    MonitorInterval* interval = valid_ == 0 ? &NextInterval(nowUs) : &Newest();
    interval->lastGrant = nowUs;
    uint64_t fresh = Grant(*interval, nowUs);
    // A slow-start interval whose packets all arrived has shown what it can.
    if (fresh == 0 && state_ == kSlowStart && !decided_ && interval->sent > 0 &&
        interval->received == interval->sent) {
        // A single packet is not enough to judge a rate, so the interval gets more time instead of
        // ending.
        if (interval->sent <= 1) {
            interval->duration += kShortIntervalExtensionUs;
        } else {
            // Cutting the duration to the elapsed time makes NextInterval see the interval as
            // over; otherwise it would return the same one.
            interval->duration = nowUs - interval->start;
            interval = &NextInterval(nowUs);
            interval->lastGrant = nowUs;
            fresh = Grant(*interval, nowUs);
        }
    }
    // With nothing in flight no feedback will come, so one packet is let through to keep the
    // exchange alive. It is charged to the interval and so comes off later grants.
    if (fresh == 0 && inFlight == 0) {
        fresh = 1;
        interval->granted += 1;
    }
    SendBudget budget;
    // Packets for one round trip plus 2 ms: 40 ms at 1000 per second give 42, and a factor of 1.3
    // raises the limit to 54.
    budget.window = uint64_t(std::ceil(double(RttUs() + 2000) / kMicrosPerSecond * interval->target));
    const uint64_t limit = uint64_t(float(budget.window) * windowFactor_);
    budget.room = std::min(limit > inFlight ? limit - inFlight : 0, pending);
    budget.allowed = std::min(fresh, pending);
    budget.target = interval->target;
    // The caller hands this id back to OnSent, which books the packets on it even if a newer
    // interval has begun.
    budget.interval = interval->id;
    Publish();
    return budget;
}

void RateControl::OnSent(uint32_t interval, uint64_t sent, uint64_t leftover, int64_t nowUs) {
    std::lock_guard<std::mutex> status(statusLock_);
    if (MonitorInterval* found = Find(interval)) {
        found->sent += sent;
        found->leftover += leftover;
        found->cache.reset();
    }
    // Runs after the booking, because NextInterval keeps an interval open while it has sent at
    // most one packet.
    NextInterval(nowUs);
    Publish();
}

void RateControl::RestartSlowStart(int64_t nowUs) {
    std::lock_guard<std::mutex> status(statusLock_);
    if (valid_ == 0) {
        NextInterval(nowUs);
        Publish();
        return;
    }
    MonitorInterval& newest = Newest();
    newest.duration = nowUs - newest.start;
    // Two packets are added to both counts so that NextInterval's check for at most one sent
    // packet cannot hold the interval open.
    newest.granted += 2;
    newest.sent += 2;
    newest.cache.reset();
    next_ = kSlowStart;
    // Marks the restart as decided, which makes NextInterval skip Decide and go to StartOver.
    decided_ = true;
    NextInterval(nowUs);
    Publish();
}

MonitorInterval& RateControl::StartOver(int64_t nowUs, uint32_t id) {
    MonitorInterval fresh;
    fresh.id = id;
    fresh.start = fresh.lastGrant = fresh.grantOrigin = nowUs;
    // Long enough for one packet at the restart rate: a rate of 1 needs a full second.
    fresh.duration = std::max<int64_t>({10, int64_t(kMicrosPerSecond / restartRate_),
                                        std::min<int64_t>(kMinIntervalUs, longest_)});
    fresh.target = capSet_ ? std::min(cap_, restartRate_) : restartRate_;
    fresh.lossTable = lossTable_;
    fresh.maxLoss = maxLoss_;
    fresh.maxSpeedDiff = maxSpeedDiff_;
    fresh.keepUpTolerance = keepUp_;
    fresh.state = kSlowStart;
    // A restart rate is used once. Later slow starts begin at 1 unless DecideFromBest stores
    // another rate first.
    restartRate_ = 1.0;
    state_ = kSlowStart;
    ringState_ = kSlowStart;
    // Earlier intervals no longer take part in decisions, though Find can still reach them.
    valid_ = 1;
    index_ = (index_ + 1) % kHistory;
    ring_[index_] = fresh;
    return ring_[index_];
}

// Returns the running interval until its time is up, then settles any decision, picks a rate for
// the state and opens the next slot. The reference points into the ring, so a caller must use the
// returned one and not an earlier one.
MonitorInterval& RateControl::NextInterval(int64_t nowUs) {
    if (valid_ == 0) return StartOver(nowUs, 0);
    MonitorInterval& newest = Newest();
    if (nowUs < newest.start + newest.duration) return newest;
    // One packet tells nothing about a rate: wait for more.
    if (newest.sent <= 1) {
        // The extension repeats on each call that finds the time up, until a second packet has
        // been sent.
        newest.duration += kShortIntervalExtensionUs;
        return newest;
    }
    if (!decided_) Decide();

    int64_t seconds = 0;
    for (uint64_t i = 0; i < valid_; ++i) {
        const MonitorInterval& k = Valid(i);
        if (!k.measured) continue;
        // Holds microseconds, in whole seconds' worth: room for about ten packets at low rates. A
        // rate of 3 gives 3000000, rates above 10 give 0.
        seconds = int64_t(std::floor(10.0 / k.EffectiveRate())) * int64_t(kMicrosPerSecond);
        break;
    }
    MonitorInterval next;
    next.id = newest.id + 1;
    next.start = nowUs;
    // The new interval counts its credit from the last grant, so the time since then still earns
    // packets.
    next.lastGrant = next.grantOrigin = newest.lastGrant;
    // At a round trip of 40 ms the 1.7 factor asks for 68000 µs. The upper bound longest_ wins
    // over the other terms.
    next.duration = std::min(longest_, std::max(kMinIntervalUs, std::max(int64_t(1.7 * double(RttUs())), seconds)));
    next.lossTable = newest.lossTable;
    next.maxLoss = newest.maxLoss;
    next.maxSpeedDiff = newest.maxSpeedDiff;
    next.keepUpTolerance = newest.keepUpTolerance;
    next.state = decided_ ? next_ : state_;
    newest.cache.reset();
    if (decided_) {
        state_ = next_;
        decided_ = false;
        // Slow start takes its rate from restartRate_ and a fresh history, so the interval
        // prepared above is dropped.
        if (state_ == kSlowStart) return StartOver(nowUs, newest.id + 1);
    }
    double rate = 1.0;
    // The rate functions read ring_[index_] as the interval just ended, so they must run before
    // the index advances.
    switch (state_) {
        case kSlowStart:
            rate = SlowStartRate();
            break;
        case kDecisionMaking:
            rate = ProbeRate();
            break;
        default:
            rate = AdjustRate();
            break;
    }
    SetTarget(next, rate);
    index_ = (index_ + 1) % kHistory;
    // valid_ spans only intervals of one state in a row, so a decision does not mix, say, probes
    // with slow-start steps.
    if (next.state == ringState_) {
        valid_ = std::min<uint64_t>(valid_ + 1, kHistory);
    } else {
        ringState_ = next.state;
        valid_ = 1;
    }
    ring_[index_] = next;
    return ring_[index_];
}

void RateControl::SetTarget(MonitorInterval& interval, double rate) const {
    interval.target = capSet_ ? std::min(rate, cap_) : rate;
    // Leaves time for at least one packet: a rate of 2 needs 500000 µs. Once packets are granted
    // the duration is left alone.
    if (interval.granted == 0) interval.duration = std::max(interval.duration, int64_t(kMicrosPerSecond / rate));
}

double RateControl::SlowStartRate() const {
    const MonitorInterval& newest = ring_[index_];
    double rate = newest.target;
    for (uint64_t i = 0; i < valid_; ++i) {
        const MonitorInterval& k = ring_[(index_ + kHistory - i) % kHistory];
        if (!k.measured) continue;
        const double achieved = k.Achieved();
        // Raises the base to a speed that was both sent and measured, where that is more than the
        // newest target.
        if (rate < *k.measured && rate < achieved) rate = std::max(1.0, std::min(achieved, *k.measured));
    }
    // Doubling needs a sender that reached its target, and either full arrival or a measurement in
    // SlotBefore(0). Otherwise the rate is repeated.
    if (newest.KeptUp(kKeepUpTolerance) && (newest.received == newest.sent || SlotBefore(0).measured))
        rate = std::max(1.0, 2 * rate);
    return rate;
}

double RateControl::ProbeRate() {
    // When the current rate has moved by 0.1% or more, the four-step probe cycle starts again
    // around it.
    if (std::fabs(current_ - probeBase_) >= kSameRate * current_) {
        probeBase_ = current_;
        probeStep_ = 0;
    }
    const double rate = ProbeTarget(probeBase_, probeStep_);
    probeStep_ = (probeStep_ + 1) % 4;
    return rate;
}

double RateControl::ProbeTarget(double base, uint64_t step) {
    const double sign = step % 2 == 0 ? 1.0 : -1.0;
    // Around 1000 the four steps are 1030, 970, 1040 and 960.
    const double epsilon = std::min(0.03 + 0.01 * double(step / 2), 0.08);
    double rate = std::max(1.0, (1 + epsilon * sign) * base);
    // At low rates the percentages are less than one packet, so the step becomes a whole one:
    // around 20 it is 21 and 19.
    if (std::fabs(rate - base) < 1) rate = std::max(1.0, base + sign);
    return rate;
}

double RateControl::AdjustRate() {
    const MonitorInterval& newest = ring_[index_];
    if (newest.sent > 0 && newest.KeptUp(kKeepUpTolerance) &&
        (newest.received == newest.sent || SlotBefore(0).measured)) {
        // Steps grow as long as they succeed: from 1000 with the count at 0, upward, the rates are
        // 1010, then 1030.2. If the last interval fell behind, the rate is repeated.
        ++adjustSteps_;
        double rate = std::max(1.0, (1 + double(adjustSteps_) * 0.01 * direction_) * adjustRate_);
        if (std::fabs(rate - adjustRate_) < 1) rate = std::max(1.0, adjustRate_ + direction_);
        adjustRate_ = rate;
    }
    return adjustRate_;
}

// ---- decisions

void RateControl::Decide() {
    if (state_ == kDecisionMaking) {
        DecideDirection();
    } else {
        DecideFromBest();
    }
}

// Looks for the point where raising or adjusting the rate stopped paying. If an older interval did
// better than the latest measured one, the best of those older ones sets the rate.
void RateControl::DecideFromBest() {
    uint64_t q = 0;
    while (q < valid_ && !Valid(q).measured) ++q;
    // A comparison needs at least one interval beyond the measured one.
    if (q + 1 >= valid_) return;
    const MonitorInterval::Utility best = Valid(q).CachedUtility();
    uint64_t from = valid_;
    for (uint64_t s = q + 1; s < valid_; ++s) {
        const MonitorInterval::Utility& older = Valid(s).CachedUtility();
        // An older interval counts as better only if its first utility is no lower and its second
        // is higher; a mixed result is passed over.
        if (older.first < best.first || !(best.second < older.second)) continue;
        from = s;
        break;
    }
    if (from == valid_) return;
    uint64_t winner = from;
    for (uint64_t s = from + 1; s < valid_; ++s) {
        // The strict comparison keeps the earlier find on a tie.
        if (Valid(s).CachedUtility().first > Valid(winner).CachedUtility().first) winner = s;
    }
    const double rate = Valid(winner).CachedUtility().achieved;
    current_ = rate;
    MonitorInterval& newest = Newest();
    // The running interval changes to the winning rate at once, without waiting for the next one.
    newest.target = capSet_ ? std::min(cap_, rate) : rate;
    newest.cache.reset();
    if (newest.granted == 0) newest.duration = std::max(newest.duration, int64_t(kMicrosPerSecond / rate));
    if (rate >= kProbeLimit) {
        next_ = kDecisionMaking;
        probeStep_ = 0;
        // A base of 1 differs from current_ unless that is about 1 itself, so ProbeRate starts its
        // cycle around the new rate.
        probeBase_ = 1.0;
    } else {
        next_ = kSlowStart;
        restartRate_ = std::max(1.0, rate / 2);
    }
    // Blocks further decisions until NextInterval has carried out this one.
    decided_ = true;
}

// Compares two probes at or above the current rate with two below it, and picks a direction only
// if both pairs agree.
void RateControl::DecideDirection() {
    uint64_t start = 0;
    while (start < valid_ && !Valid(start).measured) ++start;
    MonitorInterval* high[2] = {nullptr, nullptr};
    MonitorInterval* low[2] = {nullptr, nullptr};
    int found = 0;
    for (uint64_t i = start; i < valid_ && found < 4; ++i) {
        MonitorInterval& k = Valid(i);
        // An interval that missed its target did not test that rate, so the search ends there.
        // Leftover packets count as sent here.
        if (k.sent == 0 || !k.KeptUp(kKeepUpTolerance, true)) break;
        MonitorInterval** slots = k.target >= current_ ? high : low;
        if (slots[0] == nullptr) {
            slots[0] = &k;
            ++found;
        } else if (slots[1] == nullptr) {
            slots[1] = &k;
            ++found;
        }
    }
    if (found < 4) return;
    const double h1 = high[0]->CachedUtility().second;
    const double h2 = high[1]->CachedUtility().second;
    const double l1 = low[0]->CachedUtility().second;
    const double l2 = low[1]->CachedUtility().second;
    // Together the tests leave two outcomes: up if both high probes are at least as good as both
    // low ones, down if both are worse. upFirst true is the downward case. Highs of 1030 and 1040
    // against lows of 970 and 960 go up; 1030 and 950 decide nothing, and probing goes on.
    const bool upFirst = h1 < l2;
    if (upFirst ? !(l1 > h1) : !(l1 <= h1)) return;
    if ((h2 < l1) != upFirst) return;
    int32_t direction = 0;
    if (h2 >= l2 && h2 >= l1) {
        direction = 1;
    } else if (h2 < l2 && h2 < l1) {
        direction = -1;
    } else {
        return;
    }
    double widest = 0;
    for (MonitorInterval* k : {high[0], high[1], low[0], low[1]})
        widest = std::max(widest, k->measured.value_or(0.0));
    // The adjustment starts from the best measured rate, but not above the current one.
    widest = std::max(1.0, std::min(widest, current_));
    uint64_t steps = 0;
    // At low rates 1% is less than a packet, so the count starts higher: 40 gives 2, and
    // AdjustRate's first step is then 3%, or 1.2 packets.
    if (!(0.01 * widest > 1)) steps = std::max<uint64_t>(1, uint64_t(std::floor(1.0 / (0.01 * widest))));
    adjustSteps_ = steps;
    adjustRate_ = widest;
    direction_ = direction;
    adjustActive_ = true;
    next_ = kRateAdjust;
    decided_ = true;
}

// ---- feedback

void RateControl::OnFeedback(const RateFeedback (&samples)[kFeedbackSamples]) {
    std::lock_guard<std::mutex> status(statusLock_);
    for (const RateFeedback& sample : samples) {
        if (sample.received == 0) continue;
        MonitorInterval* interval = Find(sample.interval);
        // Received counts only grow, so a smaller one is an outdated report. An equal one may
        // still bring a rate.
        if (interval == nullptr || sample.received < interval->received) continue;
        interval->received = sample.received;
        interval->cache.reset();
        if (sample.rate == 0) continue;
        double rate = std::max(1.0, double(sample.rate));
        // Changes under 0.1% are dropped, so the stored rate does not jitter.
        if (interval->measured && std::fabs(*interval->measured - rate) / *interval->measured < kSameRate) continue;
        if (sample.received != interval->sent) {
            // A report for an interval that sent nothing has no loss to
            // weigh: it is kept without a measured rate.
            if (interval->sent == 0) continue;
            const double lost = double(interval->Lost()) / double(interval->sent);
            // Gives back part of what was lost while the loss is tolerated: a loss of 0.1 with
            // table value 1.0 multiplies the rate by 1.1, and the gain vanishes as the table nears
            // 0.5.
            rate *= 1 + 2 * lost * (interval->lossTable[LossPercent(lost)] - 0.5);
        }
        interval->measured = std::max(1.0, rate);
    }
    // Runs once after all samples are booked, so a decision sees the complete report.
    if (!decided_ && valid_ != 0) Decide();
    Publish();
}

// ---- any thread

double RateControl::CurrentRate() const { return published_.load(std::memory_order_relaxed); }

void RateControl::Dump(std::ostream& out) const {
    std::lock_guard<std::mutex> status(statusLock_);
    // The legend names the fields in the order Format prints them, so the two have to change
    // together.
    out << StateName(state_) << " i=tA,tE >S,L @L,A,E uF/uS, ";
    const uint64_t valid = std::min<uint64_t>(valid_, kHistory);
    for (uint64_t i = 0; i < valid; ++i) {
        Interval(i).Format(out);
        out << "; ";
    }
}

}  // namespace Utp3

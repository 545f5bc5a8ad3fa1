#pragma once
// The management client's clocks: the reconnect timer, the idle ping and the
// periodic report triggers, all in coarse seconds handed in by the caller, so
// a test drives them with its own clock.

#include <cstdint>
#include <functional>

// Due when the interval is not -1 and now - last >= interval.
struct TimeTrigger {
    int64_t last = 0;
    int64_t interval = -1;

    bool IsDue(int64_t now) const { return interval != -1 && now - last >= interval; }
    void Reset(int64_t now) { last = now; }
};

// Fires once: Reset also disarms it until an interval is given again.
struct OneShotTimeTrigger : TimeTrigger {
    void Reset(int64_t now) {
        last = now;
        interval = -1;
    }
    bool IsArmed() const { return interval != -1; }
};

class ConsoleTimers {
public:
    static constexpr int64_t kReconnectSeconds = 30;
    // After a refusal by the console: a random delay below this.
    static constexpr int64_t kRefusedReconnectSpread = 900;

    // random: a source of non-negative numbers (the C library's by default).
    explicit ConsoleTimers(std::function<uint32_t()> random = {});

    // NOT_CONNECTED without force: arms a disarmed reconnect timer; the delay
    // armed (30, or random % 900 after a refusal), -1 when it was armed.
    int64_t ArmReconnect(bool refused);
    bool ReconnectDue(int64_t now) const { return reconnect_.IsDue(now); }
    // The reconnect starts: disarms the timer, remembering when.
    void ReconnectStarted(int64_t now) { reconnect_.Reset(now); }
    const OneShotTimeTrigger& Reconnect() const { return reconnect_; }

    // A connected client pings when nothing went out for more than the
    // interval (300 s unless the console set another).
    static bool PingDue(int64_t now, int64_t lastSend, int64_t interval) { return now - lastSend > interval; }

    // CONNECTED's reports: the full status (180 + random % 120), else the
    // short one; the full one also restarts the short one.
    enum class StatusDue { None, Short, Full };
    StatusDue TakeStatus(int64_t now, int64_t shortInterval);
    void SetShortInterval(int64_t seconds) { status_.interval = seconds; }
    // Last time 0: the next tick sends the full report, or the plain one
    // ahead of its interval.
    void RequestFullStatus() { fullStatus_.last = 0; }
    void RequestStatus() { status_.last = 0; }

private:
    std::function<uint32_t()> random_;
    OneShotTimeTrigger reconnect_;
    TimeTrigger status_;
    TimeTrigger fullStatus_;
};

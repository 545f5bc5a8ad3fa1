#include "jqv/ManagementClientTimers.h"

#include <cstdlib>
#include <utility>

ConsoleTimers::ConsoleTimers(std::function<uint32_t()> random) : random_(std::move(random)) {
    if (!random_) random_ = [] { return static_cast<uint32_t>(std::rand()); };
    reconnect_.interval = kReconnectSeconds;
    fullStatus_.interval = 180 + random_() % 120;
}

int64_t ConsoleTimers::ArmReconnect(bool refused) {
    if (reconnect_.IsArmed()) return -1;
    reconnect_.interval = refused ? static_cast<int64_t>(random_() % kRefusedReconnectSpread) : kReconnectSeconds;
    return reconnect_.interval;
}

ConsoleTimers::StatusDue ConsoleTimers::TakeStatus(int64_t now, int64_t shortInterval) {
    if (fullStatus_.IsDue(now)) {
        status_.last = now;
        fullStatus_.last = now;
        fullStatus_.interval = 180 + random_() % 120;
        return StatusDue::Full;
    }
    if (status_.IsDue(now)) {
        status_.Reset(now);
        status_.interval = shortInterval;
        return StatusDue::Short;
    }
    return StatusDue::None;
}

#include "events/EventIdGenerator.h"

#include <limits>

#include "logging/Log.h"
#include "util/time/CoreClock.h"

void EventIdGenerator::AdvanceLocked() {
    if (counter_ == std::numeric_limits<uint32_t>::max()) {
        ++seconds_;
        counter_ = 0;
        return;
    }
    ++counter_;
}

uint64_t EventIdGenerator::Next(int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now > seconds_) {
        seconds_ = now;
        counter_ = 0;
    } else {
        if (now < seconds_ && now != lastSkewLogged_) {
            lastSkewLogged_ = now;
            LogPrint(LOG_GENERAL, "GetNextEventID - time skew detected - was %t, now %t", static_cast<uint64_t>(seconds_),
                     static_cast<uint64_t>(now));
        }
        // Same second, or the clock went back: count on in the newest second.
        AdvanceLocked();
    }
    return Make(seconds_, counter_);
}

void EventIdGenerator::VerifyMax(uint64_t id, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t idSeconds = static_cast<int64_t>(id >> 32);
    if (idSeconds > now) {
        LogPrint(LOG_GENERAL, "VerifyMaxEventID - time skew detected - was %t, now %t", static_cast<uint64_t>(idSeconds),
                 static_cast<uint64_t>(now));
    }
    if (id <= Make(seconds_, counter_)) return;
    // Move to one past the id, also into a second not reached yet: the next
    // id of that second, or of any later one, is then above it.
    seconds_ = idSeconds;
    counter_ = static_cast<uint32_t>(id);
    AdvanceLocked();
}

uint64_t EventIdGenerator::GetState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Make(seconds_, counter_);
}

void EventIdGenerator::SetState(uint64_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    seconds_ = static_cast<int64_t>(state >> 32);
    counter_ = static_cast<uint32_t>(state);
}

void EventIdGenerator::RestoreAtStart(uint64_t state, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    seconds_ = static_cast<int64_t>(state >> 32);
    counter_ = static_cast<uint32_t>(state);
    if (seconds_ > now) return;
    seconds_ = now + 1;
    counter_ = 0;
    // Ids made before the clock reaches that second count on in it: not a skew.
    lastSkewLogged_ = now;
}

EventIdGenerator& CoreEventIds() {
    static EventIdGenerator ids;
    return ids;
}

uint64_t GetNextEventID() { return CoreEventIds().Next(CoreWallNow.load(std::memory_order_relaxed)); }

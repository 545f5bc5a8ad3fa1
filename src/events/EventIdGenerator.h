#pragma once
// Event ids: high 32 bits the wall-clock second the id was made in, low 32
// bits a counter within that second. Ids of one generator strictly increase,
// also when the clock goes back or an id read back from storage lies ahead:
// the generator then keeps counting on from the newest second it has seen.
//
// Threads: every operation takes the generator's own mutex and nothing else,
// so ids can be made on any thread without the core lock.

#include <cstdint>
#include <mutex>

class EventIdGenerator {
public:
    // now: CoreWallNow.
    uint64_t Next(int64_t now);
    // Makes later ids exceed an id read back from storage.
    void VerifyMax(uint64_t id, int64_t now);

    // The stored second and counter, as saved with the core state
    // (high 32 bits seconds, low 32 bits counter).
    uint64_t GetState() const;
    void SetState(uint64_t state);
    // As SetState for a state read back at a start, never below the second
    // after now: the state is saved only now and then, so the run before may
    // have made later ids, up to now, that it does not hold; a restart in
    // the second a run was killed in would make them again for other
    // entries.
    void RestoreAtStart(uint64_t state, int64_t now);

    static constexpr uint64_t Make(int64_t seconds, uint32_t counter) {
        return (static_cast<uint64_t>(seconds) << 32) | counter;
    }

private:
    // The value after (seconds_, counter_), carrying a full counter into the
    // next second. Mutex held.
    void AdvanceLocked();

    mutable std::mutex mutex_;
    int64_t seconds_ = 0;
    uint32_t counter_ = 0;
    // The clock reading last reported as skewed, so that a clock that went
    // back logs once per second rather than once per id.
    int64_t lastSkewLogged_ = -1;
};

// The core's one generator: entries, events and the saved core state draw
// from one rising sequence.
EventIdGenerator& CoreEventIds();
// The next id at the core's wall-clock second.
uint64_t GetNextEventID();

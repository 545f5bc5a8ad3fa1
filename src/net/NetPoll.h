#pragma once
// The readiness multiplexer of one connection pool: a table of poll entries
// for poll(), the targets that own them, and a wake-up channel through which
// any thread makes the waiting network thread return.
//
// Internal mode: entry 0 is the read end of the wake-up channel (its target
// is null) and the pool's own thread waits in Wait. External mode (pools that
// run an event loop of their own): the table has no wake-up entry; the loop
// waits on externalEntry() through WaitExternal, and Wake writes to that
// channel instead.
//
// Threads: only the pool's network thread registers, unregisters, compacts,
// waits and dispatches; the table, the targets and the map have no lock.
// Wake is the one operation for other threads: an atomic add on the wake-up
// counter (internal) or a compare-and-swap on the wake flag (external), and
// at most one one-byte write per wait. Both channel ends are non-blocking.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

// What owns a table entry. It fills in the descriptor and requested events
// of its entry itself.
class NetPollTarget {
public:
    // Its entry returned events (already cleared): try the non-blocking reads
    // and writes.
    virtual void OnPollEvents() = 0;
    // The address of its entry changed (the table moved or compacted).
    virtual void SetPollEntry(pollfd* entry) = 0;
    // It was unregistered: set the entry's descriptor to -1 and forget it.
    virtual void ClearPollEntry() = 0;

protected:
    ~NetPollTarget() = default;
};

class NetPoll {
public:
    // The system's poll(); replaceable so that its failures can be exercised.
    using PollFunction = int (*)(pollfd* entries, nfds_t count, int timeoutMs);

    explicit NetPoll(bool external, PollFunction pollFunction = nullptr);
    // Compacts; in the internal mode a target still registered stops the process.
    ~NetPoll();
    NetPoll(const NetPoll&) = delete;
    NetPoll& operator=(const NetPoll&) = delete;

    // A target registered twice stops the process.
    void Register(NetPollTarget* target);
    // Its entry stays in the table, free, until Compact. Unknown targets are ignored.
    void Unregister(NetPollTarget* target);
    // Drops free entries by moving the last entry into their place.
    void Compact();

    // One poll() over the table; returned events stay in the table. An
    // interrupted call returns at once; running out of kernel memory is
    // logged and polled again after a short pause, within the time-out;
    // a bad table (EFAULT, EINVAL) stops the process.
    void Wait(int timeoutMs);
    // Any thread: the current or next wait returns.
    void Wake();
    // External mode: waits on the external entry alone, drains it and clears
    // the wake flag; true when woken. Internal mode: the loop's wait, compact,
    // drain and counter reset (TakeWakeups); always true.
    bool WaitExternal(int timeoutMs);
    // Calls OnPollEvents on every entry that returned events (cleared first),
    // up to the table size taken before the walk; drains the wake-up entry.
    void Dispatch();
    // Reads up to 15 bytes from the wake-up channel.
    void DrainWakeups();
    // The loop's reset after each wait; returns the count it cleared.
    uint64_t ResetWakeups() { return wakeups_.exchange(0, std::memory_order_acq_rel); }
    // Internal mode, after a wait: drains the wake-up channel when it returned
    // events, then resets the counter. Never the other way round: a wake
    // between a reset and the drain would have its byte drained while the
    // counter stays raised, and no later wake would write one.
    void TakeWakeups();

    std::vector<pollfd>& table() { return table_; }
    const std::vector<NetPollTarget*>& targets() const { return targets_; }
    bool dirty() const { return dirty_; }
    bool external() const { return external_; }
    const pollfd& externalEntry() const { return externalEntry_; }
    uint64_t pendingWakeups() const { return wakeups_.load(std::memory_order_acquire); }

private:
    // Appends a free entry (descriptor -1) and re-tells the targets their
    // entries when the storage moved.
    void AddEntry();
    int PollOnce(pollfd* entries, nfds_t count, int timeoutMs);

    std::unordered_map<NetPollTarget*, size_t> index_;
    std::vector<NetPollTarget*> targets_;
    std::vector<pollfd> table_;
    std::atomic<uint64_t> wakeups_{0};
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    pollfd externalEntry_{-1, POLLIN, 0};
    int externalRead_ = -1;
    int externalWrite_ = -1;
    std::atomic<bool> externalWoken_{false};
    bool external_;
    bool dirty_ = false;
    PollFunction poll_;
};

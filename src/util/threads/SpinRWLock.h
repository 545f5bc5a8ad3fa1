#pragma once
// A spinning reader-writer lock for short critical sections (settings layers,
// packet rings). Read holds never block each other; exclusive access is only
// reached by upgrading a read hold. Every wait spins with sched_yield: there
// is no blocking and no time-out.
//
// Upgrades are serialised. An upgrader that finds another upgrade in
// progress gives its own read hold back while it waits (otherwise each would
// wait for the other's hold forever), takes it again once the other has
// released, and then upgrades. Such an upgrade is not atomic: another writer
// ran between the caller's reads and its exclusive section, which the guard
// reports through Waited(); the caller must then re-check what it read.
//
// Neither holds nor upgrades are reentrant: a thread that upgrades twice, or
// takes a second read hold while another thread may be upgrading, deadlocks.

#include <atomic>
#include <cstdint>

class SpinRWLock {
public:
    SpinRWLock() = default;
    SpinRWLock(const SpinRWLock&) = delete;
    SpinRWLock& operator=(const SpinRWLock&) = delete;

    // Waits while a writer owns the lock.
    void ReadLock();
    void ReadUnlock();

    // Exclusive access for a thread that holds exactly one read hold on the
    // lock. The caller keeps that hold while the guard owns the lock and
    // releases it after the guard.
    class UpgradeGuard {
    public:
        // With null, does nothing. Otherwise returns once the caller is the
        // only holder and owns the writer flag.
        explicit UpgradeGuard(SpinRWLock* lock);
        ~UpgradeGuard() { Release(); }
        UpgradeGuard(const UpgradeGuard&) = delete;
        UpgradeGuard& operator=(const UpgradeGuard&) = delete;
        UpgradeGuard(UpgradeGuard&& other) noexcept;
        // Releases this guard's lock, then takes over the other's.
        UpgradeGuard& operator=(UpgradeGuard&& other) noexcept;

        // Gives up exclusive access; the read hold stays.
        void Release();
        bool Owns() const { return lock_ != nullptr; }
        // True when another upgrade ran first, so the caller's read hold was
        // given back for a while.
        bool Waited() const { return waited_; }

    private:
        SpinRWLock* lock_ = nullptr;
        bool waited_ = false;
    };

    // A read hold for a scope; released also when the scope throws.
    class ReadHold {
    public:
        explicit ReadHold(SpinRWLock& lock) : lock_(lock) { lock_.ReadLock(); }
        ~ReadHold() { lock_.ReadUnlock(); }
        ReadHold(const ReadHold&) = delete;
        ReadHold& operator=(const ReadHold&) = delete;

    private:
        SpinRWLock& lock_;
    };

private:
    std::atomic<int32_t> readers_{0};
    std::atomic<int32_t> writer_{0};  // 1 while an upgrade owns the lock
};

#include "util/threads/SpinRWLock.h"

#include <sched.h>

// The reader count and the writer flag are a store-then-load pair on each
// side (reader: count, then flag; upgrader: flag, then count), so both sides
// use sequentially consistent operations: at least one sees the other.

void SpinRWLock::ReadLock() {
    for (;;) {
        while (writer_.load(std::memory_order_acquire) != 0) sched_yield();
        readers_.fetch_add(1, std::memory_order_seq_cst);
        if (writer_.load(std::memory_order_seq_cst) == 0) return;
        readers_.fetch_sub(1, std::memory_order_release);
    }
}

void SpinRWLock::ReadUnlock() {
    readers_.fetch_sub(1, std::memory_order_release);
}

SpinRWLock::UpgradeGuard::UpgradeGuard(SpinRWLock* lock) : lock_(lock) {
    if (lock == nullptr) return;
    for (;;) {
        int32_t expected = 0;
        if (lock->writer_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) break;
        // The owner waits for our read hold to go: step aside until it is done.
        waited_ = true;
        lock->ReadUnlock();
        lock->ReadLock();
    }
    while (lock->readers_.load(std::memory_order_seq_cst) > 1) sched_yield();
}

SpinRWLock::UpgradeGuard::UpgradeGuard(UpgradeGuard&& other) noexcept
    : lock_(other.lock_), waited_(other.waited_) {
    other.lock_ = nullptr;
}

SpinRWLock::UpgradeGuard& SpinRWLock::UpgradeGuard::operator=(UpgradeGuard&& other) noexcept {
    if (this != &other) {
        Release();
        lock_ = other.lock_;
        waited_ = other.waited_;
        other.lock_ = nullptr;
    }
    return *this;
}

void SpinRWLock::UpgradeGuard::Release() {
    if (lock_ == nullptr) return;
    lock_->writer_.store(0, std::memory_order_release);
    lock_ = nullptr;
}

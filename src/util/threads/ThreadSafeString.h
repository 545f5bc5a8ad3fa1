#pragma once
// The text value of a string setting. Any thread reads it (Get gives a
// private copy) while another thread changes it; readers never wait for
// each other, only for a writer while it swaps the text.
//
// One lock protocol: the foundation SpinRWLock. A reader takes a read hold;
// a writer takes a read hold and upgrades it. Upgrades are serialised by the
// lock (a second writer steps aside while the first one owns the flag), so
// two overlapping Set calls both finish. All waiting spins with sched_yield.

#include <string>

#include "util/threads/SpinRWLock.h"

class ThreadSafeString {
public:
    ThreadSafeString() = default;
    explicit ThreadSafeString(std::string text) : text_(std::move(text)) {}
    ThreadSafeString(const ThreadSafeString& other) : text_(other.Get()) {}
    ThreadSafeString& operator=(const ThreadSafeString& other);

    std::string Get() const;
    void Set(std::string text);
    // Replaces the text only when it differs; true when it was replaced.
    // The comparison runs while the writer owns the lock, so no other write
    // slips in between.
    bool SetIfChanged(std::string text);
    // Same length and bytes.
    bool Equals(const ThreadSafeString& other) const;
    bool Equals(const std::string& text) const;

private:
    mutable SpinRWLock lock_;
    std::string text_;
};

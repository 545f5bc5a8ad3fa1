#pragma once
// Which keys a log line was already written for, so that a line that would
// come back at every retry is written once. The memory is bounded: past the
// limit the oldest key is forgotten, and its line may be written again.
//
// Threads: any thread; one mutex guards the keys, held only inside a call.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

class OnceLoggedKeys {
public:
    explicit OnceLoggedKeys(size_t limit) : limit_(limit) {}

    // True the first time key is offered (it is remembered from then on),
    // false while it is remembered.
    bool First(const std::string& key);
    size_t size() const;
    void Clear();

private:
    const size_t limit_;
    mutable std::mutex lock_;
    std::unordered_set<std::string> seen_;
    std::deque<std::string> order_;  // oldest first
};

/*
 * Maps listen addresses to their last use under one mutex, with times supplied by the caller.
 */
#include "net/RecentListenPorts.h"

RecentListenPorts& RecentListenPorts::Get() {
    static RecentListenPorts registry;
    return registry;
}

bool RecentListenPorts::TakeRecent(const SockAddr& address, int64_t now) {
    std::lock_guard<std::mutex> hold(lock_);
    // The walk over the whole map is put off until it holds more than 100 entries.
    if (used_.size() > kPruneAbove) {
        for (auto it = used_.begin(); it != used_.end();) {
            it = now - it->second > kRecentSeconds ? used_.erase(it) : std::next(it);
        }
    }
    const auto found = used_.find(address);
    if (found == used_.end()) return false;
    // An address touched at 100 still counts at 160 and is dropped at 161.
    if (now - found->second <= kRecentSeconds) {
        found->second = now;
        return true;
    }
    used_.erase(found);
    return false;
}

void RecentListenPorts::Touch(const SockAddr& address, int64_t now) {
    std::lock_guard<std::mutex> hold(lock_);
    used_[address] = now;
}

size_t RecentListenPorts::size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return used_.size();
}

void RecentListenPorts::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    used_.clear();
}

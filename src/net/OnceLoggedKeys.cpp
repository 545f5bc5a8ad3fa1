/*
 * Answers whether a key is new by inserting it into a set, while a deque keeps insertion order for
 * eviction; offering a remembered key again does not renew its age.
 */
#include "net/OnceLoggedKeys.h"

bool OnceLoggedKeys::First(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock_);
    if (limit_ == 0) return true;  // nothing is remembered
    if (!seen_.insert(key).second) return false;
    order_.push_back(key);
    if (order_.size() > limit_) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

size_t OnceLoggedKeys::size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return order_.size();
}

void OnceLoggedKeys::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    seen_.clear();
    order_.clear();
}

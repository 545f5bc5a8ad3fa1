#include "util/threads/ThreadSafeString.h"

#include <utility>

namespace {

using ReadHold = SpinRWLock::ReadHold;

}  // namespace

ThreadSafeString& ThreadSafeString::operator=(const ThreadSafeString& other) {
    if (this != &other) Set(other.Get());
    return *this;
}

std::string ThreadSafeString::Get() const {
    ReadHold hold(lock_);
    return text_;
}

void ThreadSafeString::Set(std::string text) {
    ReadHold hold(lock_);
    SpinRWLock::UpgradeGuard writer(&lock_);
    text_.swap(text);
    // The old text is freed after the lock is given back (text's destructor
    // runs after the guard's and the hold's).
}

bool ThreadSafeString::SetIfChanged(std::string text) {
    ReadHold hold(lock_);
    SpinRWLock::UpgradeGuard writer(&lock_);
    if (text_ == text) return false;
    text_.swap(text);
    return true;
}

bool ThreadSafeString::Equals(const ThreadSafeString& other) const {
    if (this == &other) return true;
    // One read hold at a time: holding both could deadlock against two
    // writers upgrading the two values.
    return Equals(other.Get());
}

bool ThreadSafeString::Equals(const std::string& text) const {
    ReadHold hold(lock_);
    return text_ == text;
}

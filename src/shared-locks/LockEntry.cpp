#include "shared-locks/LockEntry.h"

#include "util/time/CoreClock.h"

std::string LockEntry::GetPathAndFileName() const {
    if (path_.empty()) return fileName_;
    std::string out;
    out.reserve(path_.size() + 1 + fileName_.size());
    out.append(path_).append(1, '/').append(fileName_);
    return out;
}

std::string LockEntry::GetUserName() const {
    if (!user_) return userName_;
    if (user_->domain.empty()) return user_->name;
    return user_->domain + '\\' + user_->name;
}

std::string LockEntry::GetExclusiveOwner() const {
    return exclusiveOwner_ ? exclusiveOwner_->ToBase32() : std::string();
}

std::string LockEntry::GetLockOwner() const { return lockOwner_ ? lockOwner_->ToBase32() : std::string(); }

int64_t LockEntry::GetLockAquiryTime() const {
    if (aquiryTime_ == 0 || aquiryTime_ == -1) return aquiryTime_;
    return aquiryTime_ + (CoreWallNow.load(std::memory_order_relaxed) - CoreNow.load(std::memory_order_relaxed));
}

int64_t LockEntry::GetDuration(int64_t now) const {
    const int64_t held = now - aquiryTime_;
    return held < 0 ? 0 : held;
}

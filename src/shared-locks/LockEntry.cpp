#include "shared-locks/LockEntry.h"

#include "shared-locks/SharedLocksServer.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace {

void LockEntryNodeNames(const SLNode& node, std::string& fileName, std::string& path) {
    fileName = node.Name();
    path = node.Parent() != nullptr ? node.Parent()->GetPath() : std::string();
}

}  // namespace

LockEntry LockEntry::FromLock(const SLNode& node, const SLClientLock& lock, const SharedLocksServer& server) {
    LockEntry row;
    LockEntryNodeNames(node, row.fileName_, row.path_);
    row.exclusiveOwnerKey_ = node.LockOwner();
    row.exclusiveOwnerId_ = server.GetPeerIdByKeyLocked(row.exclusiveOwnerKey_);
    row.exclusiveOwnerName_ = server.GetPeerNameLocked(row.exclusiveOwnerKey_);
    row.lock_ = lock;
    row.lockOwnerId_ = server.GetPeerIdByKeyLocked(lock.peerKey);
    row.lockOwnerName_ = server.GetPeerNameLocked(lock.peerKey);
    row.user_ = server.GetUserInfoLocked(lock.user, lock.peerKey);
    return row;
}

LockEntry LockEntry::FromOwner(const SLNode& node, const SharedLocksServer& server, int64_t now) {
    SLClientLock placeholder = SLClientLock::Placeholder();
    placeholder.lastSeen = now;
    LockEntry row = FromLock(node, placeholder, server);
    row.lockOwnerId_ = row.exclusiveOwnerId_;
    row.lockOwnerName_ = row.exclusiveOwnerName_;
    return row;
}

std::string LockEntry::GetPathAndFileName() const {
    if (path_.empty()) return fileName_;
    std::string out;
    out.reserve(path_.size() + 1 + fileName_.size());
    out.append(path_).append(1, '/').append(fileName_);
    return out;
}

std::string LockEntry::GetUserName() const {
    if (!user_) return lock_.user;
    if (user_->domain.empty()) return user_->name;
    return user_->domain + '\\' + user_->name;
}

std::string LockEntry::GetExclusiveOwner() const {
    return exclusiveOwnerKey_ != 0 ? exclusiveOwnerId_.ToBase32() : std::string();
}

std::string LockEntry::GetLockOwner() const { return lock_.peerKey != 0 ? lockOwnerId_.ToBase32() : std::string(); }

int64_t LockEntry::GetLockAquiryTime() const {
    const int64_t tick = lock_.lastSeen;
    if (tick == 0 || tick == -1) return tick;
    return tick + (CoreWallNow.load(std::memory_order_relaxed) - CoreNow.load(std::memory_order_relaxed));
}

int64_t LockEntry::GetDuration(int64_t now) const {
    const int64_t held = now - lock_.lastSeen;
    return held < 0 ? 0 : held;
}

void LockEntry::ToDict(BencodedDict& dict, int64_t now) const {
    dict.InsertStringChecked("fileName", fileName_);
    dict.InsertStringChecked("path", path_);
    dict.InsertStringChecked("processName", lock_.processName);
    dict.InsertStringChecked("userName", GetUserName());
    dict.InsertStringChecked("exclusiveOwner", GetExclusiveOwner());
    dict.InsertStringChecked("exclusiveOwnerName", exclusiveOwnerName_);
    dict.InsertStringChecked("lockOwner", GetLockOwner());
    dict.InsertStringChecked("lockOwnerName", lockOwnerName_);
    dict.InsertInt("access", static_cast<int32_t>(lock_.access));
    dict.InsertInt("shareAccess", static_cast<int32_t>(lock_.share));
    dict.InsertInt64("duration", GetDuration(now));
    dict.InsertInt64("lockAquiryTime", GetLockAquiryTime());
}

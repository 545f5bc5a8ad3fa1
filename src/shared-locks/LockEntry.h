#pragma once
// One row of a folder's shared locks as the console sees it: a node of the
// lock server's tree joined with one of its handles (or with its owner
// alone), the peers and the user already resolved to ids and texts. A plain
// value: a row refers to nothing of the server.
//
// Threads: rows are built while the caller holds the server's lock (shared
// to list, exclusive to revoke); a built row may be read, sorted and written
// on any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "events/PeerID.h"
#include "shared-locks/SLTree.h"
#include "shared-locks/SharedLocksHost.h"

class BencodedDict;
class SharedLocksServer;

class LockEntry {
public:
    // The row of node and lock; the caller holds the server's lock.
    static LockEntry FromLock(const SLNode& node, const SLClientLock& lock, const SharedLocksServer& server);
    // The row of a node with an owner and no handle: a placeholder lock seen
    // at now, the owner standing for the lock's holder.
    static LockEntry FromOwner(const SLNode& node, const SharedLocksServer& server, int64_t now);

    const std::string& GetFileName() const { return fileName_; }
    // The path of the node's parent; empty directly under the folder root.
    const std::string& GetPath() const { return path_; }
    const std::string& GetProcessName() const { return lock_.processName; }
    const std::string& GetExclusiveOwnerName() const { return exclusiveOwnerName_; }
    const std::string& GetLockOwnerName() const { return lockOwnerName_; }
    uint32_t GetAccess() const { return lock_.access; }
    uint32_t GetShareAccess() const { return lock_.share; }
    const SLClientLock& GetLock() const { return lock_; }
    uint64_t GetExclusiveOwnerKey() const { return exclusiveOwnerKey_; }

    // "path/fileName", or the file name alone when the path is empty.
    std::string GetPathAndFileName() const;
    // "domain\name" of the registered user (the name alone without a
    // domain); without a registration, the SID the lock carries.
    std::string GetUserName() const;
    // Base32 of the owner's id when the node has an owner / of the holder's
    // id when the lock has a holder; empty otherwise.
    std::string GetExclusiveOwner() const;
    std::string GetLockOwner() const;
    // Unix seconds of the acquiry tick (the lock's lastSeen); 0 and -1 pass
    // unchanged.
    int64_t GetLockAquiryTime() const;
    // Seconds held at the core second `now`; never negative.
    int64_t GetDuration(int64_t now) const;
    int64_t GetDuration(const int64_t* now) const { return GetDuration(*now); }

    // The twelve keys the console reads; now measures "duration".
    void ToDict(BencodedDict& dict, int64_t now) const;

    void SetFileName(std::string fileName) { fileName_ = std::move(fileName); }
    void SetPath(std::string path) { path_ = std::move(path); }
    void SetLock(SLClientLock lock) { lock_ = std::move(lock); }
    void SetProcessName(std::string processName) { lock_.processName = std::move(processName); }
    void SetAccess(uint32_t access) { lock_.access = access; }
    void SetShareAccess(uint32_t shareAccess) { lock_.share = shareAccess; }
    // The SID the lock carries.
    void SetUserName(std::string sid) { lock_.user = std::move(sid); }
    void SetUser(std::shared_ptr<const SharedLocksUserInfo> user) { user_ = std::move(user); }
    void SetExclusiveOwner(const PeerID& owner) {
        exclusiveOwnerKey_ = SLPeerKey(owner);
        exclusiveOwnerId_ = owner;
    }
    void SetExclusiveOwnerName(std::string name) { exclusiveOwnerName_ = std::move(name); }
    // The holder: its id, and its key as the lock's.
    void SetLockOwner(const PeerID& owner) {
        lock_.peerKey = SLPeerKey(owner);
        lockOwnerId_ = owner;
    }
    void SetLockOwnerName(std::string name) { lockOwnerName_ = std::move(name); }
    // The core second the lock was last seen.
    void SetAquiryTime(int64_t coreSeconds) { lock_.lastSeen = coreSeconds; }

private:
    std::string fileName_;
    std::string path_;
    uint64_t exclusiveOwnerKey_ = 0;
    PeerID exclusiveOwnerId_;
    std::string exclusiveOwnerName_;
    SLClientLock lock_;
    PeerID lockOwnerId_;
    std::string lockOwnerName_;
    std::shared_ptr<const SharedLocksUserInfo> user_;
};

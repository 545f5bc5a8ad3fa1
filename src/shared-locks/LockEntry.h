#pragma once
// One shared lock that a folder's lock server holds for a client: the file,
// who locked it with which access, and since when.
// Least form, stand-in until the shared-locks server exists: it holds only
// what the console's lock queries read; the server completes it.
//
// Threads: no lock of its own; the lock server reads and changes its entries
// on the core thread, and the console actions read them there too.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/events/PeerID.h"

// The account a lock's holder signed in with, when the server knows it.
struct LockUser {
    std::string domain;
    std::string name;
};

class LockEntry {
public:
    const std::string& GetFileName() const { return fileName_; }
    // The folder path of the file.
    const std::string& GetPath() const { return path_; }
    const std::string& GetProcessName() const { return processName_; }
    const std::string& GetExclusiveOwnerName() const { return exclusiveOwnerName_; }
    const std::string& GetLockOwnerName() const { return lockOwnerName_; }
    uint32_t GetAccess() const { return access_; }
    uint32_t GetShareAccess() const { return shareAccess_; }

    // "path/fileName", or the file name alone when the path is empty.
    std::string GetPathAndFileName() const;
    // "domain\name" of the user record (the name alone without a domain);
    // without a record, the user name the lock carries.
    std::string GetUserName() const;
    // The owners' peer ids in base32; empty when the lock has no such owner.
    std::string GetExclusiveOwner() const;
    std::string GetLockOwner() const;
    // Unix seconds; 0 and -1 mean unknown and pass unchanged.
    int64_t GetLockAquiryTime() const;
    // Seconds held at the steady second `now`; never negative.
    int64_t GetDuration(int64_t now) const;

    void SetFileName(std::string fileName) { fileName_ = std::move(fileName); }
    void SetPath(std::string path) { path_ = std::move(path); }
    void SetProcessName(std::string processName) { processName_ = std::move(processName); }
    void SetExclusiveOwnerName(std::string name) { exclusiveOwnerName_ = std::move(name); }
    void SetLockOwnerName(std::string name) { lockOwnerName_ = std::move(name); }
    void SetAccess(uint32_t access) { access_ = access; }
    void SetShareAccess(uint32_t shareAccess) { shareAccess_ = shareAccess; }
    void SetUserName(std::string userName) { userName_ = std::move(userName); }
    void SetUser(std::optional<LockUser> user) { user_ = std::move(user); }
    void SetExclusiveOwner(std::optional<PeerID> owner) { exclusiveOwner_ = owner; }
    void SetLockOwner(std::optional<PeerID> owner) { lockOwner_ = owner; }
    // CoreNow second the lock was taken.
    void SetAquiryTime(int64_t steadySeconds) { aquiryTime_ = steadySeconds; }

private:
    std::string fileName_;
    std::string path_;
    std::string processName_;
    std::string exclusiveOwnerName_;
    std::string lockOwnerName_;
    std::string userName_;
    std::optional<LockUser> user_;
    std::optional<PeerID> exclusiveOwner_;
    std::optional<PeerID> lockOwner_;
    uint32_t access_ = 0;
    uint32_t shareAccess_ = 0;
    int64_t aquiryTime_ = 0;
};

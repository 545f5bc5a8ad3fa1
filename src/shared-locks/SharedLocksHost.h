#pragma once
// What a shared-locks server needs of its folder: the local version of a
// file, a way onto the core thread, and the folder's reports of opened,
// closed and revoked locks and of rejected files. The folder implements it
// (FolderSharedLocksHost) over its transfer and files controller.
//
// Threads: PostToCore may be called on any thread; every other call comes on
// the core thread, never while the server's lock is held (the core thread
// takes that lock in file events: a call into the core under it would race
// the core's data and could deadlock against the core lock).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "events/PeerID.h"
#include "events/SharedLockRecord.h"
#include "shared-locks/SLTree.h"

// The account a lock's holder signed in with, as its peer named the SID.
using SharedLocksUserInfo = SharedLockOwner;

class SharedLocksHost {
public:
    virtual ~SharedLocksHost() = default;

    // Queues task for the core thread; false when the core refuses it (it
    // stops), and the task is dropped.
    virtual bool PostToCore(std::function<void()> task) = 0;

    // The version of the folder's file entry of path ('/'-separated,
    // relative to the folder root); none when the folder has no such entry.
    virtual std::optional<SLFileVersion> FindLocalVersion(const std::string& path) = 0;
    // Records (or removes) the file error "rejected due to an access race"
    // on the entry of path, when there is one.
    virtual void MarkRejected(const std::string& path) = 0;
    virtual void ClearRejected(const std::string& path) = 0;

    // The folder's listeners hear of a lock opened, closed or revoked.
    // modes: access in the low 32 bits, share in the high ones.
    virtual void ReportOpen(const std::string& path, const SLClientLock& lock,
                            const std::shared_ptr<const SharedLocksUserInfo>& user) = 0;
    virtual void ReportClose(const std::string& path, uint32_t access) = 0;
    virtual void ReportRevoke(const std::string& path, uint64_t modes, bool byTimeout) = 0;
};

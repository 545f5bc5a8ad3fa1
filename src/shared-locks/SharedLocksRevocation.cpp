// Dropping handles: by the console (RevokeLocks, ForceCloseGathered) and when their
// peers stopped stating them for the lock timeout (the periodic check and
// the check after each command). A closed handle on a node with children is
// closed and counted like any other; only the node's removal waits for its
// children.

#include <algorithm>

#include "shared-locks/SharedLocksServer.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

// Only queues the report. The effect captures its own copy of the path and the packed modes, so it
// does not depend on the lock, which the callers go on to remove, nor on the mutex.
void SharedLocksServer::ReportLockRevoke(const std::string& path, const SLClientLock& lock, bool byTimeout,
                                         Effects& effects) const {
    // Access fills the low 32 bits and share the high 32: access 1 with share 3 gives
    // 0x0000000300000001. Share is widened before the shift, as a 32-bit value cannot be shifted
    // by 32.
    const uint64_t modes = uint64_t{lock.access} | uint64_t{lock.share} << 32;
    effects.push_back([path, modes, byTimeout](SharedLocksHost& host) { host.ReportRevoke(path, modes, byTimeout); });
}

size_t SharedLocksServer::ForceCloseLocked(const std::vector<RevokeItem>& items, Effects& effects) {
    size_t closed = 0;
    IdleList idle;
    for (const RevokeItem& item : items) {
        SLNode* node = tree_.Find(item.path);
        if (node == nullptr || node->IsRoot()) continue;
        // Key 0 asks only for the node's lock ownership to be dropped. Any other key removes that
        // peer's handle, and the ownership too if that peer has it.
        bool owner = item.key == 0;
        bool done = false;
        if (item.key != 0 && node->RemoveLock(item.key)) {
            done = true;
            owner = item.key == node->LockOwner();
        }
        if (owner) {
            // Other peers' writing opens get through again; the clients see
            // the forced flag in the node's lock data.
            if (node->LockOwner() != 0) {
                node->SetLockOwner(0);
                node->SetIgnoreVersionCheck(true);
                done = true;
            }
        }
        if (!done) continue;
        ++closed;
        LogPeer(item.key, "[force close] \"%s\", %z left. entry_changed = %d", item.path.c_str(), node->Locks().size(),
                int(node->Entry() != nullptr && node->Entry()->changed));
        // A node whose forced flag is set stays off the list, so dropping an ownership above does
        // not make its node a candidate for removal.
        if (node->Locks().empty() && node->LockOwner() == 0 && !node->IgnoreVersionCheck()) idle.push_back(item.path);
    }
    RemoveUnusedNodes(idle, effects);
    return closed;
}

int32_t SharedLocksServer::RevokeLocks(const std::vector<std::string>& path, uint64_t key) {
    Effects effects;
    int32_t result = kRevokeOk;
    {
        std::unique_lock lock(mutex_);
        std::vector<std::string_view> parts(path.begin(), path.end());
        SLNode* node = tree_.Find(parts);
        if (node == nullptr || node->IsRoot()) {
            result = kNoLocksOnFile;
        } else {
            const std::string nodePath = node->GetPath();
            // Items are gathered before anything is closed, because ForceCloseLocked removes locks
            // from the very collection this loop walks.
            std::vector<RevokeItem> items;
            if (key == 0) {
                for (const SLClientLock& held : node->Locks()) {
                    items.push_back({nodePath, held.peerKey});
                    ReportLockRevoke(nodePath, held, false, effects);
                }
                // An ownership with no handles left has no lock to report, so a placeholder stands
                // in for it.
                if (node->Locks().empty() && node->LockOwner() != 0) {
                    items.push_back({nodePath, 0});
                    ReportLockRevoke(nodePath, SLClientLock::Placeholder(), false, effects);
                }
            } else if (const SLClientLock* held = node->FindLock(key); held != nullptr) {
                items.push_back({nodePath, key});
                ReportLockRevoke(nodePath, *held, false, effects);
            }
            // An empty item list closes nothing and so gives kNoLockWithSuchOwner: that happens
            // for key 7 when peer 7 has no handle here, and for key 0 on a node with neither
            // handles nor owner.
            result = ForceCloseLocked(items, effects) != 0 ? kRevokeOk : kNoLockWithSuchOwner;
        }
    }
    Post(std::move(effects));
    return result;
}

void SharedLocksServer::CheckTimeoutsLocked(Effects& effects) {
    const int64_t timeout = lockTimeout_.load();
    const int64_t started = CoreNow.load(std::memory_order_relaxed);
    if (started - lastTimeoutCheck_ < timeout) return;
    lastTimeoutCheck_ = started;
    std::vector<RevokeItem> expired;
    tree_.ForEachNode([&](const SLNode& node) {
        for (const SLClientLock& held : node.Locks()) {
            const int64_t now = CoreNow.load(std::memory_order_relaxed);
            if (now - held.lastSeen < timeout) {
                // Moves the last check back to the oldest handle still alive, so the next scan
                // comes when that one can expire. With a timeout of 60, a scan at 1000 and a
                // handle last seen at 970, the next scan may run at 1030 instead of 1060.
                lastTimeoutCheck_ = std::min(lastTimeoutCheck_, held.lastSeen);
                continue;
            }
            const std::string path = node.GetPath();
            Log("force unlock \"%s\" because of timeout", path.c_str());
            ReportLockRevoke(path, held, true, effects);
            // Only collected here, since closing handles may remove nodes from the tree being
            // walked.
            expired.push_back({path, held.peerKey});
        }
    });
    ForceCloseLocked(expired, effects);
}

void SharedLocksServer::OnPeriodicCheck() {
    Effects effects;
    {
        std::unique_lock lock(mutex_);
        CheckTimeoutsLocked(effects);
    }
    Post(std::move(effects));
}

// The "locks" command: reconciling a restarted peer, the open and close of
// each handle with the access and share check, the lock owner and its
// version rules, and the reactions to new file versions in the folder.
// All of it runs with the server's lock held exclusively; what it has to tell
// the folder is queued as effects and posted after the lock is released.

#include <algorithm>
#include <cinttypes>

#include "shared-locks/SharedLocksCommand.h"
#include "shared-locks/SharedLocksServer.h"
#include "util/bencode/BencRender.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

// The modes that can alter a file, 2 | 4 = 6. An open without either of them claims no ownership,
// and its events reach the listeners only when reportReadOnlyLockEvents_ is set.
constexpr uint32_t kSLWriteOrDelete = kSLWrite | kSLDelete;

// A missing key or a value that is no integer reads as 0, so an absent flag counts as unset.
int64_t SLOpInt(const BencodedDict& d, const char* key) {
    const BencEntity* value = d.Get(key);
    const bool integer = value != nullptr && (value->GetType() == BENC_INT || value->GetType() == BENC_BIGINT);
    return integer ? value->GetInt64(0) : 0;
}

// 64-bit integers cut to their low 32 bits.
uint32_t SLOpInt32(const BencodedDict& d, const char* key) { return static_cast<uint32_t>(SLOpInt(d, key)); }

bool SLOpFlag(const BencodedDict& d, const char* key) { return SLOpInt(d, key) != 0; }

}  // namespace

// Works in a fixed order: compare the startup token with the stored one, clear what an earlier run
// of the peer left behind, apply the request, store the new token and finally prune idle nodes.
// Storing the token first would hide the restart.
void SharedLocksServer::OnLocks(const Sender& sender, uint64_t key, const BencodedDict& request,
                                const LocalVersions& local, BencodedDict& reply, Effects& effects) {
    const BencEntity* nValue = request.Get("n");
    const uint32_t token = static_cast<uint32_t>(request.GetInt64("startup_token", 0));
    auto known = peerStartupTokens_.find(key);
    const uint32_t prev = known != peerStartupTokens_.end() ? known->second : 0;
    LogPeer(key, "[locks] startup_token = %u, prev_startup_token = %u", token, prev);
    // Collects paths rather than node pointers. Nodes may not be removed during the tree walk, and
    // pruning one path can delete the parents named by another.
    IdleList idle;
    // A stored token of 0, or none, means there is no earlier run to compare with. A change from 5
    // to 9 starts the cleanup; 5 followed by 5 does not.
    if (prev != 0 && prev != token) {
        // The peer restarted: its handles of the previous run are gone.
        tree_.ForEachNode([&](SLNode& node) {
            const SLClientLock* held = node.FindLock(key);
            if (held != nullptr && held->access != 0 && held->startupToken != token) {
                LogPeer(key, "[locks] drop outstanding shared lock for file \"%s\" %x:%x upon client reconnect",
                        node.GetPath().c_str(), held->access, held->share);
                // Comes after the log line because it destroys the record that held points to.
                node.RemoveLock(key);
            }
            // Looks the record up afresh, since held may be gone by now. Ownership ends here if
            // the peer has no record left on the node, whether it was just dropped or the handle
            // was closed earlier.
            if (node.LockOwner() == key && node.FindLock(key) == nullptr) {
                LogPeer(key, "[locks] stop waiting for new file \"%s\" version upon client reconnect. stts: %u/%u",
                        node.GetPath().c_str(), prev, token);
                node.SetLockOwner(0);
            }
            if (node.IsIdle()) idle.push_back(node.GetPath());
        });
    }
    reply.InsertCString("c", "locks");
    Command cmd{sender, key, token, local, reply, idle, effects};
    if (nValue != nullptr) ApplyLocksTree(cmd, std::string(), &tree_.Root(), static_cast<const BencodedDict&>(*nValue));
    peerStartupTokens_[key] = token;
    // Pruning waits until the request is applied: a node that was idle during the cleanup may have
    // been opened again, and RemoveUnusedNodes checks it once more.
    RemoveUnusedNodes(idle, effects);
}

// Walks the request's nested "n" dictionaries in step with the lock tree. node is null where the
// tree has no counterpart, while prefix still carries the full path. No node is deleted during the
// walk, as OnClose merely queues idle paths, so the pointers stay valid.
void SharedLocksServer::ApplyLocksTree(const Command& cmd, const std::string& prefix, SLNode* node,
                                       const BencodedDict& n) {
    for (const auto& [name, value] : n.GetDictMap()) {
        const auto& d = static_cast<const BencodedDict&>(value);
        const std::string path = prefix.empty() ? name : prefix + '/' + name;
        SLNode* child = node != nullptr ? node->FindChild(name) : nullptr;
        // An entry without both "a" and "s" is just a step on the way to deeper names.
        if (d.Get("a") != nullptr && d.Get("s") != nullptr) {
            const uint32_t a = SLOpInt32(d, "a");
            const uint32_t s = SLOpInt32(d, "s");
            // No access with everything shared, a = 0 and s = 7, is the form of a close. a = 0
            // with s = 3 is an open: it needs no access itself but keeps others from deleting.
            if (a != 0 || s != kSLShareAll)
                OnOpen(cmd, path, child, a, s, d);
            else
                OnClose(cmd, path, child, d);
            // Looked up again because the open or close may have created the node, and the names
            // below need it.
            child = node != nullptr ? node->FindChild(name) : nullptr;
        }
        if (const BencEntity* below = d.Get("n"); below != nullptr)
            ApplyLocksTree(cmd, path, child, static_cast<const BencodedDict&>(*below));
    }
}

// Grants or refuses one handle. Read-only peers are checked first; a node in use is then judged by
// its owner and share modes, and an unused path by the file versions. A refusal leaves the records
// and the owner as they were and is written into the reply.
void SharedLocksServer::OnOpen(const Command& cmd, const std::string& path, SLNode* node, uint32_t a, uint32_t s,
                               const BencodedDict& d) {
    const uint64_t key = cmd.key;
    const std::optional<SLFileVersion> local = cmd.Local(path);
    const SLFileVersion remote = SLFileVersion::FromDict(d);
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    SLClientLock record;
    record.peerKey = key;
    record.access = a;
    record.share = s;
    record.startupToken = cmd.token;
    record.processName = d.GetStringCopy("pn");
    record.user = d.GetStringCopy("un");
    record.lastSeen = now;
    // The peer sends an age, not a time: at core second 1000 a timeSinceOpen of 40 gives 960, and
    // a missing value gives the present second.
    record.openedAt = now - SLOpInt(d, "timeSinceOpen");
    record.createdAt = now;
    const char* pn = record.processName.c_str();

    // A read-only peer may read, never write or delete: refused like a
    // conflicting open, and so never the owner.
    if (cmd.sender.readOnly && (a & kSLWriteOrDelete) != 0) {
        LogPeer(key, "[open] \"%s\":\"%s\" %x:%x, failed, the peer has read-only access", path.c_str(), pn, a, s);
        AddRejected(cmd.reply, path);
        return;
    }
    // Such an open takes no ownership, so neither another peer's ownership nor the version test
    // stands in its way. The share test still applies.
    const bool skip = SLOpFlag(d, "i") || (a & kSLWriteOrDelete) == 0;
    // Stores the record, overwriting one the peer already had here. Unless skip is set, target
    // must have an entry, because its version is written through the pointer; both call sites
    // provide one.
    auto grant = [&](SLNode& target) {
        ReportLockOpen(path, record, cmd.effects);
        target.AddOrUpdateLock(record);
        // Moves the time of the last check back if needed, and never forward.
        lastTimeoutCheck_ = std::min(lastTimeoutCheck_, now);
        if (!skip) {
            target.SetLockOwner(key);
            target.Entry()->version = remote;
        }
        LogPeer(key, "[open] \"%s\":\"%s\" %x:%x, total: %z", path.c_str(), pn, a, s, target.Locks().size());
    };

    // A node with neither locks nor owner, for instance a mere parent of other paths, is treated
    // like a missing one and goes on to the version test.
    if (node != nullptr && (!node->Locks().empty() || node->LockOwner() != 0)) {
        if (skip || node->LockOwner() == 0 || node->LockOwner() == key) {
            if (node->Entry() == nullptr) node->SetEntry(std::make_unique<SLEntry>());
            uint32_t shareAll = kSLShareAll;
            uint32_t accessAny = 0;
            for (const SLClientLock& other : node->Locks()) {
                // The peer's own record is left out, so reopening with other modes cannot conflict
                // with itself.
                if (other.peerKey == key) continue;
                shareAll &= other.share;
                accessAny |= other.access;
            }
            // Checked both ways. If others hold access 3 and the new handle shares 1, then 3 & ~1
            // = 2 refuses it, as it would not tolerate their writing. If others share 1 and it
            // asks for access 2, then 2 & ~1 = 2 refuses it too. With no other holder the sums are
            // 0 and 7, which block none of the three modes.
            if ((accessAny & ~s) != 0 || (a & ~shareAll) != 0) {
                AddRejected(cmd.reply, path);
                LogPeer(key, "[open] \"%s\":\"%s\" %x:%x, failed. current %x:%x", path.c_str(), pn, a, s, accessAny,
                        shareAll);
                return;
            }
            grant(*node);
        } else {
            LogPeer(key, "[open] \"%s\":\"%s\" %x:%x, failed, lock owner is [%04X]", path.c_str(), pn, a, s,
                    SLShortId(node->LockOwner()));
            AddRejected(cmd.reply, path);
        }
        return;
    }
    // Refuses a writer that starts from an older file by another owner: local m 20 against remote
    // m 15 fails, while equal times pass. Without a local entry there is nothing to compare.
    if (local && !skip && local->w != remote.w && remote.m < local->m) {
        LogPeer(key, "[open] \"%s\":\"%s\" %x:%x, failed, local/remote version %s/%s", path.c_str(), pn, a, s,
                local->ToString().c_str(), remote.ToString().c_str());
        AddRejected(cmd.reply, path);
        return;
    }
    // The new entry also replaces that of an existing unused node, so grant finds one to fill.
    grant(tree_.AddNode(path, std::make_unique<SLEntry>()));
}

// Ends the peer's handle on path and decides whether its ownership outlives it. Without a record
// to close, the message may still announce a new version, which SetLock judges.
void SharedLocksServer::OnClose(const Command& cmd, const std::string& path, SLNode* node, const BencodedDict& d) {
    const uint64_t key = cmd.key;
    const bool c = SLOpFlag(d, "c");
    const SLFileVersion remote = SLFileVersion::FromDict(d);
    const SLClientLock* held = node != nullptr ? node->FindLock(key) : nullptr;
    if (held == nullptr) {
        if (!SetLock(cmd, path, node, d)) {
            if (node != nullptr && !node->Locks().empty())
                LogPeer(key, "[close] \"%s\", which was not open by this peer", path.c_str());
            else
                LogPeer(key, "[close] \"%s\" which is not open", path.c_str());
        }
        return;
    }
    // Copied before RemoveLock destroys the record; the report below needs it.
    const uint32_t access = held->access;
    node->RemoveLock(key);
    const char* text = node->LockOwner() != 0 ? "set" : "unset";
    SLEntry* e = node->Entry();
    if (node->LockOwner() == key) {
        if (e == nullptr) node->SetEntry(std::make_unique<SLEntry>()), e = node->Entry();
        // Without a local file the defaults apply, so a remote m above 0 counts as newer.
        const SLFileVersion local = cmd.Local(path).value_or(SLFileVersion());
        if (c || e->changed) {
            // With local m 10 and remote m 12 the new version is still on its way and the owner
            // stays. With 12 on both sides it is already here and the ownership ends.
            if (local.m < remote.m) {
                if (c) e->changed = true;  // the owner keeps the lock until its version arrives
            } else {
                text = "reset_new_version_already_transfered";
                node->SetLockOwner(0);
            }
        } else {
            node->SetLockOwner(0);
            text = "reset";
        }
    }
    LogPeer(key, "[close] \"%s\", %z left. lock_owner = %s, changed = %d, entry_changed = %d", path.c_str(),
            node->Locks().size(), text, int(c), int(e != nullptr && e->changed));
    ReportLockClose(path, access, cmd.effects);
    // An owner still waiting for its version keeps the node from being idle. Others are queued,
    // not deleted, because ApplyLocksTree is still using the pointers.
    if (node->IsIdle()) cmd.idle.push_back(path);
}

// Lets a peer without a handle on path become its owner for a version it announces. Returns true
// only when the ownership was set; a rejection is added to the reply on the way.
bool SharedLocksServer::SetLock(const Command& cmd, const std::string& path, SLNode* node, const BencodedDict& d) {
    const uint64_t key = cmd.key;
    const bool c = SLOpFlag(d, "c");
    const SLFileVersion remote = SLFileVersion::FromDict(d);
    // A plain close announces no change and no version. Leaving before the read-only test keeps it
    // from being answered with a rejection.
    if (!c && remote.v == -1) return false;
    LogPeer(key, "[setlock] \"%s\" with attempt to set lock owner: %s", path.c_str(), BencToJson(d).c_str());
    if (cmd.sender.readOnly) {
        // A read-only peer changes nothing and owns nothing.
        LogPeer(key, "[setlock] \"%s\" reject, the peer has read-only access", path.c_str());
        AddRejected(cmd.reply, path);
        return false;
    }
    if (const std::optional<SLFileVersion> local = cmd.Local(path)) {
        // Versions of the same w are compared by m, and an equal m goes on only if c is set.
        // Versions of different w are compared by v, where an equal value is already refused:
        // local 50 turns away remote 50 but not 51.
        if (local->w == remote.w) {
            if (local->m > remote.m || (local->m == remote.m && !c)) {
                LogPeer(key, "[setlock] \"%s\" ignore, local version %s is newer or equal than remote %s (same owner)",
                        path.c_str(), local->ToString().c_str(), remote.ToString().c_str());
                ResetOwnerOnConflict(cmd, local->w, node, path);
                return false;
            }
        } else if (local->v >= remote.v) {
            LogPeer(key, "[setlock] \"%s\" reject, local version %s is newer or equal to remote %s (other owner)",
                    path.c_str(), local->ToString().c_str(), remote.ToString().c_str());
            AddRejected(cmd.reply, path);
            return false;
        }
    }
    // An existing owner is not replaced. The peer's own claim is simply ignored, while a claim
    // against another owner is rejected.
    if (node != nullptr && node->LockOwner() != 0) {
        const bool own = node->LockOwner() == key;
        if (!own) AddRejected(cmd.reply, path);
        LogPeer(key, "[setlock] \"%s\" %s, lock owner is set to [%04X]", path.c_str(), own ? "ignore" : "reject",
                SLShortId(node->LockOwner()));
        return false;
    }
    // For a node that exists without an entry, AddNode returns the same node and keeps its locks.
    if (node == nullptr || node->Entry() == nullptr) node = &tree_.AddNode(path, std::make_unique<SLEntry>());
    node->Entry()->changed = c;
    node->Entry()->version = remote;
    // The owner alone, without a handle, keeps the node from being idle, so it outlives the
    // pruning at the end of the command.
    node->SetLockOwner(key);
    return true;
}

// Acts only when the calling peer is the owner named in the local version and no handle is open on
// the node.
void SharedLocksServer::ResetOwnerOnConflict(const Command& cmd, uint64_t ownerKey, SLNode* node,
                                             const std::string& path) {
    if (cmd.key != ownerKey || node == nullptr || !node->Locks().empty()) return;
    node->SetLockOwner(0);
    // The flag counts as lock data, so it has to go as well before the node can be idle and
    // pruned.
    node->SetIgnoreVersionCheck(false);
    cmd.idle.push_back(path);
    LogPeer(ownerKey, "[close] \"%s\" reset lock owner because of conflicting FE uploaded earlier", path.c_str());
}

// Nests the rejection by path components: "a/b" becomes "a" holding "b" holding "s". Dictionaries
// already there are reused, so several refused paths can share their parents; a value of another
// type is replaced.
void SharedLocksServer::AddRejected(BencodedDict& reply, const std::string& path) {
    BencEntity* rejected = reply.Get("rejected");
    if (rejected == nullptr || rejected->GetType() != BENC_DICT) rejected = &reply.Set("rejected", BencodedDict());
    BencodedDict* at = static_cast<BencodedDict*>(rejected);
    for (std::string_view part : SLTree::Split(path)) {
        const std::string name(part);
        BencEntity* next = at->Get(name);
        if (next == nullptr || next->GetType() != BENC_DICT) next = &at->Set(name.c_str(), BencodedDict());
        at = static_cast<BencodedDict*>(next);
    }
    at->Emplace("s", [] {
        BencEntity status;
        status.SetInt(static_cast<int32_t>(kSharingViolation));
        return status;
    }());
}

void SharedLocksServer::ReportLockOpen(const std::string& path, const SLClientLock& lock, Effects& effects) const {
    if (!reportReadOnlyLockEvents_ && (lock.access & kSLWriteOrDelete) == 0) return;
    // Resolved now, while the lock is held. The effect runs later without it, so it captures
    // copies and no pointer into the tree.
    auto user = GetUserInfoLocked(lock.user, lock.peerKey);
    effects.push_back([path, lock, user](SharedLocksHost& host) { host.ReportOpen(path, lock, user); });
}

void SharedLocksServer::ReportLockClose(const std::string& path, uint32_t access, Effects& effects) const {
    if (!reportReadOnlyLockEvents_ && (access & kSLWriteOrDelete) == 0) return;
    effects.push_back([path, access](SharedLocksHost& host) { host.ReportClose(path, access); });
}

// Deletes the idle nodes among paths and then climbs, since removing "a/b/c" may leave "a/b" idle
// too. A path that is listed twice or already gone is simply not found.
void SharedLocksServer::RemoveUnusedNodes(const IdleList& paths, Effects& effects) {
    for (const std::string& path : paths) {
        SLNode* node = tree_.Find(path);
        while (node != nullptr && !node->IsRoot() && node->IsIdle()) {
            // The path has to be built before the node is deleted; the effect captures its own
            // copy.
            const std::string nodePath = node->GetPath();
            Log("remove node \"%s\"", nodePath.c_str());
            if (node->Entry() != nullptr)
                effects.push_back([nodePath](SharedLocksHost& host) { host.ClearRejected(nodePath); });
            // Read before RemoveNode destroys the node.
            SLNode* parent = node->Parent();
            tree_.RemoveNode(node);
            node = parent;
        }
    }
}

// ---- File events (core thread)

void SharedLocksServer::OnFileChanged(const std::string& path, const SLFileVersion& local) {
    // Declared outside the locked block so that the effects can be posted once the mutex is
    // released.
    Effects effects;
    {
        std::unique_lock lock(mutex_);
        SLNode* node = tree_.Find(path);
        if (node == nullptr || node->IsRoot()) return;
        node->SetIgnoreVersionCheck(false);
        if (node->LockOwner() != 0) {
            if (node->Entry() == nullptr) node->SetEntry(std::make_unique<SLEntry>());
            SLEntry& e = *node->Entry();
            // Decides whether the awaited version is still missing. With the same w and a stored m
            // of 20, a local m of 15 keeps waiting, 21 does not, and 20 keeps waiting only while
            // changed is set.
            if (local.w == e.version.w && local.m <= e.version.m && (e.changed || local.m != e.version.m)) {
                Log("keep waiting for new file \"%s\" version, current %s is older that existing %s", path.c_str(),
                    local.ToString().c_str(), e.version.ToString().c_str());
            } else if (node->Locks().empty() && local.w == node->LockOwner()) {
                Log("stop waiting for new file \"%s\" version, got new file from remote with version %s, replacing "
                    "older %s",
                    path.c_str(), local.ToString().c_str(), e.version.ToString().c_str());
                node->SetLockOwner(0);
                // Children may keep the node in the tree after its ownership ends, so the old
                // entry is cleared rather than left to the pruning.
                e = SLEntry();
                // May delete the node, so neither node nor e can be used after this call.
                RemoveUnusedNodes({path}, effects);
            } else if (local.w != node->LockOwner()) {
                Log("new version for file \"%s\" arrived with owner [%04X], but the lock owner is [%04X], reporting "
                    "conflict",
                    path.c_str(), SLShortId(local.w), SLShortId(node->LockOwner()));
                // The ownership stays as it is; the conflict is only marked on the file. A version
                // from the owner itself that arrives while handles are open matches no branch and
                // changes nothing here.
                effects.push_back([path](SharedLocksHost& host) { host.MarkRejected(path); });
            }
        }
    }
    // Runs after the block has released the mutex, as calls into the host must not happen under
    // it.
    Post(std::move(effects));
}

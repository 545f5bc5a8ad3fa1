// The folder's side of its shared-locks server.
//
// Core thread, except PostToCore.
#include "shared-locks/FolderSharedLocksHost.h"

#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "events/SharedLockRecord.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "core/transfer/BaseTransfer.h"
#include "util/path/PathVector.h"

// ---- Any thread

bool FolderSharedLocksHost::PostToCore(std::function<void()> task) {
    if (detached_.load()) return false;
    return SyncMessageThread::Get().PostTask(std::move(task));
}

// ---- Core thread

SyncFileEntry* FolderSharedLocksHost::FindEntry(const std::string& path) const {
    if (detached_.load() || path.empty()) return nullptr;
    const std::shared_ptr<SyncFilesController> fc = transfer_.GetFilesController();
    if (fc == nullptr) return nullptr;
    return fc->FindEntryByPathVector(PathVectorT<std::string>(path, '/'));
}

SLFileVersion FolderSharedLocksHost::VersionOf(const SyncFileEntry& entry) const {
    SLFileVersion version;
    version.v = entry.GetTime();
    const std::shared_ptr<ShareContext> context = transfer_.GetShareContext();
    const PeerID* owner = context != nullptr ? entry.GetOwner(*context) : nullptr;
    version.w = owner != nullptr ? SLPeerKey(*owner) : 0;
    version.m = entry.GetOwnerTime();
    return version;
}

std::string FolderSharedLocksHost::PathOf(const SyncFileEntry& entry) {
    std::string path;
    for (std::string_view name : entry.GetPathComponents()) {
        if (!path.empty()) path += '/';
        path.append(name);
    }
    return path;
}

std::optional<SLFileVersion> FolderSharedLocksHost::FindLocalVersion(const std::string& path) {
    const SyncFileEntry* entry = FindEntry(path);
    if (entry == nullptr) return std::nullopt;
    return VersionOf(*entry);
}

void FolderSharedLocksHost::MarkRejected(const std::string& path) {
    SyncFileEntry* entry = FindEntry(path);
    if (entry == nullptr) return;
    if (const std::shared_ptr<SyncFilesController> fc = transfer_.GetFilesController())
        fc->Errors().SetFSError(entry, kRejectedDueAccessRace);
}

void FolderSharedLocksHost::ClearRejected(const std::string& path) {
    SyncFileEntry* entry = FindEntry(path);
    if (entry == nullptr) return;
    if (const std::shared_ptr<SyncFilesController> fc = transfer_.GetFilesController())
        fc->Errors().ClearFSError(entry, kRejectedDueAccessRace);
}

void FolderSharedLocksHost::ReportOpen(const std::string& path, const SLClientLock& lock,
                                       const std::shared_ptr<const SharedLocksUserInfo>& user) {
    if (detached_.load()) return;
    SharedLockRecord record;
    record.id = lock.peerKey;
    record.accessMask = lock.access;
    record.shareMask = lock.share;
    record.path = path;
    // The account when the peer named it, else the SID it sent.
    if (user != nullptr) record.owner = user->domain.empty() ? user->name : user->domain + "\\" + user->name;
    else record.owner = lock.user;
    transfer_.ReportSharedLockOpen(path, record, user != nullptr ? std::make_shared<SharedLockOwner>(*user) : nullptr);
}

void FolderSharedLocksHost::ReportClose(const std::string& path, uint32_t) {
    if (detached_.load()) return;
    transfer_.ReportSharedLockClose(path);
}

void FolderSharedLocksHost::ReportRevoke(const std::string& path, uint64_t modes, bool byTimeout) {
    if (detached_.load()) return;
    transfer_.ReportSharedLockRevoked(path, static_cast<uint32_t>(modes), static_cast<uint32_t>(modes >> 32),
                                      byTimeout);
}

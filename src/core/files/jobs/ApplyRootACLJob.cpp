/*
 * Brings the access rights of a folder's root to a wanted ACL set, taken from a peer's entry or
 * from the local one. CoPrepare puts a remote entry into the tree and records the earlier local
 * ACLs and the folder's settings; CoPerform compares these with the disk, changes the root's
 * permission bits where needed and then writes the root ACL file; CoComplete carries the outcome
 * to the entry and the error list. Where local changes are allowed, a root that no longer matches
 * its recorded state is rescanned instead of overwritten.
 */
#include "core/files/jobs/ApplyRootACLJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/files/folder/FolderJobsListener.h"
#include "core/files/scan/ScanRootACLJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kApplyAclLogMask = 2;
// The entry's file-system error of an ACL write.
constexpr int32_t kErrorAcl = 3;
// The jobs monitor's "file_attributes" activity.
constexpr int32_t kFileAttributesActivity = 11;

// Only the permission bits of a POSIX ACL reach the root: its owner and
// group ids come from another agent and may name nobody here, or root.
int ApplyPermissionBits(const std::string& root, const FSAclSet& acls) {
    // A set without a POSIX ACL leaves nothing to apply and counts as success.
    const auto it = acls.find(FSAclBase::kPosix);
    if (it == acls.end() || !it->second) return 0;
    const auto* posix = dynamic_cast<const FSAclPosix*>(it->second.get());
    if (posix == nullptr) return 0;
    // The folder is changed through a descriptor, so the mode lands on the directory that was
    // opened even if the path is replaced meanwhile. A symbolic link in the last place of the path
    // makes the open fail, and that error is returned.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // The error is saved before close, which may overwrite errno.
    const int err = ::fchmod(fd, static_cast<mode_t>(posix->perm & FSAclPosix::kPermMask)) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

bool SameAcls(const FSAclSet& a, const FSAclSet& b, uint32_t mode) {
    // With equal sizes and unique types, walking one set is enough: a type found only in b implies
    // one in a that b lacks. A null ACL on either side counts as a difference, even when both are
    // null.
    if (a.size() != b.size()) return false;
    for (const auto& [type, acl] : a) {
        const auto other = b.find(type);
        if (other == b.end() || !acl || !other->second || !acl->Equals(*other->second, static_cast<int32_t>(mode)))
            return false;
    }
    return true;
}

}  // namespace

ApplyRootACLJob::ApplyRootACLJob(SyncFilesController* fc, const SyncFileEntry& entry, std::shared_ptr<SyncPeer> peer)
    : BaseFileEntryJob(fc, entry, std::move(peer)) {
    SetActivity(kFileAttributesActivity, nullptr);
}

ApplyRootACLJob::~ApplyRootACLJob() = default;

std::string ApplyRootACLJob::GetActivityInfo() const {
    return local_ != nullptr ? "Write ACL on " + local_->GetFullPath() : std::string();
}

EntryJobState ApplyRootACLJob::CoPrepare(SyncFilesController* fc) {
    const ShareContext& ctx = *fc->GetShareContextShared();
    const ByteVector name = fc->LogName();
    // A peer means the wanted state came from elsewhere and has to enter the tree first; without
    // one the job applies the local entry again.
    if (peer_) {
        {
            const auto dump = copy_->GetAllFmt(ctx);
            LogPrintMasked(kApplyAclLogMask, "FC[%R]: root acl job (remote): %O", &name, dump.get());
        }
        if (!InsertRemoteEntry(fc)) return EntryJobState::Skip;
        // Taken before InsertEntry, because local_ is then pointed at the inserted entry and the
        // former state could no longer be told from the new one.
        hadLocal_ = local_ != nullptr && local_->GetParent() != nullptr;
        if (hadLocal_) {
            const auto dump = local_->GetAllFmt(ctx);
            LogPrintMasked(kApplyAclLogMask, "FC[%R]: root acl job (local): %O", &name, dump.get());
            localAcls_ = SyncFileEntry::ResolveAcls(local_->GetAclIds(), ctx);
        }
        SyncFileEntry* inserted = fc->InsertEntry(*copy_);
        if (inserted == nullptr) return EntryJobState::Skip;
        inserted->SetFlag(SyncFileEntry::ignored, true);
        local_ = inserted;
        SetEntry(inserted);
        fc->GetListener()->OnRootAclChanged(inserted, 1);
    } else {
        if (local_ == nullptr) return EntryJobState::Skip;
        const auto dump = local_->GetAllFmt(ctx);
        LogPrintMasked(kApplyAclLogMask, "FC[%R]: root acl job: %O", &name, dump.get());
        *copy_ = *local_;
        // The copy and the recorded ACLs come from the same entry here, so wanted and local state
        // are equal. In a folder that allows local changes, CoPerform then rewrites the bits just
        // for a pending disk operation.
        localAcls_ = SyncFileEntry::ResolveAcls(local_->GetAclIds(), ctx);
        hadLocal_ = true;
    }
    // The settings are recorded here, so that the disk step works with one consistent set of them.
    root_ = fc->GetRootPath();
    aclMode_ = fc->GetAclMode();
    aclSync_ = fc->IsPosixAclSyncEnabled();
    FilesControllerStrategy* strategy = fc->GetStrategy().get();
    localChangesAllowed_ = strategy != nullptr && strategy->CanModifyFiles();
    return !root_.empty() && root_acl_file::FolderHandlesAcls(aclMode_, aclSync_) ? EntryJobState::PerformDisk : EntryJobState::Skip;
}

CoTask::EagerTask ApplyRootACLJob::CoPerform(SyncFilesController* fc, CoUtil::Scheduler& /*scheduler*/) {
    const ShareContext& ctx = *fc->GetShareContextShared();
    const ByteVector name = fc->LogName();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!bridge) co_return;
    const SyncFileInfo info = bridge->GetFileInfo(root_, 0);
    const FSAclSet wanted = SyncFileEntry::ResolveAcls(copy_->GetAclIds(), ctx);
    // Without POSIX ACL sync the folder's own permissions are neither compared nor changed, and
    // the job goes straight to the root ACL file.
    if (aclSync_) {
        if (info.IsNull() || !info.Exists() || info.GetError().HasError()) {
            const ErrorInfo error = info.IsNull() ? ErrorInfo() : info.GetError();
            LogPrintMasked(kApplyAclLogMask, "FC[%R]: skip root acl job - unable to obtain root folder info, error = %O",
                           &name, &error);
            co_return;
        }
        const FSAclSet onDisk = FSAclBase::FromFileInfo(info, ctx, false);
        // A disk state that differs from the recorded one is a local change not yet taken in.
        // Writing now would lose it, so a scan of the root is queued and the job ends.
        if (localChangesAllowed_) {
            if (!hadLocal_) {
                LogPrintMasked(kApplyAclLogMask, "FC[%R]: skip root acl job - unexpected local state (missing)", &name);
                fc->QueueMtJob(std::make_unique<ScanRootACLJob>(fc, ScanContext(), std::string()), QueueJobParams());
                co_return;
            }
            // Holds the disk's ACLs of the recorded types, so an extra type on disk is no
            // mismatch: recorded {A} against disk {A, B} compares {A} with {A}. A recorded type
            // missing on disk leaves the sets unequal in size and leads to the rescan.
            FSAclSet recorded;
            for (const auto& [type, acl] : onDisk) {
                if (localAcls_.count(type) != 0) recorded[type] = acl->Clone();
            }
            if (!SameAcls(localAcls_, recorded, aclMode_)) {
                const std::string local = FSAclBase::FormatAcls(localAcls_);
                const std::string disk = FSAclBase::FormatAcls(onDisk);
                LogPrintMasked(kApplyAclLogMask, "FC[%R]: skip root acl job - unexpected local state: %s != %s", &name,
                               local.c_str(), disk.c_str());
                fc->QueueMtJob(std::make_unique<ScanRootACLJob>(fc, ScanContext(), std::string()), QueueJobParams());
                co_return;
            }
        } else {
            LogPrintMasked(kApplyAclLogMask, "FC[%R]: ignore local state of root acl - R/O", &name);
        }
        FSAclSet current;
        for (const auto& [type, acl] : onDisk) {
            if (wanted.count(type) != 0) current[type] = acl->Clone();
        }
        // The disk is cut down to the wanted types in the same way. A pending disk operation
        // forces the write even when the sets agree, so an attempt that failed earlier is made
        // again.
        if (!SameAcls(wanted, current, aclMode_) || copy_->HasFlag(SyncFileEntry::pendingDiskOperation)) {
            LogPrintMasked(kApplyAclLogMask, "FC[%R]: root acl job - applying attributes to share root", &name);
            if (const int err = ApplyPermissionBits(root_, wanted); err != 0) {
                LogPrintMasked(kApplyAclLogMask, "FC[%R]: skip root acl job - unable to write attrs: %s, error: %d", &name,
                               root_acl_file::kName, err);
                error_ = SyncFileEntry::ErrorStatus::Make(ctx, kErrorAcl, ErrorInfo(static_cast<int32_t>(err)));
                // Keeps the file information read before the failed write; CoComplete copies it to
                // the tree's entry.
                copy_->SetPVInfo(PVInfo(info, ctx), ctx);
                co_return;
            }
        } else {
            LogPrintMasked(kApplyAclLogMask, "FC[%R]: will not apply locally enabled ACL: entry has desired state on disk",
                           &name);
        }
    }
    LogPrintMasked(kApplyAclLogMask, "FC[%R]: root acl job - writing acls to root_acl_entry", &name);
    // Comes after the permission bits, so a failure there leaves this file untouched. It receives
    // the whole wanted set, while the folder got the permission bits alone.
    const ErrorInfo written = root_acl_file::Write(root_, aclMode_, wanted, name);
    if (written.HasError()) {
        error_ = SyncFileEntry::ErrorStatus::Make(ctx, kErrorAcl, written);
        co_return;
    }
    succeeded_ = true;
}

CoTask::EagerTask ApplyRootACLJob::CoComplete(SyncFilesController* fc, CoUtil::Scheduler& /*scheduler*/) {
    SyncFileEntry* entry = local_;
    // The entry may have left the tree while the disk step ran; there is then nothing to record
    // the result on.
    if (entry == nullptr || !entry->IsInTree()) co_return;
    const ShareContext& ctx = *fc->GetShareContextShared();
    if (error_.code != 0) {
        // The flag marks the root as still to be done, and the error entry and the scheduled fix
        // keep the failure known until a later run clears it.
        entry->SetPendingDiskOperation(true);
        entry->SetPVInfo(copy_->GetPVInfo(), ctx);
        fc->Errors().Add(entry, error_.code, error_.detail);
        const std::string reason = "failed to apply acl to folder \"" + root_ + "\"";
        fc->ScheduleFixFSErrors(reason.c_str(), true);
        co_return;
    }
    // Undoes what a failed run left behind: the pending flag first, then the version information
    // taken from the entry itself, then the recorded ACL error.
    entry->SetPendingDiskOperation(false);
    entry->SetPVInfo(PVInfo(*entry, ctx, true, false), ctx);
    fc->Errors().ClearFSError(entry, kErrorAcl);
}

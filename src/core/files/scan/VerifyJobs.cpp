/*
 * Checks against the disk what the file tree is about to be told: that a file was renamed, that
 * children are gone, or that a file is still locked. The perform steps only gather results into
 * the job's members, and the completion steps apply them to the tree or post events for a normal
 * check. Entries may change between the two, so the rename and lock jobs hold weak references and
 * look at them again on completion. A failed check is carried in those members, not in the return
 * value, which is true throughout.
 */
#include "core/files/scan/VerifyJobs.h"

#include <cerrno>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/SyncMutexFile.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/notifier/linux/OppLock.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kVerifyLogMask = 2;
constexpr uint32_t kLockBusyStatus = 1;
constexpr uint32_t kLockPermissionsStatus = 2;

// A lookup of a path with the controller's bridge; a failed lookup without one.
std::shared_ptr<SyncFileInfo> VerifyLookup(SyncFilesController* fc, const std::string& path) {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!bridge) return std::make_shared<SyncFileInfo>();
    return std::make_shared<SyncFileInfo>(bridge->GetFileInfo(path, 1));
}

// Strict on purpose of the new path: a lookup that ended in an error counts as not existing, so a
// destination that can't be read cancels the rename.
bool VerifyExists(const SyncFileInfo& info) {
    return !info.IsNull() && !info.IsNotFound() && !info.GetError().HasError() && info.Exists();
}

// Taken when the job is constructed, so that completion can tell whether the entry at that path is
// still the one the rename was detected with.
FileEntryWeakPtr VerifyEntryAt(SyncFilesController* fc, const std::string& fullPath) {
    return FileEntryWeakPtr(fc->FindEntryByName(fc->GetRelativePath(fullPath)));
}

}  // namespace

// ---- VerifyRenameJob

VerifyRenameJob::VerifyRenameJob(SyncFilesController* fc, const std::string& oldPath, const std::string& newPath,
                                 const FileID& newFileId, const ScanContext& scan)
    : IndexingJob(fc, oldPath),
      oldEvent_(oldPath, *fc),
      scan_(scan),
      oldPath_(oldPath),
      newPath_(newPath),
      oldEntry_(VerifyEntryAt(fc, oldPath)),
      newEntry_(VerifyEntryAt(fc, newPath)),
      expectedId_(newFileId) {}

VerifyRenameJob::~VerifyRenameJob() = default;

EntryJobState VerifyRenameJob::GetNextState(SyncFilesController* /*fc*/) {
    // A scan context without a state can't be aborted, so the job then goes on to the disk.
    if (scan_.state && scan_.state->IsAborted()) return EntryJobState::Skip;
    return EntryJobState::PerformDisk;
}

bool VerifyRenameJob::Perform(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    // The old path goes first: if it still exists there was no rename, and the new path isn't
    // looked up at all. newInfo_ then stays unset, which is why completion reads it only when
    // cancelled_ is false.
    oldInfo_ = VerifyLookup(fc, oldPath_);
    if (VerifyExists(*oldInfo_)) {
        LogPrintMasked(kVerifyLogMask, "FC[%R]: cancel rename \"%s\" to \"%s\", src exists on disk", &name,
                       oldPath_.c_str(), newPath_.c_str());
        cancelled_ = true;
        return true;
    }
    newInfo_ = VerifyLookup(fc, newPath_);
    if (!VerifyExists(*newInfo_)) {
        LogPrintMasked(kVerifyLogMask, "FC[%R]: cancel rename \"%s\" to \"%s\", dst not exists on disk", &name,
                       oldPath_.c_str(), newPath_.c_str());
        cancelled_ = true;
    } else if (newInfo_->GetFileID() != expectedId_) {
        // Something exists at the new path, but under another file ID, for example a different
        // file put there since the scan. Treating it as the renamed one would tie the old entry to
        // foreign content.
        const std::string found = newInfo_->GetFileID().ToString();
        const std::string expected = expectedId_.ToString();
        LogPrintMasked(kVerifyLogMask, "FC[%R]: cancel rename \"%s\" to \"%s\", dst has unexpected file_id, %s != %s",
                       &name, oldPath_.c_str(), newPath_.c_str(), found.c_str(), expected.c_str());
        cancelled_ = true;
    }
    return true;
}

bool VerifyRenameJob::Complete(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    // Asked again because the scan may have been aborted during the disk step. An abort alone
    // applies nothing and posts nothing; a rename already cancelled by the disk check still gets
    // its two events below.
    const bool scanCancelled = scan_.state && scan_.state->IsAborted();
    if (!cancelled_ && !scanCancelled) {
        const char delimiter = fc->GetDelimiter();
        // Both entries are compared with the paths they were taken from, the old one first; either
        // being outdated turns the rename into a cancelled one.
        if (fc->IsJobEntryOutdated(oldEntry_, PathVectorT<std::string>(fc->GetRelativePath(oldPath_), delimiter),
                                   true)) {
            LogPrintMasked(kVerifyLogMask, "FC[%R]: cancel rename \"%s\" to \"%s\", src entry outdated", &name,
                           oldPath_.c_str(), newPath_.c_str());
            cancelled_ = true;
        } else if (fc->IsJobEntryOutdated(newEntry_,
                                          PathVectorT<std::string>(fc->GetRelativePath(newPath_), delimiter), true)) {
            LogPrintMasked(kVerifyLogMask, "FC[%R]: cancel rename \"%s\" to \"%s\", dst entry outdated", &name,
                           oldPath_.c_str(), newPath_.c_str());
            cancelled_ = true;
        } else {
            // The tree may have changed since construction: the event is built anew.
            FSEvent event(oldInfo_, *fc);
            // The event carries the lookup of the vanished old path, and the second argument the
            // confirmed file at the new one; together they describe the move.
            fc->OnFileInfoForEntry(event, *newInfo_, true, std::string(), scan_);
        }
    }
    // A rename the disk did not confirm: both paths are checked normally. On
    // the core thread, where the events may be posted.
    if (cancelled_) {
        fc->Watch().PostFSEvent(FSEvent(oldPath_, *fc), FSEventPostOptions());
        fc->Watch().PostFSEvent(FSEvent(newPath_, *fc), FSEventPostOptions());
    }
    return true;
}

// ---- VerifyFilesRemovedJob

VerifyFilesRemovedJob::VerifyFilesRemovedJob(SyncFilesController* fc, const ScanContext& scan, SyncFileEntry* folder,
                                             VerifiedPass pass, std::shared_ptr<SyncMutexFile> mutexFile)
    : IndexingCoJob(fc, folder), scan_(scan), pass_(std::move(pass)), mutexFile_(std::move(mutexFile)) {}

VerifyFilesRemovedJob::~VerifyFilesRemovedJob() = default;

bool VerifyFilesRemovedJob::ResolveEntry(const std::shared_ptr<SyncFilesController>& fc) {
    // A peer's word on the folder moves its version, not what the scan found
    // missing in it: the same folder, still at its path and on disk, is
    // verified.
    const FileEntryWeakPtr& ref = GetEntryRef();
    // Only a reference that once had an entry and no longer yields it is renewed. The comparison
    // with the entry now at the path still works for such a reference, so another folder that has
    // taken the same path is not adopted. In the remaining cases the base class decides with the
    // reference unchanged.
    if (!ref.IsNull() && ref.Get() == nullptr) {
        SyncFileEntry* now = fc->FindEntry(GetTargetPath());
        if (now != nullptr && ref == now && now->IsFolder() && now->ExistsOnDisk(false)) SetEntry(now);
    }
    return IndexingCoJob::ResolveEntry(fc);
}

EntryJobState VerifyFilesRemovedJob::CoPrepare(SyncFilesController* /*fc*/) { return EntryJobState::PerformDisk; }

CoTask::EagerTask VerifyFilesRemovedJob::CoPerform(SyncFilesController* fc, CoUtil::Scheduler& /*scheduler*/) {
    if (mutexFile_) {
        // The drive is checked first, and the mutex file itself only if that left the state at 0.
        // The outcome stays in the shared object, where CoComplete reads it.
        mutexFile_->CheckDrive();
        if (mutexFile_->GetState() == 0) mutexFile_->Check(*fc, false);
    }
    // Nothing is awaited here, but this statement is what makes the function a coroutine.
    co_return;
}

CoTask::EagerTask VerifyFilesRemovedJob::CoComplete(SyncFilesController* /*fc*/, CoUtil::Scheduler& scheduler) {
    // The drive looks gone: no child is taken for removed.
    if (mutexFile_ && mutexFile_->GetState() != 0) co_return;
    // Without a mutex file the pass runs with no drive check before it; an empty pass leaves
    // nothing to do.
    if (pass_) co_await pass_(scheduler);
}

// ---- RecheckLockedFilesJob

RecheckLockedFilesJob::RecheckLockedFilesJob(SyncFilesController* fc, SyncFileEntry* entry)
    : BaseEntryJob(fc), entry_(entry) {
    // The entry is dereferenced here, so it must not be null. The path is kept as a string so that
    // the disk step needs no access to the tree entry.
    fullPath_ = fc->GetFullPath(entry->GetPath());
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
    // Off for storage that isn't local, whatever the setting says; on for local storage when there
    // are no settings to ask.
    oppLocks_ = bridge && bridge->IsLocalStorage() && (!settings || settings->Get<bool>(tsid::fs_opplocks_enabled));
}

RecheckLockedFilesJob::~RecheckLockedFilesJob() = default;

// Either of the two lock statuses is enough, but an entry with a disk operation pending is left
// out.
bool RecheckLockedFilesJob::ShouldScan(SyncFileEntry* entry) {
    return !entry->HasFlag(SyncFileEntry::pendingDiskOperation) &&
           (entry->HasErrorStatus(kLockBusyStatus) || entry->HasErrorStatus(kLockPermissionsStatus));
}

// A strict bound: with a maximum of 4 running jobs, 3 outstanding ones admit another and 4 do not.
bool RecheckLockedFilesJob::CanQueueMore(uint64_t outstanding, SyncFilesController* fc) {
    return outstanding < fc->JobQueue().GetMaxRunningJobs();
}

EntryJobState RecheckLockedFilesJob::GetNextState(SyncFilesController* /*fc*/) { return EntryJobState::PerformDisk; }

// Probes in three stages, lookup, oplock, then opening for reading, and the first two stop at
// their first failure. result_ keeps its initial value when there is no bridge, the file is gone
// or no stage objects, and completion passes on whatever it holds.
bool RecheckLockedFilesJob::Perform(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    LogPrintMasked(kVerifyLogMask, "FC[%R]: start %s \"%s\"", &name, GetName(), fullPath_.c_str());
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!bridge) return true;
    const SyncFileInfo info = bridge->GetFileInfo(fullPath_, 1);
    if (info.IsNotFound()) return true;
    if (info.GetError().HasError()) {
        result_ = info.GetError();
        LogPrintMasked(kVerifyLogMask, "FC[%R]: Unable to check locked state for file \"%s\" - %O", &name,
                       fullPath_.c_str(), &result_);
        return true;
    }
    const std::shared_ptr<OppLock> lock = CreateOppLock(static_cast<uint32_t>(bridge->GetType()), fullPath_, oppLocks_,
                                                        nullptr);
    if (lock && lock->GetErrorCode() != 0) {
        // Whichever error code the lock reports, the result is the single code kLockedErrno.
        result_.system_error = kLockedErrno;
        return true;
    }
    const std::shared_ptr<SyncHandle> handle = bridge->OpenHandle(fullPath_, info.GetFileType());
    // Only a denied open is recorded. An open that fails for another reason leaves the result as
    // it was, so it doesn't count as a lock.
    if (handle && !handle->Open(OpenMode::Read) && handle->GetLastError().system_error == EACCES)
        result_ = handle->GetLastError();
    if (handle) handle->Close();
    return true;
}

bool RecheckLockedFilesJob::Complete(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    // An entry that is gone by now gets no status and no event; only the log line below remains.
    if (SyncFileEntry* entry = entry_.Get()) {
        // Must come before the test below, which looks at the statuses left after this update: an
        // event is posted only if neither lock status remains.
        fc->Errors().SetLockStatus(entry, result_);
        if (!entry->HasErrorStatus(kLockBusyStatus) && !entry->HasErrorStatus(kLockPermissionsStatus)) {
            // Checked again normally: a stream through the file holding it.
            SyncFileEntry* file = entry->GetType() == FT_STREAM && entry->GetParent() != nullptr ? entry->GetParent()
                                                                                                 : entry;
            fc->Watch().PostFSEvent(FSEvent(file, *fc), FSEventPostOptions());
        }
    }
    LogPrintMasked(kVerifyLogMask, "FC[%R]: finished %s \"%s\" - %O", &name, GetName(), fullPath_.c_str(), &result_);
    return true;
}

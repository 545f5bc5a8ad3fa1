/*
 * Compares the name an entry has on disk with the one Conflicts() now supports for it, and renames
 * the file when they differ. GetNextState settles on the core side whether there is work and fills
 * copy_; Perform edits the name in that copy and renames from the old path to the new. Complete
 * carries the new name to the live entry, and only when renameDone_ says the disk really changed.
 */
#include "core/files/jobs/FixConflictNameJob.h"

#include <memory>
#include <string>

#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "fs/FSBridge.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kFixConflictLogMask = 2;

}  // namespace

FixConflictNameJob::FixConflictNameJob(SyncFilesController* fc, SyncFileEntry* entry) : BaseEntryJob(fc, entry) {
    // The whole folder: no sibling job runs during the rename.
    PathVectorT<std::string> folder = GetEffectivePath();
    // The last part is the entry's own name: docs/a.txt becomes docs. An empty path stays as it
    // is, since pop_back on it would be undefined.
    if (!folder.empty()) folder.pop_back();
    SetTargetPath(std::move(folder));
}

FixConflictNameJob::~FixConflictNameJob() = default;

EntryJobState FixConflictNameJob::GetNextState(SyncFilesController* fc) {
    SyncFileEntry* entry = GetEntry();
    if (entry == nullptr) return EntryJobState::Skip;
    const std::string wanted = fc->Conflicts().SupportedNameFor(*entry).name;
    if (wanted == entry->GetNameOnDiskOrNameView()) {
        const ByteVector name = fc->LogName();
        const auto path = entry->GetFullPathFmt();
        LogPrintMasked(kFixConflictLogMask, "FC[%R]: cancel fix conflict name for entry %O - was fixed already", &name,
                       path.get());
        return EntryJobState::Skip;
    }
    copy_ = *entry;
    return EntryJobState::PerformDisk;
}

bool FixConflictNameJob::Perform(SyncFilesController* fc) {
    // Asked again because the answer may have changed while the job waited for its disk worker.
    const std::string wanted = fc->Conflicts().SupportedNameFor(copy_).name;
    const std::string oldPath = fc->GetEntryDiskPath(copy_);
    // An entry whose disk name equals its own name keeps no separate disk name. oldPath has to be
    // taken before this edit and newPath after it, as both are built from copy_.
    if (wanted == copy_.GetName()) copy_.RemoveNameOnDisk();
    else copy_.SetNameOnDisk(wanted);
    const std::string newPath = fc->GetEntryDiskPath(copy_);
    const ByteVector name = fc->LogName();
    if (oldPath == newPath) {
        // The names came back in line since the start: nothing to rename.
        const auto path = copy_.GetFullPathFmt();
        LogPrintMasked(kFixConflictLogMask, "FC[%R]: cancel fix conflict name for entry %O - was fixed already", &name,
                       path.get());
        return true;
    }
    LogPrintMasked(kFixConflictLogMask, "FC[%R]: Trying to fix conflict name, rename \"%s\" to \"%s\". sys_ph_populated: %d",
                   &name, oldPath.c_str(), newPath.c_str(), copy_.HasFlag(SyncFileEntry::placeholderPopulated) ? 1 : 0);
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    ErrorInfo error;
    if (bridge && bridge->Rename(oldPath, newPath, &error)) {
        renameDone_ = true;
    } else {
        LogPrintMasked(kFixConflictLogMask, "FC[%R]: Unable to rename \"%s\" to \"%s\", error - %O", &name,
                       oldPath.c_str(), newPath.c_str(), &error);
    }
    // A failed rename also ends the job with true; renameDone_ stays false, so Complete leaves the
    // entry's recorded name alone.
    return true;
}

bool FixConflictNameJob::Complete(SyncFilesController* fc) {
    SyncFileEntry* entry = GetEntry();
    if (!renameDone_ || entry == nullptr) return true;
    // Just the disk name is taken from the copy, so whatever else changed in the live entry since
    // the start is kept.
    if (copy_.HasNameOnDisk()) entry->SetNameOnDisk(copy_.GetNameOnDiskView());
    else entry->RemoveNameOnDisk();
    fc->SaveFilesNow();
    const ByteVector name = fc->LogName();
    const auto path = entry->GetFullPathFmt();
    LogPrintMasked(kFixConflictLogMask, "FC[%R]: Conflict name for entry %O has been fixed", &name, path.get());
    return true;
}

/*
 * Lists an ignored folder depth first and adds what it finds to the counters of the shared scan
 * state. CoPrepare fixes on the core thread what the walk needs, CoPerform checks the top folder,
 * and Walk then calls itself for each sub-folder. The counters grow while the walk runs, so
 * completion has only a log line left to write.
 */
#include "core/files/scan/ScanIgnoredFolderRecJob.h"

#include <coroutine>
#include <string_view>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "fs/FSBridge.h"
#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"

namespace {

bool VerboseIgnoredScanLogging() { return IsLogMaskEnabled(LOG_FILES | LOG_DETAIL); }

}  // namespace

ScanIgnoredFolderRecJob::ScanIgnoredFolderRecJob(SyncFilesController* fc, const std::string& diskPath,
                                                 const ScanContext& scan)
    : IndexingCoJob(fc, diskPath), diskPath_(diskPath), scan_(scan) {}

ScanIgnoredFolderRecJob::~ScanIgnoredFolderRecJob() = default;

FCPriority ScanIgnoredFolderRecJob::GetPriority() const { return static_cast<FCPriority>(scan_.FolderJobClass()); }

bool ScanIgnoredFolderRecJob::Interruptible() const {
    // Only a running periodic scan without no_yield gives way to entry jobs. Without a scan state
    // the walk never does.
    const SharedScanState* state = scan_.state.get();
    return state != nullptr && state->periodic && !state->no_yield &&
           state->GetStatus() == SharedScanState::kRunning;
}

EntryJobState ScanIgnoredFolderRecJob::CoPrepare(SyncFilesController* fc) {
    if (scan_.state && scan_.state->IsAborted()) return EntryJobState::Skip;
    // The critical error is taken afresh at each call, while a bridge and a log name already held
    // are kept.
    criticalError_ = fc->HasCriticalError();
    if (!bridge_) bridge_ = fc->GetFSBridge();
    if (logName_.empty()) logName_ = fc->LogName();
    return EntryJobState::PerformDisk;
}

CoTask::EagerTask ScanIgnoredFolderRecJob::CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) {
    if (!bridge_) co_return;
    // The ignored folder itself may have become a link since it was listed.
    const SyncFileInfo top = bridge_->GetFileInfo(diskPath_, 0);
    // A folder that is gone, is no longer a directory or became a link ends the job quietly. The
    // top folder itself is not counted here, only what lies below it.
    if (top.IsNull() || !top.IsDirectory() || top.IsSymlink()) co_return;
    co_await Walk(fc, diskPath_, scheduler);
}

CoTask::EagerTask ScanIgnoredFolderRecJob::CoComplete(SyncFilesController* fc, CoUtil::Scheduler& /*scheduler*/) {
    if (VerboseIgnoredScanLogging()) {
        const ByteVector name = fc->LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: listed ignored folder: %s", &name, diskPath_.c_str());
    }
    // With no co_await in the body, this statement is what makes the function a coroutine.
    co_return;
}

// The folder path is taken by value, so the coroutine owns it across its suspensions.
CoTask::EagerTask ScanIgnoredFolderRecJob::Walk(SyncFilesController* fc, std::string folder,
                                                CoUtil::Scheduler& scheduler) {
    if (criticalError_) co_return;
    // Asked once per folder: a change of the scan's status affects only folders entered later.
    const bool interruptible = Interruptible();
    SharedScanState* state = scan_.state.get();
    // This folder's listing is opened only after the wait.
    if (interruptible && fc->HasPendingEntryJobs()) co_await GiveWayUntilNotBusy();
    for (SyncDirectoryEnum listing = bridge_->OpenDirectoryEnum(folder); listing; listing.Next()) {
        const ErrorInfo& error = listing.GetError();
        // An error ends this folder only; the calling Walk goes on with its next item.
        if (error.HasError()) {
            error_ = error;
            LogPrintMasked(LOG_FILES, "FC[%R]: scan folder job for path \"%s\" failed, error = %O", &logName_,
                           folder.c_str(), &error_);
            co_return;
        }
        // Each level of the recursion makes this check on its next item, so an abort unwinds the
        // whole walk.
        if (state != nullptr && state->IsAborted()) co_return;
        if (interruptible && fc->HasPendingEntryJobs()) co_await GiveWayUntilNotBusy();
        const DirectoryEntry item = listing.GetEntry();
        if (!item) continue;
        const std::string_view name = item.GetName();
        // Following these names would lead the walk back into the same folder or up to its parent.
        if (name == "." || name == "..") continue;
        const SyncFileInfo info = bridge_->GetFileInfoForEntry(folder, item);
        if (info.IsNull() || info.IsNotFound() || info.GetError().HasError()) continue;
        // Never through a link, nor counted: the lookup does not follow it.
        if (info.IsSymlink()) continue;
        const bool isFolder = info.IsDirectory();
        if (VerboseIgnoredScanLogging()) {
            LogPrintMasked(LOG_FILES, isFolder ? "FC[%R]: listed folder: %s" : "FC[%R]: listed file: %s", &logName_,
                           info.GetPath().c_str());
        }
        if (isFolder) {
            // Counted before it is walked, so a sub-folder whose listing fails still counts.
            if (state != nullptr) state->folders.Add(1);
            co_await Walk(fc, info.GetPath(), scheduler);
        } else if (state != nullptr) {
            state->ignored_files.Add(1);
            state->ignored_size.Add(static_cast<int64_t>(info.GetSize()));
        }
        // A suspension point after each counted item, also in a walk that is not interruptible;
        // items skipped above pass without it.
        co_await scheduler.Yield();
    }
}

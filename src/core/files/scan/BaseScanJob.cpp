/*
 * Spreads the walk of a folder tree over a chain of short jobs. GetNextState captures what the
 * disk worker needs, Perform collects items in listed_ and the folders to enter in subFolders_,
 * and Complete decides what is queued next. While subFolders_ holds something, Complete starts one
 * of them and passes the rest, with the open listing, to a successor. The items travel along that
 * chain and are counted and handed to the listener once no sub-folder is left to start.
 */
#include "core/files/scan/BaseScanJob.h"

#include <string_view>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr int32_t kCustomScanActivity = 15;

}  // namespace

BaseScanJob::BaseScanJob(SyncFilesController* fc, const std::string& diskPath, const ScanContext& scan,
                         std::shared_ptr<BaseScanJobListener> listener)
    : IndexingJob(fc, diskPath), diskPath_(diskPath), scan_(scan), listener_(std::move(listener)) {
    const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
    if (settings) timeBudget_ = settings->Get<int>(tsid::fs_indexing_flag_delay);
}

// The bridge, log name and critical-error flag are not taken over: GetNextState reads them afresh
// on the core thread for the new job.
BaseScanJob::BaseScanJob(SyncFilesController* fc, BaseScanJob&& previous)
    : IndexingJob(fc, previous.GetTargetPath(), previous.GetEntryRef(), previous.IsFromPath()),
      diskPath_(std::move(previous.diskPath_)),
      scan_(std::move(previous.scan_)),
      listingDone_(previous.listingDone_),
      timeBudget_(previous.timeBudget_),
      error_(std::move(previous.error_)),
      listing_(std::move(previous.listing_)),
      listed_(std::move(previous.listed_)),
      subFolders_(std::move(previous.subFolders_)),
      listener_(std::move(previous.listener_)) {
    previous.listed_.clear();
    previous.subFolders_.clear();
}

BaseScanJob::~BaseScanJob() = default;

FCPriority BaseScanJob::GetPriority() const { return static_cast<FCPriority>(scan_.FolderJobClass()); }

EntryJobState BaseScanJob::GetNextState(SyncFilesController* fc) {
    if (scan_.state && scan_.state->IsAborted()) return EntryJobState::Skip;
    // A successor with a finished listing has only sub-folders to start or items to report, so it
    // needs no disk pass.
    if (listingDone_) return EntryJobState::Complete;
    criticalError_ = fc->HasCriticalError();
    if (!bridge_) bridge_ = fc->GetFSBridge();
    if (logName_.empty()) logName_ = fc->LogName();
    return EntryJobState::PerformDisk;
}

bool BaseScanJob::Perform(SyncFilesController* fc) {
    if (criticalError_) return true;
    if (!listing_) {
        if (bridge_) listing_ = bridge_->OpenDirectoryEnum(diskPath_);
        if (!listing_) {
            listingDone_ = true;
            return true;
        }
    }
    const bool skipIgnored = scan_.state && scan_.state->skip_ignored;
    const SyncIgnoreList* ignoreList = skipIgnored ? fc->GetIgnoreList() : nullptr;
    const int64_t start = CoreNow.load(std::memory_order_relaxed);
    for (; listing_; listing_.Next()) {
        const ErrorInfo& error = listing_.GetError();
        if (error.HasError()) {
            error_ = error;
            LogPrintMasked(LOG_FILES, "FC[%R]: scan folder job for path \"%s\" failed, error = %O", &logName_,
                           diskPath_.c_str(), &error_);
            // Complete stops on error_: the items gathered so far are neither counted nor
            // reported, and this folder gets no successor.
            return true;
        }
        // Checked before the entry is read and without advancing, so the next pass begins at this
        // very item. With a budget of 3, a pass begun at clock 100 stops at the first item reached
        // at 103 or later.
        if (CoreNow.load(std::memory_order_relaxed) - start >= timeBudget_) return true;
        const DirectoryEntry item = listing_.GetEntry();
        if (!item) continue;
        SyncFileInfo info = bridge_->GetFileInfoForEntry(diskPath_, item);
        if (info.IsNull()) continue;
        if (info.IsDirectory()) {
            const std::string relative = fc->GetRelativePath(info.GetPath());
            // An ignored folder is not entered, but it still goes into listed_ and counts as a
            // folder.
            if (ignoreList == nullptr ||
                !ignoreList->MatchPath(PathVectorT<std::string>(relative, fc->GetDelimiter())))
                subFolders_.push_back(info.GetPath());
        }
        listed_.push_back(std::move(info));
    }
    listingDone_ = true;
    return true;
}

bool BaseScanJob::Complete(SyncFilesController* fc) {
    if (fc->HasCriticalError() || (scan_.state && scan_.state->IsAborted()) || error_.HasError()) return true;
    // A custom scan that skips ignored folders counts as local activity.
    if (scan_.state && scan_.state->skip_ignored) fc->Scans().MarkLocalActivity();
    QueueJobParams params;
    params.front = true;
    // For a folder holding a, b and file f, the first Complete queues a ahead of a successor that
    // keeps b; that one queues b ahead of the next, which finds no sub-folder left and reports two
    // folders and one file.
    if (!subFolders_.empty()) {
        std::string next = std::move(subFolders_.front());
        subFolders_.pop_front();
        // Built before the move below, which takes scan_ and listener_ away from this job.
        auto sub = std::make_unique<BaseScanJob>(fc, next, scan_, listener_);
        fc->QueueJob(kCustomScanActivity, std::make_unique<BaseScanJob>(fc, std::move(*this)), params);
        // Both at the front: the sub-folder is listed before the rest.
        fc->QueueJob(kCustomScanActivity, std::move(sub), params);
        return true;
    }
    if (SharedScanState* state = scan_.state.get()) {
        for (const SyncFileInfo& info : listed_) {
            if (info.IsDirectory()) {
                state->folders.Add(1);
            } else {
                state->files.Add(1);
                state->size.Add(static_cast<int64_t>(info.GetSize()));
            }
        }
    }
    if (listener_) listener_->OnItemsListed(listed_);
    // Emptied so that a following pass does not report the same items twice.
    listed_.clear();
    if (!listingDone_)
        fc->QueueJob(kCustomScanActivity, std::make_unique<BaseScanJob>(fc, std::move(*this)), params);
    return true;
}

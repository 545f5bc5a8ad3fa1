/*
 * Reads a file's stream information away from the core thread and hands it back there.
 * GetNextState stores what the disk step needs in members, Perform fills info_ and streamsRead_,
 * and Complete forwards the result only if streamsRead_ is set.
 */
#include "core/files/scan/ReadStreamsJob.h"

#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileEntry.h"
#include "fs/util/FileInfo.h"

ReadStreamsJob::ReadStreamsJob(SyncFilesController* fc, SyncFileEntry* entry, std::shared_ptr<SyncFileInfo> info,
                               const ScanContext& scan)
    : IndexingJob(fc, entry), info_(std::move(info)), scan_(scan) {}

ReadStreamsJob::~ReadStreamsJob() = default;

FCPriority ReadStreamsJob::GetPriority() const {
    // Class numbers above Urgent are capped at Urgent.
    const uint32_t kind = scan_.FileJobClass();
    return static_cast<FCPriority>(kind > static_cast<uint32_t>(FCPriority::Urgent)
                                       ? static_cast<uint32_t>(FCPriority::Urgent)
                                       : kind);
}

EntryJobState ReadStreamsJob::GetNextState(SyncFilesController* fc) {
    // A cancelled indexing touches no disk.
    if (scan_.state && scan_.state->IsAborted()) return EntryJobState::Skip;
    blocked_ = fc->HasCriticalError();
    // With the entry gone the path stays empty, and Perform can then use only the info it was
    // given.
    if (SyncFileEntry* entry = GetEntry()) fullPath_ = fc->GetFullPath(entry->GetPath());
    bridge_ = fc->GetFSBridge();
    return EntryJobState::PerformDisk;
}

bool ReadStreamsJob::Perform(SyncFilesController* /*fc*/) {
    if (blocked_) return true;
    // Usable info from the scan is kept; only missing, null or failed info is looked up again.
    if ((!info_ || info_->IsNull() || info_->GetError().HasError()) && bridge_ && !fullPath_.empty())
        info_ = std::make_shared<SyncFileInfo>(bridge_->GetFileInfo(fullPath_, 0));
    if (!info_ || info_->IsNull() || info_->GetError().HasError()) return true;
    streamsRead_ = info_->GetStreams();
    return true;
}

bool ReadStreamsJob::Complete(SyncFilesController* fc) {
    if (!streamsRead_) return true;
    // Counted before the checks below: three streams add 3 even if the entry has since left the
    // tree.
    if (scan_.state) scan_.state->streams.Add(static_cast<int64_t>(info_->GetCachedStreams().size()));
    if (blocked_ || (scan_.state && scan_.state->IsAborted())) return true;
    // The entry may have gone while the disk was read.
    SyncFileEntry* entry = GetEntry();
    if (entry == nullptr || !entry->IsInTree()) return true;
    fc->ProcessFileStreams(entry, info_, scan_);
    return true;
}

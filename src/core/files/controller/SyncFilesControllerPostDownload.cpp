// A finished download handed to the job that puts it in place, then
// recorded on its entry.

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/FilesControllerListener.h"
#include "core/files/jobs/DirectPostDownloadJob.h"
#include "core/files/jobs/FixSuffixOnStreamJob.h"
#include "core/files/scan/ForceFullIndexingJob.h"
#include "core/files/jobs/PostDownloadJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/CoreState.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ClusterRole.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "fs/posix/LocalFS.h"
#include "torrent/FinishedTorrent.h"
#include "util/print/LogPrint.h"

namespace fc_postdownload {

// Error statuses a direct transfer leaves on its entry.
constexpr int32_t kDirectErrorStatuses[] = {1, 2};

}  // namespace fc_postdownload

void SyncFilesController::NotifyArchivedFileFound(SyncFileEntry* entry) { GetListener()->OnArchivedFileFound(entry); }

// ---- Finished downloads

void SyncFilesController::OnTorrentFinished(SyncFileEntry* entry, std::shared_ptr<FinishedTorrent> torrent,
                                            uint64_t suffixSize, bool suffixSizePresent) {
    if (entry == nullptr || !torrent) return;
    const ByteVector name = LogName();
    const auto text = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: torrent finished %O", &name, text.get());
    std::unique_ptr<PostDownloadJob> job;
    if (torrent->IsDirect()) {
        const bool useSuffix = !settings || settings->Get<bool>(tsid::direct_torrent_use_suffix);
        if (useSuffix) job = std::make_unique<DirectPostDownloadWithSuffixJob>(this, entry);
        else job = std::make_unique<DirectPostDownloadJob>(this, entry);
    } else if (entry->GetType() == FT_FILE) {
        job = std::make_unique<FixSuffixOnFileJob>(this, entry, suffixSize, suffixSizePresent);
    } else {
        job = std::make_unique<FixSuffixOnStreamJob>(this, entry, suffixSize, suffixSizePresent);
    }
    job->AttachTorrent(std::move(torrent));
    QueueJob(15, std::move(job), QueueJobParams());
}

void SyncFilesController::ClearDirectTorrentErrors(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const bool hadErrors = entry->HasErrorStatus();
    for (const int32_t code : fc_postdownload::kDirectErrorStatuses)
        if (entry->RemoveErrorStatusCode(code)) GetListener()->OnEntryErrorRemoved(entry, static_cast<uint32_t>(code));
    if (hadErrors && !entry->HasErrorStatus()) {
        errors.OnErrorEntriesGone(1);
        GetListener()->OnEntryStatusChanged(entry);
    }
}

void SyncFilesController::OnTorrentUnloaded(SyncFileEntry* entry, const std::shared_ptr<ErrorInfo>& error,
                                            int32_t value, bool forceIndex, bool checkMetadata, int32_t kind) {
    GetListener()->OnFileDownloadError(entry, error, value, kind);
    jobQueue.OnIdleWorkPossible();
    if (entry == nullptr) return;
    if (strategy) {
        strategy->OnTorrentUnloaded(entry);
        if (!entry->ExistsOnDisk(true)) strategy->OnEntryDownloadFailed(entry);
    }
    if (forceIndex && entry->GetHash().empty())
        QueueJob(15, std::make_unique<ForceFullIndexingJob>(this, entry), QueueJobParams());
    if (checkMetadata) attributes.CheckFSMetaHash(entry, nullptr);
}

void SyncFilesController::OnPostDownloadFinished(SyncFileEntry* entry, bool success, const ByteVector& checkedHash,
                                                 bool askAgain) {
    if (entry == nullptr) return;
    const ByteVector name = LogName();
    const auto text = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: Finished post-download-work for entry %O, result: %d", &name, text.get(),
                   success ? 1 : 0);
    // The placement's record holds the entry as it is from now on: only a
    // row taken after this replaces it.
    if (AppliedJournal* journal = database.Journal()) journal->Renew(entry->GetPath());
    if (!success) {
        if (askAgain) GetListener()->RequestEntryDownload(entry);
        return;
    }
    const uint32_t before = entry->GetHavePieces();
    // Logs "Finished downloading file" and counts every piece held.
    if (shareContext) entry->OnDownloadFinished(*shareContext);
    GetListener()->OnFileDownloaded(entry, true);
    if (shareContext) {
        // The storage's own time, kept when the remote one could not be set,
        // outlives the new version record: the seeding check compares the
        // file with it, and the entry's time would never match.
        const int64_t diskTime = entry->GetRMTime();
        PVInfo placed(*entry, *shareContext, true, placeholders);
        // A version its owner sent before recording its hash: the bytes here
        // are known by the hash they were checked against. Without it, a
        // later hash from the owner of the same size and times (the owner's
        // file rewritten in its mtime second) would pass for these bytes.
        if (placed.hash.empty() && entry->IsFileWithContent()) placed.hash = checkedHash;
        entry->SetPVInfo(placed, *shareContext);
        if (diskTime != -1) entry->SetRMTime(diskTime);
    }
    if (strategy) strategy->OnLocalEntryApplied(entry);
    SaveFiles(false, true);
    SaveAppliedEntriesSoon();
    if (entry->GetHavePieces() != before) GetListener()->OnEntryPiecesChanged(entry, before);
    UpdateLastModificationTime(*entry);
}

// The controller's side of a finished folder listing: the children the
// listing did not settle (removals, verified first where the strategy asks;
// stream hashes the trash scan keeps), and the listing errors of folders.

#include <memory>
#include <utility>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/VerifyJobs.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

// Activity of the verification job in the jobs monitor.
constexpr int32_t kVerifyActivity = 15;

}  // namespace

CoTask::LazyTask SyncFilesController::ProcessScannedEntries(const ScanContext& scan, SyncFileEntry* parent,
                                                            ScannedChildren& children, bool verified,
                                                            CoUtil::Scheduler& scheduler) {
    for (auto& [name, child] : children) {
        co_await scheduler.Yield();
        // Re-read at each step: the tree may have changed between slices.
        SyncFileEntry* entry = child.entry.Get();
        if (entry == nullptr) continue;
        const FileType type = entry->GetType();
        if (type == FT_STREAM) {
            if (entry->ExistsOnDisk(true) && entry->HasFlag(SyncFileEntry::streamInFile))
                GetStreamHashes().insert(entry->GetHash().ToString());
            continue;
        }
        if (type == FT_SYMLINK && !AreSymlinksSupported()) continue;
        if (entry->HasFlag(SyncFileEntry::pendingDiskOperation)) {
            const ByteVector logName = LogName();
            const auto path = entry->GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R]: skipping file %O - error creating on disk", &logName, path.get());
            continue;
        }
        const bool present = entry->ExistsOnDisk(false) || entry->HasFlag(SyncFileEntry::systemPlaceholder) ||
                             entry->HasDiskSize();
        const bool found = child.Has(ScannedChild::kSeenOnDisk);
        if (found) {
            conflicts.CheckScannedName(entry, parent);
            continue;
        }
        if (!present && !entry->HasFlag(SyncFileEntry::invalidated)) continue;
        if (!CanProcessRemovalOnFlatFS(entry)) {
            const ByteVector logName = LogName();
            const auto path = entry->GetFullPathFmt();
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: path %O was not found but won't process it's removal due to fs_flat_filesystem",
                           &logName, path.get());
            continue;
        }
        if (!IsFileAgeAccepted(entry->GetMTime())) continue;
        if (!verified && strategy && strategy->ShouldVerifyMountBeforeRemoval(entry)) {
            const ByteVector logName = LogName();
            const auto path = entry->GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R]: will verify that drive is mounted before proceeding path %O removal",
                           &logName, path.get());
            // The verification's pass owns what is left of this one.
            auto owned = std::make_shared<ScannedChildren>(std::move(children));
            const FileEntryWeakPtr parentRef(parent);
            const bool atRoot = parent == nullptr;
            VerifyFilesRemovedJob::VerifiedPass pass = [this, scan, owned, parentRef,
                                                       atRoot](CoUtil::Scheduler& s) -> CoTask::LazyTask {
                SyncFileEntry* folder = atRoot ? nullptr : parentRef.Get();
                if (!atRoot && folder == nullptr) return CoTask::LazyTask();
                return ProcessScannedEntries(scan, folder, *owned, true, s);
            };
            QueueJob(kVerifyActivity,
                     std::make_unique<VerifyFilesRemovedJob>(this, scan, parent, std::move(pass), mutexFile),
                     QueueJobParams{});
            co_return;
        }
        FSEventPostOptions options;
        options.check_on_worker = 1;
        options.repost_self = 1;
        options.verify_removal = verified ? 0 : 1;
        options.scan.recursive = 1;
        PostFSEvent(FSEvent(entry, *this), options);
    }
    if (verified) co_return;
    if (!strategy) co_return;
    const std::string parentPath = parent != nullptr ? parent->GetFullPath() : std::string();
    co_await strategy->CoOnFolderScanned(&scan, parentPath, children, scheduler);
}

void SyncFilesController::SetEntryFSError(SyncFileEntry* entry, int32_t code, const ErrorInfo& error) {
    if (entry == nullptr) entry = GetRootEntry();
    if (entry == nullptr) return;
    const SyncFileEntry::ErrorStatus status = SyncFileEntry::ErrorStatus::Make(*shareContext, code, error);
    AddEntryErrorStatus(entry, status.code, status.detail);
}

void SyncFilesController::ClearEntryFSError(SyncFileEntry* entry, int32_t code) {
    if (entry == nullptr) entry = GetRootEntry();
    if (entry == nullptr || !entry->HasErrorStatus(static_cast<uint32_t>(code))) return;
    if (entry->RemoveErrorStatusCode(code)) GetListener()->OnEntryErrorRemoved(entry, static_cast<uint32_t>(code));
    // The last status gone: one erroneous entry less.
    if (entry->HasErrorStatus()) return;
    if (errorEntryCount > 0) --errorEntryCount;
    GetListener()->OnEntryStatusChanged(entry);
}

void SyncFilesController::MarkCustomScanActivity() {
    lastLocalChangeTick = CoreNow.load(std::memory_order_relaxed);
    scanEverStarted = 1;
}

// Whether an entry found on disk changed since its recorded state: the
// strategy decides, the controller adds forced updates, indexing once lazy
// indexing is off, and the identity-map repair of a changed file id. Also the
// per-file metadata hash check and the overwrite mode.

#include <memory>
#include <string>
#include <utility>

#include "core/files/folder/FilesControllerListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/files/jobs/WriteFSMetaJob.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"

bool SyncFilesController::IsEntryUpdatedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) {
    if (!strategy || !strategy->ShouldCheckEntryUpdatedOnDisk(entry, info)) return false;
    return entry->HasFlag(SyncFileEntry::forceUpdate) || strategy->CheckEntryUpdatedOnDisk(entry, info);
}

bool SyncFilesController::CheckEntryUpdatedOnDiskAndVerifyFileID(SyncFileEntry* entry, const SyncFileInfo& info) {
    if (!strategy) return false;
    if (strategy->ShouldCheckEntryUpdatedOnDisk(entry, info) &&
        (entry->HasFlag(SyncFileEntry::forceUpdate) || strategy->CheckEntryUpdatedOnDisk(entry, info)))
        return true;
    const ByteVector name = LogName();
    // A change of mode alone is a new version too, once the entry's own
    // version is on disk: until then its mode is the one still to apply.
    if (shareContext && entry->ExistsOnDisk(true) && !info.IsNull() && info.Exists() &&
        !entry->PermMatchesFileInfo(info, *shareContext)) {
        const auto text = entry->GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%R]: entry %O changed its mode from %o to %o", &name, text.get(),
                       entry->GetPerm(), info.GetPermissions());
        return true;
    }
    if (entry->GetType() == FT_FILE && entry->HasNoHash() && entry->ExistsOnDisk(true) &&
        !IsLazyIndexing() && strategy->CanModifyFiles()) {
        const auto text = entry->GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%R]: will start indexing file %O - lazy indexing was turned off", &name,
                       text.get());
        entry->SetFlag(SyncFileEntry::forceUpdate, true);
        return true;
    }
    const FileID found = info.IsNull() ? FileID() : info.GetFileID();
    if (watch.CanTrackFileIDs() && entry->ExistsOnDisk(true) && entry->IsSelected() && entry->GetFileID() != found) {
        const auto text = entry->GetFullPathFmt();
        const std::string current = found.ToString();
        const std::string expected = entry->GetFileID().ToString();
        LogPrintMasked(LOG_FILES, "FC[%R]: entry %O file_id has been changed. current: %s, expected: %s", &name,
                       text.get(), current.c_str(), expected.c_str());
        QueueFileIDRepair(entry, found);
    }
    return false;
}

bool SyncFilesController::IsFSMetaEnabled() const {
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    const bool enabled = settings ? settings->Get<bool>(tsid::fs_enable_meta) : true;
    return enabled && bridge && bridge->SupportsFSMeta();
}

bool SyncFilesController::IsDriveAvailable(const std::shared_ptr<SyncMutexFile>& mutex) {
    return !mutex || mutex->CheckDrive();
}

int SyncFilesController::GetOverwriteMode() const {
    if (strategy && strategy->CanModifyFiles()) return 0;
    return settings ? settings->Get<int>(tsid::overwrite_changes) : 0;
}

void SyncFilesController::AddPendingScanReason(const std::string& reason) {
    scans.AddPendingReason(reason);
}

void SyncFilesController::QueueFileIDRepair(SyncFileEntry* entry, const FileID& found) {
    QueueJobParams params;
    params.driveId = ownDiskPool ? diskPoolId : -2;
    // The path the map holds for the new id, read on the disk pool.
    auto otherPath = std::make_shared<std::string>();
    const std::weak_ptr<SyncFilesController> self = weak_from_this();
    const PathVectorT<std::string> entryPath = entry->GetPathVector();
    QueueJob(
        [self, otherPath, found] {
            if (const std::shared_ptr<SyncFilesController> fc = self.lock())
                *otherPath = fc->Identity().LookupFileIDPath(found);
        },
        [self, otherPath, entryPath, found] {
            const std::shared_ptr<SyncFilesController> fc = self.lock();
            if (!fc) return;
            // The entry that held the new id is looked at again.
            if (SyncFileEntry* holder = fc->FindEntryByRelativePath(*otherPath))
                fc->PostPathChange(holder->GetFullPath(), false);
            SyncFileEntry* at = fc->FindEntryByPathVector(entryPath);
            if (at == nullptr) return;
            fc->Identity().EraseFileID(at);
            fc->Identity().AssignFileID(at, found);
        },
        FCPriority::Low, params, "CheckFileWithChangedFileID");
}

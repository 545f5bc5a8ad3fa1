// The bookkeeping the controller keeps beside the entry tree: which entry
// path a file id belonged to (so that a file moved on disk is recognised),
// the error statuses file operations leave on entries, and the streams of a
// file, which are entries of their own below it.
#include <memory>
#include <set>
#include <string>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/scan/ReadStreamsJob.h"
#include "core/files/folder/ScanContext.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/FileIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"

namespace {

const char* const kIdentitySource = QS_ASSERT_SOURCE("core/SyncFilesController");
constexpr int32_t kIdentityAclErrorCodes[] = {3, 4, 11};

}  // namespace

// ---- Identity map

bool SyncFilesController::IsFileIDTracked(const FileID& id) const {
    return id.IsValid() && CanTrackFileIDs();
}

void SyncFilesController::AssignFileID(SyncFileEntry* entry, const FileID& id) {
    if (entry == nullptr || !IsFileIDTracked(id) || !database.Get()) return;
    // Streams share their file's identity.
    if (entry->GetType() == FT_STREAM) AssertFailed(kIdentitySource, __LINE__, kAssertCode);
    const ByteVector name = LogName();
    const std::string idText = id.ToString();
    const auto path = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: assign file_id %s to entry with path %O", &name, idText.c_str(), path.get());
    if (entry->GetFileID() != id) entry->SetFileID(id);
    FileIDStorage map;
    map.SetDb(shareContext ? shareContext->folderKey : nullptr, database.Get());
    map.Set(id, entry->GetPath());
}

void SyncFilesController::EraseFileID(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const FileID id = entry->GetFileID();
    if (!IsFileIDTracked(id) || !database.Get()) return;
    const ByteVector name = LogName();
    const std::string idText = id.ToString();
    const auto path = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: erase file_id %s assigned to entry with path %O", &name, idText.c_str(),
                   path.get());
    ResetFileIDPath(id);
    entry->SetFileID(FileID());
}

std::string SyncFilesController::LookupFileIDPath(const FileID& id) const {
    SyncDb* folderDb = database.Get();
    if (!id.IsValid() || folderDb == nullptr) return std::string();
    FileIDStorage map;
    map.SetDb(shareContext ? shareContext->folderKey : nullptr, folderDb);
    return map.Get(id).first;
}

void SyncFilesController::ResetFileIDPath(const FileID& id) {
    if (!id.IsValid() || !database.Get()) return;
    FileIDStorage map;
    map.SetDb(shareContext ? shareContext->folderKey : nullptr, database.Get());
    map.Set(id, std::string());
}

// ---- Error statuses

bool SyncFilesController::SetEntryFSError(SyncFileEntry* entry, int32_t code) {
    return AddEntryErrorStatus(entry, code, -1);
}

bool SyncFilesController::AddEntryErrorStatus(SyncFileEntry* entry, int32_t code, int32_t detail) {
    if (entry == nullptr) return false;
    for (const int32_t acl : kIdentityAclErrorCodes) {
        if (code != acl || (shareContext && shareContext->IsAclSyncEnabled())) continue;
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: Trying to set ACL error while fs acl sync is not enabled - cancelling",
                       &name);
        ReportAssertFailure(kIdentitySource, __LINE__, kAssertCode);
        return false;
    }
    const bool hadErrors = entry->HasErrorStatus();
    // A code already there only takes the new detail: nobody hears of it.
    const bool added = !entry->HasErrorStatus(static_cast<uint32_t>(code)) &&
                       entry->AddErrorStatus(SyncFileEntry::ErrorStatus(code, detail));
    if (!added && entry->HasErrorStatus(static_cast<uint32_t>(code)))
        entry->AddErrorStatus(SyncFileEntry::ErrorStatus(code, detail));
    if (added) GetListener()->OnEntryErrorAdded(entry, static_cast<uint32_t>(code));
    if (!hadErrors && entry->HasErrorStatus()) {
        ++errorEntryCount;
        GetListener()->OnEntryStatusChanged(entry);
    }
    if (entry->HasErrorStatus()) ScheduleRecheckLockedFiles("AddErrorStatusForEntry");
    return added;
}

// ---- Streams

void SyncFilesController::QueueExtendedAttributesJob(SyncFileEntry* entry, std::shared_ptr<SyncFileInfo> info,
                                                     const ScanContext& scan) {
    if (entry == nullptr || !info || entry->GetType() != FT_FILE || IsVirtual()) return;
    if (!settings || !settings->Get<bool>(tsid::sync_extended_attributes)) return;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    if (!bridge || !bridge->SupportsStreams()) return;
    if (strategy && !strategy->IsSettingSupported(tsid::sync_extended_attributes)) return;
    QueueJob(15, std::make_unique<ReadStreamsJob>(this, entry, std::move(info), scan), QueueJobParams());
}

void SyncFilesController::ProcessFileStreams(SyncFileEntry* file, const std::shared_ptr<SyncFileInfo>& info,
                                             const ScanContext& scan) {
    if (file == nullptr || !info) return;
    const ByteVector name = LogName();
    const std::string filePath = GetFullPath(file->GetPath());
    const PathVectorT<std::string> fileVector = file->GetPathVector();
    std::set<std::string> seen;
    for (const auto& [stream, size] : info->GetCachedStreams()) {
        SyncFileEntry* child = file->FindChildByDiskName(stream);
        if (child != nullptr) {
            if (child->HasFlag(SyncFileEntry::ignored)) continue;
            if (child->GetName() != stream)
                LogPrintMasked(LOG_FILES, "FC[%R]: found conflict name \"%s\" for stream \"%s\"", &name,
                               std::string(child->GetName()).c_str(), stream.c_str());
        } else if (!lists.GetStreamList() || !lists.GetStreamList()->IsMatched(stream)) {
            continue;
        }
        seen.insert(stream);
        LogPrintMasked(LOG_FILES, "FC[%R]: processing alternate stream \"%s\" for file \"%s\"", &name, stream.c_str(),
                       filePath.c_str());
        FSEvent event;
        event.path = filePath;
        event.path += GetDelimiter();
        event.path += stream;
        event.relPath = fileVector;
        event.relPath.push_back(stream);
        event.entry = child;
        event.parent = file;
        event.info = std::make_shared<SyncFileInfo>(*info);
        QueueCalcMetadata(event, FT_STREAM, scan);
    }
    if (!strategy) return;
    const FileEntryArray* children = file->GetChildrenArray();
    if (children == nullptr) return;
    std::vector<SyncFileEntry*> missing;
    for (auto it = children->begin(); !it.IsEnd(); ++it) {
        SyncFileEntry* child = *it;
        if (child->GetType() != FT_STREAM || !child->ExistsOnDisk(false)) continue;
        if (child->HasFlag(SyncFileEntry::streamInFile)) continue;
        if (seen.count(child->GetNameOnDiskOrName()) == 0) missing.push_back(child);
    }
    // The strategy may change the children: collected first.
    for (SyncFileEntry* child : missing) strategy->OnStreamMissing(child);
}

// ---- Queries

bool SyncFilesController::IsUserPeriodicScanRunning() const { return scans.IsUserPeriodicRunning(); }

// Lookups, path translation and the entry updates the listener hears of.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/folder/GatewayCache.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ClusterRole.h"
#include "fs/ErrorStorage.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"

SyncFileEntry* SyncFilesController::GetRootEntry() const { return tree ? &tree->Root() : nullptr; }

std::string SyncFilesController::GetRootPath() const { return shareContext->GetRootPath(); }

std::shared_ptr<FSBridgeImplBase> SyncFilesController::GetFSBridge() const { return shareContext->bridge; }

SyncFileEntry* SyncFilesController::FindEntry(const PathVectorT<std::string>& relativePath) const {
    if (!tree || relativePath.Size() == 0) return nullptr;
    SyncFileEntry* entry = &tree->Root();
    for (size_t i = 0; i < relativePath.Size() && entry != nullptr; ++i) {
        const FileEntryArray* children = entry->GetChildrenArray();
        entry = children != nullptr ? children->Find(relativePath[i]) : nullptr;
    }
    return entry;
}

SyncFileEntry* SyncFilesController::FindEntryWithNamesOnDisk(const PathVectorT<std::string>& relativePath) const {
    if (!tree || relativePath.Size() == 0) return nullptr;
    const bool namesOnDisk = tree->HasDiskNameLookups();
    SyncFileEntry* entry = &tree->Root();
    for (size_t i = 0; i < relativePath.Size() && entry != nullptr; ++i) {
        const FileEntryArray* children = entry->GetChildrenArray();
        SyncFileEntry* child = children != nullptr ? children->Find(relativePath[i]) : nullptr;
        if (namesOnDisk && (child == nullptr || child->HasNameOnDisk())) child = entry->FindChildByDiskName(relativePath[i]);
        entry = child;
    }
    return entry;
}

SyncFileEntry* SyncFilesController::FindEntryByFullPath(const std::string& fullPath) const {
    const std::string relative = GetRelativePath(fullPath);
    if (relative.empty() || !tree) return nullptr;
    return tree->FindByPath(std::string_view(relative));
}

std::string_view SyncFilesController::GetRelativePathView(std::string_view fullPath) const {
    if (path.empty()) return fullPath;
    if (fullPath.size() < path.size() || fullPath.compare(0, path.size(), path) != 0) return fullPath;
    if (fullPath.size() == path.size()) return std::string_view();
    // The folder path may end with its delimiter already ("/").
    if (path.back() == pathDelimiter) return fullPath.substr(path.size());
    if (fullPath[path.size()] != pathDelimiter) return fullPath;
    return fullPath.substr(path.size() + 1);
}

std::string SyncFilesController::GetRelativePath(const std::string& fullPath) const {
    return std::string(GetRelativePathView(fullPath));
}

std::string SyncFilesController::GetFullPath(const std::string& relativePath) const {
    std::string full = GetRootPath();
    if (full.empty() || full.back() != pathDelimiter) full.push_back(pathDelimiter);
    return full.append(relativePath);
}

ErrorInfo SyncFilesController::GetErrorInfoForEntry(int32_t detail) const {
    if (!shareContext->errors || detail < 0) return ErrorInfo();
    const std::shared_ptr<const ErrorInfo> stored = shareContext->errors->Get(static_cast<uint32_t>(detail));
    return stored ? *stored : ErrorInfo();
}

bool SyncFilesController::IsEntryAwaitingDownload(const SyncFileEntry& entry) const {
    return entry.ShouldDownload(*shareContext);
}

bool SyncFilesController::SelectFileForDownload(SyncFileEntry* entry, bool flag, const std::string& /*diskPath*/) {
    return entry != nullptr && strategy != nullptr && strategy->OnEntrySelectedForDownload(entry, flag) != 0;
}

void SyncFilesController::SetEntryState(SyncFileEntry* entry, int32_t state) {
    if (entry == nullptr) return;
    const bool selected = (state & 1) != 0;
    if (entry->IsSelected() == selected) return;
    entry->SetSelected(selected);
    if (entry->IsInTree()) listener->OnEntrySelectionChanged(entry);
}

void SyncFilesController::SetEntryIgnored(SyncFileEntry* entry, bool ignored) {
    if (entry == nullptr || entry->HasFlag(SyncFileEntry::ignored) == ignored) return;
    if (ignored) {
        const uint32_t pieces = entry->GetHavePieces();
        entry->SetExists(false, 0, *shareContext);
        if (entry->GetHavePieces() != pieces && entry->IsInTree()) listener->OnEntryPiecesChanged(entry, pieces);
        entry->SetAlwaysSelectedForDownload(false);
        SetEntryState(entry, 0);
        entry->SetIgnored(true);
        listener->OnEntryIgnoredChanged(entry);
        return;
    }
    if (!entry->IsCreated(false)) return;
    entry->SetIgnored(false);
    listener->OnEntryIgnoredChanged(entry);
    if (!IsSelectiveSync()) SetEntryState(entry, 1);
    entry->SetPendingDiskOperation(true);
}

void SyncFilesController::SetUnusedFilesWatermarks(int32_t highPercent, int32_t lowPercent) {
    if (!settings) return;
    settings->Set<int>(tsid::transfer_job_unused_files_cleanup_high_watermark_percent, highPercent, true);
    settings->Set<int>(tsid::transfer_job_unused_files_cleanup_low_watermark_percent, lowPercent, true);
}

SyncFileEntry* SyncFilesController::FindEntryByRelativePath(const std::string& relativePath) const {
    if (relativePath.empty() || !tree) return nullptr;
    return tree->FindByPath(std::string_view(relativePath));
}

SyncFileEntry* SyncFilesController::FindEntryByPathVector(const PathVectorT<std::string>& path) const {
    if (path.Size() == 0 || !tree) return nullptr;
    return tree->FindByPath(path.ToView());
}

SyncFileEntry* SyncFilesController::InsertEntry(SyncFileEntry* parent, SyncFileEntry* entry) {
    if (!tree || parent == nullptr || entry == nullptr) return nullptr;
    if (!tree->InsertEntry(parent, entry)) return nullptr;
    return OnEntryInserted(entry);
}

SyncFileEntry* SyncFilesController::InsertEntry(const SyncFileEntry& copy) {
    if (!tree) return nullptr;
    SyncFileEntry* inserted = tree->UpdateFromCopy(copy);
    return inserted != nullptr ? OnEntryInserted(inserted) : nullptr;
}

SyncFileEntry* SyncFilesController::OnEntryInserted(SyncFileEntry* entry) {
    if (entry->GetInode() == 0) entry->SetInode(++nextEntryNumber);
    if (SyncFileEntry* parent = entry->GetParent()) {
        parent->SetChildrenModified(true);
        if (entry->GetType() == FT_FILE && entry->GetSize() != 0 && entry->GetHavePieces() != 0)
            parent->SetChildrenHavePieces(true);
    }
    if (gatewayCache) gatewayCache->OnEntryAdded(entry);
    return entry;
}

void SyncFilesController::RemoveEntryFromTree(SyncFileEntry* entry) {
    if (tree && entry != nullptr) tree->RemoveEntry(entry);
}

void SyncFilesController::RemoveChildrenFromTree(SyncFileEntry* entry) {
    if (!tree || entry == nullptr) return;
    std::vector<SyncFileEntry*> children;
    if (const FileEntryArray* array = entry->GetChildrenArray()) {
        for (auto it = array->begin(); !it.IsEnd(); ++it) children.push_back(*it);
    }
    for (SyncFileEntry* child : children) tree->RemoveEntry(child);
}

void SyncFilesController::SetEntryExists(SyncFileEntry* entry, bool exists, int folderPresence) {
    if (entry == nullptr) return;
    const uint32_t pieces = entry->GetHavePieces();
    entry->SetExists(exists, folderPresence, *shareContext);
    if (entry->GetHavePieces() != pieces && entry->IsInTree()) listener->OnEntryPiecesChanged(entry, pieces);
}

bool SyncFilesController::IsMergeFullAvailability() const {
    return settings && settings->Get<bool>(tsid::merge_full_availability);
}

bool SyncFilesController::CanStartDownloads() const {
    const bool remoteIdle = intake.GetPendingBatches().empty() && !intake.IsDraining() && intake.IsMergeTreeEmpty();
    if (liveFileEntryJobs <= 0 && remoteIdle) return true;
    return !(settings && settings->Get<bool>(tsid::merge_blocks_downloads));
}

int64_t SyncFilesController::GetTreeTimestamp() const { return tree ? tree->GetLatestTime() : 0; }

uint8_t SyncFilesController::GetClusterType() const { return cluster ? cluster->type : 0; }

void SyncFilesController::OnFileEntryJobFinished() {
    --liveFileEntryJobs;
    if (liveFileEntryJobs < 0) {
        ReportAssertFailure(QS_ASSERT_SOURCE("fs/SyncFilesController"), __LINE__, kAssertCode);
        liveFileEntryJobs = 0;
    }
    intake.CheckRemainingMergeFiles(false);
    // The drain tells the listener once no remote work is left.
    intake.CheckPendingVerifiedFiles();
    intake.CheckFastMergeList();
}

void SyncFilesController::UpdateEntryPieces(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const uint32_t before = entry->GetHavePieces();
    const uint32_t now = entry->ExistsOnDisk(true) ? entry->GetTotalPieces() : before;
    if (entry->SetHavePieces(now, {}, *shareContext, false, true)) listener->OnEntryPiecesChanged(entry, before);
}

void SyncFilesController::CarryLocalState(SyncFileEntry* live, const SyncFileEntry& local, SyncFileEntry& received) {
    received.CopyLocalState(local, *shareContext);
    if (live != nullptr && listener != nullptr) listener->OnRemoteVersionAccepted(live, received);
}

bool SyncFilesController::FakeFolderTest() const {
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    if (!bridge || bridge->SupportsFolders()) return false;
    return !settings->Get<bool>(tsid::fs_create_fake_folders);
}

bool SyncFilesController::EntryMatchesDiskState(const SyncFileEntry* entry, const SyncFileInfo& info) const {
    const ShareContext& ctx = *shareContext;
    return PVInfo(*entry, ctx, true, placeholders).Equals(PVInfo(info, ctx), ctx, false);
}

bool SyncFilesController::SetAutoSelectChildrenForDownload(SyncFileEntry* entry, bool flag) {
    if (entry == nullptr || !entry->IsFolder()) return false;
    const FileEntryWeakPtr ref(entry);
    QueueMessage(
        [this, ref, flag] {
            SyncFileEntry* folder = ref.Get();
            if (folder == nullptr) return;
            const ByteVector name = LogName();
            const auto folderPath = folder->GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R]: Entry %O select_children_for_dl flag has been set to %d", &name,
                           folderPath.get(), flag ? 1 : 0);
            folder->SetAlwaysSelectedForDownload(flag);
        },
        FCPriority::Normal, false);
    return true;
}

bool SyncFilesController::ArchiveFile(const SyncFileInfo& info, const std::string& relativePath,
                                      const SyncTrashFolderKey& key, uint64_t version, bool flag,
                                      const std::string& from) {
    // A cluster member past role 4 leaves archiving to its leader.
    if (ClusterRole::IsFollower(shareContext->clusterRole) || !strategy) return false;
    return strategy->ArchiveFile(info, relativePath, key, version, flag, from);
}

SyncFileEntry* SyncFilesController::FindEntryByName(const std::string& path) const {
    return path.empty() ? nullptr : FindEntry(PathVectorT<std::string>(path, GetDelimiter()));
}

bool SyncFilesController::OnFilesFromRemote(std::vector<SyncFileEntry>&& entries, std::shared_ptr<SyncPeer> sender) {
    return intake.OnFilesFromRemote(std::move(entries), std::move(sender));
}

bool SyncFilesController::IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) const {
    return intake.IsRemoteEntryIgnored(local, remote);
}

void SyncFilesController::OnBadSignature(const std::shared_ptr<SyncPeer>& peer, const std::string& path) {
    intake.OnBadSignature(peer, path);
}

#include "core/transfer/SyncFolder.h"

#include <algorithm>
#include <cerrno>

#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FolderCluster.h"
#include "core/status/FolderState.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/status/TransferError.h"
#include "core/files/folder/TransferSize.h"
#include "events/SyncCoreListener.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "core/transfer/TransferLog.h"
#include "util/bencode/bencstream.h"
#include "util/path/CloudPath.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

constexpr ErrorScope kFolderScopeFolder = static_cast<ErrorScope>(1);
constexpr ErrorScope kFolderScopeRoot = static_cast<ErrorScope>(3);
constexpr ErrorScope kFolderScopePath = static_cast<ErrorScope>(6);
constexpr uint32_t kFolderLogMask = TransferLog::kFolderMask;

int64_t FolderNow() { return CoreWallNow.load(std::memory_order_relaxed); }

// The text after the last "/".
std::string FolderLastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderJoin(const std::string& root, const char* name) {
    if (root.empty() || root.back() == '/') return root + name;
    return root + "/" + name;
}

bool FolderIsInside(const std::string& path, const std::string& root) {
    return !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           (root.back() == '/' || path[root.size()] == '/');
}

std::shared_ptr<DiskIO> FolderDiskIO(const CoreServices* core) { return core != nullptr ? core->GetDiskIO() : nullptr; }

}  // namespace

SyncFolder::SyncFolder(std::shared_ptr<RunContext> context) : BaseTransfer(std::move(context)) {}

SyncFolder::~SyncFolder() {
    Shutdown();
    ForEachListener([this](SyncCoreListener& listener) { listener.OnSyncFolderDestroyed(this); });
}

// ---- Creation and restore

void SyncFolder::NotifyCheckFolderPath(const ListenerRecords& records) {
    CoreLockGuard lock;
    for (const Listener<SyncCoreListener*>& record : records)
        if (record.listener != nullptr) record.listener->OnSyncFolderCheckFolderPath(this);
}

bool SyncFolder::CreateRootFolder(std::string& rootPath, bool create, bool& existed) {
    existed = fsBridge->IsDirectory(rootPath);
    if (!existed) {
        ErrorInfo error;
        bool made = fsBridge->CreateFolder(rootPath, &error);
        // Making a tree passes over an item that exists: a file there is no folder.
        if (made && !fsBridge->IsDirectory(rootPath)) {
            made = false;
            error.system_error = ENOTDIR;
        }
        if (!made && create) {
            if (error.system_error == 0) error.system_error = errno != 0 ? errno : EIO;
            const std::string text = StrFormat("Failed to create root folder \"%s\" - %O", rootPath.c_str(), &error);
            TransferLog::Folder(*this, kFolderLogMask, "%s", text.c_str());
            FailCreate(kFolderScopeRoot, SE_FS_NO_FOLDER, text);
            return false;
        }
    }
    rootPath = fsBridge->NormalizePath(rootPath, false);
    return true;
}

void SyncFolder::Create(AddTransferParams& params, const ListenerRecords& records,
                        std::shared_ptr<void> newCreationContext) {
    SetKey(params.folderKey);

    path = params.path;
    const std::string& given = params.givenPath.empty() ? params.path : params.givenPath;
    const StorageType storage = GetFSBridgeType(GetFSBridgeId(GetSettings().get()), given);
    fsBridge = CreateFSBridge(storage, path, FSBridgeParams{false, params.localPath});
    if (!fsBridge) {
        FailCreate(kFolderScopeRoot, SE_FS_NO_FOLDER, {});
        return;
    }
    if (params.localPath) path = fsBridge->NormalizePath(path, false);

    virtualFolder = params.secondPath;
    prettyPath = given;
    fcType = params.accessType;
    selectiveSync = params.selectiveSync;
    filePolicy = params.filePolicy ? *params.filePolicy : BencodedDict();

    if (fsBridge->IsCloud()) {
        path = fsBridge->NormalizePath(path, false);
    } else {
        bool existed = false;
        if (!CreateRootFolder(path, true, existed)) return;
        if (existed) {
            if (!IgnoresGlobalPause() && syncManager != nullptr && !syncManager->ResolveFolderPath(path, 0, nullptr)) {
                FailCreate(kFolderScopePath, SE_FS_RESTRICTED_AREA, {});
                return;
            }
            if (!params.force) {
                ErrorInfo check;
                const bool empty = fsBridge->IsFolderEmpty(path, &check);
                SYNC_ERROR code = 0;
                if (check.HasError()) code = SE_FS_NO_PERMISSIONS;
                else if (!empty) code = GetAccessType() != 0 ? SE_FS_FOLDER_NOT_EMPTY : SE_FS_RO_FOLDER_NOT_EMPTY;
                if (code != 0) {
                    FailCreate(kFolderScopePath, code, {});
                    return;
                }
            }
        }
    }

    if (selectiveSync && !virtualFolder.empty()) {
        if (!fsBridge->IsDirectory(virtualFolder)) fsBridge->CreateFolder(virtualFolder, nullptr);
        virtualFolder = fsBridge->NormalizePath(virtualFolder, false);
    }

    lastModified = FolderNow();
    const BencodedDict noCluster;
    const BencodedDict& clusterInfo = params.clusterInfo ? *params.clusterInfo : noCluster;
    if (!Init(std::move(newCreationContext), records, params.force, clusterInfo, params.mcInfo)) {
        return;
    }
    for (const Listener<SyncCoreListener*>& record : records)
        if (record.listener != nullptr) record.listener->OnSyncFolderAdded(this);
}

bool SyncFolder::Load(const BencodedDict& record, bool allowPlaceholderKey, const ListenerRecords& records,
                      std::shared_ptr<void> newCreationContext) {
    path = record.GetString("path");
    virtualFolder = record.GetString("virtual_folder");
    prettyPath = record.GetString("pretty_path");
    if (prettyPath.empty()) prettyPath = path;
    if (path.empty()) {
        ReportError(kFolderScopePath, SE_FS_NO_FOLDER, false, {});
        return false;
    }
    if (CloudPathT<std::string_view>::IsCloudPath(path) && !CloudPathT<std::string_view>(path, false).IsValid()) {
        LogPrintAlways("SF: stored folder \"%s\" is refused: its cloud path is malformed", path.c_str());
        ReportError(kFolderScopePath, SE_FS_MALFORMED_CLOUD_PATH, false, {});
        return false;
    }
    lastModified = record.GetInt64("last_modified", 0);
    selectiveSync = record.GetBool("selective_sync", false);
    deletePending = record.GetBool("delete_pending", false);
    fcType = record.GetInt("fc_type", 0);

    // No on-demand volume is built, so no other folder's volume can claim
    // path or virtualFolder.

    if (const BencEntity* policy = record.Get("file_policy"); policy != nullptr && policy->GetType() == BENC_DICT)
        filePolicy = static_cast<const BencodedDict&>(*policy);
    if (!BaseTransfer::Load(record, allowPlaceholderKey, std::move(newCreationContext))) return false;

    fsBridge = CreateFSBridge(GetFSBridgeType(GetFSBridgeId(GetSettings().get()), path), path, FSBridgeParams());
    if (fsBridge && (lastModified == 0 || dateAdded == 0)) {
        const SyncFileInfo root = fsBridge->GetFileInfo(path, 0);
        if (root && root.Exists()) {
            if (lastModified == 0) lastModified = static_cast<int64_t>(root.GetModificationTime());
            if (dateAdded == 0) dateAdded = static_cast<int64_t>(root.GetCreationTime());
        }
    }

    NotifyCheckFolderPath(records);

    if (deletePending) {
        ReportError(kFolderScopeFolder, SE_SM_SYNC_FOLDER_DELETE_PENDING, false, {});
        // The tree goes only when the folder's identity files still name
        // this share: the path may have come to hold other data.
        bool checked = false;
        if (fsBridge && key != nullptr && key->secret != nullptr) {
            const BencEntity* stored = record.Get("fc");
            const BencodedDict noRecord;
            const BencodedDict& fcRecord = stored != nullptr && stored->GetType() == BENC_DICT
                                               ? static_cast<const BencodedDict&>(*stored)
                                               : noRecord;
            std::string prefsName = fcRecord.GetString("prefs_folder_name");
            if (prefsName.empty()) prefsName = SyncFilesController::kDefaultPrefsFolderName;
            SyncMutexFile mutex(GetSettings(), path, FolderJoin(path, prefsName.c_str()), fsBridge,
                                key->secret->GetShareID(), fcRecord, SyncMutexFile::MakeSuffix(key->GetPeerID()),
                                std::weak_ptr<ErrorHandler>(), false);
            checked = mutex.GetState() == 0;
        }
        if (!checked) {
            TransferLog::Folder(*this, kFolderLogMask, "Won't delete shared folder \"%s\", mutex file check failed",
                                path.c_str());
            return false;
        }
        if (LocalFS::DeleteTree(path.c_str())) return false;
        RemoveServiceData();
    }

    if (const BencEntity* data = record.Get("folderExData"); data != nullptr && data->GetType() == BENC_DICT)
        folderUIData = std::make_shared<FolderUIData>(*data, this);

    TransferLog::Folder(*this, kFolderLogMask, "Loaded folder %s, selective_sync = %d, delete_pending = %d",
                        path.c_str(), selectiveSync ? 1 : 0, deletePending ? 1 : 0);
    return true;
}

bool SyncFolder::Load(const BencodedDict& record, bool allowPlaceholderKey, std::shared_ptr<void> newCreationContext) {
    return Load(record, allowPlaceholderKey, {}, std::move(newCreationContext));
}

void SyncFolder::RemoveServiceData() {
    if (!filesController) return;
    const std::string prefs = filesController->GetPrefsFolderPath();
    if (!prefs.empty()) LocalFS::RemoveDirectory(prefs.c_str());
    filesController->RemoveFolderData();
}

// ---- Events passed on to the transfer listeners

void SyncFolder::OnInvalidatedFileCountChanged(unsigned) {
    SchedulePeersStat("OnInvalidatedFileCountChanged");
    ForEachListener([this](SyncCoreListener& listener) { listener.OnInvalidatedFileCountChanged(this); });
}

void SyncFolder::OnFolderEntryEvent() {
    ForEachListener([this](SyncCoreListener& listener) { listener.OnFolderEntryEvent80(this); });
}

void SyncFolder::OnFolderEntryValueEvent(int64_t value, bool flag) {
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFolderEntryEvent89(value, this, flag); });
}

void SyncFolder::OnFuseMounted() {
    ForEachListener([this](SyncCoreListener& listener) { listener.OnFuseMounted(this); });
}

void SyncFolder::OnFuseUnmounted() {
    ForEachListener([this](SyncCoreListener& listener) { listener.OnFuseUnmounted(this); });
}

void SyncFolder::OnLocalFileAdded(SyncFileEntry* entry) {
    BaseTransfer::OnLocalFileAdded(entry);
    OnLocalEntryEvent(entry);
}

void SyncFolder::OnLocalFileChanged(SyncFileEntry* entry) {
    BaseTransfer::OnLocalFileChanged(entry);
    OnLocalEntryEvent(entry);
}

void SyncFolder::OnLocalFileRemoved(SyncFileEntry* entry) {
    BaseTransfer::OnLocalFileRemoved(entry);
    OnLocalEntryEvent(entry);
}

void SyncFolder::OnLocalFileRenamed(SyncFileEntry* entry, SyncFileEntry* previous) {
    BaseTransfer::OnLocalFileRenamed(entry, previous);
    OnLocalEntryEvent(entry);
}

void SyncFolder::OnLocalFileDeleted(SyncFileEntry* entry) {
    BaseTransfer::OnLocalFileDeleted(entry);
    OnLocalEntryEvent(entry);
}

void SyncFolder::OnFileEntryUpdated(SyncFileEntry* entry) {
    BaseTransfer::OnFileEntryUpdated(entry);
    OnLocalEntryEvent(entry);
}

void SyncFolder::OnRemoteFileAdded(SyncFileEntry* entry) {
    BaseTransfer::OnRemoteFileAdded(entry);
    if (entry != nullptr) OnRemoteEntryEvent(*entry);
}

void SyncFolder::OnRemoteFileRemoved(SyncFileEntry* remote, SyncFileEntry* local) {
    BaseTransfer::OnRemoteFileRemoved(remote, local);
    if (remote != nullptr) OnRemoteEntryEvent(*remote);
}

void SyncFolder::OnEntryRemovedFromTree(SyncFileEntry* entry) {
    BaseTransfer::OnEntryRemovedFromTree(entry);
    // The entry's content is gone from the folder: its hash leaves the file index.
    ForEachListener([this, entry](SyncCoreListener& listener) { listener.OnLocalFileUpdated(entry, this); });
}

void SyncFolder::OnEntryReplaced(SyncFileEntry* oldEntry, SyncFileEntry* newEntry) {
    BaseTransfer::OnEntryReplaced(oldEntry, newEntry);
    if (newEntry == nullptr) return;
    OnRemoteEntryEvent(*newEntry);
    const std::shared_ptr<ShareContext> share = GetShareContext();
    const PeerID* found = share ? newEntry->GetOwner(*share) : nullptr;
    const PeerID owner = found != nullptr ? *found : PeerID();
    ForEachListener([&](SyncCoreListener& listener) { listener.OnRemoteFileChanged(oldEntry, newEntry, this, owner); });
}

void SyncFolder::OnFileDownloaded(SyncFileEntry* entry, bool completed) {
    BaseTransfer::OnFileDownloaded(entry, completed);
    CheckEditConflict(entry, completed);
}

void SyncFolder::OnRemoteEntryEvent(const SyncFileEntry& entry) {
    lastModified = std::max(lastModified, entry.GetTime());
}

void SyncFolder::OnLocalEntryEvent(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    OnRemoteEntryEvent(*entry);
    CheckFutureModificationTime(entry);
}

void SyncFolder::CheckFutureModificationTime(SyncFileEntry* entry) {
    const int64_t allowed = g_coreSettings.sync_max_time_diff;
    if (entry == nullptr || entry->GetMTime() - FolderNow() <= allowed) return;
    ForEachListener([this, entry](SyncCoreListener& listener) { listener.OnFileInvalidModificationTime(entry, this); });
}

void SyncFolder::CheckEditConflict(SyncFileEntry* entry, bool) {
    if (entry == nullptr) return;
    const int limit = GetSettings()->Get<int>(tsid::notify_file_edit_conflict_time_diff);
    if (limit == 0 || entry->HasNoOwner()) return;
    const PVInfo previous = entry->GetPVInfo();
    if (previous.type == 0 || !previous.IsLocal()) return;
    if (previous.GetHash() == entry->GetHash()) return;
    const int64_t previousTime = PVInfo::kUnsetTime == previous.mtime ? -1 : int64_t{previous.mtime};
    const int64_t diff = previousTime > entry->GetTime() ? previousTime - entry->GetTime() : entry->GetTime() - previousTime;
    if (diff >= limit) return;
    ForEachListener([this, entry](SyncCoreListener& listener) { listener.OnFileEditConflict(this, entry); });
}

void SyncFolder::NotifyLowDiskSpace() {
    ForEachListener([this](SyncCoreListener& listener) { listener.OnLowDiskSpace(this); });
}

// ---- Values

bool SyncFolder::IsReadWrite() const { return GetAccessType() != 0; }

int SyncFolder::GetAccessType() const {
    return key != nullptr && key->secret != nullptr && key->secret->IsReadWrite() ? 1 : 0;
}

std::string SyncFolder::GetStatusText() const {
    if (std::string base = BaseTransfer::GetStatusText(); !base.empty()) return base;
    if (filesController && IsFuseInUse()) {
        const std::shared_ptr<FilesControllerStrategy>& strategy = filesController->GetStrategy();
        if (strategy && !strategy->IsFolderAccessible()) return "mounting selective sync volume";
    }
    if (stats.peerCounts.connectedPeers == 0) return "no peers";
    if (stats.pendingDownloadBytes == 0 && transferSize != nullptr &&
        transferSize->GetSelectedSizeOnPeer().GetSize() == transferSize->GetPayloadSizeOnDisk().GetSize())
        return "synced";
    return "syncing";
}

std::string SyncFolder::GetUiName() const {
    std::string name = BaseTransfer::GetUiName();
    return name.empty() ? GetFolderName() : name;
}

std::string SyncFolder::GetDisplayName() const {
    std::string name = BaseTransfer::GetDisplayName();
    return name.empty() ? GetFolderName() : name;
}

bool SyncFolder::IsFuseInUse() const {
    if (!filesController) {
        TransferLog::Folder(*this, kFolderLogMask, "Trying to check that fuse is in use, but fc isn't initialized");
        return false;
    }
    const std::shared_ptr<FilesControllerStrategy>& strategy = filesController->GetStrategy();
    return strategy != nullptr && strategy->IsFuse();
}

std::string SyncFolder::GetVirtualFolder() const {
    if (!filesController) {
        TransferLog::Folder(*this, kFolderLogMask, "Trying to get a virtual folder, but fc isn't initialized");
        return {};
    }
    const std::shared_ptr<FilesControllerStrategy>& strategy = filesController->GetStrategy();
    return strategy != nullptr && strategy->IsFuse() ? strategy->GetFolderPath() : std::string();
}

std::string SyncFolder::GetFolderName() const {
    // Asked without a controller only for the path: no log line then.
    if (filesController && IsFuseInUse()) return FolderLastComponent(GetVirtualFolder());
    return FolderLastComponent(path);
}

std::string SyncFolder::GetArchivePath() const {
    if (!filesController) return {};
    return FolderJoin(filesController->GetPrefsFolderPath(), "Archive");
}

std::string SyncFolder::GetRelativePath(const std::string& absolutePath) const {
    if (FolderIsInside(absolutePath, path)) return filesController ? filesController->GetRelativePath(absolutePath) : std::string();
    if (filesController && IsFuseInUse()) {
        const std::string mount = GetVirtualFolder();
        if (absolutePath == mount) return {};
        if (FolderIsInside(absolutePath, mount))
            return absolutePath.substr(mount.size() + (mount.back() == '/' ? 0 : 1));
    }
    return {};
}

std::shared_ptr<FolderUIData> SyncFolder::GetFolderUIData() {
    if (!folderUIData) folderUIData = std::make_shared<FolderUIData>(this);
    return folderUIData;
}

bool SyncFolder::IsUIDataAccessUnexpected() const { return !IsMessageThread() && !CoreLock::IsHeldByCurrentThread(); }

// ---- Operations

void SyncFolder::SetFilePolicy(const BencodedDict& policy) {
    filePolicy = policy;
    if (filesController && filesController->IsInitialized()) {
        if (const std::shared_ptr<FilesControllerStrategy>& strategy = filesController->GetStrategy())
            strategy->ApplyFilePolicy(filePolicy);
    }
}

void SyncFolder::SetChildrenSelectedForDownload(int value) {
    if (!filesController) return;
    filesController->SetChildrenSelectedForDownload(value != 0);
    ForEachListener(
        [this](SyncCoreListener& listener) { listener.OnSyncFolderChildrenSelectionToDownloadChanged(this); });
}

void SyncFolder::SetKey(std::shared_ptr<FolderKey> newKey) {
    if (key == nullptr && newKey != nullptr) accessType = newKey->secret != nullptr && newKey->secret->IsReadWrite();
    BaseTransfer::SetKey(std::move(newKey));
}

bool SyncFolder::ChangeKey(std::shared_ptr<FolderKey> newKey) {
    const bool newAccess = newKey != nullptr && newKey->secret != nullptr && newKey->secret->IsReadWrite();
    if (newAccess != accessType) {
        // A volume serving the folder keeps the old access until a restart.
        if (IsFuseInUse()) restartRequiredSettings["folder_key"] = std::string();
        else restartRequiredSettings.erase("folder_key");
    }
    return BaseTransfer::ChangeKey(std::move(newKey));
}

bool SyncFolder::Remove(bool deleteFiles) {
    // Held across the base removal, which may drop the controller.
    const std::shared_ptr<SyncFilesController> controller = filesController;
    const bool removed = BaseTransfer::Remove(deleteFiles);
    if (!controller || !deleteFiles || LocalFS::DeleteTree(path.c_str())) return removed;
    if (!filesController) filesController = controller;
    RemoveServiceData();
    deletePending = true;
    ReportError(kFolderScopeFolder, SE_SM_SYNC_FOLDER_DELETE_PENDING, false, {});
    Shutdown();
    return false;
}

void SyncFolder::InitDiscovery() {
    if (deletePending) return;
    BaseTransfer::InitDiscovery();
}

void SyncFolder::SerializeFields(BencodeWriter& writer) {
    BaseTransfer::SerializeFields(writer);
    writer.WriteCString("path");
    writer.WriteString(path.data(), static_cast<uint32_t>(path.size()));
    writer.WriteCString("folder_type");
    writer.WriteInt(folderType);
    if (!virtualFolder.empty()) {
        writer.WriteCString("virtual_folder");
        writer.WriteString(virtualFolder.data(), static_cast<uint32_t>(virtualFolder.size()));
    }
    writer.WriteCString("pretty_path");
    writer.WriteString(prettyPath.data(), static_cast<uint32_t>(prettyPath.size()));
    writer.WriteCString("last_modified");
    writer.WriteInt64(lastModified);
    writer.WriteCString("selective_sync");
    writer.WriteInt(selectiveSync ? 1 : 0);
    writer.WriteCString("fc_type");
    writer.WriteInt(fcType);
    if (folderUIData) {
        writer.WriteCString("folderExData");
        folderUIData->Serialize(writer);
    }
    writer.WriteCString("service_folder");
    writer.WriteInt(IsServiceFolderRecord() ? 1 : 0);
    writer.WriteCString("delete_pending");
    writer.WriteInt(deletePending ? 1 : 0);
    if (!filePolicy.GetDictMap().empty()) {
        writer.WriteCString("file_policy");
        writer.WriteEntity(filePolicy);
    }
}

void SyncFolder::ApplySettings(uint64_t id, const TransferSettings::BaseVal* now,
                               const TransferSettings::BaseVal* old) {
    if (id == tsid::use_synctrash_folder && now != nullptr && now->GetType() == typeid(bool))
        useSyncTrash = static_cast<const TransferSettings::TypedVal<bool>*>(now)->GetValue();
    BaseTransfer::ApplySettings(id, now, old);
}

// ---- What the core calls

bool SyncFolder::Unload(bool flag) { return Remove(flag); }

void SyncFolder::ApplyDescription(const AddTransferParams& params) {
    if (params.folderType == AddTransferParams::kCpuSyncFolder) folderType = kServiceFolder;
    uiName = params.name;
    metadata = params.metadata;
    userDefinedPath = params.userDefinedPath;
}

ErrorInfo SyncFolder::InitNew(AddTransferParams& params) {
    createError = ErrorInfo();
    Create(params, {}, nullptr);
    // The folder state hears of errors through the message thread; the
    // caller needs the failure now.
    if (createError.HasError()) return createError;
    return folderState->GetErrorInfo();
}

void SyncFolder::FailCreate(ErrorScope scope, SYNC_ERROR code, const std::string& text) {
    createError = ErrorInfo(code, text);
    ReportError(scope, code, false, text);
}

std::shared_ptr<SyncFilesController> SyncFolder::CreateFilesController(bool newFolder) {
    if (key == nullptr || deletePending) return nullptr;
    std::shared_ptr<SyncFilesController> controller = NewFilesController();
    if (!controller) return nullptr;
    controller->Init(FilesControllerParams(), newFolder ? 1 : 0, this, FolderDiskIO(syncManager), folderState,
                     jobActivityMonitor);
    return controller;
}

std::shared_ptr<SyncFilesController> SyncFolder::CreateFilesControllerFromDict(const BencodedDict& record) {
    if (key == nullptr || deletePending) return nullptr;
    std::shared_ptr<SyncFilesController> controller = NewFilesController();
    if (!controller) return nullptr;
    controller->LoadConfig(FilesControllerParams(), record, 0, !IgnoresGlobalPause(), this, FolderDiskIO(syncManager),
                           folderState, jobActivityMonitor);
    return controller;
}

std::shared_ptr<SyncFilesController> SyncFolder::NewFilesController() {
    if (!shareContext) shareContext = std::make_shared<ShareContext>();
    return SyncFilesController::Create(GetSettings(), shareContext, static_cast<uint8_t>(fcType));
}

AddTransferParams SyncFolder::FilesControllerParams() const {
    AddTransferParams params;
    params.path = path;
    params.secondPath = virtualFolder;
    params.folderKey = key;
    params.selectiveSync = selectiveSync;
    params.accessType = static_cast<uint8_t>(fcType);
    // No scale-out cluster exists for a folder yet.
    params.cluster = MakeFolderCluster();
    params.filePolicy = std::make_shared<BencodedDict>(filePolicy);
    return params;
}

void SyncFolder::OnInit() {
    const std::shared_ptr<TransferSettings> settings = GetSettings();
    settings->Set<bool>(tsid::transfer_job_skip_locked_files, false, true);
    settings->Set<bool>(tsid::transfer_job_remove_prefs_folder, false, true);
}

void SyncFolder::ApplyInitialSettings() {
    useSyncTrash = GetSettings()->Get<bool>(tsid::use_synctrash_folder);
    if (filesController) {
        if (SyncTrashFolder* trash = filesController->GetTrashFolder()) trash->SetEnabled(useSyncTrash);
    }
}

void SyncFolder::OnFilesControllerReady(SyncFilesController* controller) {
    BaseTransfer::OnFilesControllerReady(controller);
    if (IgnoresGlobalPause() || !IsFuseInUse()) return;
    ForEachListener([this](SyncCoreListener& listener) { listener.OnSyncFolderPathChanged(this); });
}

// ---- Service folder

ServiceFolder::ServiceFolder(std::shared_ptr<RunContext> context)
    : SyncFolder(context), agentSettings_(context->settings) {
    folderType = kServiceFolder;
}

void ServiceFolder::OnInit() {
    const std::shared_ptr<TransferSettings> settings = GetSettings();
    // A read-only value is kept; Set logs that it was.
    settings->Set<bool>(tsid::lazy_indexing, false, true);
    settings->Set<int>(tsid::posix_fs_acl_mode, 0, true);
    settings->Set<int>(tsid::windows_fs_acl_mode, 0, true);
    SyncFolder::OnInit();
}

void ServiceFolder::ApplyInitialSettings() {
    PinAgentSettings();
    SyncFolder::ApplyInitialSettings();
}

void ServiceFolder::LoadKnownHosts(const BencodedDict&) { PinAgentSettings(); }

void ServiceFolder::PinAgentSettings() {
    const std::shared_ptr<TransferSettings> settings = GetSettings();
    settings->Set<bool>(tsid::folder_defaults_use_tracker, agentSettings_->Get<bool>(tsid::folder_defaults_use_tracker));
    settings->Set<bool>(tsid::folder_defaults_use_relay, agentSettings_->Get<bool>(tsid::folder_defaults_use_relay));
    settings->Set<int>(tsid::folder_defaults_lan_discovery_mode, 3);
    settings->Set<std::string>(tsid::folder_defaults_known_hosts,
                               agentSettings_->Get<std::string>(tsid::folder_defaults_known_hosts));
    settings->Set<int>(tsid::reset_file_error_interval, 10);
    settings->Set<int>(tsid::state_notify_interval, 1);
}

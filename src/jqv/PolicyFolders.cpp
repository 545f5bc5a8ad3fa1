#include "jqv/PolicyFolders.h"

#include <cstdlib>
#include <utility>

#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FuseVolume.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/posix/LocalFS.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/PolicyJobs.h"
#include "jqv/PolicyStartIds.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/path/CloudPath.h"
#include "util/path/FolderPathMacros.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kFolderJobLog = 0x20200000;
constexpr uint32_t kFolderJobInfoLog = 0x10200000;
constexpr uint32_t kFolderJobErrorLog = 0x40200000;
constexpr const char kRestrictedText[] = "Only %FOLDERS_STORAGE% location is allowed by policy";
constexpr const char kFoldersStorageMacro[] = "%FOLDERS_STORAGE%";
// History event kinds of a folder job's failure.
constexpr uint32_t kEventFolderRelocate = 7;
constexpr uint32_t kEventFolderAdd = 8;
constexpr ErrorScope kRelocationScope = static_cast<ErrorScope>(3);

const BencodedDict* FolderJobDict(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

std::string JoinFolderPath(const std::string& dir, const std::string& name) {
    char* joined = PathJoin(dir.c_str(), name.c_str());
    std::string result = joined != nullptr ? joined : std::string();
    free(joined);
    return result;
}

std::string NormalizedStoragePath(const std::string& path) {
    const std::string expanded = ExpandPathMacros(path);
    return expanded.empty() ? expanded : LocalFS::NormalizePath(expanded);
}

bool FolderKeyWrites(const FolderKey* key) { return key != nullptr && key->secret != nullptr && key->secret->IsReadWrite(); }

std::string FolderKeyIdText(const FolderKey* key) { return key != nullptr ? key->GetIdHex() : std::string(); }

// The same secret, hashing algorithm and key tokens in a key no folder holds.
std::shared_ptr<FolderKey> CopyFolderKey(const FolderKey& key) {
    std::shared_ptr<FolderKey> copy = FolderKey::Create(key, key.secret);
    if (copy == nullptr) return nullptr;
    key.tokenLock.ReadLock();
    copy->olderToken = key.olderToken;
    copy->newerToken = key.newerToken;
    key.tokenLock.ReadUnlock();
    return copy;
}

// The text after the last '/'.
std::string FolderPathLastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool FolderVolumeInUse(BaseTransfer* transfer) {
    if (transfer == nullptr || !transfer->HasFilesController()) return false;
    const SyncFolder* folder = transfer->AsSyncFolder();
    return folder != nullptr && folder->IsFuseInUse();
}

std::string FolderVirtualPath(BaseTransfer* transfer) {
    if (transfer == nullptr || !transfer->HasFilesController()) return std::string();
    const SyncFolder* folder = transfer->AsSyncFolder();
    return folder != nullptr ? folder->GetVirtualFolder() : std::string();
}

}  // namespace

// ---- Path rules

std::string BuildCacheFolderPath(const std::string& prefix, const std::string& jobName,
                                 const std::string& mountPoint) {
    const char separator = !prefix.empty() && prefix.front() == '\\' ? '\\' : '/';
    std::string result = prefix.size() == 1 && prefix.front() == separator ? std::string() : prefix;
    if (!jobName.empty()) {
        result.push_back(separator);
        result.append(jobName);
    }
    result.push_back(separator);
    result.append(FolderPathLastComponent(mountPoint));
    return result;
}

bool IsInsideFoldersStorage(const std::string& path) {
    if (path.empty()) return false;
    const std::string storage = NormalizedStoragePath(GetFoldersStoragePath());
    if (storage.empty()) return false;
    const std::string normalized = NormalizedStoragePath(path);
    if (normalized == storage) return true;
    return normalized.size() > storage.size() && normalized.compare(0, storage.size(), storage) == 0 &&
           (storage.back() == '/' || normalized[storage.size()] == '/');
}

bool IsSafeJobName(const std::string& name) {
    if (name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string UnsafeJobNameError(const std::string& name) {
    // The name may hold a NUL: only its printable start goes into the text.
    return StrFormat("Folder name \"%s\" must be a single path component", name.c_str());
}

// ---- The folders of the policy

struct PolicyFolders::Processing {
    const std::shared_ptr<PolicyJobEntry>& entry;
    BaseTransfer* existing = nullptr;
    std::string jobId;
};

PolicyFolders::PolicyFolders(PolicyJobs& jobs, PolicyJobHost& host, PolicyStartIds* startIds,
                             std::shared_ptr<TransferSettings> settings,
                             std::map<int64_t, CustomPathCacheEntry>& customPaths)
    : jobs_(jobs), host_(host), startIds_(startIds), settings_(std::move(settings)), customPaths_(customPaths) {}

int64_t PolicyFolders::WallNow() const { return CoreWallNow.load(std::memory_order_relaxed); }

bool PolicyFolders::IsRestrictedAccess() const {
    return settings_ != nullptr && settings_->Get<bool>(tsid::mc_restricted_access);
}

bool PolicyFolders::IsPathAllowedByPolicy(const std::string& path) const {
    if (!IsRestrictedAccess()) return true;
    if (CloudPathT<std::string_view>::IsCloudPath(path)) return false;
    return IsInsideFoldersStorage(path);
}

std::string PolicyFolders::GetDefaultJobFolder() const {
    if (!foldersStorage_) foldersStorage_ = GetFoldersStoragePath();
    return foldersStorage_->empty() ? std::string("%DOWNLOADS%") : *foldersStorage_;
}

ResolvedTransferPath PolicyFolders::ResolveJobPath(const PolicyJobEntry& entry, BaseTransfer* existing) const {
    ResolvedTransferPath result;
    BaseTransfer::ResolvedPath resolved = BaseTransfer::ResolvePathMacro(entry.path, existing);
    result.kind = resolved.kind;
    result.path = std::move(resolved.path);
    result.error = std::move(resolved.error);

    if (existing == nullptr && IsRestrictedAccess() && !entry.path.empty() && entry.path.front() == '%' &&
        entry.path.rfind(kFoldersStorageMacro, 0) != 0 && entry.path != kUserDefinedPathMacro) {
        return ResolvedTransferPath{0, std::string(), kRestrictedText};
    }
    if (result.kind == BaseTransfer::kUserDefinedPath) {
        if (existing != nullptr && existing->IsUserDefinedPath()) return result;
        if (auto it = customPaths_.find(entry.jid); it != customPaths_.end()) result.path = it->second.path;
        return result;
    }
    if (result.kind == BaseTransfer::kGetFilesPath || !result.error.empty()) return result;
    if (!entry.path.empty()) return result;
    if (entry.name.empty()) {
        result.error = StrFormat("\"%s\" and \"%s\" params not found", "path", "name");
        return result;
    }
    if (!IsSafeJobName(entry.name)) {
        result.error = UnsafeJobNameError(entry.name);
        return result;
    }
    result.path = JoinFolderPath(GetDefaultJobFolder(), entry.name);
    return result;
}

void PolicyFolders::ReportJobError(const PolicyJobEntry& entry, SYNC_ERROR code, const std::string& text) const {
    host_.ReportJobError(entry.key, code, text);
}

void PolicyFolders::ReportJobStatus(const PolicyJobEntry& entry, const std::string& status) const {
    host_.ReportJobStatus(entry.key, status);
}

void PolicyFolders::SweepCustomPaths(int64_t ttl) {
    const int64_t now = WallNow();
    SyncManager* core = SyncManager::syncManager;
    for (auto it = customPaths_.begin(); it != customPaths_.end();) {
        CustomPathCacheEntry& entry = it->second;
        if (entry.transferId != 0) {
            BaseTransfer* transfer =
                core != nullptr ? core->GetTransferById(static_cast<uint64_t>(entry.transferId)) : nullptr;
            // As the disconnect decides: the stored disconnectable flag is
            // never set on a folder the agent makes.
            if (transfer != nullptr && transfer->IsUserDefinedPath()) {
                entry.path = FolderVolumeInUse(transfer) ? FolderVirtualPath(transfer) : transfer->GetPath();
                entry.activeTime = now;
            } else {
                entry.transferId = 0;
            }
        }
        if (entry.activeTime < now && now - entry.activeTime > ttl)
            it = customPaths_.erase(it);
        else
            ++it;
    }
}

void PolicyFolders::BeginPass() {
    inPass_ = true;
    TransfersChanged();
}

void PolicyFolders::EndPass() {
    inPass_ = false;
    TransfersChanged();
}

void PolicyFolders::TransfersChanged() { DropIndexes(); }

void PolicyFolders::DropIndexes() const {
    indexed_ = false;
    pathIndex_.clear();
    shareIndex_.clear();
    indexedMounts_.clear();
    indexedSecrets_.clear();
}

void PolicyFolders::IndexTransfer(BaseTransfer* transfer) const {
    const auto add = [transfer](std::unordered_map<std::string_view, IndexedTransfer>& index, std::string_view key) {
        const auto [it, added] = index.try_emplace(key, IndexedTransfer{transfer, false});
        if (!added) it->second.more = true;
    };
    const std::string& path = transfer->GetPath();
    add(pathIndex_, path);
    std::string mount = FolderVirtualPath(transfer);
    if (!mount.empty() && mount != path) add(pathIndex_, indexedMounts_.emplace_back(std::move(mount)));
    if (std::shared_ptr<SyncSecret> secret = transfer->GetSecret()) {
        const ByteVector& share = secret->GetShareID();
        add(shareIndex_, std::string_view(reinterpret_cast<const char*>(share.data()), share.size()));
        indexedSecrets_.push_back(std::move(secret));
    }
}

void PolicyFolders::BuildIndexes() const {
    if (indexed_) return;
    const std::vector<BaseTransfer*>& transfers = SyncManager::syncManager->GetTransfers();
    pathIndex_.reserve(transfers.size() + 1);
    shareIndex_.reserve(transfers.size() + 1);
    indexedSecrets_.reserve(transfers.size() + 1);
    for (BaseTransfer* transfer : transfers) IndexTransfer(transfer);
    indexed_ = true;
}

BaseTransfer* PolicyFolders::FindTransferByShareId(const ByteVector& shareId) const {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return nullptr;
    // Outside a pass one question does not pay for an index.
    if (!inPass_) return core->GetTransferByShareID(shareId);
    BuildIndexes();
    const auto found =
        shareIndex_.find(std::string_view(reinterpret_cast<const char*>(shareId.data()), shareId.size()));
    if (found == shareIndex_.end()) return nullptr;
    if (!found->second.transfer->IsBeingRemoved()) return found->second.transfer;
    if (!found->second.more) return nullptr;
    // Rare: the first of several is going; the next one in the core's order.
    for (BaseTransfer* transfer : core->GetTransfers()) {
        if (transfer->IsBeingRemoved()) continue;
        const std::shared_ptr<SyncSecret> secret = transfer->GetSecret();
        if (secret != nullptr && secret->GetShareID() == shareId) return transfer;
    }
    return nullptr;
}

bool PolicyFolders::HasFolderPathConflict(Processing& work, const std::string& path) const {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return false;
    // Every job of a pass asks: the index is built once per pass, or for
    // this one question outside a pass.
    BuildIndexes();
    BaseTransfer* other = nullptr;
    if (const auto found = pathIndex_.find(path); found != pathIndex_.end()) {
        if (found->second.transfer != work.existing) {
            other = found->second.transfer;
        } else if (found->second.more) {
            // Rare: another transfer besides the job's own; the conflict
            // names the last one in the core's order.
            const std::vector<BaseTransfer*>& transfers = core->GetTransfers();
            for (auto it = transfers.rbegin(); it != transfers.rend() && other == nullptr; ++it)
                if (*it != work.existing && ((*it)->GetPath() == path || FolderVirtualPath(*it) == path)) other = *it;
        }
    }
    if (!inPass_) DropIndexes();
    if (other != nullptr) {
        const std::string text = StrFormat("%s Conflicting job: %s", SyncErrorMessage(SE_SM_DUPLICATE_FOLDER).c_str(),
                                           other->GetName().c_str());
        work.entry->SetError(SE_SM_DUPLICATE_FOLDER, text);
        ReportJobError(*work.entry, SE_SM_DUPLICATE_FOLDER, work.entry->errorMessage);
        return true;
    }
    return false;
}

bool PolicyFolders::HasVolumeConflict(Processing& work, const std::string& path) const {
    const std::optional<std::string> other = FuseVolume::FindFuseConflict(work.existing, path);
    if (!other) return false;
    if (FolderVolumeInUse(work.existing) && FolderVirtualPath(work.existing) == path) return false;
    const std::string text =
        StrFormat("%s Conflicting job: %s", SyncErrorMessage(SE_FUSE_RESTRICTED_AREA).c_str(), other->c_str());
    work.entry->SetError(SE_FUSE_RESTRICTED_AREA, text);
    ReportJobError(*work.entry, SE_FUSE_RESTRICTED_AREA, work.entry->errorMessage);
    return true;
}

int PolicyFolders::ProcessSyncFolder(const std::shared_ptr<PolicyJobEntry>& entry, int folderClass) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr || entry == nullptr || entry->key == nullptr || entry->key->secret == nullptr)
        return kJobFailed;
    const BencodedDict& job = entry->Dict();
    const char* state = host_.JobLogState();
    const int64_t policyId = host_.JobLogPolicyId();

    Processing work{entry, nullptr, std::string()};
    BaseTransfer* bound = nullptr;
    if (!jobs_.FindJobTransfer(job, BaseTransfer::kSyncFolderKind, bound, work.jobId)) return kJobFailed;

    const BencodedDict* preferences = FolderJobDict(job, "preferences");
    const bool selective = preferences != nullptr && preferences->GetBoolFromInt("sync_level", true);
    const BencodedDict* filePolicy = FolderJobDict(job, "file_policy");

    const bool needsPolicy = entry->type == "cache" || entry->type == "hybrid";
    if (needsPolicy != (filePolicy != nullptr)) return kJobFailed;

    if (bound != nullptr) {
        const bool gatewayCache = bound->HasFilesController() ? bound->IsGatewayCache() : false;
        if (gatewayCache != (filePolicy != nullptr)) return kJobFailed;
        if (PlatformApiConstantTrue() && selective != bound->IsSelectiveSync()) {
            ReportJobError(*entry, SE_FS_NO_FOLDER, "Changing selective sync mode is not supported");
            return kJobFailed;
        }
        work.existing = bound;
    } else {
        work.existing = FindTransferByShareId(entry->key->secret->GetShareID());
    }

    if (work.existing != nullptr) {
        const std::shared_ptr<FolderKey> current = work.existing->GetFolderKey();
        const int same = current != nullptr ? current->UpdateKeyTokens(*entry->key) : 0;
        if (same == 0) {
            LogPrintMasked(kFolderJobLog, "JQV[%s][%Ld]: recreate folder, old permissions: %d, new permissions: %d",
                           state, policyId, FolderKeyWrites(current.get()) ? 1 : 0,
                           FolderKeyWrites(entry->key.get()) ? 1 : 0);
            jobs_.ForgetTransfer(work.existing);
            core->DeactivateTransfer(work.existing, false);
            TransfersChanged();
            work.existing = nullptr;
        } else if (same == 1) {
            LogPrintMasked(kFolderJobLog, "JQV[%s][%Ld]: change folder permissions from %d to %d", state, policyId,
                           FolderKeyWrites(current.get()) ? 1 : 0, FolderKeyWrites(entry->key.get()) ? 1 : 0);
            work.existing->SetKey(entry->key);
            // The share index views the old key's secret.
            TransfersChanged();
        }
    }

    // A newer start id took the folder away: it is made again below.
    if (startIds_ != nullptr && work.existing != nullptr && startIds_->ProcessTransferStartId(work.existing, job)) {
        TransfersChanged();
        work.existing = nullptr;
    }

    const ResolvedTransferPath resolved = ResolveJobPath(*entry, work.existing);
    if (!resolved.error.empty()) {
        LogPrintMasked(kFolderJobLog, "JQV[%s][%Ld]: %s", state, policyId, resolved.error.c_str());
        ReportJobError(*entry, SE_FS_NO_FOLDER, resolved.error);
        return kJobFailed;
    }
    if (resolved.kind == BaseTransfer::kUserDefinedPath && resolved.path.empty()) {
        const std::string shareId = FolderKeyIdText(entry->key.get());
        LogPrintMasked(kFolderJobLog,
                       "JQV[%s][%Ld]: Postponed adding of folder with share id \"%s\". User must choose path", state,
                       policyId, shareId.c_str());
        if (work.existing != nullptr) {
            LogPrintMasked(kFolderJobLog,
                           "JQV[%s][%Ld]: Removing old folder with share id \"%s\" due to changed path to macro %s",
                           state, policyId, shareId.c_str(), kUserDefinedPathMacro);
            jobs_.ForgetTransfer(work.existing);
            TransfersChanged();
            if (!core->DeactivateTransfer(work.existing, false))
                ReportAssertFailure(QS_ASSERT_SOURCE("jqv/PolicyFolders"), __LINE__, kAssertCode);
            work.existing = nullptr;
        }
        ReportJobStatus(*entry, "path not selected");
        return kJobPostponed;
    }

    const bool systemPlaceholders = job.GetBool(
        "system_native_placeholders", settings_ != nullptr && settings_->Get<bool>(tsid::system_native_placeholders));
    const bool onDemand = PlatformApiConstantTrue() && selective &&
                          ((work.existing == nullptr && systemPlaceholders) || FolderVolumeInUse(work.existing));

    std::string path;
    std::string mount;
    if (onDemand) {
        mount = resolved.path;
        std::string cache;
        if (work.existing != nullptr && !work.existing->GetPath().empty()) {
            cache = work.existing->GetPath();
            mount = FolderVirtualPath(work.existing);
        } else {
            cache = job.GetStringCopy("fsFuseCachePath");
            if (cache.empty()) {
                std::string prefix = preferences != nullptr ? preferences->GetStringCopy("fs_fuse_storage_prefix")
                                                            : std::string();
                if (prefix.empty() && settings_ != nullptr)
                    prefix = settings_->Get<std::string>(tsid::fs_fuse_storage_prefix);
                const std::string mountName = FolderPathLastComponent(mount);
                if (prefix.empty()) {
                    const size_t slash = mount.rfind('/');
                    const std::string parent = slash == std::string::npos ? std::string() : mount.substr(0, slash);
                    cache = JoinFolderPath(parent, StrFormat(".%s.cache", mountName.c_str()));
                } else if (!IsSafeJobName(entry->name)) {
                    entry->SetError(SE_FS_NO_FOLDER, UnsafeJobNameError(entry->name));
                    ReportJobError(*entry, SE_FS_NO_FOLDER, entry->errorMessage);
                    return kJobFailed;
                } else {
                    cache = BuildCacheFolderPath(prefix, entry->name, mount);
                }
            }
        }
        if (HasFolderPathConflict(work, cache) || HasFolderPathConflict(work, mount) ||
            HasVolumeConflict(work, cache) || HasVolumeConflict(work, mount))
            return kJobFailed;
        const char* refusal = nullptr;
        if (mount == cache)
            refusal = "Transparent Selective Rezo mountpoint and cache folder cannot use same directory";
        else if (mount.empty() || cache.empty() || !IsAbsolutePath(mount.c_str()) || !IsAbsolutePath(cache.c_str()))
            refusal = "It's not possible to use relative path for Transparent Selective Rezo mountpoint and cache folder";
        if (refusal != nullptr) {
            entry->SetError(SE_FS_NO_FOLDER, refusal);
            ReportJobError(*entry, SE_FS_NO_FOLDER, entry->errorMessage);
            return kJobFailed;
        }
        path = cache;
    } else {
        if (HasVolumeConflict(work, resolved.path)) return kJobFailed;
        std::string expandError;
        path = BaseTransfer::ResolveJobPath(resolved.path, work.existing, expandError);
        if (HasFolderPathConflict(work, path)) return kJobFailed;
    }

    if (path.empty()) {
        LogPrintMasked(kFolderJobLog, "JQV[%s][%Ld]: empty path, seems like template needs active user", state,
                       policyId);
        return kJobFailed;
    }
    LogPrintMasked(kFolderJobLog, "JQV[%s][%Ld]: folder info - shareid: %s, access: %s, path: \"%s\"", state,
                   policyId, FolderKeyIdText(entry->key.get()).c_str(), FolderKeyWrites(entry->key.get()) ? "rw" : "ro",
                   path.c_str());

    if (work.existing != nullptr && FolderVolumeInUse(work.existing) && FolderVirtualPath(work.existing) != mount) {
        LogPrintMasked(kFolderJobLog,
                       "JQV[%s][%Ld]: recreate folder, old virtual folder: %s, new virtual folder: %s, folder path: %s",
                       state, policyId, FolderVirtualPath(work.existing).c_str(), mount.c_str(),
                       work.existing->GetPath().c_str());
        jobs_.ForgetTransfer(work.existing);
        core->DeactivateTransfer(work.existing, false);
        TransfersChanged();
        work.existing = nullptr;
    }

    BaseTransfer::MCInfo identity;
    identity.startId = job.GetInt64("startId", 0);
    identity.jid = job.GetInt64("jid", 0);
    identity.jrid = job.GetInt64("jrid", 0);
    identity.jobId = work.jobId;
    const std::string eventMeta = job.GetStringCopy("eventMeta");
    const bool userPath = entry->IsUserDefinedPath();
    BaseTransfer* folder = work.existing;

    if (folder == nullptr) {
        LogPrintMasked(kFolderJobInfoLog, "JQV[%s][%Ld]: folder %s doesn't exist, trying to create", state, policyId,
                       path.c_str());
        if (!userPath && !IsPathAllowedByPolicy(path)) return FailFolder(work, nullptr, SE_FS_RESTRICTED_AREA, kRestrictedText);
        const bool readWrite = FolderKeyWrites(entry->key.get());
        const bool virtualMode =
            job.GetBoolFromInt("virtual", false) || (g_coreSettings.managed_selective_sync != 0 && selective);
        AddTransferParams params;
        params.path = path;
        params.secondPath = mount;
        // A key re-applied from a folder that is gone or being made again
        // carries that folder's peer id: the new folder gets its own.
        if (!entry->key->GetPeerID().IsEmpty()) {
            if (std::shared_ptr<FolderKey> own = CopyFolderKey(*entry->key)) entry->key = std::move(own);
        }
        params.folderKey = entry->key;
        params.force = entry->force;
        params.name = entry->name;
        params.metadata = eventMeta;
        params.ignoreListText = preferences != nullptr ? preferences->GetStringCopy("ignore_list") : std::string();
        params.folderType = static_cast<uint32_t>(folderClass);
        params.selectiveSync = selective;
        params.userDefinedPath = userPath;
        params.mcInfo = identity;
        if (virtualMode)
            params.accessType = readWrite ? AddTransferParams::kOnDemandReadWrite : AddTransferParams::kOnDemandReadOnly;
        else
            params.accessType = readWrite ? AddTransferParams::kReadWrite : AddTransferParams::kReadOnly;
        if (filePolicy != nullptr) params.filePolicy = std::make_shared<BencodedDict>(*filePolicy);
        ErrorInfo error;
        folder = core->AddTransfer(params, error, preferences, nullptr);
        if (folder == nullptr) {
            TransfersChanged();
            return FailFolder(work, nullptr, error.code, error.GetText());
        }
        // Made here and nothing else changed: it joins the indexes.
        if (indexed_) IndexTransfer(folder);
        folder->SetPathMacros(MakeUserProfileMacroMap());
    } else {
        if (folder->IsBeingRemoved()) {
            LogPrintMasked(kFolderJobErrorLog, "JQV[%s][%Ld]: folder \"%s\" is awaiting removal", state, policyId,
                           FolderKeyIdText(entry->key.get()).c_str());
            ReportJobError(*entry, SE_SM_SYNC_FOLDER_DELETE_PENDING, std::string());
            return kJobFailed;
        }
        if (folder->GetPath() != path && !userPath && !IsPathAllowedByPolicy(path))
            return FailFolder(work, folder, SE_FS_RESTRICTED_AREA, kRestrictedText);
        const int moved = RelocateFolder(*folder, path, preferences);
        // Told to the listeners only when it changes.
        if (folder->GetMetadata() != eventMeta) folder->SetMetadata(eventMeta);
        folder->SetMCInfo(identity);
        if (moved != kJobUpToDate) return FailFolder(work, folder, 0, std::string());
        if (folder->IsUserDefinedPath() && !userPath) folder->SetUserDefinedPath(false);
    }
    jobs_.jobMap[work.jobId] = folder;

    if (preferences != nullptr) ApplyTransferPreferences(*folder, preferences);
    if (filePolicy != nullptr) {
        if (SyncFolder* syncFolder = folder->AsSyncFolder()) syncFolder->SetFilePolicy(*filePolicy);
    }
    if (folder->IsUserDefinedPath()) {
        CustomPathCacheEntry& remembered = customPaths_[entry->jid];
        remembered.path = FolderVolumeInUse(folder) ? mount : path;
        remembered.transferId = static_cast<int64_t>(folder->GetId());
        remembered.activeTime = WallNow();
    }
    return kJobUpToDate;
}

int PolicyFolders::FailFolder(Processing& work, BaseTransfer* folder, SYNC_ERROR code, const std::string& text) {
    const PolicyJobEntry& entry = *work.entry;
    if (folder != nullptr && code == 0) {
        if (const FolderState* state = folder->GetFolderState()) code = state->GetScopeErrorCode(kRelocationScope);
    }
    const bool relocating = folder != nullptr;
    const std::string shareId = FolderKeyIdText(entry.key.get());
    if (!jobs_.ShouldReportFailure(work.jobId, code)) {
        jobs_.RememberReportedFailure(work.jobId, code);
        work.entry->SetError(code, std::string());
    } else {
        const std::string detail = text.empty() && code != 0 ? SyncErrorMessage(code) : text;
        LogPrintMasked(kFolderJobErrorLog,
                       relocating ? "JQV[%s][%Ld]: failed to relocate folder \"%s\": %s"
                                  : "JQV[%s][%Ld]: can't add folder \"%s\": %s",
                       host_.JobLogState(), host_.JobLogPolicyId(), shareId.c_str(), detail.c_str());
        const std::string eventText =
            StrFormat(relocating ? "Failed to relocate folder: %s" : "Failed to add folder: %s", detail.c_str());
        std::shared_ptr<HistoryEvent> event =
            MakeHistoryEvent(relocating ? kEventFolderRelocate : kEventFolderAdd, kHistoryError, code, eventText,
                             entry.Dict().GetStringCopy("name"), ByteVector());
        event->meta = entry.Dict().GetStringCopy("eventMeta");
        jobs_.ReportJobFailureEvent(work.jobId, code, std::move(event));
        work.entry->SetError(code, eventText);
    }
    ReportJobError(entry, code, text);
    return kJobFailed;
}

BaseTransfer* PolicyFolders::CreateSyncTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& job) {
    if (key == nullptr || key->secret == nullptr || SyncManager::syncManager == nullptr) return nullptr;
    auto entry = std::make_shared<PolicyJobEntry>("sync", job, key);
    ProcessSyncFolder(entry, kRemoteFunctionFolder);
    return SyncManager::syncManager->GetTransferByShareID(key->secret->GetShareID());
}

int PolicyFolders::RelocateFolder(BaseTransfer& folder, const std::string& path, const BencodedDict* preferences) {
    if (folder.GetPath() == path) return kJobUpToDate;
    TransfersChanged();
    if (preferences != nullptr) {
        uint32_t flags = 0;
        const ErrorInfo cluster = folder.ApplyClusterInfo(*preferences, flags);
        if (!cluster.HasError() && flags != 0) folder.RestartDiscovery(true);
    }
    LogPrintMasked(kFolderJobLog, "JQV[%s][%Ld]: changing folder path from \"%s\" to \"%s\"", host_.JobLogState(),
                   host_.JobLogPolicyId(), folder.GetPath().c_str(), path.c_str());
    SyncFolder* syncFolder = folder.AsSyncFolder();
    const ErrorInfo moved = syncFolder != nullptr ? syncFolder->SetPath(path, true) : ErrorInfo(SE_FS_NO_FOLDER);
    if (!moved.HasError()) return kJobUpToDate;
    folder.ReportError(kRelocationScope, moved.code != 0 ? moved.code : SE_FS_NO_FOLDER, false, moved.GetText());
    LogPrintMasked(kFolderJobErrorLog, "JQV[%s][%Ld]: can't relocate folder - code: %s", host_.JobLogState(),
                   host_.JobLogPolicyId(), moved.GetText().c_str());
    return kJobFailed;
}

void PolicyFolders::ApplyTransferPreferences(BaseTransfer& transfer, const BencodedDict* preferences) {
    if (preferences == nullptr) return;
    if (preferences->GetBool("paused", false)) transfer.Pause(BaseTransfer::kPauseUser, {});
    else transfer.Unpause(BaseTransfer::kPauseUser, {});
    transfer.SetPriority(preferences->GetInt("priority", 5));
    transfer.SetInitialSyncingState(preferences->GetInt("initial_syncing", 0));
    uint32_t flags = 0;
    transfer.SetSettings(*preferences, flags);
    if (const BencodedDict* peers = FolderJobDict(*preferences, "peers"); peers != nullptr && transfer.ApplyPeersPolicy(*peers))
        flags |= 2;
    if ((flags & 2) != 0) transfer.RestartDiscovery(true);
    if (transfer.GetTransferKind() == BaseTransfer::kSyncFolderKind) {
        if (const std::shared_ptr<SyncFilesController> controller = transfer.GetFilesController())
            controller->UpdateIgnoreListMC(preferences->GetStringCopy("ignore_list"));
    }
}

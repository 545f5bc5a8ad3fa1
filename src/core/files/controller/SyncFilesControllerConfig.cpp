// The controller's "fc" record in the transfer's stored state: writing it,
// reading it back and the set-up of a folder restored from it.

#include <memory>
#include <string>
#include <utility>

#include "fs/ClusterRole.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/db/PreviousJobRunContext.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/jobs/InitFilesControllerJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/SyncMutexFile.h"
#include "crypto/FolderKey.h"
#include "events/PeerID.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/acl/FSAcl.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char kConfigSource[] = QS_ASSERT_SOURCE("fs/SyncFilesController");

const BencodedDict& FcConfigEmptyDict() {
    static const BencodedDict empty;
    return empty;
}

// The record itself, or the dictionary under its own "fc" key.
const BencodedDict& FcConfigWorkingDict(const BencEntity& stored) {
    if (stored.GetType() != BENC_DICT) return FcConfigEmptyDict();
    const auto& dict = static_cast<const BencodedDict&>(stored);
    const BencEntity* inner = dict.Get("fc");
    if (inner != nullptr && inner->GetType() == BENC_DICT) return static_cast<const BencodedDict&>(*inner);
    return dict;
}

bool FcConfigNamesDatabase(const BencodedDict& dict) {
    return dict.Get("db_name") != nullptr || dict.Get("db_path") != nullptr;
}

void FcConfigKey(BencodeWriter& w, const char* key) { w.WriteCString(key); }

void FcConfigFlag(BencodeWriter& w, const char* key, bool value) {
    FcConfigKey(w, key);
    w.WriteInt(value ? 1 : 0);
}

// A sub-record whose owner keeps no live form of it goes back as it was read.
void FcConfigAsRead(BencodeWriter& w, const BencodedDict* stored, const char* key) {
    if (stored == nullptr) return;
    const BencEntity* value = stored->Get(key);
    if (value == nullptr) return;
    FcConfigKey(w, key);
    w.WriteEntity(*value);
}

template <class T>
T FcConfigSetting(const std::shared_ptr<TransferSettings>& settings, uint64_t id, T fallback) {
    return settings ? settings->Get<T>(id) : fallback;
}

}  // namespace

bool SyncFilesController::HasStoredDatabase(const BencEntity& stored) {
    if (stored.GetType() != BENC_DICT) return false;
    const auto& dict = static_cast<const BencodedDict&>(stored);
    if (FcConfigNamesDatabase(dict)) return true;
    const BencEntity* inner = dict.Get("fc");
    return inner != nullptr && inner->GetType() == BENC_DICT && FcConfigNamesDatabase(static_cast<const BencodedDict&>(*inner));
}

const BencodedDict& SyncFilesController::GetStoredConfig() const {
    return storedConfig ? *storedConfig : FcConfigEmptyDict();
}

void SyncFilesController::WriteConfig(BencodeWriter& w) const {
    const BencodedDict* stored = storedConfig.get();
    const ShareContext& ctx = *shareContext;

    if (trashFolder) {
        FcConfigFlag(w, "delete_to_trash", trashFolder->IsEnabled());
    } else {
        FcConfigAsRead(w, stored, "delete_to_trash");
    }
    std::string dbName = Database().GetFileName();
    if (dbName.empty() && stored != nullptr) dbName = stored->GetString("db_name");
    if (!dbName.empty()) {
        FcConfigKey(w, "db_name");
        w.WriteString(dbName.data(), static_cast<uint32_t>(dbName.size()));
    }
    FcConfigFlag(w, "db_locate_in_prefs_folder", database.IsInPrefsFolder());
    FcConfigFlag(w, "continuous_file_transfer", continuousTransfer);
    FcConfigFlag(w, "fs_notifications", watch.AreNotificationsEnabled());
    FcConfigFlag(w, "initial_periodic", scans.IsInitialPending());
    FcConfigFlag(w, "scan_ever_started", (scans.GetEverStarted() & 1) != 0);
    FcConfigKey(w, "prefs_folder_name");
    w.WriteString(prefsFolderName.data(), static_cast<uint32_t>(prefsFolderName.size()));
    FcConfigFlag(w, "periodic_enabled", scans.IsPeriodicEnabled());
    FcConfigKey(w, "sign_files");
    w.WriteInt64(ctx.signFilesMode);
    FcConfigFlag(w, "selective_sync", selectiveSync);
    FcConfigFlag(w, "system_native_placeholders", placeholders);
    FcConfigKey(w, "creation_time");
    w.WriteInt64(static_cast<int64_t>(creationTime));
    FcConfigKey(w, "max_path_component_length");
    w.WriteInt64(ctx.maxPathComponentLength);
    FcConfigFlag(w, "children_selected_for_download", childrenSelectedForDownload);
    FcConfigFlag(w, "ignore_acl_protected_flag", ignoreAclProtectedFlag);
    FcConfigKey(w, "cluster_role");
    w.WriteInt(ctx.clusterRole);
    FcConfigKey(w, "cluster_type");
    w.WriteInt64(ctx.clusterType);
    FcConfigKey(w, "cluster_id");
    w.WriteByteVector(ctx.remoteClusterId);
    FcConfigKey(w, "acl_modes");
    w.WriteRaw("l");
    w.WriteInt64(ctx.posixAclMode);
    w.WriteInt64(ctx.windowsAclMode);
    w.WriteRaw("e");
    FcConfigKey(w, "default_acls");
    w.WriteRaw("l");
    for (int32_t kind = 0; kind < 6; ++kind) {
        for (const auto& [type, acl] : ctx.defaultAcls[kind]) {
            if (!acl) continue;
            BencodedDict form;
            acl->ToDict(form);
            w.WriteRaw("d");
            FcConfigKey(w, "acl");
            w.WriteEntity(form);
            FcConfigKey(w, "ft");
            w.WriteInt(kind);
            w.WriteRaw("e");
        }
    }
    w.WriteRaw("e");
    FcConfigKey(w, "id_high");
    w.WriteInt64(static_cast<int64_t>(rootFileId[0]));
    FcConfigKey(w, "id_low");
    w.WriteInt64(static_cast<int64_t>(rootFileId[1]));
    if (mutexFile) mutexFile->Serialize(w);
    if (lists.GetIgnoreList()) {
        lists.WriteIgnoreListState(w);
    } else {
        FcConfigAsRead(w, stored, "file_ignore_list");
    }
    if (lists.GetStreamList()) {
        lists.WriteStreamWhiteListState(w);
    } else {
        FcConfigAsRead(w, stored, "stream_white_list");
    }
    // Folder scans: the finished and the running ones.
    scans.WriteHistory(w);
    removals.WriteKept(w);
    FcConfigKey(w, "fs_bridge_params");
    w.WriteRaw("d");
    FcConfigKey(w, "win");
    w.WriteRaw("d");
    FcConfigFlag(w, "use_ext_dir_info", ctx.dirInfoOption);
    FcConfigFlag(w, "use_get_final_path_name_by_handle", ctx.finalPathOption);
    w.WriteRaw("e");
    w.WriteRaw("e");
    if (ctx.probes) {
        ctx.probes->Save(w);
    } else {
        FcConfigAsRead(w, stored, "fs_probes");
    }
    WritePreviousRunContext(w);
}

void SyncFilesController::SaveConfig(BencodeWriter& w) const {
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: save config (%d)", &name, initialized ? 1 : 0);
    FcConfigKey(w, "fc");
    w.WriteRaw("d");
    if (initialized) {
        WriteConfig(w);
    } else if (storedConfig) {
        for (const auto& [key, value] : storedConfig->GetDictMap()) {
            w.WriteString(key.data(), static_cast<uint32_t>(key.size()));
            w.WriteEntity(value);
        }
    }
    w.WriteRaw("e");
    if (IsVirtual()) LogPrintMasked(LOG_FILES, "FC[%R]: commit_applied = %d", &name, commitEntry.IsApplied() ? 1 : 0);
}

BencodedDict SyncFilesController::GetConfig() const {
    BencodeWriter w;
    w.WriteRaw("d");
    SaveConfig(w);
    w.WriteRaw("e");
    const BencodedDict decoded(w.Bytes());
    const BencEntity* fc = decoded.Get("fc");
    if (decoded.GetType() != BENC_DICT || fc == nullptr || fc->GetType() != BENC_DICT) {
        ReportAssertFailure(kConfigSource, __LINE__, kAssertCode);
        return BencodedDict();
    }
    return static_cast<const BencodedDict&>(*fc);
}

void SyncFilesController::RebuildDefaultAcls() {
    ShareContext& ctx = *shareContext;
    for (int32_t kind = 0; kind < 6; ++kind) {
        ctx.defaultAcls[kind].clear();
        if (settings) ctx.defaultAcls[kind] = FSAclBase::GetDefaults(static_cast<FileType>(kind), ctx, *settings);
    }
}

void SyncFilesController::LoadConfig(const AddTransferParams& params, const BencEntity& stored, uint8_t initMode,
                                     bool async, FilesControllerListener* listener_, std::shared_ptr<DiskIO> diskIO_,
                                     std::weak_ptr<ErrorHandler> errorSource_,
                                     std::weak_ptr<JobActivityMonitor> jobMonitor_) {
    CoreLockGuard lock;
    const BencodedDict& dict = FcConfigWorkingDict(stored);
    if (!params.cluster) AssertFailed(kConfigSource, __LINE__, kAssertCode);
    if (!FcConfigNamesDatabase(dict)) {
        Init(params, initMode, listener_, std::move(diskIO_), std::move(errorSource_), std::move(jobMonitor_));
        return;
    }
    // Kept before the set-up: the bridge's path limits read it.
    storedConfig = std::make_unique<BencodedDict>(dict);
    SetUp(params, listener_, std::move(diskIO_), std::move(errorSource_), &dict);

    // A stored cluster member waits as a follower until the cluster says more.
    shareContext->clusterType = static_cast<uint32_t>(dict.GetInt64("cluster_type", 0));
    shareContext->clusterRole = ClusterRole::kNone;
    if (dict.GetInt64("cluster_role", 0) != 0) {
        shareContext->clusterRole = ClusterRole::kFollower;
        shareContext->remoteClusterId = dict.GetBytes("cluster_id");
    }

    continuousTransfer = dict.GetBool("continuous_file_transfer", true);
    watch.SetNotificationsEnabled(dict.GetBool("fs_notifications", true));
    scans.SetInitialPending(dict.GetBool("initial_periodic", false));
    scans.SetEverStarted(dict.GetBool("scan_ever_started", false) ? 1 : 0);
    scans.SetPeriodicEnabled(dict.GetBool("periodic_enabled", true));
    // Without the key the folder's own setting holds, never a forced 1.
    shareContext->signFilesMode = static_cast<uint32_t>(
        dict.GetInt64("sign_files", FcConfigSetting<int>(settings, tsid::transfer_job_sign_files, 0)));
    creationTime = static_cast<uint64_t>(
        dict.GetInt64("creation_time", CoreWallNow.load(std::memory_order_relaxed)));
    childrenSelectedForDownload = dict.GetBool("children_selected_for_download", false);
    ignoreAclProtectedFlag = dict.GetBool("ignore_acl_protected_flag", false);
    selectiveSync = dict.GetBool("selective_sync", params.selectiveSync);

    const BencEntity* modes = dict.Get("acl_modes");
    if (modes != nullptr && modes->GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(*modes);
        if (list.GetCount() > 0) shareContext->posixAclMode = static_cast<uint32_t>(list.GetInt64(0, 0));
        if (list.GetCount() > 1) shareContext->windowsAclMode = static_cast<uint32_t>(list.GetInt64(1, 0));
    } else {
        shareContext->posixAclMode = static_cast<uint32_t>(
            dict.GetInt64("acl_mode", FcConfigSetting<int>(settings, tsid::posix_fs_acl_mode, 0)));
        shareContext->windowsAclMode = static_cast<uint32_t>(FcConfigSetting<int>(settings, tsid::windows_fs_acl_mode, 0));
    }
    const BencEntity* acls = dict.Get("default_acls");
    if (acls != nullptr && acls->GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(*acls);
        for (size_t i = 0; i < list.GetCount(); ++i) {
            const BencodedDict* element = list.GetDict(i);
            const int64_t kind = element != nullptr ? element->GetInt64("ft", 0) : 0;
            const BencEntity* form = element != nullptr ? element->Get("acl") : nullptr;
            if (kind < 0 || kind > 5 || form == nullptr || form->GetType() != BENC_DICT) {
                ReportAssertFailure(kConfigSource, __LINE__, kAssertCode);
                continue;
            }
            BencodedDict copy = static_cast<const BencodedDict&>(*form);
            const int32_t type = copy.GetInt("type", 0);
            std::unique_ptr<FSAclBase> acl = FSAclBase::FromDict(copy);
            if (!acl) {
                ReportAssertFailure(kConfigSource, __LINE__, kAssertCode);
                continue;
            }
            shareContext->defaultAcls[kind][type] = std::move(acl);
        }
    } else {
        RebuildDefaultAcls();
    }
    LoadPreviousRunContext(dict);
    // Folder scans: the stored records come back first.
    LoadScanHistory(dict);
    removals.LoadKept(dict);
    UpdatePeriodicScanEnabled(true);

    // The strategy, its archive from the record and its recheck.
    if (!SetUpStrategy(params, &dict)) return;
    shareContext->placeholders = placeholders;

    if (shareContext->probes && shareContext->bridge && shareContext->folderKey) {
        const PeerID& peer = shareContext->folderKey->GetPeerID();
        shareContext->probes->Load(settings, shareContext->bridge, GetPathForDiskIO(), pathDelimiter, dict,
                                   GetLogTag(), ByteVector(peer.bytes.data(), peer.bytes.size()));
    }
    const BencEntity* bridgeParams = dict.Get("fs_bridge_params");
    if (bridgeParams != nullptr && bridgeParams->GetType() == BENC_DICT) {
        const BencEntity* win = static_cast<const BencodedDict&>(*bridgeParams).Get("win");
        const BencodedDict& flags = win != nullptr && win->GetType() == BENC_DICT
                                        ? static_cast<const BencodedDict&>(*win)
                                        : FcConfigEmptyDict();
        shareContext->dirInfoOption = flags.GetBool("use_ext_dir_info", shareContext->dirInfoOption);
        shareContext->finalPathOption =
            flags.GetBool("use_get_final_path_name_by_handle", shareContext->finalPathOption);
        if (shareContext->bridge)
            shareContext->bridge->SetParams(FSBridgeParams{shareContext->dirInfoOption, shareContext->finalPathOption});
    }
    jobMonitor = std::move(jobMonitor_);
    RunInitJob(dict, initMode, async);
}

void SyncFilesController::CreatePreviousRunContext(const AddTransferParams& params) {
    if (!params.previousRunConfig || !settings || !settings->Get<bool>(tsid::transfer_job_retain_file_hashes)) return;
    previousRunContext = std::make_shared<PreviousJobRunContext>(this, *params.previousRunConfig);
}

void SyncFilesController::LoadPreviousRunContext(const BencodedDict& stored) {
    const BencEntity* value = stored.Get("previous_job_run_context");
    const BencodedDict* holder =
        value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
    if (holder == nullptr) return;
    const BencEntity* fc = holder->Get("fc");
    const bool usable = fc != nullptr && fc->GetType() == BENC_DICT;
    previousRunContext = std::make_shared<PreviousJobRunContext>(this, usable ? *fc : BencodedDict());
}

void SyncFilesController::WritePreviousRunContext(BencodeWriter& w) const {
    if (!previousRunContext) return;
    w.WriteCString("previous_job_run_context");
    w.WriteRaw("d");
    w.WriteCString("fc");
    const BencEntity& fc = previousRunContext->GetPreviousRunConfig();
    if (fc.GetType() == BENC_DICT) {
        w.WriteEntity(fc);
    } else {
        w.WriteRaw("de");
    }
    w.WriteRaw("e");
}

void SyncFilesController::SetPreviousRunContext(std::shared_ptr<PreviousJobRunContext> context) {
    previousRunContext = std::move(context);
}

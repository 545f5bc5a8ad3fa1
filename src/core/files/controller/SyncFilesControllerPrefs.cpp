// The folder's local set-up before its database opens: the preferences
// folder, the root device, the disk I/O pool and the mutex file.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/jobs/InitFilesControllerJob.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ClusterRole.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "util/bencode/bencoding.h"
#include "util/path/FolderPathMacros.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

constexpr int kFcPrefsMacroPasses = 16;

bool FcPrefsIsName(const std::string& name) {
    return name == SyncFilesController::kDefaultPrefsFolderName || name.rfind(".sync.", 0) == 0;
}

// The template with the macros put in as text, before any normalisation:
// what decides whether the place is absolute and free of "..".
std::string FcPrefsExpandAsText(const std::string& pathTemplate, const PathMacroMap& table) {
    std::string out = pathTemplate;
    bool replaced = true;
    for (int pass = 0; pass < kFcPrefsMacroPasses && replaced; ++pass) {
        replaced = false;
        for (const auto& [name, value] : table) {
            const size_t at = out.find(name);
            if (name.empty() || at == std::string::npos) continue;
            out.replace(at, name.size(), value);
            replaced = true;
        }
    }
    return out;
}

bool FcPrefsHasDotDot(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

bool FcPrefsLiesUnder(const std::string& base, const std::string& path) {
    if (base.empty()) return false;
    std::string parent = base;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return IsStrictParentPath(parent, path);
}

}  // namespace

void SyncFilesController::LoadPrefsFolderName(const BencEntity& stored) {
    if (path.empty()) return;
    const auto& dict = static_cast<const BencodedDict&>(stored);
    const BencEntity* named = stored.GetType() == BENC_DICT ? dict.Get("prefs_folder_name") : nullptr;
    std::string name;
    if (named != nullptr) {
        name = named->GetString();
    } else {
        name = settings ? settings->Get<std::string>(tsid::transfer_job_prefs_folder_name)
                        : std::string(kDefaultPrefsFolderName);
    }
    prefsFolderName = name;
    const ByteVector logName = LogName();
    std::string full;
    if (name.find('/') != std::string::npos) {
        PathMacroMap own;
        own["%JOBID%"] = StrFormat("%Lu", listener->GetJobId());
        const PathMacroMap table = BuildPathMacroTable(own);
        auto [expanded, error] = BuildFolderPath(name, own);
        if (!error.empty() || expanded.empty()) {
            LogPrintMasked(LOG_FILES, "FC[%R]: failed to expand %s, error=%s, set default value", &logName,
                           name.c_str(), error.c_str());
            prefsFolderName = kDefaultPrefsFolderName;
        } else {
            // A template from the console may name any place: only one that
            // stays within the folder, the storage folder or the directory
            // root is taken.
            const std::string text = FcPrefsExpandAsText(name, table);
            const char* storage = GetStoragePath();
            const std::string root =
                CoreServices::Get() != nullptr ? CoreServices::Get()->GetDirectoryRoot() : std::string();
            const bool permitted = !text.empty() && text.front() == '/' && !FcPrefsHasDotDot(text) &&
                                   (FcPrefsLiesUnder(path, expanded) || FcPrefsLiesUnder(storage != nullptr ? storage : "", expanded) ||
                                    FcPrefsLiesUnder(root, expanded));
            if (permitted) {
                prefsFolderName = expanded;
                full = expanded;
            } else {
                LogPrintMasked(LOG_FILES, "FC[%R]: prefs folder path \"%s\" is not permitted, set default value",
                               &logName, expanded.c_str());
                ReportFolderError(kErrorScopeFirst, SE_FS_RESTRICTED_AREA, expanded);
                prefsFolderName = kDefaultPrefsFolderName;
            }
        }
    } else if (!FcPrefsIsName(name)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: invalid prefs folder name \"%s\", set default value", &logName,
                       name.c_str());
        prefsFolderName = kDefaultPrefsFolderName;
    }
    // Every fallback lies in the folder, never beside the working directory.
    if (full.empty()) full = JoinPath(path.data(), path.size(), prefsFolderName);
    shareContext->syncFolderPath = full;

    if (!settings) return;
    const TransferSettings::BaseVal* now = settings->GetEffective(tsid::transfer_job_prefs_folder_name);
    if (now != nullptr && now->ro != 0 &&
        settings->Get<std::string>(tsid::transfer_job_prefs_folder_name) == prefsFolderName)
        return;
    settings->Set<std::string>(tsid::transfer_job_prefs_folder_name, prefsFolderName, true);
}

std::string SyncFilesController::GetPrefsFolderPath() const {
    if (path.empty()) return std::string();
    if (!shareContext->syncFolderPath.empty()) return shareContext->syncFolderPath;
    return JoinPath(path.data(), path.size(), prefsFolderName);
}

std::string SyncFilesController::GetPrefsFolderPathUnder(const std::string& newRoot) const {
    const std::string& full = shareContext->syncFolderPath;
    if (full.size() < path.size()) return full;
    return newRoot + full.substr(path.size());
}

void SyncFilesController::InitDiskIOPool() {
    if (!diskIO || GetPathForDiskIO().empty()) return;
    const int size = std::max(settings ? settings->Get<int>(tsid::disk_worker_pool_size) : 4, 1);
    if (settings && settings->Get<bool>(tsid::disk_worker_per_job)) {
        diskPoolId = diskIO->CreateAnonymousPool(static_cast<uint64_t>(size), false);
        ownDiskPool = true;
        return;
    }
    ownDiskPool = false;
    if (listener->IsDeletePending()) {
        diskPoolId = DiskIO::kServicePoolId;
        return;
    }
    const StorageType type = shareContext->bridge ? shareContext->bridge->GetType() : StorageType::Posix;
    diskPoolId = diskIO->CreatePool(type, GetPathForDiskIO(), static_cast<uint64_t>(size), false);
}

void SyncFilesController::UpdateRootDeviceInfo(const std::string& rootPath) {
    // Disk steps call it while the core thread may set the bridge again.
    std::shared_ptr<FSBridgeImplBase> bridge;
    {
        CoreLockGuard lock;
        bridge = shareContext->bridge;
    }
    if (bridge && !bridge->IsCloud()) {
        SetRootFileInfo(bridge->GetFileInfo(rootPath, 4));
        return;
    }
    CoreLockGuard lock;
    ApplyStorageCapabilities();
}

void SyncFilesController::SetRootFileInfo(const SyncFileInfo& info) {
    CoreLockGuard lock;
    const std::shared_ptr<FSBridgeImplBase> bridge = shareContext->bridge;
    if (bridge && !bridge->IsCloud() && info) {
        deviceId = info.GetDeviceID();
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: path: \"%s\", device_id = %Lu", &name, info.GetPath().c_str(), deviceId);
    }
    ApplyStorageCapabilities();
}

namespace {

struct FcPrefsMutexInputs {
    std::shared_ptr<FSBridgeImplBase> bridge;
    ByteVector shareId;
    std::string suffix;
    bool unbuffered = false;
};

std::optional<FcPrefsMutexInputs> FcPrefsGatherMutexInputs(const std::shared_ptr<TransferSettings>& settings,
                                                     const ShareContext& ctx, const FolderKey* key) {
    if (!settings || !settings->Get<bool>(tsid::transfer_job_mutex_lock)) return std::nullopt;
    if (!ctx.bridge || key == nullptr) return std::nullopt;
    FcPrefsMutexInputs in;
    in.bridge = ctx.bridge;
    if (key->secret) in.shareId = key->secret->GetShareID();
    in.suffix = SyncMutexFile::MakeSuffix(key->GetPeerID());
    in.unbuffered = ctx.probes && ctx.probes->IsUnbufferedIOSupported();
    return in;
}

}  // namespace

void SyncFilesController::CreateMutexFile(uint8_t initMode) {
    // Files picked from anywhere on disk have no folder to lock.
    if (IsVirtual()) return;
    std::optional<FcPrefsMutexInputs> in = FcPrefsGatherMutexInputs(settings, *shareContext, folderKey.get());
    if (!in) return;
    std::optional<uint64_t> clusterValue;
    if (shareContext->clusterRole != ClusterRole::kNone) clusterValue = shareContext->clusterVersion;
    // Built outside the core lock: making the files touches the disk.
    auto made = std::make_shared<SyncMutexFile>(settings, path, GetPrefsFolderPath(), in->bridge, in->shareId,
                                                static_cast<uint64_t>(transferValue), initMode != 0, errorSource,
                                                in->suffix, clusterValue, true, in->unbuffered);
    CoreLockGuard lock;
    mutexFile = std::move(made);
}

void SyncFilesController::LoadMutexFile(const BencodedDict& stored) {
    if (IsVirtual()) return;
    std::optional<FcPrefsMutexInputs> in = FcPrefsGatherMutexInputs(settings, *shareContext, folderKey.get());
    if (!in) return;
    auto made = std::make_shared<SyncMutexFile>(settings, path, GetPrefsFolderPath(), in->bridge, in->shareId, stored,
                                                in->suffix, errorSource, in->unbuffered);
    CoreLockGuard lock;
    mutexFile = std::move(made);
}

SYNC_ERROR SyncFilesController::CheckMutexFileAt(const std::string& newRoot) const {
    if (IsVirtual()) return 0;
    std::optional<FcPrefsMutexInputs> in = FcPrefsGatherMutexInputs(settings, *shareContext, folderKey.get());
    if (!in) return 0;
    BencodedDict stored;
    stored.InsertInt64("mutex_file_initialized", 1);
    // No error handler: a foreign folder's state must not reach this one.
    SyncMutexFile probe(settings, newRoot, GetPrefsFolderPathUnder(newRoot), in->bridge, in->shareId, stored,
                        in->suffix, std::weak_ptr<ErrorHandler>(), in->unbuffered);
    const SYNC_ERROR state = probe.GetState();
    // This agent's record may simply be missing there; the shared one names the share.
    if (state != 0 && state != SE_SYNC_ID_DELETED) return state;
    const SYNC_ERROR shared = probe.VerifySharedRecord();
    return shared != 0 ? shared : state;
}

SYNC_ERROR SyncFilesController::GetMutexFileState() const {
    CoreLockGuard lock;
    return mutexFile ? mutexFile->GetState() : 0;
}

void SyncFilesController::ParkInitJob(std::unique_ptr<InitFilesControllerJob> job) {
    if (!initRetry) initRetry = std::make_unique<InitRetryTimer>(this);
    initRetry->Park(std::move(job), CoreNow.load(std::memory_order_relaxed));
}

bool SyncFilesController::HasParkedInitJob() const { return initRetry && initRetry->HasJob(); }

void SyncFilesController::ResumeParkedInitJob() {
    std::unique_ptr<InitFilesControllerJob> job = initRetry ? initRetry->Take() : nullptr;
    if (!job || !diskIO) return;
    diskIO->QueueJob(std::move(job), GetDatabaseQueueParams().driveId, true);
}

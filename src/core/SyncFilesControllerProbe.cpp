// The same-storage probe of a high-availability group, the folder's health
// answer, and breaking the folder's file-system access on request.

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/ErrorReporter.h"
#include "core/SameStorageCheck.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "core/SyncMutexFile.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/DiskInfo.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr ErrorScope kErrorScopeSameStorage = static_cast<ErrorScope>(13);
constexpr const char kProbePrefix[] = ".fsprobe";
constexpr const char kProbeNamePrefix[] = ".fsprobe.";
constexpr uint16_t kProbeAnswered = 0x100;
constexpr uint16_t kProbeSameStorage = 0x1;
constexpr size_t kSha1IdHexDigits = 40;
constexpr size_t kSha256IdHexDigits = 64;
constexpr size_t kShortPeerHexDigits = 4;

using Scaleout::SameStorageCheckRequest;

bool AllHex(std::string_view text) {
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return !text.empty();
}

// The disk and device ids of the storage holding path; all ones when absent.
std::pair<uint64_t, uint64_t> StorageIds(StorageType type, const std::string& path) {
    const DiskInfo info = DiskInfo::Get(type, path, false);
    return {static_cast<uint64_t>(info->id), info->deviceId};
}

}  // namespace

bool IsValidSameStorageProbeName(std::string_view name) {
    const std::string_view prefix(kProbeNamePrefix);
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view id = name.substr(0, dot);
    const std::string_view peer = name.substr(dot + 1);
    if (id.size() != kSha1IdHexDigits && id.size() != kSha256IdHexDigits) return false;
    return AllHex(id) && peer.size() == kShortPeerHexDigits && AllHex(peer);
}

void SyncFilesController::ReportSameStorageError(SYNC_ERROR code, const std::string& text) const {
    // One reporter per report: it must never take a repeat for no change.
    ErrorReporter<kErrorScopeSameStorage> reporter;
    reporter.SetErrorHandler(errorSource);
    reporter.ReportError(kErrorScopeSameStorage, code, true, text);
}

bool SyncFilesController::GetSameStorageProbe(SameStorageCheckRequest& out) {
    if (sameStorageCheck && folderKey && sameStorageCheck->peer == folderKey->GetPeerID()) {
        out.probe = sameStorageCheck->probe;
        out.peer = sameStorageCheck->peer;
        out.diskId = sameStorageCheck->diskId;
        out.deviceId = sameStorageCheck->deviceId;
        return true;
    }
    const std::string diskPath = GetPathForDiskIO();
    const std::shared_ptr<FSBridgeImplBase> bridge = shareContext->bridge;
    if (diskPath.empty() || !bridge || !folderKey || !pendingSameStorageProbe.expired()) return false;

    auto check = std::make_shared<SameStorageCheck>();
    pendingSameStorageProbe = check;
    const std::string name = StrFormat("%s.%s.%04X", kProbePrefix, folderKey->GetIdHex().c_str(),
                                       folderKey->GetPeerID().ShortId());
    const PeerID own = folderKey->GetPeerID();
    const ByteVector logName = LogName();
    const char delimiter = pathDelimiter;
    auto perform = [check, name, own, logName, diskPath, bridge, delimiter] {
        const auto [diskId, deviceId] = StorageIds(bridge->GetType(), diskPath);
        check->peer = own;
        check->diskId = diskId;
        check->deviceId = deviceId;
        const std::string full = diskPath + delimiter + name;
        const std::shared_ptr<SyncHandle> handle = bridge->OpenHandle(full, FT_FILE);
        ErrorInfo error;
        if (handle && handle->Create(CreateArg(), &error)) {
            check->probe = name;
            return;
        }
        if (handle) {
            const std::string text = (error.HasError() ? error : handle->GetLastError()).Format(false);
            LogPrintMasked(LOG_FILES, "FC[%R]: failed creating probe %s, err=%s", &logName, full.c_str(),
                           text.c_str());
        }
        check->probe.clear();
    };
    std::weak_ptr<SyncFilesController> weak = weak_from_this();
    auto complete = [weak, check] {
        const std::shared_ptr<SyncFilesController> fc = weak.lock();
        if (!fc) return;
        fc->pendingSameStorageProbe.reset();
        const ByteVector logName = fc->LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: created same storage probe %s, disk=%LX dev=%LX", &logName,
                       check->probe.c_str(), check->diskId, check->deviceId);
        fc->sameStorageCheck = check;
        fc->ReportSameStorageError(0, std::string());
    };
    QueueJob(std::move(perform), std::move(complete), FCPriority::Normal, QueueJobParams(), "CreateSameStorageProbe");
    return false;
}

uint16_t SyncFilesController::CheckStorageProbe(const SameStorageCheckRequest& request) {
    if (sameStorageCheck && sameStorageCheck->Describes(request) && !sameStorageCheck->error.HasError())
        return kProbeAnswered | (sameStorageCheck->result ? kProbeSameStorage : 0);
    const std::string diskPath = GetPathForDiskIO();
    const std::shared_ptr<FSBridgeImplBase> bridge = shareContext->bridge;
    if (diskPath.empty() || !bridge) return 0;
    FinishSameStorageCheck(false);

    auto check = std::make_shared<SameStorageCheck>();
    check->probe = request.probe;
    check->peer = request.peer;
    check->diskId = request.diskId;
    check->deviceId = request.deviceId;
    const ByteVector logName = LogName();
    // The name comes from another member and is joined to the folder root.
    const bool lookUp = IsValidSameStorageProbeName(request.probe);
    if (!lookUp && !request.probe.empty())
        LogPrintMasked(LOG_FILES, "FC[%R]: ignoring malformed same storage probe name \"%s\"", &logName,
                       request.probe.c_str());
    const char delimiter = pathDelimiter;
    auto perform = [check, lookUp, logName, diskPath, bridge, delimiter] {
        std::string looked;
        ErrorInfo lookupError;
        if (lookUp) {
            const std::string full = diskPath + delimiter + check->probe;
            const SyncFileInfo info = bridge->GetFileInfo(full, 0);
            if (info && !info.GetError().HasError()) {
                LogPrintMasked(LOG_FILES, "FC[%R]: same storage check succeeded with fsprobe %s", &logName,
                               full.c_str());
                check->result = true;
                return;
            }
            looked = check->probe;
            lookupError = info ? info.GetError() : ErrorInfo(int32_t{EINVAL});
        }
        const auto [diskId, deviceId] = StorageIds(bridge->GetType(), diskPath);
        constexpr uint64_t kNoId = SameStorageCheckRequest::kNoId;
        if (check->deviceId == kNoId || check->deviceId != deviceId || check->diskId == kNoId ||
            check->diskId != diskId) {
            const std::string text = lookupError.Format(false);
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: same storage check failed, probe=%s err=%s, my disk=%LX dev=%LX, remote "
                           "disk=%LX dev=%LX",
                           &logName, looked.c_str(), text.c_str(), diskId, deviceId, check->diskId, check->deviceId);
            return;
        }
        LogPrintMasked(LOG_FILES, "FC[%R]: same storage check succeeded with disk=%LX dev=%LX", &logName, diskId,
                       deviceId);
        check->result = true;
    };
    std::weak_ptr<SyncFilesController> weak = weak_from_this();
    auto complete = [weak, check] {
        if (const std::shared_ptr<SyncFilesController> fc = weak.lock()) fc->CompleteStorageProbeCheck(check);
    };
    QueueJob(std::move(perform), std::move(complete), FCPriority::Normal, QueueJobParams(), "CheckSameStorageProbe");
    return 0;
}

void SyncFilesController::CompleteStorageProbeCheck(const std::shared_ptr<SameStorageCheck>& check) {
    sameStorageCheck = check;
    if (check->result) {
        ReportSameStorageError(0, std::string());
        TryStart();
        return;
    }
    const std::string& group = shareContext->clusterGroupName;
    const std::string text = "Storage path is misconfigured for High Availability group" +
                             (group.empty() ? std::string() : " " + group) +
                             ": agents are not synchronizing the same storage. Please check storage mounting "
                             "configuration.";
    check->error = ErrorInfo(SE_FOLLOWER_USES_DIFFERENT_STORAGE, text);
    ReportSameStorageError(check->error.code, text);
    StopIfStarted();
}

void SyncFilesController::FinishSameStorageCheck(bool atShutdown) {
    if (!sameStorageCheck || !folderKey || !(sameStorageCheck->peer == folderKey->GetPeerID())) return;
    const std::shared_ptr<SameStorageCheck> check = std::move(sameStorageCheck);
    sameStorageCheck.reset();
    auto result = std::make_shared<ErrorInfo>(SE_OBJECT_NOT_FOUND);
    const std::string diskPath = GetPathForDiskIO();
    const std::shared_ptr<FSBridgeImplBase> bridge = shareContext->bridge;
    const char delimiter = pathDelimiter;
    auto perform = [check, result, diskPath, bridge, delimiter] {
        // Without a name the joined path would be the folder root itself.
        if (check->probe.empty() || diskPath.empty() || !bridge) return;
        const std::shared_ptr<SyncHandle> handle = bridge->OpenHandle(diskPath + delimiter + check->probe, FT_FILE);
        if (!handle) return;
        ErrorInfo error;
        if (handle->Delete(false, &error)) *result = ErrorInfo();
        else *result = error.HasError() ? error : handle->GetLastError();
    };
    std::weak_ptr<SyncFilesController> weak = weak_from_this();
    auto complete = [weak, check, result] {
        const std::shared_ptr<SyncFilesController> fc = weak.lock();
        if (!fc) return;
        const ByteVector logName = fc->LogName();
        const std::string text = result->Format(false);
        LogPrintMasked(LOG_FILES, "FC[%R]: same storage probe %s removed with err=%s", &logName,
                       check->probe.c_str(), text.c_str());
    };
    QueueJobParams params;
    if (atShutdown) {
        // Starts at once, before the queues are dropped.
        params.untracked = true;
        params.mode = QueueJobParams::kModeNoNestingDeferral;
    }
    QueueJob(std::move(perform), std::move(complete), FCPriority::Normal, params, "RemoveSameStorageProbe");
}

FolderHealth SyncFilesController::IsHealthy() {
    if (mutexFile && mutexFile->GetState() != 0) return kFolderUnhealthy;
    const std::string diskPath = GetPathForDiskIO();
    const std::shared_ptr<FSBridgeImplBase> bridge = shareContext->bridge;
    if (!diskPath.empty() && bridge) {
        auto lookup = std::make_shared<ErrorInfo>();
        auto perform = [lookup, diskPath, bridge] {
            const SyncFileInfo info = bridge->GetFileInfo(diskPath, 0);
            *lookup = info ? info.GetError() : ErrorInfo(int32_t{EINVAL});
        };
        std::weak_ptr<SyncFilesController> weak = weak_from_this();
        auto complete = [weak, lookup] {
            if (const std::shared_ptr<SyncFilesController> fc = weak.lock()) fc->healthError = *lookup;
        };
        QueueJob(std::move(perform), std::move(complete), FCPriority::Normal, QueueJobParams(), "HealthLookup");
    }
    const bool databaseClean = !db || db->GetErrorCode() == 0;
    return !healthError.HasError() && databaseClean ? kFolderHealthy : kFolderUnhealthy;
}

bool SyncFilesController::BreakFSAccess() {
    if (IsStopping()) return false;
    const ByteVector logName = LogName();
    if (!IsFeatureEnabled(kFeatureBreakFSAccess)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: not switching fs bridge, debug feature 0x%X is off", &logName,
                       kFeatureBreakFSAccess);
        return false;
    }
    if (IsIdle() && !processingVerifiedFiles && strategy && strategy->CanSwitchFSBridge()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: switching fs bridge", &logName);
        shareContext->bridge = std::make_shared<FSBridgeImplFaulty>();
        return true;
    }
    // Tried again at every message-thread turn until the controller is idle.
    std::shared_ptr<SyncFilesController> self = shared_from_this();
    SyncMessageThread::Get().PostTask([self] { self->BreakFSAccess(); });
    return true;
}

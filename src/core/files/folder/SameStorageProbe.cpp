// The same-storage probe of a high-availability group: this member's probe
// file on the folder's storage, and the check of another member's probe.

#include "core/files/folder/SameStorageProbe.h"

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/status/ErrorReporter.h"
#include "core/files/folder/SameStorageCheck.h"
#include "core/files/controller/SyncFilesController.h"
#include "crypto/FolderKey.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/util/DiskInfo.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr ErrorScope kErrorScopeSameStorage = static_cast<ErrorScope>(13);
// GetOwn adds the dot itself when it formats a name, while the check compares against the prefix
// with its dot. The two constants have to change together.
constexpr const char kProbePrefix[] = ".fsprobe";
constexpr const char kProbeNamePrefix[] = ".fsprobe.";
// Check returns 0 while there is no answer yet, and 0x101 when the storage was found to be the
// same.
constexpr uint16_t kProbeAnswered = 0x100;
constexpr uint16_t kProbeSameStorage = 0x1;
constexpr size_t kSha1IdHexDigits = 40;
constexpr size_t kSha256IdHexDigits = 64;
constexpr size_t kShortPeerHexDigits = 4;

using Scaleout::SameStorageCheckRequest;

// The cast is needed because isxdigit is undefined for negative char values. Empty text is
// refused, so a missing part does not pass as hex.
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

// Splits at the first dot after the prefix, so any further dot lands in the last part and fails
// there. As both parts must be hex, a name with a path separator is refused, and the joined path
// names an item directly in the folder root.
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

// OnOwnMade and OnChecked pass code 0 with empty text when there is nothing wrong.
void SameStorageProbe::ReportError(SYNC_ERROR code, const std::string& text) const {
    // One reporter per report: it must never take a repeat for no change.
    ErrorReporter<kErrorScopeSameStorage> reporter;
    reporter.SetErrorHandler(fc_.errorSource);
    reporter.ReportError(kErrorScopeSameStorage, code, true, text);
}

// Gives false until the probe has been made: the first call queues the job, and a later call
// returns the result from check_. The peer test matters because check_ may instead hold the check
// of another member's probe.
bool SameStorageProbe::GetOwn(SameStorageCheckRequest& out) {
    if (check_ && fc_.folderKey && check_->peer == fc_.folderKey->GetPeerID()) {
        out.probe = check_->probe;
        out.peer = check_->peer;
        out.diskId = check_->diskId;
        out.deviceId = check_->deviceId;
        return true;
    }
    const std::string diskPath = fc_.GetPathForDiskIO();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.shareContext->bridge;
    // pendingOwn_ is weak and lives as long as the queued job's record. That prevents a second job
    // meanwhile, yet lets a new one start if the job is dropped without completing.
    if (diskPath.empty() || !bridge || !fc_.folderKey || !pendingOwn_.expired()) return false;

    auto check = std::make_shared<SameStorageCheck>();
    pendingOwn_ = check;
    // The format has to agree with IsValidSameStorageProbeName on the other member: %04X pads a
    // short id of 0x2A to 002A, giving the four digits it wants.
    const std::string name = StrFormat("%s.%s.%04X", kProbePrefix, fc_.folderKey->GetIdHex().c_str(),
                                       fc_.folderKey->GetPeerID().ShortId());
    // The job gets copies of all it needs and leaves the controller alone, as it runs on the disk
    // pool while the controller belongs to the core thread.
    const PeerID own = fc_.folderKey->GetPeerID();
    const ByteVector logName = fc_.LogName();
    const char delimiter = fc_.pathDelimiter;
    auto perform = [check, name, own, logName, diskPath, bridge, delimiter] {
        // The ids are read before the file is created, so they are there even when creation fails.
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
            // The error filled in by Create is preferred; the handle's last error is the fallback
            // when it was left empty.
            const std::string text = (error.HasError() ? error : handle->GetLastError()).Format(false);
            LogPrintMasked(LOG_FILES, "FC[%R]: failed creating probe %s, err=%s", &logName, full.c_str(),
                           text.c_str());
        }
        // An empty probe name means there is no file. GetOwn still hands out the record, and the
        // other member then compares the disk and device ids alone.
        check->probe.clear();
    };
    // A weak pointer keeps the queued job from prolonging the controller's life; if the controller
    // is gone, the result is dropped.
    std::weak_ptr<SyncFilesController> weak = fc_.weak_from_this();
    auto complete = [weak, check] {
        if (const std::shared_ptr<SyncFilesController> fc = weak.lock()) fc->StorageProbe().OnOwnMade(check);
    };
    fc_.QueueJob(std::move(perform), std::move(complete), FCPriority::Normal, QueueJobParams(), "CreateSameStorageProbe");
    return false;
}

// Takes the place of whatever check_ held, including a failed check of another member, so Failed()
// turns false here.
void SameStorageProbe::OnOwnMade(const std::shared_ptr<SameStorageCheck>& check) {
    pendingOwn_.reset();
    const ByteVector logName = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: created same storage probe %s, disk=%LX dev=%LX", &logName,
                   check->probe.c_str(), check->diskId, check->deviceId);
    check_ = check;
    ReportError(0, std::string());
}

// Answers at once only from a finished check of the very same request; otherwise it queues one and
// returns 0, and the caller learns the result by asking again. A failed check carries an error, so
// repeating its request looks at the storage anew.
uint16_t SameStorageProbe::Check(const SameStorageCheckRequest& request) {
    if (check_ && check_->Describes(request) && !check_->error.HasError())
        return kProbeAnswered | (check_->result ? kProbeSameStorage : 0);
    const std::string diskPath = fc_.GetPathForDiskIO();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.shareContext->bridge;
    if (diskPath.empty() || !bridge) return 0;
    // A member that examines another's probe gives up its own. If check_ describes another member,
    // this does nothing and the old result stays until OnChecked replaces it.
    Finish(false);

    auto check = std::make_shared<SameStorageCheck>();
    check->probe = request.probe;
    check->peer = request.peer;
    check->diskId = request.diskId;
    check->deviceId = request.deviceId;
    const ByteVector logName = fc_.LogName();
    // The name comes from another member and is joined to the folder root.
    const bool lookUp = IsValidSameStorageProbeName(request.probe);
    if (!lookUp && !request.probe.empty())
        LogPrintMasked(LOG_FILES, "FC[%R]: ignoring malformed same storage probe name \"%s\"", &logName,
                       request.probe.c_str());
    const char delimiter = fc_.pathDelimiter;
    auto perform = [check, lookUp, logName, diskPath, bridge, delimiter] {
        std::string looked;
        ErrorInfo lookupError;
        if (lookUp) {
            const std::string full = diskPath + delimiter + check->probe;
            // The other member made this file on its own storage, so seeing it under this folder
            // root shows that both use the same one. The ids are then not needed.
            const SyncFileInfo info = bridge->GetFileInfo(full, 0);
            if (info && !info.GetError().HasError()) {
                LogPrintMasked(LOG_FILES, "FC[%R]: same storage check succeeded with fsprobe %s", &logName,
                               full.c_str());
                check->result = true;
                return;
            }
            looked = check->probe;
            // A null info carries no error of its own, so EINVAL stands in for it in the log line.
            lookupError = info ? info.GetError() : ErrorInfo(int32_t{EINVAL});
        }
        const auto [diskId, deviceId] = StorageIds(bridge->GetType(), diskPath);
        constexpr uint64_t kNoId = SameStorageCheckRequest::kNoId;
        // Fallback when the name was not found or not looked up. Both ids must be known and equal:
        // two members that each report kNoId have nothing in common to go by and do not match.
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
    std::weak_ptr<SyncFilesController> weak = fc_.weak_from_this();
    auto complete = [weak, check] {
        if (const std::shared_ptr<SyncFilesController> fc = weak.lock()) fc->StorageProbe().OnChecked(check);
    };
    fc_.QueueJob(std::move(perform), std::move(complete), FCPriority::Normal, QueueJobParams(), "CheckSameStorageProbe");
    return 0;
}

// Stores the check first, so Failed() already reflects it when TryStart runs. A match clears the
// error and starts the folder; a mismatch reports it and stops the folder if it was running.
void SameStorageProbe::OnChecked(const std::shared_ptr<SameStorageCheck>& check) {
    check_ = check;
    if (check->result) {
        ReportError(0, std::string());
        fc_.TryStart();
        return;
    }
    const std::string& group = fc_.shareContext->clusterGroupName;
    // The group name is added only when there is one: "group ha1: agents" or just "group: agents".
    const std::string text = "Storage path is misconfigured for High Availability group" +
                             (group.empty() ? std::string() : " " + group) +
                             ": agents are not synchronizing the same storage. Please check storage mounting "
                             "configuration.";
    // The same object is in check_ already, so setting the error here is what makes Failed() true
    // and keeps Check from answering out of this record.
    check->error = ErrorInfo(SE_FOLLOWER_USES_DIFFERENT_STORAGE, text);
    ReportError(check->error.code, text);
    fc_.StopIfStarted();
}

// Removes this member's own probe file and does nothing for the record of another member's probe,
// whose file is not this member's to delete.
void SameStorageProbe::Finish(bool atShutdown) {
    if (!check_ || !fc_.folderKey || !(check_->peer == fc_.folderKey->GetPeerID())) return;
    // The record leaves check_ before the job is queued, so GetOwn no longer offers a name whose
    // file is about to go.
    const std::shared_ptr<SameStorageCheck> check = std::move(check_);
    check_.reset();
    // Shared by the two lambdas: the job writes it and the completion logs it. The starting value
    // is what gets logged when the job returns early, for example because no probe file was ever
    // made.
    auto result = std::make_shared<ErrorInfo>(SE_OBJECT_NOT_FOUND);
    const std::string diskPath = fc_.GetPathForDiskIO();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.shareContext->bridge;
    const char delimiter = fc_.pathDelimiter;
    auto perform = [check, result, diskPath, bridge, delimiter] {
        // Without a name the joined path would be the folder root itself.
        if (check->probe.empty() || diskPath.empty() || !bridge) return;
        const std::shared_ptr<SyncHandle> handle = bridge->OpenHandle(diskPath + delimiter + check->probe, FT_FILE);
        if (!handle) return;
        ErrorInfo error;
        // Success overwrites the starting value with an empty error; a failure takes the error
        // from Delete, or the handle's last one if that is empty.
        if (handle->Delete(false, &error)) *result = ErrorInfo();
        else *result = error.HasError() ? error : handle->GetLastError();
    };
    std::weak_ptr<SyncFilesController> weak = fc_.weak_from_this();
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
    fc_.QueueJob(std::move(perform), std::move(complete), FCPriority::Normal, params, "RemoveSameStorageProbe");
}

// Only OnChecked sets an error on the record, so this is false before any check is finished and
// while check_ holds the own probe.
bool SameStorageProbe::Failed() const { return check_ && check_->error.HasError(); }

// Bringing a file's attributes in line with its entry once a job has created,
// downloaded or moved it: times and ACL where the storage keeps them, else the
// small metadata record an object storage keeps with the object.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ClusterRole.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs-monitor/ActivityScope.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"

namespace fc_attributes {

// The activity kind of attribute writes in the job monitor.
constexpr int kWriteActivity = 11;
// Creation times are not written in this creation-time mode.
constexpr int32_t kCTimeNotWritten = 3;
// What the strategy is told of a flagged request.
constexpr uint32_t kRequestFlagged = 1;
constexpr uint32_t kRequestWriteMeta = 2;

SyncFilesController::AttributesStatus FromEntryStatus(const SyncFileEntry::ErrorStatus& status) {
    return {status.code, status.detail};
}

}  // namespace fc_attributes

bool SyncFilesController::IsFSMetaEnabled() const {
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    const bool enabled = settings ? settings->Get<bool>(tsid::fs_enable_meta) : true;
    return enabled && bridge && bridge->SupportsFSMeta();
}

SyncFilesController::AttributesStatus SyncFilesController::WriteEntryAttributes(std::shared_ptr<SyncHandle>& handle,
                                                                                const std::string& path,
                                                                                SyncFileEntry* entry,
                                                                                const AttributesRequest& request) {
    if (entry == nullptr) return {};
    if (request.flagged) {
        const uint32_t asked =
            fc_attributes::kRequestFlagged | (request.writeMeta ? fc_attributes::kRequestWriteMeta : 0);
        const uint8_t role = shareContext ? shareContext->clusterRole : uint8_t{ClusterRole::kNone};
        if (strategy && !strategy->CanWriteAttributes(handle.get(), path, role, asked)) return {};
    }
    // Storages that keep fs meta have this setting forced off.
    if (!settings || settings->Get<bool>(tsid::fs_write_file_attributes))
        return WriteFileAttributes(handle, path, entry);

    if (IsFSMetaEnabled() && entry->GetType() != FT_STREAM && request.writeMeta) {
        const AttributesStatus status = WriteFSMeta(handle, path, entry, request);
        if (status.code != 0) return status;
    }
    const std::string lookup = handle ? handle->GetPath() : path;
    return fc_attributes::FromEntryStatus(entry->ReadDiskTimes(*shareContext, lookup));
}

SyncFilesController::AttributesStatus SyncFilesController::WriteFileAttributes(std::shared_ptr<SyncHandle> handle,
                                                                               std::string path,
                                                                               SyncFileEntry* entry) {
    if (entry == nullptr) return {};
    if (handle) path = handle->GetPath();
    // A stream's attributes are those of the file that holds it.
    if (entry->GetType() == FT_STREAM) {
        SyncFileEntry* holder = entry->GetParent();
        if (holder == nullptr) return {};
        entry = holder;
        handle.reset();
        path = GetEntryDiskPath(*holder);
    }
    const ActivityScope scope(fc_attributes::kWriteActivity, jobMonitor.lock(), "Write " + path);
    const ShareContext& ctx = *shareContext;
    if (entry->GetType() != FT_SYMLINK) {
        const int64_t ctime = ctx.GetExactCtimeMode() == fc_attributes::kCTimeNotWritten ? -1 : entry->GetCTime();
        const SyncFileEntry::ErrorStatus times = entry->ApplyTimes(handle, path, entry->GetMTime(), ctime, ctx);
        if (times.code != 0) return fc_attributes::FromEntryStatus(times);
    }
    return fc_attributes::FromEntryStatus(entry->ApplyAcls(handle, path, ctx, nullptr));
}

SyncFilesController::AttributesStatus SyncFilesController::WriteFSMeta(std::shared_ptr<SyncHandle>& handle,
                                                                       const std::string& path, SyncFileEntry* entry,
                                                                       const AttributesRequest& request) {
    const ActivityScope scope(fc_attributes::kWriteActivity, jobMonitor.lock(), "WriteMeta " + path);
    const ShareContext& ctx = *shareContext;
    const FSMeta meta = request.hashGiven ? entry->GetFSMeta(ctx, request.hash) : entry->GetFSMeta(ctx);
    if (!handle) {
        const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
        if (bridge) handle = bridge->OpenHandle(path, entry->GetType());
    }
    const ByteVector name = LogName();
    if (!handle) {
        const ErrorInfo error(ENOENT);
        LogPrintMasked(LOG_FILES, "FC[%R]: Failed to write fs meta to file \"%s\" - %O", &name, path.c_str(), &error);
        return fc_attributes::FromEntryStatus(SyncFileEntry::ErrorStatus::Make(ctx, kErrorCantWriteFSMeta, error));
    }
    const std::string target = handle->GetPath();
    LogPrintMasked(LOG_FILES, "FC[%R]: Writing fs meta to file \"%s\": %O", &name, target.c_str(), &meta);
    ErrorInfo error;
    const uint64_t guard = request.guardMeta ? static_cast<uint64_t>(entry->GetMTime()) : UINT64_MAX;
    if (handle->WriteFSMeta(meta, entry->GetSize(), guard, &error).success)
        return {};
    if (!error.HasError()) error = handle->GetLastError();
    LogPrintMasked(LOG_FILES, "FC[%R]: Failed to write fs meta to file \"%s\" - %O", &name, target.c_str(), &error);
    return fc_attributes::FromEntryStatus(SyncFileEntry::ErrorStatus::Make(ctx, kErrorCantWriteFSMeta, error));
}

// Bringing a file's attributes in line with its entry once a job has created,
// downloaded or moved it: times and ACL where the storage keeps them, else the
// small metadata record an object storage keeps with the object, and the
// check that queues that record's write when a scan finds it outdated.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/files/controller/EntryAttributesWrite.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/jobs/WriteFSMetaJob.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ClusterRole.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs-monitor/ActivityScope.h"
#include "errors/ErrorInfo.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"

namespace fc_attributes {

// The activity kind of attribute writes in the job monitor.
constexpr int kWriteActivity = 11;
// Creation times are not written in this creation-time mode.
constexpr int32_t kCTimeNotWritten = 3;
// What the strategy is told of a flagged request.
constexpr uint32_t kRequestFlagged = 1;
// A second bit beside kRequestFlagged: a flagged request asks with 1, or with 3 when it wants fs
// meta too.
constexpr uint32_t kRequestWriteMeta = 2;

// The activity kind of queued fs-meta write jobs.
constexpr int32_t kWriteFSMetaActivity = 15;

EntryAttributesStatus FromEntryStatus(const SyncFileEntry::ErrorStatus& status) {
    return {status.code, status.detail};
}

}  // namespace fc_attributes

// Takes one of two routes: times and ACL through WriteFileAttributes, or fs meta followed by
// reading the disk's times back into the entry. A null entry counts as success with nothing done.
EntryAttributesStatus EntryAttributesWriter::Write(std::shared_ptr<SyncHandle>& handle, const std::string& path,
                                                   SyncFileEntry* entry, const EntryAttributesRequest& request) {
    if (entry == nullptr) return {};
    if (request.flagged) {
        const uint32_t asked =
            fc_attributes::kRequestFlagged | (request.writeMeta ? fc_attributes::kRequestWriteMeta : 0);
        const uint8_t role = fc_.shareContext ? fc_.shareContext->clusterRole : uint8_t{ClusterRole::kNone};
        // A refusal by the strategy returns code 0, so the caller can't tell it from a finished
        // write. Requests that aren't flagged skip this question.
        if (fc_.strategy && !fc_.strategy->CanWriteAttributes(handle.get(), path, role, asked)) return {};
    }
    // Storages that keep fs meta have this setting forced off.
    if (!fc_.settings || fc_.settings->Get<bool>(tsid::fs_write_file_attributes))
        return WriteFileAttributes(handle, path, entry);

    // Streams get no record of their own here, and a caller that leaves writeMeta off only has the
    // times read below.
    if (fc_.IsFSMetaEnabled() && entry->GetType() != FT_STREAM && request.writeMeta) {
        const EntryAttributesStatus status = WriteFSMeta(handle, path, entry, request);
        if (status.code != 0) return status;
    }
    // WriteFSMeta may have opened a handle and stored it in the caller's pointer, so the handle's
    // own path is preferred over the one passed in. The times are read only after the record is
    // written, because that write can itself change the object's time.
    const std::string lookup = handle ? handle->GetPath() : path;
    return fc_attributes::FromEntryStatus(entry->ReadDiskTimes(*fc_.shareContext, lookup));
}

// Handle and path are taken by value because both may be redirected to another file below; the
// caller's own stay as they were.
EntryAttributesStatus EntryAttributesWriter::WriteFileAttributes(std::shared_ptr<SyncHandle> handle, std::string path,
                                                                 SyncFileEntry* entry) {
    if (entry == nullptr) return {};
    if (handle) path = handle->GetPath();
    // A stream's attributes are those of the file that holds it.
    if (entry->GetType() == FT_STREAM) {
        SyncFileEntry* holder = entry->GetParent();
        // A stream with no parent has no file to write to, which counts as success.
        if (holder == nullptr) return {};
        entry = holder;
        // The handle was opened for the stream, so it is dropped and the holder is reached by its
        // disk path instead.
        handle.reset();
        path = fc_.GetEntryDiskPath(*holder);
    }
    const ActivityScope scope(fc_attributes::kWriteActivity, fc_.jobMonitor.lock(), "Write " + path);
    const ShareContext& ctx = *fc_.shareContext;
    if (entry->GetType() != FT_SYMLINK) {
        // In mode 3 the creation time is passed as -1 in place of the entry's own value; the
        // modification time is passed in either case.
        const int64_t ctime = ctx.GetExactCtimeMode() == fc_attributes::kCTimeNotWritten ? -1 : entry->GetCTime();
        const SyncFileEntry::ErrorStatus times = entry->ApplyTimes(handle, path, entry->GetMTime(), ctime, ctx);
        // A failure here returns before the ACL is tried, so the caller gets the first error and
        // the ACL stays as it was.
        if (times.code != 0) return fc_attributes::FromEntryStatus(times);
    }
    return fc_attributes::FromEntryStatus(entry->ApplyAcls(handle, path, ctx, nullptr));
}

// Builds the record from the entry and writes it through the handle, opening one when the caller
// has none. The opened handle stays in the caller's pointer, so later steps can use it. Each
// failure is logged and returned as status 21 with its error text.
EntryAttributesStatus EntryAttributesWriter::WriteFSMeta(std::shared_ptr<SyncHandle>& handle,
                                                         const std::string& path, SyncFileEntry* entry,
                                                         const EntryAttributesRequest& request) {
    const ActivityScope scope(fc_attributes::kWriteActivity, fc_.jobMonitor.lock(), "WriteMeta " + path);
    const ShareContext& ctx = *fc_.shareContext;
    // A separate switch chooses the hash, so even an empty one can be given on purpose.
    const FSMeta meta = request.hashGiven ? entry->GetFSMeta(ctx, request.hash) : entry->GetFSMeta(ctx);
    if (!handle) {
        // With no bridge the handle stays null and the write ends in the error below, just as when
        // the open fails.
        const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
        if (bridge) handle = bridge->OpenHandle(path, entry->GetType());
    }
    const ByteVector name = fc_.LogName();
    if (!handle) {
        // The bridge's reason for a failed open isn't asked for here, so each such failure is
        // reported as ENOENT.
        const ErrorInfo error(ENOENT);
        LogPrintMasked(LOG_FILES, "FC[%R]: Failed to write fs meta to file \"%s\" - %O", &name, path.c_str(), &error);
        return fc_attributes::FromEntryStatus(SyncFileEntry::ErrorStatus::Make(ctx, kErrorCantWriteFSMeta, error));
    }
    const std::string target = handle->GetPath();
    LogPrintMasked(LOG_FILES, "FC[%R]: Writing fs meta to file \"%s\": %O", &name, target.c_str(), &meta);
    ErrorInfo error;
    // The guard is the newest stored time the write accepts. With an entry time of 1000, a file
    // changed at 1500 is refused; UINT64_MAX is above any stored time, so it turns the check off.
    const uint64_t guard = request.guardMeta ? static_cast<uint64_t>(entry->GetMTime()) : UINT64_MAX;
    if (handle->WriteFSMeta(meta, entry->GetSize(), guard, &error).success)
        return {};
    // The error filled in by the write comes first; the handle's last error only stands in when
    // the write left none.
    if (!error.HasError()) error = handle->GetLastError();
    LogPrintMasked(LOG_FILES, "FC[%R]: Failed to write fs meta to file \"%s\" - %O", &name, target.c_str(), &error);
    return fc_attributes::FromEntryStatus(SyncFileEntry::ErrorStatus::Make(ctx, kErrorCantWriteFSMeta, error));
}

// Uses a default request, so the strategy isn't asked and no fs meta is written. On a storage that
// keeps fs meta this comes down to reading the times back.
ErrorInfo EntryAttributesWriter::Write(SyncFileEntry* entry, const std::shared_ptr<SyncHandle>& handle,
                                       const std::string& fullPath) {
    std::shared_ptr<SyncHandle> holder = handle;
    const EntryAttributesStatus status = Write(holder, fullPath, entry, EntryAttributesRequest());
    if (status.code == 0) return ErrorInfo();
    ErrorInfo error = holder ? holder->GetLastError() : ErrorInfo();
    // A failed status must not come back as an empty error, which a caller would take for success.
    // EIO fills in when there is no handle or it recorded nothing.
    if (!error.HasError()) error.system_error = EIO;
    return error;
}

// Returns early only when the stored hash parses to the entry's hash. Missing info, a missing
// record and an absent or empty "qvmhash" all fall through to the queued write at the end.
void EntryAttributesWriter::CheckFSMetaHash(SyncFileEntry* entry, const SyncFileInfo* info) {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (!fc_.settings || !fc_.settings->Get<bool>(tsid::fs_enable_meta) || !bridge || !bridge->SupportsFSMeta()) return;
    // Only plain files that have a hash can be compared; without one there would be nothing to
    // record.
    if (entry->GetType() != FT_FILE || entry->HasNoHash()) return;
    if (info != nullptr && !info->IsNull()) {
        const FSMeta& meta = info->GetFSMeta();
        if (meta.HasImpl()) {
            const std::string stored = meta->Get("qvmhash", false).value_or(std::string());
            if (!stored.empty()) {
                // Only the hash part decides; a difference in the pieces alone queues no write.
                const auto [hash, pieces] = FSMeta::ParseHash(*fc_.shareContext, stored);
                if (hash == entry->GetHash()) return;
            }
        }
    }
    QueueWriteFSMeta(entry);
}

// Queues at most one write for each full path, as one of two kinds of job: a WriteFSMetaJob on the
// entry itself when the write changes the object's time, else a pair of callbacks working on a
// copy.
void EntryAttributesWriter::QueueWriteFSMeta(SyncFileEntry* entry) {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (!bridge) return;
    const std::string fullPath = entry->GetFullPath();
    // Scans that find the old hash again before the write ran add nothing.
    if (!pendingFSMetaWrites_.insert(fullPath).second) return;
    // A write that gives the object a new time is recorded with that time.
    if (bridge->FSMetaWriteChangesMTime()) {
        fc_.QueueJob(fc_attributes::kWriteFSMetaActivity, std::make_unique<WriteFSMetaJob>(&fc_, entry),
                     QueueJobParams());
        return;
    }
    // The job works on a copy; the tree entry is found again by its path.
    auto copy = std::make_shared<SyncFileEntry>(*entry);
    // Shared by the two callbacks: the worker fills it in and the completion reads it afterwards
    // on the core thread.
    auto status = std::make_shared<EntryAttributesStatus>();
    // A weak reference, so a queued write doesn't keep the controller alive. Both callbacks do
    // nothing once it is gone.
    const std::weak_ptr<SyncFilesController> self = fc_.weak_from_this();
    const PathVectorT<std::string> entryPath = entry->GetPathVector();
    // The request keeps guardMeta on, so a file changed after the copied entry's modification time
    // doesn't get the old hash recorded on it.
    fc_.QueueJob(
        [self, copy, status, fullPath] {
            const std::shared_ptr<SyncFilesController> fc = self.lock();
            if (!fc) return;
            std::shared_ptr<SyncHandle> handle;
            EntryAttributesRequest request;
            request.writeMeta = true;
            *status = fc->Attributes().WriteFSMeta(handle, fullPath, copy.get(), request);
        },
        [self, status, fullPath, entryPath] {
            const std::shared_ptr<SyncFilesController> fc = self.lock();
            if (!fc) return;
            // Done before the status is looked at, so a failed write also leaves the set and a
            // later scan can queue it again.
            fc->Attributes().ForgetFSMetaWrite(fullPath);
            if (status->code == 0) return;
            if (SyncFileEntry* at = fc->FindEntryByPathVector(entryPath))
                fc->Errors().Add(at, status->code, status->detail);
        },
        FCPriority::Normal, QueueJobParams(), "WriteFSMetaJob");
}

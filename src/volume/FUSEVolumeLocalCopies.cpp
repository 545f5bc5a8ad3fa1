// Local copies of the on-demand volume: selecting a file for download when
// a request needs its content, resuming or aborting the requests that wait
// for it, telling the kernel what peers changed, moving deselected copies to
// the trash, freeing copies (by time-out, once peers hold them, by a
// clean-up), the folder-size scan, and the inode-table lookups these use.
//
// Everything here runs on the core thread under the core lock, except the
// kernel notifications (the process-wide volume disk pool, under
// mountMutex) and the free-up's delete (a disk worker).
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreServices.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/services/GlobalFileStorage.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/TransferSize.h"
#include "core/files/scan/UnusedFilesCleanupJob.h"
#include "core/files/scan/UnusedFilesCleanupScanContext.h"
#include "errors/ErrorInfo.h"
#include "core/files/policy/FCJobBuilder.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/DiskIO.h"
#include "fs/posix/ConfinedRemoval.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

// Error statuses of entries: a local copy kept until priority peers hold
// it, and a failed move to the trash.
constexpr int32_t kErrorDehydratePostponed = static_cast<int32_t>(0x80000001u);
// ApplyEntryState pairs this status with the errno of the failed move, carried in an ErrorInfo.
constexpr int32_t kErrorMoveFileToArchive = 16;
// Seconds a cancelled download stays refused.
constexpr int64_t kAbandonedSeconds = 2;
// Turns the versioning limit, counted in MiB, into bytes: a limit of 1000 gives 1000 * 1,048,576 =
// 1,048,576,000 bytes.
constexpr uint64_t kMiB = 1024 * 1024;
// The activity the clean-up job of the unused local copies counts under.
constexpr int32_t kCleanupJobActivity = 15;

// The hooks do nothing until the driver is there; Get logs the line.
bool DriverLoaded() { return FuseDriver::Get() != nullptr; }

// The fallback covers only a controller that has no settings object at all; with one, the value is
// whatever its Get returns for the id.
template <class T>
T Setting(SyncFilesController* fc, uint64_t id, T fallback) {
    const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
    return settings ? settings->Get<T>(id) : fallback;
}

// Returns a temporary, so a c_str() taken from it is valid only within the same statement. The log
// calls here rely on that and must not store the pointer.
std::string Quoted(const SyncFileEntry& entry, bool full) {
    return "\"" + (full ? entry.GetFullPath() : entry.GetPath()) + "\"";
}

// The components of a folder-relative path text.
std::vector<std::string_view> Components(std::string_view path, char delimiter) {
    // The views point into the caller's text, which must outlive them; callers therefore keep the
    // path in a named string. Empty components are dropped, so with '/' as the delimiter "a//b/"
    // gives a and b, and an empty path gives an empty list.
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const size_t at = path.find(delimiter);
        const std::string_view name = path.substr(0, at);
        if (!name.empty()) out.push_back(name);
        // The last component has no delimiter after it. Without this break, npos + 1 would wrap to
        // 0, nothing would be removed from the path and the loop would never end.
        if (at == std::string_view::npos) break;
        path.remove_prefix(at + 1);
    }
    return out;
}

// The process-wide pool of the kernel notifications: one thread for every
// volume of the core's disk service; a new disk service gets a new pool.
int64_t VolumeDiskPool(const std::shared_ptr<DiskIO>& diskIO) {
    static std::mutex mutex;
    static std::weak_ptr<DiskIO> owner;
    static int64_t pool = -1;
    const std::lock_guard<std::mutex> lock(mutex);
    // The weak owner notices a replaced disk service without keeping the old one alive. On the
    // first call it is empty, so any real service differs and a pool is created. diskIO must not
    // be null, because this branch dereferences it.
    if (owner.lock() != diskIO) {
        owner = diskIO;
        pool = diskIO->CreateAnonymousPool(1, false);
    }
    return pool;
}

// The entry and the folders above it, top-most first, up to the first
// selected folder without pending disk work.
std::deque<SyncFileEntry*> ChainToSelect(SyncFileEntry* entry, bool stopAtSelectedOnly) {
    // With stopAtSelectedOnly a selected folder ends the climb even while its disk work is
    // pending. Without it such a folder does not end the climb, so SelectFileForDownload can queue
    // its job again.
    std::deque<SyncFileEntry*> chain = SyncFileEntry::CollectAncestors(entry, [&](SyncFileEntry* a) {
        return a->IsSelected() && (stopAtSelectedOnly || !a->HasFlag(SyncFileEntry::pendingDiskOperation));
    });
    return std::deque<SyncFileEntry*>(chain.rbegin(), chain.rend());
}

}  // namespace

// Plain values gathered on the core thread, so that the pool thread can tell the kernel what
// changed without touching entries or the inode table.
struct FUSEVolume::KernelNotice {
    std::string name;
    uint64_t parentIno = 0;
    // 0: the name has no node.
    uint64_t childIno = 0;
    // Chooses notify_delete over notify_inval_entry, and matters only when childIno is set.
    bool deleted = false;
    // The kernel's cached content goes too.
    bool data = false;
};

// ---- Core thread: selection and the waiting requests

void FUSEVolume::SelectFileForDownload(SyncFileEntry* entry) {
    // Only queues an urgent job; the selecting itself happens later in its prepare step. The job
    // therefore holds weak references and checks the volume and the entry again when it runs,
    // since both may be gone by then.
    if (entry == nullptr || entry->IsSelected()) return;
    const FileEntryWeakPtr weak(entry);
    const std::weak_ptr<FUSEVolume> self = weak_from_this();
    SyncFilesController* fc = controller;
    FCJobBuilder<NoContext> builder;
    builder.name = "FuseSelectFileForDownload";
    builder.priority = FCPriority::Urgent;
    builder.entry = entry;
    builder.prepare = [fc, weak, self] {
        const std::shared_ptr<FUSEVolume> volume = self.lock();
        SyncFileEntry* e = weak.Get();
        if (!volume || e == nullptr) return EntryJobState::Complete;
        if (e->IsCreated(false) && !e->IsSelected())
            volume->Log("Select for download path: %s type: %s, state: %d", Quoted(*e, true).c_str(),
                        SyncFileEntry::GetTypeName(e->GetType()), static_cast<int>(e->GetState(false)));
        // Folders come before what they contain, so a parent's job is queued ahead of its child's.
        // For a file c in unselected folders a and a/b the order is a, a/b, a/b/c.
        for (SyncFileEntry* item : ChainToSelect(e, false)) {
            // Settled items are passed over. A selected item whose disk work is still pending is
            // not settled and goes through the steps below again.
            if (item->IsSelected() && !item->HasFlag(SyncFileEntry::pendingDiskOperation)) continue;
            fc->SetEntryState(item, 1);
            // The state and the pending flag are both set before the save and the queueing, so the
            // saved record and the job see the finished selection.
            item->SetPendingDiskOperation(true);
            fc->SaveFilesNow();
            volume->Log("Entry %s is now selected for download", Quoted(*item, false).c_str());
            fc->QueueFileEntryJob(item);
        }
        return EntryJobState::Complete;
    };
    QueueJobParams params;
    params.driveId = -1;
    builder.Queue(fc, params);
}

// Unlinks the request before replying, so the list no longer holds it when the reply goes out, and
// frees it on return. References into its wait list are dead afterwards; loops must go on from the
// returned iterator.
std::list<std::unique_ptr<FuseRequest>>::iterator FUSEVolume::DropWaiting(
    std::list<std::unique_ptr<FuseRequest>>::iterator it, int err) {
    std::unique_ptr<FuseRequest> doomed = std::move(*it);
    const auto next = waitingRequests.erase(it);
    doomed->ReplyError(err);
    return next;
}

void FUSEVolume::OnEntryDownloaded(SyncFileEntry* entry) {
    if (!DriverLoaded() || entry == nullptr) return;
    // The next lookup reads the file that is now there.
    if (const FuseInoNode node = FindInoOfEntry(entry)) ForgetInoOfEntry(node->ino, entry);
    // A request resumes only when its last wait item is gone. One that waits for A and B goes from
    // two items to one when A arrives and stays in the list; when B arrives the list is empty and
    // the request is taken out and run.
    for (auto it = waitingRequests.begin(); it != waitingRequests.end();) {
        std::vector<FuseRequest::WaitItem>& waits = (*it)->WaitList();
        // By identity: the download itself changed what a weak reference
        // compares.
        auto found = waits.begin();
        while (found != waits.end() && !(found->entry == entry)) ++found;
        if (found == waits.end()) {
            ++it;
            continue;
        }
        waits.erase(found);
        if (!waits.empty()) {
            ++it;
            continue;
        }
        // Ownership leaves the list and the iterator moves on before the request resumes, because
        // resuming may hand the request to another owner or finish it.
        std::unique_ptr<FuseRequest> request = std::move(*it);
        it = waitingRequests.erase(it);
        // The result decides who owns the request next: the two run cases move it on, while DONE
        // lets it be destroyed at the end of this pass.
        switch (request->ResumeAfterWait()) {
            case FuseRequest::RUN_ON_DISK:
                RunRequestOnDisk(std::move(request));
                break;
            case FuseRequest::RUN_AS_ENTRY_JOB:
                RunRequestAsEntryJob(std::move(request));
                break;
            case FuseRequest::DONE:
                break;
            // A detached request must live on after this scope, so the pointer is given up without
            // deleting the object.
            case FuseRequest::DETACHED:
                (void)request.release();
                break;
            default:
                AssertFailed(QS_ASSERT_SOURCE(__FILE__), __LINE__, kAssertCode);
        }
    }
}

// Aborts requests that wait for the failed entry or, when a folder failed, for something below it.
// A file with content gets several attempts, counted per wait item; other failures abort at once.
void FUSEVolume::OnEntryDownloadFailed(SyncFileEntry* entry) {
    if (!DriverLoaded() || entry == nullptr) return;
    const bool folder = entry->IsFolder();
    // Only a file with content is worth another attempt.
    const bool retried = entry->IsFileWithContent();
    const int32_t retries = Setting<int>(controller, tsid::fs_fuse_download_retries, 3);
    for (auto it = waitingRequests.begin(); it != waitingRequests.end();) {
        std::vector<FuseRequest::WaitItem>& waits = (*it)->WaitList();
        FuseRequest::WaitItem* match = nullptr;
        for (FuseRequest::WaitItem& item : waits) {
            if (item.entry == entry) {
                match = &item;
                break;
            }
            // A waited entry that no longer resolves gives null and is skipped. Descendants are
            // tested only for a folder, since a file has none.
            const SyncFileEntry* waited = folder ? item.entry.Get() : nullptr;
            if (waited != nullptr && waited->IsDescendantOf(entry)) {
                match = &item;
                break;
            }
        }
        if (match == nullptr) {
            ++it;
            continue;
        }
        // The counter rises only for files worth retrying, as the first condition guards the
        // increment. With a setting of 3 the first two failures give 1 and 2 and the request keeps
        // waiting; the third gives 3 < 3, which is false, and the request is aborted. A setting of
        // 1 or less aborts on the first failure.
        if (retried && ++match->failures < retries) {
            ++it;
            continue;
        }
        // On an identity match the pointer passed in is used, since the weak reference may no
        // longer resolve after the entry changed. This must come before DropWaiting, which frees
        // the request that match points into.
        SyncFileEntry* waited = match->entry == entry ? entry : match->entry.Get();
        if (waited != nullptr) {
            Log("aborting pending request for %s, download failed", Quoted(*waited, false).c_str());
            controller->SetEntryState(waited, 0);
        }
        // State 1 is what selects an entry for download, so 0 takes the selection back. For a
        // failed folder this covers the folder as well as the waited entry below it.
        controller->SetEntryState(entry, 0);
        it = DropWaiting(it, ETIMEDOUT);
    }
}

// Ends every request that waits for the cancelled entry and returns, without duplicates, the live
// entries those requests waited for. If one request waits for A and B and A is cancelled, the
// result names both, both are blocked for a while, and the caller of the request gets ETIMEDOUT.
std::vector<FileEntryWeakPtr> FUSEVolume::OnDownloadCancelled(SyncFileEntry* entry) {
    std::vector<FileEntryWeakPtr> result;
    if (entry == nullptr) return result;
    // Steady time keeps the block the same length when the wall clock is changed. A cancel at
    // second 100 expires at 102.
    const int64_t expiry = SyncMessageThread::SteadySeconds() + kAbandonedSeconds;
    for (auto it = waitingRequests.begin(); it != waitingRequests.end();) {
        const std::vector<FuseRequest::WaitItem>& waits = (*it)->WaitList();
        bool named = false;
        for (const FuseRequest::WaitItem& item : waits) named = named || item.entry == entry;
        if (!named) {
            ++it;
            continue;
        }
        for (const FuseRequest::WaitItem& item : waits) {
            bool seen = false;
            // Several dropped requests may wait for the same entry, hence the search before
            // adding.
            for (const FileEntryWeakPtr& r : result) seen = seen || r == item.entry.Get();
            if (!seen && item.entry.Get() != nullptr) result.push_back(item.entry);
            // The cancelled entry itself may have changed already: it is
            // blocked by identity all the same.
            SyncFileEntry* blocked = item.entry == entry ? entry : item.entry.Get();
            if (blocked == nullptr) continue;
            bool renewed = false;
            for (AbandonedDownload& a : abandonedDownloads)
                if (a.entry == blocked) {
                    a.expiry = expiry;
                    // IsAbandoned compares through Get(), so the reference is made anew from the
                    // live pointer; the stored one may have stopped resolving when the entry
                    // changed.
                    a.entry = FileEntryWeakPtr(blocked);
                    renewed = true;
                }
            if (!renewed) abandonedDownloads.push_back(AbandonedDownload{expiry, FileEntryWeakPtr(blocked)});
        }
        it = DropWaiting(it, ETIMEDOUT);
    }
    return result;
}

void FUSEVolume::DropExpiredAbandonedDownloads(int64_t nowSteady) {
    // The bound is inclusive: a block that expires at 102 is kept at 101 and removed at 102.
    std::erase_if(abandonedDownloads, [nowSteady](const AbandonedDownload& a) { return a.expiry <= nowSteady; });
}

// Does not look at the clock. A block holds until DropExpiredAbandonedDownloads removes it, so
// that has to run first for an up-to-date answer.
bool FUSEVolume::IsAbandoned(const SyncFileEntry* entry) const {
    if (entry == nullptr) return false;
    for (const AbandonedDownload& a : abandonedDownloads)
        if (a.entry.Get() == entry) return true;
    return false;
}

// ---- Core thread: what peers changed

void FUSEVolume::OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote) {
    if (!DriverLoaded() || remote == nullptr) return;
    // What a peer sends must not end the agent: a record that cannot come
    // here is reported and left alone.
    if (existing != nullptr && existing->HasFlag(SyncFileEntry::ignored)) {
        ReportAssertFailure(QS_ASSERT_SOURCE(__FILE__), __LINE__, kAssertCode);
        return;
    }
    bool tell = false;
    bool deleted = false;
    if (existing != nullptr) {
        // A known entry is announced only if its name was visible before, and counts as deleted if
        // the remote record is not created or is a stream. A new entry is announced only if it
        // becomes visible. So a deletion of an existing file sets both flags, while a deletion of
        // an unknown file sets neither.
        tell = existing->IsCreated(false) && existing->GetType() != FT_STREAM;
        deleted = !remote->IsCreated(false) || remote->GetType() == FT_STREAM;
    } else {
        tell = remote->IsCreated(false) && remote->GetType() != FT_STREAM;
    }
    if (tell) {
        // Kept in a variable because the component views below point into it.
        const std::string path = remote->GetPath();
        std::vector<std::string_view> names = Components(path, controller->GetDelimiter());
        if (names.empty()) {
            ReportAssertFailure(QS_ASSERT_SOURCE(__FILE__), __LINE__, kAssertCode);
            return;
        }
        KernelNotice notice;
        // A copy is needed: the notice outlives both the path text and this call.
        notice.name = std::string(names.back());
        names.pop_back();
        // A parent folder without a node leaves nothing to invalidate, so no notice is sent. The
        // selection and the waiting requests below are still handled.
        if (const FuseInoNode parent = FindInoByPath(names)) {
            parent->SetDirTimeNow();
            notice.parentIno = parent->ino;
            if (const auto child = parent->children.find(notice.name); child != parent->children.end())
                notice.childIno = child->second;
            notice.deleted = deleted;
            // Cached content can exist only if the old version was a file with its data on disk;
            // otherwise dropping the name is enough.
            notice.data = existing != nullptr && existing->IsFileWithContent() && existing->ExistsOnDisk(false);
            const std::shared_ptr<DiskIO>& diskIO = controller->GetDiskIO();
            if (diskIO) {
                // The controller outlives the notification; the volume may not.
                std::shared_ptr<SyncFilesController> fc = controller->weak_from_this().lock();
                const std::weak_ptr<FUSEVolume> self = weak_from_this();
                // Kernel notifications can block on locks held by a request still in flight, and
                // answering that request may need the core thread. Sending them from the pool
                // avoids the two waiting for each other.
                diskIO->RunAsync(
                    VolumeDiskPool(diskIO),
                    [self, fc, notice] {
                        if (const std::shared_ptr<FUSEVolume> volume = self.lock()) volume->NotifyKernel(notice);
                    },
                    [] {});
            }
        }
    }
    const std::shared_ptr<FilesControllerStrategy> strategy = controller->GetStrategy();
    const bool updateWanted = existing != nullptr && existing->IsSelected() && existing->GetType() == FT_FILE &&
                              remote->GetType() == FT_FILE && strategy && strategy->ShouldDownloadFileUpdates();
    const std::shared_ptr<ShareContext>& ctx = controller->GetShareContextShared();
    // Selecting the incoming record keeps a selected file up to date when the strategy downloads
    // updates, and carries the selection over for a file renamed locally.
    if (updateWanted || (ctx && remote->IsRenamedLocally(*ctx))) controller->SetEntryState(remote, 1);
    if (existing == nullptr) return;
    // Requests that wait for the replaced entry are failed rather than left waiting for a version
    // that is being superseded. One match is enough, even if the request also waits for other
    // files.
    for (auto it = waitingRequests.begin(); it != waitingRequests.end();) {
        bool waits = false;
        for (const FuseRequest::WaitItem& item : (*it)->WaitList()) waits = waits || item.entry == existing;
        it = waits ? DropWaiting(it, ECANCELED) : std::next(it);
    }
}

// Volume disk pool.
void FUSEVolume::NotifyKernel(const KernelNotice& notice) {
    // A cheap early exit before taking the lock. The check that counts is the one on state and
    // session below, made under mountMutex and held through the driver calls.
    if (IsShuttingDown() || IsClosedForRequests()) return;
    const std::lock_guard<std::mutex> lock(mountMutex);
    if (GetState() != MOUNTED || session == nullptr) return;
    const FuseDriverTable* driver = FuseDriver::Get();
    if (driver == nullptr) return;
    if (notice.childIno == 0) {
        // A name the kernel never looked up: only the folder's attributes.
        driver->notify_inval_inode(session, notice.parentIno, -1, 0);
        return;
    }
    // A deletion also passes the child's inode, so the kernel can check that the name still refers
    // to that node; a change only drops the cached name and leads to a new lookup.
    if (notice.deleted)
        driver->notify_delete(session, notice.parentIno, notice.childIno, notice.name.data(), notice.name.size());
    else
        driver->notify_inval_entry(session, notice.parentIno, notice.name.data(), notice.name.size());
    // Offset 0 with length 0 covers the whole cached content.
    if (notice.data) driver->notify_inval_inode(session, notice.childIno, 0, 0);
}

void FUSEVolume::OnInsertedFileFromRemote(SyncFileEntry* entry, bool same, bool skip) {
    if (!DriverLoaded() || skip || entry == nullptr) return;
    const FuseInoNode node = FindInoOfEntry(entry);
    if (node == nullptr) return;
    Log("OnInsertedFileFromRemote %s same: %d", entry->GetNameCString(), same ? 1 : 0);
    // An entry that is the same keeps its node, and with it the inode number the kernel knows;
    // only the reference moves to the inserted object. Otherwise the link is forgotten and the
    // next lookup starts afresh.
    if (same) node->entry.Reset(entry);
    else ForgetInoOfEntry(node->ino, entry);
}

// True lets the caller run the entry's usual job. False means either that nothing is wanted on
// disk or that the jobs were already queued here, so the caller must not add one.
bool FUSEVolume::ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry* entry, const PeerID* /*peer*/) {
    if (!DriverLoaded() || entry == nullptr) return false;
    if (entry->HasDiskSize()) return true;
    if (!entry->IsSelected()) {
        entry->SetPendingDiskOperation(false);
        return false;
    }
    const SyncFileEntry* parent = entry->GetParentFolder();
    // The entry is already selected, so only the folders get state 1, but every item in the chain
    // is marked pending and queued. With an unselected folder a above a selected file a/f, a is
    // selected and queued first, then a/f.
    if (!entry->IsCreated(false) || parent == nullptr || parent->IsSelected()) return true;
    // Selected below a folder that is not: the folders come first.
    for (SyncFileEntry* item : ChainToSelect(entry, true)) {
        if (item != entry) controller->SetEntryState(item, 1);
        item->SetPendingDiskOperation(true);
        controller->SaveFilesNow();
        controller->QueueFileEntryJob(item);
        Log("force population for %s", Quoted(*item, false).c_str());
    }
    return false;
}

bool FUSEVolume::CanPerformJobForKnownState(SyncFileEntry* /*entry*/, const PVInfo& known) {
    return DriverLoaded() && known.type != 0;
}

// ---- Core thread: the trash and freeing local copies

SyncFileEntry::ErrorStatus FUSEVolume::ApplyEntryState(SyncFileEntry* entry, const SyncFileInfo& current,
                                                       const SyncFileInfo& /*target*/, FileID& /*fileId*/) {
    // Only a deselected entry that still exists has a copy to move to the trash. An empty status
    // means nothing was to be done or the move worked; only a failed move returns an error.
    if (!DriverLoaded() || entry == nullptr || entry->IsSelected() || !entry->IsCreated(false)) return {};
    if (current.IsNull() || !current.HasPath() || !current.IsFile()) return {};
    const uint64_t limit = static_cast<uint64_t>(Setting<int>(controller, tsid::max_file_size_for_versioning, 1000));
    // A file above the limit is not moved and no error is reported. The limit is inclusive: with a
    // setting of 1000, a file of exactly 1,048,576,000 bytes is still archived.
    if (current.GetSize() > limit * kMiB) return {};
    const std::shared_ptr<ShareContext>& ctx = controller->GetShareContextShared();
    if (!ctx) return {};
    const std::string relative = controller->GetRelativePath(entry->GetFullPath());
    // Cleared so that a failure that sets no errno is not reported with a stale one.
    errno = 0;
    if (controller->ArchiveFile(current, relative, SyncTrashFolderKey(*entry, *ctx), current.GetSize(), true)) {
        entry->SetPVInfo(PVInfo(*entry, *ctx, true, true), *ctx);
        // The node still stands for the copy that has just moved away, so its link to the entry is
        // dropped.
        if (const FuseInoNode node = FindInoOfEntry(entry)) ForgetInoOfEntry(node->ino, entry);
        return {};
    }
    // Read at once, because the logging below may overwrite errno.
    const int err = errno;
    Log("unable to move file \"%s\" to trash, error: %d", current.GetPath().c_str(), err);
    return SyncFileEntry::ErrorStatus::Make(*ctx, kErrorMoveFileToArchive, ErrorInfo(static_cast<int32_t>(err)));
}

void FUSEVolume::CheckFreeUpByTimeout(SyncFileEntry* entry, const SyncFileInfo& info, bool flag) {
    if (!DriverLoaded() || entry == nullptr || flag) return;
    if (entry->GetType() != FT_FILE || !entry->ExistsOnDisk(true)) return;
    if (info.IsNull() || info.GetError().HasError() || !info.Exists()) return;
    // A file marked to stay on this device is never freed by time-out.
    if (entry->IsAlwaysSelectedForDownload(false)) return;
    const int64_t timeout = Setting<int>(controller, tsid::transfer_job_unused_files_cleanup_timeout, 0);
    // Zero switches the time-out off, and it is also the fallback.
    if (timeout == 0) return;
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    const int64_t accessed = static_cast<int64_t>(info.GetAccessTime());
    // An access time at or after now, as after a clock change, counts as fresh. With a time-out of
    // 3600 and now at 10000, a file last read at 6400 is kept, since 3600 is not over the limit,
    // and one read at 6399 is freed.
    if (accessed >= now || now - accessed <= timeout) return;
    FilesControllerListener* listener = controller->GetListener();
    const bool priorityPeers = listener != nullptr && listener->HasPriorityPeers();
    // The same peer test as in CanFreeUpFileSpace; a change to one belongs in the other too.
    if (!priorityPeers || entry->HasFlag(SyncFileEntry::hasRemoteCopy) || !entry->HasNoOwner()) {
        FreeUpFileSpace(entry);
        return;
    }
    // Already postponed and logged. The status also marks the file for OnEntryHasRemoteCopy, which
    // frees it later.
    if (entry->HasErrorStatus(static_cast<uint32_t>(kErrorDehydratePostponed))) return;
    Log("Will not free-up space by timeout for file %s, not uploaded to priority peers yet",
        Quoted(*entry, false).c_str());
    controller->Errors().SetFSError(entry, kErrorDehydratePostponed);
}

bool FUSEVolume::CanFreeUpFileSpace(SyncFileEntry* entry, bool force) {
    if (!DriverLoaded() || entry == nullptr) return false;
    // A forced request skips the question whether priority peers hold the file.
    if (force) return true;
    FilesControllerListener* listener = controller->GetListener();
    const bool priorityPeers = listener != nullptr && listener->HasPriorityPeers();
    if (!priorityPeers || entry->HasFlag(SyncFileEntry::hasRemoteCopy) || !entry->HasNoOwner()) return true;
    // The status keeps the line from repeating on every check.
    if (!entry->HasErrorStatus(static_cast<uint32_t>(kErrorDehydratePostponed))) {
        Log("Will not free-up space for file %s, not uploaded to priority peers yet", Quoted(*entry, false).c_str());
        controller->Errors().SetFSError(entry, kErrorDehydratePostponed);
    }
    return false;
}

void FUSEVolume::OnTorrentUnloaded(SyncFileEntry* entry) { OnEntryHasRemoteCopy(entry); }

void FUSEVolume::OnEntryHasRemoteCopy(SyncFileEntry* entry) {
    if (!DriverLoaded() || entry == nullptr) return;
    if (entry->IsIndexed() || !entry->HasFlag(SyncFileEntry::hasRemoteCopy)) return;
    // Only copies whose freeing was postponed earlier go on. Without this test every file that
    // gains a remote copy would lose its local one.
    if (!entry->HasErrorStatus(static_cast<uint32_t>(kErrorDehydratePostponed))) return;
    Log("File %s now has remote copy, will free-up space", Quoted(*entry, false).c_str());
    controller->SetEntryFlag(entry, static_cast<uint32_t>(kErrorDehydratePostponed));
    // Through the strategy, which asks CanFreeUpFileSpace first.
    if (const std::shared_ptr<FilesControllerStrategy> strategy = controller->GetStrategy())
        strategy->RemovePath(entry, false);
}

// Runs as one low-priority job in three steps: prepare takes the file out of the global index,
// perform deletes it, and complete updates the entry. It asks neither about peers nor about files
// kept on this device, so that has to be settled before the call.
void FUSEVolume::FreeUpFileSpace(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    SyncFilesController* fc = controller;
    const FileEntryWeakPtr weak(entry);
    const std::weak_ptr<FUSEVolume> self = weak_from_this();
    // What the disk step deletes, confined to the storage folder.
    const std::string root = fc->GetPath();
    // The paths are worked out here and captured by value, because the disk step runs on another
    // thread and must not read the entry.
    const PathVectorT<std::string> relative = confined_removal::RelativeUnder(root, entry->GetFullPath());
    const std::string fullPath = entry->GetFullPath();
    FCJobBuilder<bool> builder;
    builder.name = "FreeUpFuseFileSpaceJob";
    builder.priority = FCPriority::Low;
    builder.entry = entry;
    builder.prepare = [weak, self](bool&) {
        SyncFileEntry* e = weak.Get();
        if (e == nullptr) return EntryJobState::Complete;
        // Only a file with a hash is unregistered. This comes before the delete, so the index does
        // not point to a copy that is already gone.
        if (!e->GetHash().empty() && CoreServices::Get() != nullptr) {
            if (const std::shared_ptr<FUSEVolume> volume = self.lock())
                volume->Log("unregistering \"%s\" from the global file index: free-up space", e->GetPath().c_str());
            if (const std::shared_ptr<GlobalFileStorage>& index = CoreServices::Get()->GetGlobalFileStorage())
                index->OnFileRemoved(nullptr, e->GetHash());
        }
        return EntryJobState::PerformDisk;
    };
    builder.perform = [self, root, relative, fullPath](bool& deleted) {
        // An empty relative path would mean the storage folder itself, so it is refused with
        // EINVAL before anything is removed.
        const int err = relative.IsEmpty() ? EINVAL : confined_removal::RemoveUnder(root, relative);
        deleted = err == 0;
        if (deleted) return;
        if (const std::shared_ptr<FUSEVolume> volume = self.lock())
            volume->Log("unable to delete file \"%s\" to free-up disk space, error = %s", fullPath.c_str(),
                        std::strerror(err));
    };
    // The final step finds the entry again by its path: deleting the copy
    // changes what a weak reference compares.
    const std::string relativeText = entry->GetPath();
    builder.complete = [fc, self, relativeText](bool& deleted) {
        // After a failed delete the copy may still be there, so the entry keeps its state.
        if (!deleted) return;
        SyncFileEntry* e = fc->FindEntryByRelativePath(relativeText);
        if (e == nullptr) return;
        fc->UpdateEntryPieces(e);
        fc->SetEntryState(e, 0);
        e->SetAlwaysSelectedForDownload(false);
        e->SetDehydrated(true);
        fc->SetEntryFlag(e, static_cast<uint32_t>(kErrorDehydratePostponed));
        // Saved after all the changes above, so that one record holds the whole new state.
        fc->SaveFilesNow();
        if (const std::shared_ptr<FUSEVolume> volume = self.lock())
            if (const FuseInoNode node = volume->FindInoOfEntry(e)) volume->ForgetInoOfEntry(node->ino, e);
    };
    QueueJobParams params;
    params.driveId = -1;
    builder.Queue(fc, params);
}

// ---- Core thread: the clean-up task and the folder-size scan

void FUSEVolume::CreateCleanupTask() {
    // The task is made once, on the first overflow, and reused for later ones.
    if (cleanupTask) return;
    SyncFilesController* fc = controller;
    // The interval is passed as a function, so the setting is read whenever the task asks for it.
    cleanupTask = std::make_shared<ScheduledTask>(
        std::function<int()>(
            [fc] { return Setting<int>(fc, tsid::transfer_job_unused_files_cleanup_interval, 30); }),
        new ScheduledTaskCallback<FUSEVolume, &FUSEVolume::OnCleanupUnusedFiles>(this), "CleanupUnusedFiles");
}

bool FUSEVolume::OnCleanupUnusedFiles() {
    // The task can come round on its interval with nothing to free; zero is also what a finished
    // clean-up leaves behind.
    if (cleanupAmount == 0) return true;
    // A scan already walks the folder: the clean-up's own comes after it.
    for (const SharedScanState& scan : controller->GetScanHistory())
        if (scan.GetStatus() == SharedScanState::kRunning) return false;
    auto context = std::make_shared<UnusedFilesCleanupScanContext>(cleanupAmount);
    // Kept weakly, as the sign of a running clean-up that OnCacheSizeExceeded checks. The scan and
    // then the job own the context.
    cleanupContext = context;
    const std::shared_ptr<FilesControllerStrategy> strategy = controller->GetStrategy();
    FilesControllerListener* listener = controller->GetListener();
    const uint64_t trash = listener != nullptr ? listener->GetTransferSize().GetTrashTotalSize().GetSize() : 0;
    const uint64_t ignored = folderStat ? static_cast<uint64_t>(folderStat->ignored_size.Get()) : 0;
    Log("Cleanup unused files, size limit %LZ, current size %LZ, trash size %LZ, ignored size %LZ, need to "
        "free-up %LZ",
        static_cast<uint64_t>(strategy ? strategy->GetTotalDiskSpace() : 0),
        static_cast<uint64_t>(controller->GetCurrentSize()), trash, ignored, static_cast<uint64_t>(cleanupAmount));
    controller->StartPeriodicScan(false, "Cleanup unused files", std::move(context));
    return true;
}

void FUSEVolume::OnCacheSizeExceeded(uint64_t bytesToFree) {
    if (!DriverLoaded()) return;
    // The running clean-up already frees what it can; a second one would
    // count the same copies twice.
    if (cleanupContext.lock()) return;
    // The newest amount replaces the old one and is not added to it: 500 followed by 300 before
    // the scan starts leaves 300 to free.
    cleanupAmount = bytesToFree;
    CreateCleanupTask();
    cleanupTask->ForceRun("cache size overflow");
}

void FUSEVolume::OnPeriodicScanFinished(const ScanContext& scan) {
    if (!scan.state) return;
    // Called for other scans too; the cast picks out those started by OnCleanupUnusedFiles and
    // gives null for any other context or none.
    std::shared_ptr<UnusedFilesCleanupScanContext> context =
        std::dynamic_pointer_cast<UnusedFilesCleanupScanContext>(scan.state->strategy_context);
    if (!context) return;
    const std::weak_ptr<FUSEVolume> self = weak_from_this();
    // The job calls back with an entry for each copy to free and with null once at its end. The
    // weak reference covers a volume that goes away in between.
    auto job = std::make_unique<UnusedFilesCleanupJob>(controller, std::move(context), [self](SyncFileEntry* e) {
        const std::shared_ptr<FUSEVolume> volume = self.lock();
        if (!volume) return;
        if (e != nullptr) {
            volume->FreeUpFileSpace(e);
            return;
        }
        volume->cleanupAmount = 0;
        // The scan history may keep the context alive: the next overflow
        // must not take it for a running clean-up.
        volume->cleanupContext.reset();
        volume->Log("Cleanup unused files complete");
    });
    QueueJobParams params;
    params.driveId = -1;
    controller->QueueJob(kCleanupJobActivity, std::move(job), params);
}

void FUSEVolume::UpdateFolderStat() {
    // Cleared before the scan starts and not when it ends, so a change flagged while the scan is
    // walking is not lost.
    diskUsageChanged.store(false, std::memory_order_release);
    lastFolderStatTime = CoreWallNow.load(std::memory_order_relaxed);
    // One size scan at a time; folderStatRunning is set here and released by on_finished.
    if (folderStatRunning || controller->IsShuttingDown()) return;
    folderStatRunning = true;
    const std::weak_ptr<FUSEVolume> self = weak_from_this();
    SyncFilesController* fc = controller;
    ScanContext scan;
    scan.state = std::make_shared<SharedScanState>();
    scan.state->root = fc->GetPath();
    scan.state->reason = "disk usage";
    scan.state->on_finished = [self, fc](SharedScanState* state) {
        const std::shared_ptr<FUSEVolume> volume = self.lock();
        if (!volume) return;
        // Released before the abort check, since an aborted scan would otherwise block all later
        // ones.
        volume->folderStatRunning = false;
        if (fc->IsShuttingDown() || state->IsAborted()) {
            volume->Log("scan was aborted");
            return;
        }
        // Replaces the previous result with a constant copy. After an abort the older result stays
        // in use, and a holder of the old pointer keeps a consistent set of numbers.
        volume->folderStat = std::make_shared<const SharedScanState>(*state);
        volume->Log("scan completed, status=%d files=%Lu size=%Lu", state->GetStatus(),
                    static_cast<uint64_t>(state->files.Get()),
                    static_cast<uint64_t>(state->size.Get()));
    };
    fc->StartCustomScan(scan);
}

// ---- Core thread: the inode table by entry

FuseInoNode FUSEVolume::FindInoByPath(const std::vector<std::string_view>& names) const {
    return inoTable.FindByPath(names);
}

FuseInoNode FUSEVolume::FindInoOfEntry(const SyncFileEntry* entry) const {
    if (entry == nullptr) return nullptr;
    // The lookup goes by the entry's present path, not by its identity, and returns null if no
    // node is known there. The text is held in a variable because Components returns views into
    // it.
    const std::string path = entry->GetPath();
    return FindInoByPath(Components(path, controller->GetDelimiter()));
}

void FUSEVolume::ForgetInoOfEntry(uint64_t ino, const SyncFileEntry* entry) {
    inoTable.ForgetEntry(ino, entry, *controller);
}

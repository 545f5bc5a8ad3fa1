#include "core/services/ArchiveCleanupController.h"

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <future>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state/SettingsFile.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/CoJob.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/process/Interceptor.h"

namespace {

constexpr uint32_t kArchiveRunStartedEvent = 5;
constexpr uint32_t kArchiveRunEndedEvent = 6;
constexpr bool kArchiveEnabledDefault = true;
constexpr int kArchiveRetryDefault = 3600;

// Deletes one item with a handle of its kind; a missing item counts as deleted.
bool DeleteArchivedItem(const FSBridgeImplBase& bridge, const std::string& path, FileType type, bool recursive,
                        ErrorInfo* error) {
    std::shared_ptr<SyncHandle> handle = bridge.OpenHandle(path, type);
    return handle->Delete(recursive, error) || error->IsNoSuchFile();
}

}  // namespace

// Deletes one scheduled tree, depth first, on the clean-up pool. The files
// of a folder are deleted in parallel on the pool; the coroutine polls their
// futures and suspends (ending its turn on the thread) while too many are
// outstanding, so that a pool of one thread makes progress.
class ArchiveCleanupControllerJob final : public Worker::CoJob {
public:
    ArchiveCleanupControllerJob(std::shared_ptr<FSBridgeImplBase> bridge, std::string path, DiskIO* io,
                                int64_t poolId, uint64_t maxPending, std::shared_ptr<ArchiveCleanupHost> host,
                                std::weak_ptr<ArchiveCleanupController> owner)
        : bridge_(std::move(bridge)),
          path_(std::move(path)),
          io_(io),
          poolId_(poolId),
          maxPending_(maxPending),
          host_(std::move(host)),
          owner_(std::move(owner)) {}

    // A job deleted before its completion (a pool that refused it or went
    // away) ends the run as failed, so that its entry is tried again rather
    // than counted as running for ever.
    ~ArchiveCleanupControllerJob() override {
        if (reported_) return;
        host_->RunInMessageThread([owner = owner_, path = path_] {
            if (auto controller = owner.lock()) controller->OnCleanupDone(path, false);
        });
    }

    const char* GetName() override { return "ArchiveCleanupControllerJob"; }

    void Requeue() override { io_->QueueJob(std::unique_ptr<Worker::Job>(this), poolId_, true); }

    CoTask::EagerTask CoPerform(const std::shared_ptr<Context>& /*context*/) override { return CoRun(); }

    void CoComplete() override {
        reported_ = true;
        if (auto controller = owner_.lock()) controller->OnCleanupDone(path_, result_);
    }

private:
    CoTask::EagerTask CoRun();
    CoTask::EagerTask CoDeleteFolder(std::string folder);
    CoTask::EagerTask CoDeleteFile(std::string path, FileType type, bool& ok);
    CoTask::EagerTask CoWaitDeletes(uint64_t limit, bool& ok);

    std::shared_ptr<FSBridgeImplBase> bridge_;
    const std::string path_;
    DiskIO* const io_;
    const int64_t poolId_;
    // Written on the pool's threads, read by CoComplete after the hand-over.
    bool result_ = false;
    std::vector<std::future<bool>> pending_;
    const uint64_t maxPending_;
    std::shared_ptr<ArchiveCleanupHost> host_;
    std::weak_ptr<ArchiveCleanupController> owner_;
    bool reported_ = false;
};

CoTask::EagerTask ArchiveCleanupControllerJob::CoRun() {
    if (IsShuttingDown()) {
        result_ = false;
        co_return;
    }
    result_ = true;
    LogPrint(LOG_FILES, "ARCHIVE_CC: cleaning up: %s", path_.c_str());
    // A scheduled path that is a link is removed as a link; its target is
    // never listed.
    const SyncFileInfo root = bridge_->GetFileInfo(path_, 0);
    if (root.IsSymlink()) {
        ErrorInfo error;
        if (!DeleteArchivedItem(*bridge_, path_, FT_SYMLINK, false, &error)) {
            LogPrintMasked(LOG_FILES, "ARCHIVE_CC: can't delete file \"%s\", error: %O", path_.c_str(), &error);
            result_ = false;
        }
        co_return;
    }
    co_await CoDeleteFolder(path_);
}

CoTask::EagerTask ArchiveCleanupControllerJob::CoDeleteFolder(std::string folder) {
    bool ok = true;
    for (SyncDirectoryEnum listing = bridge_->OpenDirectoryEnum(folder); listing; listing.Next()) {
        const ErrorInfo& listError = listing.GetError();
        if (listError.HasError()) {
            if (!listError.IsNoSuchFile()) {
                LogPrintMasked(LOG_FILES, "ARCHIVE_CC: can't list directory \"%s\", error: %O", folder.c_str(),
                               &listError);
                ok = false;
            }
            break;
        }
        // Looked up without following a link: a link is deleted as a link.
        const SyncFileInfo info = bridge_->GetFileInfoForEntry(folder, listing.GetEntry());
        if (info.GetError().HasError()) {
            if (!info.GetError().IsNoSuchFile()) {
                LogPrintMasked(LOG_FILES, "ARCHIVE_CC: can't stat file \"%s\", error: %O", info.GetPath().c_str(),
                               &info.GetError());
                ok = false;
            }
            continue;
        }
        if (IsShuttingDown()) {
            ok = false;
            break;
        }
        if (info.IsDirectory()) {
            co_await CoDeleteFolder(info.GetPath());
        } else {
            // Pipes, sockets and devices have no handle kind of their own;
            // they are unlinked as files.
            const FileType type = info.GetFileType() == FT_NONE ? FT_FILE : info.GetFileType();
            co_await CoDeleteFile(info.GetPath(), type, ok);
        }
    }
    co_await CoWaitDeletes(0, ok);
    if (!ok) {
        result_ = false;
        co_return;
    }
    ErrorInfo error;
    if (!DeleteArchivedItem(*bridge_, folder, FT_DIRECTORY, true, &error)) {
        LogPrintMasked(LOG_FILES, "ARCHIVE_CC: can't delete directory \"%s\"", folder.c_str());
        result_ = false;
    }
}

CoTask::EagerTask ArchiveCleanupControllerJob::CoDeleteFile(std::string path, FileType type, bool& ok) {
    co_await CoWaitDeletes(maxPending_, ok);
    std::shared_ptr<FSBridgeImplBase> bridge = bridge_;
    pending_.push_back(io_->RunAsync<bool>(
        poolId_, std::function<bool(bool)>([bridge, path, type](bool cancelled) {
            if (cancelled) return false;
            ErrorInfo error;
            if (DeleteArchivedItem(*bridge, path, type, true, &error)) return true;
            LogPrintMasked(LOG_FILES, "ARCHIVE_CC: can't delete file \"%s\", error: %O", path.c_str(), &error);
            return false;
        })));
}

CoTask::EagerTask ArchiveCleanupControllerJob::CoWaitDeletes(uint64_t limit, bool& ok) {
    while (pending_.size() > limit) {
        std::vector<std::future<bool>> waiting;
        for (std::future<bool>& deletion : pending_) {
            if (deletion.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                waiting.push_back(std::move(deletion));
            } else if (!deletion.get()) {
                ok = false;
            }
        }
        pending_.swap(waiting);
        // Ends the turn on the pool's thread: the deletions queued behind
        // this job run before its next turn.
        co_await std::suspend_always{};
    }
}

// ---- ArchiveCleanupController ----

ArchiveCleanupController::ArchiveCleanupController(std::shared_ptr<ArchiveCleanupHost> host)
    : host_(std::move(host)) {}

ArchiveCleanupController::~ArchiveCleanupController() = default;

bool ArchiveCleanupController::IsAcceptable(int32_t storageType, const std::string& path) {
    if (storageType < 0 || storageType > 8 || storageType == 5) {
        LogPrintMasked(LOG_FILES, "ARCHIVE_CC: refusing storage type %d of \"%s\"", storageType, path.c_str());
        return false;
    }
    // Deleting a whole tree: only an absolute path below the root that names
    // one folder (no NUL ending it early, no component leading elsewhere).
    bool ok = path.size() > 1 && path[0] == '/' && path.find('\0') == std::string::npos;
    for (size_t start = 1; ok && start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view component(path.data() + start, end - start);
        ok = !component.empty() && component != "." && component != "..";
        start = end + 1;
    }
    if (!ok) LogPrintMasked(LOG_FILES, "ARCHIVE_CC: refusing path \"%s\"", path.c_str());
    return ok;
}

void ArchiveCleanupController::SortEntries() {
    // Stable: equal times keep their order.
    entries_.sort([](const Entry& a, const Entry& b) { return a.time < b.time; });
}

void ArchiveCleanupController::AddSorted(Entry entry) {
    entries_.push_back(std::move(entry));
    SortEntries();
}

void ArchiveCleanupController::Add(int32_t storageType, const std::string& path, int64_t time, int32_t workerCount,
                                   bool immediate) {
    if (!IsAcceptable(storageType, path)) return;
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; });
    if (same != entries_.end()) entries_.erase(same);
    if (!immediate) time = std::max(time, host_->GetWallNow() + kMinimumDelaySeconds);
    Entry entry;
    entry.storageType = storageType;
    entry.time = time;
    entry.path = path;
    entry.workerCount = workerCount;
    AddSorted(std::move(entry));
    host_->RequestStateSave();
}

bool ArchiveCleanupController::IsEnabled() const {
    const TransferSettings* settings = host_->GetSettings();
    return settings ? settings->Get<bool>(tsid::delete_synced_files_enabled) : kArchiveEnabledDefault;
}

int64_t ArchiveCleanupController::RetryInterval() const {
    const TransferSettings* settings = host_->GetSettings();
    return settings ? settings->Get<int>(tsid::archive_cc_retry_interval) : kArchiveRetryDefault;
}

void ArchiveCleanupController::ReleaseIdlePool(DiskIO& io) {
    if (poolId_ == -1 || host_->GetCoarseNow() < lastActivity_ + kPoolIdleSeconds) return;
    if (!entries_.empty()) {
        const Entry& first = entries_.front();
        if (first.running || first.time - host_->GetWallNow() < kPoolIdleSeconds) return;
    }
    LogPrintMasked(LOG_FILES, "ARCHIVE_CC: unloading diskio workers");
    // Cleared first: a run dropped with the pool reports here at once.
    const int64_t pool = std::exchange(poolId_, -1);
    io.DestroyPool(pool);
}

void ArchiveCleanupController::SecondsTick() {
    DiskIO* io = host_->GetDiskIO();
    if (io == nullptr) return;
    ReleaseIdlePool(*io);
    if (entries_.empty() || !IsEnabled()) return;
    Entry& first = entries_.front();
    if (first.time > host_->GetWallNow() || first.running) return;
    StartRun(*io, first);
}

void ArchiveCleanupController::StartRun(DiskIO& io, Entry& entry) {
    Interceptor::Notify(kArchiveRunStartedEvent, "path", entry.path);
    // A negative count would ask for an immense pool.
    const uint64_t wanted = static_cast<uint64_t>(std::max(entry.workerCount, 0));
    if (poolId_ == -1) {
        poolId_ = io.CreateAnonymousPool(wanted, false);
    } else if (const size_t current = io.GetPoolSize(poolId_); current < wanted) {
        LogPrintMasked(LOG_FILES, "ARCHIVE_CC: resizing worker pool from %z to %z", current,
                       static_cast<size_t>(wanted));
        io.EnsurePool(StorageType::Posix, poolId_, std::string(), wanted, false);
    }
    entry.running = true;
    const StorageType type = static_cast<StorageType>(entry.storageType);
    auto job = std::make_unique<ArchiveCleanupControllerJob>(
        host_->MakeBridge(type, entry.path), entry.path, &io, poolId_, io.GetPoolSize(poolId_) * kDeletesPerThread,
        host_, weak_from_this());
    job->SetCompletionQueue(host_->GetCompletionQueueId());
    // A refused job reports its failure from here: nothing of the entry is
    // used after this.
    io.QueueJob(std::move(job), poolId_, true);
}

void ArchiveCleanupController::OnCleanupDone(const std::string& path, bool result) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; });
    if (it == entries_.end()) return;
    if (result) {
        entries_.erase(it);
        host_->RequestStateSave();
    } else {
        Entry entry = std::move(*it);
        entries_.erase(it);
        entry.time = host_->GetWallNow() + RetryInterval();
        entry.running = false;
        AddSorted(std::move(entry));
    }
    lastActivity_ = host_->GetCoarseNow();
    Interceptor::Notify(kArchiveRunEndedEvent, "path", path, "result", result);
}

void ArchiveCleanupController::Stop() {
    if (poolId_ == -1) return;
    DiskIO* io = host_->GetDiskIO();
    const int64_t pool = std::exchange(poolId_, -1);
    if (io != nullptr) io->DestroyPool(pool);
}

void ArchiveCleanupController::Load(const BencEntity* value) {
    if (value == nullptr || value->GetType() != BENC_DICT) return;
    const BencEntity* paths = static_cast<const BencodedDict*>(value)->Get("paths");
    if (paths == nullptr || paths->GetType() != BENC_LIST) return;
    const BencodedList& list = *static_cast<const BencodedList*>(paths);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* item = list.GetDict(i);
        if (item == nullptr) continue;
        Entry entry;
        entry.storageType = item->GetInt("fs_bridge_id", 0);
        entry.time = item->GetInt64("time", 0);
        entry.path = item->GetStringCopy("path");
        entry.workerCount = item->GetInt("worker_pool_size", 0);
        if (IsAcceptable(entry.storageType, entry.path)) entries_.push_back(std::move(entry));
    }
    SortEntries();
}

bool ArchiveCleanupController::Save(BencodeWriter& out) const {
    bool ok = out.WriteRaw("d");
    ok &= out.WriteCString("paths");
    ok &= out.WriteRaw("l");
    for (const Entry& entry : entries_) {
        // The keys in this order, as the stored form has always had them.
        ok &= out.WriteRaw("d");
        ok &= out.WriteCString("time");
        out.WriteUInt(static_cast<uint32_t>(entry.time));
        ok &= out.WriteCString("path");
        ok &= out.WriteString(entry.path.data(), static_cast<uint32_t>(entry.path.size()));
        ok &= out.WriteCString("fs_bridge_id");
        out.WriteInt(entry.storageType);
        ok &= out.WriteCString("worker_pool_size");
        out.WriteInt(entry.workerCount);
        ok &= out.WriteRaw("e");
    }
    ok &= out.WriteRaw("e");
    ok &= out.WriteRaw("e");
    return ok;
}

bool ArchiveCleanupController::Write(BencodeWriter& out, const char* key) {
    return out.WriteCString(key) && Save(out);
}

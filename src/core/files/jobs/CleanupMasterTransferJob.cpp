/*
 * Takes files that the reference peers already have out of a folder, by moving them into an
 * archive folder of this run or by deleting them. Prepare copies the tree into nodes on the core
 * thread; the walk reads that copy on the disk pool, hands out one operation per file and removes
 * folders once they are empty. Results go back to the core thread as posted tasks. The job, the
 * operations and those tasks share one state object, which may outlive the job. Complete has to
 * follow the walk: it reports the last results, registers the archive finally and calls the
 * completion callback.
 */
#include "core/files/jobs/CleanupMasterTransferJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/services/ArchiveCleanupController.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/files/folder/FolderJobsListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferErrorKinds.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kCleanupMasterLogMask = 2;
// The entry status of a file the clean-up could not take out.
constexpr int32_t kCleanupMasterMoveToArchiveStatus = 16;
constexpr uint64_t kCleanupMasterOpsPerDiskThread = 10;
constexpr uint64_t kCleanupMasterStepsPerSlice = 8192;
// Entries reported to the listener in one core-thread task.
constexpr size_t kCleanupMasterBatch = 1001;

// An empty side adds no slash, so children of the root get relative paths without a leading one:
// "" and "a" give "a", "a" and "b" give "a/b", and "a/" and "b" give "a/b" too.
std::string CleanupMasterJoin(const std::string& left, const std::string& right) {
    if (left.empty()) return right;
    if (right.empty()) return left;
    std::string joined = left;
    if (joined.back() != '/') joined.push_back('/');
    joined.append(right);
    return joined;
}

// The last two bytes of an identity, big-endian; 0 for fewer than two.
uint32_t CleanupMasterTailOf(const ByteVector& id) {
    // The bytes 0x12 and 0xAB at the end give 0x12AB. The result goes into a log line only, so two
    // peers with the same tail do no harm.
    if (id.size() < 2) return 0;
    return static_cast<uint32_t>(id[id.size() - 2]) << 8 | id[id.size() - 1];
}

}  // namespace

// A descriptor closed with its scope.
class CleanupMasterFd {
public:
    explicit CleanupMasterFd(int fd = -1) : fd_(fd) {}
    ~CleanupMasterFd() { Reset(-1); }
    CleanupMasterFd(const CleanupMasterFd&) = delete;
    CleanupMasterFd& operator=(const CleanupMasterFd&) = delete;
    int Get() const { return fd_; }
    // Closes the descriptor held so far before it takes the new one; Reset(-1) just closes.
    void Reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};


// Compares byte by byte, with a shorter prefix first: {1, 2} comes before {1, 2, 0}, and both come
// before {1, 3}.
bool CleanupPeerIdLess::operator()(const ByteVector& a, const ByteVector& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The name is built from the last four hex digits of the folder identity and the run number:
// "00A1B2C3" and run 7 give "Archive.B2C3-run.7". An identity of four digits or fewer gives 0000.
// The same folder and run give the same name again, which is why SetUpArchive accepts a folder
// that exists.
std::string CleanupArchiveFolderName(const std::string& folderIdHex, uint64_t runNumber) {
    unsigned tail = 0;
    if (folderIdHex.size() > 4)
        tail = static_cast<unsigned>(std::strtoul(folderIdHex.substr(folderIdHex.size() - 4).c_str(), nullptr, 16));
    char name[64];
    std::snprintf(name, sizeof name, "Archive.%04X-run.%llu", tail, static_cast<unsigned long long>(runNumber));
    return name;
}

// What the walk needs of one entry, copied on the core thread.
struct CleanupMasterNode {
    std::string name;
    // Below the folder root, "/"-joined disk names.
    std::string relative;
    bool folder = false;
    // Resolved in core-thread tasks only. The entry may be gone by then, and the result for it is
    // dropped.
    FileEntryWeakPtr ref;
    // The version the tree held at the snapshot. ArchiveOrDeleteFile compares the disk with it, so
    // an edit made after the snapshot keeps the file in place.
    PVInfo expected;
    // The first reference peer, in key order, lacking the file's version.
    bool held = true;
    uint32_t missingPeer = 0;
    std::vector<CleanupMasterNode> children;
};

class CleanupMasterTransferJobImpl : public std::enable_shared_from_this<CleanupMasterTransferJobImpl> {
public:
    // Suspends and stores no handle: whoever drives the task has to resume it. The walk uses it to
    // give its disk thread back.
    struct Yield {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        void await_resume() const noexcept {}
    };

    CleanupMasterTransferJobImpl(SyncFilesController* fc, CleanupMasterTransferJob::AvailabilityMap availability,
                                 std::function<void()> onComplete, uint64_t runNumber,
                                 std::weak_ptr<ArchiveCleanupController> archives)
        : controller_(fc->shared_from_this()),
          availability_(std::move(availability)),
          onComplete_(std::move(onComplete)),
          runNumber_(runNumber),
          archives_(std::move(archives)) {
        // The matching OnCleanupEnded is in the destructor, so for the queue the clean-up lasts
        // until the last operation has let go of the state, not just until the job is gone.
        controller_->JobQueue().OnCleanupStarted();
    }

    // Core thread: what a walk that never completed left in the batch goes
    // to the listener.
    ~CleanupMasterTransferJobImpl() {
        ReportBatch(std::move(batch_));
        controller_->JobQueue().OnCleanupEnded();
    }

    // ---- Core thread
    EntryJobState Prepare();
    // The job goes: its reference is dropped on the core thread, and an
    // operation that ends later hands the last one there too.
    static void ReleaseFromJob(std::shared_ptr<CleanupMasterTransferJobImpl> impl);
    void Complete();

    // ---- Disk pool: the walk
    CoTask::EagerTask CoPerform();

private:
    void Snapshot(const SyncFileEntry& entry, CleanupMasterNode& node, const std::string& relative);
    bool SetUpArchive();
    CoTask::EagerTask CoCleanupFolder(const CleanupMasterNode& folder);
    CoTask::EagerTask CoArchiveFile(const CleanupMasterNode& file);
    CoTask::EagerTask CoWaitPending(uint64_t limit);
    // Creates the folder's mirror in the archive, every level of it; an
    // error status text on failure, else empty.
    ErrorInfo EnsureArchiveFolder(const std::string& relative);
    bool IsShuttingDown() const { return controller_->IsShuttingDown(); }
    bool CancelsForShutdown();

    // ---- Disk thread: one file
    void ArchiveOrDeleteFile(const CleanupMasterNode& file);

    // ---- Any thread; the effect on the core thread
    void AddErrorStatusForEntry(const FileEntryWeakPtr& ref, ErrorInfo error, const std::string& context);
    void NotifyArchivedOrDeletedEntry(const FileEntryWeakPtr& ref);
    void ReportBatch(std::vector<FileEntryWeakPtr> batch) const;
    void ReportCleanupFailed(std::string message);
    void PostToCore(std::function<void(SyncFilesController&)> fn);
    static void Release(std::shared_ptr<CleanupMasterTransferJobImpl> self);
    std::shared_ptr<ArchiveCleanupController> Archives() const;

    std::shared_ptr<SyncFilesController> controller_;
    CleanupMasterTransferJob::AvailabilityMap availability_;
    std::function<void()> onComplete_;
    uint64_t runNumber_;
    std::weak_ptr<ArchiveCleanupController> archives_;

    ByteVector logName_;
    std::string folderPath_;
    std::string folderIdHex_;
    std::string prefsFolderName_;
    std::string archiveTo_;
    int64_t ttl_ = 2592000;
    bool followsSymlinks_ = false;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    std::shared_ptr<const ShareContext> shareContext_;
    std::shared_ptr<DiskIO> diskIO_;
    int64_t driveId_ = -1;
    int32_t poolSize_ = 0;
    // The number of handed-out operations above which the walk waits; 0 makes it run them itself.
    uint64_t pendingLimit_ = 1;
    bool archive_ = true;
    // No reference peer recorded: nothing is removed.
    bool noPeers_ = false;
    // Filled in Prepare and left unchanged afterwards: operations in the queue hold plain pointers
    // to its nodes, and a vector that grew would move them.
    CleanupMasterNode root_;

    // Written by the walk, read by the operations it hands out later.
    CleanupMasterFd rootFd_;
    CleanupMasterFd archiveFd_;
    std::string archivePath_;
    bool archiveSetUp_ = false;
    // Set by the walk when it stops for a shutdown. Complete then neither registers the archive
    // finally nor calls the callback.
    std::atomic<bool> aborted_{false};
    uint64_t steps_ = 0;
    // Used by the walk alone, which adds to it in CoArchiveFile and clears it in CoWaitPending, so
    // it needs no lock.
    std::vector<std::future<void>> pending_;

    // Guards jobGone_; while it is false the job holds a reference, so an
    // operation dropping its own never destroys the state.
    std::mutex releaseMutex_;
    bool jobGone_ = false;

    std::mutex batchMutex_;
    std::vector<FileEntryWeakPtr> batch_;
};

// ---- Core thread: preparation

void CleanupMasterTransferJobImpl::Snapshot(const SyncFileEntry& entry, CleanupMasterNode& node,
                                            const std::string& relative) {
    const FileEntryArray* children = entry.GetChildrenArray();
    if (children == nullptr) return;
    const ShareContext& ctx = *shareContext_;
    node.children.reserve(children->Size());
    for (size_t i = 0; i < children->Size(); ++i) {
        SyncFileEntry* child = children->At(i);
        if (child == nullptr) continue;
        // A job's item taken from a place of its own lies outside the root
        // the walk holds: it stays.
        if (child->HasAbsoluteNameOnDisk()) {
            LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: skip \"%s\", it lies outside \"%s\"", &logName_,
                           child->GetFullPath().c_str(), folderPath_.c_str());
            continue;
        }
        // The recursion below fills item.children, not node.children, so this reference stays
        // valid through the iteration.
        CleanupMasterNode& item = node.children.emplace_back();
        // The walk addresses the disk, so the name on disk is taken where it differs from the
        // tree's.
        item.name = child->GetNameOnDiskOrName();
        item.relative = CleanupMasterJoin(relative, item.name);
        item.folder = child->IsFolder();
        item.ref = FileEntryWeakPtr(child);
        if (item.folder) {
            // A folder gets no version and no peer check. Whether it goes depends on its being
            // empty after the walk has been through it.
            Snapshot(*child, item, item.relative);
            continue;
        }
        item.expected = PVInfo(*child, ctx, true, false);
        item.expected.ClearAcl();
        // One reference peer without the complete file is enough to keep it, and a peer with a
        // null table counts as one. With A and C complete and B not, held turns false, B is noted
        // and C is not asked.
        for (const auto& [peer, table] : availability_) {
            if (table && table->IsComplete(*child, true)) continue;
            item.held = false;
            item.missingPeer = CleanupMasterTailOf(peer);
            break;
        }
    }
}

EntryJobState CleanupMasterTransferJobImpl::Prepare() {
    SyncFilesController& fc = *controller_;
    logName_ = fc.LogName();
    folderPath_ = fc.GetPath();
    // A job's virtual folder has no path of its own: its root item's is the folder.
    if (folderPath_.empty())
        if (const SyncFileEntry* root = fc.GetRootEntry()) folderPath_ = root->GetFullPath();
    prefsFolderName_ = fc.GetPrefsFolderName();
    bridge_ = fc.GetFSBridge();
    shareContext_ = fc.GetShareContextShared();
    if (shareContext_ && shareContext_->folderKey) folderIdHex_ = shareContext_->folderKey->GetIdHex();
    diskIO_ = fc.GetDiskIO();
    driveId_ = fc.GetDiskPoolId();
    poolSize_ = diskIO_ ? static_cast<int32_t>(diskIO_->GetPoolSize(driveId_)) : 0;
    // A pool of 4 threads gives a limit of 40. A missing disk pool gives 0, and CoArchiveFile then
    // runs the operations in place.
    pendingLimit_ = kCleanupMasterOpsPerDiskThread * static_cast<uint64_t>(poolSize_);
    const std::shared_ptr<TransferSettings>& settings = fc.GetSettings();
    if (settings) {
        archive_ = settings->Get<bool>(tsid::delete_synced_files_use_archive);
        archiveTo_ = settings->Get<std::string>(tsid::delete_synced_files_to);
        ttl_ = settings->Get<int>(tsid::delete_synced_files_ttl);
    }
    followsSymlinks_ = fc.FollowsSymlinks();
    // With no peer to ask, the loop in Snapshot would leave held true for all files. So no
    // snapshot is taken, and CoPerform returns before it opens the root.
    noPeers_ = availability_.empty();
    // The walk reads this copy only: the tree may change meanwhile.
    if (!noPeers_ && shareContext_)
        if (const SyncFileEntry* root = fc.GetRootEntry()) Snapshot(*root, root_, std::string());
    return EntryJobState::PerformDisk;
}

// ---- Disk pool: the walk

bool CleanupMasterTransferJobImpl::SetUpArchive() {
    std::string base;
    if (!archiveTo_.empty()) {
        if (bridge_ && bridge_->IsCloud()) {
            LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: invalid cloud path \"%s\"", &logName_,
                           archiveTo_.c_str());
            ReportCleanupFailed("Invalid cloud path \"" + archiveTo_ + "\"");
            return false;
        }
        // Without a bridge the path cannot be normalized; it becomes empty and is refused by the
        // next test.
        base = bridge_ ? bridge_->NormalizePath(archiveTo_, false) : std::string();
        // Only an absolute place: a relative one would follow the working folder.
        if (base.empty() || base[0] != '/') {
            LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: can't normalize archive path \"%s\"", &logName_,
                           archiveTo_.c_str());
            ReportCleanupFailed("can't normalize archive path");
            return false;
        }
    } else {
        base = folderPath_;
        struct stat st;
        if (::stat(base.c_str(), &st) != 0) {
            const ErrorInfo error(static_cast<int32_t>(errno));
            LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: failed to stat transfer path \"%s\": %O",
                           &logName_, base.c_str(), &error);
            ReportCleanupFailed("Failed to fetch file stat of \"" + base + "\": " + error.GetText());
            return false;
        }
        if (!S_ISDIR(st.st_mode)) base = LocalFS::GetParentPath(base);
    }
    const std::string name = CleanupArchiveFolderName(folderIdHex_, runNumber_);
    archivePath_ = CleanupMasterJoin(CleanupMasterJoin(base, prefsFolderName_), name);
    LogPrint(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: calculated archive path is \"%s\"", &logName_,
             archivePath_.c_str());
    int err = 0;
    if (base == folderPath_) {
        // Inside the folder: made and opened below its root, never through a link.
        const std::string relative = CleanupMasterJoin(prefsFolderName_, name);
        // A job's folder may have no service folder yet.
        if (!prefsFolderName_.empty()) err = LocalFS::MakeFolderUnderRoot(rootFd_.Get(), prefsFolderName_, 0755);
        // The levels are made one after the other, the service folder first. EEXIST is accepted at
        // both, since an earlier attempt of the same run may have left them.
        if (err == 0 || err == EEXIST) err = LocalFS::MakeFolderUnderRoot(rootFd_.Get(), relative, 0755);
        if (err == EEXIST) err = 0;
        if (err == 0) {
            archiveFd_.Reset(LocalFS::OpenUnderRoot(rootFd_.Get(), relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (archiveFd_.Get() < 0) err = errno;
        }
    } else {
        err = ::mkdir(archivePath_.c_str(), 0755) == 0 ? 0 : errno;
        if (err == EEXIST) err = 0;
        if (err == 0) {
            // EEXIST above also lets through a link or a file of that name; O_DIRECTORY and
            // O_NOFOLLOW refuse both here.
            archiveFd_.Reset(::open(archivePath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (archiveFd_.Get() < 0) err = errno;
        }
    }
    // Returning false ends the walk before the first file, so no file is taken out when there is
    // no archive to hold it.
    if (err != 0) {
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrint(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: failed to create archive directory \"%s\": %O", &logName_,
                 archivePath_.c_str(), &error);
        ReportCleanupFailed("Failed to create archive directory \"" + archivePath_ + "\": " + error.GetText());
        return false;
    }
    // Kept at least thirty days until the run ends and registers it finally.
    const int32_t type = bridge_ ? static_cast<int32_t>(bridge_->GetType()) : 0;
    const int64_t expiry = CoreWallNow.load(std::memory_order_relaxed) + ttl_;
    // Registered now with false, so the archive of a run that a shutdown cuts short is known too.
    // Complete adds it again with true and an expiry counted from the end of the run. The task
    // holds self, as it may run after the job is gone.
    PostToCore([self = shared_from_this(), type, expiry](SyncFilesController&) {
        if (const std::shared_ptr<ArchiveCleanupController> archives = self->Archives())
            archives->Add(type, self->archivePath_, expiry, self->poolSize_, false);
    });
    archiveSetUp_ = true;
    return true;
}

CoTask::EagerTask CleanupMasterTransferJobImpl::CoPerform() {
    if (noPeers_) {
        LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: no reference peer recorded, no file is removed",
                       &logName_);
        co_return;
    }
    // Stays open for as long as the state lives, because the queued operations reach their files
    // through it.
    rootFd_.Reset(::open(folderPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd_.Get() < 0) {
        const ErrorInfo error(static_cast<int32_t>(errno));
        LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: cleanup for path \"%s\" failed, error = %O",
                       &logName_, folderPath_.c_str(), &error);
        ReportCleanupFailed("Failed to list root directory for cleanup: " + error.GetText());
        co_return;
    }
    if (archive_ && !SetUpArchive()) co_return;
    co_await CoCleanupFolder(root_);
}

// Asked before each child. An operation that is already queued asks IsShuttingDown for itself and
// leaves its file in place.
bool CleanupMasterTransferJobImpl::CancelsForShutdown() {
    if (!IsShuttingDown()) return false;
    LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: cancel cleanup due to shutdown", &logName_);
    aborted_.store(true);
    return true;
}

ErrorInfo CleanupMasterTransferJobImpl::EnsureArchiveFolder(const std::string& relative) {
    // Nothing needs a mirror when files are deleted, and the archive folder itself is the root's
    // mirror.
    if (!archive_ || relative.empty()) return ErrorInfo();
    int err = 0;
    std::string made;
    // For "a/b/c" the loop makes "a", "a/b" and "a/b/c", with from going 0, 2, 4 and ending at 6,
    // past the size of 5. The first level that fails stops it, and made then holds that level for
    // the message.
    for (size_t from = 0; err == 0 && from <= relative.size();) {
        const size_t slash = relative.find('/', from);
        const size_t end = slash == std::string::npos ? relative.size() : slash;
        made = relative.substr(0, end);
        err = LocalFS::MakeFolderUnderRoot(archiveFd_.Get(), made, 0755);
        if (err == EEXIST) {
            struct stat st;
            // Something with this name exists, but it may be a file or a link. That gives ENOTDIR,
            // so files are not moved to a place that is no real folder.
            err = LocalFS::StatUnderRoot(archiveFd_.Get(), made, &st);
            if (err == 0 && !S_ISDIR(st.st_mode)) err = ENOTDIR;
        }
        from = end + 1;
    }
    if (err == 0) return ErrorInfo();
    ErrorInfo error(static_cast<int32_t>(err));
    const std::string path = CleanupMasterJoin(archivePath_, made);
    LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: failed to create directory \"%s\" in archive: %O",
                   &logName_, path.c_str(), &error);
    error.message = "Unable to create archive directory. " + error.GetText();
    return error;
}

// Goes through the children first and removes the folder after them, so a subfolder is dealt with
// before the folder that holds it. An error at one child is recorded and the loop goes on; a
// shutdown ends the loops at all levels.
CoTask::EagerTask CleanupMasterTransferJobImpl::CoCleanupFolder(const CleanupMasterNode& folder) {
    const bool isRoot = folder.relative.empty();
    ErrorInfo dirError;
    bool mirrored = false;
    for (const CleanupMasterNode& child : folder.children) {
        if (CancelsForShutdown()) break;
        // steps_ counts over the whole walk, not per folder, so a tree of many small folders gives
        // the thread back too, at child 8192, 16384 and so on.
        if (++steps_ % kCleanupMasterStepsPerSlice == 0) co_await Yield{};
        if (child.folder) {
            co_await CoCleanupFolder(child);
            // A stop inside the subfolder ends this loop as well, without asking again and logging
            // the cancel once per level.
            if (aborted_.load()) break;
            continue;
        }
        // The mirror is made when the first file directly in this folder comes up. After a failure
        // mirrored stays false, so the next file tries again and the error falls only on the files
        // whose attempt failed.
        if (!mirrored && !isRoot) {
            dirError = EnsureArchiveFolder(folder.relative);
            mirrored = !dirError.HasError();
        }
        if (dirError.HasError()) {
            AddErrorStatusForEntry(child.ref, dirError, std::string());
            continue;
        }
        // The file stays on disk, and with it the folders above it.
        if (!child.held) {
            const std::string path = CleanupMasterJoin(folderPath_, child.relative);
            LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: skip file \"%s\", not available on peer [%04X]",
                           &logName_, path.c_str(), child.missingPeer);
            continue;
        }
        co_await CoArchiveFile(child);
    }
    // The operations have to be finished before the folder is removed, or it would still hold
    // files about to go. At the root this wait also makes sure that the results are in before
    // Complete runs, and after a cancel it is still carried out.
    co_await CoWaitPending(0);
    if (aborted_.load() || isRoot) co_return;
    // Only an emptied folder goes; a folder that still holds anything stays.
    const int err = LocalFS::UnlinkUnderRoot(rootFd_.Get(), folder.relative, true);
    // A file system may report a folder that is not empty as ENOTEMPTY or as EEXIST; ENOENT means
    // it is gone already. None of these is a failure here.
    if (err != 0 && err != ENOTEMPTY && err != EEXIST && err != ENOENT) {
        const ErrorInfo error(static_cast<int32_t>(err));
        const std::string path = CleanupMasterJoin(folderPath_, folder.relative);
        LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: failed to remove directory \"%s\": %O", &logName_,
                       path.c_str(), &error);
    }
}

// Drops finished operations and yields while more than limit are left. It polls with a zero wait
// and does not block: the walk runs on the same pool, and in a pool of one thread a blocking wait
// would hold up the very work it waits for.
CoTask::EagerTask CleanupMasterTransferJobImpl::CoWaitPending(uint64_t limit) {
    while (pending_.size() > limit) {
        std::erase_if(pending_, [](std::future<void>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        if (pending_.size() <= limit) break;
        co_await Yield{};
    }
}

CoTask::EagerTask CleanupMasterTransferJobImpl::CoArchiveFile(const CleanupMasterNode& file) {
    // Returns with at most the limit pending, and one more is added below: a limit of 40 allows 41
    // for a moment. This keeps a large folder from filling the queue with all its files at once.
    co_await CoWaitPending(pendingLimit_);
    // The node lives in the snapshot, which the state object owns.
    std::function<void(bool)> run = [self = shared_from_this(), node = &file](bool cancelled) mutable {
        // A cancelled operation leaves its file in place, yet it must still go through Release,
        // which decides on which thread the state may be destroyed.
        if (!cancelled && !self->IsShuttingDown()) self->ArchiveOrDeleteFile(*node);
        Release(std::move(self));
    };
    if (diskIO_ && pendingLimit_ > 0) {
        pending_.push_back(diskIO_->RunAsync<void>(driveId_, std::move(run)));
    } else {
        // The file is handled at once on the walk's own thread, so nothing is added to pending_.
        run(false);
    }
}

// ---- Disk thread: one file

void CleanupMasterTransferJobImpl::ArchiveOrDeleteFile(const CleanupMasterNode& file) {
    // The text is for the log and for the bridge's file information; the move or deletion goes
    // through the root descriptor.
    const std::string path = CleanupMasterJoin(folderPath_, file.relative);
    // Looked up below the root without following any link.
    struct stat st;
    int err = LocalFS::StatUnderRoot(rootFd_.Get(), file.relative, &st);
    // A file that has gone since the snapshot is no error, and the listener is not told of it, as
    // this run did not remove it.
    if (err == ENOENT) return;
    const SyncFileInfo info = bridge_->GetFileInfo(path, 0);
    if (err == 0 && info.GetError().HasError()) err = info.GetError().system_error;
    if (err != 0) {
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: skip file \"%s\", unable to stat: %O", &logName_,
                       path.c_str(), &error);
        AddErrorStatusForEntry(file.ref, error, "Unable to stat file");
        return;
    }
    const ShareContext& ctx = *shareContext_;
    const bool link = S_ISLNK(st.st_mode);
    // In a folder that follows links, a link is taken out as it is, without the version check. In
    // a folder that does not, a link counts as a changed file and stays.
    if (!(followsSymlinks_ && link)) {
        const PVInfo current(info, ctx);
        // A link or folder planted where the file was never matches a file.
        if (link || S_ISDIR(st.st_mode) || !file.expected.Equals(current, ctx, false)) {
            const std::string quoted = "\"" + path + "\"";
            const std::string currentText = current.ToString(ctx);
            const std::string expectedText = file.expected.ToString(ctx);
            LogPrintMasked(kCleanupMasterLogMask,
                           "CLEANUP_JOB[%R]: skip file \"%s\", updated on disk. current: %s, expected: %s", &logName_,
                           path.c_str(), currentText.c_str(), expectedText.c_str());
            ErrorInfo changed(SE_FS_FILE_CHANGED);
            changed.http_status = 200;
            AddErrorStatusForEntry(file.ref, changed, "File changed on disk");
            return;
        }
    }
    if (archive_) {
        const std::string target = CleanupMasterJoin(archivePath_, file.relative);
        std::string name;
        std::string targetName;
        // For "a/b/c.txt" this opens "a/b" on both sides and gives the name "c.txt". The move then
        // works on names inside two open folders, so a folder swapped for a link after this point
        // does not redirect it. The archive side is not opened if the first open failed.
        CleanupMasterFd from(LocalFS::OpenParentUnderRoot(rootFd_.Get(), file.relative, &name));
        err = from.Get() < 0 ? errno : 0;
        CleanupMasterFd to(err == 0 ? LocalFS::OpenParentUnderRoot(archiveFd_.Get(), file.relative, &targetName) : -1);
        if (err == 0 && to.Get() < 0) err = errno;
        // By name in folders held open: a link goes as itself, nothing at
        // the target is replaced.
        if (err == 0 && ::renameat2(from.Get(), name.c_str(), to.Get(), targetName.c_str(), RENAME_NOREPLACE) != 0)
            err = errno;
        if (err == ENOENT) return;
        // A name already taken in the archive gives EEXIST, and an archive on another file system
        // gives EXDEV. Either way the file stays where it was and its entry gets the error.
        if (err != 0) {
            const ErrorInfo error(static_cast<int32_t>(err));
            LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: failed to move file \"%s\" to \"%s\": %O",
                           &logName_, path.c_str(), target.c_str(), &error);
            AddErrorStatusForEntry(file.ref, error, "Unable to move file");
            return;
        }
        LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: archived file \"%s\": \"%s\"", &logName_, path.c_str(),
                       target.c_str());
        NotifyArchivedOrDeletedEntry(file.ref);
        return;
    }
    err = LocalFS::UnlinkUnderRoot(rootFd_.Get(), file.relative, false);
    // A file that vanished after the stat above counts as removed and is reported like the others.
    if (err != 0 && err != ENOENT) {
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: failed to delete file \"%s\": %O", &logName_,
                       path.c_str(), &error);
        AddErrorStatusForEntry(file.ref, error, "Unable to delete file");
        return;
    }
    LogPrintMasked(kCleanupMasterLogMask, "CLEANUP_JOB[%R]: removed file \"%s\"", &logName_, path.c_str());
    NotifyArchivedOrDeletedEntry(file.ref);
}

// ---- Any thread: what the core thread records

void CleanupMasterTransferJobImpl::PostToCore(std::function<void(SyncFilesController&)> fn) {
    // The task holds the controller, so fn gets a live one even if the job and the state are gone
    // by the time it runs.
    SyncMessageThread::Get().PostTask([fc = controller_, fn = std::move(fn)] { fn(*fc); });
}

// Drops an operation's reference without letting the state be destroyed on a disk thread, because
// the destructor calls the listener and the job queue. While the job still has its reference, this
// one cannot be the last and may go here; after that it is handed to the core thread.
void CleanupMasterTransferJobImpl::Release(std::shared_ptr<CleanupMasterTransferJobImpl> self) {
    CleanupMasterTransferJobImpl& impl = *self;
    {
        const std::lock_guard<std::mutex> lock(impl.releaseMutex_);
        if (!impl.jobGone_) {
            // Done under the lock: ReleaseFromJob has to take the same lock before it gives up the
            // job's reference, so the state and its mutex are still there when the guard unlocks.
            self.reset();
            return;
        }
    }
    // The task does nothing; its purpose is that the captured reference is destroyed on the core
    // thread.
    SyncMessageThread::Get().PostTask([self = std::move(self)] {});
}

void CleanupMasterTransferJobImpl::ReleaseFromJob(std::shared_ptr<CleanupMasterTransferJobImpl> impl) {
    {
        const std::lock_guard<std::mutex> lock(impl->releaseMutex_);
        // Set before the job's reference is posted away. In the other order an operation could
        // still read false, drop what is by then the last reference and destroy the state on its
        // own thread.
        impl->jobGone_ = true;
    }
    SyncMessageThread::Get().PostTask([impl = std::move(impl)] {});
}

std::shared_ptr<ArchiveCleanupController> CleanupMasterTransferJobImpl::Archives() const {
    // The controller given to the job comes first, then the one of the running services. The
    // result may be null, and the callers then skip the registration.
    if (std::shared_ptr<ArchiveCleanupController> given = archives_.lock()) return given;
    if (CoreServices::Get() != nullptr) return CoreServices::Get()->GetArchiveCleanup();
    return nullptr;
}

void CleanupMasterTransferJobImpl::AddErrorStatusForEntry(const FileEntryWeakPtr& ref, ErrorInfo error,
                                                          const std::string& context) {
    // "Unable to move file" and the message "x" give "Unable to move file. x". An empty context
    // leaves the message as it is, which suits the archive folder's error, whose text is already
    // complete.
    if (!context.empty()) error.message = error.message.empty() ? context : context + ". " + error.message;
    PostToCore([ref, error](SyncFilesController& fc) {
        if (SyncFileEntry* entry = ref.Get()) fc.Errors().SetFSError(entry, kCleanupMasterMoveToArchiveStatus, error);
    });
}

void CleanupMasterTransferJobImpl::NotifyArchivedOrDeletedEntry(const FileEntryWeakPtr& ref) {
    // Several disk threads add to the batch, so it is filled and swapped out under the lock and
    // posted after it. With 2500 files taken out, two batches of 1001 are posted and the other 498
    // wait for Complete.
    std::vector<FileEntryWeakPtr> full;
    {
        const std::lock_guard<std::mutex> lock(batchMutex_);
        batch_.push_back(ref);
        if (batch_.size() < kCleanupMasterBatch) return;
        full.swap(batch_);
    }
    PostToCore([self = shared_from_this(), full = std::move(full)](SyncFilesController&) mutable {
        self->ReportBatch(std::move(full));
    });
}

void CleanupMasterTransferJobImpl::ReportBatch(std::vector<FileEntryWeakPtr> batch) const {
    if (batch.empty()) return;
    // Without a listener the batch is dropped. Entries that left the tree meanwhile are passed
    // over one by one.
    FolderJobsListener* listener = controller_->GetListener();
    if (listener == nullptr) return;
    for (const FileEntryWeakPtr& ref : batch) {
        SyncFileEntry* entry = ref.Get();
        if (entry == nullptr) continue;
        if (archive_)
            listener->OnFileMovedToArchive(entry);
        else
            listener->OnFileRemoved(entry);
    }
}

// Records an error of the whole folder, for failures that stop the walk before the first file; a
// single file's failure goes to AddErrorStatusForEntry.
void CleanupMasterTransferJobImpl::ReportCleanupFailed(std::string message) {
    PostToCore([message = std::move(message)](SyncFilesController& fc) {
        fc.AddFolderError(std::make_shared<TransferErrorCleanupFailed>(message));
    });
}

// ---- Core thread: completion

void CleanupMasterTransferJobImpl::Complete() {
    // What the walk did since its last full batch is told now, while the
    // folder's transfer still listens: once the run goes on it may let the
    // controller go, and the state outlives the job.
    std::vector<FileEntryWeakPtr> rest;
    {
        const std::lock_guard<std::mutex> lock(batchMutex_);
        rest.swap(batch_);
    }
    // Called after the lock is released, so a listener that takes its time does not hold up a
    // thread waiting to add to the batch.
    ReportBatch(std::move(rest));
    // After a shutdown the run is not finished: the callback is held back, and the archive keeps
    // the entry SetUpArchive posted for it.
    if (aborted_.load()) return;
    if (archive_ && archiveSetUp_) {
        const int32_t type = bridge_ ? static_cast<int32_t>(bridge_->GetType()) : 0;
        if (const std::shared_ptr<ArchiveCleanupController> archives = Archives())
            archives->Add(type, archivePath_, CoreWallNow.load(std::memory_order_relaxed) + ttl_, poolSize_, true);
    }
    // Moved to a local, so what the callback holds is let go when this function returns and not
    // with the state, which a task may keep longer.
    std::function<void()> done = std::move(onComplete_);
    if (done) done();
}

// ---- The job

CleanupMasterTransferJob::CleanupMasterTransferJob(SyncFilesController* fc, AvailabilityMap availability,
                                                   std::function<void()> onComplete, uint64_t runNumber,
                                                   std::weak_ptr<ArchiveCleanupController> archives)
    : BaseEntryCoJob(fc),
      impl_(std::make_shared<CleanupMasterTransferJobImpl>(fc, std::move(availability), std::move(onComplete),
                                                           runNumber, std::move(archives))) {
    SetTargetPath(PathVectorT<std::string>(fc->GetDelimiter()));
}

CleanupMasterTransferJob::~CleanupMasterTransferJob() {
    // The job's reference goes through ReleaseFromJob and is not simply dropped, since operations
    // may still hold theirs and have to learn that the job is gone.
    CleanupMasterTransferJobImpl::ReleaseFromJob(std::move(impl_));
}

EntryJobState CleanupMasterTransferJob::CoPrepare(SyncFilesController* /*fc*/) { return impl_->Prepare(); }

CoTask::EagerTask CleanupMasterTransferJob::CoPerform(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    co_await impl_->CoPerform();
}

CoTask::EagerTask CleanupMasterTransferJob::CoComplete(SyncFilesController* /*fc*/, CoUtil::Scheduler& /*scheduler*/) {
    impl_->Complete();
    co_return;
}

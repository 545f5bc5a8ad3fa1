/*
 * Moves a folder's files from a temporary root to their final root; the temporary root is
 * tmp_files below the controller's root or, when relocating, the controller's own former path.
 * Prepare settles both paths on the core thread and copies what the disk threads need. CoPerform
 * walks the temporary root twice, first along the entry tree, then over what is left, and hands
 * each file to a disk worker. Workers report back through atomics, a locked list and tasks posted
 * to the core thread. Complete or CompleteDropped, whichever comes first, resumes the controller
 * and tells the creator once.
 */
#include "core/MoveTransferJobFilesToOriginalDestinationJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/FileSync.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "core/TransferError.h"
#include "core/errors/ErrorInfo.h"
#include "core/errors/SyncErrors.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "crypto/SyncSecret.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "torrent/TorrentController.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"
#include "util/process/Interceptor.h"

namespace {

constexpr uint32_t kMoveJobLogMask = 2;
// The entry error status of a file that could not be put in place.
constexpr int32_t kMoveJobErrorMoveInPlace = static_cast<int32_t>(0x80000003u);
// The interceptor event asked before each move.
constexpr uint32_t kMoveJobInterceptorEvent = 8;
constexpr uint64_t kMoveJobMovesPerDiskWorker = 10;
constexpr uint64_t kMoveJobBytesPerMiB = 1048576;
constexpr const char* kMoveJobTmpFolderName = "tmp_files";

std::string MoveJobJoin(const std::string& left, const std::string& right) {
    // An empty side adds no separator, so joining a root with an empty relative path gives the
    // root itself.
    if (left.empty()) return right;
    if (right.empty()) return left;
    std::string joined = left;
    if (joined.back() != '/') joined.push_back('/');
    joined.append(right);
    return joined;
}

// A descriptor closed with its scope.
class MoveJobFd {
public:
    explicit MoveJobFd(int fd) : fd_(fd) {}
    ~MoveJobFd() {
        // A negative value is a failed open, which the callers test for through Get.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, by then perhaps belonging to another
    // file.
    MoveJobFd(const MoveJobFd&) = delete;
    MoveJobFd& operator=(const MoveJobFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor out
// of programs started meanwhile.
int MoveJobOpenRoot(const std::string& root) { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Renames fromRoot/from to toRoot/to, both parents reached without following
// any link and without leaving their roots; an item at the target is never
// replaced. 0 or errno.
int MoveJobRenameBetweenRoots(const std::string& fromRoot, const std::string& from, const std::string& toRoot,
                              const std::string& to) {
    const MoveJobFd fromRootFd(MoveJobOpenRoot(fromRoot));
    // The return value is taken from errno before the destructors run, so closing the descriptors
    // cannot change the reported error.
    if (fromRootFd.Get() < 0) return errno;
    const MoveJobFd toRootFd(MoveJobOpenRoot(toRoot));
    if (toRootFd.Get() < 0) return errno;
    std::string fromName;
    std::string toName;
    const MoveJobFd fromParent(LocalFS::OpenParentUnderRoot(fromRootFd.Get(), from, &fromName));
    if (fromParent.Get() < 0) return errno;
    const MoveJobFd toParent(LocalFS::OpenParentUnderRoot(toRootFd.Get(), to, &toName));
    if (toParent.Get() < 0) return errno;
    // With RENAME_NOREPLACE an occupied target gives EEXIST. Roots on different file systems give
    // EXDEV, which is returned like any other error; nothing is copied instead.
    if (::renameat2(fromParent.Get(), fromName.c_str(), toParent.Get(), toName.c_str(), RENAME_NOREPLACE) != 0)
        return errno;
    return 0;
}

}  // namespace

// Shared between the job and each move handed to a disk worker, so the state outlives the job if a
// move is still running when the job is destroyed.
class MoveTransferJobFilesToOriginalDestinationJobImpl
    : public std::enable_shared_from_this<MoveTransferJobFilesToOriginalDestinationJobImpl> {
public:
    // Suspends the coroutine once: the job goes back to its queue and resumes
    // on the disk pool after the core thread has seen it.
    struct Yield {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        void await_resume() const noexcept {}
    };

    using Completion = MoveTransferJobFilesToOriginalDestinationJob::Completion;

    MoveTransferJobFilesToOriginalDestinationJobImpl(SyncFilesController* fc, Completion onComplete)
        : controller_(fc), controllerRef_(fc->weak_from_this()), onComplete_(std::move(onComplete)) {}

    // ---- Core thread
    EntryJobState Prepare();
    void Complete();
    // The job went without completing (dropped from a stopping queue): the
    // creator still hears the failure once, on the core thread.
    void CompleteDropped();

    // ---- Disk pool: the walk
    CoTask::EagerTask CoPerform();

private:
    void PrepareRelocation();
    void SwitchToOrigin();
    CoTask::EagerTask CoMoveEntry(SyncFileEntry* entry);
    CoTask::EagerTask CoMoveFolder(SyncFileEntry* entry, std::string sourceFolder, std::string relative);
    CoTask::EagerTask CoMoveFile(SyncFileEntry* entry, SyncFileInfo info, std::string sourceRelative,
                                 std::string destinationRelative);
    CoTask::EagerTask CoWaitMoves(uint64_t limit);
    bool EnsureFolders(const std::string& relative);

    // ---- Disk worker: one file
    void MoveOneFile(SyncFileEntry* entry, const FileEntryWeakPtr& ref, const SyncFileInfo& info,
                     const std::string& sourceRelative, const std::string& destinationRelative);
    bool PrepareDestination(SyncFileEntry* entry, const FileEntryWeakPtr& ref, const std::string& destinationRelative);
    bool WriteAttributes(const std::string& path, SyncFileEntry* entry, const FileEntryWeakPtr& ref);

    // ---- Any thread; the effect on the core thread
    void AddErrorStatusForEntry(const FileEntryWeakPtr& ref, bool withEntry, ErrorInfo error, const std::string& text);
    void RemoveErrorStatusForEntry(const FileEntryWeakPtr& ref);
    void ReportFolderError(std::string text);
    void PostToCore(std::function<void(SyncFilesController&)> fn);
    bool IsShuttingDown() const { return controller_->IsShuttingDown(); }

    std::string SourcePath(const std::string& relative) const { return MoveJobJoin(tmpPath_, relative); }
    std::string DestinationPath(const std::string& relative) const { return MoveJobJoin(originPath_, relative); }
    // A folder of the walk, always the temporary root or below it.
    std::string SourceRelativeOf(const std::string& folder) const {
        // For a tmpPath_ of "/r/tmp" (6 characters), "/r/tmp/a/b" is cut from position 7 and gives
        // "a/b"; the root itself gives an empty string. This relies on exactly one separator after
        // tmpPath_.
        return folder.size() > tmpPath_.size() ? folder.substr(tmpPath_.size() + 1) : std::string();
    }

    // Used directly by the walk, the moves and Complete. Tasks posted to the core thread may run
    // after the controller has gone, so they go through controllerRef_ instead.
    SyncFilesController* controller_;
    std::weak_ptr<SyncFilesController> controllerRef_;
    Completion onComplete_;
    // Set with an exchange, so that the creator is told by just one of Complete and
    // CompleteDropped.
    std::atomic<bool> completed_{false};
    ByteVector logName_;
    std::string originPath_;
    std::string tmpPath_;
    // Set by a shutdown or by the interceptor; the walk and moves not yet begun then stop. Kept
    // apart from succeeded_, since a cancelled run need not have met an error.
    std::atomic<bool> cancelled_{false};
    // Starts true and can only fall, so workers may clear it in any order.
    std::atomic<bool> succeeded_{true};
    bool relocate_ = true;
    // The walk's coroutine alone hands out and collects the moves.
    std::vector<std::future<void>> pendingMoves_;
    uint64_t moveLimit_ = 1;
    std::shared_ptr<DiskIO> diskIO_;
    int64_t driveId_ = -1;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    std::shared_ptr<const ShareContext> shareContext_;
    uint64_t maxVersionedBytes_ = 0;
    bool emulateCopy_ = false;
    std::string prefsFolderName_;
    // Entries whose files went in place: their error status of an earlier
    // run is dropped at completion, in one pass on the core thread.
    std::mutex placedMutex_;
    std::vector<FileEntryWeakPtr> placed_;
};

// ---- Core thread: preparation

EntryJobState MoveTransferJobFilesToOriginalDestinationJobImpl::Prepare() {
    SyncFilesController& fc = *controller_;
    logName_ = fc.LogName();
    // A controller path longer than the transfer path means the files still lie in a temporary
    // place: "/d/a/tmp" (8) against "/d/a" (4) relocates. Equal lengths do not.
    relocate_ = fc.GetPath().size() > fc.GetTransferPath().size();
    if (relocate_) {
        // Both paths are taken before SwitchToOrigin, which gives the controller a new path and
        // would lose the old one.
        tmpPath_ = fc.GetPath();
        originPath_ = fc.GetTransferPath();
        PrepareRelocation();
        // The controller's own calls stay on the core thread: its tree,
        // lists and watch belong to it.
        SwitchToOrigin();
        // Read back, so that the moves use the path the controller now holds.
        originPath_ = fc.GetPath();
    } else {
        const std::string root = fc.GetRootPath();
        // Without a root path the temporary folder is a relative path.
        tmpPath_ = root.empty() ? std::string(kMoveJobTmpFolderName) : MoveJobJoin(root, kMoveJobTmpFolderName);
        originPath_ = fc.GetPath();
    }
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] origin path='%s'", &logName_, originPath_.c_str());
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] tmp    path='%s'", &logName_, tmpPath_.c_str());
    // Copied here on the core thread, so that the disk threads need not ask the controller for
    // these values.
    diskIO_ = fc.GetDiskIO();
    driveId_ = fc.GetDiskPoolId();
    const size_t pool = diskIO_ ? diskIO_->GetPoolSize(driveId_) : 0;
    // A pool of 4 workers allows 40 pending moves. Without disk I/O the limit is 0, which holds
    // nothing up, because each move then runs inline and none is pending.
    moveLimit_ = kMoveJobMovesPerDiskWorker * pool;
    bridge_ = fc.GetFSBridge();
    shareContext_ = fc.GetShareContextShared();
    prefsFolderName_ = fc.GetPrefsFolderName();
    const std::shared_ptr<TransferSettings>& settings = fc.GetSettings();
    const int maxMiB = settings ? settings->Get<int>(tsid::max_file_size_for_versioning) : 1000;
    // A negative setting counts as 0. The widening to 64 bits comes before the multiplication:
    // 4096 MiB gives 4294967296 bytes, more than 32 bits can hold.
    maxVersionedBytes_ = static_cast<uint64_t>(maxMiB < 0 ? 0 : maxMiB) * kMoveJobBytesPerMiB;
    emulateCopy_ = settings ? settings->Get<bool>(tsid::fs_emulate_copy_file) : false;
    return EntryJobState::PerformDisk;
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::PrepareRelocation() {
    SyncFilesController& fc = *controller_;
    const std::shared_ptr<const ShareContext> context = fc.GetShareContextShared();
    // The share ID is reached through the context, its key and the key's secret; if any of them is
    // missing, no torrent is removed.
    if (SyncManager::syncManager != nullptr && context && context->folderKey && context->folderKey->secret)
        SyncManager::syncManager->GetTorrentController().RemoveTorrentsWithHash(context->folderKey->secret->GetShareID(),
                                                                               "relocate");
    // Running scans aborted, pending folder scans and queued jobs dropped.
    fc.AbortWorkForStrategyChange();
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::SwitchToOrigin() {
    SyncFilesController& fc = *controller_;
    // Stopped before its path changes, so that it does not run while half of its state still
    // points at the old root. TryStart at completion resumes it.
    fc.StopIfStarted();
    // Copied before SetPath and given back below as a dictionary with one key, so that the
    // preferences folder keeps its name. For "pf" the writer's bytes are
    // d17:prefs_folder_name2:pfe.
    const std::string prefsName = fc.GetPrefsFolderName();
    fc.SetPath(originPath_);
    BencodeWriter writer;
    writer.WriteRaw("d");
    writer.WriteCString("prefs_folder_name");
    writer.WriteString(prefsName.data(), static_cast<uint32_t>(prefsName.size()));
    writer.WriteRaw("e");
    fc.LoadPrefsFolderName(BencodedDict(writer.Bytes()));
    fc.CreateMutexFile(0);
    fc.InitStreamWhiteList();
    if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc.GetStrategy()) strategy->CreateTrashFolder();
    // Entries build their paths on disk from the root's name.
    const std::string& root = fc.GetPath();
    // Each tree that exists needs the new name; one left out would go on building paths under the
    // old root.
    for (SyncFileEntryTree* tree : {fc.GetTree(), fc.GetAuxTree(), fc.GetMergeTree()})
        if (tree != nullptr) FileEntryExtra(&tree->Root()).Set(0, root.data(), root.size(), root.size() + 1);
    fc.InitIgnoreList();
}

// ---- Disk pool: the walk

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJobImpl::CoPerform() {
    // The order matters: this walk takes only names the entry tree knows and skips the rest. Run
    // the other way round, the walk without entries would carry the folder's own files into the
    // preferences folder.
    co_await CoMoveEntry(controller_->GetRootEntry());
    // Service files left in the temporary root go to the preferences folder.
    co_await CoMoveFolder(nullptr, tmpPath_, prefsFolderName_);
}

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJobImpl::CoMoveEntry(SyncFileEntry* entry) {
    if (entry == nullptr) co_return;
    const bool isRoot = entry->GetParent() == nullptr;
    // The root is not asked for a relative path; the empty string makes both sides resolve to
    // their roots.
    std::string relative = isRoot ? std::string() : entry->GetRelativeDiskPath();
    std::string source = relative.empty() ? tmpPath_ : SourcePath(relative);
    co_await CoMoveFolder(entry, std::move(source), std::move(relative));
}

bool MoveTransferJobFilesToOriginalDestinationJobImpl::EnsureFolders(const std::string& relative) {
    // Empty means the destination root itself, which is not created here.
    if (relative.empty()) return true;
    const MoveJobFd rootFd(MoveJobOpenRoot(originPath_));
    // If the root cannot be opened, the loop is skipped and made stays empty, so the error below
    // names the root.
    int err = rootFd.Get() < 0 ? errno : 0;
    std::string made;
    size_t from = 0;
    while (err == 0 && from <= relative.size()) {
        const size_t slash = relative.find('/', from);
        const size_t end = slash == std::string::npos ? relative.size() : slash;
        // For "a/b/c" the passes make "a", "a/b" and "a/b/c"; from then ends at 6, past the length
        // of 5.
        made = relative.substr(0, end);
        // An existing folder is fine; a link or a file there is not.
        err = LocalFS::MakeFolderUnderRoot(rootFd.Get(), made, 0755);
        if (err == EEXIST) {
            struct stat st;
            err = LocalFS::StatUnderRoot(rootFd.Get(), made, &st);
            if (err == 0 && !S_ISDIR(st.st_mode)) err = ENOTDIR;
        }
        from = end + 1;
    }
    if (err == 0) return true;
    const std::string path = DestinationPath(made);
    const ErrorInfo error(static_cast<int32_t>(err));
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] Failed to create folders at %s - %O", &logName_, path.c_str(),
                   &error);
    char text[64];
    std::snprintf(text, sizeof text, "%s", "Failed to create directory at \"");
    ReportFolderError(text + path + "\": " + error.GetText());
    succeeded_.store(false);
    // The caller leaves this folder's whole subtree at the source, while the walk goes on with its
    // siblings.
    return false;
}

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJobImpl::CoMoveFolder(SyncFileEntry* entry,
                                                                                 std::string sourceFolder,
                                                                                 std::string relative) {
    const std::string destinationFolder = relative.empty() ? originPath_ : DestinationPath(relative);
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] moving from '%s' to '%s'", &logName_, sourceFolder.c_str(),
                   destinationFolder.c_str());
    if (!EnsureFolders(relative)) co_return;
    const bool isRoot = entry != nullptr && entry->GetParent() == nullptr;
    // Errors are recorded later on the core thread, when the entry may no longer exist, hence a
    // weak reference.
    const FileEntryWeakPtr folderRef(entry);
    SyncDirectoryEnum listing = bridge_->OpenDirectoryEnum(sourceFolder);
    for (bool more = static_cast<bool>(listing); more; more = listing.Next()) {
        // Checked before the name is used, because a listing may report its error on the first
        // step or on a later one.
        if (listing.GetError().HasError()) {
            const ErrorInfo error = listing.GetError();
            // A root that cannot be listed fails the move with a folder error. An entry's
            // subfolder gets an error status unless it is simply absent, and a folder without an
            // entry ends quietly.
            if (isRoot) {
                ReportFolderError("Failed to list directory for moving: " + error.GetText());
                succeeded_.store(false);
            } else if (entry != nullptr && !error.IsNoSuchFile()) {
                AddErrorStatusForEntry(folderRef, true, error, "Unable to list directory");
            }
            break;
        }
        // Polled for each item, so a shutdown takes effect within a large folder.
        if (IsShuttingDown()) {
            LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] cancel move due to shutdown", &logName_);
            cancelled_.store(true);
            break;
        }
        if (cancelled_.load()) break;
        const std::string name = listing.GetName();
        // Names that LocalFS rejects are passed over and stay at the source.
        if (!LocalFS::IsValidName(name) || name.empty()) continue;
        // The two relative paths differ in the second walk: with a preferences folder "pf", the
        // file "x" has the source "x" and the destination "pf/x".
        const std::string childRelative = MoveJobJoin(relative, name);
        const std::string sourceRelative = MoveJobJoin(SourceRelativeOf(sourceFolder), name);
        if (entry != nullptr) {
            SyncFileEntry* child = entry->FindChildByDiskName(name);
            // Not in the tree, so it is left for the second walk.
            if (child == nullptr) continue;
            if (child->IsFolder()) {
                co_await CoMoveEntry(child);
            } else {
                // Read now and carried along: the worker takes the stat error and, for a copy, the
                // metadata from it.
                SyncFileInfo info = bridge_->GetFileInfoForEntry(sourceFolder, listing.GetEntry());
                co_await CoMoveFile(child, std::move(info), sourceRelative, childRelative);
            }
        } else {
            SyncFileInfo info = bridge_->GetFileInfoForEntry(sourceFolder, listing.GetEntry());
            if (info.IsDirectory()) {
                co_await CoMoveFolder(nullptr, info.GetPath(), childRelative);
            } else {
                co_await CoMoveFile(nullptr, std::move(info), sourceRelative, childRelative);
            }
        }
    }
    // The listing is let go before its folder is tested and removed.
    listing.Reset();
    // The emptiness test means something only once the files have left. The list of moves is
    // shared by the whole walk, so this also waits for earlier moves of the folders above.
    co_await CoWaitMoves(0);
    // After a cancel the source folders stay, even if they are empty.
    if (cancelled_.load()) co_return;
    ErrorInfo emptyError;
    if (bridge_->IsDirectory(sourceFolder) && bridge_->IsFolderEmpty(sourceFolder, &emptyError)) {
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] removing empty directory \"%s\"", &logName_,
                       sourceFolder.c_str());
        const std::shared_ptr<SyncHandle> handle = bridge_->OpenHandle(sourceFolder, FT_DIRECTORY);
        ErrorInfo error;
        // A folder that cannot be removed is only logged; it does not make the move a failure,
        // since its files are already in place.
        if (!handle || !handle->Delete(false, &error)) {
            LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] failed to remove directory \"%s\": %O", &logName_,
                           sourceFolder.c_str(), &error);
        }
    } else {
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] directory not empty: \"%s\"", &logName_,
                       sourceFolder.c_str());
    }
}

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJobImpl::CoWaitMoves(uint64_t limit) {
    // A limit of 0 waits for every move. With 40, a new move is let through at 40 pending, so the
    // list can reach 41 before the next call waits.
    while (pendingMoves_.size() > limit) {
        // Polls with a zero timeout, so the disk thread is not blocked; between polls Yield gives
        // it back to the queue.
        std::erase_if(pendingMoves_, [](const std::future<void>& move) {
            return move.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        if (pendingMoves_.size() <= limit) break;
        co_await Yield{};
    }
}

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJobImpl::CoMoveFile(SyncFileEntry* entry, SyncFileInfo info,
                                                                               std::string sourceRelative,
                                                                               std::string destinationRelative) {
    co_await CoWaitMoves(moveLimit_);
    // The move may still run when the job has gone, so it holds the state itself.
    std::shared_ptr<MoveTransferJobFilesToOriginalDestinationJobImpl> self = shared_from_this();
    const FileEntryWeakPtr ref(entry);
    std::function<void(bool)> move = [self, entry, ref, info, sourceRelative,
                                      destinationRelative](bool dropped) mutable {
        // A move dropped by the queue does nothing, and its file stays at the source.
        if (!dropped && !self->IsShuttingDown())
            self->MoveOneFile(entry, ref, info, sourceRelative, destinationRelative);
        // Gives up the reference as soon as the work is over, without waiting for the function
        // object to be destroyed.
        self.reset();
    };
    if (diskIO_) {
        pendingMoves_.push_back(diskIO_->RunAsync<void>(driveId_, std::move(move)));
    } else {
        // Without a disk queue the move runs to its end on this thread and leaves nothing to wait
        // for.
        move(false);
    }
}

// ---- Disk worker: one file

void MoveTransferJobFilesToOriginalDestinationJobImpl::MoveOneFile(SyncFileEntry* entry, const FileEntryWeakPtr& ref,
                                                                   const SyncFileInfo& info,
                                                                   const std::string& sourceRelative,
                                                                   const std::string& destinationRelative) {
    // Moves already queued when the job is cancelled end here, with their files untouched.
    if (cancelled_.load()) return;
    // Passed on beside ref, because an empty ref alone could not tell a service file from an entry
    // deleted meanwhile.
    const bool withEntry = entry != nullptr;
    const std::string sourcePath = SourcePath(sourceRelative);
    const std::string destinationPath = DestinationPath(destinationRelative);
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] moving %s to %s", &logName_, sourcePath.c_str(),
                   destinationPath.c_str());
    const BencodedDict answer = Interceptor::Notify(kMoveJobInterceptorEvent, "path", destinationPath);
    const BencEntity* abort = answer.Get("abort");
    // An abort stops the whole job, not just this file, and records no error on the entry.
    if (abort != nullptr && abort->GetBool(false)) {
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] aborting", &logName_);
        cancelled_.store(true);
        return;
    }
    if (info.IsNull() || info.GetError().HasError()) {
        // An info without any content is treated as a missing file.
        const ErrorInfo error = info.IsNull() ? ErrorInfo(static_cast<int32_t>(ENOENT)) : info.GetError();
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] skip file \"%s\", unable to stat: %O", &logName_,
                       sourcePath.c_str(), &error);
        AddErrorStatusForEntry(ref, withEntry, error, "Unable to stat file");
        return;
    }
    // The target has to be free first, since the rename refuses to replace an item.
    if (!PrepareDestination(entry, ref, destinationRelative)) return;

    bool moved = false;
    if (bridge_->SupportsRename()) {
        int err = MoveJobRenameBetweenRoots(tmpPath_, sourceRelative, originPath_, destinationRelative);
        ErrorInfo error(static_cast<int32_t>(err));
        if (err == EPERM && info.IsFile()) {
            // An immutable source: clear the flag once, then try again.
            const std::shared_ptr<SyncHandle> handle = bridge_->OpenHandle(sourcePath, FT_FILE);
            if (handle && handle->ClearImmutableFlag()) {
                err = MoveJobRenameBetweenRoots(tmpPath_, sourceRelative, originPath_, destinationRelative);
                error = ErrorInfo(static_cast<int32_t>(err));
            } else if (handle) {
                // The handle's own error replaces the rename's, and EPERM stands in if it has
                // none. Without a handle the first rename's error is kept.
                error = handle->GetLastError();
                if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EPERM));
            }
        }
        if (error.HasError()) AddErrorStatusForEntry(ref, withEntry, error, "Failed to move file in place");
        moved = !error.HasError();
    } else {
        // Used where the bridge cannot rename: copy with metadata, then delete the source.
        const std::shared_ptr<SyncHandle> target = bridge_->OpenHandle(destinationPath, FT_FILE);
        (void)emulateCopy_;
        const bool copied = target && target->CopyFromWithMeta(sourcePath, FT_FILE, info.GetFSMeta());
        if (!copied) {
            ErrorInfo error = target ? target->GetLastError() : ErrorInfo(static_cast<int32_t>(EIO));
            // Makes sure a failed copy carries an error code even when the handle reports none.
            if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EIO));
            LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] failed to copy file \"%s\" to \"%s\": %O", &logName_,
                           sourcePath.c_str(), destinationPath.c_str(), &error);
            AddErrorStatusForEntry(ref, withEntry, error, "Failed to copy file in place");
        } else {
            // The source goes only now that its copy is complete.
            const std::shared_ptr<SyncHandle> source = bridge_->OpenHandle(sourcePath, FT_FILE);
            ErrorInfo error;
            if (!source || !source->Delete(false, &error)) {
                if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EIO));
                LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] failed to delete file \"%s\" to \"%s\": %O",
                               &logName_, sourcePath.c_str(), destinationPath.c_str(), &error);
                AddErrorStatusForEntry(ref, withEntry, error, "Failed to delete file after copy in place");
            }
        }
        // The copy decides: if only the delete failed, the destination is still complete and gets
        // its attributes.
        moved = copied;
    }
    // Attributes are written only for a file that is in place. An entry joins placed_ only if that
    // worked too, so otherwise its earlier error status is kept.
    if (withEntry && moved && WriteAttributes(destinationPath, entry, ref)) RemoveErrorStatusForEntry(ref);
}

bool MoveTransferJobFilesToOriginalDestinationJobImpl::PrepareDestination(SyncFileEntry* entry,
                                                                          const FileEntryWeakPtr& ref,
                                                                          const std::string& destinationRelative) {
    const bool withEntry = entry != nullptr;
    const std::string destinationPath = DestinationPath(destinationRelative);
    // Looked up beneath the destination root without following any link: a
    // link on the way is an error, a link at the end an item of its own.
    struct stat st;
    int err = 0;
    {
        const MoveJobFd rootFd(MoveJobOpenRoot(originPath_));
        err = rootFd.Get() < 0 ? errno : LocalFS::StatUnderRoot(rootFd.Get(), destinationRelative, &st);
    }
    // Nothing is in the way, which is the usual case of a free target.
    if (err == ENOENT) return true;
    if (err != 0) {
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] error while moving to trash file \"%s\", unable to stat: %O",
                       &logName_, destinationPath.c_str(), &error);
        AddErrorStatusForEntry(ref, withEntry, error, "Unable to stat file");
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Only a regular file that is also a file in the tree is archived, and only up to the size
    // limit. With 1000 MiB, a file of 1048576000 bytes is archived and one byte more is deleted.
    if (withEntry && entry->GetType() == FT_FILE && S_ISREG(st.st_mode) && size <= maxVersionedBytes_) {
        const SyncTrashFolderKey key(*entry, *shareContext_);
        if (!controller_->ArchiveFile(SyncFileInfo(), destinationRelative, key, size, true)) {
            LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] failed to move file \"%s\" to archive", &logName_,
                           destinationPath.c_str());
            ErrorInfo error(SE_FS_CANT_MOVE_TO_ARCHIVE);
            error.http_status = 200;
            AddErrorStatusForEntry(ref, withEntry, error, "Unable to move file");
            return false;
        }
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] archived file \"%s\"", &logName_, destinationPath.c_str());
        // If something appeared at the target after all, the rename would fail with EEXIST and not
        // overwrite it.
        return true;
    }
    // Removed as what it is: a link itself, a folder only when empty.
    {
        const MoveJobFd rootFd(MoveJobOpenRoot(originPath_));
        // The last argument selects folder removal. A folder with content makes it fail, and the
        // move of this file then ends with an error.
        err = rootFd.Get() < 0 ? errno
                               : LocalFS::UnlinkUnderRoot(rootFd.Get(), destinationRelative, S_ISDIR(st.st_mode));
    }
    // ENOENT here means the item vanished after the lookup, so the target is free all the same.
    if (err != 0 && err != ENOENT) {
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] failed to delete file \"%s\": %O", &logName_,
                       destinationPath.c_str(), &error);
        AddErrorStatusForEntry(ref, withEntry, error, "Unable to delete file");
        return false;
    }
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] removed file \"%s\"", &logName_, destinationPath.c_str());
    return true;
}

bool MoveTransferJobFilesToOriginalDestinationJobImpl::WriteAttributes(const std::string& path, SyncFileEntry* entry,
                                                                       const FileEntryWeakPtr& ref) {
    SyncFilesController::AttributesRequest request;
    request.flagged = true;
    request.writeMeta = true;
    request.hashGiven = true;
    // The hash comes from the entry; the moved file is not read again to compute it.
    request.hash = entry->GetHash();
    std::shared_ptr<SyncHandle> handle;
    const SyncFilesController::AttributesStatus status = controller_->WriteEntryAttributes(handle, path, entry, request);
    if (status.code == 0) return true;
    ErrorInfo error = controller_->GetErrorInfoForEntry(status.detail);
    // The entry then gets an error with a code, even if the status detail maps to none.
    if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EIO));
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] unable to write attrs to file \"%s\", error: %O", &logName_,
                   path.c_str(), &error);
    AddErrorStatusForEntry(ref, true, error, "unable to write attrs");
    // The file stays at its destination; only the clearing of the entry's old error is withheld.
    return false;
}

// ---- Any thread: what the core thread records

void MoveTransferJobFilesToOriginalDestinationJobImpl::PostToCore(std::function<void(SyncFilesController&)> fn) {
    // The task holds the weak reference and not this object, so it can outlive the move. If the
    // controller has gone by then, the call is dropped.
    SyncMessageThread::Get().PostTask([ref = controllerRef_, fn = std::move(fn)] {
        if (const std::shared_ptr<SyncFilesController> fc = ref.lock()) fn(*fc);
    });
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::AddErrorStatusForEntry(const FileEntryWeakPtr& ref,
                                                                              bool withEntry, ErrorInfo error,
                                                                              const std::string& text) {
    // Cleared at once on the calling thread, so Complete sees the failure even if the posted
    // report has not run yet.
    succeeded_.store(false);
    // The step comes first and the cause second, as in "Unable to stat file. " followed by the
    // error's message; without a message the step stands alone.
    if (!text.empty()) error.message = error.message.empty() ? text : text + ". " + error.message;
    if (!withEntry) {
        ReportFolderError("Failed to to move service file: " + error.message);
        return;
    }
    PostToCore([ref, error](SyncFilesController& fc) {
        // The entry is looked up on the core thread, and nothing is recorded if it has been
        // deleted.
        if (SyncFileEntry* entry = ref.Get()) fc.SetEntryFSError(entry, kMoveJobErrorMoveInPlace, error);
    });
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::RemoveErrorStatusForEntry(const FileEntryWeakPtr& ref) {
    // Several disk workers may add entries at the same time.
    const std::lock_guard<std::mutex> lock(placedMutex_);
    placed_.push_back(ref);
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::ReportFolderError(std::string text) {
    PostToCore([text = std::move(text)](SyncFilesController& fc) {
        fc.ReportFolderError(kErrorScopeJobs, SE_MOVE_FILES_INPLACE_FAILED, text);
    });
}

// ---- Core thread: completion

void MoveTransferJobFilesToOriginalDestinationJobImpl::Complete() {
    if (completed_.exchange(true)) return;
    SyncFilesController& fc = *controller_;
    // A cancelled run counts as a failure for the creator, even when no file met an error.
    const bool succeeded = succeeded_.load() && !cancelled_.load();
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] complete - %d", &logName_, succeeded_.load() ? 1 : 0);
    std::vector<FileEntryWeakPtr> placed;
    {
        const std::lock_guard<std::mutex> lock(placedMutex_);
        // Swapped out under the lock, so that the controller is called without holding it.
        placed.swap(placed_);
    }
    for (const FileEntryWeakPtr& ref : placed)
        if (SyncFileEntry* entry = ref.Get()) fc.ClearEntryFSError(entry, kMoveJobErrorMoveInPlace);
    if (cancelled_.load()) {
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] cancelled", &logName_);
    } else {
        // A folder error from an earlier run goes only after a complete success.
        if (succeeded) fc.ClearFolderError(kErrorScopeJobs, SE_MOVE_FILES_INPLACE_FAILED);
    }
    // Resumed and told in every case, so that the creator never waits on a
    // move that stopped.
    fc.TryStart();
    // Moved to a local first, so the object no longer holds the callback while it runs.
    Completion done = std::move(onComplete_);
    if (done) done(succeeded);
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::CompleteDropped() {
    // An early way out after a normal completion; the exchange inside the task is what decides.
    if (completed_.load()) return;
    // The job is being destroyed, so the posted task has to keep the state alive by itself.
    std::shared_ptr<MoveTransferJobFilesToOriginalDestinationJobImpl> self = shared_from_this();
    SyncMessageThread::Get().PostTask([self] {
        if (self->completed_.exchange(true)) return;
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] cancelled", &self->logName_);
        // The controller may have gone before this task runs, so it is reached through the weak
        // reference and not through controller_.
        if (const std::shared_ptr<SyncFilesController> fc = self->controllerRef_.lock()) fc->TryStart();
        Completion done = std::move(self->onComplete_);
        if (done) done(false);
    });
}

// ---- The job

MoveTransferJobFilesToOriginalDestinationJob::MoveTransferJobFilesToOriginalDestinationJob(SyncFilesController* fc,
                                                                                           Completion onComplete)
    : BaseEntryCoJob(fc),
      impl_(std::make_shared<MoveTransferJobFilesToOriginalDestinationJobImpl>(fc, std::move(onComplete))) {
    // A path without components is the root, so the job targets the whole folder.
    SetTargetPath(PathVectorT<std::string>(fc->GetDelimiter()));
}

MoveTransferJobFilesToOriginalDestinationJob::~MoveTransferJobFilesToOriginalDestinationJob() {
    // Called on every destruction and has no effect after a normal completion. It has to come
    // before impl_ is moved away below.
    impl_->CompleteDropped();
    // Released on the core thread, or later by the last running move.
    SyncMessageThread::Get().PostTask([impl = std::move(impl_)] {});
}

EntryJobState MoveTransferJobFilesToOriginalDestinationJob::CoPrepare(SyncFilesController* /*fc*/) {
    return impl_->Prepare();
}

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJob::CoPerform(SyncFilesController* /*fc*/,
                                                                          CoUtil::Scheduler& /*scheduler*/) {
    co_await impl_->CoPerform();
}

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJob::CoComplete(SyncFilesController* /*fc*/,
                                                                           CoUtil::Scheduler& /*scheduler*/) {
    // No move is pending by now: the walk over the temporary root waits for all of them before it
    // ends, so succeeded_ and placed_ are final.
    impl_->Complete();
    co_return;
}

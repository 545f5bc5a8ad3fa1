#include "core/files/jobs/MoveTransferJobFilesToOriginalDestinationJob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferError.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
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
constexpr uint64_t kMoveJobBatchMax = 16;
constexpr uint64_t kMoveJobBytesPerMiB = 1048576;
constexpr const char* kMoveJobTmpFolderName = "tmp_files";

std::string MoveJobJoin(const std::string& left, const std::string& right) {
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
        if (fd_ >= 0) ::close(fd_);
    }
    MoveJobFd(const MoveJobFd&) = delete;
    MoveJobFd& operator=(const MoveJobFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

int MoveJobOpenRoot(const std::string& root) { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// A folder below a root opened without following any link and without
// leaving the root; the root itself for an empty relative path. -1 with errno.
int MoveJobOpenFolderUnder(int rootFd, const std::string& relative) {
    if (rootFd < 0) return -1;
    if (relative.empty()) return ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    return LocalFS::OpenUnderRoot(rootFd, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

// One folder of the walk held open on both sides: every file of it is
// looked up, cleared and renamed by name in these, never through a path.
struct MoveJobFolderPair {
    MoveJobFolderPair() = default;
    MoveJobFolderPair(const MoveJobFolderPair&) = delete;
    MoveJobFolderPair& operator=(const MoveJobFolderPair&) = delete;
    ~MoveJobFolderPair() {
        if (source >= 0) ::close(source);
        if (destination >= 0) ::close(destination);
    }
    int source = -1;
    int destination = -1;
    int sourceError = 0;
    int destinationError = 0;
};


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
    struct OneMove;
    // Hands the batch to the disk pool while at most moveLimit files would
    // then be pending, else moves it here; an empty batch does nothing.
    CoTask::EagerTask CoMoveFiles(std::vector<OneMove> batch);
    // Until at most limit files of the handed-out batches are pending.
    CoTask::EagerTask CoWaitMoves(uint64_t limit);
    // Drops the finished batches, without waiting, and writes the
    // attributes of the files they placed.
    void SweepMoves();
    bool EnsureFolders(const std::string& relative);
    // Drops the temporary location's own service files; what a sub-folder
    // holds (its archive) and a database the folder still uses stay.
    void RetireOwnServiceFolder();

    // ---- Disk worker: one file
    struct OneMove {
        SyncFileEntry* entry;
        FileEntryWeakPtr ref;
        SyncFileInfo info;
        std::shared_ptr<const MoveJobFolderPair> folders;
        std::string name;
        std::string sourceRelative;
        std::string destinationRelative;
    };
    // True when the file is in place and its entry's attributes are owed.
    bool MoveOneFile(const OneMove& move);
    bool PrepareDestination(const OneMove& move);
    // ---- The walk: what the placed files record in their entries, under
    // the core lock, as the core thread reads the tree meanwhile
    void FinishMoves(const std::vector<OneMove>& moves, const std::vector<char>& placed);
    bool WriteAttributes(const std::string& path, SyncFileEntry* entry, const FileEntryWeakPtr& ref);

    // ---- Any thread; the effect on the core thread
    void AddErrorStatusForEntry(const FileEntryWeakPtr& ref, bool withEntry, ErrorInfo error, const std::string& text);
    void RemoveErrorStatusForEntry(const FileEntryWeakPtr& ref);
    void ReportFolderError(std::string text);
    void PostToCore(std::function<void(SyncFilesController&)> fn);
    bool IsShuttingDown() const { return controller_->IsShuttingDown(); }
    bool IsTreeItem(const std::string& name) const {
        const SyncFileEntry* root = controller_->GetRootEntry();
        return root != nullptr && root->FindChildByDiskName(name) != nullptr;
    }

    std::string SourcePath(const std::string& relative) const { return MoveJobJoin(tmpPath_, relative); }
    std::string DestinationPath(const std::string& relative) const { return MoveJobJoin(originPath_, relative); }
    // A folder of the walk, always the temporary root or below it.
    std::string SourceRelativeOf(const std::string& folder) const {
        return folder.size() > tmpPath_.size() ? folder.substr(tmpPath_.size() + 1) : std::string();
    }

public:
    ~MoveTransferJobFilesToOriginalDestinationJobImpl() {
        if (tmpRootFd_ >= 0) ::close(tmpRootFd_);
        if (originRootFd_ >= 0) ::close(originRootFd_);
    }

private:
    SyncFilesController* controller_;
    std::weak_ptr<SyncFilesController> controllerRef_;
    // Both roots, opened once by the walk; the moves work below them.
    int tmpRootFd_ = -1;
    int originRootFd_ = -1;
    Completion onComplete_;
    std::atomic<bool> completed_{false};
    ByteVector logName_;
    std::string originPath_;
    std::string tmpPath_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> succeeded_{true};
    bool relocate_ = true;
    // The walk's coroutine alone hands out and collects the moves. The disk
    // workers only rename: entries, and the folders above them that a change
    // marks, are written by the walk alone.
    struct PendingBatch {
        std::future<void> done;
        std::shared_ptr<std::vector<OneMove>> moves;
        std::shared_ptr<std::vector<char>> placed;
    };
    std::vector<PendingBatch> pendingMoves_;
    uint64_t pendingFiles_ = 0;
    // Files handed to a disk worker at a time: renames in one folder hold
    // its lock in turn, so a worker moving a run of them beats many workers
    // waiting on each other.
    uint64_t batchSize_ = 1;
    uint64_t moveLimit_ = 1;
    std::shared_ptr<DiskIO> diskIO_;
    int64_t driveId_ = -1;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    std::shared_ptr<const ShareContext> shareContext_;
    uint64_t maxVersionedBytes_ = 0;
    bool emulateCopy_ = false;
    std::string prefsFolderName_;
    // The folder's database lives in its service folder, so possibly in the
    // temporary location's: that folder is then kept whole.
    bool databaseInServiceFolder_ = false;
    // Entries whose files went in place: their error status of an earlier
    // run is dropped at completion, in one pass on the core thread.
    std::mutex placedMutex_;
    std::vector<FileEntryWeakPtr> placed_;
};

// ---- Core thread: preparation

EntryJobState MoveTransferJobFilesToOriginalDestinationJobImpl::Prepare() {
    SyncFilesController& fc = *controller_;
    logName_ = fc.LogName();
    relocate_ = fc.GetPath().size() > fc.GetTransferPath().size();
    if (relocate_) {
        tmpPath_ = fc.GetPath();
        originPath_ = fc.GetTransferPath();
        PrepareRelocation();
        // The controller's own calls stay on the core thread: its tree,
        // lists and watch belong to it.
        SwitchToOrigin();
        originPath_ = fc.GetPath();
    } else {
        // Where a folder working in its temporary location keeps it: a move
        // run again after the switch (a retry, a restart) finds what the
        // first run left there.
        const std::string prefs = fc.GetPrefsFolderPath();
        tmpPath_ = prefs.empty() ? std::string(kMoveJobTmpFolderName) : MoveJobJoin(prefs, kMoveJobTmpFolderName);
        originPath_ = fc.GetPath();
    }
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] origin path='%s'", &logName_, originPath_.c_str());
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] tmp    path='%s'", &logName_, tmpPath_.c_str());
    diskIO_ = fc.GetDiskIO();
    driveId_ = fc.GetDiskPoolId();
    const size_t pool = diskIO_ ? diskIO_->GetPoolSize(driveId_) : 0;
    moveLimit_ = kMoveJobMovesPerDiskWorker * pool;
    batchSize_ = std::clamp<uint64_t>(moveLimit_ / 2, 1, kMoveJobBatchMax);
    bridge_ = fc.GetFSBridge();
    shareContext_ = fc.GetShareContextShared();
    prefsFolderName_ = fc.GetPrefsFolderName();
    databaseInServiceFolder_ = fc.Database().IsInPrefsFolder();
    const std::shared_ptr<TransferSettings>& settings = fc.GetSettings();
    const int maxMiB = settings ? settings->Get<int>(tsid::max_file_size_for_versioning) : 1000;
    maxVersionedBytes_ = static_cast<uint64_t>(maxMiB < 0 ? 0 : maxMiB) * kMoveJobBytesPerMiB;
    emulateCopy_ = settings ? settings->Get<bool>(tsid::fs_emulate_copy_file) : false;
    return EntryJobState::PerformDisk;
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::PrepareRelocation() {
    SyncFilesController& fc = *controller_;
    const std::shared_ptr<const ShareContext> context = fc.GetShareContextShared();
    if (CoreServices::Get() != nullptr && context && context->folderKey && context->folderKey->secret)
        CoreServices::Get()->GetTorrentController().RemoveTorrentsWithHash(context->folderKey->secret->GetShareID(),
                                                                               "relocate");
    // Running scans aborted, pending folder scans and queued jobs dropped.
    fc.StrategyChanges().AbortWork();
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::SwitchToOrigin() {
    SyncFilesController& fc = *controller_;
    fc.StopIfStarted();
    const std::string prefsName = fc.GetPrefsFolderName();
    fc.SetPath(originPath_);
    BencodeWriter writer;
    writer.WriteRaw("d");
    writer.WriteCString("prefs_folder_name");
    writer.WriteString(prefsName.data(), static_cast<uint32_t>(prefsName.size()));
    writer.WriteRaw("e");
    fc.LoadPrefsFolderName(BencodedDict(writer.Bytes()));
    fc.CreateMutexFile(0);
    // The folder's own check at once, as a new folder's start does: the
    // destination gets its shared identity file now (or reports the other
    // folder's), before anything there is cleaned up.
    if (const std::shared_ptr<SyncMutexFile>& mutex = fc.GetMutexFile()) mutex->Check(fc, true);
    fc.InitStreamWhiteList();
    if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc.GetStrategy()) strategy->CreateTrashFolder();
    // Entries build their paths on disk from the root's name.
    const std::string& root = fc.GetPath();
    for (SyncFileEntryTree* tree : {fc.GetTree(), fc.GetAuxTree(), fc.GetMergeTree()})
        if (tree != nullptr) FileEntryExtra(&tree->Root()).Set(0, root.data(), root.size(), root.size() + 1);
    fc.InitIgnoreList();
}

// ---- Disk pool: the walk

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJobImpl::CoPerform() {
    if (tmpRootFd_ < 0) tmpRootFd_ = MoveJobOpenRoot(tmpPath_);
    if (originRootFd_ < 0) originRootFd_ = MoveJobOpenRoot(originPath_);
    co_await CoMoveEntry(controller_->GetRootEntry());
    // Service files left in the temporary root go to the preferences folder.
    co_await CoMoveFolder(nullptr, tmpPath_, prefsFolderName_);
}

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJobImpl::CoMoveEntry(SyncFileEntry* entry) {
    if (entry == nullptr) co_return;
    const bool isRoot = entry->GetParent() == nullptr;
    std::string relative = isRoot ? std::string() : entry->GetRelativeDiskPath();
    std::string source = relative.empty() ? tmpPath_ : SourcePath(relative);
    co_await CoMoveFolder(entry, std::move(source), std::move(relative));
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::RetireOwnServiceFolder() {
    const std::string path = SourcePath(prefsFolderName_);
    if (databaseInServiceFolder_) {
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] keeping service folder \"%s\" with the database", &logName_,
                       path.c_str());
        return;
    }
    // Opened without following a link: only a real folder is cleared.
    const int fd = tmpRootFd_ < 0 ? -1
                                  : ::openat(tmpRootFd_, prefsFolderName_.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] removing service files of \"%s\"", &logName_, path.c_str());
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(listing))
        if (!LocalFS::IsDotOrDotDot(item->d_name)) names.emplace_back(item->d_name);
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A folder goes only when empty; a link goes as a link.
        const int err = ::unlinkat(fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
        if (err != 0 && err != ENOENT) {
            const ErrorInfo error(static_cast<int32_t>(err));
            LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] keeping \"%s/%s\": %O", &logName_, path.c_str(),
                           name.c_str(), &error);
        }
    }
    ::closedir(listing);
    if (::unlinkat(tmpRootFd_, prefsFolderName_.c_str(), AT_REMOVEDIR) != 0)
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] directory not empty: \"%s\"", &logName_, path.c_str());
}

bool MoveTransferJobFilesToOriginalDestinationJobImpl::EnsureFolders(const std::string& relative) {
    if (relative.empty()) return true;
    int err = originRootFd_ < 0 ? EBADF : 0;
    std::string made;
    size_t from = 0;
    while (err == 0 && from <= relative.size()) {
        const size_t slash = relative.find('/', from);
        const size_t end = slash == std::string::npos ? relative.size() : slash;
        made = relative.substr(0, end);
        // An existing folder is fine; a link or a file there is not.
        err = LocalFS::MakeFolderUnderRoot(originRootFd_, made, 0755);
        if (err == EEXIST) {
            struct stat st;
            err = LocalFS::StatUnderRoot(originRootFd_, made, &st);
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
    return false;
}

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJobImpl::CoMoveFolder(SyncFileEntry* entry,
                                                                                 std::string sourceFolder,
                                                                                 std::string relative) {
    const std::string destinationFolder = relative.empty() ? originPath_ : DestinationPath(relative);
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] moving from '%s' to '%s'", &logName_, sourceFolder.c_str(),
                   destinationFolder.c_str());
    if (!EnsureFolders(relative)) co_return;
    auto folders = std::make_shared<MoveJobFolderPair>();
    errno = 0;
    folders->source = MoveJobOpenFolderUnder(tmpRootFd_, SourceRelativeOf(sourceFolder));
    if (folders->source < 0) folders->sourceError = errno != 0 ? errno : EBADF;
    errno = 0;
    folders->destination = MoveJobOpenFolderUnder(originRootFd_, relative);
    if (folders->destination < 0) folders->destinationError = errno != 0 ? errno : EBADF;
    const bool isRoot = entry != nullptr && entry->GetParent() == nullptr;
    const FileEntryWeakPtr folderRef(entry);
    std::vector<OneMove> batch;
    SyncDirectoryEnum listing = bridge_->OpenDirectoryEnum(sourceFolder);
    for (bool more = static_cast<bool>(listing); more; more = listing.Next()) {
        if (listing.GetError().HasError()) {
            const ErrorInfo error = listing.GetError();
            if (isRoot && error.IsNoSuchFile()) {
                // A move finished just before a kill leaves no staging folder:
                // nothing is left to move.
                LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] no staging folder, nothing left to move", &logName_);
            } else if (isRoot) {
                ReportFolderError("Failed to list directory for moving: " + error.GetText());
                succeeded_.store(false);
            } else if (entry != nullptr && !error.IsNoSuchFile()) {
                AddErrorStatusForEntry(folderRef, true, error, "Unable to list directory");
            }
            break;
        }
        if (IsShuttingDown()) {
            LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] cancel move due to shutdown", &logName_);
            cancelled_.store(true);
            break;
        }
        if (cancelled_.load()) break;
        const std::string name = listing.GetName();
        if (!LocalFS::IsValidName(name) || name.empty()) continue;
        if (entry == nullptr && sourceFolder == tmpPath_) {
            // The service pass leaves what the tree pass could not place: it
            // stays in the temporary location for the next attempt.
            if (IsTreeItem(name)) continue;
            // The temporary location's own service folder is superseded by
            // the destination's and never goes into it.
            if (name == prefsFolderName_) {
                RetireOwnServiceFolder();
                continue;
            }
        }
        const std::string childRelative = MoveJobJoin(relative, name);
        const std::string sourceRelative = MoveJobJoin(SourceRelativeOf(sourceFolder), name);
        if (entry != nullptr) {
            SyncFileEntry* child = entry->FindChildByDiskName(name);
            if (child == nullptr) continue;
            if (child->IsFolder()) {
                co_await CoMoveFiles(std::exchange(batch, {}));
                co_await CoMoveEntry(child);
            } else {
                batch.push_back(OneMove{child, FileEntryWeakPtr(child),
                                        bridge_->GetFileInfoForEntry(sourceFolder, listing.GetEntry()), folders, name,
                                        sourceRelative, childRelative});
            }
        } else {
            SyncFileInfo info = bridge_->GetFileInfoForEntry(sourceFolder, listing.GetEntry());
            if (info.IsDirectory()) {
                co_await CoMoveFiles(std::exchange(batch, {}));
                co_await CoMoveFolder(nullptr, info.GetPath(), childRelative);
            } else {
                batch.push_back(
                    OneMove{nullptr, FileEntryWeakPtr(), std::move(info), folders, name, sourceRelative, childRelative});
            }
        }
        if (batch.size() >= batchSize_) co_await CoMoveFiles(std::exchange(batch, {}));
    }
    listing.Reset();
    co_await CoMoveFiles(std::exchange(batch, {}));
    co_await CoWaitMoves(0);
    if (cancelled_.load()) co_return;
    ErrorInfo emptyError;
    if (bridge_->IsDirectory(sourceFolder) && bridge_->IsFolderEmpty(sourceFolder, &emptyError)) {
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] removing empty directory \"%s\"", &logName_,
                       sourceFolder.c_str());
        const std::shared_ptr<SyncHandle> handle = bridge_->OpenHandle(sourceFolder, FT_DIRECTORY);
        ErrorInfo error;
        if (!handle || !handle->Delete(false, &error)) {
            LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] failed to remove directory \"%s\": %O", &logName_,
                           sourceFolder.c_str(), &error);
        }
    } else {
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] directory not empty: \"%s\"", &logName_,
                       sourceFolder.c_str());
    }
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::SweepMoves() {
    std::erase_if(pendingMoves_, [this](PendingBatch& batch) {
        if (batch.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        pendingFiles_ -= batch.moves->size();
        FinishMoves(*batch.moves, *batch.placed);
        return true;
    });
}

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJobImpl::CoWaitMoves(uint64_t limit) {
    while (pendingFiles_ > limit) {
        SweepMoves();
        if (pendingFiles_ <= limit) break;
        co_await Yield{};
    }
}

CoTask::EagerTask MoveTransferJobFilesToOriginalDestinationJobImpl::CoMoveFiles(std::vector<OneMove> batch) {
    if (batch.empty()) co_return;
    const uint64_t count = batch.size();
    SweepMoves();
    auto moves = std::make_shared<std::vector<OneMove>>(std::move(batch));
    auto placed = std::make_shared<std::vector<char>>(count, char{0});
    std::function<void(bool)> run = [self = shared_from_this(), moves, placed](bool dropped) mutable {
        for (size_t i = 0; i < moves->size(); ++i) {
            if (dropped || self->IsShuttingDown()) break;
            (*placed)[i] = self->MoveOneFile((*moves)[i]) ? 1 : 0;
        }
        moves.reset();
        placed.reset();
        self.reset();
    };
    // With as many moves pending as allowed, the walk moves this batch
    // itself rather than wait for the pool.
    if (diskIO_ && pendingFiles_ + count <= moveLimit_) {
        pendingMoves_.push_back({diskIO_->RunAsync<void>(driveId_, std::move(run)), moves, placed});
        pendingFiles_ += count;
    } else {
        run(false);
        FinishMoves(*moves, *placed);
    }
}

// ---- Disk worker: one file

bool MoveTransferJobFilesToOriginalDestinationJobImpl::MoveOneFile(const OneMove& move) {
    if (cancelled_.load()) return false;
    const bool withEntry = move.entry != nullptr;
    const FileEntryWeakPtr& ref = move.ref;
    const std::string sourcePath = SourcePath(move.sourceRelative);
    const std::string destinationPath = DestinationPath(move.destinationRelative);
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] moving %s to %s", &logName_, sourcePath.c_str(),
                   destinationPath.c_str());
    const BencodedDict answer = Interceptor::Notify(kMoveJobInterceptorEvent, "path", destinationPath);
    const BencEntity* abort = answer.Get("abort");
    if (abort != nullptr && abort->GetBool(false)) {
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] aborting", &logName_);
        cancelled_.store(true);
        return false;
    }
    const SyncFileInfo& info = move.info;
    if (info.IsNull() || info.GetError().HasError()) {
        const ErrorInfo error = info.IsNull() ? ErrorInfo(static_cast<int32_t>(ENOENT)) : info.GetError();
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] skip file \"%s\", unable to stat: %O", &logName_,
                       sourcePath.c_str(), &error);
        AddErrorStatusForEntry(ref, withEntry, error, "Unable to stat file");
        return false;
    }
    if (!PrepareDestination(move)) return false;

    bool moved = false;
    if (bridge_->SupportsRename()) {
        const MoveJobFolderPair& folders = *move.folders;
        const char* name = move.name.c_str();
        // Both sides by name in folders held open: a link swapped in on the
        // way is never followed, and nothing at the target is replaced.
        const auto rename = [&]() -> int {
            if (folders.source < 0) return folders.sourceError;
            if (folders.destination < 0) return folders.destinationError;
            return ::renameat2(folders.source, name, folders.destination, name, RENAME_NOREPLACE) == 0 ? 0 : errno;
        };
        int err = rename();
        ErrorInfo error(static_cast<int32_t>(err));
        if (err == EPERM && info.IsFile()) {
            // An immutable source: clear the flag once, then try again.
            const std::shared_ptr<SyncHandle> handle = bridge_->OpenHandle(sourcePath, FT_FILE);
            if (handle && handle->ClearImmutableFlag()) {
                err = rename();
                error = ErrorInfo(static_cast<int32_t>(err));
            } else if (handle) {
                error = handle->GetLastError();
                if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EPERM));
            }
        }
        if (error.HasError()) AddErrorStatusForEntry(ref, withEntry, error, "Failed to move file in place");
        moved = !error.HasError();
    } else {
        const std::shared_ptr<SyncHandle> target = bridge_->OpenHandle(destinationPath, FT_FILE);
        const bool copied = target && target->CopyFromWithMeta(sourcePath, FT_FILE, info.GetFSMeta());
        if (!copied) {
            ErrorInfo error = target ? target->GetLastError() : ErrorInfo(static_cast<int32_t>(EIO));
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
        moved = copied;
    }
    return withEntry && moved;
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::FinishMoves(const std::vector<OneMove>& moves,
                                                                   const std::vector<char>& placed) {
    if (std::find(placed.begin(), placed.end(), char{1}) == placed.end()) return;
    CoreLockGuard lock;
    for (size_t i = 0; i < moves.size(); ++i) {
        if (!placed[i]) continue;
        const OneMove& move = moves[i];
        if (WriteAttributes(DestinationPath(move.destinationRelative), move.entry, move.ref))
            RemoveErrorStatusForEntry(move.ref);
    }
}

bool MoveTransferJobFilesToOriginalDestinationJobImpl::PrepareDestination(const OneMove& move) {
    const bool withEntry = move.entry != nullptr;
    const std::string destinationPath = DestinationPath(move.destinationRelative);
    const int folder = move.folders->destination;
    // Looked up in the destination folder held open, without following a
    // final link: a link there is an item of its own.
    struct stat st;
    int err = folder < 0 ? move.folders->destinationError
                         : (::fstatat(folder, move.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno);
    if (err == ENOENT) return true;
    if (err != 0) {
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] error while moving to trash file \"%s\", unable to stat: %O",
                       &logName_, destinationPath.c_str(), &error);
        AddErrorStatusForEntry(move.ref, withEntry, error, "Unable to stat file");
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (withEntry && move.entry->GetType() == FT_FILE && S_ISREG(st.st_mode) && size <= maxVersionedBytes_) {
        const SyncTrashFolderKey key(*move.entry, *shareContext_);
        if (!controller_->ArchiveFile(SyncFileInfo(), move.destinationRelative, key, size, true)) {
            LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] failed to move file \"%s\" to archive", &logName_,
                           destinationPath.c_str());
            ErrorInfo error(SE_FS_CANT_MOVE_TO_ARCHIVE);
            error.http_status = 200;
            AddErrorStatusForEntry(move.ref, withEntry, error, "Unable to move file");
            return false;
        }
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] archived file \"%s\"", &logName_, destinationPath.c_str());
        return true;
    }
    // Removed as what it is: a link itself, a folder only when empty.
    err = ::unlinkat(folder, move.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
    if (err != 0 && err != ENOENT) {
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] failed to delete file \"%s\": %O", &logName_,
                       destinationPath.c_str(), &error);
        AddErrorStatusForEntry(move.ref, withEntry, error, "Unable to delete file");
        return false;
    }
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] removed file \"%s\"", &logName_, destinationPath.c_str());
    return true;
}

bool MoveTransferJobFilesToOriginalDestinationJobImpl::WriteAttributes(const std::string& path, SyncFileEntry* entry,
                                                                       const FileEntryWeakPtr& ref) {
    EntryAttributesRequest request;
    request.flagged = true;
    request.writeMeta = true;
    request.hashGiven = true;
    request.hash = entry->GetHash();
    std::shared_ptr<SyncHandle> handle;
    const EntryAttributesStatus status = controller_->Attributes().Write(handle, path, entry, request);
    if (status.code == 0) return true;
    ErrorInfo error = controller_->GetErrorInfoForEntry(status.detail);
    if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EIO));
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] unable to write attrs to file \"%s\", error: %O", &logName_,
                   path.c_str(), &error);
    AddErrorStatusForEntry(ref, true, error, "unable to write attrs");
    return false;
}

// ---- Any thread: what the core thread records

void MoveTransferJobFilesToOriginalDestinationJobImpl::PostToCore(std::function<void(SyncFilesController&)> fn) {
    SyncMessageThread::Get().PostTask([ref = controllerRef_, fn = std::move(fn)] {
        if (const std::shared_ptr<SyncFilesController> fc = ref.lock()) fn(*fc);
    });
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::AddErrorStatusForEntry(const FileEntryWeakPtr& ref,
                                                                              bool withEntry, ErrorInfo error,
                                                                              const std::string& text) {
    succeeded_.store(false);
    if (!text.empty()) error.message = error.message.empty() ? text : text + ". " + error.message;
    if (!withEntry) {
        ReportFolderError("Failed to to move service file: " + error.message);
        return;
    }
    PostToCore([ref, error](SyncFilesController& fc) {
        if (SyncFileEntry* entry = ref.Get()) fc.Errors().SetFSError(entry, kMoveJobErrorMoveInPlace, error);
    });
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::RemoveErrorStatusForEntry(const FileEntryWeakPtr& ref) {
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
    const bool succeeded = succeeded_.load() && !cancelled_.load();
    LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] complete - %d", &logName_, succeeded_.load() ? 1 : 0);
    std::vector<FileEntryWeakPtr> placed;
    {
        const std::lock_guard<std::mutex> lock(placedMutex_);
        placed.swap(placed_);
    }
    for (const FileEntryWeakPtr& ref : placed)
        if (SyncFileEntry* entry = ref.Get()) fc.Errors().ClearFSError(entry, kMoveJobErrorMoveInPlace);
    // Entries keep their names on disk: the temporary location lies on the
    // destination's storage, so a name it needed is needed there too, and
    // their own names are what peers and the job's commit know.
    if (cancelled_.load()) {
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] cancelled", &logName_);
    } else {
        if (succeeded) fc.ClearFolderError(kErrorScopeJobs, SE_MOVE_FILES_INPLACE_FAILED);
    }
    // Resumed and told in every case, so that the creator never waits on a
    // move that stopped.
    fc.TryStart();
    Completion done = std::move(onComplete_);
    if (done) done(succeeded);
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::CompleteDropped() {
    if (completed_.load()) return;
    std::shared_ptr<MoveTransferJobFilesToOriginalDestinationJobImpl> self = shared_from_this();
    SyncMessageThread::Get().PostTask([self] {
        if (self->completed_.exchange(true)) return;
        LogPrintMasked(kMoveJobLogMask, "FC[%R]: [move] cancelled", &self->logName_);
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
    SetTargetPath(PathVectorT<std::string>(fc->GetDelimiter()));
}

MoveTransferJobFilesToOriginalDestinationJob::~MoveTransferJobFilesToOriginalDestinationJob() {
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
    impl_->Complete();
    co_return;
}

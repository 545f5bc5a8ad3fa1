// The two ends of a file's life on disk: a folder walked into the archive
// (or deleted) before it goes, and a finished download handed to the job
// that puts it in place, then recorded on its entry.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/FilesControllerListener.h"
#include "core/files/jobs/DirectPostDownloadJob.h"
#include "core/files/jobs/FixSuffixOnStreamJob.h"
#include "core/files/scan/ForceFullIndexingJob.h"
#include "core/files/jobs/PostDownloadJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/CoreState.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ClusterRole.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "fs/posix/LocalFS.h"
#include "torrent/FinishedTorrent.h"
#include "util/print/LogPrint.h"

namespace fc_postdownload {

// Error statuses a direct transfer leaves on its entry.
constexpr int32_t kDirectErrorStatuses[] = {1, 2};

// One open folder of the walk, closed with the frame that holds it.
struct OpenFolder {
    DIR* dir = nullptr;
    OpenFolder() = default;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() {
        if (dir != nullptr) ::closedir(dir);
    }
    int Fd() const { return ::dirfd(dir); }
};

struct OwnedFd {
    int fd;
    explicit OwnedFd(int value) : fd(value) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { ::close(fd); }
};

// One level of the walk: name below parentFd, relative text below the
// folder root. Children first, the folder itself last; nothing is followed.
CoTask::EagerTask ArchiveFolderLevel(SyncFilesController* fc, int parentFd, std::string name, std::string relative,
                                     bool* result, CoUtil::Scheduler* scheduler) {
    const ByteVector logName = fc->LogName();
    const std::string fullPath = fc->GetFullPath(relative);
    OpenFolder folder;
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) folder.dir = ::fdopendir(fd);
    if (folder.dir == nullptr) {
        const ErrorInfo error(static_cast<int32_t>(errno != 0 ? errno : EIO));
        if (fd >= 0) ::close(fd);
        LogPrintMasked(LOG_FILES, "FC[%R]: ArchiveFolder: walk dir failed for folder \"%s\" failed, error = %O",
                       &logName, fullPath.c_str(), &error);
        *result = false;
        co_return;
    }
    // With the kind the listing gives, when it gives one: a stat less per item.
    std::vector<std::pair<std::string, unsigned char>> names;
    errno = 0;
    while (struct dirent* e = ::readdir(folder.dir))
        if (!LocalFS::IsDotOrDotDot(e->d_name)) names.emplace_back(e->d_name, e->d_type);
    if (errno != 0) {
        const ErrorInfo error(static_cast<int32_t>(errno));
        LogPrintMasked(LOG_FILES, "FC[%R]: ArchiveFolder: walk dir failed for folder \"%s\" failed, error = %O",
                       &logName, fullPath.c_str(), &error);
        *result = false;
        co_return;
    }
    for (const auto& [child, listedType] : names) {
        const std::string childRelative = relative + fc->GetDelimiter() + child;
        mode_t mode = listedType == DT_DIR ? S_IFDIR : listedType == DT_REG ? S_IFREG : listedType == DT_LNK ? S_IFLNK : 0;
        if (mode == 0) {
            struct stat st;
            if (::fstatat(folder.Fd(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const ErrorInfo error(static_cast<int32_t>(errno));
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: ArchiveFolder: walk dir failed for folder \"%s\" failed, error = %O",
                               &logName, fullPath.c_str(), &error);
                *result = false;
                co_return;
            }
            mode = st.st_mode;
        }
        if (S_ISDIR(mode)) {
            // The child's moves all end before this level goes on.
            co_await ArchiveFolderLevel(fc, folder.Fd(), child, childRelative, result, scheduler);
            if (!*result) co_return;
        } else {
            const int kind = S_ISREG(mode) ? FT_FILE : S_ISLNK(mode) ? FT_SYMLINK : FT_NONE;
            // A link is removed itself, never what it points at; a file goes
            // to the archive, or is deleted when the folder keeps none.
            const bool done = kind == FT_FILE ? fc->ArchiveUnknownFile(childRelative)
                                              : ::unlinkat(folder.Fd(), child.c_str(), 0) == 0;
            if (!done) {
                const ErrorInfo error(static_cast<int32_t>(errno != 0 ? errno : EIO));
                const std::string childPath = fc->GetFullPath(childRelative);
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: ArchiveFolder: unable to delete file \"%s\", type = %d, sph_part = %d, "
                               "error = %O",
                               &logName, childPath.c_str(), kind, 0, &error);
                *result = false;
                co_return;
            }
        }
        co_await scheduler->Yield();
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
        const ErrorInfo error(static_cast<int32_t>(errno));
        LogPrintMasked(LOG_FILES, "FC[%R]: ArchiveFolder: unable to delete folder \"%s\", error = %O", &logName,
                       fullPath.c_str(), &error);
        *result = false;
        co_return;
    }
    *result = true;
}

// One level of the walk on a storage that no descriptor reaches (a cloud
// folder): listed, looked up and deleted through the folder's bridge, with
// the same order and the same stops as the walk by descriptor.
CoTask::EagerTask ArchiveFolderLevelThroughBridge(SyncFilesController* fc, std::shared_ptr<FSBridgeImplBase> bridge,
                                                  std::string relative, bool* result, CoUtil::Scheduler* scheduler) {
    const ByteVector logName = fc->LogName();
    const std::string fullPath = fc->GetFullPath(relative);
    for (SyncDirectoryEnum listing = bridge->OpenDirectoryEnum(fullPath); listing; listing.Next()) {
        const ErrorInfo& listed = listing.GetError();
        if (listed.HasError()) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ArchiveFolder: walk dir failed for folder \"%s\" failed, error = %O",
                           &logName, fullPath.c_str(), &listed);
            *result = false;
            co_return;
        }
        const std::string child = listing.GetName();
        if (child.empty() || LocalFS::IsDotOrDotDot(child.c_str())) continue;
        const std::string childRelative = relative + fc->GetDelimiter() + child;
        const std::string childPath = fc->GetFullPath(childRelative);
        FileType kind = listing.GetEntryType();
        // A plain listing tells folders from the rest, not links from files.
        if (kind != FT_DIRECTORY) {
            const SyncFileInfo info = bridge->GetFileInfo(childPath, 0);
            if (info.IsNotFound()) continue;
            if (info.GetError().HasError()) {
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: ArchiveFolder: walk dir failed for folder \"%s\" failed, error = %O",
                               &logName, fullPath.c_str(), &info.GetError());
                *result = false;
                co_return;
            }
            kind = info.GetFileType();
        }
        if (kind == FT_DIRECTORY) {
            co_await ArchiveFolderLevelThroughBridge(fc, bridge, childRelative, result, scheduler);
            if (!*result) co_return;
        } else {
            if (kind == FT_NONE) kind = FT_FILE;
            ErrorInfo error;
            bool done = false;
            if (kind == FT_SYMLINK) {
                const std::shared_ptr<SyncHandle> link = bridge->OpenHandle(childPath, kind);
                done = link && link->Delete(false, &error);
            } else {
                done = fc->ArchiveUnknownFile(childRelative);
            }
            if (!done) {
                if (!error.HasError()) error = ErrorInfo(static_cast<int32_t>(EIO));
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: ArchiveFolder: unable to delete file \"%s\", type = %d, sph_part = %d, "
                               "error = %O",
                               &logName, childPath.c_str(), static_cast<int>(kind), 0, &error);
                *result = false;
                co_return;
            }
        }
        co_await scheduler->Yield();
    }
    // Recursively: on an object store the folder's marker and whatever key
    // still starts with its prefix.
    const std::shared_ptr<SyncHandle> folder = bridge->OpenHandle(fullPath, FT_DIRECTORY);
    ErrorInfo error;
    if (!folder || !folder->Delete(true, &error)) {
        if (!error.HasError()) error = folder ? folder->GetLastError() : ErrorInfo(static_cast<int32_t>(EIO));
        LogPrintMasked(LOG_FILES, "FC[%R]: ArchiveFolder: unable to delete folder \"%s\", error = %O", &logName,
                       fullPath.c_str(), &error);
        *result = false;
        co_return;
    }
    *result = true;
}

}  // namespace fc_postdownload

// ---- Archive folder

CoTask::EagerTask SyncFilesController::ArchiveFolder(std::string relativePath, bool* result,
                                                     CoUtil::Scheduler* scheduler) {
    *result = false;
    const PathVectorT<std::string> relative(relativePath, GetDelimiter());
    if (relative.empty() || !relative.IsConfinedRelative()) co_return;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    if (!bridge) co_return;
    if (bridge->IsCloud()) {
        *result = true;
        co_await fc_postdownload::ArchiveFolderLevelThroughBridge(this, bridge, relative.GetPath(), result, scheduler);
        co_return;
    }
    const std::string root = GetRootPath();
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) co_return;
    const int parentFd = relative.size() < 2 ? ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0)
                                             : LocalFS::OpenUnderRoot(rootFd, relative.GetParentPath(),
                                                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(rootFd);
    if (parentFd < 0) co_return;
    // Closed with the frame, also when the walk is dropped half-way.
    const fc_postdownload::OwnedFd parent{parentFd};
    *result = true;
    co_await fc_postdownload::ArchiveFolderLevel(this, parent.fd, std::string(relative.GetFileName()),
                                                 relative.GetPath(), result, scheduler);
}

bool SyncFilesController::ArchiveFolderNow(const std::string& relativePath) {
    // A cluster member past role 4 leaves removals to its leader.
    if (shareContext && ClusterRole::IsFollower(shareContext->clusterRole)) return false;
    bool result = false;
    CoUtil::Scheduler scheduler{0, 0};
    CoTask::EagerTask task = ArchiveFolder(relativePath, &result, &scheduler);
    while (!task.Finished()) task.ResumeInnermost();
    return result;
}

void SyncFilesController::NotifyArchivedFileFound(SyncFileEntry* entry) { GetListener()->OnArchivedFileFound(entry); }

// ---- Finished downloads

void SyncFilesController::OnTorrentFinished(SyncFileEntry* entry, std::shared_ptr<FinishedTorrent> torrent,
                                            uint64_t suffixSize, bool suffixSizePresent) {
    if (entry == nullptr || !torrent) return;
    const ByteVector name = LogName();
    const auto text = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: torrent finished %O", &name, text.get());
    std::unique_ptr<PostDownloadJob> job;
    if (torrent->IsDirect()) {
        const bool useSuffix = !settings || settings->Get<bool>(tsid::direct_torrent_use_suffix);
        if (useSuffix) job = std::make_unique<DirectPostDownloadWithSuffixJob>(this, entry);
        else job = std::make_unique<DirectPostDownloadJob>(this, entry);
    } else if (entry->GetType() == FT_FILE) {
        job = std::make_unique<FixSuffixOnFileJob>(this, entry, suffixSize, suffixSizePresent);
    } else {
        job = std::make_unique<FixSuffixOnStreamJob>(this, entry, suffixSize, suffixSizePresent);
    }
    job->AttachTorrent(std::move(torrent));
    QueueJob(15, std::move(job), QueueJobParams());
}

void SyncFilesController::ClearDirectTorrentErrors(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const bool hadErrors = entry->HasErrorStatus();
    for (const int32_t code : fc_postdownload::kDirectErrorStatuses)
        if (entry->RemoveErrorStatusCode(code)) GetListener()->OnEntryErrorRemoved(entry, static_cast<uint32_t>(code));
    if (hadErrors && !entry->HasErrorStatus()) {
        identity.OnErrorEntriesGone(1);
        GetListener()->OnEntryStatusChanged(entry);
    }
}

void SyncFilesController::OnTorrentUnloaded(SyncFileEntry* entry, const std::shared_ptr<ErrorInfo>& error,
                                            int32_t value, bool forceIndex, bool checkMetadata, int32_t kind) {
    GetListener()->OnFileDownloadError(entry, error, value, kind);
    jobQueue.OnIdleWorkPossible();
    if (entry == nullptr) return;
    if (strategy) {
        strategy->OnTorrentUnloaded(entry);
        if (!entry->ExistsOnDisk(true)) strategy->OnEntryDownloadFailed(entry);
    }
    if (forceIndex && entry->GetHash().empty())
        QueueJob(15, std::make_unique<ForceFullIndexingJob>(this, entry), QueueJobParams());
    if (checkMetadata) attributes.CheckFSMetaHash(entry, nullptr);
}

void SyncFilesController::OnPostDownloadFinished(SyncFileEntry* entry, bool success) {
    if (entry == nullptr) return;
    const ByteVector name = LogName();
    const auto text = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: Finished post-download-work for entry %O, result: %d", &name, text.get(),
                   success ? 1 : 0);
    // The placement's record holds the entry as it is from now on: only a
    // row taken after this replaces it.
    if (AppliedJournal* journal = database.Journal()) journal->Renew(entry->GetPath());
    if (!success) {
        GetListener()->RequestEntryDownload(entry);
        return;
    }
    const uint32_t before = entry->GetHavePieces();
    // Logs "Finished downloading file" and counts every piece held.
    if (shareContext) entry->OnDownloadFinished(*shareContext);
    GetListener()->OnFileDownloaded(entry, true);
    if (shareContext) {
        // The storage's own time, kept when the remote one could not be set,
        // outlives the new version record: the seeding check compares the
        // file with it, and the entry's time would never match.
        const int64_t diskTime = entry->GetRMTime();
        entry->SetPVInfo(PVInfo(*entry, *shareContext, true, placeholders), *shareContext);
        if (diskTime != -1) entry->SetRMTime(diskTime);
    }
    if (strategy) strategy->OnLocalEntryApplied(entry);
    SaveFiles(false, true);
    SaveAppliedEntriesSoon();
    if (entry->GetHavePieces() != before) GetListener()->OnEntryPiecesChanged(entry, before);
    UpdateLastModificationTime(*entry);
}

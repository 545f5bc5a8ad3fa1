// Removals of items without an entry: deletion by a rename into the
// service folder, partial download files, and unknown files and folders
// walked into the archive without following links.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/controller/FolderRemovals.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/jobs/RemovePathJob.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/state/CoreStateFile.h"
#include "errors/ErrorInfo.h"
#include "fs/ClusterRole.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/ConfinedRemoval.h"
#include "fs/posix/LocalFS.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace fc_removals {

// Numbers the temporary names of deletions by rename.
std::atomic<uint32_t> deleteCounter{0};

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

// Below a folder a peer removed, the items of one level (names below
// relative) that are not the peer's to remove: written or changed here
// since the tree last saw them, or a version of this agent's own the tree
// still holds as live where the agent makes versions; below a kept folder
// walked again, any version the tree holds as live there; on a read-only
// agent, a folder the tree has no entry for.
// An item goes only when the tree holds it as removed with the version it
// recorded still on disk; what the scan ignores (partial downloads,
// ignored names) goes as before.
std::vector<bool> UsersItems(SyncFilesController* fc, const std::string& relative,
                             const std::vector<std::pair<std::string, unsigned char>>& names) {
    std::vector<bool> users(names.size(), false);
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    if (!bridge) return users;
    // Looked up before the lock: the core thread does not wait for the disk.
    std::vector<SyncFileInfo> infos;
    infos.reserve(names.size());
    for (const auto& [child, listedType] : names) {
        const std::string childPath = fc->GetFullPath(relative + fc->GetDelimiter() + child);
        infos.push_back(listedType == DT_DIR ? SyncFileInfo() : bridge->GetFileInfo(childPath, 0));
    }
    const CoreLockGuard lock;
    const std::shared_ptr<const ShareContext> ctx = fc->GetShareContext();
    // A read-only agent makes no versions of its own: one under its id came
    // from a peer, and is no more its user's work than any peer's.
    const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy();
    const bool makesVersions = strategy && strategy->CanModifyFiles();
    for (size_t i = 0; i < names.size(); ++i) {
        const SyncFileInfo& info = infos[i];
        const bool folder = names[i].second == DT_DIR || (!info.IsNull() && info.GetFileType() == FT_DIRECTORY);
        const std::string childRelative = relative + fc->GetDelimiter() + names[i].first;
        // A read-only agent records the folders its user makes apart from the
        // folder's tree: one the tree lacks is its user's, with all it holds.
        // Elsewhere a folder is walked, and stays for what it holds.
        if (folder && !makesVersions && !fc->Watch().IsFullPathIgnored(fc->GetFullPath(childRelative)) &&
            fc->FindEntry(PathVectorT<std::string>(childRelative, fc->GetDelimiter())) == nullptr) {
            users[i] = true;
            continue;
        }
        if (folder || info.IsNull() || info.IsNotFound()) continue;
        if (fc->Watch().IsFullPathIgnored(fc->GetFullPath(childRelative))) continue;
        // An item that cannot be looked at is not taken either.
        if (info.GetError().HasError()) {
            users[i] = true;
            continue;
        }
        SyncFileEntry* entry = fc->FindEntry(PathVectorT<std::string>(childRelative, fc->GetDelimiter()));
        // A peer's version still live here, unchanged on disk, is no user's
        // work: its own removal may simply not have come yet, and keeping it
        // would bring the folder back as this agent's.
        const bool ownLive =
            makesVersions && entry != nullptr && entry->IsCreated(false) && ctx != nullptr && entry->CheckOwner(*ctx);
        // Below folders all live (a kept folder this agent made its own), a
        // peer's version came after the removal.
        const bool liveHere = entry != nullptr && entry->IsCreated(true);
        users[i] = entry == nullptr || ownLive || liveHere || entry->GetPVInfo().type == 0 ||
                   fc->IsEntryUpdatedOnDisk(entry, info);
    }
    return users;
}

// The walk's folders that the caller counts as the user's, sorted.
bool IsUsersFolder(const std::vector<std::string>& usersFolders, const std::string& relative) {
    return std::binary_search(usersFolders.begin(), usersFolders.end(), relative);
}

// Below a kept folder walked again: the folders the tree holds live, save
// those the last walk kept only for what they held. Each came since the
// peer's removal: one of this agent's own was made or recorded here since,
// which is how the first walk tells its user's folders, and a peer's came
// later, as a peer's file there does; the others the scan that took the kept
// folder in again recorded as this agent's too. Core lock held.
void UsersFoldersBelow(SyncFilesController& fc, const SyncFileEntry& folder, const std::vector<std::string>& carried,
                       std::vector<std::string>* usersFolders) {
    std::vector<const SyncFileEntry*> pending{&folder};
    while (!pending.empty()) {
        const SyncFileEntry* e = pending.back();
        pending.pop_back();
        for (const SyncFileEntry* child : e->GetChildren()) {
            if (!child->IsFolder() || !child->IsCreated(false)) continue;
            std::string relative = fc.GetRelativePath(fc.GetEntryDiskPath(*child));
            if (std::find(carried.begin(), carried.end(), relative) == carried.end())
                usersFolders->push_back(std::move(relative));
            else
                pending.push_back(child);
        }
    }
}

// A folder left in place for the user's items in it: the scan takes them
// (and the folder again) in as this agent's own.
void KeptFolder(SyncFilesController* fc, const std::string& relative) {
    const ByteVector logName = fc->LogName();
    const std::string fullPath = fc->GetFullPath(relative);
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: ArchiveFolder: kept folder \"%s\", it holds items written here since the last scan",
                   &logName, fullPath.c_str());
}

// What a walk kept is taken in by a scan of the folder: its events may all
// have come while the tree held the folder as removed. The folder itself is
// checked too: held as removed, it is this agent's again, or the items the
// tree already held below it stay out of the peers' sight.
void ScanKept(SyncFilesController& fc, const std::string& relative, std::vector<std::string> carried) {
    SyncMessageThread::Get().PostTask([weak = fc.weak_from_this(), relative, carried = std::move(carried)]() mutable {
        const std::shared_ptr<SyncFilesController> alive = weak.lock();
        if (!alive) return;
        CoreLockGuard lock;
        alive->Removals().NoteKept(relative, std::move(carried));
        alive->PostPathChange(alive->GetFullPath(relative), false);
        alive->ForceScan(relative, "items kept in a folder a peer removed");
    });
}

// A kept folder held as removed went with its walk: the mark of its user's
// change goes, as when the user removes such an item.
void ForgetKeptChange(SyncFilesController& fc, const std::string& relative) {
    SyncMessageThread::Get().PostTask([weak = fc.weak_from_this(), relative] {
        const std::shared_ptr<SyncFilesController> alive = weak.lock();
        if (!alive) return;
        CoreLockGuard lock;
        SyncFileEntry* entry = alive->FindEntryByRelativePath(relative);
        if (entry == nullptr || entry->IsCreated(false) || !entry->HasFlag(SyncFileEntry::invalidated)) return;
        if (const std::shared_ptr<FilesControllerStrategy>& strategy = alive->GetStrategy())
            strategy->OnEntryRemovedLocally(nullptr, entry);
    });
}

// One level of the walk: name below parentFd, relative text below the
// folder root. Children first, the folder itself last; nothing is followed.
CoTask::EagerTask ArchiveFolderLevel(SyncFilesController* fc, int parentFd, std::string name, std::string relative,
                                     bool guarded, const std::vector<std::string>* usersFolders,
                                     std::vector<std::string>* carried, bool* kept, bool* result,
                                     CoUtil::Scheduler* scheduler) {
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
    const std::vector<bool> users = guarded ? UsersItems(fc, relative, names) : std::vector<bool>(names.size(), false);
    bool keptHere = false;
    for (size_t i = 0; i < names.size(); ++i) {
        const auto& [child, listedType] = names[i];
        const std::string childRelative = relative + fc->GetDelimiter() + child;
        if (users[i] || IsUsersFolder(*usersFolders, childRelative)) {
            keptHere = true;
            continue;
        }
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
            bool childKept = false;
            co_await ArchiveFolderLevel(fc, folder.Fd(), child, childRelative, guarded, usersFolders, carried,
                                        &childKept, result, scheduler);
            if (!*result) co_return;
            if (childKept) carried->push_back(childRelative);
            keptHere = keptHere || childKept;
        } else {
            const int kind = S_ISREG(mode) ? FT_FILE : S_ISLNK(mode) ? FT_SYMLINK : FT_NONE;
            // A link is removed itself, never what it points at; a file goes
            // to the archive, or is deleted when the folder keeps none.
            const bool done = kind == FT_FILE ? fc->Removals().ArchiveUnknownFile(childRelative)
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
    if (keptHere) {
        KeptFolder(fc, relative);
        *kept = true;
        *result = true;
        co_return;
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
                                                  std::string relative, bool guarded,
                                                  const std::vector<std::string>* usersFolders,
                                                  std::vector<std::string>* carried, bool* kept, bool* result,
                                                  CoUtil::Scheduler* scheduler) {
    const ByteVector logName = fc->LogName();
    const std::string fullPath = fc->GetFullPath(relative);
    bool keptHere = false;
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
        if (IsUsersFolder(*usersFolders, childRelative) ||
            (guarded && UsersItems(fc, relative, {{child, DT_UNKNOWN}}).front())) {
            keptHere = true;
            continue;
        }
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
            bool childKept = false;
            co_await ArchiveFolderLevelThroughBridge(fc, bridge, childRelative, guarded, usersFolders, carried,
                                                     &childKept, result, scheduler);
            if (!*result) co_return;
            if (childKept) carried->push_back(childRelative);
            keptHere = keptHere || childKept;
        } else {
            if (kind == FT_NONE) kind = FT_FILE;
            ErrorInfo error;
            bool done = false;
            if (kind == FT_SYMLINK) {
                const std::shared_ptr<SyncHandle> link = bridge->OpenHandle(childPath, kind);
                done = link && link->Delete(false, &error);
            } else {
                done = fc->Removals().ArchiveUnknownFile(childRelative);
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
    if (keptHere) {
        KeptFolder(fc, relative);
        *kept = true;
        *result = true;
        co_return;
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

// Where the folder is, for a disk step: the core thread sets the root, the
// bridge and the service folder again when the folder moves, with the core
// lock held.
struct FolderPlace {
    std::shared_ptr<FSBridgeImplBase> bridge;
    std::string root;
    // Empty when the folder has none.
    std::string serviceFolder;
    std::string prefsFolder;
};

FolderPlace PlaceOf(const SyncFilesController& fc) {
    const CoreLockGuard lock;
    FolderPlace place;
    place.bridge = fc.GetFSBridge();
    place.root = fc.GetRootPath();
    if (const std::shared_ptr<const ShareContext> ctx = fc.GetShareContext()) place.serviceFolder = ctx->syncFolderPath;
    place.prefsFolder = fc.GetPrefsFolderPath();
    return place;
}

}  // namespace fc_removals

bool FolderRemovals::DeleteFileByRename(const std::string& fullPath, ErrorInfo* error) const {
    const fc_removals::FolderPlace place = fc_removals::PlaceOf(fc_);
    const std::shared_ptr<FSBridgeImplBase>& bridge = place.bridge;
    if (bridge && bridge->IsCloud()) {
        const ErrorInfo failure =
            fc_.trashFolder ? fc_.trashFolder->DeleteFile(fullPath, FT_FILE) : ErrorInfo(static_cast<int32_t>(EINVAL));
        if (failure.HasError() && error != nullptr) *error = failure;
        return !failure.HasError();
    }
    const std::string& root = place.root;
    const PathVectorT<std::string> relative = confined_removal::RelativeUnder(root, fullPath);
    char temp[96];
    std::snprintf(temp, sizeof temp, ".deleted.%lld.%u.!sync", static_cast<long long>(CoreWallNow.load()),
                  fc_removals::deleteCounter.fetch_add(1, std::memory_order_relaxed));
    // The service folder is where the start clears leftover temporaries;
    // one outside the folder is not reached by descriptor from its root.
    const PathVectorT<std::string> service = !place.serviceFolder.empty()
                                                 ? confined_removal::RelativeUnder(root, place.serviceFolder)
                                                 : PathVectorT<std::string>('/');
    const int err = relative.empty() ? EINVAL : confined_removal::DeleteByRenameUnder(root, relative, service, temp);
    if (err != 0 && error != nullptr) *error = ErrorInfo(static_cast<int32_t>(err));
    return err == 0;
}

void FolderRemovals::DeleteTempFile(const std::string& partialPath) const {
    if (partialPath.empty()) return;
    const fc_removals::FolderPlace place = fc_removals::PlaceOf(fc_);
    const std::shared_ptr<FSBridgeImplBase>& bridge = place.bridge;
    if (bridge && bridge->IsCloud()) {
        // Downloads there write the object itself: a partial name holds nothing.
        if (bridge->NoPartialFiles()) return;
        if (const std::shared_ptr<SyncHandle> partial = bridge->OpenHandle(partialPath, FT_FILE)) {
            ErrorInfo error;
            if (!partial->Delete(false, &error) && !error.IsNoSuchFile()) {
                const ByteVector name = fc_.LogName();
                LogPrintMasked(LOG_FILES, "FC[%R]: unable to delete temp file \"%s\", error: %O", &name,
                               partialPath.c_str(), &error);
            }
        }
        return;
    }
    const std::string& root = place.root;
    const PathVectorT<std::string> relative = confined_removal::RelativeUnder(root, partialPath);
    if (!relative.empty()) {
        confined_removal::RemoveUnder(root, relative);
        return;
    }
    // Outside the folder only in the preferences folder, which is ours.
    const std::string& prefs = place.prefsFolder;
    const PathVectorT<std::string> inPrefs = confined_removal::RelativeUnder(prefs, partialPath);
    if (!inPrefs.empty()) confined_removal::RemoveUnder(prefs, inPrefs);
}

bool FolderRemovals::ArchiveUnknownFile(const std::string& relativePath) {
    const PathVectorT<std::string> relative(relativePath, fc_.GetDelimiter());
    if (relative.empty() || !relative.IsConfinedRelative()) return false;
    return fc_.ArchiveFile(SyncFileInfo(), relativePath, SyncTrashFolderKey(), 0, true);
}

CoTask::EagerTask FolderRemovals::ArchiveFolder(std::string relativePath, bool* result, CoUtil::Scheduler* scheduler,
                                                std::vector<std::string> usersFolders) {
    *result = false;
    const PathVectorT<std::string> relative(relativePath, fc_.GetDelimiter());
    if (relative.empty() || !relative.IsConfinedRelative()) co_return;
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (!bridge) co_return;
    // A folder the tree holds as removed goes because a peer removed it:
    // what the user wrote into it here since the last scan stays. So it does
    // in a folder kept for such items, walked again once they are gone.
    bool followsKept = false;
    const bool guarded = [&] {
        const CoreLockGuard lock;
        const SyncFileEntry* entry = fc_.FindEntry(relative);
        if (entry == nullptr || !entry->IsFolder()) return false;
        if (!entry->IsCreated(true)) return true;
        const KeptFolder* taken = TakeKept(relative.GetPath());
        followsKept = taken != nullptr;
        if (followsKept) fc_removals::UsersFoldersBelow(fc_, *entry, taken->carried, &usersFolders);
        return followsKept;
    }();
    std::sort(usersFolders.begin(), usersFolders.end());
    bool kept = false;
    std::vector<std::string> carried;
    if (bridge->IsCloud()) {
        *result = true;
        co_await fc_removals::ArchiveFolderLevelThroughBridge(&fc_, bridge, relative.GetPath(), guarded, &usersFolders,
                                                              &carried, &kept, result, scheduler);
        WalkEnded(relative.GetPath(), kept, *result && !kept, followsKept && !*result, std::move(carried));
        co_return;
    }
    const std::string root = fc_.GetRootPath();
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        WalkEnded(relative.GetPath(), kept, *result && !kept, followsKept && !*result, {});
        co_return;
    }
    const int parentFd = relative.size() < 2 ? ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0)
                                             : LocalFS::OpenUnderRoot(rootFd, relative.GetParentPath(),
                                                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(rootFd);
    if (parentFd < 0) {
        WalkEnded(relative.GetPath(), kept, *result && !kept, followsKept && !*result, {});
        co_return;
    }
    // Closed with the frame, also when the walk is dropped half-way.
    const fc_removals::OwnedFd parent{parentFd};
    *result = true;
    co_await fc_removals::ArchiveFolderLevel(&fc_, parent.fd, std::string(relative.GetFileName()),
                                             relative.GetPath(), guarded, &usersFolders, &carried, &kept, result,
                                             scheduler);
    WalkEnded(relative.GetPath(), kept, *result && !kept, followsKept && !*result, std::move(carried));
}

bool FolderRemovals::ArchiveFolderNow(const std::string& relativePath) {
    // A cluster member past role 4 leaves removals to its leader.
    if (fc_.shareContext && ClusterRole::IsFollower(fc_.shareContext->clusterRole)) return false;
    bool result = false;
    CoUtil::Scheduler scheduler{0, 0};
    CoTask::EagerTask task = ArchiveFolder(relativePath, &result, &scheduler);
    while (!task.Finished()) task.ResumeInnermost();
    return result;
}

// ---- Folders kept for this agent's own items (core thread)

namespace fc_removals {

// A live item of this agent's own below folder that the tree holds on disk,
// the gone branch left aside. The peer's removal took the folder's other
// items from the disk; their own removals may still be on their way.
bool HoldsOwnLiveItem(const SyncFileEntry& folder, const SyncFileEntry* gone, const ShareContext& ctx) {
    std::vector<const SyncFileEntry*> pending{&folder};
    while (!pending.empty()) {
        const SyncFileEntry* e = pending.back();
        pending.pop_back();
        for (const SyncFileEntry* child : e->GetChildren()) {
            if (child == gone) continue;
            if (child->IsFolder()) pending.push_back(child);
            else if (child->ExistsOnDisk(false) && child->CheckOwner(ctx)) return true;
        }
    }
    return false;
}

// Whether below is at or below above, by their relative texts.
bool Within(const std::string& below, const std::string& above, char delimiter) {
    return below.compare(0, above.size(), above) == 0 &&
           (below.size() == above.size() || below[above.size()] == delimiter);
}

// A read-only agent records its user's items, which no version of the
// folder's holds, in its local tree only: a file there below folder, or a
// folder the folder's tree lacks (the user made it), the gone path left
// aside. Core lock held.
bool HoldsLocalOnlyItem(SyncFilesController& fc, const std::string& folder, const std::string& gone) {
    const SyncFileEntryTree* local = fc.GetAuxTree();
    const SyncFileEntry* top = local != nullptr ? local->FindByPath(std::string_view(folder)) : nullptr;
    if (top == nullptr) return false;
    const char delimiter = fc.GetDelimiter();
    std::vector<const SyncFileEntry*> pending{top};
    while (!pending.empty()) {
        const SyncFileEntry* e = pending.back();
        pending.pop_back();
        for (const SyncFileEntry* child : e->GetChildren()) {
            const std::string relative = child->GetPath();
            if (!gone.empty() && Within(relative, gone, delimiter)) continue;
            // A placeholder on the way records nothing itself, nor does a
            // copy of a folder of the folder's tree.
            const bool onTheWay = SyncFileEntryTree::IsStub(child) ||
                                  (child->IsFolder() && fc.FindEntryByRelativePath(relative) != nullptr);
            if (onTheWay) {
                pending.push_back(child);
                continue;
            }
            return true;
        }
    }
    return false;
}

}  // namespace fc_removals

bool FolderRemovals::IsKeptOrBelow(const std::string& relativePath) const {
    const char delimiter = fc_.GetDelimiter();
    return std::any_of(kept_.begin(), kept_.end(), [&](const KeptFolder& kept) {
        return fc_removals::Within(relativePath, kept.relativePath, delimiter);
    });
}

void FolderRemovals::NoteKept(const std::string& relativePath, std::vector<std::string> carried) {
    const auto known = std::find_if(kept_.begin(), kept_.end(),
                                    [&](const KeptFolder& kept) { return kept.relativePath == relativePath; });
    if (known != kept_.end()) {
        known->queued = false;
        known->walking = false;
        known->carried = std::move(carried);
    } else {
        kept_.push_back(KeptFolder{relativePath, false, false, std::move(carried)});
    }
    SaveRecordsNow();
}

void FolderRemovals::WriteKept(BencodeWriter& writer) const {
    // Without kept folders the record stays as it always was.
    if (kept_.empty()) return;
    BencodedList list;
    for (const KeptFolder& kept : kept_) {
        BencodedDict& record = list.AppendDict();
        record.InsertStringChecked("path", kept.relativePath);
        BencodedList& carried = record.InsertList("carried");
        for (const std::string& folder : kept.carried) carried.AppendString(folder.data(), folder.size());
    }
    writer.WriteCString("kept_folders");
    writer.WriteEntity(list);
}

void FolderRemovals::LoadKept(const BencodedDict& stored) {
    const BencEntity* value = stored.Get("kept_folders");
    if (value == nullptr || value->GetType() != BENC_LIST) return;
    const auto& list = static_cast<const BencodedList&>(*value);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* record = list.GetDict(i);
        if (record == nullptr || record->GetString("path").empty()) continue;
        KeptFolder kept;
        kept.relativePath = record->GetString("path");
        const BencEntity* carried = record->Get("carried");
        if (carried != nullptr && carried->GetType() == BENC_LIST) {
            const auto& folders = static_cast<const BencodedList&>(*carried);
            for (size_t j = 0; j < folders.GetCount(); ++j)
                if (!folders.GetString(j).empty()) kept.carried.push_back(folders.GetString(j));
        }
        kept_.push_back(std::move(kept));
    }
}

void FolderRemovals::SaveRecordsNow() {
    CoreServices* core = CoreServices::Get();
    if (core == nullptr) return;
    CoreStateFile& state = core->GetStateFile();
    state.RequestStateSave();
    // While the core still loads its folders a save would leave the rest
    // out; the first tick after the load writes it.
    if (state.IsStarted()) state.SaveStateIfChanged();
}

const FolderRemovals::KeptFolder* FolderRemovals::TakeKept(const std::string& relativePath) {
    for (KeptFolder& kept : kept_)
        if (kept.queued && !kept.walking && kept.relativePath == relativePath) {
            kept.walking = true;
            return &kept;
        }
    return nullptr;
}

void FolderRemovals::WalkEnded(const std::string& relativePath, bool kept, bool removed, bool keptWalkFailed,
                               std::vector<std::string> carried) {
    if (kept) {
        fc_removals::ScanKept(fc_, relativePath, std::move(carried));
        return;
    }
    if (removed) {
        const CoreLockGuard lock;
        // The walk of a kept folder the tree holds as removed (a read-only
        // agent's) took it away: its disk record is the removal already, so
        // no removal of it is seen, and its mark as the user's change goes
        // here.
        if (std::erase_if(kept_, [&](const KeptFolder& k) {
                return k.queued && !k.walking && k.relativePath == relativePath;
            }) != 0) {
            SaveRecordsNow();
            fc_removals::ForgetKeptChange(fc_, relativePath);
        }
        return;
    }
    if (!keptWalkFailed) return;
    const CoreLockGuard lock;
    if (std::erase_if(kept_, [&](const KeptFolder& k) { return k.walking && k.relativePath == relativePath; }) != 0)
        SaveRecordsNow();
}

bool FolderRemovals::OnItemGone(const std::string& fullPath, const SyncFileEntry* gone) {
    if (kept_.empty()) return false;
    const std::shared_ptr<const ShareContext> ctx = fc_.GetShareContext();
    if (!ctx) return false;
    const std::string path = fc_.GetRelativePath(fullPath);
    const char delimiter = fc_.GetDelimiter();
    const auto within = [delimiter](const std::string& below, const std::string& above) {
        return fc_removals::Within(below, above, delimiter);
    };
    bool follows = false;
    bool changed = false;
    for (auto it = kept_.begin(); it != kept_.end();) {
        const std::string& folder = it->relativePath;
        // The kept folder itself went, or a folder above it.
        if (within(folder, path)) {
            follows = follows || (it->walking && folder == path);
            it = kept_.erase(it);
            changed = true;
            continue;
        }
        if (!within(path, folder)) {
            ++it;
            continue;
        }
        // What the user makes at the name again is its own work.
        changed = std::erase_if(it->carried, [&](const std::string& c) { return within(c, path); }) != 0 || changed;
        if (it->queued) {
            ++it;
            continue;
        }
        if (!FollowIfEmptied(*it, gone, path, *ctx)) {
            it = kept_.erase(it);
            changed = true;
            continue;
        }
        ++it;
    }
    if (changed) SaveRecordsNow();
    return follows;
}

void FolderRemovals::OnFirstScanEnded() {
    if (kept_.empty()) return;
    const std::shared_ptr<const ShareContext> ctx = fc_.GetShareContext();
    if (!ctx) return;
    // A kill after the user's removal of the last item was recorded but
    // before the walk it queued ran leaves the folder with nothing to wake
    // it: the run's first scan has seen what the folder holds now.
    const size_t before = kept_.size();
    std::erase_if(kept_, [&](KeptFolder& kept) { return !kept.queued && !FollowIfEmptied(kept, nullptr, {}, *ctx); });
    if (kept_.size() != before) SaveRecordsNow();
}

bool FolderRemovals::FollowIfEmptied(KeptFolder& kept, const SyncFileEntry* gone, const std::string& gonePath,
                                     const ShareContext& ctx) {
    const SyncFileEntry* entry = fc_.FindEntryByRelativePath(kept.relativePath);
    if (entry == nullptr || !entry->IsFolder()) return false;
    if (fc_removals::HoldsOwnLiveItem(*entry, gone, ctx) ||
        fc_removals::HoldsLocalOnlyItem(fc_, kept.relativePath, gonePath))
        return true;
    const ByteVector logName = fc_.LogName();
    const std::string folderPath = fc_.GetFullPath(kept.relativePath);
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: folder \"%s\" kept for items written here holds none of them any more, "
                   "it follows its removal",
                   &logName, folderPath.c_str());
    kept.queued = true;
    fc_.QueueDefaultJob(std::make_unique<RemoveUnknownPathJob>(&fc_, folderPath, FT_DIRECTORY), QueueJobParams());
    return true;
}

/*
 * Serves unlink, rmdir, rename and link for a FUSE volume by changing the storage folder, the
 * synchronised tree and the inode table in turn. Perform resolves inode numbers and names on the
 * core thread, refuses what the tree rules out and may wait for a download. PerformOnDisk then
 * makes the system call, and PerformAfterDisk carries its outcome into the tree and the inode
 * table. Between the steps a request keeps weak references to nodes and entries beside plain
 * paths, so each step must expect that something it resolved earlier has gone. A rename, and a
 * link the folder must first take in, are answered by a scan completion that also deletes the
 * request.
 */
#include "volume/FuseNameRequests.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FuseFileHandle.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseAttributes.h"
#include "volume/FuseStorageRoot.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/osfile/PosixFileInfo.h"
#include "util/path/Paths.h"
#include "util/string/strfmt.h"

namespace {

std::string NameJoin(const std::string& dir, std::string_view name) { return JoinPath(dir.data(), dir.size(), name); }

// The root, or a tracked folder: where new names become entries.
bool TakesNewEntries(const SyncFileEntry* entry) {
    // The root is known by its missing parent and accepted before IsTracked is asked, so it
    // qualifies whatever its tracked state. A null entry, meaning the tree has nothing for that
    // folder, gives false, so callers may dereference the entry once this returned true.
    return entry != nullptr && (entry->GetParent() == nullptr || FuseAttributes::IsTracked(entry));
}

// Without a strategy on the controller this does nothing and reports nothing; callers go on to the
// inode table either way.
void RemoveFromFolder(SyncFilesController& fc, SyncFileEntry* entry) {
    if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc.GetStrategy()) strategy->RemoveEntry(entry, true);
}

// Reduces a lookup to one errno value: a missing or null result counts as ENOENT, and 0 means
// found. Callers dereference the lookup only after a 0 from here.
int LookupError(const std::shared_ptr<SyncFileInfo>& info) {
    if (!info || info->IsNull()) return ENOENT;
    return info->GetError().system_error;
}

// The event of a path, with its lookup when the lookup found it.
FSEvent EventOf(const std::string& path, const std::shared_ptr<SyncFileInfo>& info, const SyncFilesController& fc) {
    // After a failed lookup the event carries the path alone, with no info attached.
    FSEvent event(path, fc);
    if (LookupError(info) == 0) event.info = info;
    return event;
}

}  // namespace

// Core thread: the last names of a number leave its open files, so that
// their release reports no path of a name that is gone.
void FUSEVolume::ClearHandlesIno(uint64_t ino) {
    // openHandles is walked under its own mutex. The handles stay open and usable; they just lose
    // their number.
    const std::lock_guard<std::mutex> lock(handlesMutex);
    for (FuseFileHandle* handle : openHandles)
        if (handle->GetIno() == ino) handle->ClearIno();
}

// ---- unlink, rmdir

FuseRemoveRequest::FuseRemoveRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parentIno, std::string name,
                                     bool isDirectory)
    : FuseRequest(volume, req), parentIno_(parentIno), name_(std::move(name)), isDirectory_(isDirectory) {}

FuseRemoveRequest::~FuseRemoveRequest() { Log("destroy"); }

// Decides from the tree alone whether the name may go, then fixes everything the disk step needs
// in members, because that step runs on another thread and must not read the tree.
FuseRequest::State FuseRemoveRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    SyncFilesController& fc = *GetController();
    FuseInoTable& table = volume.GetInoTable();
    const FuseInoNode parent = table.Find(parentIno_);
    if (parent == nullptr) return ReplyError(ENOENT);
    parent_ = parent;
    SyncFileEntry* child = FuseAttributes::ChildOf(table.EntryOf(*parent, fc), name_);
    child_ = FileEntryWeakPtr(child);
    tracked_ = FuseAttributes::IsTracked(child);
    // The entry's own path is used when the tree knows the name; otherwise the path is built from
    // the parent's path in the inode table and the requested name.
    diskPath_ = child != nullptr ? child->GetFullPath() : NameJoin(table.GetInoPath(*parent, fc), name_);
    SetPath(diskPath_);
    Log("pid = %d, proc = \"%s\", parent = %Lu, is_dir = %d", static_cast<int>(GetPid()),
        volume.ProcessPathForLog(GetPid()).c_str(), parentIno_, isDirectory_ ? 1 : 0);
    // tracked_ also stands for a non-null child: the code below dereferences child on the strength
    // of it.
    if (tracked_) {
        if (child->GetType() == FT_STREAM) return ReplyError(ENOENT, "can't remove xattr");
        if (FuseAttributes::IsReadOnlyFolder(fc)) return ReplyError(EACCES, "can't remove tracked entry in R/O folder");
    }
    if (isDirectory_ && tracked_) {
        // The disk may hold an empty folder while the tree holds what is
        // not downloaded: the folder is not empty to the volume.
        std::vector<SyncFileEntry*> pending;
        // Depth-first walk with an explicit stack. An untracked entry does not block the rmdir,
        // but what lies below it is still looked at: for d/u/f with u untracked and f tracked, u
        // is popped, f is pushed, and popping f answers ENOTEMPTY. Attribute streams are skipped
        // together with anything under them.
        for (SyncFileEntry* below : child->GetChildren()) pending.push_back(below);
        while (!pending.empty()) {
            SyncFileEntry* e = pending.back();
            pending.pop_back();
            if (e->GetType() == FT_STREAM) continue;
            if (FuseAttributes::IsTracked(e)) {
                Log("block rmdir req due to existing child %s", e->GetFullPath().c_str());
                return ReplyError(ENOTEMPTY);
            }
            for (SyncFileEntry* below : e->GetChildren()) pending.push_back(below);
        }
    }
    SetJobPath(diskPath_);
    return RUN_AS_ENTRY_JOB;
}

// Stores the outcome instead of answering it, failures included, because for a tracked name ENOENT
// can still mean success. PerformAfterDisk makes that decision on the core thread.
FuseRequest::State FuseRemoveRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    const FuseStorageRoot& root = GetVolume()->GetStorageRoot();
    result_ = isDirectory_ ? root.Rmdir(diskPath_) : root.Unlink(diskPath_);
    if (result_ == 0) GetVolume()->MarkDiskUsageChanged();
    return RUN_AFTER_DISK;
}

// Success and ENOENT both mean the disk no longer has the name, so both drop it from the tree and
// the inode table. For a placeholder, unlink gives ENOENT, the entry is removed and result_
// becomes 0. For an untracked name ENOENT also cleans the inode table but is still answered as
// ENOENT. Another error, such as ENOTEMPTY, changes nothing and is passed on.
FuseRequest::State FuseRemoveRequest::PerformAfterDisk() {
    SyncFilesController& fc = *GetController();
    if (result_ == 0 || result_ == ENOENT) {
        // The tree follows the disk whatever became of the parent's node.
        SyncFileEntry* child = child_.Get();
        // The weak pointer can expire during the disk step, so a name that was tracked is searched
        // again by path.
        if (child == nullptr && tracked_) child = fc.FindEntryByFullPath(diskPath_);
        // The entry is tested again because its state may have changed since Perform; tracked_
        // tells only what was true then.
        if (tracked_ && FuseAttributes::IsTracked(child)) {
            RemoveFromFolder(fc, child);
            // A placeholder has no file on disk to remove.
            result_ = 0;
        }
        // A parent forgotten during the disk step has no names left to
        // update; the answer is still the disk's.
        if (const FuseInoNode parent = parent_.lock()) {
            FUSEVolume& volume = *GetVolume();
            Log("removing entry from ino cache %s", name_.c_str());
            parent->SetDirTimeNow();
            const FuseInoTable::RemovedName removed =
                volume.GetInoTable().RemoveName(parent, name_, TableLogPrefix());
            // With hard links one number may have several names. Removing one of two leaves the
            // open files their number; removing the second clears it.
            if (removed.lastName) volume.ClearHandlesIno(removed.ino);
        }
    }
    return ReplyError(result_);
}

// ---- rename

FuseRenameRequest::FuseRenameRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parentIno, std::string name,
                                     uint64_t newParentIno, std::string newName, unsigned flags)
    : FuseRequest(volume, req),
      parentIno_(parentIno),
      name_(std::move(name)),
      newParentIno_(newParentIno),
      newName_(std::move(newName)),
      flags_(flags) {}

FuseRenameRequest::~FuseRenameRequest() { Log("destroy"); }

// Collects both ends of the move and refuses what the tree forbids before the disk is touched. The
// disk cannot judge these cases itself, since a placeholder is invisible to it. The values stored
// here decide later whether the tree moves a branch, drops an entry or takes a new path in.
FuseRequest::State FuseRenameRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    SyncFilesController& fc = *GetController();
    FuseInoTable& table = volume.GetInoTable();
    const FuseInoNode sourceParent = table.Find(parentIno_);
    if (sourceParent == nullptr) return ReplyError(ENOENT, "src parent ino not found");
    sourceParent_ = sourceParent;
    readOnly_ = FuseAttributes::IsReadOnlyFolder(fc);
    SyncFileEntry* source = FuseAttributes::ChildOf(table.EntryOf(*sourceParent, fc), name_);
    source_ = FileEntryWeakPtr(source);
    sourceTracked_ = FuseAttributes::IsTracked(source);
    // False for an untracked source as well, even if its file is on disk, so it has a meaning only
    // together with sourceTracked_.
    sourceOnDisk_ = sourceTracked_ && source->ExistsOnDisk(true);
    sourcePath_ = source != nullptr ? source->GetFullPath() : NameJoin(table.GetInoPath(*sourceParent, fc), name_);
    SetPath(sourcePath_);
    Log("pid = %d, proc = \"%s\", parent = %Lu, name = \"%s\", new_parent = %Lu, new_name=\"%s\"",
        static_cast<int>(GetPid()), volume.ProcessPathForLog(GetPid()).c_str(), parentIno_, name_.c_str(),
        newParentIno_, newName_.c_str());
    // Exchanging two names has no counterpart in the folder's tree.
    if ((flags_ & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) return ReplyError(EINVAL, "rename flags");
    if (sourceTracked_ && readOnly_) {
        // A placeholder would move in the tree alone, which a read-only
        // folder never does.
        if (!sourceOnDisk_) {
            Log("aborting virtual path rename on R/O");
            return ReplyError(EACCES, "rename");
        }
        return ReplyError(EPERM, "can't rename files in tree in R/O mode");
    }

    const FuseInoNode destParent = table.Find(newParentIno_);
    if (destParent == nullptr) return ReplyError(ENOENT, "dst parent ino not found");
    destParent_ = destParent;
    SyncFileEntry* destParentEntry = table.EntryOf(*destParent, fc);
    SyncFileEntry* destination = FuseAttributes::ChildOf(destParentEntry, newName_);
    destination_ = FileEntryWeakPtr(destination);
    // An existing entry already carries its ignored flag; for a name the tree lacks, the watcher
    // is asked about the path.
    if (destination != nullptr) {
        destPath_ = destination->GetFullPath();
        destIgnored_ = destination->HasFlag(SyncFileEntry::ignored);
    } else {
        destPath_ = NameJoin(table.GetInoPath(*destParent, fc), newName_);
        destIgnored_ = fc.Watch().IsPathIgnored(FSEvent(destPath_, fc));
    }
    SetPath(sourcePath_ + " -> " + destPath_);

    // Removing it would delete it on every peer although nothing of it is
    // here to move.
    if (sourceTracked_ && !sourceOnDisk_ && destIgnored_)
        return ReplyError(EACCES, "can't move an entry that is not on disk to an ignored path");
    if (FuseAttributes::IsTracked(destParentEntry)) {
        if (!destParentEntry->IsFolder()) return ReplyError(ENOTDIR, "new parent is not dir in tree");
        if (!destParentEntry->ExistsOnDisk(true)) {
            // The destination folder is made here before anything moves in.
            if (volume.IsDownloadBlocked(GetPid(), destParentEntry)) return ReplyError(EACCES, "dl blocked");
            Log("will wait for the folder \"%s\"", destParentEntry->GetFullPath().c_str());
            // The download is started and put on the wait list. A wait list that is not empty
            // makes this method return WAIT at its end, and the request goes on in
            // ResumeAfterWait.
            volume.SelectFileForDownload(destParentEntry);
            WaitForDownload(destParentEntry);
        }
    }
    // Applies the type rules of rename(2) to names that may exist in the tree alone: a folder onto
    // a file gives ENOTDIR, a file onto a folder EISDIR, and a folder with tracked children cannot
    // be replaced. With an untracked source the type comparison is left to the system call.
    if (FuseAttributes::IsTracked(destination)) {
        if (sourceTracked_) {
            if (source->IsFolder() && !destination->IsFolder())
                return ReplyError(ENOTDIR, "new entry is not dir in tree");
            if (!source->IsFolder() && destination->IsFolder()) return ReplyError(EISDIR, "new entry is dir in tree");
        }
        if (destination->IsFolder())
            for (SyncFileEntry* child : destination->GetChildren())
                if (FuseAttributes::IsTracked(child))
                    return ReplyError(ENOTEMPTY, "dst entry is non-empty dir in tree");
    }
    if (sourceTracked_ && source->GetType() == FT_STREAM) return ReplyError(ENOENT, "can't rename xattr");
    // When there is something to wait for, the subpath test is left to ResumeAfterWait, which runs
    // it on the paths as they are by then.
    if (WaitList().empty() && RefusedAsSubpath()) return DONE;
    // For example, an untracked source moved to a name that is not ignored, in the root of a
    // read-write folder, gives true. The same move to an ignored name, or with a tracked source,
    // gives false.
    trackNew_ = !readOnly_ && TakesNewEntries(destParentEntry) && !destIgnored_ && !sourceTracked_;
    bridge_ = fc.GetFSBridge();
    SetJobPath(sourcePath_);
    return WaitList().empty() ? RUN_AS_ENTRY_JOB : WAIT;
}

// Compares whole path components: moving /s/a to /s/a/b is refused, while /s/ab or /s/a itself is
// not strictly inside. On true the reply has been sent already, so the caller must return DONE and
// not answer again.
bool FuseRenameRequest::RefusedAsSubpath() {
    if (!IsPathStrictlyInside(destPath_, sourcePath_, '/')) return false;
    ReplyError(EINVAL,
               StrFormat("new path \"%s\" is a subpath of an old path \"%s\"", destPath_.c_str(), sourcePath_.c_str())
                   .c_str());
    return true;
}

// Entries may have moved during the wait, so both paths are taken anew: from the entries while
// they live, for the destination else from its parent's node. Where neither is left, the path from
// Perform stands. The job path has to follow, as it was set from the old source path.
FuseRequest::State FuseRenameRequest::ResumeAfterWait() {
    SyncFilesController& fc = *GetController();
    if (SyncFileEntry* source = source_.Get()) sourcePath_ = source->GetFullPath();
    if (SyncFileEntry* destination = destination_.Get()) {
        destPath_ = destination->GetFullPath();
    } else if (const FuseInoNode destParent = destParent_.lock()) {
        destPath_ = NameJoin(GetVolume()->GetInoTable().GetInoPath(*destParent, fc), newName_);
    }
    SetPath(sourcePath_ + " -> " + destPath_);
    if (RefusedAsSubpath()) return DONE;
    SetJobPath(sourcePath_);
    return RUN_AS_ENTRY_JOB;
}

// Chooses between a plain rename and the handling of a name held in other letters, then looks up
// whatever destPath_ names afterwards.
FuseRequest::State FuseRenameRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    const FuseStorageRoot& root = GetVolume()->GetStorageRoot();
    // Only a storage the probe finds ignoring case can hold the name in
    // another letter case.
    bool exact = true;
    std::string other;
    // The special path needs all of these: a storage that ignores case, a probe that succeeded, no
    // exact match and another spelling found. With the destination Readme and README on disk,
    // exact is false and other is README. A failed probe falls back to the plain rename, whose own
    // error is then reported.
    if (bridge_ && !bridge_->IsCaseSensitive() && root.FindNameCases(destPath_, &exact, &other) == 0 && !exact &&
        !other.empty()) {
        RenameOverOtherCase(other);
    } else {
        result_ = root.Rename(sourcePath_, destPath_, flags_);
    }
    if (result_ == 0) GetVolume()->MarkDiskUsageChanged();
    // The lookup comes after the rename because AssignConflictName may have changed destPath_.
    // PerformAfterDisk compares it with the tree entry and attaches it to the event.
    destInfo_ = root.LookUp(destPath_);
    if (trackNew_ && result_ == 0 && LookupError(destInfo_) != 0)
        Log("can't stat file \"%s\", errno = %d", destPath_.c_str(), LookupError(destInfo_));
    return RUN_AFTER_DISK;
}

// Ends in one of three ways, all left in result_: a plain rename when source and holder are the
// same file, EEXIST, or a move to a conflict name.
void FuseRenameRequest::RenameOverOtherCase(const std::string& otherName) {
    const FuseStorageRoot& root = GetVolume()->GetStorageRoot();
    if (parentIno_ == newParentIno_) {
        struct stat source {};
        if (const int err = root.Lstat(sourcePath_, &source); err != 0) {
            Log("can't stat source path, error = %d", err);
            result_ = err;
            return;
        }
        // The name's own file in another letter case: a change of case only.
        struct stat held {};
        // Device and inode number together identify a file. Renaming a.txt to A.txt finds a.txt as
        // the holder, both lstat calls give the same pair, and the rename goes ahead as a change
        // of case. Lstat looks at a symbolic link itself, so two links to one target do not count
        // as the same file.
        if (root.Lstat(NameJoin(FuseAttributes::ParentDir(destPath_), otherName), &held) == 0 && held.st_dev == source.st_dev &&
            held.st_ino == source.st_ino) {
            result_ = root.Rename(sourcePath_, destPath_, flags_);
            return;
        }
    }
    // Another file holds the name: it is never replaced.
    Log("destination path is represented on disk in a different letter case. Will try to assign a conflict name");
    // In these two cases neither file is touched and the caller gets EEXIST.
    if (readOnly_ || destIgnored_) {
        Log("can't assign conflict name, destination path is either ignored or volume is R/O. Fail with EEXIST");
        result_ = EEXIST;
        return;
    }
    AssignConflictName();
}

// Tries the candidates from index 0 up and moves the source to the first one the disk holds in no
// letter case. A failing probe ends the search with its error, and so does a failing rename: the
// next candidate is not tried after either.
void FuseRenameRequest::AssignConflictName() {
    const FuseStorageRoot& root = GetVolume()->GetStorageRoot();
    const std::string dir = FuseAttributes::ParentDir(destPath_);
    for (int32_t i = 0; i < ConflictNames::kMaxCandidates; ++i) {
        const std::string candidate = GetController()->Conflicts().MakeName(newName_, i, true);
        const std::string candidatePath = NameJoin(dir, candidate);
        bool exact = false;
        std::string other;
        if (const int err = root.FindNameCases(candidatePath, &exact, &other); err != 0) {
            result_ = err;
            return;
        }
        if (exact || !other.empty()) continue;
        Log("assigned conflict name \"%s\" for path \"%s\"", candidate.c_str(), destPath_.c_str());
        // A name taken meanwhile is not replaced either.
        result_ = root.Rename(sourcePath_, candidatePath, flags_ | RENAME_NOREPLACE);
        if (result_ != 0) Log("rename call failed for path \"%s\", errno = %d", candidatePath.c_str(), result_);
        // From here on destPath_ is the candidate, so the lookup in PerformOnDisk and the events
        // posted later concern this name and not the one held by the other file.
        destPath_ = candidatePath;
        return;
    }
    Log("no free conflict name for path \"%s\" among %d candidates", destPath_.c_str(),
        static_cast<int>(ConflictNames::kMaxCandidates));
    result_ = EEXIST;
}

// Sorts the disk's outcome before the tree is changed. The test of both parents has to stay first,
// because AnswerWhenProcessed locks them and dereferences the results without testing again.
FuseRequest::State FuseRenameRequest::PerformAfterDisk() {
    if (sourceParent_.expired() || destParent_.expired()) return ReplyError(ENOENT);
    SyncFilesController& fc = *GetController();
    SyncFileEntry* source = source_.Get();
    if (source == nullptr && sourceTracked_) source = fc.FindEntryByFullPath(sourcePath_);
    bool renamedOnDisk = true;
    if (result_ != 0) {
        // ENOENT is expected for a placeholder, which has no file to move: the rename then goes on
        // in the tree with renamedOnDisk false. Other errors, or ENOENT for any other source, are
        // answered as they are.
        if (result_ != ENOENT || !FuseAttributes::IsPlaceholder(source)) return ReplyError(result_, "rename");
        Log("ignore ENOENT from syscall, entry exists in tree");
        renamedOnDisk = false;
    } else if (trackNew_ && LookupError(destInfo_) != 0) {
        return ReplyError(LookupError(destInfo_), "stat");
    }
    return AnswerWhenProcessed(renamedOnDisk);
}

// Updates the tree first, then the inode table, and leaves the answer to the completion of the
// scan state. The early error return is possible because nothing has been changed or handed out at
// that point.
FuseRequest::State FuseRenameRequest::AnswerWhenProcessed(bool renamedOnDisk) {
    SyncFilesController& fc = *GetController();
    FuseInoTable& table = GetVolume()->GetInoTable();
    const FuseInoNode sourceParent = sourceParent_.lock();
    const FuseInoNode destParent = destParent_.lock();
    SyncFileEntry* source = source_.Get();
    if (source == nullptr && sourceTracked_) source = fc.FindEntryByFullPath(sourcePath_);
    // From here a source that is not null is a tracked one, which the branches below rely on.
    if (!FuseAttributes::IsTracked(source)) source = nullptr;
    // Everything that works on the new path shares this state through the context. The local
    // reference keeps it from finishing before on_finished is set further down.
    auto scan = std::make_shared<SharedScanState>();
    ScanContext context;
    context.state = scan;
    // Stays true when the destination must be read as a new path: the source was untracked, its
    // entry was dropped as outdated or ignored, or the folder is read-only. It becomes false when
    // the name leaves the tracked tree or the branch itself was moved.
    bool processNewPath = true;
    if (!TakesNewEntries(table.EntryOf(*destParent, fc))) {
        // Out of the tracked tree: the source leaves the folder.
        if (!renamedOnDisk)
            return ReplyError(EACCES, "aborting virtual path rename for non-existing/untracked tree entry");
        if (source != nullptr) {
            Log("move to ignore path");
            RemoveFromFolder(fc, source);
        }
        processNewPath = false;
    } else if (!readOnly_ && source != nullptr) {
        // An entry may be moved only if it still describes the file. When the lookup failed or the
        // file differs from the entry, the entry is dropped and the event below has the
        // destination processed from the disk. A placeholder skips this test, having no file to
        // compare.
        if (renamedOnDisk && sourceOnDisk_ &&
            (LookupError(destInfo_) != 0 || fc.IsEntryUpdatedOnDisk(source, *destInfo_))) {
            Log("looks like renamed file was updated on disk");
            RemoveFromFolder(fc, source);
        } else if (destIgnored_) {
            Log("renamed file is ignored now, will remove it from tree");
            RemoveFromFolder(fc, source);
        } else {
            Log("moving tree branch and waiting for the core to process new path");
            // The context goes along so that work still holding the scan state delays the answer.
            if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc.GetStrategy())
                strategy->OnEntryRenamed(sourcePath_, destPath_, newName_, context);
            processNewPath = false;
        }
    }
    if (processNewPath) {
        if (trackNew_) {
            // A name the tree held under the old name is looked at again.
            if (SyncFileEntry* old = FuseAttributes::ChildOf(table.EntryOf(*sourceParent, fc), name_))
                old->SetFlag(SyncFileEntry::forceUpdate, true);
        }
        Log("waiting for the core to process renamed path");
        FSEventPostOptions options;
        // The ignore decision the request already holds is sent with the event.
        options.ignored = destIgnored_ ? 1 : 0;
        options.ignored_set = 1;
        options.scan = context;
        fc.Watch().PostFSEvent(EventOf(destPath_, destInfo_, fc), options);
    }

    // The file the move replaced loses its name as by an unlink; another
    // name of the moved file itself is left as rename(2) leaves it.
    const auto movedName = sourceParent->children.find(name_);
    // Both names are looked up before MoveName changes the maps. If a and b are two names of one
    // file, rename(2) leaves both in place; the two iterators then point to the same node and b is
    // not removed. If b belongs to another file, or a is not cached, b is removed as replaced.
    const auto replaced = destParent->children.find(newName_);
    if (replaced != destParent->children.end() &&
        (movedName == sourceParent->children.end() || movedName->second != replaced->second)) {
        const FuseInoTable::RemovedName removed = table.RemoveName(destParent, newName_, TableLogPrefix());
        if (removed.lastName) GetVolume()->ClearHandlesIno(removed.ino);
    }
    const uint64_t moved = table.MoveName(sourceParent, name_, destParent, newName_, fc);
    sourceParent->SetDirTimeNow();
    destParent->SetDirTimeNow();
    // A weak reference, so that a long scan does not keep the parent's node alive.
    const FuseInoNodeWeak destParentWeak = destParent;
    scan->on_finished = [this, moved, destParentWeak](SharedScanState* state) {
        Log("renamed path processed, files: %Lu, folders: %Lu", static_cast<uint64_t>(state->files.Get()),
            static_cast<uint64_t>(state->folders.Get()));
        {
            // A scan may end on a worker thread.
            const CoreLockGuard lock;
            // Without a parent or a moved number there is nothing to rebase, but the answer below
            // is still sent. The parent's path is asked for at this moment, not kept from the time
            // of the move.
            if (const FuseInoNode parent = destParentWeak.lock(); parent != nullptr && moved != 0) {
                FuseInoTable& inodes = GetVolume()->GetInoTable();
                inodes.Rebase(moved, inodes.GetInoPath(*parent, *GetController()), *GetController());
            }
        }
        // The core lock has been released by the end of the block above. Deleting the request must
        // remain the last step, as the callback uses its members until then.
        ReplyError(0);
        delete this;
    };
    if (renamedOnDisk) fc.PostPathChange(destPath_, false);
    // The context holds a reference too and has to give it up here, or the completion could not
    // run before this method returns. Once the last local reference is dropped below, the request
    // may already be deleted, so no member may be used after that.
    context.state.reset();
    // The last holder ends the wait, and this request with it.
    scan.reset();
    return DETACHED;
}

// ---- link

FuseLinkRequest::FuseLinkRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, uint64_t newParentIno,
                                 std::string newName)
    : FuseRequest(volume, req), ino_(ino), newParentIno_(newParentIno), newName_(std::move(newName)) {}

FuseLinkRequest::~FuseLinkRequest() { Log("destroy"); }

// Two downloads may be needed, the source's content and the destination folder, and both can be on
// the wait list at once. The checks on the destination run after the first has been requested.
FuseRequest::State FuseLinkRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    SyncFilesController& fc = *GetController();
    FuseInoTable& table = volume.GetInoTable();
    const FuseInoNode source = table.Find(ino_);
    if (source == nullptr) return ReplyError(ENOENT, "link src not found");
    source_ = source;
    SyncFileEntry* sourceEntry = table.EntryOf(*source, fc);
    sourceEntry_ = FileEntryWeakPtr(sourceEntry);
    sourceTracked_ = FuseAttributes::IsTracked(sourceEntry);
    sourcePath_ = table.GetInoPath(*source, fc);
    SetPath(sourcePath_);
    Log("pid = %d, proc = \"%s\", ino = %Lu, new_parent = %Lu, new_name=\"%s\"", static_cast<int>(GetPid()),
        volume.ProcessPathForLog(GetPid()).c_str(), ino_, newParentIno_, newName_.c_str());
    if (sourceTracked_ && sourceEntry->GetType() == FT_STREAM) return ReplyError(ENOENT, "can't link xattr");
    // The content is linked: it must be here first.
    if (sourceTracked_ && sourceEntry->IsFileWithContent() && !sourceEntry->ExistsOnDisk(true)) {
        // The block is tested before the download is requested, so a blocked process does not
        // start one.
        if (volume.IsDownloadBlocked(GetPid(), sourceEntry)) return ReplyError(EACCES, "dl blocked");
        volume.SelectFileForDownload(sourceEntry);
        WaitForDownload(sourceEntry);
    }

    const FuseInoNode destParent = table.Find(newParentIno_);
    if (destParent == nullptr) return ReplyError(ENOENT, "dst parent not found");
    destParent_ = destParent;
    SyncFileEntry* destParentEntry = table.EntryOf(*destParent, fc);
    destParentEntry_ = FileEntryWeakPtr(destParentEntry);
    // A tracked placeholder occupies the name although the disk would let the link succeed, so the
    // tree has to refuse it.
    if (FuseAttributes::IsTracked(FuseAttributes::ChildOf(destParentEntry, newName_)))
        return ReplyError(EEXIST, "dst entry exists in tree");
    if (FuseAttributes::IsTracked(destParentEntry)) {
        if (!destParentEntry->IsFolder()) return ReplyError(ENOTDIR, "new parent is not dir in tree");
        if (!destParentEntry->ExistsOnDisk(true)) {
            if (volume.IsDownloadBlocked(GetPid(), destParentEntry)) return ReplyError(EACCES, "dl blocked");
            volume.SelectFileForDownload(destParentEntry);
            WaitForDownload(destParentEntry);
        }
    }
    ComputePaths();
    return WaitList().empty() ? RUN_AS_ENTRY_JOB : WAIT;
}

// Runs at the end of Perform and again after a wait, and overwrites the earlier results. If a node
// has expired, the path computed before is kept.
void FuseLinkRequest::ComputePaths() {
    SyncFilesController& fc = *GetController();
    FuseInoTable& table = GetVolume()->GetInoTable();
    if (const FuseInoNode source = source_.lock()) sourcePath_ = table.GetInoPath(*source, fc);
    SyncFileEntry* sourceEntry = sourceEntry_.Get();
    sourceTracked_ = FuseAttributes::IsTracked(sourceEntry);
    if (sourceTracked_) {
        // Copied out of the entry because PerformOnDisk builds the new entry on a disk worker,
        // where the tree must not be read.
        sourceHash_ = sourceEntry->GetHash();
        sourceSize_ = sourceEntry->GetSize();
        sourcePieces_ = sourceEntry->GetTotalPieces();
    }
    SyncFileEntry* destParentEntry = nullptr;
    if (const FuseInoNode destParent = destParent_.lock()) {
        destParentEntry = table.EntryOf(*destParent, fc);
        SyncFileEntry* untracked = FuseAttributes::ChildOf(destParentEntry, newName_);
        destPath_ = untracked != nullptr ? untracked->GetFullPath()
                                         : NameJoin(table.GetInoPath(*destParent, fc), newName_);
    }
    SetPath(sourcePath_ + " -> " + destPath_);
    // A null destination entry makes record_ false through TakesNewEntries, which is what allows
    // the dereference just below.
    record_ = !FuseAttributes::IsReadOnlyFolder(fc) && TakesNewEntries(destParentEntry) &&
              !fc.Watch().IsPathIgnored(FSEvent(destPath_, fc));
    if (record_) {
        // The root contributes no components: a link b made in the root gets the path {b}, and one
        // made in the folder docs gets {docs, b}.
        destTreePath_ = destParentEntry->GetParent() != nullptr ? destParentEntry->GetPathVector()
                                                                : PathVectorT<std::string>();
        destTreePath_.push_back(newName_);
    }
    // The job is keyed to the new name, whereas a rename uses its source.
    SetJobPath(destPath_);
}

FuseRequest::State FuseLinkRequest::ResumeAfterWait() {
    ComputePaths();
    return RUN_AS_ENTRY_JOB;
}

// Errors are answered right here, since neither the tree nor the inode table has been changed yet.
// The lookup must succeed before its stat is copied: those attributes go into the reply.
FuseRequest::State FuseLinkRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    FUSEVolume& volume = *GetVolume();
    const FuseStorageRoot& root = volume.GetStorageRoot();
    if (const int err = root.Link(sourcePath_, destPath_); err != 0) return ReplyError(err, "link failed");
    volume.MarkDiskUsageChanged();
    destInfo_ = root.LookUp(destPath_);
    if (const int err = LookupError(destInfo_); err != 0) return ReplyError(err, "failed to stat new name");
    attr_ = *destInfo_->GetStat();
    if (record_ && sourceTracked_) {
        // The same content as the source's entry: nothing to index or send
        // anew, the peers link what they hold.
        SyncFilesController& fc = *GetController();
        const ShareContext& ctx = *fc.GetShareContextShared();
        // This entry belongs to the request alone and is not in the tree yet, so a disk worker may
        // fill it in. PerformAfterDisk hands it to the folder.
        newEntry_ = std::make_shared<SyncFileEntry>(ctx, destTreePath_, destInfo_->GetFileType());
        // Only files and streams have content to take over; for other types the hash, size and
        // pieces are left out.
        if (newEntry_->IsFileOrStream()) newEntry_->SetHash(ctx, sourceHash_, sourceSize_, sourcePieces_);
        newEntry_->SetExists(true, 0, ctx);
        if (!newEntry_->CheckConsistency(ctx)) AssertFailed(QS_ASSERT_SOURCE(__FILE__), __LINE__, kAssertCode);
        newEntry_->UpdateFromFileInfo(*destInfo_, ctx, false);
        newEntry_->SetTime(CoreWallNow.load());
        // The reader is kept in the request until the folder has received the entry, and is
        // released right after that in PerformAfterDisk.
        changeReader_ = fc.StampNewLocalEntry(newEntry_.get());
        Log("created entry: %O", newEntry_->GetAllFmt(ctx).get());
    }
    return RUN_AFTER_DISK;
}

// Puts the new entry, if one was built, into the tree before the inode table gets the name, so
// that AddLink can be given the tree's entry.
FuseRequest::State FuseLinkRequest::PerformAfterDisk() {
    const FuseInoNode source = source_.lock();
    const FuseInoNode destParent = destParent_.lock();
    if (source == nullptr || destParent == nullptr) return ReplyError(ENOENT);
    SyncFilesController& fc = *GetController();
    FuseInoTable& table = GetVolume()->GetInoTable();
    SyncFileEntry* entry = nullptr;
    if (newEntry_) {
        NewEntryJobContext context = NewEntryJobContext::Of(FSEvent(destInfo_, fc));
        context.newEntry = newEntry_;
        context.entryKind = newEntry_->GetType();
        fc.OnEntryCheckedOnDisk(context);
        changeReader_.reset();
        // The entry is fetched back by path because the inode table is to refer to what the tree
        // holds, not to the copy built by the request.
        entry = fc.FindEntryByFullPath(destPath_);
    }
    // The new name is added to the source's node, and the number answered is the one of the node
    // returned.
    const FuseInoNode node =
        table.AddLink(source, destParent, newName_, static_cast<uint64_t>(attr_.st_ino), entry);
    Log("adding to cache %s -> %Lu", node->path.c_str(), node->ino);
    destParent->SetDirTimeNow();
    fc.PostPathChange(destPath_, false);
    // Two cases need no wait: the folder will not take the name in, or its entry was handed over
    // above. What is left is a name to record whose source is untracked.
    if (!record_ || newEntry_) return AnswerEntry(node->ino);
    // A file the tree does not know yet: answered once the folder took it in.
    auto scan = std::make_shared<SharedScanState>();
    // The callback captures the number alone, so the node is not kept alive during the scan.
    const uint64_t ino = node->ino;
    scan->on_finished = [this, ino](SharedScanState* /*state*/) {
        AnswerEntry(ino);
        delete this;
    };
    FSEventPostOptions options;
    options.scan.state = scan;
    fc.Watch().PostFSEvent(EventOf(destPath_, destInfo_, fc), options);
    // Both local references must go for the scan to be able to finish. The completion may run
    // inside the second reset and delete the request, so nothing but the constant is returned
    // afterwards.
    options.scan.state.reset();
    scan.reset();
    return DETACHED;
}

// Serves the direct answer and the scan completion alike, which ignores the returned state. The
// reply starts zeroed, so its entry and attribute timeouts are 0 and the kernel does not cache
// them. The attributes are those the disk step read.
FuseRequest::State FuseLinkRequest::AnswerEntry(uint64_t ino) {
    fuse_entry_param reply{};
    reply.ino = ino;
    reply.attr = attr_;
    FuseAttributes::RoundDiskBlocks(reply.attr);
    // One inode whatever asked: the volume's number, as lookup answers it.
    reply.attr.st_ino = static_cast<ino_t>(ino);
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_entry(req, &reply); });
    return DONE;
}

/*
 * Carries one request for a new name through three steps, handing its results on in member fields.
 * Perform checks the parent and the name, makes the handle and, once a placeholder parent is
 * downloaded, lets Prepare settle paths and tracking. PerformOnDisk then makes the object through
 * CreateOnDisk, stats it and builds a standalone tree entry. PerformAfterDisk puts that entry into
 * the tree, registers an inode and answers the kernel. The parent node is held weakly between
 * steps, so each later use locks it again and copes with its loss.
 */
#include "volume/FuseCreateRequests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FuseFileHandle.h"
#include "fs/SyncFileEntry.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseAttributes.h"
#include "volume/FuseDriver.h"
#include "volume/FuseInoTable.h"
#include "volume/FuseStorageRoot.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/osfile/PosixFileInfo.h"

namespace {

// Adds a slash only where the parent does not end in one: "/" and "a" give "/a", "/data" and "a"
// give "/data/a". An empty parent also gives "/a".
std::string JoinName(const std::string& parent, const std::string& name) {
    if (!parent.empty() && parent.back() == '/') return parent + name;
    return parent + "/" + name;
}

// One process-wide slot, made empty on first use. It is returned by reference so that the setter
// and IsHeldByCaseTwin see the same object; there is no lock around it.
FuseCreateRequest::CaseTwinProbe& TestProbe() {
    static FuseCreateRequest::CaseTwinProbe probe;
    return probe;
}

}  // namespace

void FuseCreateRequest::SetCaseTwinProbeForTesting(CaseTwinProbe probe) { TestProbe() = std::move(probe); }

// The four public constructors delegate here, so the caller's context is read in one place, while
// the request handle is at hand. The later steps run on other threads and use the recorded copies.
FuseCreateRequest::FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name,
                                     Kind kind)
    : FuseRequest(volume, req), parentIno_(parent), name_(std::move(name)), kind_(kind) {
    const FuseDriverTable* driver = FuseDriver::Get();
    const fuse_ctx* ctx = driver != nullptr && driver->req_ctx != nullptr ? driver->req_ctx(req) : nullptr;
    if (ctx == nullptr) {
        Log("fuse_req_ctx() failed for '%s'", name_.c_str());
        return;
    }
    umask_ = ctx->umask;
    callerUid_ = ctx->uid;
    // Only an agent running as root may give the object to its caller.
    if (volume->GetAgentUid() == 0) {
        // With any other agent uid idsRecorded_ stays false, CreateOnDisk makes no chown and the
        // object keeps the owner the agent's process gives it.
        uid_ = ctx->uid;
        gid_ = ctx->gid;
        idsRecorded_ = true;
    }
}

FuseCreateRequest::FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name,
                                     mode_t mode, const fuse_file_info* fi)
    : FuseCreateRequest(volume, req, parent, std::move(name), kCreate) {
    mode_ = mode;
    // Copied, since libfuse's record is valid only during its callback while Perform runs later.
    // The copy also goes back to the kernel in reply_create, with fh filled in.
    if (fi != nullptr) fi_ = *fi;
}

FuseCreateRequest::FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name,
                                     mode_t mode)
    : FuseCreateRequest(volume, req, parent, std::move(name), kMkdir) {
    mode_ = mode;
}

FuseCreateRequest::FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name,
                                     mode_t mode, dev_t rdev)
    : FuseCreateRequest(volume, req, parent, std::move(name), kMknod) {
    mode_ = mode;
    rdev_ = rdev;
}

FuseCreateRequest::FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name,
                                     std::string linkTarget)
    : FuseCreateRequest(volume, req, parent, std::move(name), kSymlink) {
    linkTarget_ = std::move(linkTarget);
}

// A change record still held (the request failed after the disk step)
// goes before the handle.
FuseCreateRequest::~FuseCreateRequest() {
    changeRecord_.reset();
    // Gives up the request's own reference. After an answered create the driver holds a second
    // one, which keeps the file open for the caller.
    ReleaseHandle(handle_);
}

// Refuses what can be refused without touching the disk, then makes the handle. Nothing is created
// here: the state returned sends the request to the disk step, or to ResumeAfterWait first.
FuseRequest::State FuseCreateRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    FuseInoTable& table = volume.GetInoTable();
    const FuseInoNode parent = table.Find(parentIno_);
    if (parent == nullptr) return ReplyError(ENOENT);
    const std::string path = JoinName(table.GetInoPath(*parent, *GetController()), name_);
    SetPath(path);
    Log("name '%s', type %d, pid %d, proc '%s', parent %Lu, flags %d, mode 0%o, umask 0%o, rdev %d, link '%s'",
        name_.c_str(), static_cast<int>(kind_), static_cast<int>(GetPid()),
        volume.ProcessPathForLog(GetPid()).c_str(), parentIno_, kind_ == kCreate ? fi_.flags : 0,
        static_cast<unsigned>(mode_), static_cast<unsigned>(umask_), static_cast<int>(rdev_), linkTarget_.c_str());
    // Tests the caller's uid and not the agent's, which may be 0 for every request. A FIFO passes
    // for any caller.
    if (kind_ == kMknod && (S_ISCHR(mode_) || S_ISBLK(mode_)) && callerUid_ != 0) return ReplyError(EPERM, "device node");

    SyncFileEntry* parentEntry = table.EntryOf(*parent, *GetController());
    SyncFileEntry* existing = FuseAttributes::ChildOf(parentEntry, name_);
    // An entry that exists but is not tracked does not block the name. It goes into the handle,
    // and Prepare takes its settings over from there.
    if (FuseAttributes::IsTracked(existing)) return ReplyError(EEXIST, "tracked existing entry");
    parent_ = parent;

    // The kernel asks to create only a name it does not know: an existing
    // file is never opened in its place.
    const uint32_t flags = kind_ == kCreate ? static_cast<uint32_t>(fi_.flags | O_CREAT | O_EXCL) : 0;
    // Stored in the member at once, so that the destructor releases it on every early return
    // below.
    handle_ = new FuseFileHandle(path, flags, 0, existing);
    fi_.fh = reinterpret_cast<uintptr_t>(handle_);
    volume.AddOpenHandle(handle_);

    // An untracked parent skips both checks; if it cannot take the new name, the disk call gives
    // the error.
    if (FuseAttributes::IsTracked(parentEntry)) {
        if (!parentEntry->IsFolder()) return ReplyError(ENOTDIR, "parent not dir");
        // A placeholder has no real folder on disk to create in, so its download is asked for and
        // the request waits. Prepare is left to ResumeAfterWait in that case.
        if (FuseAttributes::IsPlaceholder(parentEntry)) {
            const auto full = parentEntry->GetFullPathFmt();
            Log("will wait for the file %O", full.get());
            volume.SelectFileForDownload(parentEntry);
            return WaitForDownload(parentEntry);
        }
    }
    if (!Prepare()) return ReplyError(ENOENT);
    return RUN_AS_ENTRY_JOB;
}

// Works the paths out again instead of using those of Perform, because the parent may have been
// renamed or have gone during the wait.
FuseRequest::State FuseCreateRequest::ResumeAfterWait() {
    if (!Prepare()) return ReplyError(ENOENT);
    return RUN_AS_ENTRY_JOB;
}

// The root gives an empty path, which Prepare later tests to recognise a top-level name. A parent
// with an entry gives the entry's own path, whose names can differ from those on disk; only a
// parent without one is derived from its disk path.
void FuseCreateRequest::SetParentPath(FuseInoCacheEntry& parent) {
    SyncFilesController& fc = *GetController();
    SyncFileEntry* entry = GetVolume()->GetInoTable().EntryOf(parent, fc);
    if (parent.ino == FuseInoTable::kRootIno) parentPath_ = PathVectorT<std::string>(fc.GetDelimiter());
    else if (entry != nullptr) parentPath_ = entry->GetPathVector();
    else parentPath_ = PathVectorT<std::string>(fc.GetRelativePath(parent.path), fc.GetDelimiter());
}

bool FuseCreateRequest::Prepare() {
    const FuseInoNode parent = parent_.lock();
    if (parent == nullptr) return false;
    SyncFilesController& fc = *GetController();
    const std::string parentPath = GetVolume()->GetInoTable().GetInoPath(*parent, fc);
    const std::string path = JoinName(parentPath, name_);
    SetPath(path);
    // CreateOnDisk takes its path from the handle, so the handle has to follow the request's new
    // path.
    handle_->SetPath(path);
    SetJobPath(parentPath);
    SetParentPath(*parent);

    // A created file starts as an empty one. mknod keeps FT_NONE, which makes toBeTracked_ false
    // below, so no tree entry is built for it.
    switch (kind_) {
        case kCreate: createdType_ = FT_EMPTY_FILE; break;
        case kMkdir: createdType_ = FT_DIRECTORY; break;
        case kSymlink: createdType_ = FT_SYMLINK; break;
        case kMknod: createdType_ = FT_NONE; break;
    }
    const FilesControllerStrategy* strategy = fc.GetStrategy().get();
    toBeTracked_ = createdType_ != FT_NONE && strategy != nullptr && strategy->GetStrategy() == 0 &&
                   !fc.Watch().IsPathIgnored(FSEvent(path, fc));
    if (!toBeTracked_) return true;

    // What the new entry takes over, read here where the tree may be read.
    SyncFileEntry* parentEntry = GetVolume()->GetInoTable().EntryOf(*parent, fc);
    // The untracked entry of the same name comes first: its selection and ACL ids pass to the new
    // entry. Only without one does the parent decide. The values are copied because the disk step
    // may not read the tree.
    SyncFileEntry* existing = handle_->GetEntry();
    if (existing != nullptr && existing->IsCreated(false)) {
        setsAlwaysSelected_ = true;
        alwaysSelected_ = existing->IsAlwaysSelectedForDownload(false);
        takesAcls_ = true;
        aclIds_ = existing->GetAclIds();
    } else if (parentEntry != nullptr) {
        // The first match wins. With tss_file_version off the entry is selected whatever its
        // parent says; otherwise a top-level name follows the setting for the root's children, and
        // a deeper one its parent's own flag.
        const std::shared_ptr<TransferSettings>& settings = fc.GetSettings();
        setsAlwaysSelected_ = true;
        // Without versions of files, what is made here stays here.
        if (settings && !settings->Get<bool>(tsid::tss_file_version)) alwaysSelected_ = true;
        else if (parentPath_.IsEmpty()) alwaysSelected_ = fc.AreChildrenSelectedForDownload();
        else alwaysSelected_ = parentEntry->IsAlwaysSelectedForDownload(false);
    }
    return true;
}

// Makes one attempt at the handle's current path, so PerformOnDisk can call it again for each
// conflict name after changing that path.
int FuseCreateRequest::CreateOnDisk() {
    const FuseStorageRoot& root = GetVolume()->GetStorageRoot();
    const std::string path = handle_->GetPath();
    // A mode of 0666 under a umask of 022 gives 0644.
    const mode_t effective = mode_ & ~umask_;
    Log("path '%s', mode 0%o, umask 0%o, effective mode 0%o", path.c_str(), static_cast<unsigned>(mode_),
        static_cast<unsigned>(umask_), static_cast<unsigned>(effective));
    int err = 0;
    switch (kind_) {
        case kCreate: {
            // The descriptor stays the handle's: the caller's writes go to it
            // whatever mode the file has.
            int fd = -1;
            // The caller's mode is not passed here; the permission bits are set by the correction
            // further down.
            err = root.OpenHandle(*handle_, &fd);
            break;
        }
        case kMkdir:
            err = root.Mkdir(path, effective & 07777);
            break;
        case kMknod:
            // The device number counts for device nodes only, so a FIFO gets 0.
            err = root.Mknod(path, effective, S_ISFIFO(mode_) ? 0 : rdev_);
            break;
        case kSymlink:
            err = root.Symlink(linkTarget_, path);
            break;
    }
    // Must come before the mode and owner steps: after EEXIST the path names somebody else's
    // object, which they would change.
    if (err != 0) return err;
    // The agent's own umask cleared bits too: the caller's alone count.
    struct stat st {};
    // If the agent's umask left 0600 where 0644 is due, the mode is set to 0644. The bits under
    // 07000 are kept as the disk has them, so a setgid bit a directory took from its parent
    // survives. Symlinks are left out.
    if (kind_ != kSymlink && root.Lstat(path, &st) == 0 && (st.st_mode & 0777) != (effective & 0777))
        (void)root.Chmod(path, (st.st_mode & 07000) | (effective & 0777));
    // A failed chown is only logged: the object exists by now, and the request still succeeds.
    if (idsRecorded_ && uid_ != 0 && root.Chown(path, uid_, gid_) != 0)
        Log("failed to chown (%d, %d) \"%s\"", static_cast<int>(uid_), static_cast<int>(gid_), path.c_str());
    return 0;
}

bool FuseCreateRequest::IsHeldByCaseTwin(const std::string& path) const {
    // A probe set by a test answers alone, before the storage is asked.
    if (const CaseTwinProbe& probe = TestProbe()) return probe(path);
    const std::shared_ptr<FSBridgeImplBase> bridge = GetController()->GetFSBridge();
    // A storage that tells letter case apart refuses only the name itself.
    if (!bridge || bridge->IsCaseSensitive()) return false;
    // Unreadable: taken as the name itself, which asks for no other name.
    bool exact = false;
    std::string other;
    if (GetVolume()->GetStorageRoot().FindNameCases(path, &exact, &other) != 0) return false;
    // If "Readme" was refused and the folder holds "README", exact is false and the result is
    // true. If "Readme" itself is there, the result is false and EEXIST stands.
    return !exact;
}

FuseRequest::State FuseCreateRequest::PerformOnDisk() {
    // An answered request has nobody waiting for the object, so nothing is made.
    if (IsAnswered()) return DONE;
    SyncFilesController& fc = *GetController();
    // Kept as a copy, since the loop below changes the handle's path.
    const std::string requested = handle_->GetPath();
    int err = CreateOnDisk();
    // Only tracked names get a conflict name, because the link between the asked name and the one
    // on disk is kept in the tree entry.
    if (err == EEXIST && toBeTracked_ && IsHeldByCaseTwin(requested)) {
        Log("create call failed with EEXIST for path \"%s\", type = %d. Will try to assign a conflict name",
            requested.c_str(), static_cast<int>(kind_));
        const std::string folder = FuseAttributes::ParentDir(requested);
        std::string candidate;
        // Bounded: a storage that refuses every name never ends the loop.
        for (int32_t i = 0; err == EEXIST && i < ConflictNames::kMaxCandidates; ++i) {
            candidate = fc.Conflicts().MakeName(name_, i, true);
            handle_->SetPath(JoinName(folder, candidate));
            // Any result but EEXIST ends the loop. If candidates 0 and 1 are taken and 2 is free,
            // the third pass succeeds; a full disk stops it at once.
            err = CreateOnDisk();
        }
        if (err == 0) {
            conflictName_ = candidate;
            Log("assigned conflict name \"%s\" for path \"%s\"", candidate.c_str(), requested.c_str());
        } else {
            // Puts the asked path back, so that the log and the event posted by PerformAfterDisk
            // do not name the last candidate.
            handle_->SetPath(requested);
        }
    }
    if (err == EEXIST && !toBeTracked_) {
        Log("replace EEXIST errno for path \"%s\", type = %d with EINVAL", requested.c_str(), static_cast<int>(kind_));
        err = EINVAL;
    }
    if (err != 0) {
        Log("create call failed for path \"%s\", type = %d, errno = %d", handle_->GetPath().c_str(),
            static_cast<int>(kind_), err);
        // The error is answered on the core thread, where PerformAfterDisk first posts an event
        // for the path.
        error_ = err;
        return RUN_AFTER_DISK;
    }
    // Done before the lookup, because the object takes up space even if its stat fails.
    GetVolume()->MarkDiskUsageChanged();
    const std::string path = handle_->GetPath();
    lookup_ = GetVolume()->GetStorageRoot().LookUp(path);
    if ((err = lookup_->GetError().system_error) != 0) {
        Log("can't stat file \"%s\", type = %d, errno = %d", path.c_str(), static_cast<int>(kind_), err);
        error_ = err;
        return RUN_AFTER_DISK;
    }
    attr_ = *lookup_->GetStat();
    if (toBeTracked_) BuildNewEntry();
    return RUN_AFTER_DISK;
}

// Uses the asked name in the tree path and records a conflict name separately. The entry stays
// outside the tree until PerformAfterDisk, so the disk worker can fill it without touching shared
// entries.
void FuseCreateRequest::BuildNewEntry() {
    SyncFilesController& fc = *GetController();
    const ShareContext& ctx = *fc.GetShareContextShared();
    PathVectorT<std::string> path = parentPath_;
    path.push_back(name_);
    auto entry = std::make_shared<SyncFileEntry>(ctx, path, createdType_);
    entry->SetExists(true, 0, ctx);
    entry->UpdateFromFileInfo(*lookup_, ctx, false);
    // The lookup on a descriptor reads no link target: it is the one made.
    if (kind_ == kSymlink) entry->SetLink(linkTarget_);
    if (createdType_ == FT_DIRECTORY) entry->SetScanCompleted(false);
    if (!conflictName_.empty()) entry->SetNameOnDisk(conflictName_);
    if (takesAcls_) entry->SetAcls(SyncFileEntry::ResolveAcls(aclIds_, ctx), ctx, true);
    if (setsAlwaysSelected_) entry->SetAlwaysSelectedForDownload(alwaysSelected_);
    // The change record is kept in a member until the entry is in the tree; PerformAfterDisk drops
    // it then, or the destructor does on failure.
    changeRecord_ = fc.StampNewLocalEntry(entry.get());
    newEntry_ = std::move(entry);
}

FuseInoNode FuseCreateRequest::RegisterIno() {
    SyncFilesController& fc = *GetController();
    FuseInoTable& table = GetVolume()->GetInoTable();
    const FuseInoNode parent = parent_.lock();
    if (parent == nullptr) return nullptr;
    // A new object takes a new number: one the kernel may still hold for
    // an earlier file of the name is never given to it.
    parent->children.erase(name_);
    FuseLookupTarget target;
    // The parent is looked up again by number, and a failure here makes the caller answer ENOENT
    // though the object is on disk.
    if (!table.PrepareLookup(parentIno_, name_, fc, target)) return nullptr;
    // Needs the disk's own inode number, so it has to run before PerformAfterDisk overwrites
    // attr_.st_ino with the table's.
    const FuseInoNode node = table.AddToCache(target, static_cast<uint64_t>(attr_.st_ino), 1, S_ISREG(attr_.st_mode),
                                              FuseInoTable::Registration::kLookup, TableLogPrefix());
    if (node == nullptr) return nullptr;
    parent->SetDirTimeNow();
    return node;
}

FuseRequest::State FuseCreateRequest::PerformAfterDisk() {
    SyncFilesController& fc = *GetController();
    if (error_ != 0) {
        // The disk holds what it holds: the folder looks for itself.
        fc.Watch().PostFSEvent(FSEvent(handle_->GetPath(), fc), FSEventPostOptions{});
        return ReplyError(error_);
    }
    const FuseInoNode parent = parent_.lock();
    if (parent == nullptr) {
        // Made on disk all the same: the folder takes it in from there.
        fc.Watch().PostFSEvent(FSEvent(handle_->GetPath(), fc), FSEventPostOptions{});
        return ReplyError(ENOENT);
    }
    FuseInoTable& table = GetVolume()->GetInoTable();
    // Empty for objects that are not tracked, such as device nodes and ignored names; they get an
    // inode number but no tree entry.
    if (newEntry_) {
        SyncFileEntry* parentEntry = table.EntryOf(*parent, fc);
        NewEntryJobContext context;
        context.path = handle_->GetPath();
        context.pathVector = newEntry_->GetPathVector();
        // Looked up anew rather than taken from the handle, since the tree may have changed during
        // the disk step.
        context.entry = FuseAttributes::ChildOf(parentEntry, name_);
        context.parent = parentEntry;
        context.fileInfo = lookup_;
        context.newEntry = newEntry_;
        context.entryKind = createdType_;
        fc.OnEntryCheckedOnDisk(context);
        changeRecord_.reset();
        // Read back from the tree after the insertion, without assuming that the tree kept
        // newEntry_ itself.
        handle_->SetEntry(FuseAttributes::ChildOf(table.EntryOf(*parent, fc), name_));
    }
    const FuseInoNode node = RegisterIno();
    if (node == nullptr) return ReplyError(ENOENT);
    handle_->SetIno(node->ino);
    FuseAttributes::RoundDiskBlocks(attr_);
    // The kernel must see the volume's number and not the storage's, in the attributes as well as
    // in entry.ino.
    attr_.st_ino = static_cast<ino_t>(node->ino);
    fuse_entry_param entry{};
    entry.ino = node->ino;
    entry.attr = attr_;
    if (kind_ == kCreate) {
        // Taken for the driver before the reply, because the kernel may use and release the file
        // as soon as the answer is out. If Reply sends nothing, it is dropped again.
        handle_->AddRef();
        if (!Reply([&](const FuseDriverTable& driver, fuse_req_t req) {
                handle_->SetHeldByDriver();
                driver.reply_create(req, &entry, &fi_);
            }))
            // Never handed to the driver: ours is not the last reference.
            handle_->DropRef();
    } else {
        // mkdir, mknod and symlink open nothing, so the driver gets no handle and no reference.
        Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_entry(req, &entry); });
    }
    return DONE;
}

/*
 * Handles the FUSE calls that make a new name: create, mkdir, mknod and symlink. Perform checks
 * the request against the inode table and the file tree, and may first wait for a placeholder
 * parent. PerformOnDisk then makes the object and reads its attributes, and PerformAfterDisk
 * registers it in the table and answers the kernel. The steps pass results on through error_ and
 * attr_, so a disk failure is answered in the last step.
 */
#include "fs/fuse/FuseCreateRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/FSEvent.h"
#include "core/SyncFilesController.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "fs/FuseFileHandle.h"
#include "fs/SyncFileEntry.h"
#include "fs/fuse/FUSEVolume.h"
#include "fs/fuse/FuseAttributes.h"
#include "fs/fuse/FuseDriver.h"
#include "fs/fuse/FuseInoTable.h"
#include "fs/fuse/FuseStorageRoot.h"
#include "fs/tree/FileEntryArray.h"

namespace {

// Adds a slash only where the parent lacks one: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string JoinName(const std::string& parent, const std::string& name) {
    if (!parent.empty() && parent.back() == '/') return parent + name;
    return parent + "/" + name;
}

SyncFileEntry* ChildOf(SyncFileEntry* parent, const std::string& name) {
    if (parent == nullptr || parent->GetChildrenArray() == nullptr) return nullptr;
    return parent->GetChildrenArray()->Find(name);
}

}  // namespace

// The four public constructors delegate here, so the caller's umask and ids are taken the same way
// for each kind. Without a request context the fields keep their initial values and the request
// still goes on.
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
        uid_ = ctx->uid;
        gid_ = ctx->gid;
        idsRecorded_ = true;
    }
}

FuseCreateRequest::FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name,
                                     mode_t mode, const fuse_file_info* fi)
    : FuseCreateRequest(volume, req, parent, std::move(name), kCreate) {
    mode_ = mode;
    // Copied, because the library's structure is valid only during its callback while this request
    // lives on through later steps.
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

FuseCreateRequest::~FuseCreateRequest() { ReleaseHandle(handle_); }

FuseRequest::State FuseCreateRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    FuseInoTable& table = volume.GetInoTable();
    const FuseInoNode parent = table.Find(parentIno_);
    if (parent == nullptr) return ReplyError(ENOENT);
    // Kept for the later steps, which check again whether the node still exists.
    parent_ = parent;
    const std::string path = JoinName(table.GetInoPath(*parent, *GetController()), name_);
    SetPath(path);
    Log("name '%s', type %d, pid %d, proc '%s', parent %Lu, flags %d, mode 0%o, umask 0%o, rdev %d, link '%s'",
        name_.c_str(), static_cast<int>(kind_), static_cast<int>(GetPid()),
        volume.GetProcessInfo(GetPid()).path.c_str(), parentIno_, kind_ == kCreate ? fi_.flags : 0,
        static_cast<unsigned>(mode_), static_cast<unsigned>(umask_), static_cast<int>(rdev_), linkTarget_.c_str());
    // Judged by the caller's uid, because the node itself is made with the agent's rights. FIFOs,
    // sockets and plain files pass this check.
    if (kind_ == kMknod && (S_ISCHR(mode_) || S_ISBLK(mode_)) && callerUid_ != 0) return ReplyError(EPERM, "device node");

    SyncFileEntry* parentEntry = table.EntryOf(*parent, *GetController());
    SyncFileEntry* existing = ChildOf(parentEntry, name_);
    // Only a tracked entry refuses the name here. An untracked object on disk is met later, when
    // the create call itself reports EEXIST.
    if (FuseAttributes::IsTracked(existing)) return ReplyError(EEXIST, "tracked existing entry");

    // A parent without a tracked entry skips these checks; the disk call then decides.
    if (FuseAttributes::IsTracked(parentEntry)) {
        if (!parentEntry->IsFolder()) return ReplyError(ENOTDIR, "parent not dir");
        if (FuseAttributes::IsPlaceholder(parentEntry)) {
            Log("will wait for the file \"%s\"", parentEntry->GetFullPath().c_str());
            volume.SelectFileForDownload(parentEntry);
            awaited_ = parentEntry;
            // The request is parked here and goes on in ResumeAfterWait.
            return WaitForDownload(parentEntry);
        }
    }
    if (!ComputePath()) return ReplyError(ENOENT);
    return RUN_AS_ENTRY_JOB;
}

// Builds the path from the inode table each time instead of keeping the one from Perform, as the
// parent may have been renamed or removed during a wait. Returns false when the parent node is
// gone.
bool FuseCreateRequest::ComputePath() {
    const FuseInoNode parent = parent_.lock();
    if (parent == nullptr) return false;
    SyncFilesController& fc = *GetController();
    const std::string parentPath = GetVolume()->GetInoTable().GetInoPath(*parent, fc);
    const std::string path = JoinName(parentPath, name_);
    SetPath(path);
    // The entry job is bound to the parent folder, since the new name has no entry yet.
    SetJobPath(parentPath);
    const FilesControllerStrategy* strategy = fc.GetStrategy().get();
    // An entry is expected only for kinds other than mknod, with no strategy or strategy 0, and
    // for a path that is not ignored. PerformOnDisk uses this to choose the error for a taken
    // name.
    toBeTracked_ = kind_ != kMknod && (strategy == nullptr || strategy->GetStrategy() == 0) &&
                   !fc.IsPathIgnored(FSEvent(path, fc));
    return true;
}

FuseRequest::State FuseCreateRequest::ResumeAfterWait() {
    awaited_ = nullptr;
    if (!ComputePath()) return ReplyError(ENOENT);
    return RUN_AS_ENTRY_JOB;
}

int FuseCreateRequest::CreateOnDisk() {
    const FuseStorageRoot& root = GetVolume()->GetStorageRoot();
    const std::string path = GetPath();
    // The caller's umask is applied by hand: mode 0666 with umask 022 gives 0644.
    const mode_t effective = mode_ & ~umask_;
    Log("path '%s', mode 0%o, umask 0%o, effective mode 0%o", path.c_str(), static_cast<unsigned>(mode_),
        static_cast<unsigned>(umask_), static_cast<unsigned>(effective));
    int err = 0;
    switch (kind_) {
        case kCreate: {
            // The kernel asks only for a name it does not know: an existing
            // one is never opened in its place.
            int fd = -1;
            // The mask 07777 removes the file type bits and keeps permissions, set-id and sticky
            // bits.
            err = root.OpenFile(path, fi_.flags | O_CREAT | O_EXCL, effective & 07777, &fd);
            // The handle opens its own descriptor when first used.
            if (err == 0) ::close(fd);
            break;
        }
        case kMkdir:
            err = root.Mkdir(path, effective & 07777);
            break;
        case kMknod:
            // Here the mode keeps its type bits, since they tell mknod what to make. A FIFO has no
            // device number, so 0 is passed.
            err = root.Mknod(path, effective, S_ISFIFO(mode_) ? 0 : rdev_);
            break;
        case kSymlink:
            err = root.Symlink(linkTarget_, path);
            break;
    }
    if (err != 0) return err;
    // Needed only when the agent is root and the caller is not. A failure is logged and the create
    // still counts as done, leaving the object with the agent's owner.
    if (idsRecorded_ && uid_ != 0 && root.Chown(path, uid_, gid_) != 0)
        Log("failed to chown (%d, %d) \"%s\"", static_cast<int>(uid_), static_cast<int>(gid_), path.c_str());
    return 0;
}

FuseRequest::State FuseCreateRequest::PerformOnDisk() {
    // An answered request must not create anything, as nobody would learn of the object.
    if (IsAnswered()) return DONE;
    int err = CreateOnDisk();
    // A name that would get no entry takes no conflict name either: its
    // place is held by another file.
    if (err == EEXIST && !toBeTracked_) {
        Log("replace EEXIST errno for path \"%s\", type = %d with EINVAL", GetPath().c_str(), static_cast<int>(kind_));
        err = EINVAL;
    }
    if (err != 0) {
        Log("create call failed for path \"%s\", type = %d, errno = %d", GetPath().c_str(),
            static_cast<int>(kind_), err);
        error_ = err;
        // Failures also go on to the last step, which sends the reply.
        return RUN_AFTER_DISK;
    }
    // Marked before the lookup below, because the disk has changed even if that lookup fails.
    GetVolume()->MarkDiskUsageChanged();
    if ((err = GetVolume()->GetStorageRoot().Lstat(GetPath(), &attr_)) != 0) {
        Log("can't stat file \"%s\", type = %d, errno = %d", GetPath().c_str(), static_cast<int>(kind_),
            err);
        error_ = err;
    }
    return RUN_AFTER_DISK;
}

FuseRequest::State FuseCreateRequest::PerformAfterDisk() {
    SyncFilesController& fc = *GetController();
    // The error may come from the create call or from the Lstat after it, so an object can exist
    // at the path even now; the event is posted in both cases.
    if (error_ != 0) {
        fc.PostFSEvent(FSEvent(GetPath(), fc), FSEventPostOptions{});
        return ReplyError(error_);
    }
    FuseInoTable& table = GetVolume()->GetInoTable();
    FuseLookupTarget target;
    // The parent may have vanished while the disk work ran, so it is checked again before the
    // child is registered.
    if (parent_.expired() || !table.PrepareLookup(parentIno_, name_, fc, target)) return ReplyError(ENOENT);
    const FuseInoNode node = table.AddToCache(target, static_cast<uint64_t>(attr_.st_ino),
                                              static_cast<uint64_t>(attr_.st_nlink), S_ISREG(attr_.st_mode),
                                              FuseInoTable::Registration::kLookup, TableLogPrefix());
    if (node == nullptr) return ReplyError(ENOENT);
    FuseAttributes::RoundDiskBlocks(attr_);
    // The kernel must get the table's inode number, which later requests use to find the node, not
    // the one from the disk.
    attr_.st_ino = node->ino;
    // Zeroed, so both timeouts are 0 and the kernel does not rely on this answer for later
    // lookups.
    fuse_entry_param entry{};
    entry.ino = node->ino;
    entry.attr = attr_;
    if (kind_ == kCreate) {
        // Opened again by the handle: the name exists now and must not be
        // truncated or refused a second time.
        const uint32_t flags = static_cast<uint32_t>(fi_.flags) & ~static_cast<uint32_t>(O_CREAT | O_EXCL | O_TRUNC);
        handle_ = new FuseFileHandle(GetPath(), flags, node->ino, table.EntryOf(*node, fc));
        GetVolume()->AddOpenHandle(handle_);
        // The kernel returns this value with later calls on the open file, which leads them back
        // to the handle.
        fi_.fh = reinterpret_cast<uintptr_t>(handle_);
        // The reference for the kernel is taken before the reply, because a release may arrive on
        // another thread as soon as the reply is out. If the reply fails, no release will come and
        // the reference is dropped here.
        handle_->AddRef();
        if (!Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_create(req, &entry, &fi_); }))
            handle_->DropRef();
    } else {
        Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_entry(req, &entry); });
    }
    return DONE;
}

#include "volume/FuseInoRequests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <utility>

#include "core/files/folder/FSEvent.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/FuseFileHandle.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseAttributes.h"
#include "util/string/strfmt.h"

// ---- lookup

FuseLookupRequest::FuseLookupRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parentIno, std::string name)
    : FuseRequest(volume, req), parentIno_(parentIno), name_(std::move(name)) {}

FuseRequest::State FuseLookupRequest::Perform() {
    FuseInoTable& table = GetVolume()->GetInoTable();
    if (FuseFailure failure = FuseAttributes::LookupBeforeDisk(table, parentIno_, name_, *GetController(), target_))
        return ReplyError(failure.error, failure.text.empty() ? nullptr : failure.text.c_str());
    SetPath(target_.diskPath);
    Log("parent = %Lu, name = \"%s\", cache_size = %Lu", parentIno_, name_.c_str(), static_cast<uint64_t>(table.Size()));
    return RUN_ON_DISK;
}

FuseRequest::State FuseLookupRequest::PerformOnDisk() {
    // Names on this system are exact bytes: lstat finds no other letter case.
    diskError_ = GetVolume()->GetStorageRoot().Lstat(target_.diskPath, &attr_);
    return RUN_AFTER_DISK;
}

FuseRequest::State FuseLookupRequest::PerformAfterDisk() {
    // Answered meanwhile (timed out): the kernel never got the entry and
    // will never forget it, so it is not counted.
    if (IsAnswered()) return DONE;
    FUSEVolume& volume = *GetVolume();
    FuseAttributes::EntryAnswer answer =
        FuseAttributes::LookupAnswer(volume.GetInoTable(), target_, diskError_, attr_, volume.GetTreeStatContext(),
                                     *GetController(), TableLogPrefix());
    if (answer.failure)
        return ReplyError(answer.failure.error, answer.failure.text.empty() ? nullptr : answer.failure.text.c_str());
    fuse_entry_param entry = {};
    entry.ino = answer.node->ino;
    entry.attr = answer.attr;
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_entry(req, &entry); });
    Log("\"%s\" -> %Lu (real: %Lu, nlookup:%d)", answer.node->path.c_str(), answer.node->ino,
        answer.node->realIno, *answer.node->lookupCount);
    return DONE;
}

// ---- forget

FuseForgetMultiRequest::FuseForgetMultiRequest(FUSEVolume* volume, fuse_req_t req, std::vector<Item> items)
    : FuseRequest(volume, req) {
    Log("create, forgets = %Lu", static_cast<uint64_t>(items.size()));
    for (const Item& item : items) {
        Log("forget %Lu: -%Lu", item.ino, item.count);
        // The root is never forgotten.
        if (item.ino != FuseInoTable::kRootIno) items_.push_back(Item{item.ino, item.count & 0xffffffffU});
    }
}

FuseRequest::State FuseForgetMultiRequest::Perform() {
    FuseInoTable& table = GetVolume()->GetInoTable();
    const std::string prefix = TableLogPrefix();
    for (const Item& item : items_) table.Forget(item.ino, item.count, prefix);
    // Forget never fails: its only answer is the empty one.
    return ReplyError(0);
}

namespace {

// The node of ino, its path on disk becoming the request's path; null for a
// number the table does not hold.
FuseInoNode FindNodeOfRequest(FuseRequest& request, uint64_t ino, std::string& diskPath) {
    FuseInoTable& table = request.GetVolume()->GetInoTable();
    FuseInoNode node = table.Find(ino);
    if (node == nullptr) return node;
    diskPath = table.GetInoPath(*node, *request.GetController());
    request.SetPath(diskPath);
    return node;
}

}  // namespace

// ---- getattr

FuseGetAttrRequest::FuseGetAttrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino)
    : FuseRequest(volume, req), ino_(ino) {}

FuseRequest::State FuseGetAttrRequest::Perform() {
    const FuseInoNode node = FindNodeOfRequest(*this, ino_, diskPath_);
    if (node == nullptr) return ReplyError(ENOENT);
    node_ = node;
    SyncFileEntry* entry = GetVolume()->GetInoTable().EntryOf(*node, *GetController());
    if (FuseAttributes::ChooseGetAttrSource(entry) == FuseAttributes::Source::kTree) return Answer();
    return RUN_ON_DISK;
}

FuseRequest::State FuseGetAttrRequest::PerformOnDisk() {
    diskError_ = GetVolume()->GetStorageRoot().Lstat(diskPath_, &attr_);
    // A name found on disk that is no folder needs nothing more of the table
    // than its number, the one asked for: answered here, off the core
    // thread. A folder's time and a name gone from disk need the core step,
    // and so does a node forgotten meanwhile (ENOENT).
    if (diskError_ != 0 || S_ISDIR(attr_.st_mode) || node_.expired()) return RUN_AFTER_DISK;
    FuseAttributes::RoundDiskBlocks(attr_);
    attr_.st_ino = static_cast<ino_t>(ino_);
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_attr(req, &attr_, 0.0); });
    return DONE;
}

FuseRequest::State FuseGetAttrRequest::PerformAfterDisk() { return Answer(); }

FuseRequest::State FuseGetAttrRequest::Answer() {
    FUSEVolume& volume = *GetVolume();
    if (FuseFailure failure = FuseAttributes::GetAttrAnswer(volume.GetInoTable(), node_, diskError_,
                                                            volume.GetTreeStatContext(), *GetController(), attr_))
        return ReplyError(failure.error, failure.text.empty() ? nullptr : failure.text.c_str());
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_attr(req, &attr_, 0.0); });
    return DONE;
}

// ---- readlink

FuseReadLinkRequest::FuseReadLinkRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino)
    : FuseRequest(volume, req), ino_(ino) {}

FuseRequest::State FuseReadLinkRequest::Perform() {
    const FuseInoNode node = FindNodeOfRequest(*this, ino_, diskPath_);
    if (node == nullptr) return ReplyError(ENOENT);
    node_ = node;
    return RUN_ON_DISK;
}

FuseRequest::State FuseReadLinkRequest::PerformOnDisk() {
    const FuseStorageRoot& root = GetVolume()->GetStorageRoot();
    struct stat st = {};
    lookupError_ = root.Lstat(diskPath_, &st);
    if (lookupError_ == 0 && S_ISLNK(st.st_mode)) lookupError_ = root.Readlink(diskPath_, &diskTarget_);
    return RUN_AFTER_DISK;
}

FuseRequest::State FuseReadLinkRequest::PerformAfterDisk() {
    std::string target;
    if (FuseFailure failure = FuseAttributes::ReadLinkAnswer(GetVolume()->GetInoTable(), node_, lookupError_,
                                                             diskTarget_, *GetController(), target))
        return ReplyError(failure.error, failure.text.empty() ? nullptr : failure.text.c_str());
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_readlink(req, target.c_str()); });
    return DONE;
}

// ---- setattr

namespace {

// "{%p fd=%d}" of the handle, "{NULL}" without one.
std::string DescribeHandle(const FuseFileHandle* handle) {
    if (handle == nullptr) return "{NULL}";
    return StrFormat("{%p fd=%d}", static_cast<const void*>(handle), handle->Descriptor());
}

FuseFileHandle* HandleOf(const fuse_file_info* fi) {
    return fi != nullptr ? reinterpret_cast<FuseFileHandle*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

// A time for utimensat: now, the record's, or left as it is.
struct timespec TimeToSet(int toSet, int setBit, int nowBit, const struct timespec& value) {
    if ((toSet & nowBit) != 0) return {0, UTIME_NOW};
    if ((toSet & setBit) != 0) return value;
    return {0, UTIME_OMIT};
}

int SetAttrErrno(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

FuseSetAttrRequest::FuseSetAttrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const struct stat& attr,
                                       int toSet, const fuse_file_info* fi)
    : FuseRequest(volume, req), ino_(ino), attr_(attr), toSet_(toSet), handle_(HandleOf(fi)) {
    if (handle_ != nullptr) handle_->AddRef();
}

FuseSetAttrRequest::~FuseSetAttrRequest() { ReleaseHandle(handle_); }

FuseRequest::State FuseSetAttrRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    const FuseInoNode node = FindNodeOfRequest(*this, ino_, diskPath_);
    if (node == nullptr) return ReplyError(ENOENT);
    node_ = node;
    Log("pid = %u, proc = \"%s\", ino = %Lu, to_set = %d, handle = %s", GetPid(),
        volume.ProcessPathForLog(GetPid()).c_str(), ino_, toSet_, DescribeHandle(handle_).c_str());
    SyncFileEntry* entry = volume.GetInoTable().EntryOf(*node, *GetController());
    FuseFailure failure;
    switch (FuseAttributes::ChooseSetAttrStep(ino_, entry, volume.IsDownloadBlocked(GetPid(), entry), failure)) {
        case FuseAttributes::SetAttrStep::kFail:
            return ReplyError(failure.error, failure.text.empty() ? nullptr : failure.text.c_str());
        case FuseAttributes::SetAttrStep::kDownloadFirst:
            volume.SelectFileForDownload(entry);
            return WaitForDownload(entry);
        case FuseAttributes::SetAttrStep::kDisk:
            break;
    }
    return RUN_ON_DISK;
}

FuseRequest::State FuseSetAttrRequest::ResumeAfterWait() {
    const FuseInoNode node = node_.lock();
    if (node == nullptr) return ReplyError(ENOENT);
    diskPath_ = GetVolume()->GetInoTable().GetInoPath(*node, *GetController());
    SetPath(diskPath_);
    return RUN_ON_DISK;
}

FuseRequest::State FuseSetAttrRequest::PerformOnDisk() {
    // Answered meanwhile (timed out): the caller was told the change failed.
    if (IsAnswered()) return DONE;
    const FuseStorageRoot& root = GetVolume()->GetStorageRoot();
    int fd = -1;
    if (handle_ != nullptr && root.OpenHandle(*handle_, &fd) != 0) {
        ReplyError(handle_->LastOpenError(), "failed to open file");
        return DONE;
    }
    const char* failedCall = nullptr;
    if (const int err = Change(fd, failedCall); err != 0) {
        // What changed before the failing call stays, and is indexed.
        ReplyError(err, failedCall);
        return changed_ ? RUN_AFTER_DISK : DONE;
    }
    struct stat st = {};
    if (const int err = fd != -1 ? SetAttrErrno(::fstat(fd, &st)) : root.Lstat(diskPath_, &st); err != 0) {
        ReplyError(err, fd != -1 ? "fstat" : "lstat");
        return changed_ ? RUN_AFTER_DISK : DONE;
    }
    // The node's number and getattr's rounding, never the disk's own.
    FuseAttributes::SetAttrReply(ino_, st);
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_attr(req, &st, 0.0); });
    return changed_ ? RUN_AFTER_DISK : DONE;
}

int FuseSetAttrRequest::Change(int fd, const char*& failedCall) {
    // An open file is changed through its descriptor: it is the file the
    // caller has open, whatever the name leads to now. Otherwise each call
    // resolves the path below the storage root and follows no link.
    const FuseStorageRoot& root = GetVolume()->GetStorageRoot();
    const bool open = fd != -1;
    auto step = [&](const char* call, int err) {
        if (err != 0) failedCall = call;
        else changed_ = true;
        return err;
    };
    if ((toSet_ & FUSE_SET_ATTR_MODE) != 0) {
        const mode_t mode = attr_.st_mode & 07777;
        if (const int err = step("chmod", open ? SetAttrErrno(::fchmod(fd, mode)) : root.Chmod(diskPath_, mode)))
            return err;
    }
    if ((toSet_ & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
        // The id not asked for stays as it is.
        const uid_t uid = (toSet_ & FUSE_SET_ATTR_UID) != 0 ? attr_.st_uid : static_cast<uid_t>(-1);
        const gid_t gid = (toSet_ & FUSE_SET_ATTR_GID) != 0 ? attr_.st_gid : static_cast<gid_t>(-1);
        if (const int err =
                step("chown", open ? SetAttrErrno(::fchown(fd, uid, gid)) : root.Chown(diskPath_, uid, gid)))
            return err;
    }
    constexpr int kTimes =
        FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
    if ((toSet_ & kTimes) != 0) {
        const struct timespec times[2] = {
            TimeToSet(toSet_, FUSE_SET_ATTR_ATIME, FUSE_SET_ATTR_ATIME_NOW, attr_.st_atim),
            TimeToSet(toSet_, FUSE_SET_ATTR_MTIME, FUSE_SET_ATTR_MTIME_NOW, attr_.st_mtim),
        };
        if (const int err =
                step("utimensat", open ? SetAttrErrno(::futimens(fd, times)) : root.Utimens(diskPath_, times)))
            return err;
    }
    if ((toSet_ & FUSE_SET_ATTR_SIZE) != 0) {
        const off_t size = attr_.st_size;
        if (const int err = open ? step("ftruncate", SetAttrErrno(::ftruncate(fd, size)))
                                 : step("truncate", root.Truncate(diskPath_, size)))
            return err;
    }
    return 0;
}

FuseRequest::State FuseSetAttrRequest::PerformAfterDisk() {
    // The storage's own notifications are off while the volume serves it.
    GetController()->Watch().PostFSEvent(FSEvent(diskPath_, *GetController()), FSEventPostOptions{});
    return DONE;
}

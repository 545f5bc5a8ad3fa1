// The driver's operation table. Each adapter runs on the loop thread:
// while the volume is shutting down or closed it answers EPIPE at once,
// otherwise it makes the operation's request and hands it to the volume.
// Names are the bytes on disk: nothing is converted.
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/SyncMessageThread.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseCreateRequests.h"
#include "volume/FuseDirRequests.h"
#include "volume/FuseDriver.h"
#include "volume/FuseFileRequests.h"
#include "volume/FuseInoRequests.h"
#include "volume/FuseLockRequests.h"
#include "volume/FuseNameRequests.h"
#include "volume/FuseXattrRequests.h"
#include "util/print/LogPrint.h"

namespace {

FUSEVolume* VolumeOf(const FuseDriverTable& driver, fuse_req_t req) {
    return static_cast<FUSEVolume*>(driver.req_userdata(req));
}

// Whether the adapter may make a request; answers EPIPE (forget: the empty
// answer, the only one it takes) when not. A request of the core thread
// itself (a path it looks at lies in the volume) is answered EDEADLK: its
// steps would wait for that very thread.
bool MayProceed(const FuseDriverTable& driver, fuse_req_t req, bool repliesNone) {
    const FUSEVolume* volume = VolumeOf(driver, req);
    if (volume != nullptr && volume->CanProcessRequests()) {
        const fuse_ctx* ctx = repliesNone ? nullptr : driver.req_ctx(req);
        const int32_t core = SyncMessageThread::Get().GetLoopKernelThread();
        if (ctx == nullptr || core == 0 || ctx->pid != core) return true;
        driver.reply_err(req, EDEADLK);
        return false;
    }
    if (repliesNone) driver.reply_none(req);
    else driver.reply_err(req, EPIPE);
    return false;
}

// Makes the operation's request and hands it to the volume.
template <class Request, class... Args>
void Dispatch(fuse_req_t req, bool repliesNone, Args&&... args) {
    const FuseDriverTable* driver = FuseDriver::Get();
    if (driver == nullptr || !MayProceed(*driver, req, repliesNone)) return;
    FUSEVolume* volume = VolumeOf(*driver, req);
    volume->ProcessRequest(std::make_unique<Request>(volume, req, std::forward<Args>(args)...));
}

void OpInit(void* userdata, fuse_conn_info* conn) {
    LogPrintMasked(LOG_FILES, "FUSE init: protocol version %u.%u, capability flags 0x%x", conn->proto_major,
                   conn->proto_minor, conn->capable);
    // Reads and writes of up to 1 MiB at a time.
    conn->max_write = 1U << 20;
    conn->max_readahead = 1U << 20;
    // Without these the kernel keeps locks to itself and the lock requests
    // never arrive.
    static std::atomic<bool> lockCapsLogged{false};
    for (const auto& [cap, name] : {std::pair<unsigned, const char*>{FUSE_CAP_POSIX_LOCKS, "FUSE_CAP_POSIX_LOCKS"},
                                    std::pair<unsigned, const char*>{FUSE_CAP_FLOCK_LOCKS, "FUSE_CAP_FLOCK_LOCKS"}}) {
        if ((conn->capable & cap) != 0) conn->want |= cap;
        else if (!lockCapsLogged.exchange(true))
            LogPrintMasked(LOG_FILES, "FUSE init: %s not offered, locks stay in the kernel", name);
    }
    // Large reads go from the storage file to the kernel through a pipe,
    // one copy fewer.
    for (const unsigned cap : {FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_MOVE})
        if ((conn->capable & cap) != 0) conn->want |= cap;
    // The driver asks for this one by default, and the kernel then asks for
    // a file's attributes before every read, cached pages or not (our
    // attributes are never cached): a round trip per read. What the kernel
    // caches of a file is checked at its open instead (FuseOpenRequest).
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
    if (auto* volume = static_cast<FUSEVolume*>(userdata)) volume->SetSessionCapabilities(conn->want);
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Dispatch<FuseLookupRequest>(req, false, parent, std::string(name));
}
void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    Dispatch<FuseForgetMultiRequest>(req, true, std::vector<FuseForgetMultiRequest::Item>{{ino, nlookup}});
}
void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { Dispatch<FuseGetAttrRequest>(req, false, ino); }
void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    Dispatch<FuseSetAttrRequest>(req, false, ino, *attr, toSet, fi);
}
void OpReadlink(fuse_req_t req, fuse_ino_t ino) { Dispatch<FuseReadLinkRequest>(req, false, ino); }
void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    Dispatch<FuseCreateRequest>(req, false, parent, std::string(name), mode, rdev);
}
void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    Dispatch<FuseCreateRequest>(req, false, parent, std::string(name), mode);
}
void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Dispatch<FuseRemoveRequest>(req, false, parent, std::string(name), false);
}
void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Dispatch<FuseRemoveRequest>(req, false, parent, std::string(name), true);
}
void OpSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    Dispatch<FuseCreateRequest>(req, false, parent, std::string(name), std::string(link));
}
void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned flags) {
    Dispatch<FuseRenameRequest>(req, false, parent, std::string(name), newParent, std::string(newName), flags);
}
void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    Dispatch<FuseLinkRequest>(req, false, ino, newParent, std::string(newName));
}
void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { Dispatch<FuseOpenRequest>(req, false, ino, fi); }
void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    Dispatch<FuseReadRequest>(req, false, ino, static_cast<uint64_t>(size), static_cast<uint64_t>(off), fi);
}
void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    Dispatch<FuseWriteRequest>(req, false, ino, buf, size, static_cast<uint64_t>(off), fi);
}
void OpRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { Dispatch<FuseReleaseRequest>(req, false, ino, fi); }
// fsyncdir too: one request class serves both.
void OpFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
    Dispatch<FuseFsyncRequest>(req, false, ino, datasync != 0, fi);
}
void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Dispatch<FuseOpenDirRequest>(req, false, ino, fi);
}
void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    Dispatch<FuseReadDirRequest>(req, false, ino, uint64_t{size}, static_cast<uint64_t>(off), fi);
}
void OpReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Dispatch<FuseReleaseDirRequest>(req, false, ino, fi);
}
void OpStatfs(fuse_req_t req, fuse_ino_t ino) { Dispatch<FuseStatfsRequest>(req, false, ino); }
void OpSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
    Dispatch<FuseSetXattrRequest>(req, false, ino, std::string(name), value, size, flags);
}
void OpGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    Dispatch<FuseGetXattrRequest>(req, false, ino, std::string(name), uint64_t{size});
}
void OpListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    Dispatch<FuseListXattrRequest>(req, false, ino, uint64_t{size});
}
void OpRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    Dispatch<FuseRemoveXattrRequest>(req, false, ino, std::string(name));
}
void OpAccess(fuse_req_t req, fuse_ino_t ino, int mask) { Dispatch<FuseAccessRequest>(req, false, ino, mask); }
void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    Dispatch<FuseCreateRequest>(req, false, parent, std::string(name), mode, static_cast<const fuse_file_info*>(fi));
}
void OpGetlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock) {
    Dispatch<FuseGetLockRequest>(req, false, ino, fi, *lock);
}
void OpSetlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock, int sleep) {
    Dispatch<FuseSetLockRequest>(req, false, ino, fi, *lock, sleep);
}
void OpForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    std::vector<FuseForgetMultiRequest::Item> items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) items.push_back({forgets[i].ino, forgets[i].nlookup});
    Dispatch<FuseForgetMultiRequest>(req, true, std::move(items));
}
void OpFlock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
    Dispatch<FuseFlockRequest>(req, false, ino, fi, op);
}
void OpFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t length, fuse_file_info* fi) {
    Dispatch<FuseFallocateRequest>(req, false, ino, mode, static_cast<uint64_t>(off), static_cast<uint64_t>(length), fi);
}

fuse_lowlevel_ops MakeOperations() {
    fuse_lowlevel_ops ops = {};
    ops.init = OpInit;
    ops.lookup = OpLookup;
    ops.forget = OpForget;
    ops.getattr = OpGetattr;
    ops.setattr = OpSetattr;
    ops.readlink = OpReadlink;
    ops.mknod = OpMknod;
    ops.mkdir = OpMkdir;
    ops.unlink = OpUnlink;
    ops.rmdir = OpRmdir;
    ops.symlink = OpSymlink;
    ops.rename = OpRename;
    ops.link = OpLink;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.opendir = OpOpendir;
    ops.readdir = OpReaddir;
    ops.releasedir = OpReleasedir;
    ops.fsyncdir = OpFsync;
    ops.statfs = OpStatfs;
    ops.setxattr = OpSetxattr;
    ops.getxattr = OpGetxattr;
    ops.listxattr = OpListxattr;
    ops.removexattr = OpRemovexattr;
    ops.access = OpAccess;
    ops.create = OpCreate;
    ops.getlk = OpGetlk;
    ops.setlk = OpSetlk;
    ops.forget_multi = OpForgetMulti;
    ops.flock = OpFlock;
    ops.fallocate = OpFallocate;
    return ops;
}

}  // namespace

const fuse_lowlevel_ops& FUSEVolume::Operations() {
    static const fuse_lowlevel_ops ops = MakeOperations();
    return ops;
}

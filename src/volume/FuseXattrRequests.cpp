/*
 * Answers the four extended-attribute calls by passing each request through phases, where the
 * returned state names the next one. Perform turns the inode number into a path and a tree entry
 * and may answer at once from the tree; PerformOnDisk then makes the system call using only what
 * the request has stored. Setting and removing go on to PerformAfterDisk, which brings the tree in
 * line with the disk. The phases hand over through members such as path_, names_ and result_, and
 * tree entries are kept between them as weak pointers because they may vanish meanwhile.
 */
#include "volume/FuseXattrRequests.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseAttributes.h"
#include "volume/FuseInoTable.h"
#include "volume/FuseStorageRoot.h"
#include "fs/tree/FileEntryArray.h"
#include "util/path/Paths.h"

namespace {

// The largest value Linux stores.
constexpr uint64_t kXattrSizeMax = 65536;

// Atomic because disk workers may load it while another thread stores a replacement.
std::atomic<FuseListXattrRequest::ListCall> g_xattrListCall{nullptr};

// Addresses an attribute like a child of its file, for the log path and the job path. The disk
// calls get the file's path and the name separately.
std::string XattrJoin(const std::string& dir, const std::string& name) {
    return JoinPath(dir.data(), dir.size(), name);
}

// The node of ino, its path in path; null for a number the table does not
// hold.
FuseInoNode XattrNode(FuseRequest& request, uint64_t ino, std::string& path) {
    FuseInoTable& table = request.GetVolume()->GetInoTable();
    FuseInoNode node = table.Find(ino);
    // An unknown number leaves path as it was, so the result has to be checked before path is
    // used.
    if (node != nullptr) path = table.GetInoPath(*node, *request.GetController());
    return node;
}

SyncFileEntry* XattrStream(SyncFileEntry* file, const std::string& name) {
    // A child that has the right name but is not a stream does not count as an attribute.
    if (file == nullptr || file->GetChildren().Size() == 0) return nullptr;
    SyncFileEntry* child = file->FindChildByDiskName(name);
    return child != nullptr && child->GetType() == FT_STREAM ? child : nullptr;
}

// A descriptor of the item below the storage root for the attribute calls;
// a link at the end is refused (ELOOP), never followed.
int XattrOpen(const FuseStorageRoot& root, const std::string& path, int* fd) {
    // The f*xattr calls refuse an O_PATH descriptor, so the item is really opened; reading rights
    // on the descriptor are enough even to set or remove. O_NONBLOCK keeps a worker from hanging
    // on a pipe without a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
    int err = root.OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, fd);
    // Linux keeps no attributes in user space on links.
    if (err == ELOOP) err = ENODATA;
    return err;
}

}  // namespace

// ---- setxattr and getxattr

FuseXattrAccessBaseRequest::FuseXattrAccessBaseRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino,
                                                       std::string name, uint64_t size, int options)
    : FuseRequest(volume, req), ino_(ino), name_(std::move(name)), size_(size), options_(options) {}

// Finds the file and its stream, starts a download if the attribute is known but absent, and
// leaves the system call to PerformOnDisk of the derived class.
FuseRequest::State FuseXattrAccessBaseRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    const FuseInoNode node = XattrNode(*this, ino_, path_);
    if (node == nullptr) return ReplyError(ENOENT);
    SetPath(XattrJoin(path_, name_));
    Log("pid = %d, ino = %Lu, size = %Lu, flags = %u, pos = %u", static_cast<int>(GetPid()), ino_, size_,
        static_cast<uint32_t>(options_), 0u);
    SyncFileEntry* file = volume.GetInoTable().EntryOf(*node, *GetController());
    // Kept weakly for ResumeAfterWait, as the entry may be removed while the download runs.
    file_ = FileEntryWeakPtr(file);
    if (FuseAttributes::IsTracked(file)) {
        // An attribute of a file that is not on this machine cannot be reached.
        if (!file->ExistsOnDisk(true)) return ReplyError(ENODATA, "no parent");
        SyncFileEntry* stream = XattrStream(file, name_);
        stream_ = FileEntryWeakPtr(stream);
        // Applies to setting too: the known value is fetched before it is overwritten. A process
        // barred from downloads gets EACCES at once instead of a wait.
        if (FuseAttributes::IsTracked(stream) && !stream->ExistsOnDisk(false)) {
            if (volume.IsDownloadBlocked(GetPid(), file)) return ReplyError(EACCES, "dl blocked");
            Log("will wait for the xattr \"%s\"", name_.c_str());
            volume.SelectFileForDownload(stream);
            WaitForDownload(stream);
        }
    }
    SetJobPath(XattrJoin(node->path, name_));
    // An empty wait list sends the request straight on to its disk phase; otherwise
    // ResumeAfterWait does so later.
    return WaitList().empty() ? RUN_AS_ENTRY_JOB : WAIT;
}

FuseRequest::State FuseXattrAccessBaseRequest::ResumeAfterWait() {
    // The file may have been renamed during the download, so its path is read again. If the entry
    // is gone, the old path stays and the open on disk decides the outcome.
    if (SyncFileEntry* file = file_.Get()) path_ = file->GetFullPath();
    return RUN_AS_ENTRY_JOB;
}

FuseSetXattrRequest::FuseSetXattrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, std::string name,
                                         const char* value, size_t size, int options)
    : FuseXattrAccessBaseRequest(volume, req, ino, std::move(name), uint64_t{size}, options) {
    // Copied because the disk phase runs later, when the caller's buffer may no longer exist.
    value_.assign(value, value + size);
}

FuseSetXattrRequest::~FuseSetXattrRequest() { Log("destroy"); }

FuseRequest::State FuseSetXattrRequest::PerformOnDisk() {
    // A request takes one answer only, so one that already has it must not touch the disk or reply
    // again.
    if (IsAnswered()) return DONE;
    // A value of 65536 bytes still passes, one of 65537 is refused before the file is opened.
    if (size_ > kXattrSizeMax) return ReplyError(E2BIG, "setxattr");
    int fd = -1;
    int err = XattrOpen(GetVolume()->GetStorageRoot(), path_, &fd);
    // A link takes no attribute in the user namespace.
    if (err == ENODATA) err = EPERM;
    if (err == 0) {
        // options_ goes to the kernel unchanged, so it is the kernel that enforces create-only or
        // replace-only.
        if (::fsetxattr(fd, name_.c_str(), value_.data(), value_.size(), options_) != 0) err = errno;
        ::close(fd);
    }
    if (err != 0) return ReplyError(err, "setxattr");
    GetVolume()->MarkDiskUsageChanged();
    // Failures were answered above; the phase after the disk therefore runs only when the
    // attribute was really written.
    return RUN_AFTER_DISK;
}

FuseRequest::State FuseSetXattrRequest::PerformAfterDisk() {
    // Number 1 is the root of a FUSE file system; it is answered at once and posts no event.
    if (ino_ == 1) return ReplyError(0);
    auto scan = std::make_shared<SharedScanState>();
    // From here the callback owns the request through a bare this: it replies and then deletes it,
    // so nothing else may do either.
    scan->on_finished = [this](SharedScanState* state) {
        Log("modified xattr processed, streams: %Lu", static_cast<uint64_t>(state->streams.Get()));
        ReplyError(0);
        delete this;
    };
    Log("waiting for the core to process modified xattr");
    FSEventPostOptions options;
    options.scan.state = scan;
    // A local copy keeps the path valid even if the callback deletes the request before this
    // function returns.
    const std::string path = path_;
    GetController()->Watch().PostFSEvent(FSEvent(path, *GetController()), options);
    // options holds a second reference to the scan state; both have to be dropped here, or the
    // scan could not finish before the function returns.
    options.scan.state.reset();
    // The last reference may end the scan, and this request with it.
    scan.reset();
    // No member may be read after the reset above, since the request may already be deleted; this
    // constant needs none.
    return DETACHED;
}

FuseGetXattrRequest::FuseGetXattrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, std::string name,
                                         uint64_t size)
    : FuseXattrAccessBaseRequest(volume, req, ino, std::move(name), size, 0) {}

FuseGetXattrRequest::~FuseGetXattrRequest() { Log("destroy"); }

FuseRequest::State FuseGetXattrRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    int fd = -1;
    if (const int err = XattrOpen(GetVolume()->GetStorageRoot(), path_, &fd); err != 0)
        return ReplyError(err, "getxattr");
    value_.assign(size_, 0);
    // A null buffer of size 0 makes the kernel return the length alone, which is what a request of
    // size 0 wants.
    const ssize_t length = ::fgetxattr(fd, name_.c_str(), size_ != 0 ? value_.data() : nullptr, size_);
    // Saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    // The kernel's ERANGE for a short buffer carries no length: ask again.
    if (length < 0 && !(err == ERANGE && size_ != 0)) return ReplyError(err, "getxattr");
    uint64_t needed = length < 0 ? 0 : static_cast<uint64_t>(length);
    if (length < 0) {
        // The first descriptor is closed by now, so the file is opened once more. With a buffer of
        // 10 and a value of 40, the first call fails with ERANGE and this one yields 40 for the
        // log. If it fails, needed stays 0 and the answer below is still ERANGE.
        int fd2 = -1;
        if (XattrOpen(GetVolume()->GetStorageRoot(), path_, &fd2) == 0) {
            const ssize_t n = ::fgetxattr(fd2, name_.c_str(), nullptr, 0);
            ::close(fd2);
            if (n > 0) needed = static_cast<uint64_t>(n);
        }
    }
    if (size_ == 0) {
        Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_xattr(req, needed); });
        return DONE;
    }
    // length is tested as well as needed, because a failed second query leaves needed at 0, which
    // would look as if it fitted.
    if (length < 0 || needed > size_) {
        Log("buffer of size %Lu is less than required %Lu", size_, needed);
        return ReplyError(ERANGE);
    }
    // Sends only the bytes the kernel filled in: a value of 6 in a buffer of 10 is answered with
    // 6, without the zero padding.
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_buf(req, value_.data(), needed); });
    return DONE;
}

// ---- listxattr

FuseListXattrRequest::FuseListXattrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, uint64_t size)
    : FuseRequest(volume, req), ino_(ino), size_(size) {}

FuseListXattrRequest::~FuseListXattrRequest() { Log("destroy"); }

void FuseListXattrRequest::SetListCallForTesting(ListCall call) {
    // Release pairs with the acquire load in PerformOnDisk.
    g_xattrListCall.store(call, std::memory_order_release);
}

FuseRequest::State FuseListXattrRequest::Perform() {
    const FuseInoNode node = XattrNode(*this, ino_, path_);
    if (node == nullptr) return ReplyError(ENOENT);
    SetPath(path_);
    Log("pid = %d, ino = %Lu, size=%Lu", static_cast<int>(GetPid()), ino_, size_);
    SyncFileEntry* file = GetVolume()->GetInoTable().EntryOf(*node, *GetController());
    // A file the tree does not track has no streams to add, so the disk alone answers.
    if (!FuseAttributes::IsTracked(file)) return RUN_ON_DISK;
    if (!file->ExistsOnDisk(true)) {
        // Nothing of a file that is not here, whatever streams the tree knows.
        if (size_ != 0) return ReplyError(0);
        Reply([](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_xattr(req, 0); });
        return DONE;
    }
    uint64_t total = 0;
    for (SyncFileEntry* child : file->GetChildren()) {
        // Streams not downloaded yet are listed too, as reading one later fetches it.
        if (child->GetType() != FT_STREAM || !FuseAttributes::IsTracked(child)) continue;
        std::string name = child->GetNameString();
        // Each name is counted with its closing NUL: "user.a" takes 7 bytes.
        total += name.size() + 1;
        names_.insert(std::move(name));
    }
    // Names found on disk can only lengthen the list, so a buffer too small for the tree's names
    // alone is refused without a disk phase.
    if (size_ != 0 && total > size_) return ReplyError(ERANGE);
    return RUN_ON_DISK;
}

FuseRequest::State FuseListXattrRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    int fd = -1;
    int err = XattrOpen(GetVolume()->GetStorageRoot(), path_, &fd);
    // ENODATA stands for a link here; it is no failure of the listing, which then goes on with the
    // names from the tree.
    if (err != 0 && err != ENODATA) return ReplyError(err);
    if (fd != -1) {
        const ListCall call = g_xattrListCall.load(std::memory_order_acquire);
        std::vector<char> buffer(kListStep);
        ssize_t n;
        for (;;) {
            n = call != nullptr ? call(fd, buffer.data(), buffer.size()) : ::flistxattr(fd, buffer.data(), buffer.size());
            // Only ERANGE is worth another try; the buffer grows from 1024 to 2048, 3072 and so
            // on. errno is read only after a negative result.
            if (n >= 0 || errno != ERANGE) break;
            buffer.resize(buffer.size() + kListStep);
        }
        err = n < 0 ? errno : 0;
        ::close(fd);
        if (err != 0) return ReplyError(err);
        for (ssize_t at = 0; at < n;) {
            // Bounded by the bytes left, so a list without a final NUL is not read past its end.
            // For "user.a" and "user.b", 14 bytes in all, at goes 0, 7, 14.
            const size_t len = ::strnlen(buffer.data() + at, static_cast<size_t>(n - at));
            if (len != 0) names_.emplace(buffer.data() + at, len);
            at += static_cast<ssize_t>(len) + 1;
        }
    }
    // Counted afresh, as a name both in the tree and on disk is held once by the set: "user.a"
    // from both and "user.b" from disk make 14, not 21.
    uint64_t total = 0;
    for (const std::string& name : names_) total += name.size() + 1;
    if (size_ == 0) {
        Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_xattr(req, total); });
        return DONE;
    }
    // The early check in Perform knew nothing of the names on disk, so the full list is measured
    // against the buffer again.
    if (total > size_) return ReplyError(ERANGE);
    if (total == 0) return ReplyError(0);
    std::string list;
    list.reserve(total);
    for (const std::string& name : names_) list.append(name).push_back('\0');
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_buf(req, list.data(), list.size()); });
    return DONE;
}

// ---- removexattr

FuseRemoveXattrRequest::FuseRemoveXattrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, std::string name)
    : FuseRequest(volume, req), ino_(ino), name_(std::move(name)) {}

FuseRemoveXattrRequest::~FuseRemoveXattrRequest() { Log("destroy"); }

FuseRequest::State FuseRemoveXattrRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    const FuseInoNode node = XattrNode(*this, ino_, path_);
    if (node == nullptr) return ReplyError(ENOENT);
    SetPath(XattrJoin(path_, name_));
    Log("pid = %d, proc = \"%s\", ino = %Lu", static_cast<int>(GetPid()),
        volume.ProcessPathForLog(GetPid()).c_str(), ino_);
    SyncFileEntry* stream = XattrStream(volume.GetInoTable().EntryOf(*node, *GetController()), name_);
    // Remembered for PerformAfterDisk, where the weak pointer alone could not tell an untracked
    // stream from one removed in the meantime.
    streamTracked_ = FuseAttributes::IsTracked(stream);
    if (streamTracked_) {
        stream_ = FileEntryWeakPtr(stream);
        if (FuseAttributes::IsPlaceholder(stream->GetParentFolder())) return ReplyError(ENODATA, "no parent");
        // Only tracked attributes are protected in a read-only folder; an untracked one may still
        // be removed from disk.
        if (FuseAttributes::IsReadOnlyFolder(*GetController()))
            return ReplyError(EACCES, "can't remove tracked entry in R/O folder");
    }
    SetJobPath(XattrJoin(node->path, name_));
    return RUN_AS_ENTRY_JOB;
}

FuseRequest::State FuseRemoveXattrRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    int fd = -1;
    // The result is stored rather than answered, because for a tracked stream a missing attribute
    // still counts as success in the next phase.
    result_ = XattrOpen(GetVolume()->GetStorageRoot(), path_, &fd);
    if (result_ == 0) {
        if (::fremovexattr(fd, name_.c_str()) != 0) result_ = errno;
        ::close(fd);
    }
    return RUN_AFTER_DISK;
}

FuseRequest::State FuseRemoveXattrRequest::PerformAfterDisk() {
    if (IsAnswered()) return DONE;
    // Example: a stream known to the tree but never downloaded gives ENODATA on disk, yet the
    // caller gets 0 and the entry is removed. With EACCES the entry stays and the error is
    // returned.
    if ((result_ == 0 || result_ == ENOENT || result_ == ENODATA) && streamTracked_) {
        // Gone from disk already: the tree follows.
        if (SyncFileEntry* stream = stream_.Get()) {
            if (const std::shared_ptr<FilesControllerStrategy>& strategy = GetController()->GetStrategy())
                strategy->RemoveEntry(stream, true);
        }
        return ReplyError(0);
    }
    // Reached for untracked attributes and for real failures: the caller gets the disk result as
    // it is, including ENODATA for a name that was not there.
    return ReplyError(result_);
}

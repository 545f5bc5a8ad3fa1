#include "volume/FuseFileRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <memory>
#include <utility>

#include "core/files/folder/FSEvent.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/FuseFileHandle.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseAttributes.h"

namespace {

FuseFileHandle* FileHandleOfRecord(const fuse_file_info* fi) {
    return fi != nullptr ? reinterpret_cast<FuseFileHandle*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

// The handle with one more reference, for a request working on it.
FuseFileHandle* TakeFileHandleRef(FuseFileHandle* handle) {
    if (handle != nullptr) handle->AddRef();
    return handle;
}

std::string FileHandlePath(const FuseFileHandle* handle) { return handle != nullptr ? handle->GetPath() : "null"; }

// The node of ino, its path becoming the request's path; null for a number
// the table does not hold.
FuseInoNode FileRequestNode(FuseRequest& request, uint64_t ino, std::string& path) {
    FuseInoTable& table = request.GetVolume()->GetInoTable();
    FuseInoNode node = table.Find(ino);
    if (node == nullptr) return node;
    path = table.GetInoPath(*node, *request.GetController());
    request.SetPath(path);
    return node;
}

// Only a file with content is fetched before its data is used.
bool FileNeedsDownload(const SyncFileEntry* entry) {
    if (!FuseAttributes::IsPlaceholder(entry)) return false;
    const FileType type = entry->GetType();
    return (type == FT_FILE || type == FT_STREAM) && entry->GetSize() != 0;
}

int FileCallErrno(int rc) { return rc == 0 ? 0 : errno; }

std::atomic<FuseStatfsRequest::StatvfsCall> g_fileStatvfsCall{nullptr};

}  // namespace

// ---- requests on a handle

FuseRequestOnFileHandle::FuseRequestOnFileHandle(FUSEVolume* volume, fuse_req_t req, const fuse_file_info* fi)
    : FuseRequest(volume, req), handle_(TakeFileHandleRef(FileHandleOfRecord(fi))) {
    SetPath(FileHandlePath(handle_));
}

FuseRequestOnFileHandle::~FuseRequestOnFileHandle() { ReleaseHandle(handle_); }

FuseRequest::State FuseRequestOnFileHandle::CheckState() {
    if (FuseRequest::CheckState() == DONE) return DONE;
    if (handle_ == nullptr) return ReplyError(EBADF, "no open file");
    // The content is there already: no need of the tree.
    if (handle_->HasDescriptor() || handle_->IsDirectory()) return RUN_ON_DISK;
    return PROCEED;
}

FuseRequest::State FuseRequestOnFileHandle::Perform() {
    FUSEVolume& volume = *GetVolume();
    SyncFileEntry* entry = handle_->GetEntry();
    if (entry == nullptr && handle_->HasEntry()) {
        // Changed since the open (downloaded, replaced): the name's entry now.
        if (const FuseInoNode node = volume.GetInoTable().Find(handle_->GetIno())) {
            entry = volume.GetInoTable().EntryOf(*node, *GetController());
            handle_->SetEntry(entry);
        }
    }
    if (entry == nullptr) return RUN_ON_DISK;
    if (!FileNeedsDownload(entry)) {
        if (FuseAttributes::IsTracked(entry)) handle_->SetPath(entry->GetFullPath());
        return RUN_ON_DISK;
    }
    // As at the open: a download just cancelled, or a blocked program, does
    // not bring the download back.
    if (volume.IsDownloadBlocked(GetPid(), entry)) return ReplyError(EACCES, "dl blocked");
    Log("will wait for the file \"%s\" on behalf of \"%s\"", handle_->GetPath().c_str(),
        volume.ProcessPathForLog(GetPid()).c_str());
    volume.SelectFileForDownload(entry);
    awaited_ = entry;
    return WaitForDownload(entry);
}

FuseRequest::State FuseRequestOnFileHandle::ResumeAfterWait() {
    if (awaited_ != nullptr) {
        handle_->SetEntry(awaited_);
        handle_->SetPath(awaited_->GetFullPath());
        SetPath(handle_->GetPath());
        awaited_ = nullptr;
    }
    return RUN_ON_DISK;
}

int FuseRequestOnFileHandle::OpenDescriptor() {
    int fd = -1;
    if (GetVolume()->GetStorageRoot().OpenHandle(*handle_, &fd) != 0) {
        ReplyError(handle_->LastOpenError(), "failed to open file");
        return -1;
    }
    return fd;
}

// ---- fsync

FuseFsyncRequest::FuseFsyncRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, bool datasync,
                                   const fuse_file_info* fi)
    : FuseRequestOnFileHandle(volume, req, fi), ino_(ino), datasync_(datasync) {
    Log("pid = %u,  ino = %Lu, datasync = %d", GetPid(), ino_, datasync_ ? 1 : 0);
}

FuseFsyncRequest::~FuseFsyncRequest() { Log("destroy"); }

FuseRequest::State FuseFsyncRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    int fd;
    int own = -1;
    if (handle_->IsDirectory()) {
        if (const int err = GetVolume()->GetStorageRoot().OpenFile(handle_->GetPath(), O_RDONLY | O_DIRECTORY, 0, &own);
            err != 0)
            return ReplyError(err, "failed to open file");
        fd = own;
    } else if ((fd = OpenDescriptor()) == -1) {
        return DONE;
    }
    // A data-only sync is not enough for every caller that asks for one:
    // the file's size and times go too.
    const int err = FileCallErrno(::fsync(fd));
    if (own != -1) ::close(own);
    if (err != 0) return ReplyError(err, "fsync");
    GetVolume()->MarkDiskUsageChanged();
    return ReplyError(0);
}

// ---- read

FuseReadRequest::FuseReadRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, uint64_t size, uint64_t offset,
                                 const fuse_file_info* fi)
    : FuseRequestOnFileHandle(volume, req, fi), ino_(ino), size_(size), offset_(offset) {
    Log("pid = %u, ino = %Lu, size = %Lu, off = %Lu", GetPid(), ino_, size_, offset_);
}

FuseReadRequest::~FuseReadRequest() { Log("destroy"); }

FuseRequest::State FuseReadRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    const int fd = OpenDescriptor();
    if (fd == -1) return DONE;
    if (size_ >= kSplicedReadSize && GetVolume()->HasSessionCapability(FUSE_CAP_SPLICE_WRITE)) {
        // From the file to the kernel through a pipe, no copy here; the
        // driver answers a failing read with its errno, and a short count
        // across the end as pread does.
        Reply([&](const FuseDriverTable& driver, fuse_req_t req) {
            fuse_bufvec data = FUSE_BUFVEC_INIT(static_cast<size_t>(size_));
            data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
            data.buf[0].fd = fd;
            data.buf[0].pos = static_cast<off_t>(offset_);
            driver.reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
        });
        return DONE;
    }
    std::vector<char> buffer(size_);
    ssize_t n = 0;
    if (size_ != 0) {
        do n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset_));
        while (n < 0 && errno == EINTR);
    }
    if (n < 0) return ReplyError(errno, "pread");
    // Fewer bytes than asked across the end, none at or after it.
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) {
        driver.reply_buf(req, buffer.data(), static_cast<size_t>(n));
    });
    return DONE;
}

// ---- write

FuseWriteRequest::FuseWriteRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const char* data, size_t size,
                                   uint64_t offset, const fuse_file_info* fi)
    : FuseRequestOnFileHandle(volume, req, fi), ino_(ino), offset_(offset), data_(data, data + size) {
    Log("pid = %u, ino = %Lu, size = %Lu, off = %Lu", GetPid(), ino_, static_cast<uint64_t>(size), offset_);
}

FuseWriteRequest::~FuseWriteRequest() { Log("destroy"); }

FuseRequest::State FuseWriteRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    const int fd = OpenDescriptor();
    if (fd == -1) return DONE;
    size_t done = 0;
    while (done < data_.size()) {
        const ssize_t n = ::pwrite(fd, data_.data() + done, data_.size() - done, static_cast<off_t>(offset_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // What was written before counts; nothing written is a failure.
            if (done == 0) return ReplyError(errno, "pwrite");
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    written_ = done;
    // A storage without change notifications learns of the write from us,
    // on the core thread and before the writer hears back, so that a reader
    // told of the write finds the folder knowing it too.
    const std::shared_ptr<FSBridgeImplBase> bridge = GetController()->GetFSBridge();
    if (bridge && bridge->GetType() == StorageType::PosixNoNotify) {
        writtenPath_ = handle_->GetPath();
        return RUN_AFTER_DISK;
    }
    ReplyWritten();
    return DONE;
}

FuseRequest::State FuseWriteRequest::PerformAfterDisk() {
    GetController()->Watch().PostFSEvent(FSEvent(writtenPath_, *GetController()), FSEventPostOptions{});
    ReplyWritten();
    return DONE;
}

void FuseWriteRequest::ReplyWritten() {
    GetVolume()->MarkDiskUsageChanged();
    handle_->SetWritten();
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_write(req, written_); });
}

// ---- fallocate

FuseFallocateRequest::FuseFallocateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, int mode,
                                           uint64_t offset, uint64_t length, const fuse_file_info* fi)
    : FuseRequestOnFileHandle(volume, req, fi), offset_(offset), length_(length), mode_(mode) {
    Log("pid = %u, ino = %Lu, mode = %d, offset = %Lu, len = %Lu", GetPid(), ino, mode_,
        offset_, length_);
}

FuseFallocateRequest::~FuseFallocateRequest() { Log("destroy"); }

FuseRequest::State FuseFallocateRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    const int fd = OpenDescriptor();
    if (fd == -1) return DONE;
    // The caller's mode as given: without FALLOC_FL_KEEP_SIZE the file
    // grows to offset + length, a longer file keeps its size.
    int rc;
    do rc = ::fallocate(fd, mode_, static_cast<off_t>(offset_), static_cast<off_t>(length_));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return ReplyError(errno, "fallocate");
    GetVolume()->MarkDiskUsageChanged();
    return ReplyError(0);
}

// ---- open

FuseOpenRequest::FuseOpenRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi)
    : FuseRequest(volume, req), ino_(ino), fi_(fi != nullptr ? *fi : fuse_file_info{}) {}

FuseOpenRequest::~FuseOpenRequest() {
    Log("destroy");
    ReleaseHandle(handle_);
}

FuseRequest::State FuseOpenRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    std::string path;
    const FuseInoNode node = FileRequestNode(*this, ino_, path);
    if (node == nullptr) return ReplyError(ENOENT);
    Log("pid = %u, proc = \"%s\", ino = %Lu, flags=%d", GetPid(), volume.ProcessPathForLog(GetPid()).c_str(),
        ino_, fi_.flags);
    node_ = node;
    SyncFileEntry* entry = volume.GetInoTable().EntryOf(*node, *GetController());
    const bool tracked = FuseAttributes::IsTracked(entry);
    const bool onDisk = tracked && entry->ExistsOnDisk(true);
    const bool blocked = tracked && volume.IsDownloadBlocked(GetPid(), entry);
    if (blocked && !onDisk) return ReplyError(EACCES, "dl blocked");
    handle_ = new FuseFileHandle(path, static_cast<uint32_t>(fi_.flags), ino_, entry);
    fi_.fh = reinterpret_cast<uintptr_t>(handle_);
    volume.AddOpenHandle(handle_);
    if (tracked && !blocked) {
        const std::shared_ptr<TransferSettings>& settings = GetController()->GetSettings();
        // Without versions of files, a file once opened stays here.
        if (settings && !settings->Get<bool>(tsid::tss_file_version)) entry->SetAlwaysSelectedForDownload(true);
    }
    if (!tracked || onDisk) return RUN_ON_DISK;
    if (entry->GetType() == FT_EMPTY_FILE) {
        volume.SelectFileForDownload(entry);
        return WaitForDownload(entry);
    }
    // Opened without its content: the first request that needs the data
    // waits for it.
    return AnswerOpen();
}

FuseRequest::State FuseOpenRequest::ResumeAfterWait() {
    // An empty file arrived; whatever it became, the name is opened on disk.
    if (const FuseInoNode node = node_.lock()) {
        const std::string path = GetVolume()->GetInoTable().GetInoPath(*node, *GetController());
        handle_->SetPath(path);
        SetPath(path);
    }
    return RUN_ON_DISK;
}

FuseRequest::State FuseOpenRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    int fd = -1;
    if (GetVolume()->GetStorageRoot().OpenHandle(*handle_, &fd) != 0)
        return ReplyError(handle_->LastOpenError(), "failed to open file");
    // The content is here: the kernel keeps what it cached of the file while
    // that is still this file's content (else it drops it, as at every open
    // without content).
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && GetVolume()->KeepsKernelCache(*handle_, st)) fi_.keep_cache = 1;
    return AnswerOpen();
}

FuseRequest::State FuseOpenRequest::AnswerOpen() {
    handle_->AddRef();
    if (!Reply([&](const FuseDriverTable& driver, fuse_req_t req) {
            handle_->SetHeldByDriver();
            driver.reply_open(req, &fi_);
        })) {
        // Never handed to the driver: ours is not the last reference.
        handle_->DropRef();
    }
    return DONE;
}

// ---- access

FuseAccessRequest::FuseAccessRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, int mask)
    : FuseRequest(volume, req), ino_(ino), mask_(mask) {}

FuseAccessRequest::~FuseAccessRequest() { Log("destroy"); }

FuseRequest::State FuseAccessRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    const FuseInoNode node = FileRequestNode(*this, ino_, path_);
    if (node == nullptr) return ReplyError(ENOENT);
    Log("pid = %u, proc = \"%s\", ino = %Lu, mask = %d", GetPid(),
        volume.ProcessPathForLog(GetPid()).c_str(), ino_, mask_);
    // Nothing on disk to ask yet: granted.
    if (FuseAttributes::IsPlaceholder(volume.GetInoTable().EntryOf(*node, *GetController()))) return ReplyError(0);
    return RUN_ON_DISK;
}

FuseRequest::State FuseAccessRequest::PerformOnDisk() {
    return ReplyError(GetVolume()->GetStorageRoot().Access(path_, mask_));
}

// ---- release

FuseReleaseRequest::FuseReleaseRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi)
    : FuseRequest(volume, req), ino_(ino), handle_(FileHandleOfRecord(fi)) {
    SetPath(FileHandlePath(handle_));
    Log("pid = %u, ino = %Lu", GetPid(), ino_);
}

FuseRequest::State FuseReleaseRequest::Perform() {
    if (handle_ != nullptr && handle_->TakeDriverReference()) ReleaseHandle(handle_);
    handle_ = nullptr;
    return ReplyError(0);
}

// ---- statfs

FuseStatfsRequest::FuseStatfsRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino)
    : FuseRequest(volume, req), ino_(ino) {}

FuseStatfsRequest::~FuseStatfsRequest() { Log("destroy"); }

void FuseStatfsRequest::SetStatvfsForTesting(StatvfsCall call) { g_fileStatvfsCall.store(call, std::memory_order_release); }

FuseRequest::State FuseStatfsRequest::Perform() {
    if (FileRequestNode(*this, ino_, path_) == nullptr) return ReplyError(ENOENT);
    Log("create, ino = %Lu", ino_);
    return RUN_ON_DISK;
}

FuseRequest::State FuseStatfsRequest::PerformOnDisk() {
    FUSEVolume& volume = *GetVolume();
    // The storage folder's file system, whatever the node: the mount point's
    // own would be the volume asking itself.
    const StatvfsCall call = g_fileStatvfsCall.load(std::memory_order_acquire);
    struct statvfs st = {};
    const int fd = volume.GetStorageRoot().Descriptor();
    if ((call != nullptr ? call(fd, &st) : ::fstatvfs(fd, &st)) != 0) {
        const int err = errno;
        // The storage is gone from under the volume: it serves nothing more.
        volume.MarkStateChanged();
        volume.CloseForRequests();
        if (std::shared_ptr<FUSEVolume> self = volume.weak_from_this().lock()) FUSEVolume::QueueUnmount(std::move(self));
        return ReplyError(err, "statfs");
    }
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_statfs(req, &st); });
    return DONE;
}

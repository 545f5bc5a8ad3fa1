#include "volume/FuseDirRequests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <utility>

#include "fs/FuseFileHandle.h"
#include "fs/SyncFileEntry.h"
#include "volume/FUSEVolume.h"
#include "fs/tree/FileEntryArray.h"
#include "util/print/LogPrint.h"

namespace {

FuseFileHandle* DirHandleOf(const fuse_file_info* fi) {
    return fi != nullptr ? reinterpret_cast<FuseFileHandle*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

// The storage folder's own state directory is no name of the folder.
constexpr const char kListedStateDirName[] = ".sync";

// DT_* of a mode, for a file system whose entries carry no type.
uint8_t DirentTypeOfMode(mode_t mode) { return static_cast<uint8_t>(IFTODT(mode)); }

// An entry's offset field (after its number) is where the next one starts.
size_t NextEntry(const std::vector<char>& listing, size_t at) {
    uint64_t next = 0;
    std::memcpy(&next, listing.data() + at + sizeof(uint64_t), sizeof next);
    return static_cast<size_t>(next);
}

// Every this many entries a mark: an offset is placed with a walk of at
// most this many entries.
constexpr size_t kEntriesPerMark = 64;

std::vector<size_t> MarkEntries(const std::vector<char>& listing) {
    std::vector<size_t> marks;
    size_t entries = 0;
    for (size_t at = 0; at < listing.size(); at = NextEntry(listing, at))
        if (entries++ % kEntriesPerMark == 0) marks.push_back(at);
    return marks;
}

// The start of the entry at offset, or of the first one after it (the
// listing's end when none).
size_t EntryAtOrAfter(const std::vector<char>& listing, const std::vector<size_t>& marks, size_t offset) {
    const auto mark = std::upper_bound(marks.begin(), marks.end(), offset);
    size_t at = mark == marks.begin() ? 0 : *(mark - 1);
    while (at < offset && at < listing.size()) at = NextEntry(listing, at);
    return std::min(at, listing.size());
}

}  // namespace

uint8_t FuseDir::DirentTypeOfFileType(FileType type) {
    switch (type) {
        case FT_NONE: return DT_UNKNOWN;
        case FT_FILE:
        case FT_EMPTY_FILE: return DT_REG;
        case FT_DIRECTORY: return DT_DIR;
        case FT_SYMLINK: return DT_LNK;
        default: break;
    }
    AssertFailed(QS_ASSERT_SOURCE(__FILE__), __LINE__, kAssertCode);
    return DT_UNKNOWN;
}

// ---- opendir (core thread)

FuseOpenDirRequest::FuseOpenDirRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi)
    : FuseRequest(volume, req), ino_(ino), fi_(fi != nullptr ? *fi : fuse_file_info{}) {}

FuseRequest::State FuseOpenDirRequest::Perform() {
    FUSEVolume& volume = *GetVolume();
    FuseInoTable& table = volume.GetInoTable();
    const FuseInoNode node = table.Find(ino_);
    if (node == nullptr) return ReplyError(ENOENT);
    std::string path = table.GetInoPath(*node, *GetController());
    SetPath(path);
    Log("pid = %u, proc = \"%s\", ino = %Lu", GetPid(), volume.ProcessPathForLog(GetPid()).c_str(), ino_);
    // The driver's reference; the directory is read by the first readdir.
    FuseFileHandle* handle = FuseFileHandle::MakeDirectory(std::move(path), ino_).release();
    volume.AddOpenHandle(handle);
    fi_.fh = reinterpret_cast<uintptr_t>(handle);
    if (!Reply([&](const FuseDriverTable& driver, fuse_req_t req) {
            handle->SetHeldByDriver();
            driver.reply_open(req, &fi_);
        }))
        // Answered meanwhile (timed out): the kernel never got the handle.
        ReleaseHandle(handle);
    return DONE;
}

// ---- releasedir (core thread)

FuseReleaseDirRequest::FuseReleaseDirRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino,
                                             const fuse_file_info* fi)
    : FuseRequest(volume, req), ino_(ino), handle_(DirHandleOf(fi)) {
    if (handle_ != nullptr) SetPath(handle_->GetPath());
    Log("pid = %u, ino = %Lu", GetPid(), ino_);
}

FuseRequest::State FuseReleaseDirRequest::Perform() {
    // The last reference frees the handle and its listing.
    if (handle_ != nullptr && handle_->TakeDriverReference()) ReleaseHandle(handle_);
    return ReplyError(0);
}

// ---- readdir

FuseReadDirRequest::FuseReadDirRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, uint64_t size,
                                       uint64_t offset, const fuse_file_info* fi)
    : FuseRequest(volume, req), ino_(ino), size_(size), offset_(offset), handle_(DirHandleOf(fi)) {
    if (handle_ != nullptr) handle_->AddRef();
}

FuseReadDirRequest::~FuseReadDirRequest() {
    ReleaseHandle(handle_);
    Log("destroy");
}

// Core thread.
FuseRequest::State FuseReadDirRequest::Perform() {
    FuseInoTable& table = GetVolume()->GetInoTable();
    const FuseInoNode node = table.Find(ino_);
    if (node == nullptr) return ReplyError(ENOENT);
    if (handle_ == nullptr || !handle_->IsDirectory()) return ReplyError(EBADF);
    node_ = node;
    diskPath_ = table.GetInoPath(*node, *GetController());
    SetPath(diskPath_);
    std::vector<char>& listing = handle_->Listing();
    // Each listing from the start is built anew.
    if (offset_ == 0) {
        listing.clear();
        handle_->ListingMarks().clear();
    }
    Log("pid = %u, ino = %Lu, size=%Lu, off = %Lu, cached = %d", GetPid(), ino_, size_,
        offset_, listing.empty() ? 0 : 1);
    if (listing.empty()) return RUN_ON_DISK;
    return ReplyFromListing();
}

// Disk worker: the request's own fields and the storage folder only.
FuseRequest::State FuseReadDirRequest::PerformOnDisk() {
    // Answered meanwhile (timed out): nothing to read for.
    if (IsAnswered()) return DONE;
    int fd = -1;
    if (const int err = GetVolume()->GetStorageRoot().OpenFile(diskPath_, O_RDONLY | O_DIRECTORY, 0, &fd); err != 0) {
        // Not on this machine: the tree's names only.
        if (err == ENOENT) return RUN_AFTER_DISK;
        ReplyError(err, "DirectoryIterator");
        return DONE;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        ReplyError(err, "DirectoryIterator");
        return DONE;
    }
    const bool root = ino_ == FuseInoTable::kRootIno;
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            err = errno;
            break;
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        if (root && name == kListedStateDirName) continue;
        uint8_t type = item->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st = {};
            if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since it was read: no name any more.
                if (errno == ENOENT) continue;
                err = errno;
                break;
            }
            type = DirentTypeOfMode(st.st_mode);
        }
        diskNames_[name] = DiskName{type, nullptr, static_cast<uint64_t>(item->d_ino)};
    }
    ::closedir(dir);
    // A directory removed while it was read lists what was read.
    if (err != 0 && err != ENOENT) {
        ReplyError(err, "DirectoryIterator");
        return DONE;
    }
    return RUN_AFTER_DISK;
}

// Core thread.
FuseRequest::State FuseReadDirRequest::PerformAfterDisk() {
    // Answered meanwhile (timed out): the listing stays empty for the next.
    if (IsAnswered()) return DONE;
    const FuseInoNode node = node_.lock();
    if (node == nullptr) return ReplyError(ENOENT);
    FuseInoTable& table = GetVolume()->GetInoTable();
    const std::string prefix = TableLogPrefix();
    std::vector<char> listing;
    AddEntry(listing, ".", ino_, DT_DIR);
    // The root's parent lies outside the volume: its own number.
    AddEntry(listing, "..", node->parentIno != 0 ? node->parentIno : ino_, DT_DIR);
    if (SyncFileEntry* dirEntry = table.EntryOf(*node, *GetController())) {
        for (SyncFileEntry* child : dirEntry->GetChildren()) {
            if (child == nullptr || child->GetParent() == nullptr || child->HasFlag(SyncFileEntry::ignored) ||
                !child->IsCreated(false) || child->GetType() == FT_STREAM)
                continue;
            // The tree's name stands for the content on disk, under whatever
            // name it has there.
            if (child->ExistsOnDisk(false) && child->HasNameOnDisk()) diskNames_.erase(child->GetNameOnDisk());
            const std::string name = child->GetNameString();
            if (const auto disk = diskNames_.find(name); disk != diskNames_.end()) {
                disk->second.entry = child;
                continue;
            }
            AddEntry(listing, name, table.RegisterListed(node, name, child, 0, prefix),
                     FuseDir::DirentTypeOfFileType(child->GetType()));
        }
    }
    for (const auto& [name, disk] : diskNames_) {
        const uint64_t realIno = disk.type == DT_REG ? disk.realIno : 0;
        AddEntry(listing, name, table.RegisterListed(node, name, disk.entry, realIno, prefix), disk.type);
    }
    handle_->ListingMarks() = MarkEntries(listing);
    handle_->Listing() = std::move(listing);
    return ReplyFromListing();
}

void FuseReadDirRequest::AddEntry(std::vector<char>& listing, const std::string& name, uint64_t ino, uint8_t type) {
    const FuseDriverTable* driver = FuseDriver::Get();
    if (driver == nullptr) return;
    struct stat st = {};
    st.st_ino = static_cast<ino_t>(ino);
    st.st_mode = static_cast<mode_t>(type) << 12;
    // The driver formats an entry from its arguments alone; it reads nothing
    // of the request.
    const size_t size = driver->add_direntry(nullptr, nullptr, 0, name.c_str(), nullptr, 0);
    const size_t old = listing.size();
    listing.resize(old + size);
    driver->add_direntry(nullptr, listing.data() + old, size, name.c_str(), &st, static_cast<off_t>(listing.size()));
}

FuseRequest::State FuseReadDirRequest::ReplyFromListing() {
    const std::vector<char>& listing = handle_->Listing();
    const char* data = nullptr;
    size_t count = 0;
    if (offset_ < listing.size()) {
        const size_t start = EntryAtOrAfter(listing, handle_->ListingMarks(), static_cast<size_t>(offset_));
        data = listing.data() + start;
        count = static_cast<size_t>(std::min<uint64_t>(size_, listing.size() - start));
    }
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_buf(req, data, count); });
    return DONE;
}

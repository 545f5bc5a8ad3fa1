#pragma once
// The on-demand volume's record of one open file or directory. The driver's
// file-info record carries a pointer to it from the open reply to the
// release, and the volume keeps every live record in its open handles.
//
// Threads: the core thread makes the record and alone reads or replaces its
// entry (a weak reference, checked against the tree there) and clears its
// ino. Disk workers open the descriptor lazily: it is read atomically
// without the lock and opened only under the record's mutex after a second
// look, so a file is opened at most once per record; the same mutex guards
// the path, which the core thread may set while a worker opens. The
// reference count and the written flag are atomics. Whoever drops the last
// reference takes the descriptor, closes it and frees the record; the
// listing of a directory handle is used by one readdir at a time.
//
// The descriptor is opened below the folder's storage root (its O_PATH
// descriptor) and never through a symbolic link: a link in the storage
// folder, in a middle directory or at the end, cannot send the open
// outside it. This layer lies below the volume, so the storage root of the
// volume (FuseStorageRoot) builds its own calls on the two below-root
// helpers here.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/SyncFileEntry.h"

class FuseFileHandle {
public:
    // A file: descriptor -1, one reference (that of the request making it).
    FuseFileHandle(std::string path, uint32_t openFlags, uint64_t ino, SyncFileEntry* entry);
    // A directory: no entry, open flags 0, one reference, an empty listing.
    static std::unique_ptr<FuseFileHandle> MakeDirectory(std::string path, uint64_t ino);
    // The releasing side closes the descriptor first; one still open here
    // is fatal.
    ~FuseFileHandle();
    FuseFileHandle(const FuseFileHandle&) = delete;
    FuseFileHandle& operator=(const FuseFileHandle&) = delete;

    // The path of an item of the storage folder at rootPath relative to
    // that folder: empty for the folder itself, the rest after rootPath and
    // "/" for a path below it, and any other path unchanged (then taken as
    // relative, which OpenBelowRoot refuses when it is absolute).
    static std::string RelativeToRoot(std::string_view rootPath, std::string_view path);
    // Opens a relative path below the folder whose O_PATH descriptor is
    // rootFd, following no symbolic link at any step (openat2 with
    // RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); with O_PATH | O_NOFOLLOW a
    // link at the end is opened as itself. The empty path opens the folder
    // itself. A file the flags may create is created 0600. The descriptor
    // (close-on-exec), or -1 with errno: EINVAL for an absolute path or one
    // with a "..", "." or empty component, ELOOP for a link on the way,
    // EXDEV for a way out.
    static int OpenBelowRoot(int rootFd, std::string_view relative, int flags, mode_t mode = 0);

    // The descriptor, opened on first use with the record's flags below the
    // storage root (rootFd its O_PATH descriptor, rootPath its path). -1
    // when the open fails: the errno is kept as the last open error and the
    // next call tries again.
    int OpenDescriptor(int rootFd, std::string_view rootPath);
    int Descriptor() const { return fd_.load(std::memory_order_acquire); }
    bool HasDescriptor() const { return Descriptor() != -1; }
    // The descriptor, -1 in the record from now on; the caller closes it.
    int TakeDescriptor();
    int LastOpenError() const { return lastOpenError_.load(std::memory_order_relaxed); }

    std::string GetPath() const;
    void SetPath(std::string path);
    uint32_t GetOpenFlags() const { return openFlags_; }
    // Write-only or read-write, whatever other flags are set.
    bool IsOpenForWrite() const { return (openFlags_ & 3) != 0; }

    // Core thread. Whether the record was made for an entry at all.
    bool HasEntry() const { return !entry_.IsNull(); }
    // Core thread. The entry, or null when there was none or it has changed
    // since it was taken (a peer replaced or deleted it): never a freed
    // entry. Content arriving on disk counts as a change, so a request that
    // waited for the entry's download takes the arrived entry again with
    // SetEntry. Whether it is still tracked is the caller's check.
    SyncFileEntry* GetEntry() const { return entry_.Get(); }
    void SetEntry(SyncFileEntry* entry) { entry_.Reset(entry); }

    // The driver holds a reference from a successful open reply until its
    // release; set while that reply is sent, under the request's reply lock.
    void SetHeldByDriver() { heldByDriver_.store(true, std::memory_order_release); }
    // True for the one call that takes the driver's reference back: its
    // release, or the volume's sweep once the session that got it is gone.
    bool TakeDriverReference() { return heldByDriver_.exchange(false, std::memory_order_acq_rel); }

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // True for the one call that dropped the last reference.
    bool DropRef() { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    int32_t RefCount() const { return refs_.load(std::memory_order_relaxed); }

    void SetWritten() { written_.store(true, std::memory_order_release); }
    bool IsWritten() const { return written_.load(std::memory_order_acquire); }

    // 0 once the name was removed.
    uint64_t GetIno() const { return ino_.load(std::memory_order_acquire); }
    void ClearIno() { ino_.store(0, std::memory_order_release); }
    // A record made before its file had a number (create) takes it here.
    void SetIno(uint64_t ino) { ino_.store(ino, std::memory_order_release); }

    bool IsDirectory() const { return listing_ != nullptr; }
    // Directory handles only: consecutive directory entries in the driver's
    // format.
    std::vector<char>& Listing() { return listing_->entries; }
    // Directory handles only: where every so many entries of the listing
    // start, the first at 0, kept by whoever fills the listing.
    std::vector<size_t>& ListingMarks() { return listing_->marks; }

private:
    mutable std::mutex mutex_;
    std::atomic<int> lastOpenError_{0};
    std::atomic<int> fd_{-1};
    FileEntryWeakPtr entry_;
    std::atomic<int32_t> refs_{1};
    std::string path_;
    uint32_t openFlags_;
    std::atomic<bool> written_{false};
    std::atomic<bool> heldByDriver_{false};
    struct DirListing {
        std::vector<char> entries;
        std::vector<size_t> marks;
    };
    std::unique_ptr<DirListing> listing_;
    std::atomic<uint64_t> ino_;
};

#pragma once
// The folder's storage directory as the on-demand volume reaches it: every
// call the volume makes by path on the storage folder resolves below one
// O_PATH descriptor of the folder (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, FuseFileHandle::OpenBelowRoot) and continues on
// descriptors. A symbolic link in a middle directory is refused (ELOOP, or
// ENOTDIR where the kernel lacks openat2 and the folders are walked), a
// link at the end is acted on as itself or refused, never followed, and a
// path with ".." or an absolute path outside the folder is refused (EINVAL):
// nothing planted in the storage folder redirects a call outside it.
//
// Paths are an item's path on disk as the volume computes it (the folder's
// path itself, or below it), or relative to the folder. Every call returns
// 0 or an errno value.
//
// Threads: Open runs while no request uses the root (the volume's start);
// afterwards every call may run on any disk worker at once.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>
#include <string_view>

class FuseFileHandle;

class SyncFileInfo;

class FuseStorageRoot {
public:
    FuseStorageRoot() = default;
    ~FuseStorageRoot();
    FuseStorageRoot(const FuseStorageRoot&) = delete;
    FuseStorageRoot& operator=(const FuseStorageRoot&) = delete;

    // Opens the storage folder at path (a link to it is followed: the folder
    // may be reached through one), closing the one opened before.
    int Open(const std::string& path);
    bool IsOpen() const { return fd_ != -1; }
    const std::string& Path() const { return path_; }
    int Descriptor() const { return fd_; }

    // Opens the item with flags (mode only where they create it); a link at
    // the end gives ELOOP unless the flags hold O_PATH | O_NOFOLLOW.
    int OpenFile(std::string_view path, int flags, mode_t mode, int* fd) const;
    // The file information of the item at path, a link as itself, read on
    // a descriptor below the root; on failure it carries the errno.
    std::shared_ptr<SyncFileInfo> LookUp(const std::string& path) const;
    // The lazy open of a handle's descriptor below this root.
    int OpenHandle(FuseFileHandle& handle, int* fd) const;
    // lstat: a link's own record.
    int Lstat(std::string_view path, struct stat* st) const;
    // The target of a link; EINVAL for an item that is no link.
    int Readlink(std::string_view path, std::string* target) const;
    // access with the real ids; a link is checked as itself.
    int Access(std::string_view path, int mask) const;
    // A link at the end is never followed: truncate gives ELOOP and chmod
    // EOPNOTSUPP (Linux has no mode on links); chown and utimens change the
    // link itself. -1 leaves an id unchanged; UTIME_NOW and UTIME_OMIT work
    // as in utimensat.
    int Truncate(std::string_view path, off_t size) const;
    int Chmod(std::string_view path, mode_t mode) const;
    int Chown(std::string_view path, uid_t uid, gid_t gid) const;
    int Utimens(std::string_view path, const struct timespec times[2]) const;
    // New names: the parent folder is reached below the root and the last
    // component made in it, never through a link; an existing name gives
    // EEXIST.
    int Mkdir(std::string_view path, mode_t mode) const;
    int Mknod(std::string_view path, mode_t mode, dev_t dev) const;
    int Symlink(const std::string& target, std::string_view path) const;
    // Names removed, moved and linked: each call works on the descriptors of
    // the parent folders, reached below the root, and acts on the last
    // component itself (a link there is never followed).
    int Unlink(std::string_view path) const;
    int Rmdir(std::string_view path) const;
    // flags as renameat2's (RENAME_NOREPLACE).
    int Rename(std::string_view from, std::string_view to, unsigned flags) const;
    int Link(std::string_view from, std::string_view to) const;
    // The names of path's folder equal to its last component when ASCII
    // letter case is ignored: exact is set when that very name is there,
    // other receives the first name that differs from it in case only
    // (empty when none). 0, or the errno of the listing.
    int FindNameCases(std::string_view path, bool* exact, std::string* other) const;

private:
    // An O_PATH descriptor of the item, a link at the end as itself; the
    // root's own descriptor (not closed) for the folder itself.
    class Item;
    // The parent folder of a name and the name itself.
    class NewName;

    std::string path_;
    int fd_ = -1;
};

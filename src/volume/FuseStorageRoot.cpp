/*
 * Turns path calls on one storage folder into system calls on descriptors and hands back 0 or an
 * errno. A path is first made relative to the folder; calls on an existing item then pin that item
 * with an Item, while calls that make, remove, move or link a name pin its parent folder with a
 * NewName and pass the last component separately. Both helpers keep a failure in Error(), which
 * has to be checked before Fd() is used, and close what they opened when they leave scope. The
 * const calls share only fd_ and path_, which Open sets.
 */
#include "volume/FuseStorageRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <stdio.h>

#include <cerrno>
#include <vector>

#include "fs/FuseFileHandle.h"
#include "fs/util/FileInfo.h"
#include "fs/util/osfile/PosixFileInfo.h"
#include "util/path/CloudPrefix.h"

// Disk workers: every call below.

class FuseStorageRoot::Item {
public:
    Item(const FuseStorageRoot& root, std::string_view path) {
        const std::string relative = FuseFileHandle::RelativeToRoot(root.path_, path);
        if (relative.empty()) {
            // The folder itself borrows the root's descriptor; owned_ stays false, so the
            // destructor leaves it open for later calls.
            fd_ = root.fd_;
            error_ = fd_ == -1 ? EBADF : 0;
            return;
        }
        // O_PATH needs no read right on the item and has no side effects on devices or pipes; with
        // O_NOFOLLOW a link at the end yields a descriptor of the link itself.
        fd_ = FuseFileHandle::OpenBelowRoot(root.fd_, relative, O_PATH | O_NOFOLLOW);
        if (fd_ < 0) error_ = errno;
        owned_ = fd_ >= 0;
    }
    ~Item() {
        if (owned_) ::close(fd_);
    }
    // A copy would close the same descriptor twice, perhaps after its number was given to another
    // file.
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    int Error() const { return error_; }
    int Fd() const { return fd_; }
    // The item through its descriptor, for the calls that take only a path:
    // the magic link reaches this very inode, whatever is renamed or linked
    // in the folder meanwhile.
    std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(fd_); }
    // 0, ELOOP for a link, or the fstat's errno.
    int NotALink(int linkError) const {
        // The record is read from the pinned descriptor, so the answer holds for the same inode
        // the caller changes next, even if the name is replaced in between.
        struct stat st;
        if (::fstatat(fd_, "", &st, AT_EMPTY_PATH) != 0) return errno;
        return S_ISLNK(st.st_mode) ? linkError : 0;
    }

private:
    int fd_ = -1;
    int error_ = 0;
    bool owned_ = false;
};

namespace {
// Reads errno straight after the system call, while the caller's Item or NewName is still alive;
// their close could overwrite it.
int Result(int rc) { return rc == 0 ? 0 : errno; }

// One name right below the root, which the walk would take as it is.
bool IsPlainName(const std::string& relative) {
    // The set of refused characters has an explicit length of 2 so that it includes the NUL; a
    // name with a NUL inside would be cut short by c_str() and reach another item. Empty, dot and
    // prefixed names go the long way through Item.
    return !relative.empty() && relative != "." && relative != ".." &&
           relative.find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
           !HasCloudPathPrefix(relative.data(), relative.size());
}
}  // namespace

FuseStorageRoot::~FuseStorageRoot() {
    if (fd_ != -1) ::close(fd_);
}

int FuseStorageRoot::Open(const std::string& path) {
    int fd;
    // Retried when a signal interrupts the open. O_DIRECTORY makes anything but a folder fail here
    // rather than in later calls.
    do fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // The old descriptor is closed only once the new one exists, so a failed Open leaves the
    // former folder and path in use.
    if (fd_ != -1) ::close(fd_);
    fd_ = fd;
    path_ = path;
    return 0;
}

std::shared_ptr<SyncFileInfo> FuseStorageRoot::LookUp(const std::string& path) const {
    int fd = -1;
    const int err = OpenFile(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &fd);
    if (err != 0) {
        // Failure is reported inside a fresh, empty information object, so the caller gets a
        // non-null pointer either way.
        auto failed = std::make_shared<SyncFileInfo>(std::make_shared<FileInfoImpl>());
        failed->SetError(ErrorInfo(static_cast<int32_t>(err)));
        return failed;
    }
    // The descriptor is closed on the next line, so nothing may rely on its number after this
    // construction.
    auto info = std::make_shared<SyncFileInfo>(std::make_shared<FileInfoImpl>(path, fd));
    ::close(fd);
    return info;
}

// On success the caller owns *fd and has to close it; on failure *fd is negative.
int FuseStorageRoot::OpenFile(std::string_view path, int flags, mode_t mode, int* fd) const {
    *fd = FuseFileHandle::OpenBelowRoot(fd_, FuseFileHandle::RelativeToRoot(path_, path), flags, mode);
    return *fd < 0 ? errno : 0;
}

int FuseStorageRoot::OpenHandle(FuseFileHandle& handle, int* fd) const {
    *fd = handle.OpenDescriptor(fd_, path_);
    // The handle keeps the error of its own open, so errno is not consulted here.
    return *fd < 0 ? handle.LastOpenError() : 0;
}

int FuseStorageRoot::Lstat(std::string_view path, struct stat* st) const {
    // A name right below the root: a stat of it that follows no link reaches
    // the same item as the walk, one call instead of three.
    if (const std::string relative = FuseFileHandle::RelativeToRoot(path_, path); IsPlainName(relative)) {
        if (fd_ == -1) return EBADF;
        // Example: "a.txt" takes this branch, while "dir/a.txt" and the folder itself go through
        // Item below.
        return Result(::fstatat(fd_, relative.c_str(), st, AT_SYMLINK_NOFOLLOW));
    }
    const Item item(*this, path);
    if (item.Error() != 0) return item.Error();
    return Result(::fstatat(item.Fd(), "", st, AT_EMPTY_PATH));
}

int FuseStorageRoot::Readlink(std::string_view path, std::string* target) const {
    const Item item(*this, path);
    if (item.Error() != 0) return item.Error();
    // A target may be longer than any buffer guessed; grow until it fits.
    std::vector<char> buffer(256);
    for (;;) {
        // An empty name makes readlinkat read the link that the descriptor stands for.
        const ssize_t n = ::readlinkat(item.Fd(), "", buffer.data(), buffer.size());
        // The empty path names no link when the item is none: readlink's
        // own answer for that is EINVAL.
        if (n < 0) {
            const int err = errno;
            return err == ENOENT && item.NotALink(ENOENT) == 0 ? EINVAL : err;
        }
        // A result that fills the buffer may have been cut, so only a shorter one is accepted. A
        // target of 300 bytes returns 256 at first, then 300 in the buffer of 512; one of exactly
        // 256 also takes a second round.
        if (static_cast<size_t>(n) < buffer.size()) {
            target->assign(buffer.data(), static_cast<size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

int FuseStorageRoot::Access(std::string_view path, int mask) const {
    const Item item(*this, path);
    if (item.Error() != 0) return item.Error();
    return Result(::faccessat(item.Fd(), "", mask, AT_EMPTY_PATH));
}

int FuseStorageRoot::Truncate(std::string_view path, off_t size) const {
    const Item item(*this, path);
    if (item.Error() != 0) return item.Error();
    if (const int err = item.NotALink(ELOOP)) return err;
    // ftruncate refuses an O_PATH descriptor, hence the way through /proc. The link check before
    // it has to come first, as it decides the errno for links.
    return Result(::truncate(item.ProcPath().c_str(), size));
}

int FuseStorageRoot::Chmod(std::string_view path, mode_t mode) const {
    const Item item(*this, path);
    if (item.Error() != 0) return item.Error();
    if (const int err = item.NotALink(EOPNOTSUPP)) return err;
    // fchmod does not take an O_PATH descriptor either, so the mode is set through the /proc path
    // of the pinned item.
    return Result(::chmod(item.ProcPath().c_str(), mode));
}

int FuseStorageRoot::Chown(std::string_view path, uid_t uid, gid_t gid) const {
    const Item item(*this, path);
    if (item.Error() != 0) return item.Error();
    return Result(::fchownat(item.Fd(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW));
}

int FuseStorageRoot::Utimens(std::string_view path, const struct timespec times[2]) const {
    const Item item(*this, path);
    if (item.Error() != 0) return item.Error();
    return Result(::utimensat(item.Fd(), "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW));
}

class FuseStorageRoot::NewName {
public:
    NewName(const FuseStorageRoot& root, std::string_view path) {
        // Splits the path into parent and last component. "a/b//" loses its trailing slashes and
        // gives parent "a" and name "b"; "b" alone has the root as parent.
        std::string relative = FuseFileHandle::RelativeToRoot(root.path_, path);
        while (relative.size() > 1 && relative.back() == '/') relative.pop_back();
        const size_t slash = relative.rfind('/');
        name_ = slash == std::string::npos ? relative : relative.substr(slash + 1);
        // The storage folder itself has an empty relative path and ends here, so it cannot be
        // made, removed, renamed or linked. The check also guarantees that relative is not empty
        // when front() is read below.
        if (name_.empty() || name_ == "." || name_ == "..") {
            error_ = EINVAL;
            return;
        }
        if (relative.front() == '/') {
            error_ = EINVAL;
            return;
        }
        if (slash == std::string::npos) {
            // Borrowed from the root as in Item, so not closed by the destructor.
            fd_ = root.fd_;
            error_ = fd_ == -1 ? EBADF : 0;
            return;
        }
        // Only the parent is opened; the last component need not exist, which lets the same class
        // serve creation and removal.
        fd_ = FuseFileHandle::OpenBelowRoot(root.fd_, relative.substr(0, slash), O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (fd_ < 0) error_ = errno;
        owned_ = fd_ >= 0;
    }
    ~NewName() {
        if (owned_) ::close(fd_);
    }
    NewName(const NewName&) = delete;
    NewName& operator=(const NewName&) = delete;

    int Error() const { return error_; }
    int Fd() const { return fd_; }
    const char* Name() const { return name_.c_str(); }

private:
    std::string name_;
    int fd_ = -1;
    int error_ = 0;
    bool owned_ = false;
};

int FuseStorageRoot::Mkdir(std::string_view path, mode_t mode) const {
    const NewName item(*this, path);
    if (item.Error() != 0) return item.Error();
    return Result(::mkdirat(item.Fd(), item.Name(), mode));
}

int FuseStorageRoot::Mknod(std::string_view path, mode_t mode, dev_t dev) const {
    const NewName item(*this, path);
    if (item.Error() != 0) return item.Error();
    return Result(::mknodat(item.Fd(), item.Name(), mode, dev));
}

int FuseStorageRoot::Symlink(const std::string& target, std::string_view path) const {
    const NewName item(*this, path);
    if (item.Error() != 0) return item.Error();
    // The target is stored as text and not resolved here, so it may name something that does not
    // exist.
    return Result(::symlinkat(target.c_str(), item.Fd(), item.Name()));
}

int FuseStorageRoot::Unlink(std::string_view path) const {
    const NewName item(*this, path);
    if (item.Error() != 0) return item.Error();
    // Without AT_REMOVEDIR the call refuses folders; Rmdir passes that flag and refuses everything
    // else.
    return Result(::unlinkat(item.Fd(), item.Name(), 0));
}

int FuseStorageRoot::Rmdir(std::string_view path) const {
    const NewName item(*this, path);
    if (item.Error() != 0) return item.Error();
    return Result(::unlinkat(item.Fd(), item.Name(), AT_REMOVEDIR));
}

int FuseStorageRoot::Rename(std::string_view from, std::string_view to, unsigned flags) const {
    const NewName source(*this, from);
    if (source.Error() != 0) return source.Error();
    // Both parents stay open until the rename is done. The source is resolved first, so its error
    // wins when both paths are bad.
    const NewName target(*this, to);
    if (target.Error() != 0) return target.Error();
    return Result(::renameat2(source.Fd(), source.Name(), target.Fd(), target.Name(), flags));
}

int FuseStorageRoot::Link(std::string_view from, std::string_view to) const {
    const NewName source(*this, from);
    if (source.Error() != 0) return source.Error();
    const NewName target(*this, to);
    if (target.Error() != 0) return target.Error();
    // Without AT_SYMLINK_FOLLOW a link at the end is linked as itself.
    return Result(::linkat(source.Fd(), source.Name(), target.Fd(), target.Name(), 0));
}

namespace {
// Folds only A to Z: "Q" equals "q", while bytes outside ASCII have to match exactly.
bool SameIgnoringAsciiCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        const char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    // The loop stops at the end of the shorter name; the two are equal only if both ended there.
    // "ab" against "abc" compares NUL with "c" and fails.
    return *a == *b;
}
}  // namespace

int FuseStorageRoot::FindNameCases(std::string_view path, bool* exact, std::string* other) const {
    *exact = false;
    // Both results are cleared before anything can fail, so the caller never sees values of an
    // earlier call.
    other->clear();
    const NewName item(*this, path);
    if (item.Error() != 0) return item.Error();
    // An O_PATH descriptor lists nothing: the folder is opened again through it.
    const int fd = ::openat(item.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Saved before close can change it. fdopendir takes over the descriptor only on success,
        // after which closedir closes it.
        const int err = errno;
        ::close(fd);
        return err;
    }
    // The scan goes on after an exact hit, since both results may apply. With "A.txt", "a.TXT" and
    // "a.txt" listed in that order, asking for "a.txt" sets exact and gives "A.txt" as other; the
    // listing order is not sorted.
    while (const struct dirent* entry = ::readdir(dir)) {
        if (!SameIgnoringAsciiCase(entry->d_name, item.Name())) continue;
        if (std::string_view(entry->d_name) == item.Name()) *exact = true;
        else if (other->empty()) *other = entry->d_name;
    }
    ::closedir(dir);
    return 0;
}

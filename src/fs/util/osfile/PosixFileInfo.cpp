#include "fs/util/osfile/PosixFileInfo.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "fs/posix/LocalFS.h"

namespace {

constexpr char kStreamPrefix[] = "user.";
constexpr size_t kStreamPrefixLen = sizeof kStreamPrefix - 1;

// One statx call gives the stat fields and the birth time.
bool StatxToStat(int dirfd, const char* path, int flags, struct stat* st, uint64_t* birth) {
    struct statx sx;
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    *birth = (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec > 0 ? static_cast<uint64_t>(sx.stx_btime.tv_sec) : 0;
    return true;
}

// The stored path is the real one: a folder above the item reached through a
// link, or a trailing "/", leaves the requested text different although no
// name differs. Matches when the real parent joined with the requested final
// name is the stored path.
bool SameThroughLinkedFolders(const std::string& path, const std::string& stored) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const size_t slash = path.rfind('/', end - 1);
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    char* real = ::realpath(parent.c_str(), nullptr);
    if (real == nullptr) return false;
    std::string joined = real;
    std::free(real);
    if (joined.back() != '/') joined.push_back('/');
    joined.append(path, nameAt, end - nameAt);
    return joined == stored;
}

}  // namespace

// ---- FileInfoImpl ----

FileInfoImpl::FileInfoImpl() = default;

FileInfoImpl::FileInfoImpl(const std::string& path, uint32_t flags) : FileInfoImplBase(path) { Refresh(flags); }

FileInfoImpl::FileInfoImpl(const std::string& folderPath, const DirectoryEntry& entry)
    : FileInfoImplBase(JoinEntryPath(folderPath, entry.GetName())) {
    const PosixListingRecord* record = entry.GetRecord<PosixListingRecord>();
    if (record == nullptr || record->entry == nullptr || record->folderFd < 0) {
        Refresh(0);
        return;
    }
    const char* name = record->entry->d_name;
    FinishLookup(StatxToStat(record->folderFd, name, AT_SYMLINK_NOFOLLOW, &st_, &birthTime_), record->folderFd, name);
}

FileInfoImpl::FileInfoImpl(const std::string& path, int fd) : FileInfoImplBase(path) {
    if (!StatxToStat(fd, "", AT_EMPTY_PATH, &st_, &birthTime_)) error_.system_error = errno;
}

std::string FileInfoImpl::JoinEntryPath(const std::string& folderPath, std::string_view name) {
    const char sep = !folderPath.empty() && folderPath[0] == '\\' ? '\\' : '/';
    std::string path;
    path.reserve(folderPath.size() + 1 + name.size());
    path = folderPath;
    // A folder path ending in its separator (the root "/" included) is not doubled.
    if (path.empty() || path.back() != sep) path.push_back(sep);
    path += name;
    return path;
}

bool FileInfoImpl::StatPath(bool follow) {
    return StatxToStat(AT_FDCWD, path_.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, &st_, &birthTime_);
}

bool FileInfoImpl::Refresh(uint32_t flags) {
    if (flags & (LOOKUP_CHECK_STORED_NAME | LOOKUP_FETCH_STORED_NAME)) {
        std::string stored;
        bool exact = LocalFS::IsPathCaseExact(path_, &stored);
        if (!exact && !stored.empty()) exact = SameThroughLinkedFolders(path_, stored);
        if (!stored.empty()) name_ = std::move(stored);
        if ((flags & LOOKUP_CHECK_STORED_NAME) && !exact) {
            error_.system_error = ENOENT;
            return false;
        }
    }
    return FinishLookup(StatPath((flags & LOOKUP_FOLLOW_SYMLINK) != 0), AT_FDCWD, path_.c_str());
}

bool FileInfoImpl::FinishLookup(bool found, int folderFd, const char* name) {
    if (!found) {
        error_.system_error = errno;
        return false;
    }
    if (S_ISLNK(st_.st_mode)) {
        int err = 0;
        symlinkTarget_ = LocalFS::ReadSymlinkAt(folderFd, name, &err);
        if (err != 0) error_.system_error = err;
    }
    return !error_.HasError();
}

bool FileInfoImpl::IsFile() const { return !error_.HasError() && S_ISREG(st_.st_mode); }
bool FileInfoImpl::IsDirectory() const { return !error_.HasError() && S_ISDIR(st_.st_mode); }
bool FileInfoImpl::IsSymlink() const { return !error_.HasError() && S_ISLNK(st_.st_mode); }
bool FileInfoImpl::IsExecutable() const { return !error_.HasError() && (st_.st_mode & 0111) != 0; }

FileID FileInfoImpl::GetFileID() const {
    return FileID{static_cast<uint64_t>(st_.st_dev), static_cast<uint64_t>(st_.st_ino)};
}

uint64_t FileInfoImpl::GetDeviceID() const {
    if (path_.empty() || error_.HasError()) return static_cast<uint64_t>(-1);
    return static_cast<uint64_t>(st_.st_dev);
}

std::string FileInfoImpl::GetOwnerName() const { return UserGroupNameCache::GetUserName(st_.st_uid); }
std::string FileInfoImpl::GetGroupName() const { return UserGroupNameCache::GetGroupName(st_.st_gid); }

const std::string& FileInfoImpl::GetAcl() const {
    static const std::string empty;
    return empty;
}

bool FileInfoImpl::Exists() const { return error_.system_error != ENOENT && error_.system_error != ENOTDIR; }
bool FileInfoImpl::IsNotFound() const { return error_.system_error == ENOENT || error_.system_error == ENOTDIR; }

// Streams are the "user." extended attributes; other namespaces belong to
// the system and are not streams.
bool FileInfoImpl::GetStreams() {
    streams_.clear();
    std::vector<char> names(1024);
    ssize_t n;
    for (;;) {
        n = ::llistxattr(path_.c_str(), names.data(), names.size());
        if (n >= 0) break;
        if (errno != ERANGE) {
            error_.system_error = errno;
            return false;
        }
        names.resize(names.size() + 1024);
    }
    for (ssize_t i = 0; i < n;) {
        const char* name = names.data() + i;
        const size_t len = ::strnlen(name, static_cast<size_t>(n - i));
        i += static_cast<ssize_t>(len) + 1;
        if (len <= kStreamPrefixLen || std::memcmp(name, kStreamPrefix, kStreamPrefixLen) != 0) continue;
        const ssize_t size = ::lgetxattr(path_.c_str(), name, nullptr, 0);
        if (size > 0)
            streams_.emplace_back(std::string(name + kStreamPrefixLen, len - kStreamPrefixLen),
                                  static_cast<uint32_t>(size));
    }
    return true;
}

bool FileInfoImpl::MayHaveStreams() const {
    // The size of the name list only: a failed call tells nothing.
    return ::llistxattr(path_.c_str(), nullptr, 0) != 0;
}

// ---- DirectoryEnumImpl ----

DirectoryEnumImpl::DirectoryEnumImpl(const std::string& path, uint32_t /*flags*/) {
    if (path.empty()) return;
    dir_ = ::opendir(path.c_str());
    if (dir_ == nullptr) {
        error_.system_error = errno;
        return;
    }
    Next(true);
}

DirectoryEnumImpl::~DirectoryEnumImpl() {
    if (dir_ != nullptr) ::closedir(dir_);
}

bool DirectoryEnumImpl::Next(bool /*first*/) {
    if (dir_ == nullptr || error_.HasError()) return IsValid();
    for (;;) {
        errno = 0;
        entry_ = ::readdir(dir_);
        if (entry_ == nullptr) {
            error_.system_error = errno;
            ::closedir(dir_);
            dir_ = nullptr;
            break;
        }
        const char* n = entry_->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        break;
    }
    entryType_ = ReadEntryType();
    record_ = {entry_, dir_ != nullptr ? ::dirfd(dir_) : -1};
    return IsValid();
}

bool DirectoryEnumImpl::IsValid() const { return dir_ != nullptr || error_.HasError(); }

FileType DirectoryEnumImpl::ReadEntryType() const {
    if (entry_ == nullptr) return FT_NONE;
    unsigned char type = entry_->d_type;
    if (type == DT_UNKNOWN && dir_ != nullptr) {
        // Some file systems leave the type to a stat of the entry.
        struct stat st;
        if (::fstatat(::dirfd(dir_), entry_->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
    }
    switch (type) {
        case DT_DIR: return FT_DIRECTORY;
        case DT_REG: return FT_FILE;
        case DT_LNK: return FT_SYMLINK;
        default: return FT_NONE;
    }
}

DirectoryEntry DirectoryEnumImpl::GetEntry() const {
    if (entry_ == nullptr) return DirectoryEntry();
    return DirectoryEntry(entry_->d_name, entryType_, record_);
}

// ---- UserGroupNameCache ----

namespace {

template <class K, class V>
struct LockedMap {
    std::shared_mutex mutex;
    std::unordered_map<K, V> map;

    bool Find(const K& key, V* out) {
        std::shared_lock lock(mutex);
        auto it = map.find(key);
        if (it == map.end()) return false;
        *out = it->second;
        return true;
    }
    void Store(const K& key, const V& value) {
        std::unique_lock lock(mutex);
        map[key] = value;
    }
};

struct NameCache {
    LockedMap<uint32_t, std::string> userNames;
    LockedMap<uint32_t, std::string> groupNames;
    LockedMap<std::string, uint32_t> groupIds;
    LockedMap<std::string, uint32_t> userIds;
};

NameCache& Cache() {
    static NameCache cache;
    return cache;
}

// Runs a reentrant database query with a buffer that doubles while the
// answer is ERANGE; the filled record or null.
template <class Rec, class Query>
bool AskDatabase(Rec* rec, std::vector<char>& buf, Query query) {
    buf.assign(4096, 0);
    for (;;) {
        Rec* result = nullptr;
        const int rc = query(rec, buf.data(), buf.size(), &result);
        if (rc == ERANGE) {
            buf.assign(buf.size() * 2, 0);
            continue;
        }
        return rc == 0 && result != nullptr;
    }
}

}  // namespace

namespace UserGroupNameCache {

std::string GetUserName(uint32_t uid) {
    std::string name;
    if (Cache().userNames.Find(uid, &name)) return name;
    struct passwd pw;
    std::vector<char> buf;
    if (!AskDatabase(&pw, buf, [uid](passwd* r, char* b, size_t n, passwd** out) {
            return ::getpwuid_r(uid, r, b, n, out);
        }))
        return std::string();
    name = pw.pw_name;
    Cache().userNames.Store(uid, name);
    return name;
}

std::string GetGroupName(uint32_t gid) {
    std::string name;
    if (Cache().groupNames.Find(gid, &name)) return name;
    struct group gr;
    std::vector<char> buf;
    if (!AskDatabase(&gr, buf, [gid](group* r, char* b, size_t n, group** out) {
            return ::getgrgid_r(gid, r, b, n, out);
        }))
        return std::string();
    name = gr.gr_name;
    Cache().groupNames.Store(gid, name);
    return name;
}

std::pair<bool, uint32_t> FindGroupId(const std::string& name) {
    uint32_t id = 0;
    if (Cache().groupIds.Find(name, &id)) return {true, id};
    struct group gr;
    std::vector<char> buf;
    if (!AskDatabase(&gr, buf, [&name](group* r, char* b, size_t n, group** out) {
            return ::getgrnam_r(name.c_str(), r, b, n, out);
        }))
        return {false, 0};
    Cache().groupIds.Store(name, gr.gr_gid);
    return {true, gr.gr_gid};
}

std::pair<bool, uint32_t> FindUserId(const std::string& name) {
    uint32_t id = 0;
    if (Cache().userIds.Find(name, &id)) return {true, id};
    struct passwd pw;
    std::vector<char> buf;
    if (!AskDatabase(&pw, buf, [&name](passwd* r, char* b, size_t n, passwd** out) {
            return ::getpwnam_r(name.c_str(), r, b, n, out);
        }))
        return {false, 0};
    Cache().userIds.Store(name, pw.pw_uid);
    return {true, pw.pw_uid};
}

}  // namespace UserGroupNameCache

// ---- LocalFS routines on lookups ----

namespace LocalFS {

std::string ReadSymlink(const std::string& path, int* error) { return ReadSymlinkAt(AT_FDCWD, path.c_str(), error); }

std::string ReadSymlinkAt(int folderFd, const char* name, int* error) {
    std::vector<char> buf(1024, 0);
    for (;;) {
        const ssize_t n = ::readlinkat(folderFd, name, buf.data(), buf.size());
        if (n < 0) {
            if (error) *error = errno;
            return std::string();
        }
        // A full buffer may have cut the target short.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.assign(buf.size() * 2, 0);
    }
}

uint64_t GetFolderSize(const std::string& folder) {
    if (!IsFolder(folder.c_str())) return 0;
    std::string base = folder;
    if (base.empty() || base.back() != '/') base.push_back('/');
    std::vector<std::string> names;
    FindFiles(&names, base.c_str(), "*");
    uint64_t total = 0;
    for (const std::string& name : names) {
        const std::string path = base + name;
        FileInfoImpl info(path, LOOKUP_CHECK_STORED_NAME);
        if (info.IsFile())
            total += info.GetSize();
        else if (info.IsDirectory())
            total += GetFolderSize(path);
    }
    return total;
}

uint32_t GetFileAttributes(const std::string& path) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const std::string user = UserGroupNameCache::GetUserName(uid);
    std::vector<gid_t> groups(32);
    if (!user.empty()) {
        for (;;) {
            int count = static_cast<int>(groups.size());
            if (::getgrouplist(user.c_str(), gid, groups.data(), &count) >= 0) {
                groups.resize(static_cast<size_t>(count));
                break;
            }
            groups.resize(std::max(groups.size() * 2, static_cast<size_t>(count)));
        }
    } else {
        groups.assign(1, gid);
    }

    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
    return AttributesFromStat(st, uid, groups);
}

uint32_t AttributesFromStat(const struct stat& st, uid_t uid, const std::vector<gid_t>& groups) {
    uint32_t attrs = 0;
    if (S_ISDIR(st.st_mode)) attrs |= 0x10;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) attrs |= 0x40;
    if (S_ISLNK(st.st_mode)) attrs |= 0x400;

    bool r = false, w = false, x = false;
    if (uid == 0 || uid == st.st_uid) {
        r = (st.st_mode & S_IRUSR) != 0;
        w = (st.st_mode & S_IWUSR) != 0;
        x = (st.st_mode & S_IXUSR) != 0;
    }
    // Only the item's own group grants the group bits; membership of group 0
    // gives no rights of its own.
    for (gid_t g : groups) {
        if (g != st.st_gid) continue;
        r = r || (st.st_mode & S_IRGRP) != 0;
        w = w || (st.st_mode & S_IWGRP) != 0;
        x = x || (st.st_mode & S_IXGRP) != 0;
    }
    r = r || (st.st_mode & S_IROTH) != 0;
    w = w || (st.st_mode & S_IWOTH) != 0;
    x = x || (st.st_mode & S_IXOTH) != 0;

    if (st.st_mode & S_IROTH) attrs |= 0x8000;
    if (r && w)
        attrs |= 0x80;
    else if (r)
        attrs |= 0x1;
    else if (w)
        attrs |= 0x4000;
    if (x) attrs |= 0x8;
    return attrs;
}

}  // namespace LocalFS

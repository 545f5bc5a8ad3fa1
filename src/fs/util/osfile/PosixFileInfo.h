#pragma once
// The local lookup and folder listing, the process-wide user and group name
// cache, and the local-file-layer routines built on them.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/util/FileInfo.h"

// The record of a local listing entry: the system's entry and the open
// folder it was read from, so a lookup of the entry walks no path.
struct PosixListingRecord {
    const struct dirent* entry = nullptr;
    int folderFd = -1;
};

class FileInfoImpl : public FileInfoImplBase {
public:
    // The empty lookup: no path, zero stat record, clear error.
    FileInfoImpl();
    // Looks the path up with the flags.
    FileInfoImpl(const std::string& path, uint32_t flags);
    // Looks up a listing entry of any storage by its name: the folder path
    // joined with the entry name, name field left empty, flags 0. A local
    // entry is looked up relative to its listing's open folder.
    FileInfoImpl(const std::string& folderPath, const DirectoryEntry& entry);
    // Describes an open descriptor (fstat), without a refresh; path is the
    // descriptor's path. Flags are uint32_t, so they never land here.
    FileInfoImpl(const std::string& path, int fd);

    const struct stat* GetStat() const override { return &st_; }
    bool IsFile() const override;
    bool IsDirectory() const override;
    bool IsSymlink() const override;
    bool IsExecutable() const override;
    uint64_t GetSize() const override { return static_cast<uint64_t>(st_.st_size); }
    FileID GetFileID() const override;
    uint64_t GetModificationTime() const override { return static_cast<uint64_t>(st_.st_mtim.tv_sec); }
    // 0 when the file system keeps no birth time.
    uint64_t GetCreationTime() const override { return birthTime_; }
    uint64_t GetAccessTime() const override { return static_cast<uint64_t>(st_.st_atim.tv_sec); }
    uint64_t GetDeviceID() const override;
    uint32_t GetUID() const override { return st_.st_uid; }
    uint32_t GetGID() const override { return st_.st_gid; }
    std::string GetOwnerName() const override;
    std::string GetGroupName() const override;
    uint32_t GetPermissions() const override { return st_.st_mode & 0777; }
    const std::string& GetAcl() const override;
    bool Refresh(uint32_t flags) override;
    bool Exists() const override;
    bool IsNotFound() const override;
    bool GetStreams() override;
    bool MayHaveStreams() const override;
    bool IsAclAvailable(const ShareContext*) const override { return true; }

    // The folder path, a separator and the name (a lone separator is not
    // doubled; a backslash when the folder path starts with one).
    static std::string JoinEntryPath(const std::string& folderPath, std::string_view name);

private:
    bool StatPath(bool follow);
    // After a stat: the errno on failure, a link's target on success, the
    // link named relative to the folder descriptor (AT_FDCWD: the path).
    bool FinishLookup(bool found, int folderFd, const char* name);

    struct stat st_ {};
    uint64_t birthTime_ = 0;
};

class DirectoryEnumImpl : public DirectoryEnumImplBase {
public:
    // Opens the folder and moves to its first entry; an empty path opens
    // nothing. The flags are not used.
    DirectoryEnumImpl(const std::string& path, uint32_t flags);
    ~DirectoryEnumImpl() override;

    // The record is a PosixListingRecord.
    DirectoryEntry GetEntry() const override;
    const ErrorInfo& GetError() const override { return error_; }
    bool Next(bool first) override;
    bool IsValid() const override;

private:
    FileType ReadEntryType() const;

    struct dirent* entry_ = nullptr;
    // The current entry's, read when the listing moves to it.
    FileType entryType_ = FT_NONE;
    PosixListingRecord record_;
    DIR* dir_ = nullptr;
    ErrorInfo error_;
};

// Process-wide id <-> name maps of users and groups. Names the system does
// not know give empty texts and are asked again next time.
namespace UserGroupNameCache {
std::string GetUserName(uint32_t uid);
std::string GetGroupName(uint32_t gid);
std::pair<bool, uint32_t> FindGroupId(const std::string& name);
std::pair<bool, uint32_t> FindUserId(const std::string& name);
}  // namespace UserGroupNameCache

namespace LocalFS {
// The link's target text as stored; "" with *error = errno on failure.
std::string ReadSymlink(const std::string& path, int* error);
// The same for a name relative to a folder descriptor.
std::string ReadSymlinkAt(int folderFd, const char* name, int* error);
// Sum of the sizes of the regular files below the folder; 0 unless a folder.
uint64_t GetFolderSize(const std::string& folder);
// Attribute word for the effective user: 0x10 folder, 0x40 device, FIFO or
// socket, 0x400 link, 0x80 read-write, 0x1 read-only, 0x4000 write-only,
// 0x8 executable, 0x8000 readable by others. All ones when lstat fails.
uint32_t GetFileAttributes(const std::string& path);
// The same word from an item's lstat result for a user and that user's
// groups: uid 0 or the owner gets the owner bits, a user in the item's own
// group the group bits, everyone the other bits.
uint32_t AttributesFromStat(const struct stat& st, uid_t uid, const std::vector<gid_t>& groups);
}  // namespace LocalFS

#pragma once
// What the on-demand volume knows of a process that calls it: its
// executable path and whether the folder's download block list
// (fs_fuse_download_block_list) keeps it from starting downloads. The
// volume holds one cache per volume, so that the path is not read again
// and the list not matched again for every request of a busy process.
//
// Threads: core thread only (the requests' core steps), like the rest of
// the volume's lists; no lock.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

struct FuseProcessInfo {
    // In seconds of the core's steady clock (CoreNow).
    int64_t expiry = 0;
    bool blocked = false;
    // Empty when it could not be read.
    std::string path;
};

class FuseProcessInfoCache {
public:
    static constexpr int64_t kLifetimeSeconds = 5;

    // logPrefix begins the lines about unreadable executables: the volume's
    // own "FUSE[%R] [%p] [volume] [null]: ".
    explicit FuseProcessInfoCache(std::string logPrefix) : logPrefix_(std::move(logPrefix)) {}

    // The facts of pid, read anew when the cached ones are older than
    // kLifetimeSeconds; blockList is the folder's current block list.
    FuseProcessInfo Get(pid_t pid, std::string_view blockList);

    // Whether path contains one of the ";"-separated items of blockList,
    // letter case ignored (ASCII); empty items match nothing, and an empty
    // path (unreadable executable) is never blocked.
    static bool IsBlocked(std::string_view path, std::string_view blockList);
    // The target of /proc/<pid>/exe; empty with errno set when unreadable
    // (a process of another user, a zombie, one that is gone).
    static std::string ReadExecutablePath(pid_t pid);

private:
    std::string logPrefix_;
    std::unordered_map<pid_t, FuseProcessInfo> records_;
};

#pragma once
// Replacing a state file (settings, sync.dat, debug.txt, vault items, the
// peer id): one way for every writer, so that a failed step or a crash at any
// point leaves a complete file for the loader. The contents go to a temporary
// name and are synced to the medium; renames, each result checked, put them in
// place; the folder is synced so that the new name survives a crash as well.
//
// Threads: any; writers of one path serialise themselves. The system-call
// table is process-wide and only swapped by tests.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

struct ReplaceFileOptions {
    // The temporary name; empty: a unique "<path>.XXXXXX", removed on failure.
    // A fixed name (a companion the loader reads) stays only when complete
    // and the current file was already moved aside: it is the newest copy.
    std::string tempPath;
    // Where the current file goes before the new one takes its name; empty:
    // it is replaced.
    std::string keepOldAs;
    mode_t mode = 0600;
    // Checks the synced temporary file before it replaces anything.
    std::function<bool(const std::string& tempPath)> verify;
};

// 0, or the errno of the step that failed (EIO when a check failed).
int ReplaceFile(const std::string& path, const void* data, size_t length, const ReplaceFileOptions& options = {});

// The system calls ReplaceFile makes. Tests put failing ones in place.
struct ReplaceFileCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, size_t length);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
};
const ReplaceFileCalls& DefaultReplaceFileCalls();
// Null restores the defaults.
void SetReplaceFileCalls(const ReplaceFileCalls* calls);

#pragma once
// What the download popover shows: per process that waits for files of an
// on-demand volume, the three largest of those files and how many it waits
// for in all, and the core's current rates. Values only: the collection
// (PopoverDataProvider) fills them on the core thread, the view reads them
// on the shell's loop.
//
// A file keeps its folder's id and its path in the folder, never the
// entry's address: the entry may be gone by the time the user cancels, so
// the cancel looks it up again under the core lock.
//
// Threads: a value belongs to whoever holds it. PrepareData reads /proc and
// runs without the core lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class SyncFileEntry;

struct PopoverStatusData {
    int64_t upSpeed = 0;  // bytes per second
    int64_t downSpeed = 0;
    bool operator==(const PopoverStatusData&) const = default;
};

// One waited file.
struct PopoverBlockingDownloadDataItem {
    std::string fileName;
    uint64_t transferId = 0;  // the folder's key (SyncManager::GetTransferById)
    std::string path;         // relative to the folder's root
    uint64_t fileSize = 0;
    int32_t progress = 0;  // 0 to 100

    // Core lock held.
    static PopoverBlockingDownloadDataItem FromEntry(uint64_t transferId, const SyncFileEntry& entry);
    // The pieces present in percent of all pieces, truncated; 0 for an empty
    // file, a folder, or a file whose pieces are not known yet.
    static int32_t Progress(const SyncFileEntry& entry);
};

// How the process walk reads a process: its executable's path (empty when
// it cannot be read) and its parent (none when it cannot be read).
struct PopoverProcessSource {
    std::function<std::string(int32_t pid)> executablePath;
    std::function<std::optional<int32_t>(int32_t pid)> parentPid;

    // /proc/<pid>/exe and the fourth field of /proc/<pid>/stat.
    static const PopoverProcessSource& Proc();
};

// One waiting process and the application it belongs to.
struct PopoverBlockingDownloadAppItem {
    // A process tree deeper than this is not believed.
    static constexpr int kMaxWalkSteps = 64;

    int32_t pid = 0;
    // The process whose executable lies inside an application folder; 0 when
    // the walk found none.
    int32_t ppid = 0;
    // That application folder, or the requester's own executable when none
    // was found.
    std::string appPath;

    explicit PopoverBlockingDownloadAppItem(int32_t requester = 0) : pid(requester) {}
    // Equality is the process's.
    bool operator==(const PopoverBlockingDownloadAppItem& other) const { return pid == other.pid; }

    // Walks up from pid to the nearest process whose executable lies in an
    // application folder. Stops at process 1 or 0 (0 may name itself as its
    // parent), at a process that cannot be read, and after kMaxWalkSteps.
    void PrepareData(const PopoverProcessSource& source = PopoverProcessSource::Proc());

    // The path names an application folder: it contains ".app".
    static bool IsApplicationPath(const std::string& path);
    // The path cut just after its first ".app"; the whole path without one.
    static std::string AppPathFromBinaryPath(const std::string& path);
    // "<pid> <comm> <state> <ppid> ...": comm may hold spaces and
    // parentheses, so the fields are read after its last ')'.
    static std::optional<int32_t> ParentFromStat(const std::string& statLine);
};

// One waiting process with its largest files.
struct PopoverBlockingDownloadItem {
    static constexpr size_t kMaxItems = 3;

    PopoverBlockingDownloadAppItem app;
    std::vector<PopoverBlockingDownloadDataItem> items;  // at most kMaxItems, largest first
    int64_t itemsCount = 0;                              // every file the process waits for
};

struct PopoverData {
    std::vector<PopoverBlockingDownloadItem> appBlockingDownloads;  // ascending process ids
    PopoverStatusData statusData;
    // gui.use_bits, read with the rest under the core lock: sizes and rates
    // in bits.
    bool useBits = false;
};

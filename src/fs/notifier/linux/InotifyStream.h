#pragma once
// One inotify instance over a set of roots and the run-loop thread that
// reads it: a watch on every folder below each root, kernel events turned
// into flagged full paths (see FolderEventFlag) for the watcher's queue.
//
// A folder that appears under a root is watched and then listed at once, its
// items reported as created, so nothing made before its watch existed is
// missed. The two halves of a rename are paired by their cookie and queued
// together; a half without partner becomes a removal or a creation. An
// event the agent's own change caused (OwnChanges) is not queued at all;
// a folder the agent made is watched and listed all the same.
//
// Threads: Create, Start, Stop and the destructor on the owner's thread; the
// rest on the run-loop thread. Stop wakes the thread through an eventfd and
// joins it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/notifier/OwnChanges.h"
#include "fs/notifier/linux/SyncFolderNotifyImpl.h"
#include "util/threads/PosixThread.h"

class InotifyStream {
public:
    // Null when the inotify instance (its errno in *instanceError, else 0)
    // or the wake-up eventfd cannot be made. Each root in `rescanRoots` is
    // reported as events lost once the watches are in place.
    static std::unique_ptr<InotifyStream> Create(InotifyStreamSink* sink, std::vector<std::string> roots,
                                                 std::vector<std::string> rescanRoots, int* instanceError);
    // Stops the thread when it runs.
    ~InotifyStream();
    InotifyStream(const InotifyStream&) = delete;
    InotifyStream& operator=(const InotifyStream&) = delete;

    bool Start();
    void Stop();

    // Test seam: replaces inotify_add_watch (null restores it).
    using AddWatchFn = int (*)(int fd, const char* path, uint32_t mask);
    static void SetAddWatchForTesting(AddWatchFn fn);
    // Test seam: replaces inotify_init1 (null restores it). A full descriptor
    // table cannot stand in for it under UBSan, whose type checks need a pipe.
    using InitFn = int (*)(int flags);
    static void SetInitForTesting(InitFn fn);

private:
    struct Root {
        std::string path;
        int wd = -1;
        bool gone = false;
    };
    struct Watch {
        std::string path;
        size_t root = 0;
    };
    struct HeldMove {
        std::string path;
        uint32_t cookie = 0;
        uint32_t kind = 0;
        bool held = false;
    };

    InotifyStream(InotifyStreamSink* sink, int inotifyFd, int wakeFd, std::vector<std::string> roots,
                  std::vector<std::string> rescanRoots);

    static void* Entry(void* self);
    void Run();
    void ReadEvents();
    void HandleEvent(int wd, uint32_t mask, uint32_t cookie, const char* name);
    void FlushHeldMove();
    // Watches the folder and every folder below it; with report, each item
    // found is queued as created. On the watch limit the walk ends and the
    // folder is reported as events lost.
    void WatchTree(const std::string& folder, size_t root, bool report);
    int AddWatch(const std::string& path, size_t root, bool isRoot);
    void ForgetWatch(int wd);
    void UnwatchTree(const std::string& folder);
    void MoveTree(const std::string& from, const std::string& to, size_t root);
    // Folders made in a watched folder and gone before their watch was set
    // (a folder above them renamed at once) are watched where the rename
    // took them.
    void WatchMissedBelow(const std::string& from, const std::string& to, size_t root);
    void RootGone(size_t root);
    void Emit(std::string path, uint32_t flags);

    InotifyStreamSink* sink_;
    int inotifyFd_;
    int wakeFd_;
    std::vector<Root> roots_;
    std::vector<std::string> rescanRoots_;
    std::unordered_map<int, Watch> byWd_;
    std::map<std::string, int> byPath_;
    // Folders whose watch found nothing at their path: gone, or moved with a
    // folder above them whose rename is still to be read.
    std::set<std::string> missed_;
    HeldMove heldMove_;
    // The items looked at for the events of the last read.
    OwnChanges::Looks looks_;
    std::vector<FolderEvent> out_;
    std::unique_ptr<char[]> buffer_;
    bool limitLogged_ = false;
    std::atomic<bool> stop_{false};
    PosixThread thread_;
};

#pragma once
// The folder watcher of local disks, on inotify.
//
// One inotify stream (InotifyStream) over all roots, read by its run-loop
// thread, which turns the kernel's events into flagged paths and queues them;
// a dispatch thread hands the queue to the receiver once per second, pairing
// the two halves of a rename. The flags keep the values and names of the
// event service the watcher was first written for, so the log reads alike on
// every platform.
//
// Threads: AddPath, RemovePath, Update, IsWatching, construction and
// destruction on the owner's (core) thread. The queue is shared with the
// run-loop thread under the queue lock; the published run loop under the
// run-loop lock. No two of these locks are held at once, and none is held
// while calling the receiver. The run-loop thread itself tells the receiver
// OnNotifyWatchStarted once its watches are in place.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/ErrorInfo.h"
#include "fs/notifier/SyncFolderNotify.h"
#include "util/threads/PosixThread.h"

enum FolderEventFlag : uint32_t {
    kFolderEventMustScanSubDirs = 0x1,
    kFolderEventUserDropped = 0x2,
    kFolderEventKernelDropped = 0x4,
    kFolderEventIdsWrapped = 0x8,
    kFolderEventHistoryDone = 0x10,
    kFolderEventRootChanged = 0x20,
    kFolderEventMount = 0x40,
    kFolderEventUnmount = 0x80,
    kFolderEventItemCreated = 0x100,
    kFolderEventItemRemoved = 0x200,
    kFolderEventItemInodeMetaMod = 0x400,
    kFolderEventItemRenamed = 0x800,
    kFolderEventItemModified = 0x1000,
    kFolderEventItemFinderInfoMod = 0x2000,
    kFolderEventItemChangeOwner = 0x4000,
    kFolderEventItemXattrMod = 0x8000,
    kFolderEventItemIsFile = 0x10000,
    kFolderEventItemIsDir = 0x20000,
    kFolderEventItemIsSymlink = 0x40000,
    // With MustScanSubDirs: the watcher's own restart, not a loss.
    kFolderEventWatchRestarted = 0x80000,
    // With ItemRenamed: the old path of a rename the kernel paired; its new
    // path is the next event.
    kFolderEventRenameSource = 0x100000,
};

// Names of the set flags in increasing bit order, joined by " | ".
std::string FolderEventFlagNames(uint32_t flags);

// One queued event: a full path and its flags.
struct FolderEvent {
    std::string path;
    uint32_t flags = 0;
};

class InotifyStream;

// What the run-loop thread reports to its watcher.
class InotifyStreamSink {
public:
    // Appends the events, in order, to the queue. Empties `events`.
    virtual void QueueEvents(std::vector<FolderEvent>& events) = 0;
    // The stream's watches are in place and it reads events.
    virtual void PublishRunLoop(InotifyStream* stream) = 0;
    // The stream stopped reading; its thread is ending.
    virtual void WithdrawRunLoop(InotifyStream* stream) = 0;
    // The system refused a watch (the watch limit, for one).
    virtual void OnWatchError(const ErrorInfo& error) = 0;

protected:
    ~InotifyStreamSink() = default;
};

class SyncFolderNotifyImpl : public SyncFolderNotify, private InotifyStreamSink {
public:
    explicit SyncFolderNotifyImpl(SyncFolderNotifyCallback* callback);
    ~SyncFolderNotifyImpl() override;

    void AddPath(const std::string& path, bool subscribeRecursively) override;
    void RemovePath(const std::string& path) override;
    bool IsWatching(const std::string& path) override;
    int32_t SetConvert83Names(bool convert) override;
    void Update() override;

    // The last watch the system refused: SE_FS_TOO_MANY_SUBSCRIPTIONS with
    // ENOSPC when its watch limit was reached (or EMFILE/ENFILE when no
    // inotify instance could be made); no error otherwise. Any thread.
    ErrorInfo GetLastError() const;

private:
    void QueueEvents(std::vector<FolderEvent>& events) override;
    void PublishRunLoop(InotifyStream* stream) override;
    void WithdrawRunLoop(InotifyStream* stream) override;
    void OnWatchError(const ErrorInfo& error) override;

    static void* DispatchEntry(void* self);
    void DispatchLoop();
    void Dispatch(const FolderEvent& event);
    void RestartStream();

    // Core thread.
    std::vector<std::string> roots_;
    std::unique_ptr<InotifyStream> stream_;
    std::vector<std::string> streamRoots_;  // the roots stream_ watches
    bool rootsChanged_ = false;
    std::atomic<bool> starting_{false};

    std::recursive_mutex queueLock_;
    std::vector<FolderEvent> queue_;

    mutable std::recursive_mutex runLoopLock_;
    InotifyStream* runLoop_ = nullptr;
    ErrorInfo lastError_;

    std::atomic<bool> stop_{false};
    std::mutex sleepLock_;
    std::condition_variable sleepWake_;
    PosixThread dispatchThread_;

    // Dispatch thread: the first half of a rename waiting for its second.
    std::string pendingRename_;
    uint32_t pendingFlags_ = 0;
};

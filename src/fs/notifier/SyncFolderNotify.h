#pragma once
// The folder watcher interface and the receiver of its notifications.
//
// The folder scanner owns one watcher per storage kind: it gives it the
// roots to watch (AddPath, RemovePath), applies them once per second and at
// once when a folder adds a root (Update), and receives the changes as
// `SyncFolderNotifyCallback`.
//
// Threads: the owner calls every operation of the watcher on the core
// thread; the watcher calls the receiver from its own dispatch thread, one
// batch at a time between OnNotifyBatchBegin and OnNotifyBatchEnd, except
// OnNotifyWatchStarted (see there).

#include <cstdint>
#include <string>

class SyncFolderNotifyCallback {
public:
    virtual ~SyncFolderNotifyCallback();

    // The item at the path changed, appeared or disappeared.
    virtual void OnNotifyFileChange(const std::string& path) = 0;
    // The attributes of the item changed.
    virtual void OnNotifyAttrChange(const std::string& path) = 0;
    // The item moved from oldPath to newPath; an empty newPath means that a
    // watched root was moved away or deleted.
    virtual void OnNotifyFileRename(const std::string& oldPath, const std::string& newPath) = 0;
    // Changes below the path may have been missed: the subtree needs a rescan.
    virtual void OnNotifyEventsLost(const std::string& path) = 0;
    // The watcher's own restart left the subtree unwatched for a moment: it
    // is looked at again as after lost events, but nothing is lost to report.
    virtual void OnNotifyWatchRestarted(const std::string& path) { OnNotifyEventsLost(path); }
    virtual void OnNotifyBatchBegin() = 0;
    virtual void OnNotifyBatchEnd() = 0;
    // The watches over the roots of the last Update are in place: IsWatching
    // now answers true for them. Called from the watcher's own thread that
    // set them up, outside any batch; the receiver must not block in it nor
    // call the watcher back.
    virtual void OnNotifyWatchStarted() {}
};

class SyncFolderNotify {
public:
    // The receiver is not owned; it outlives the watcher.
    explicit SyncFolderNotify(SyncFolderNotifyCallback* callback) : callback_(callback) {}
    virtual ~SyncFolderNotify();
    SyncFolderNotify(const SyncFolderNotify&) = delete;
    SyncFolderNotify& operator=(const SyncFolderNotify&) = delete;

    // Adds a watched root; the change takes effect at the next Update.
    virtual void AddPath(const std::string& path, bool subscribeRecursively) = 0;
    // Removes a watched root; the change takes effect at the next Update.
    virtual void RemovePath(const std::string& path) = 0;
    // Whether the path is a root of the running watch whose watches are in
    // place: a change made there from now on is reported. False for a root
    // added but not yet applied by Update, and while the watch restarts.
    virtual bool IsWatching(const std::string& path) = 0;
    // The owner hands the folder setting `convert_8.3_names` here and the
    // result, with `file_system_notifications_buffer_size`, to SetBufferSize.
    // Both matter only to watchers of other platforms.
    virtual int32_t SetConvert83Names(bool convert) = 0;
    virtual void SetBufferSize(int32_t convertResult, uint32_t bufferSize);
    // Applies changed roots: restarts the watch over the current root list.
    virtual void Update() = 0;

protected:
    SyncFolderNotifyCallback* callback_;
};

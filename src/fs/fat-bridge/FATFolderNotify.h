#pragma once
// The FAT bridge's folder watcher: a local watcher that reports to this one,
// which passes every notification on to its receiver except the changes and
// attribute changes of paths the expose cache holds back.
//
// Threads: as the local watcher; the receiver calls run on the local
// watcher's dispatch thread. That watcher is a member made last, so its
// thread starts only once this object is whole, and destroyed first, so the
// thread has ended before anything it calls goes away.

#include <cstdint>
#include <memory>
#include <string>

#include "fs/notifier/SyncFolderNotify.h"

class SyncFolderNotifyImpl;

class FATFolderNotify : public SyncFolderNotify, public SyncFolderNotifyCallback {
public:
    // The receiver is not owned; it outlives the watcher.
    explicit FATFolderNotify(SyncFolderNotifyCallback* receiver);
    ~FATFolderNotify() override;

    void AddPath(const std::string& path, bool subscribeRecursively) override;
    void RemovePath(const std::string& path) override;
    bool IsWatching(const std::string& path) override;
    int32_t SetConvert83Names(bool convert) override;
    void SetBufferSize(int32_t convertResult, uint32_t bufferSize) override;
    void Update() override;

    void OnNotifyFileChange(const std::string& path) override;
    void OnNotifyAttrChange(const std::string& path) override;
    void OnNotifyFileRename(const std::string& oldPath, const std::string& newPath) override;
    void OnNotifyEventsLost(const std::string& path) override;
    void OnNotifyWatchRestarted(const std::string& path) override;
    void OnNotifyBatchBegin() override;
    void OnNotifyBatchEnd() override;
    void OnNotifyWatchStarted() override;

private:
    std::unique_ptr<SyncFolderNotifyImpl> local_;
};

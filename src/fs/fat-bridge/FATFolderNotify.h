#pragma once
// The FAT bridge's folder watcher: the local watcher reporting to itself,
// passing every notification on to its receiver except the changes and
// attribute changes of paths the expose cache holds back.
//
// Threads: as the local watcher; the receiver calls run on its dispatch
// thread.

#include <string>

#include "fs/notifier/linux/SyncFolderNotifyImpl.h"

class FATFolderNotify : public SyncFolderNotifyImpl, public SyncFolderNotifyCallback {
public:
    // The receiver is not owned; it outlives the watcher.
    explicit FATFolderNotify(SyncFolderNotifyCallback* receiver);
    ~FATFolderNotify() override;

    void OnNotifyFileChange(const std::string& path) override;
    void OnNotifyAttrChange(const std::string& path) override;
    void OnNotifyFileRename(const std::string& oldPath, const std::string& newPath) override;
    void OnNotifyEventsLost(const std::string& path) override;
    void OnNotifyBatchBegin() override;
    void OnNotifyBatchEnd() override;

private:
    SyncFolderNotifyCallback* const receiver_;
};

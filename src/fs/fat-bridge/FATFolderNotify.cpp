#include "fs/fat-bridge/FATFolderNotify.h"

#include "fs/fat-bridge/FATExposeCache.h"

FATFolderNotify::FATFolderNotify(SyncFolderNotifyCallback* receiver)
    : SyncFolderNotifyImpl(this), receiver_(receiver) {}

// The dispatch thread calls this object; it stops before this object goes.
FATFolderNotify::~FATFolderNotify() { StopDispatch(); }

void FATFolderNotify::OnNotifyFileChange(const std::string& path) {
    if (FATExposeCache::Get().OnFsEvent(path)) return;
    receiver_->OnNotifyFileChange(path);
}

void FATFolderNotify::OnNotifyAttrChange(const std::string& path) {
    if (FATExposeCache::Get().OnFsEvent(path)) return;
    receiver_->OnNotifyAttrChange(path);
}

void FATFolderNotify::OnNotifyFileRename(const std::string& oldPath, const std::string& newPath) {
    receiver_->OnNotifyFileRename(oldPath, newPath);
}

void FATFolderNotify::OnNotifyEventsLost(const std::string& path) { receiver_->OnNotifyEventsLost(path); }

void FATFolderNotify::OnNotifyBatchBegin() { receiver_->OnNotifyBatchBegin(); }

void FATFolderNotify::OnNotifyBatchEnd() { receiver_->OnNotifyBatchEnd(); }
